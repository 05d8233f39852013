// The host's two-column tables with their rows, and the working correlation matrix. Labels come
// from the message catalogue where it has them.
#include "cli/host_tables.h"

#include <algorithm>

#include "cli/catalogue_labels.h"
#include "cli/fit_checks.h"
#include "cli/render.h"
#include "cli/text_format.h"
#include "hostkernel/kernel_object.h"
#include "hostkernel/utf_convert.h"
#include "include/clustfit/status.h"

namespace clustfit::cli {
namespace {

// One column as newTable takes it. `name` is borrowed and must stay valid until newTable returns;
// `label` is UTF-8 and is converted there.
struct ColumnDef {
  const char16_t* name;
  std::string label;
  int32_t type;
  int32_t width;
};

// A new table with `columns`; none (and nothing left behind) when any part is refused.
CfTable* newTable(CfTableObject* object,
                  const std::u16string& name,
                  const std::string& title,
                  const std::vector<ColumnDef>& columns,
                  std::vector<CfColumn*>* made) {
  if (object == nullptr) return nullptr;
  // The spec holds bare pointers, with lengths in UTF-16 units, so the converted title needs a
  // variable that outlives the newTable call; a temporary would leave spec.title dangling.
  const std::u16string wideTitle = kernel::utf8ToUtf16(title);
  CfTableSpec spec{};
  spec.name = name.c_str();
  spec.nameLength = static_cast<int64_t>(name.size());
  spec.title = wideTitle.c_str();
  spec.titleLength = static_cast<int64_t>(wideTitle.size());
  CfTable* table = object->newTable(object, &spec);
  if (table == nullptr) return nullptr;
  for (const ColumnDef& def : columns) {
    const std::u16string label = kernel::utf8ToUtf16(def.label);
    CfColumnSpec column{};
    column.name = def.name;
    column.label = label.c_str();
    column.labelLength = static_cast<int64_t>(label.size());
    column.type = def.type;
    column.width = def.width;
    CfColumn* added = table->addColumn(table, &column);
    if (added == nullptr) {
      // The half-built table is dropped so that none is left with only some of its columns.
      // Columns already added to `made` belonged to it, so callers must not use them after a null
      // result.
      object->dropTable(object, 0, 0, &table);
      return nullptr;
    }
    made->push_back(added);
  }
  return table;
}

// Measures display width rather than bytes and keeps it between `least` and 1 << 20 (1048576). The
// clamp runs in 64 bits, so the cast to int32_t cannot overflow. `least` must not exceed the upper
// bound, as std::clamp requires.
int32_t textWidth(const std::string& text, int32_t least) {
  return static_cast<int32_t>(std::clamp<int64_t>(displayWidth(text), least, 1 << 20));
}

void setText(CfColumn* column, const std::string& text) {
  column->setNarrowText(column, text.data(), static_cast<int64_t>(text.size()));
}

}  // namespace

// Copies the definitions into ColumnDef and leaves creation to newTable, so the result is a
// complete table or null. New columns are appended to `made` in the order of `columns`; it is not
// cleared, so it should start empty if columns are to be found by index.
CfTable* newHostTable(CfTableObject* object,
                      const std::u16string& name,
                      const std::string& title,
                      const std::vector<HostColumnDef>& columns,
                      std::vector<CfColumn*>* made) {
  std::vector<ColumnDef> defs;
  for (const HostColumnDef& def : columns) {
    defs.push_back({def.name, def.label, def.type, def.width});
  }
  return newTable(object, name, title, defs, made);
}

CfTable* writeDescriptionTable(CfTableObject* object,
                               const std::u16string& name,
                               const std::string& title,
                               const DescribedRows& rows,
                               const std::vector<std::string>& footnotes) {
  // Columns need their widths before rows exist, so the rows are gone through twice: once to
  // measure, once to write. Both widths start at 1, which also covers a table without rows.
  int32_t widths[2] = {1, 1};
  for (const auto& [description, value] : rows) {
    widths[0] = std::max(widths[0], textWidth(description, 1));
    if (const std::string* text = std::get_if<std::string>(&value)) {
      widths[1] = std::max(widths[1], textWidth(*text, 1));
    } else {
      // A number is not formatted here, so its text cannot be measured; it gets at least 8, the
      // width of the double columns in the other tables.
      widths[1] = std::max(widths[1], 8);
    }
  }
  std::vector<CfColumn*> columns;
  CfTable* table = newTable(
      object,
      name,
      title,
      {{u"Description",
        catalogueLabel("CLUSTMSG_NAME_DESCRIPTION", "Description"),
        CLUSTFIT_COLUMN_TEXT,
        widths[0]},
       {u"Value", catalogueLabel("CLUSTMSG_NAME_VALUE", "Value"), CLUSTFIT_COLUMN_TEXT, widths[1]}},
      &columns);
  if (table == nullptr) return nullptr;
  for (const auto& [description, value] : rows) {
    setText(columns[0], description);
    if (const std::string* text = std::get_if<std::string>(&value)) {
      setText(columns[1], *text);
    } else if (const int64_t* count = std::get_if<int64_t>(&value)) {
      columns[1]->setNumber(columns[1], count, CLUSTFIT_NUMBER_INT64);
    } else {
      const double number = std::get<double>(value);
      columns[1]->setNumber(
          columns[1], isMissing(number) ? nullptr : &number, CLUSTFIT_NUMBER_DOUBLE);
    }
    table->commitRow(table);
  }
  for (const std::string& footnote : footnotes) {
    const std::u16string text = kernel::utf8ToUtf16(footnote);
    table->addFootnote(table, text.c_str(), static_cast<int64_t>(text.size()));
  }
  return table;
}

CfTable* writeDescriptionTable(CfTableObject* object,
                               const std::u16string& name,
                               const std::string& title,
                               const TextRows& rows) {
  // Wraps each text in the variant of the general form, so both overloads share one layout; this
  // one adds no footnotes.
  DescribedRows described;
  for (const auto& [description, value] : rows) described.emplace_back(description, value);
  return writeDescriptionTable(object, name, title, described, {});
}

CfTable* writeCriterionTable(CfTableObject* object,
                             const std::u16string& name,
                             const std::string& title,
                             const NumberRows& rows) {
  int32_t width = 1;
  for (const auto& row : rows) width = std::max(width, textWidth(row.first, 1));
  std::vector<CfColumn*> columns;
  CfTable* table = newTable(
      object,
      name,
      title,
      {{u"Criterion",
        catalogueLabel("CLUSTMSG_NAME_CRITERION", "Criterion"),
        CLUSTFIT_COLUMN_TEXT,
        width},
       {u"Value", catalogueLabel("CLUSTMSG_NAME_VALUE", "Value"), CLUSTFIT_COLUMN_DOUBLE, 8}},
      &columns);
  if (table == nullptr) return nullptr;
  for (const auto& [criterion, value] : rows) {
    setText(columns[0], criterion);
    columns[1]->setNumber(columns[1], &value, CLUSTFIT_NUMBER_DOUBLE);
    table->commitRow(table);
  }
  return table;
}

// Acquires in two steps: the extension first, then the table object made through it. A failed load
// ends the constructor without throwing, so users have to expect no table object; newTable accepts
// a null one and returns null.
HostTableObject::HostTableObject() {
  extension_ =
      static_cast<CfTableExtension*>(kernel::kernelObject()->loadExtension(u"qvtab", 5, 0));
  if (extension_ == nullptr) return;
  const int64_t options[4] = {1, 0, 1, 0};
  object_ = extension_->createTable(extension_, options, 0);
}

// Releases in the reverse order of the constructor, since the table object was created through the
// extension. Each pointer is tested because either step may have failed.
HostTableObject::~HostTableObject() {
  if (object_ != nullptr) object_->release(object_);
  if (extension_ != nullptr) extension_->release(extension_);
}

// The association of a log odds ratio fit in words.
std::string logOddsRatioLabel(const LogOddsRatioRequest& logor) {
  // Kinds built on a variable or a file put that name in the text: kSameGroup with variable clinic
  // gives "Log odds ratio (same or different clinic)". A kind without its own case falls back to
  // the bare label.
  switch (logor.kind) {
    case LogOddsRatioKind::kCommon:
      return "Log odds ratio (one common)";
    case LogOddsRatioKind::kSameGroup:
      return "Log odds ratio (same or different " + logor.variable + ")";
    case LogOddsRatioKind::kGroupPairs:
      return "Log odds ratio (by pair of " + logor.variable + " levels)";
    case LogOddsRatioKind::kPositionPairs:
      return "Log odds ratio (by pair of positions)";
    case LogOddsRatioKind::kClusterGroup:
      return "Log odds ratio (by " + logor.variable + " of the cluster)";
    case LogOddsRatioKind::kUserPairs:
      return "Log odds ratio (design by pair of positions from " + logor.file + ")";
    case LogOddsRatioKind::kClusterPairs:
      return "Log odds ratio (design by cluster and pair from " + logor.file + ")";
    default:
      return "Log odds ratio";
  }
}

std::string correlationLabel(const FitRequest& request) {
  switch (request.corrType) {
    case CLUSTFIT_CORR_EXCHANGEABLE:
      return "Exchangeable";
    case CLUSTFIT_CORR_AR1:
      return "AR(1)";
    case CLUSTFIT_CORR_UNSTRUCTURED:
      return "Unstructured";
    case CLUSTFIT_CORR_MDEP:
      return std::to_string(request.corrParam) + "-Dependent";
    case CLUSTFIT_CORR_FIXED:
      return "Fixed";
    case CLUSTFIT_CORR_LOGOR:
      // Tested before logOddsRatioLabel because a multinomial fit has its own wording, whatever
      // kind the request holds.
      if (request.distribution == CLUSTFIT_DIST_MULTINOMIAL) {
        return "Global log odds ratio (cumulative indicators of different rows)";
      }
      return logOddsRatioLabel(request.logOddsRatios);
    default:
      return "Independent";
  }
}

// Builds the rows that describe the clusters and their correlation, in display order. Cluster
// sizes come from the provider's usable rows, or from `derived` when engineClusters is set.
// `observationsUsed` may be negative for unknown, as the function of that name returns it, and the
// mean size is then left out.
DescribedRows geeModelInfoRows(const FitRequest& request,
                               const CsvTable& table,
                               const DataProvider& provider,
                               const FitOptions& derived,
                               double observationsUsed,
                               bool engineClusters) {
  const auto nameOf = [&](int32_t column) {
    return table.columns[static_cast<size_t>(column)].name;
  };
  std::string subject;
  for (const int32_t column : request.subjectColumns) {
    if (!subject.empty()) subject += "*";
    subject += nameOf(column);
  }
  DescribedRows rows;
  // Looks a label up by its catalogue symbol, with the English text as fallback. The mean cluster
  // size has no symbol here and is added to `rows` directly.
  const auto add = [&](std::string_view symbol, std::string_view fallback, DescribedValue value) {
    rows.emplace_back(catalogueLabel(symbol, fallback), std::move(value));
  };
  // Subjects without a usable row are no clusters of the fit.
  ClusterSizes clusters = usableClusterSizes(request, provider);
  int64_t subjectLevels = provider.subjectLevels().usableLevelCount;
  if (engineClusters) {
    clusters = {derived.clusterTotal, derived.largestCluster, derived.smallestCluster};
    subjectLevels = derived.clusterTotal;
  }
  add("CLUSTMSG_CORR", "Correlation Structure", correlationLabel(request));
  add("CLUSTMSG_SUBJECTEFFECT",
      "Subject Effect",
      subject + " (" + std::to_string(subjectLevels) + " levels)");
  if (request.withinColumn >= 0) {
    add("CLUSTMSG_WITHINEFFECT",
        "Within-Subject Effect",
        nameOf(request.withinColumn) + " (" +
            std::to_string(provider.withinLevels().usableLevelCount) + " levels)");
  }
  add("CLUSTMSG_NUMBERSUBJECTS", "Number of Clusters", int64_t{clusters.count});
  add("CLUSTMSG_DIMENSIONCORR", "Correlation Matrix Dimension", int64_t{derived.corrDim});
  add("CLUSTMSG_MINSIZESUBJECT", "Minimum Cluster Size", int64_t{clusters.smallest});
  // Needs a known row count and at least one cluster, or the mean would be negative or a division
  // by zero. With 120 observations in 30 clusters the row shows 4.
  if (observationsUsed >= 0 && clusters.count > 0) {
    rows.emplace_back("Mean Cluster Size", observationsUsed / clusters.count);
  }
  add("CLUSTMSG_MAXSIZESUBJECT", "Maximum Cluster Size", int64_t{clusters.largest});
  return rows;
}

// Takes an NObs table that has an NObsUsed column and at least one row, and reads its first row as
// a double or an integer. A cell of another kind lets the search go on. The result -1 means
// nothing was found, which no real count can equal.
double observationsUsed(const std::vector<kernel::TableContents>& tables) {
  for (const kernel::TableContents& table : tables) {
    const int32_t column = table.findColumn("NObsUsed");
    if (table.name != "NObs" || column < 0 || table.rows.empty()) continue;
    const kernel::TableCell& cell = table.rows[0][static_cast<size_t>(column)];
    if (cell.kind == kernel::CellKind::kDouble) return cell.number;
    if (cell.kind == kernel::CellKind::kInteger) return static_cast<double>(cell.integer);
  }
  return -1;
}

DescribedRows geeFitRows(const CfGeeResults& gee, const FitRequest& request) {
  if (gee.formed == 0) return {};
  DescribedRows rows;
  rows.emplace_back("Converged", std::string(gee.converged != 0 ? "Yes" : "No"));
  rows.emplace_back("Iterations", int64_t{gee.iterations});
  rows.emplace_back("Convergence Criterion (Relative Change)", request.convergence);
  // The working correlation's parameters as numbers; the matrix follows in its own table.
  const int32_t d = gee.corrDim;
  // Column 0 of row k pairs the first position with the one k further on, so it gives the
  // correlation at lag k: lag(1) reads index 1, lag(2) index 3, lag(3) index 6. k must be below d,
  // which the uses below check first. The 64-bit product keeps a large k from overflowing.
  const auto lag = [&](int32_t k) {
    // Row k, column 0 of the packed lower triangle.
    return gee.workingCorrelation[static_cast<int64_t>(k) * (k + 1) / 2];
  };
  if (request.repeated() && gee.workingCorrelation != nullptr) {
    switch (request.corrType) {
      case CLUSTFIT_CORR_EXCHANGEABLE:
        // Prefers the alpha reported by the fit. When it is missing, the first off-diagonal entry
        // serves, as an exchangeable structure has one value for them all. A 1 by 1 matrix has no
        // such entry, so the missing value is then kept.
        rows.emplace_back(
            "Exchangeable Correlation (Alpha)",
            isMissing(gee.exchangeableAlpha) && d > 1 ? lag(1) : gee.exchangeableAlpha);
        break;
      case CLUSTFIT_CORR_AR1:
        if (d > 1) rows.emplace_back("AR(1) Correlation (Rho)", lag(1));
        break;
      case CLUSTFIT_CORR_MDEP:
        // Lags end at corrParam or d - 1, whichever is smaller: corrParam 3 with a 3 by 3 matrix
        // gives lags 1 and 2.
        for (int32_t k = 1; k <= request.corrParam && k < d; ++k) {
          rows.emplace_back("Correlation at Lag " + std::to_string(k), lag(k));
        }
        break;
      default:
        break;
    }
  }
  if (gee.ridge > 0) rows.emplace_back("Ridge Added to the Diagonal", gee.ridge);
  rows.emplace_back("Scale", gee.scale);
  // A multinomial row's indicator covariance is exact: its dispersion is 1.
  // Observation weights for dropout divide the weighted residuals' squares by the weights'.
  const bool observationWeighted =
      request.dropout.requested && request.dropout.weighting == kObservationWeights;
  // The first condition that holds wins, so the order matters: a multinomial fit is reported as
  // fixed at 1 even if --scale was given, and observation weights count only when none of the
  // earlier cases applies.
  const char* method =
      request.distribution == CLUSTFIT_DIST_MULTINOMIAL ? "Fixed at 1 (multinomial)"
      : request.scale                                   ? "Fixed (--scale)"
      : request.logOddsRatios.given()                   ? "None (binary variance, scale 1)"
      : observationWeighted ? "Weighted Pearson chi-square / sum of squared weights"
                            : "Pearson chi-square / (N - p)";
  rows.emplace_back("Scale Method", std::string(method));
  // Added only when a sandwich other than the robust one was asked for and the fit has an
  // empirical covariance. If the sandwich in the results differs from the request, the row says
  // that the usual one was used instead.
  if (request.sandwich != CLUSTFIT_SANDWICH_ROBUST && gee.empirical != 0) {
    rows.emplace_back("Empirical Covariance",
                      gee.sandwich == request.sandwich
                          ? sandwichLabel(request.sandwich) + " corrected sandwich"
                          : "Usual sandwich (the " + sandwichLabel(request.sandwich) +
                                " correction is not defined for this fit)");
  }
  return rows;
}

// Goes from position to level index to level text, so texts[i] belongs to position i. Without
// class levels for the column the result is empty, and positionLabels then numbers the positions.
std::vector<std::string> withinLevelTexts(const FitRequest& request, const DataProvider& provider) {
  const ClassLevels* levels = provider.classLevels(request.withinColumn);
  if (levels == nullptr) return {};
  const RepeatedLevels& within = provider.withinLevels();
  std::vector<std::string> texts;
  for (int32_t position = 0; position < within.usableLevelCount; ++position) {
    const int32_t level = within.combinations[static_cast<size_t>(position)];
    // Stops instead of skipping: leaving out one level would move later texts to wrong positions.
    // positionLabels completes the shorter list with numbers.
    if (level < 0 || level >= levels->levelCount()) break;
    texts.push_back(levels->texts[static_cast<size_t>(level)]);
  }
  return texts;
}

// Returns `dimension` labels, the count writeWorkingCorrelationTable insists on. Texts {"wk1",
// "wk2"} with dimension 3 give wk1, wk2, 3; surplus texts are ignored.
std::vector<std::string> positionLabels(const std::vector<std::string>& withinTexts,
                                        int32_t dimension) {
  std::vector<std::string> labels;
  for (int32_t position = 0; position < dimension; ++position) {
    labels.push_back(static_cast<size_t>(position) < withinTexts.size()
                         ? withinTexts[static_cast<size_t>(position)]
                         : std::to_string(position + 1));
  }
  return labels;
}

CfTable* writeWorkingCorrelationTable(CfTableObject* object,
                                      const std::string& title,
                                      const std::vector<std::string>& labels,
                                      const CfGeeResults& gee) {
  const int32_t d = gee.corrDim;
  if (d <= 0 || gee.workingCorrelation == nullptr || labels.size() != static_cast<size_t>(d)) {
    return nullptr;
  }
  int32_t rowNameWidth = 1;
  for (const std::string& label : labels)
    rowNameWidth = std::max(rowNameWidth, textWidth(label, 1));
  // Filled completely before any c_str() is taken: growing the vector can move the strings, and
  // short ones usually keep their characters inside the object, so earlier pointers would dangle.
  std::vector<std::u16string> names;
  for (int32_t j = 1; j <= d; ++j) names.push_back(u"Col" + kernel::utf8ToUtf16(std::to_string(j)));
  std::vector<ColumnDef> defs = {{u"RowName", "", CLUSTFIT_COLUMN_TEXT, rowNameWidth}};
  for (int32_t j = 0; j < d; ++j) {
    defs.push_back({names[static_cast<size_t>(j)].c_str(),
                    labels[static_cast<size_t>(j)],
                    CLUSTFIT_COLUMN_DOUBLE,
                    8});
  }
  std::vector<CfColumn*> columns;
  CfTable* table = newTable(object, u"WorkingCorrelation", title, defs, &columns);
  if (table == nullptr) return nullptr;
  for (int32_t i = 0; i < d; ++i) {
    setText(columns[0], labels[static_cast<size_t>(i)]);
    for (int32_t j = 0; j < d; ++j) {
      // Lower triangle by rows: (i, j) with j <= i at i(i+1)/2 + j.
      const int32_t row = std::max(i, j);
      // Ordering the indices fills both halves of the square from one triangle: (0, 2) and (2, 0)
      // both come from row 2, column 0, at index 3.
      const int32_t col = std::min(i, j);
      const double value = gee.workingCorrelation[static_cast<int64_t>(row) * (row + 1) / 2 + col];
      columns[static_cast<size_t>(j) + 1]->setNumber(
          columns[static_cast<size_t>(j) + 1], &value, CLUSTFIT_NUMBER_DOUBLE);
    }
    table->commitRow(table);
  }
  return table;
}

NumberRows fitStatisticsRows(const CfFitStatistics& statistics, bool residualStatistics) {
  NumberRows rows = {{"-2 Log Likelihood", statistics.minus2LogLikelihood},
                     {"AIC", statistics.aic},
                     {"AICC", statistics.aicc},
                     {"BIC", statistics.bic}};
  if (residualStatistics) {
    rows.emplace_back("Deviance", statistics.deviance);
    rows.emplace_back("Pearson Chi-Square", statistics.pearsonChiSquare);
  }
  rows.emplace_back("Scale", statistics.scale);
  return rows;
}

NumberRows fitCriteriaRows(const CfGeeResults& gee) {
  return {{"QIC", gee.qic}, {"QICu", gee.qicu}};
}

CfTable* writeScoreTestsTable(CfTableObject* object,
                              const std::string& title,
                              const std::vector<ScoreTestRow>& rows,
                              const std::vector<std::string>& footnotes) {
  return writeEffectTestsTable(object, u"ScoreTests", title, rows, footnotes);
}

CfTable* writeEffectTestsTable(CfTableObject* object,
                               const std::u16string& name,
                               const std::string& title,
                               const std::vector<ScoreTestRow>& rows,
                               const std::vector<std::string>& footnotes) {
  int32_t width = 1;
  for (const ScoreTestRow& row : rows) width = std::max(width, textWidth(row.effect, 1));
  std::vector<CfColumn*> columns;
  CfTable* table = newTable(
      object,
      name,
      title,
      {{u"Effect", catalogueLabel("CLUSTMSG_NAME_EFFECT", "Effect"), CLUSTFIT_COLUMN_TEXT, width},
       {u"DF", "DF", CLUSTFIT_COLUMN_INTEGER, 4},
       {u"ChiSq", "Chi-Square", CLUSTFIT_COLUMN_DOUBLE, 8},
       {u"ProbChiSq", "Pr > ChiSq", CLUSTFIT_COLUMN_DOUBLE, 8}},
      &columns);
  if (table == nullptr) return nullptr;
  for (const ScoreTestRow& row : rows) {
    setText(columns[0], row.effect);
    // A missing value has no int32_t form and must not reach the cast, so a null pointer is
    // passed. Other values lose any fraction: 2.0 becomes 2.
    if (isMissing(row.degreesOfFreedom)) {
      columns[1]->setNumber(columns[1], nullptr, CLUSTFIT_NUMBER_INT32);
    } else {
      const auto df = static_cast<int32_t>(row.degreesOfFreedom);
      columns[1]->setNumber(columns[1], &df, CLUSTFIT_NUMBER_INT32);
    }
    columns[2]->setNumber(columns[2], &row.chiSquare, CLUSTFIT_NUMBER_DOUBLE);
    columns[3]->setNumber(columns[3], &row.pValue, CLUSTFIT_NUMBER_DOUBLE);
    table->commitRow(table);
  }
  for (const std::string& footnote : footnotes) {
    const std::u16string text = kernel::utf8ToUtf16(footnote);
    table->addFootnote(table, text.c_str(), static_cast<int64_t>(text.size()));
  }
  return table;
}

// Adds a flag column from `active`, which has one character per design column; a '0' there gives 1
// under Aliased. The table is left unchanged if `active` is empty or longer than the rows, or if
// the column exists already, so a second call does nothing.
void addAliasedColumn(kernel::TableContents* table, std::string_view active) {
  const size_t p = active.size();
  const size_t n = table->rows.size();
  const int32_t parm = table->findColumn("Parm");
  if (p == 0 || n < p || table->findColumn("Aliased") >= 0) return;
  // Rows before the first that stands for a design column (a cumulative model's intercepts).
  size_t leading = 0;
  if (n > p) {
    // Several intercept rows share one design column, so n = leading + p - 1. With 4 design
    // columns and 6 rows, the first 3 rows must be intercepts. If one of them is not a text
    // starting with "Intercept", the rows cannot be matched and the table stays as it was.
    leading = n - p + 1;
    for (size_t r = 0; r < leading; ++r) {
      const kernel::TableCell& cell = table->rows[r][static_cast<size_t>(parm < 0 ? 0 : parm)];
      if (parm < 0 || cell.kind != kernel::CellKind::kText ||
          cell.text.rfind("Intercept", 0) != 0) {
        return;
      }
    }
  }
  table->columns.push_back({"Aliased", "Aliased", true, kBooleanColumn, 5});
  for (size_t r = 0; r < n; ++r) {
    // Leading rows share column 0 and later rows continue at column 1: with leading 3, row 3 reads
    // active[1] and row 5 reads active[3]. With as many rows as columns, row r reads active[r].
    // Leading rows are flagged 0 whatever active[0] says.
    const size_t column = r < leading ? 0 : r - leading + (leading > 0 ? 1 : 0);
    kernel::TableCell cell;
    cell.kind = kernel::CellKind::kInteger;
    cell.integer = r >= leading && active[column] == '0' ? 1 : 0;
    table->rows[r].push_back(cell);
  }
}

}  // namespace clustfit::cli
