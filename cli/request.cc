// Request checking: names to columns, option texts to codes and numbers, defaults filled in.
// Checks run in a fixed order (output format, formula, distribution, role variables, working
// correlation, numbers, link, response order) and the first fault is the one reported.
#include "cli/request.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/dropout_request.h"
#include "cli/multinomial_request.h"
#include "cli/row_exclusions.h"
#include "cli/text_format.h"
#include "include/clustfit/status.h"

namespace clustfit::cli {
namespace {

// Ties the spelling a user types to the engine's constant. findCode scans such a table and namesOf
// prints it in error messages, so the order of the rows is the order users read.
struct NamedCode {
  const char* name;
  int32_t code;
};

// "binary" and "binomial" share one code, so the code alone cannot tell which was typed; the
// request therefore carries distributionName beside it.
constexpr NamedCode kDistributions[] = {
    {"normal", CLUSTFIT_DIST_NORMAL},
    {"poisson", CLUSTFIT_DIST_POISSON},
    {"binary", CLUSTFIT_DIST_BINARY},
    {"binomial", CLUSTFIT_DIST_BINARY},
    {"gamma", CLUSTFIT_DIST_GAMMA},
    {"igaussian", CLUSTFIT_DIST_INVERSE_GAUSSIAN},
    {"negbin", CLUSTFIT_DIST_NEGATIVE_BINOMIAL},
    {"multinomial", CLUSTFIT_DIST_MULTINOMIAL},
};

// "glogit" is in the table for every distribution, but resolveLink refuses it unless the response
// is multinomial.
constexpr NamedCode kLinks[] = {
    {"identity", CLUSTFIT_LINK_IDENTITY},
    {"logit", CLUSTFIT_LINK_LOGIT},
    {"probit", CLUSTFIT_LINK_PROBIT},
    {"log", CLUSTFIT_LINK_LOG},
    {"cloglog", CLUSTFIT_LINK_CLOGLOG},
    {"loglog", CLUSTFIT_LINK_LOGLOG},
    {"reciprocal", CLUSTFIT_LINK_RECIPROCAL},
    {"power-2", CLUSTFIT_LINK_POWER_MINUS_TWO},
    {"glogit", CLUSTFIT_LINK_GENERALIZED_LOGIT},
};

// Callers often put the typed value into `option`, so a message reads like "--alpha 2: must be a
// number strictly between 0 and 1".
InputStatus optionError(const std::string& option, const std::string& message) {
  return InputStatus::error(option + ": " + message);
}

std::string inQuotes(std::string_view text) {
  std::string result;
  result.reserve(text.size() + 2);
  result.append(1, '\'').append(text).append(1, '\'');
  return result;
}

// Strips spaces and tabs only. A carriage return stays, which is why readCorrelationText removes
// it from a line before calling this.
std::string trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::string();
  const size_t last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

// Empty items are kept: "a,,b" gives three items, and an empty text gives one empty item. Callers
// that want them gone use splitLists.
std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> items;
  size_t start = 0;
  // The bound is inclusive so that a trailing comma still yields its empty last item: for "a," the
  // second pass starts at 2, equal to the size, and adds "".
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    items.push_back(trimmed(text.substr(start, end - start)));
    start = end + 1;
  }
  return items;
}

// Names of comma-separated lists (possibly given several times); empty items are dropped.
std::vector<std::string> splitLists(const std::vector<std::string>& lists) {
  std::vector<std::string> names;
  for (const std::string& list : lists) {
    for (std::string& name : splitList(list)) {
      // Repeats are dropped across all the lists and the first mention fixes the order, so
      // "center,id,center" gives center, id. The subject columns take their order from this.
      if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) {
        names.push_back(std::move(name));
      }
    }
  }
  return names;
}

// The whole trimmed text must be a number. A number too large for 64 bits fails instead of
// wrapping. On failure *value may already have been written: "12x" stores 12 and returns false, so
// callers must test the result first.
bool parseInteger(const std::string& text, int64_t* value) {
  std::string digits = trimmed(text);
  // std::from_chars takes a minus sign but no plus sign, so "+5" would fail without this.
  if (!digits.empty() && digits[0] == '+') digits.erase(0, 1);
  if (digits.empty()) return false;
  const char* end = digits.data() + digits.size();
  const auto result = std::from_chars(digits.data(), end, *value);
  return result.ec == std::errc() && result.ptr == end;
}

// The match is exact, including case. When nothing matches, *code keeps its earlier value.
bool findCode(std::span<const NamedCode> table, const std::string& name, int32_t* code) {
  for (const NamedCode& entry : table) {
    if (name == entry.name) {
      *code = entry.code;
      return true;
    }
  }
  return false;
}

std::string namesOf(std::span<const NamedCode> table) {
  std::string names;
  for (const NamedCode& entry : table) {
    if (!names.empty()) names += ", ";
    names += entry.name;
  }
  return names;
}

// Used only when --link is absent. Binary responses reach the default label. The gamma and inverse
// Gaussian choices are the canonical links of those distributions.
int32_t defaultLink(int32_t distribution) {
  switch (distribution) {
    case CLUSTFIT_DIST_NORMAL:
      return CLUSTFIT_LINK_IDENTITY;
    case CLUSTFIT_DIST_POISSON:
    case CLUSTFIT_DIST_NEGATIVE_BINOMIAL:
      return CLUSTFIT_LINK_LOG;
    case CLUSTFIT_DIST_GAMMA:
      return CLUSTFIT_LINK_RECIPROCAL;
    case CLUSTFIT_DIST_INVERSE_GAUSSIAN:
      return CLUSTFIT_LINK_POWER_MINUS_TWO;
    case CLUSTFIT_DIST_MULTINOMIAL:
      // Ordered levels: the cumulative logit model; generalized logits are asked for.
      return CLUSTFIT_LINK_LOGIT;
    default:
      return CLUSTFIT_LINK_LOGIT;
  }
}

// Despite the name this is true for the count distributions too. What it separates is a response
// read as numbers from one read as class levels, and resolveDistribution uses it that way.
bool isContinuous(int32_t distribution) {
  return distribution != CLUSTFIT_DIST_BINARY && distribution != CLUSTFIT_DIST_MULTINOMIAL;
}

// A variable named by `option`: it must be a column, and a numeric one when `numeric`.
InputStatus resolveColumn(const CsvTable& table,
                          const std::string& option,
                          const std::string& name,
                          bool numeric,
                          int32_t* column) {
  *column = table.findColumn(name);
  // The index is stored before any check, so after a failure the caller can tell the two causes
  // apart: negative for an unknown name, a valid index for a column that is not numeric.
  // resolveModel relies on this to word its own messages.
  if (*column < 0) {
    return optionError(
        option, "unknown variable " + inQuotes(name) + " (not a column of " + table.source + ")");
  }
  if (numeric && !table.columns[static_cast<size_t>(*column)].isNumeric()) {
    return optionError(option, "variable " + inQuotes(name) + " is not numeric");
  }
  return InputStatus();
}

// An absent option is a success that leaves *value alone, so the caller's default survives. A
// refused text leaves it alone as well.
InputStatus parsePositive(const std::optional<std::string>& text,
                          const std::string& option,
                          double* value) {
  if (!text) return InputStatus();
  double parsed;
  // The negated comparison also turns away a NaN, for which `parsed <= 0` would be false.
  if (!parseNumberCell(*text, &parsed) || !(parsed > 0)) {
    return optionError(option + " " + *text, "must be a number greater than 0");
  }
  *value = parsed;
  return InputStatus();
}

// `limit` must fit in 32 bits because the result is narrowed to int32_t. As in parsePositive, an
// absent option keeps the default already in *value.
InputStatus parseCountOption(const std::optional<std::string>& text,
                             const std::string& option,
                             int64_t limit,
                             int32_t* value) {
  if (!text) return InputStatus();
  int64_t parsed;
  // The range is tested on the 64-bit value, before narrowing. Narrowed first, 4294967297 would
  // turn into 1 and pass.
  if (!parseInteger(*text, &parsed) || parsed < 1 || parsed > limit) {
    return optionError(option + " " + *text,
                       "must be a whole number from 1 to " + std::to_string(limit));
  }
  *value = static_cast<int32_t>(parsed);
  return InputStatus();
}

InputStatus parseFormat(const RequestArgs& args, FitRequest* out) {
  if (args.format == "text") {
    out->format = OutputFormat::kText;
  } else if (args.format == "json") {
    out->format = OutputFormat::kJson;
  } else if (args.format == "csv") {
    out->format = OutputFormat::kCsv;
    // CSV output goes to a directory, so there is no default destination to fall back on as there
    // is for text and json.
    if (args.output.empty()) return optionError("--format csv", "needs --output DIRECTORY");
  } else {
    return optionError("--format " + args.format, "must be text, json or csv");
  }
  out->output = args.output;
  // For csv the output names the directory itself, so the test of the parent folder is left to the
  // single-file formats.
  if (out->format != OutputFormat::kCsv && !args.output.empty()) {
    // Found out before the fit rather than after it.
    const std::filesystem::path parent = std::filesystem::path(args.output).parent_path();
    std::error_code error;
    // A bare name such as "report.txt" has an empty parent and needs no test. The error_code
    // overload keeps the file system from throwing; a folder that cannot be queried is reported as
    // not existing.
    if (!parent.empty() && !std::filesystem::is_directory(parent, error)) {
      return optionError("--output " + args.output,
                         "the folder " + parent.string() + " does not exist");
    }
  }
  return InputStatus();
}

// --obstats and --score-tests, once the distribution is known. The statistics file's folder is
// checked before the fit rather than after it.
InputStatus resolveResultRequests(const RequestArgs& args, FitRequest* out) {
  // The two test flags are copied before the early return below; placed after it, they would be
  // lost whenever --obstats is absent.
  out->scoreTests = args.scoreTests;
  out->waldTests = args.waldTests;
  if (!args.obstats) return InputStatus();
  const std::string& path = *args.obstats;
  // The optional separates "not given" from "given but blank": the first is fine, the second is an
  // error. The path is stored as typed, without trimming.
  if (trimmed(path).empty()) return optionError("--obstats", "a file name is required");
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  std::error_code error;
  if (!parent.empty() && !std::filesystem::is_directory(parent, error)) {
    return optionError("--obstats " + path, "the folder " + parent.string() + " does not exist");
  }
  out->obstats = path;
  return InputStatus();
}

// --sandwich, once the kind of fit is known: the corrections need clusters and are defined for
// the GEE fit of a single response.
InputStatus resolveSandwich(const RequestArgs& args, FitRequest* out) {
  // Without the option the request keeps its default covariance.
  if (!args.sandwich) return InputStatus();
  const std::string& name = *args.sandwich;
  const std::string option = "--sandwich " + name;
  if (name == "robust") {
    out->sandwich = CLUSTFIT_SANDWICH_ROBUST;
  } else if (name == "md") {
    out->sandwich = CLUSTFIT_SANDWICH_MANCL_DEROUEN;
  } else if (name == "kc") {
    out->sandwich = CLUSTFIT_SANDWICH_KAUERMANN_CARROLL;
  } else {
    return optionError(option, "unknown empirical covariance (use robust, md or kc)");
  }
  // "robust" is accepted for every kind of fit. "md" and "kc" go on to sandwichRefusal, which lets
  // only the GEE kind through. fitKind reads the distribution, the log odds ratios, the dropout
  // request and the subjects, so all of them must be settled before this call.
  if (out->sandwich == CLUSTFIT_SANDWICH_ROBUST) return InputStatus();
  if (const std::string refusal = sandwichRefusal(fitKind(*out)); !refusal.empty()) {
    return optionError(option, refusal);
  }
  return InputStatus();
}

// A response that also explains itself fits an identity, not a model.
InputStatus checkResponseNotOnTheRight(const Formula& formula) {
  // The inputs of computed terms are added to the plain term variables, so a response hidden
  // inside a computed term is found too.
  std::vector<std::string> used = formula.termVariables();
  for (const ComputedTerm& term : formula.computed) {
    used.insert(used.end(), term.inputs.begin(), term.inputs.end());
  }
  for (const std::string* side : {&formula.response, &formula.trials}) {
    // The trials name is empty unless the response has the events/trials form, so an empty side is
    // passed over.
    if (side->empty() || std::find(used.begin(), used.end(), *side) == used.end()) continue;
    return optionError(
        "--model",
        "the response variable " + inQuotes(*side) + " is also on the right-hand side of '~'");
  }
  return InputStatus();
}

// The formula, its variables and the class set.
InputStatus resolveModel(const CsvTable& table, const RequestArgs& args, FitRequest* out) {
  if (trimmed(args.model).empty()) return optionError("--model", "a formula is required");
  if (InputStatus status = parseFormula(args.model, &out->formula); !status.ok()) {
    return optionError("--model", status.message());
  }
  // This is a reference into the request, not a copy, so the mergeClassRepeats call below acts on
  // the same object.
  const Formula& formula = out->formula;
  const bool eventsTrials = formula.eventsTrials();
  if (out->formula.response.empty()) return optionError("--model", "no response variable");
  {
    // Only an events/trials response has to be numeric here. A single response may be a text
    // column, which makes it a class variable at the end of this method.
    InputStatus status =
        resolveColumn(table, "--model", formula.response, eventsTrials, &out->responseColumn);
    if (!status.ok()) {
      // A negative index means the name is unknown. Otherwise the column exists and failed the
      // numeric test, which is made only for events/trials, so the second message can speak of the
      // events variable.
      if (out->responseColumn < 0) {
        return optionError(
            "--model",
            "response " + inQuotes(formula.response) + " is not a column of " + table.source);
      }
      return optionError("--model",
                         "the events variable " + inQuotes(formula.response) +
                             " of an events/trials response is not numeric");
    }
  }
  if (eventsTrials) {
    if (InputStatus status =
            resolveColumn(table, "--model", formula.trials, true, &out->trialsColumn);
        !status.ok()) {
      return status;
    }
  }
  // Proves that each term variable is a column. The class loop further down indexes table.columns
  // with findColumn's result without testing it again.
  for (const std::string& name : formula.termVariables()) {
    int32_t column;
    if (InputStatus status = resolveColumn(table, "--model", name, false, &column); !status.ok()) {
      return status;
    }
  }
  if (InputStatus status = checkResponseNotOnTheRight(formula); !status.ok()) return status;
  const std::vector<std::string> classList = splitLists(args.classLists);
  // Names in --class must be columns even when the formula does not use them; such a column has no
  // further effect in this method.
  for (const std::string& name : classList) {
    int32_t column;
    if (InputStatus status = resolveColumn(table, "--class", name, false, &column); !status.ok()) {
      return status;
    }
  }
  // Class variables of the right-hand side: text columns, --class and C(name).
  for (const std::string& name : formula.termVariables()) {
    const CsvColumn& column = table.columns[static_cast<size_t>(table.findColumn(name))];
    const bool marked = std::find(classList.begin(), classList.end(), name) != classList.end() ||
                        std::find(formula.classMarked.begin(), formula.classMarked.end(), name) !=
                            formula.classMarked.end();
    // A text column is a class variable without being marked, a numeric one only when marked.
    // classNames follows the order of the formula's term variables, not the order of --class.
    if (!column.isNumeric() || marked) out->classNames.push_back(name);
  }
  // Takes the finished class list, so it has to come after the loop that fills it.
  out->formula.mergeClassRepeats(out->classNames);
  const CsvColumn& response = table.columns[static_cast<size_t>(out->responseColumn)];
  const bool responseMarked =
      std::find(classList.begin(), classList.end(), formula.response) != classList.end() ||
      std::find(formula.classMarked.begin(), formula.classMarked.end(), formula.response) !=
          formula.classMarked.end();
  // An events/trials response holds counts, so it is never a class variable, even when --class
  // names it.
  out->responseIsClass = !eventsTrials && (!response.isNumeric() || responseMarked);
  return InputStatus();
}

// --dist before the data decide anything: a named distribution and the response's kind.
InputStatus resolveDistribution(const RequestArgs& args, FitRequest* out) {
  const std::string& response = out->formula.response;
  // Without --dist only the events/trials form settles the distribution. In the other cases
  // distributionName stays empty, and that empty name tells buildRequest and resolveLink that the
  // choice is still open.
  if (args.dist.empty()) {
    if (out->formula.eventsTrials()) {
      out->distributionName = "binomial";
      out->distribution = CLUSTFIT_DIST_BINARY;
    }
    return InputStatus();
  }
  const std::string option = "--dist " + args.dist;
  if (!findCode(kDistributions, args.dist, &out->distribution)) {
    return optionError(option, "unknown distribution (use " + namesOf(kDistributions) + ")");
  }
  // Keeps the user's spelling, since the code is the same for "binary" and "binomial".
  out->distributionName = args.dist;
  if (out->formula.eventsTrials()) {
    // The test is on the code, so both "binomial" and "binary" are accepted with events/trials.
    if (out->distribution != CLUSTFIT_DIST_BINARY) {
      return optionError(option, "an events/trials response needs --dist binomial");
    }
    return InputStatus();
  }
  // A numeric 0/1 column with --dist binary becomes a class response here, so its levels are built
  // later and --event and --ref can name them.
  if (!isContinuous(out->distribution)) {
    // A binary or multinomial response is a class variable whatever its column type.
    out->responseIsClass = true;
  } else if (out->responseIsClass) {
    // Reached, for example, by a text response with --dist poisson, or by a numeric response that
    // was marked as a class variable.
    return optionError(option,
                       "the response " + inQuotes(response) +
                           " is a class variable; this distribution needs a numeric "
                           "response (use binary or multinomial)");
  }
  return InputStatus();
}

// Weight, frequency and offset must be numeric because they enter the fit as numbers. Subject and
// within variables may be text, since only their levels count.
InputStatus resolveRoles(const CsvTable& table, const RequestArgs& args, FitRequest* out) {
  if (!args.weight.empty()) {
    if (InputStatus s = resolveColumn(table, "--weight", args.weight, true, &out->weightColumn);
        !s.ok()) {
      return s;
    }
  }
  if (!args.freq.empty()) {
    if (InputStatus s = resolveColumn(table, "--freq", args.freq, true, &out->frequencyColumn);
        !s.ok()) {
      return s;
    }
  }
  if (!args.offset.empty()) {
    if (InputStatus s = resolveColumn(table, "--offset", args.offset, true, &out->offsetColumn);
        !s.ok()) {
      return s;
    }
  }
  // Tested before splitLists, which would merge the repeated options into one list and hide that
  // the option was given twice.
  if (args.subjectLists.size() > 1) {
    return optionError("--subject",
                       "given " + std::to_string(args.subjectLists.size()) +
                           " times; name several subject variables in one comma list "
                           "(--subject center,id)");
  }
  for (const std::string& name : splitLists(args.subjectLists)) {
    int32_t column;
    if (InputStatus s = resolveColumn(table, "--subject", name, false, &column); !s.ok()) return s;
    out->subjectColumns.push_back(column);
  }
  if (!args.within.empty()) {
    // Stands after the subject loop because the answer depends on the subjects that have just been
    // resolved.
    if (!out->repeated()) return optionError("--within " + args.within, "needs --subject");
    if (InputStatus s = resolveColumn(table, "--within", args.within, false, &out->withinColumn);
        !s.ok()) {
      return s;
    }
  }
  return InputStatus();
}

InputStatus resolveCorrelation(const RequestArgs& args, FitRequest* out) {
  const std::string& corr = args.corr;
  const std::string option = "--corr " + corr;
  // Clustered data default to an exchangeable structure; with no clusters there is nothing to
  // correlate.
  if (corr.empty()) {
    out->corrType = out->repeated() ? CLUSTFIT_CORR_EXCHANGEABLE : CLUSTFIT_CORR_INDEPENDENT;
    return InputStatus();
  }
  // Independence returns early and so works without --subject. The structures below, apart from
  // those that fail on their own, run on to the --subject test at the end.
  if (corr == "ind") {
    out->corrType = CLUSTFIT_CORR_INDEPENDENT;
    return InputStatus();
  }
  if (corr == "exch") {
    out->corrType = CLUSTFIT_CORR_EXCHANGEABLE;
  } else if (corr == "ar1") {
    out->corrType = CLUSTFIT_CORR_AR1;
    out->corrParam = 1;
  } else if (corr == "unstr") {
    out->corrType = CLUSTFIT_CORR_UNSTRUCTURED;
  } else if (corr.rfind("mdep", 0) == 0) {
    int64_t m = 0;
    // The prefix test above also catches "mdep" and "mdep3", so a malformed M gets this message
    // rather than the general one. For "mdep:3" the size is 6, the colon is at index 4 and
    // substr(5) is "3". The size is tested first, so the later tests have characters to read.
    if (corr.size() < 6 || corr[4] != ':' || !parseInteger(corr.substr(5), &m) || m < 1 ||
        m > 1000000) {
      return optionError(option, "m-dependence needs a whole number m of at least 1 (mdep:M)");
    }
    out->corrType = CLUSTFIT_CORR_MDEP;
    out->corrParam = static_cast<int32_t>(m);
  } else if (corr.rfind("fixed:", 0) == 0 && corr.size() > 6) {
    out->corrType = CLUSTFIT_CORR_FIXED;
    out->corrFile = corr.substr(6);
    // The matrix is read while the request is checked, so a bad file is reported before the fit
    // starts, and also before a missing --subject. "fixed:" with no name does not reach this
    // branch and is reported as unknown.
    if (InputStatus s = readCorrelationFile(out->corrFile, &out->userCorrelation); !s.ok()) {
      return optionError(option, s.message());
    }
  } else {
    return optionError(option,
                       "unknown working correlation (use ind, exch, ar1, unstr, "
                       "mdep:M or fixed:FILE)");
  }
  if (!out->repeated()) return optionError(option, "needs --subject");
  return InputStatus();
}

InputStatus resolveNumbers(const RequestArgs& args, int32_t threads, FitRequest* out) {
  if (args.alpha) {
    double alpha;
    // Both ends are excluded: 0 and 1 are errors.
    if (!parseNumberCell(*args.alpha, &alpha) || !(alpha > 0 && alpha < 1)) {
      return optionError("--alpha " + *args.alpha, "must be a number strictly between 0 and 1");
    }
    out->alpha = alpha;
  }
  if (InputStatus s = parseCountOption(args.maxIter, "--max-iter", 100000000, &out->maxIterations);
      !s.ok()) {
    return s;
  }
  if (InputStatus s = parsePositive(args.converge, "--converge", &out->convergence); !s.ok()) {
    return s;
  }
  if (InputStatus s = parsePositive(args.singular, "--singular", &out->singular); !s.ok()) {
    return s;
  }
  if (args.scale) {
    // The request holds an optional scale, so the number is parsed into a local and assigned only
    // on success. An empty optional later means that no scale was fixed.
    double scale = 0;
    if (InputStatus s = parsePositive(args.scale, "--scale", &scale); !s.ok()) return s;
    out->scale = scale;
  }
  if (args.init) {
    // Uses splitList, not splitLists: starting values may repeat, and dropping duplicates would
    // turn "0,0,1" into two values and shift the rest. Their number is compared with the model
    // later, in checkInitialValues, once the design is known.
    for (const std::string& item : splitList(*args.init)) {
      double value;
      if (!parseNumberCell(item, &value)) {
        return optionError("--init " + *args.init, inQuotes(item) + " is not a number");
      }
      out->initialValues.push_back(value);
    }
  }
  out->threads = threads;
  // The thread count is filled in either way, so this flag is what remembers whether the user
  // asked for one.
  out->threadsGiven = args.threads.has_value();
  if (args.memory) {
    int64_t bytes;
    if (!parseMemorySize(*args.memory, &bytes)) {
      return optionError("--memory " + *args.memory,
                         "must be a size in bytes with an optional K, M or G suffix");
    }
    out->memoryBytes = bytes;
  }
  return InputStatus();
}

// Keeps error messages short: a response with 12 levels shows the first ten and then "...".
std::string levelList(const ClassLevels& levels) {
  std::string list;
  for (size_t i = 0; i < levels.texts.size() && i < 10; ++i) {
    if (i > 0) list += ", ";
    list += levels.texts[i];
  }
  if (levels.texts.size() > 10) list += ", ...";
  return list;
}

// Default distribution and link, and their combination.
InputStatus resolveLink(const RequestArgs& args, FitRequest* out) {
  // Only a distribution still open is chosen here. A class response with three or more levels
  // becomes multinomial, and one with two or fewer becomes binary. The count comes from
  // responseLevels, which must therefore be built first.
  if (out->distributionName.empty()) {
    if (out->responseIsClass) {
      const bool multinomial = out->responseLevels.levelCount() > 2;
      out->distribution = multinomial ? CLUSTFIT_DIST_MULTINOMIAL : CLUSTFIT_DIST_BINARY;
      out->distributionName = multinomial ? "multinomial" : "binary";
    } else {
      out->distribution = CLUSTFIT_DIST_NORMAL;
      out->distributionName = "normal";
    }
  }
  // The default depends on the distribution, so it is taken after the choice above.
  if (args.link.empty()) {
    out->link = defaultLink(out->distribution);
    return InputStatus();
  }
  const std::string option = "--link " + args.link;
  if (!findCode(kLinks, args.link, &out->link)) {
    return optionError(option, "unknown link (use " + namesOf(kLinks) + ")");
  }
  const bool multinomial = out->distribution == CLUSTFIT_DIST_MULTINOMIAL;
  if (out->link == CLUSTFIT_LINK_GENERALIZED_LOGIT && !multinomial) {
    return optionError(option, "generalized logits need a multinomial response");
  }
  // An allow list for multinomial responses: the five links for ordered or nominal levels pass,
  // while identity, log, reciprocal and power-2 do not. Other distributions may take any link of
  // the table except glogit, so poisson with identity passes.
  if (multinomial && out->link != CLUSTFIT_LINK_LOGIT && out->link != CLUSTFIT_LINK_PROBIT &&
      out->link != CLUSTFIT_LINK_CLOGLOG && out->link != CLUSTFIT_LINK_LOGLOG &&
      out->link != CLUSTFIT_LINK_GENERALIZED_LOGIT) {
    return optionError(option,
                       "a multinomial response takes logit, probit, cloglog, loglog or glogit");
  }
  return InputStatus();
}

// --descending, --event and --ref against the response's levels.
InputStatus resolveOrdering(const RequestArgs& args, FitRequest* out) {
  const std::string& response = out->formula.response;
  out->descending = args.descending;
  // The event and reference texts are optionals, so an empty text still counts as given and is
  // looked up as a level.
  const bool given = args.descending || args.event || args.ref;
  if (!given) return InputStatus();
  if (!out->responseIsClass) {
    // When several of the options are given, the message names one: --descending before --event,
    // and --event before --ref.
    const std::string option = args.descending
                                   ? "--descending"
                                   : (args.event ? "--event " + *args.event : "--ref " + *args.ref);
    return optionError(option, "the response " + inQuotes(response) + " is not a class variable");
  }
  const bool multinomial = out->distribution == CLUSTFIT_DIST_MULTINOMIAL;
  const ClassLevels& levels = out->responseLevels;
  if (args.event) {
    const std::string option = "--event " + *args.event;
    if (multinomial) return optionError(option, "applies to a binary response");
    // The text is trimmed and looked up among the levels of the usable rows, or among the fixed
    // levels when the caller supplied them. A value that occurs only in excluded rows is therefore
    // no level unless it is fixed.
    out->eventLevel = levels.findLevel(trimmed(*args.event));
    if (out->eventLevel < 0) {
      return optionError(option,
                         "not a level of the response " + inQuotes(response) +
                             " (levels: " + levelList(levels) + ")");
    }
  }
  if (args.ref) {
    const std::string option = "--ref " + *args.ref;
    // A cumulative model works with the order of the levels and has no reference level;
    // generalized logits compare each level with one.
    if (multinomial && out->link != CLUSTFIT_LINK_GENERALIZED_LOGIT) {
      return optionError(option, "applies to generalized logits or a binary response");
    }
    out->referenceLevel = levels.findLevel(trimmed(*args.ref));
    if (out->referenceLevel < 0) {
      return optionError(option,
                         "not a level of the response " + inQuotes(response) +
                             " (levels: " + levelList(levels) + ")");
    }
    // The modelled event and the level it is compared with must differ.
    if (out->referenceLevel == out->eventLevel) {
      return optionError(option, "names the same level as --event");
    }
  }
  return InputStatus();
}

}  // namespace

// The order of the tests is the precedence. A multinomial request is multinomial whatever else it
// asks for, and log odds ratios come before dropout weighting. kGee is what remains: clustered
// data with none of these.
FitKind fitKind(const FitRequest& request) {
  if (request.distribution == CLUSTFIT_DIST_MULTINOMIAL) return FitKind::kMultinomial;
  if (request.logOddsRatios.given()) return FitKind::kLogOddsRatios;
  if (request.dropout.requested) return FitKind::kDropoutWeighted;
  if (!request.repeated()) return FitKind::kIndependentObservations;
  return FitKind::kGee;
}

// An empty string means the corrections are allowed; anything else is the reason shown to the
// user. A new FitKind without a case of its own gets the general refusal at the end, so it is
// refused until someone allows it here.
std::string sandwichRefusal(FitKind kind) {
  switch (kind) {
    case FitKind::kGee:
      return std::string();
    case FitKind::kIndependentObservations:
      return "needs --subject: the corrections adjust the empirical covariance of clustered "
             "data";
    case FitKind::kMultinomial:
      return "the small-sample corrections are not defined for multinomial responses";
    case FitKind::kLogOddsRatios:
      return "the small-sample corrections are not defined for log odds ratio fits (--logor)";
    case FitKind::kDropoutWeighted:
      return "the small-sample corrections are not defined for fits weighted for dropout";
  }
  return "the small-sample corrections are not defined for this fit";
}

// Gives back the names that resolveSandwich reads, so the two must change together. A code without
// a case here is reported as "robust".
std::string sandwichName(int32_t sandwich) {
  switch (sandwich) {
    case CLUSTFIT_SANDWICH_MANCL_DEROUEN:
      return "md";
    case CLUSTFIT_SANDWICH_KAUERMANN_CARROLL:
      return "kc";
    default:
      return "robust";
  }
}

// resolveModel fills classNames from the right-hand side of the formula. Whether the response is a
// class variable is kept apart, in responseIsClass.
bool FitRequest::isClass(const std::string& name) const {
  return std::find(classNames.begin(), classNames.end(), name) != classNames.end();
}

// Levels fixed for a column, looked up by the column's name, take the place of those found in the
// data. `rows` has one byte per data row, as usableRows returns it.
ClassLevels FitRequest::levelsOf(const CsvTable& table,
                                 int32_t column,
                                 std::span<const uint8_t> rows) const {
  const CsvColumn& data = table.columns[static_cast<size_t>(column)];
  const auto fixed = fixedLevels.find(data.name);
  return fixed == fixedLevels.end() ? buildClassLevels(data, rows)
                                    : fixedClassLevels(data, rows, fixed->second);
}

// A request above the number of processors is lowered without an error, while one above 255 is
// refused. With 8 processors, --threads 16 gives 8, --threads 300 fails, and no option gives 8.
InputStatus resolveThreadCount(const RequestArgs& args, int64_t processors, int32_t* threads) {
  constexpr int32_t kMostThreads = 255;  // FitOptions carries the count in a byte
  // The lower bound turns a processor count of 0 into one thread.
  const auto available = static_cast<int32_t>(std::clamp<int64_t>(processors, 1, kMostThreads));
  // Starts at the available count because parseCountOption leaves the value alone when the option
  // is absent.
  int32_t asked = available;
  if (InputStatus s = parseCountOption(args.threads, "--threads", kMostThreads, &asked); !s.ok()) {
    return s;
  }
  *threads = std::min(asked, available);
  return InputStatus();
}

InputStatus buildRequest(const CsvTable& table,
                         const RequestArgs& args,
                         int32_t threads,
                         FitRequest* out) {
  // Everything is collected in a local request that is moved to *out only after the last check, so
  // a failure leaves the caller's object as it was.
  FitRequest request;
  request.dataSource = args.dataPath;
  if (InputStatus s = parseFormat(args, &request); !s.ok()) return s;
  if (InputStatus s = resolveModel(table, args, &request); !s.ok()) return s;
  if (InputStatus s = resolveDistribution(args, &request); !s.ok()) return s;
  if (InputStatus s = resolveRoles(table, args, &request); !s.ok()) return s;
  if (InputStatus s = parseLogOddsRatios(
          table, args.logor, args.corr, request.repeated(), &request.logOddsRatios);
      !s.ok()) {
    return s;
  }
  if (InputStatus s = readLogOddsRatioDesign(table, request.subjectColumns, &request.logOddsRatios);
      !s.ok()) {
    return s;
  }
  // Log odds ratios describe the association within clusters in place of a working correlation, so
  // resolveCorrelation is not called for them. parseLogOddsRatios has already been given --corr
  // for that case.
  if (request.logOddsRatios.given()) {
    request.corrType = CLUSTFIT_CORR_LOGOR;
  } else if (InputStatus s = resolveCorrelation(args, &request); !s.ok()) {
    return s;
  }
  if (InputStatus s = resolveNumbers(args, threads, &request); !s.ok()) return s;
  // A numeric response's distribution is known here, and a class response's validity does not
  // depend on it, so the usable rows can be fixed before the levels decide the default.
  if (request.distributionName.empty() && !request.responseIsClass) {
    request.distribution = CLUSTFIT_DIST_NORMAL;
  }
  // Takes the request as filled so far, so the columns for the response, weight, offset, subject
  // and the like must be resolved before this line.
  request.usable = usableRows(table, request);
  if (InputStatus s = resolveDropout(table, args, &request); !s.ok()) return s;
  // Must come before levelsOf below, which looks in fixedLevels; set later, the response's levels
  // would be taken from the data instead.
  request.fixedLevels = args.fixedLevels;
  request.fixedResponseCounts = args.fixedResponseCounts;
  if (request.responseIsClass) {
    // Needs the usable rows from above, and has to precede resolveLink, which counts these levels
    // to choose between binary and multinomial.
    request.responseLevels = request.levelsOf(table, request.responseColumn, request.usable);
  }
  if (InputStatus s = resolveLink(args, &request); !s.ok()) return s;
  if (InputStatus s = resolveMultinomial(args, &request); !s.ok()) return s;
  // Reads the final distribution and link, so it follows resolveLink.
  if (InputStatus s = resolveOrdering(args, &request); !s.ok()) return s;
  // distributionName may have been empty until resolveLink filled it in, so this check cannot move
  // up to the other log odds ratio steps.
  if (InputStatus s = checkLogOddsRatioResponse(
          request.logOddsRatios, request.distributionName, request.formula.eventsTrials());
      !s.ok()) {
    return s;
  }
  if (InputStatus s = checkClusterGroupConstant(
          table, request.logOddsRatios, request.subjectColumns, request.usable);
      !s.ok()) {
    return s;
  }
  if (InputStatus s = resolveResultRequests(args, &request); !s.ok()) return s;
  if (InputStatus s = resolveSandwich(args, &request); !s.ok()) return s;
  *out = std::move(request);
  return InputStatus();
}

// One byte per row, 1 for a row with no reason to leave it out. Bytes are used rather than
// std::vector<bool> so that the result can be passed on as a span.
std::vector<uint8_t> usableRows(const CsvTable& table, const FitRequest& request) {
  const std::vector<RowExclusion> reasons = rowExclusions(table, request);
  std::vector<uint8_t> usable(reasons.size());
  for (size_t row = 0; row < reasons.size(); ++row) {
    usable[row] = reasons[row] == RowExclusion::kNone ? 1 : 0;
  }
  return usable;
}

InputStatus checkInitialValues(const FitRequest& request, int32_t designColumns) {
  const auto count = static_cast<int64_t>(request.initialValues.size());
  // No starting values at all is fine. Otherwise the count must match exactly, intercept included:
  // for a model with 4 parameters, 3 values are an error.
  if (count != 0 && count != designColumns) {
    std::string list;
    // The request keeps the numbers and not the typed text, so the list in the message is written
    // anew from them.
    for (const double value : request.initialValues) {
      if (!list.empty()) list += ',';
      list += shortestNumberText(value);
    }
    return optionError("--init " + list,
                       "gives " + std::to_string(count) + (count == 1 ? " value" : " values") +
                           "; the model has " + std::to_string(designColumns) +
                           " parameters (the intercept first, then the design columns)");
  }
  return InputStatus();
}

// The options borrow memory: the user pairs, the correlation values and the initial values are
// pointers into the request's vectors. The request must outlive the options, and those vectors
// must not be changed while the options are in use.
FitOptions makeFitOptions(const FitRequest& request, CfDataProvider* provider) {
  FitOptions options{};
  // The byte is wide enough because resolveThreadCount allows at most 255.
  options.threads = static_cast<uint8_t>(request.threads);
  options.viewCount = 1;
  options.alpha = request.alpha;
  // -1 says "no scale given" to the families without a scale parameter.
  options.scaleValue = request.scale ? *request.scale : -1.0;
  // Tells a given scale from the -1 placeholder, so the two fields must be set together.
  options.fixedScale = request.scale ? 1 : 0;
  options.singular = request.singular;
  options.noIntercept = request.formula.intercept ? 0 : 1;
  options.eventsTrials = request.formula.eventsTrials() ? 1 : 0;
  options.repeated = request.repeated() ? 1 : 0;
  options.withinEffect = request.withinColumn >= 0 ? 1 : 0;
  options.classNameLimit = kClassNameLimit;
  options.distribution = request.distribution;
  options.link = request.link;
  options.corrType = request.corrType;
  options.corrParam = request.corrParam;
  if (request.logOddsRatios.given()) {
    const LogOddsRatioRequest& logor = request.logOddsRatios;
    options.logorType = static_cast<int32_t>(logor.kind);
    // For log odds ratios this replaces the corrParam copied above: the number of design columns
    // for a user design, otherwise 1.
    options.corrParam = logor.userDesign() ? logor.designColumns() : 1;
    if (logor.kind == LogOddsRatioKind::kUserPairs) {
      options.userPairValues = logor.pairValues.data();
      options.userPairCount = static_cast<int32_t>(logor.pairValues.size());
    }
    // Pushed rows carry their positions: the engine orders them by subject, then pair.
    options.pairKeyedByCluster = logor.kind == LogOddsRatioKind::kClusterPairs ? 1 : 0;
    options.pairGroupA = logor.groupColumn >= 0 ? 1 : 0;
    options.pairGroupB = logor.clusterColumn >= 0 ? 1 : 0;
  }
  options.maxIterations = request.maxIterations;
  if (!request.userCorrelation.empty()) {
    // Counts the values, not the dimension: a 3 x 3 matrix gives 9.
    options.userCorrCount = static_cast<int32_t>(request.userCorrelation.size());
    options.userCorrValues = request.userCorrelation.data();
  }
  const std::vector<double>& initial = request.initialValues;
  if (!initial.empty()) {
    size_t first = 0;
    // The engine takes the intercept's starting value apart from the others. With an intercept,
    // "0.5,1,2" gives initialIntercept 0.5 and two further values starting at the second element;
    // without one, all three are passed as design column values.
    if (request.formula.intercept) {
      options.initialInterceptGiven = 1;
      options.initialIntercept = initial[0];
      first = 1;
    }
    // When the intercept's value is the only one, the count and the pointer keep the zeros from
    // the initialisation above.
    if (initial.size() > first) {
      options.initialCount = static_cast<int32_t>(initial.size() - first);
      options.initialValues = initial.data() + first;
    }
  }
  options.convergence = request.convergence;
  options.meanEpsilon = request.meanEpsilon;
  options.sweepTolerance = 0;  // the sweep's own default
  options.sandwich = request.sandwich;
  // Newton steps and halvings of the initial fit; missing tolerances select the engine's.
  options.optimizerSettings.integers[0] = 200;
  options.optimizerSettings.integers[1] = 30;
  for (double& real : options.optimizerSettings.reals) real = missingValue();
  options.dataProvider = provider;
  // Comes last so that it works on options that are otherwise complete.
  applyDropoutOptions(request, &options);
  return options;
}

// The suffixes are powers of 1024, in either case: "2G" is 2 x 2^30 = 2147483648 bytes, and "512"
// is 512 bytes. *bytes is written only on success.
bool parseMemorySize(const std::string& text, int64_t* bytes) {
  std::string digits = trimmed(text);
  int64_t multiplier = 1;
  if (!digits.empty()) {
    switch (digits.back()) {
      case 'K':
      case 'k':
        multiplier = int64_t{1} << 10;
        break;
      case 'M':
      case 'm':
        multiplier = int64_t{1} << 20;
        break;
      case 'G':
      case 'g':
        multiplier = int64_t{1} << 30;
        break;
      default:
        break;
    }
    // A multiplier other than 1 shows that a suffix was found. A space before it does no harm,
    // since parseInteger trims again: "10 K" is read as 10.
    if (multiplier != 1) digits.pop_back();
  }
  int64_t value;
  // The emptiness test comes first because digits[0] needs a character; a lone "K" ends here. A
  // leading minus is refused, but "0" is accepted.
  if (digits.empty() || digits[0] == '-' || !parseInteger(digits, &value)) return false;
  // Divides the limit instead of multiplying the value, because the product itself could overflow.
  // With G the largest accepted number is 8589934591.
  if (value > INT64_MAX / multiplier) return false;
  *bytes = value * multiplier;
  return true;
}

// Only reads the file; parsing and checking are in readCorrelationText, which takes the path just
// for its messages. Binary mode passes line endings through unchanged, and the parser handles a
// carriage return itself.
InputStatus readCorrelationFile(const std::string& path, std::vector<double>* values) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return InputStatus::error("cannot read " + path);
  std::stringstream text;
  text << file.rdbuf();
  return readCorrelationText(text.str(), path, values);
}

InputStatus readCorrelationText(const std::string& text,
                                const std::string& path,
                                std::vector<double>* values) {
  std::istringstream file(text);
  std::vector<std::vector<double>> rows;
  std::string line;
  int64_t lineNumber = 0;
  while (std::getline(file, line)) {
    // Blank lines are counted as well, so the number in an error message is the line's true place
    // in the file.
    ++lineNumber;
    // Must precede the blank test, because trimmed does not remove a carriage return: an empty
    // line from a CRLF file would otherwise count as a row.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (trimmed(line).empty()) continue;
    std::vector<double> row;
    bool numeric = true;
    for (const std::string& cell : splitList(line)) {
      double value;
      // Once a cell fails, the flag stays false and the rest of the row is filled with 0.0, so a
      // value that was not parsed is never read. Such a row is then skipped or reported, so the
      // zeros do not reach the matrix.
      numeric &= parseNumberCell(cell, &value);
      row.push_back(numeric ? value : 0.0);
    }
    // A first row of labels is a header.
    if (!numeric && rows.empty() && lineNumber == 1) continue;
    if (!numeric) {
      return InputStatus::error(path + ":" + std::to_string(lineNumber) +
                                ": the correlation matrix must hold numbers only");
    }
    rows.push_back(std::move(row));
  }
  const size_t d = rows.size();
  if (d == 0) return InputStatus::error(path + ": no matrix rows");
  // Every row must have as many values as there are rows. This has to be settled before the
  // symmetry loop, which reads rows[j][i] without testing the bounds.
  for (size_t i = 0; i < d; ++i) {
    if (rows[i].size() != d) {
      return InputStatus::error(path + ": the matrix is not square (" + std::to_string(d) +
                                " rows, row " + std::to_string(i + 1) + " has " +
                                std::to_string(rows[i].size()) + " values)");
    }
  }
  // Leaves room for rounding in matrices written as decimal text.
  constexpr double kTolerance = 1e-10;
  for (size_t i = 0; i < d; ++i) {
    if (std::fabs(rows[i][i] - 1.0) > kTolerance) {
      return InputStatus::error(path + ": diagonal element " + std::to_string(i + 1) + " is " +
                                shortestNumberText(rows[i][i]) + ", not 1");
    }
    // Walks the lower triangle, comparing each pair once. For the rows "1,0.5" and "0.4,1" the
    // difference is 0.1 at i = 1, j = 0, reported as element 2,1.
    for (size_t j = 0; j < i; ++j) {
      if (std::fabs(rows[i][j] - rows[j][i]) > kTolerance) {
        return InputStatus::error(path + ": the matrix is not symmetric (element " +
                                  std::to_string(i + 1) + "," + std::to_string(j + 1) + ")");
      }
      if (std::fabs(rows[i][j]) > 1.0) {
        return InputStatus::error(path + ": element " + std::to_string(i + 1) + "," +
                                  std::to_string(j + 1) + " is outside [-1, 1]");
      }
    }
  }
  // Reached only when all checks have passed, so an error leaves the caller's vector as it was.
  // The values are stored row after row: a 2 x 2 matrix with correlation 0.5 becomes 1, 0.5, 0.5,
  // 1.
  values->clear();
  for (const std::vector<double>& row : rows) values->insert(values->end(), row.begin(), row.end());
  return InputStatus();
}

}  // namespace clustfit::cli
