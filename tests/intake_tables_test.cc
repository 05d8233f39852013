// Observation intake end to end: the program's "NObs", "ClassLevels", "ResponseProfile",
// "ParmInfo" and "GEEModelInfo" on the example data sets, against counts this test makes from
// the CSV files with its own splitter and usability rules (and against the published counts of
// the reference fits), and bad data that ends with the engine's message, exit status 1 and no
// sanitizer report.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/program_json_test_util.h"
#include "tests/program_runner_test_util.h"

namespace clustfit {
namespace {

using clustfit::testing::findTable;

namespace fs = std::filesystem;
using nlohmann::json;

// Both paths come from preprocessor macros, which must be defined as string literals for this file
// to compile.
const char* const kProgram = CLUSTFIT_CLI_PATH;
const char* const kExamples = CLUSTFIT_EXAMPLES_DIR;

using Result = testing::ProgramResult;
using testing::readFile;

fs::path writeScratch(const std::string& name, const std::string& text) {
  return testing::writeScratch("intake_tables_test", name, text);
}

// Runs the program from the examples folder.
Result runProgram(const std::vector<std::string>& args) {
  return testing::runProgram({kProgram, kExamples, "intake_tables_test", ""}, args);
}

// A sanitizer build of the program reports memory errors, leaks and undefined behaviour on
// stderr; the plain build prints none of these.
void expectNoSanitizerReport(const Result& result) {
  // "runtime error:" is the text UndefinedBehaviorSanitizer prints. A marker found anywhere in
  // stderr fails the check and shows the whole of stderr, so the report can be read in the test
  // log.
  for (const char* marker : {"AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
    EXPECT_EQ(result.err.find(marker), std::string::npos) << result.err;
  }
}

// ---- The test's own reading of the CSV files --------------------------------------------

struct Csv {
  // Cells are tied to names by position only: field i of a row belongs to header[i], so each row
  // needs as many fields as the header. Cells keep their blanks; trimming is left to the functions
  // that interpret them.
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;

  // The name must match the header text exactly, including case and blanks. With a repeated header
  // name the first column is taken.
  size_t column(const std::string& name) const {
    const auto found = std::find(header.begin(), header.end(), name);
    EXPECT_NE(found, header.end()) << name;
    return static_cast<size_t>(found - header.begin());
  }
};

// One line split at commas outside double quotes; quotes removed, doubled quotes kept once.
std::vector<std::string> splitLine(const std::string& line) {
  // Starting with one empty field makes n separating commas give n + 1 fields, so "a,,b" yields an
  // empty middle cell and a trailing comma yields an empty last cell. Missing values at the end of
  // a line depend on this.
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // Inside quotes, two quotes in a row stand for one literal quote, and the extra ++i skips the
    // second so that it does not close the field. For example "a""b,c",d gives the two fields
    // a"b,c and d.
    if (c == '"') {
      if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
        fields.back() += '"';
        ++i;
      } else {
        quoted = !quoted;
      }
    } else if (c == ',' && !quoted) {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

// One physical line is one record, so a quoted cell cannot span lines. The first line that is not
// empty becomes the header. A file that cannot be opened gives an empty Csv, which the caller
// detects by its having no rows.
Csv readCsv(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  Csv csv;
  std::string line;
  while (std::getline(file, line)) {
    // The carriage return goes before the test for an empty line, so that a blank line in a CRLF
    // file is also skipped. Left in place, it would stick to the last cell and keep "4\r" from
    // being read as a number.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (csv.header.empty()) {
      csv.header = splitLine(line);
    } else {
      csv.rows.push_back(splitLine(line));
    }
  }
  return csv;
}

std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(' ');
  // An all-blank text has no first character to start from, so it must return here; the length
  // computed below would be meaningless.
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The markers are compared after trimming and are case-sensitive: " NA " is missing, "na" is
// ordinary text.
bool isMissing(const std::string& cell) {
  const std::string t = trimmed(cell);
  return t.empty() || t == "." || t == "NA";
}

std::optional<double> numberOf(const std::string& cell) {
  const std::string t = trimmed(cell);
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(t.c_str(), &end);
  // The whole trimmed text must be consumed, so "12abc" is no number. strtod also accepts "inf"
  // and "nan" and returns infinity on overflow; the finiteness test rejects all of these.
  if (end != t.c_str() + t.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// A column is numeric when every cell that is not missing is a number.
bool isNumericColumn(const Csv& csv, size_t column) {
  // All rows are looked at, also those that later prove unusable, so one text cell anywhere makes
  // the column text. A column with nothing but missing cells counts as numeric.
  for (const auto& row : csv.rows) {
    if (!isMissing(row[column]) && !numberOf(row[column])) return false;
  }
  return true;
}

std::string shortestText(double value) {
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, end);
}

// The sorted distinct values of `column` over the rows marked in `rows`: numbers numerically
// (written in their shortest form), texts by byte order.
std::vector<std::string> levelsOf(const Csv& csv, size_t column, const std::vector<bool>& rows) {
  // The kind of the column sets the order of the levels: as numbers 2 comes before 10, as texts
  // "10" comes before "2".
  const bool numeric = isNumericColumn(csv, column);
  std::set<double> numbers;
  std::set<std::string> texts;
  for (size_t r = 0; r < csv.rows.size(); ++r) {
    if (!rows[r]) continue;
    const std::string& cell = csv.rows[r][column];
    if (numeric) {
      // Dereferencing needs a number in each marked row. That holds because usableRows leaves out
      // rows with a missing value in any variable whose levels are taken, and other cells of a
      // numeric column parse.
      numbers.insert(*numberOf(cell));
    } else {
      texts.insert(cell);
    }
  }
  std::vector<std::string> levels;
  for (const double value : numbers) levels.push_back(shortestText(value));
  // Only one of the two sets is ever filled, so appending one after the other keeps the sort
  // order.
  levels.insert(levels.end(), texts.begin(), texts.end());
  return levels;
}

// The level texts joined by blanks; once the joined length (with the blank after each text
// already in) plus the next text would pass 253 characters, "..." takes the rest.
std::string joinedValues(const std::vector<std::string>& levels, bool* cut) {
  std::string joined;
  for (const std::string& level : levels) {
    // With the levels 10 to 99, the first 84 take 84 * 3 = 252 characters including blanks. The
    // next would make 254, so the result is 10 to 93 followed by "...", 255 characters in all. The
    // blank after the last level that fits is kept before the dots.
    if (joined.size() + level.size() > 253) {
      *cut = true;
      return joined + "...";
    }
    joined += level + " ";
  }
  // Drops the blank after the last level. The guard covers an empty list of levels, where there is
  // nothing to remove.
  if (!joined.empty()) joined.pop_back();
  return joined;
}

// ---- Requests and the counts expected of them -------------------------------------------

// Counts of the reference fit of the same data and clustering (cases.json of the reference
// results), which the test's own counts must also reproduce.
struct ReferenceCounts {
  // Used only to label failures; the case is not looked up by it.
  const char* caseId;
  // The row counts are doubles like those in Expected, so that the two compare without conversion.
  double read;
  double used;
  int clusters;
  int largest;
  int smallest;
  double frequenciesUsed;  // 0 without a frequency variable
};

// The fields describe a request twice: the flags and names drive the test's own counts, while
// `options` is what the program is given. The two must agree, since a frequency, distribution,
// event or sort order set here is not turned into an argument. Only the file, model, subject and
// within variable are passed on from their fields.
struct IntakeCase {
  const char* name = "";
  const char* file = "";
  std::string response{};
  // Model terms in order; a term is its variables joined by ':'.
  std::vector<std::string> terms{};
  // The subject and within variables do not belong here unless they are also class variables of a
  // term; expectedCounts adds them to the class levels itself.
  std::vector<std::string> classVariables{};  // the terms' class variables, in first appearance
  std::string subject{};
  std::string within{};  // may be empty
  std::string frequency{};
  bool poisson = false;  // else binary
  bool descending = false;
  // When empty, the first level in response order is the modelled one, after any reversal by
  // `descending`.
  std::string event{};  // the modelled level of a binary response when given
  std::vector<std::string> options{};
  // The expected "Correlation Structure" text, written by hand. The frequency case passes no
  // --corr and expects "Exchangeable", so it also pins the program's default.
  std::string correlationLabel{};
  ReferenceCounts reference{};
};

// Terms {"smoke", "age", "smoke:age"} with response "resp" give "resp ~ smoke + age + smoke:age".
std::string formulaOf(const IntakeCase& c) {
  std::string formula = c.response + " ~ ";
  for (size_t i = 0; i < c.terms.size(); ++i) formula += (i ? " + " : "") + c.terms[i];
  return formula;
}

// "smoke:age" gives smoke and age; a term without a colon gives just itself.
std::vector<std::string> variablesOf(const std::string& term) {
  std::vector<std::string> names;
  std::stringstream stream(term);
  std::string name;
  while (std::getline(stream, name, ':')) names.push_back(name);
  return names;
}

// The sums of frequencies, the events and the response counts weight each row by its floored
// frequency, while the cluster sizes count rows.
struct Expected {
  double read = 0;
  double used = 0;
  double frequenciesRead = 0;
  double frequenciesUsed = 0;
  double events = 0;
  // class variable -> its levels over the usable rows
  std::map<std::string, std::vector<std::string>> classLevels;
  std::vector<std::string> responseOrder;  // response levels in ordered-value order
  std::vector<double> responseCounts;
  int subjectLevels = 0;
  int withinLevels = 0;
  int clusters = 0;
  int largest = 0;
  int smallest = 0;
  int dimension = 0;
};

// Without a frequency variable each row weighs 1. A frequency of 2.7 counts as 2, 0.5 as 0, and a
// missing or unreadable one as 0, which makes the row unusable through the test for at least 1.
double floorFrequency(const Csv& csv, const IntakeCase& c, size_t row) {
  if (c.frequency.empty()) return 1;
  const std::optional<double> f = numberOf(csv.rows[row][csv.column(c.frequency)]);
  return f ? std::floor(*f) : 0;
}

// A row is usable when the response, every model variable, the subject, the within-subject
// variable and the frequency are present, the floored frequency is at least 1 and a Poisson
// response is not negative.
std::vector<bool> usableRows(const Csv& csv, const IntakeCase& c) {
  // A name may be listed more than once, as age is when it is a term, part of an interaction and
  // the within variable. That does no harm, because a missing value only ever clears the flag.
  std::vector<std::string> needed = {c.response, c.subject};
  for (const std::string& term : c.terms) {
    for (const std::string& name : variablesOf(term)) needed.push_back(name);
  }
  if (!c.within.empty()) needed.push_back(c.within);
  if (!c.frequency.empty()) needed.push_back(c.frequency);
  std::vector<bool> usable(csv.rows.size(), true);
  for (size_t r = 0; r < csv.rows.size(); ++r) {
    for (const std::string& name : needed) {
      if (isMissing(csv.rows[r][csv.column(name)])) usable[r] = false;
    }
    // Rows with missing values must be left before the checks below, because the Poisson check
    // dereferences the parsed response.
    if (!usable[r]) continue;
    if (floorFrequency(csv, c, r) < 1) usable[r] = false;
    if (c.poisson && *numberOf(csv.rows[r][csv.column(c.response)]) < 0) usable[r] = false;
  }
  return usable;
}

Expected expectedCounts(const Csv& csv, const IntakeCase& c) {
  Expected e;
  const std::vector<bool> usable = usableRows(csv, c);
  for (size_t r = 0; r < csv.rows.size(); ++r) {
    const double f = floorFrequency(csv, c, r);
    e.read += 1;
    // The frequencies read include rows that are later dropped for other missing values, but only
    // with a floored frequency of at least 1. The number of rows read counts them all.
    if (f >= 1) e.frequenciesRead += f;
    if (!usable[r]) continue;
    e.used += 1;
    e.frequenciesUsed += f;
  }
  std::vector<std::string> classNames = c.classVariables;
  // Subject and within variable count as class variables even when the model treats them
  // otherwise: for the Ohio data, age is a plain term and still gets class levels as the within
  // variable.
  classNames.push_back(c.subject);
  if (!c.within.empty()) classNames.push_back(c.within);
  for (const std::string& name : classNames) {
    e.classLevels[name] = levelsOf(csv, csv.column(name), usable);
  }

  if (!c.poisson) {
    const size_t y = csv.column(c.response);
    e.responseOrder = levelsOf(csv, y, usable);
    if (c.descending) std::reverse(e.responseOrder.begin(), e.responseOrder.end());
    // With levels 0 and 1 in descending order the list is 1, 0, so events are the 1s without an
    // explicit event. An explicit event changes which level is counted but not the order of the
    // levels.
    const std::string modelled = c.event.empty() ? e.responseOrder.front() : c.event;
    const bool numeric = isNumericColumn(csv, y);
    e.responseCounts.assign(e.responseOrder.size(), 0);
    for (size_t r = 0; r < csv.rows.size(); ++r) {
      if (!usable[r]) continue;
      const std::string& cell = csv.rows[r][y];
      // The cell must be brought to the same text form as the levels, or a cell written "1.0"
      // would not be found under level "1".
      const std::string level = numeric ? shortestText(*numberOf(cell)) : cell;
      const auto at = std::find(e.responseOrder.begin(), e.responseOrder.end(), level);
      e.responseCounts[static_cast<size_t>(at - e.responseOrder.begin())] +=
          floorFrequency(csv, c, r);
      if (level == modelled) e.events += floorFrequency(csv, c, r);
    }
  }

  // Clusters: the usable rows of each subject value, wherever they are in the file.
  std::map<std::string, int> sizes;
  const size_t subject = csv.column(c.subject);
  for (size_t r = 0; r < csv.rows.size(); ++r) {
    // Each usable row adds one whatever its frequency. In the frequency case 48 rows form 16
    // clusters of 3, although the frequencies sum to 276.
    if (usable[r]) ++sizes[csv.rows[r][subject]];
  }
  e.clusters = static_cast<int>(sizes.size());
  e.subjectLevels = static_cast<int>(e.classLevels[c.subject].size());
  e.largest = 0;
  // Starts at the largest value so that the first cluster replaces it.
  e.smallest = INT32_MAX;
  for (const auto& [key, size] : sizes) {
    e.largest = std::max(e.largest, size);
    e.smallest = std::min(e.smallest, size);
  }
  if (!c.within.empty()) e.withinLevels = static_cast<int>(e.classLevels[c.within].size());
  // With a within variable the matrix has one position for each of its levels, even if no cluster
  // has them all: clusters of at most 3 rows over 4 distinct periods give dimension 4. Otherwise
  // the largest cluster decides.
  e.dimension = c.within.empty() ? e.largest : e.withinLevels;
  return e;
}

// ---- Reading the program's JSON -----------------------------------------------------------

std::string cellText(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  // A numeric level arrives as a JSON number, so it is written the way levelsOf writes it and can
  // be compared as text.
  if (value.is_number()) return shortestText(value.get<double>());
  return value.dump();
}

void checkNObs(const json& run, const IntakeCase& c, const Expected& e) {
  const json* table = findTable(run, "NObs");
  ASSERT_NE(table, nullptr);
  std::vector<std::pair<std::string, double>> rows = {{"Number of Observations Read", e.read},
                                                      {"Number of Observations Used", e.used}};
  // The statistics are extra columns whose values are repeated on each row of the table, next to
  // the row's own label and count.
  std::map<std::string, double> statistics = {{"NObsRead", e.read}, {"NObsUsed", e.used}};
  if (!c.frequency.empty()) {
    rows.emplace_back("Sum of Frequencies Read", e.frequenciesRead);
    rows.emplace_back("Sum of Frequencies Used", e.frequenciesUsed);
    statistics["SumFreqsRead"] = e.frequenciesRead;
    statistics["SumFreqsUsed"] = e.frequenciesUsed;
  }
  if (!c.poisson) {
    rows.emplace_back("Number of Events", e.events);
    // Trials are the summed frequencies of the used rows; without a frequency variable each row
    // weighs 1, so this equals the number of rows used.
    rows.emplace_back("Number of Trials", e.frequenciesUsed);
    statistics["SumEvents"] = e.events;
    statistics["SumTrials"] = e.frequenciesUsed;
  }
  // The column is expected only when rows were dropped. For the Muscatine data it is 14568 - 9856
  // = 4712; for the other cases it must be absent.
  if (e.read != e.used) statistics["NMiss"] = e.read - e.used;

  std::set<std::string> columns;
  for (const json& column : table->at("columns")) columns.insert(column.at("name"));
  std::set<std::string> expectedColumns = {"Label", "N"};
  for (const auto& entry : statistics) expectedColumns.insert(entry.first);
  // Comparing whole sets makes an unexpected column fail as well as a lacking one.
  EXPECT_EQ(columns, expectedColumns);

  const json& got = table->at("rows");
  // The sizes must agree before the loop indexes both lists. A failed ASSERT returns from this
  // function only; the calling test goes on to its next check.
  ASSERT_EQ(got.size(), rows.size()) << table->dump();
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].first);
    EXPECT_EQ(got[i].at("Label"), rows[i].first);
    EXPECT_EQ(got[i].at("N").get<double>(), rows[i].second);
    for (const auto& [name, value] : statistics) {
      EXPECT_EQ(got[i].at(name).get<double>(), value) << name;
    }
  }
}

void checkClassLevels(const json& run, const Expected& e) {
  const json* table = findTable(run, "ClassLevels");
  ASSERT_NE(table, nullptr);
  // Keyed by class name, so the order of the rows in the table is not checked.
  std::map<std::string, std::pair<int, std::string>> got;
  for (const json& row : table->at("rows")) {
    got[row.at("Class")] = {row.at("Levels").get<int>(), row.at("Values").get<std::string>()};
  }
  std::map<std::string, std::pair<int, std::string>> expected;
  // Shared by all the variables: joinedValues sets it but does not clear it, so one shortened list
  // is enough to require the footnote, which appears once however many lists are cut.
  bool cut = false;
  for (const auto& [name, levels] : e.classLevels) {
    expected[name] = {static_cast<int>(levels.size()), joinedValues(levels, &cut)};
  }
  EXPECT_EQ(got, expected);
  const std::vector<std::string> note = {
      "Class levels for some variables were not printed due to excessive size."};
  EXPECT_EQ(table->at("footnotes").get<std::vector<std::string>>(),
            cut ? note : std::vector<std::string>{});
}

void checkResponseProfile(const json& run, const IntakeCase& c, const Expected& e) {
  const json* table = findTable(run, "ResponseProfile");
  if (c.poisson) {
    // A Poisson request must have no such table at all, not an empty one.
    EXPECT_EQ(table, nullptr);
    return;
  }
  ASSERT_NE(table, nullptr);
  const json& rows = table->at("rows");
  ASSERT_EQ(rows.size(), e.responseOrder.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].at("OrderedValue").get<int>(), static_cast<int>(i + 1));
    // The column holding the level is named after the response variable itself.
    EXPECT_EQ(cellText(rows[i].at(c.response)), e.responseOrder[i]);
    EXPECT_EQ(rows[i].at("Count").get<double>(), e.responseCounts[i]);
  }
}

// Parameters: the intercept, then per term one per combination of its class levels.
void checkParmInfo(const json& run, const IntakeCase& c, const Expected& e) {
  const json* table = findTable(run, "ParmInfo");
  ASSERT_NE(table, nullptr);
  std::vector<std::string> effects = {"Intercept"};
  for (const std::string& term : c.terms) {
    size_t columns = 1;
    for (const std::string& name : variablesOf(term)) {
      // Membership is tested in `classVariables`, not `classLevels`, because the latter also holds
      // the subject and within variables. For the Ohio data age has class levels but enters the
      // model as a single column. With two smoke levels the effects are Intercept, smoke twice,
      // age once and smoke:age twice, that is Prm1 to Prm6.
      if (std::count(c.classVariables.begin(), c.classVariables.end(), name) > 0) {
        columns *= e.classLevels.at(name).size();
      }
    }
    effects.insert(effects.end(), columns, term);
  }
  const json& rows = table->at("rows");
  ASSERT_EQ(rows.size(), effects.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].at("Parameter"), "Prm" + std::to_string(i + 1));
    EXPECT_EQ(rows[i].at("Effect"), effects[i]);
  }
}

void checkGeeModelInfo(const json& run, const IntakeCase& c, const Expected& e) {
  const json* table = findTable(run, "GEEModelInfo");
  ASSERT_NE(table, nullptr);
  // Counts are numbers in the export; the mean cluster size is the used rows per cluster.
  std::vector<std::pair<std::string, json>> expected = {
      {"Correlation Structure", c.correlationLabel},
      {"Subject Effect", c.subject + " (" + std::to_string(e.subjectLevels) + " levels)"}};
  if (!c.within.empty()) {
    expected.emplace_back("Within-Subject Effect",
                          c.within + " (" + std::to_string(e.withinLevels) + " levels)");
  }
  expected.emplace_back("Number of Clusters", e.clusters);
  expected.emplace_back("Correlation Matrix Dimension", e.dimension);
  expected.emplace_back("Minimum Cluster Size", e.smallest);
  // `used` is a double, so this is not an integer division: 9856 rows in 4856 clusters give about
  // 2.03. The value stays floating point even when whole, as 236 / 59 = 4 is.
  expected.emplace_back("Mean Cluster Size", e.used / e.clusters);
  expected.emplace_back("Maximum Cluster Size", e.largest);
  std::vector<std::pair<std::string, json>> got;
  for (const json& row : table->at("rows")) {
    const std::string description = row.at("Description");
    // The rows of the finished fit follow the intake's.
    if (description == "Converged") break;
    got.emplace_back(description, row.at("Value"));
  }
  ASSERT_EQ(got.size(), expected.size());
  // The JSON library finds 4 and 4.0 equal, so comparing values alone would not notice a count
  // exported as a float or a mean exported as an integer. Signed and unsigned integers both count
  // as "integer", which matters because parsed counts are stored unsigned.
  const auto kind = [](const json& value) {
    return value.is_string() ? "text" : value.is_number_integer() ? "integer" : "other";
  };
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, expected[i].first);
    EXPECT_STREQ(kind(got[i].second), kind(expected[i].second)) << got[i].first;
    if (got[i].second.is_number_float()) {
      // The mean has been through decimal text, so it gets a small tolerance; texts and integer
      // counts must match exactly.
      EXPECT_NEAR(got[i].second.get<double>(), expected[i].second.get<double>(), 1e-12)
          << got[i].first;
    } else {
      EXPECT_EQ(got[i].second, expected[i].second) << got[i].first;
    }
  }
}

// The reference values are positional: rows read, rows used, clusters, largest and smallest
// cluster, and the sum of frequencies used. Between them the cases cover both distributions,
// dropped rows, unequal cluster sizes, an interaction, a frequency variable and a request without
// a within variable.
const IntakeCase kIntakeCases[] = {
    {.name = "seizure counts, Poisson, within period",
     .file = "epil.csv",
     .response = "y",
     .terms = {"trt", "lbase", "lage", "V4"},
     .classVariables = {"trt"},
     .subject = "subject",
     .within = "period",
     .poisson = true,
     .options = {"--dist", "poisson", "--corr", "unstr"},
     .correlationLabel = "Unstructured",
     .reference = {"epil_pois_unstr", 236, 236, 59, 4, 4, 0}},
    {.name = "Ohio wheeze, binary, descending, within age",
     .file = "ohio.csv",
     .response = "resp",
     .terms = {"smoke", "age", "smoke:age"},
     .classVariables = {"smoke"},
     .subject = "id",
     .within = "age",
     .descending = true,
     .options = {"--dist", "binary", "--class", "smoke", "--descending", "--corr", "exch"},
     .correlationLabel = "Exchangeable",
     .reference = {"ohio_bin_exch", 2148, 2148, 537, 4, 4, 0}},
    {.name = "Muscatine obesity, missing responses, AR(1) within occasion",
     .file = "muscatine.csv",
     .response = "obese",
     .terms = {"gender", "agec"},
     .classVariables = {"gender"},
     .subject = "id",
     .within = "occasion",
     .event = "yes",
     .options = {"--dist", "binary", "--link", "cloglog", "--event", "yes", "--corr", "ar1"},
     .correlationLabel = "AR(1)",
     .reference = {"musc_bin_ar1_cloglog", 14568, 9856, 4856, 3, 1, 0}},
    {.name = "binary patterns with a frequency variable",
     .file = "sim_freq.csv",
     .response = "y",
     .terms = {"grp", "time"},
     .classVariables = {"grp"},
     .subject = "id",
     .frequency = "f",
     .event = "1",
     .options = {"--dist", "binary", "--event", "1", "--freq", "f"},
     .correlationLabel = "Exchangeable",
     .reference = {"freq_bin_exch", 48, 48, 16, 3, 3, 276}},
};

TEST(IntakeTables, DescriptiveTablesMatchTheDataFiles) {
  for (const IntakeCase& c : kIntakeCases) {
    SCOPED_TRACE(c.name);
    const Csv csv = readCsv(fs::path(kExamples) / c.file);
    // An ASSERT in this loop ends the whole test, so the cases after a failing one do not run.
    ASSERT_FALSE(csv.rows.empty());
    const Expected e = expectedCounts(csv, c);

    // The test's own counts reproduce the reference fit's, so they are the right reading.
    const ReferenceCounts& ref = c.reference;
    SCOPED_TRACE(ref.caseId);
    EXPECT_EQ(e.read, ref.read);
    EXPECT_EQ(e.used, ref.used);
    EXPECT_EQ(e.clusters, ref.clusters);
    EXPECT_EQ(e.largest, ref.largest);
    EXPECT_EQ(e.smallest, ref.smallest);
    // Without a frequency variable the reference holds 0 while the computed sum equals the rows
    // used, so the two are not comparable.
    if (!c.frequency.empty()) {
      EXPECT_EQ(e.frequenciesUsed, ref.frequenciesUsed);
    }

    // The bare file name is enough because the program runs from the examples folder.
    std::vector<std::string> args = {"fit",
                                     c.file,
                                     "--model",
                                     formulaOf(c),
                                     "--subject",
                                     c.subject,
                                     "--format",
                                     "json",
                                     "--threads",
                                     "2"};
    if (!c.within.empty()) args.insert(args.end(), {"--within", c.within});
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Result result = runProgram(args);
    // Checked before parsing, so that a failed run shows its stderr rather than an exception from
    // the JSON parser.
    ASSERT_EQ(result.status, 0) << result.err;
    expectNoSanitizerReport(result);
    const json run = json::parse(result.out);
    for (const json& message : run.at("messages")) {
      // Severity 4 is the level the bad-data tests below expect for errors; lower ones may occur
      // in a good run.
      EXPECT_LT(message.at("severity").get<int>(), 4) << message.dump();
    }
    checkNObs(run, c, e);
    checkClassLevels(run, e);
    checkResponseProfile(run, c, e);
    checkParmInfo(run, c, e);
    checkGeeModelInfo(run, c, e);
  }
}

TEST(IntakeTables, BadDataEndsWithTheEngineMessage) {
  // A missing subject or within value ends the run instead of merely dropping the row, unlike a
  // missing response.
  const std::string missingRepeated =
      "A missing value was detected in the SUBJECT or WITHINSUBJECT effect. All values of "
      "variables in these effects must be non-missing.";
  // Two subjects with four rows each, so without a within variable the correlation dimension is 4.
  const std::string fourByFour = writeScratch("clusters_of_four.csv",
                                              "s,y,x\n"
                                              "1,1,0.5\n1,2,0.3\n1,0,0.1\n1,4,0.2\n"
                                              "2,3,0.1\n2,0,0.2\n2,1,0.7\n2,2,0.9\n")
                                     .string();
  const std::string singles =
      writeScratch("single_rows.csv", "s,y,x\n1,1,0.5\n2,2,0.3\n3,0,0.1\n4,4,0.2\n").string();
  struct Case {
    const char* name;
    std::string data;  // file contents, or empty to use `file`
    std::string file;
    std::vector<std::string> options;
    std::string message;
  };
  // Each data set is otherwise fit for use and breaks one rule. The dimension cases sit on the
  // boundary: mdep:4 needs a dimension above 4 and gets exactly 4, and AR(1) needs more than 1 and
  // gets 1. In the last case each response is negative, which a Poisson fit cannot use, so no row
  // remains.
  const std::vector<Case> cases = {
      {"missing subject value",
       "s,y,x\n1,1,0.5\n1,2,0.3\n,3,0.1\n2,0,0.2\n2,1,0.4\n",
       "",
       {"--subject", "s"},
       missingRepeated},
      {"missing subject value, NA",
       "s,y,x\n1,1,0.5\nNA,2,0.3\n2,0,0.2\n2,1,0.6\n",
       "",
       {"--subject", "s", "--corr", "ind"},
       missingRepeated},
      {"missing within-subject value",
       "s,t,y,x\n1,1,1,0.5\n1,2,2,0.3\n2,1,3,0.1\n2,.,0,0.2\n",
       "",
       {"--subject", "s", "--within", "t"},
       missingRepeated},
      {"within-subject level twice in a subject",
       "s,t,y,x\n1,1,1,0.5\n1,1,2,0.3\n2,1,3,0.1\n2,2,0,0.2\n",
       "",
       {"--subject", "s", "--within", "t"},
       "The within effect should be unique."},
      {"unequal frequencies in a cluster",
       "s,y,x,f\n1,1,0.5,2\n1,2,0.3,3\n2,3,0.1,1\n2,0,0.2,1\n",
       "",
       {"--subject", "s", "--freq", "f"},
       "A cluster has been detected with the frequency counts specified by the FREQ statement "
       "unequal within the cluster. The frequency counts must be equal within clusters."},
      {"fixed correlation 3 x 3 for clusters of 4",
       "",
       fourByFour,
       {"--subject",
        "s",
        "--corr",
        "fixed:" + writeScratch("fixed3.csv", "1,0.5,0.25\n0.5,1,0.5\n0.25,0.5,1\n").string()},
       "A user specified working correlation matrix must be square with dimension equal to the "
       "dimension of the working correlation matrix 4."},
      {"AR(1) with clusters of one row",
       "",
       singles,
       {"--subject", "s", "--corr", "ar1"},
       "The dimension of the working correlation must be greater than m for m-dependent or "
       "AR(m) working correlation matrices. The dimension of the working correlation is 1."},
      {"4-dependent with clusters of 4",
       "",
       fourByFour,
       {"--subject", "s", "--corr", "mdep:4"},
       "The dimension of the working correlation must be greater than m for m-dependent or "
       "AR(m) working correlation matrices. The dimension of the working correlation is 4."},
      {"no usable row",
       "s,y,x\n1,-1,0.5\n1,-2,0.3\n2,-3,0.1\n",
       "",
       {"--subject", "s"},
       "No valid observations due to invalid or missing values in the response, explanatory, "
       "offset, frequency, or weight variable."},
  };
  // Gives each written data set its own file name; it also advances for cases that use a file made
  // above.
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file =
        c.data.empty() ? c.file
                       : writeScratch("bad_" + std::to_string(index) + ".csv", c.data).string();
    ++index;
    // The request is the same for all cases, so the options of a case hold only the subject and
    // whatever brings out its error.
    std::vector<std::string> args = {
        "fit", file, "--model", "y ~ x", "--dist", "poisson", "--format", "json"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Result result = runProgram(args);
    EXPECT_EQ(result.status, 1) << result.err;
    expectNoSanitizerReport(result);
    // A failed run must still write complete JSON to stdout, with the error among its messages.
    const json run = json::parse(result.out);
    EXPECT_EQ(run.at("status"), 1);
    EXPECT_EQ(run.at("worstSeverity"), 4);
    std::vector<std::string> errors;
    for (const json& message : run.at("messages")) {
      // Messages below severity 4 are passed over, so an added note or warning does not break the
      // test.
      if (message.at("severity") == 4) errors.push_back(message.at("text"));
    }
    // Reported once, by the step that found it.
    EXPECT_EQ(errors, std::vector<std::string>{c.message});
    // Intake stopped, so there are no counts to show.
    EXPECT_EQ(findTable(run, "GEEModelInfo"), nullptr);
  }
}

TEST(IntakeTables, BinaryResponseWithoutTwoLevelsEndsWithTheEngineMessage) {
  struct Case {
    const char* name;
    std::string data;
    std::string message;
  };
  // The number in the first message is that of the distinct response values, here 0, 1 and 2. In
  // the second data set each response is 1, so no second level exists to compare with.
  const Case cases[] = {
      {"three levels",
       "s,y,x\n1,0,0.5\n1,1,0.3\n2,2,0.1\n",
       "The response variable y has more than two levels (3). Exactly two levels are expected."},
      {"one level",
       "s,y,x\n1,1,0.5\n1,1,0.3\n2,1,0.1\n",
       "The response variable y has one level. Exactly two levels are expected."},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file =
        writeScratch("levels_" + std::to_string(index++) + ".csv", c.data).string();
    const Result result = runProgram({"fit",
                                      file,
                                      "--model",
                                      "y ~ x",
                                      "--dist",
                                      "binary",
                                      "--subject",
                                      "s",
                                      "--format",
                                      "json"});
    EXPECT_EQ(result.status, 1) << result.err;
    expectNoSanitizerReport(result);
    const json run = json::parse(result.out);
    std::vector<std::string> errors;
    for (const json& message : run.at("messages")) {
      if (message.at("severity") == 4) errors.push_back(message.at("text"));
    }
    // Comparing the whole list requires the message to appear exactly once and to be the only
    // error.
    EXPECT_EQ(errors, std::vector<std::string>{c.message});
  }
}

}  // namespace
}  // namespace clustfit
