// The host's own result tables, built in a table object through the table service like the
// engine's: the two-column tables ("ModelInfo", "GEEModelInfo", "FitStatistics", "FitCriteria")
// with their rows, and the working correlation matrix.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cli/data_provider.h"
#include "cli/request.h"
#include "hostkernel/table_extension.h"
#include "include/clustfit/ext_table.h"
#include "include/clustfit/options.h"
#include "include/clustfit/results.h"

namespace clustfit::cli {

using TextRows = std::vector<std::pair<std::string, std::string>>;
using NumberRows = std::vector<std::pair<std::string, double>>;
// A described value: text, a count or a number (a missing double gives a missing cell).
using DescribedValue = std::variant<std::string, int64_t, double>;
using DescribedRows = std::vector<std::pair<std::string, DescribedValue>>;

// Creates table `name` titled `title` with the columns "Description" and "Value" in `object`;
// a value cell holds a text, an integer or a double as the row gives it (so that exports carry
// numbers as numbers), then `footnotes`. Gives the table, or none when the object refuses a
// table or a column.
CfTable* writeDescriptionTable(CfTableObject* object,
                               const std::u16string& name,
                               const std::string& title,
                               const DescribedRows& rows,
                               const std::vector<std::string>& footnotes);
CfTable* writeDescriptionTable(CfTableObject* object,
                               const std::u16string& name,
                               const std::string& title,
                               const TextRows& rows);

// Creates table `name` titled `title` with the columns "Criterion" (text) and "Value"
// (double); a missing value gives a missing cell.
CfTable* writeCriterionTable(CfTableObject* object,
                             const std::u16string& name,
                             const std::string& title,
                             const NumberRows& rows);

// A table object of the program's own, for the tables it builds outside the engine.
class HostTableObject {
 public:
  HostTableObject();
  ~HostTableObject();
  HostTableObject(const HostTableObject&) = delete;
  HostTableObject& operator=(const HostTableObject&) = delete;
  // None when the table service is not available.
  CfTableObject* object() const { return object_; }

 private:
  CfTableExtension* extension_ = nullptr;
  CfTableObject* object_ = nullptr;
};

// The display name of the working correlation of `request` ("Exchangeable", "AR(1)", ...).
std::string correlationLabel(const FitRequest& request);

// "GEEModelInfo" rows after intake, from the engine's options copy (the cluster statistics it
// derived) and the provider's levels: correlation structure, subject and within-subject
// effects, number of clusters, correlation matrix dimension, smallest, mean and largest
// cluster. The mean is `observationsUsed` / clusters (left out when `observationsUsed` < 0).
// With `engineClusters` the cluster count and sizes are the engine's (derived.clusterTotal,
// smallestCluster, largestCluster), for an instance whose rows are not all in this process.
DescribedRows geeModelInfoRows(const FitRequest& request,
                               const CsvTable& table,
                               const DataProvider& provider,
                               const FitOptions& derived,
                               double observationsUsed,
                               bool engineClusters = false);

// The number of observations used as table "NObs" among `tables` gives it (its "NObsUsed"),
// or -1 without one. Cluster sizes count the same rows.
double observationsUsed(const std::vector<kernel::TableContents>& tables);

// The "GEEModelInfo" rows of the GEE iteration, appended after the intake rows: whether it
// converged, the iterations and the criterion, the working correlation's parameters
// (exchangeable alpha, AR(1) rho, the m-dependent band, the ridge when one was added), the
// scale phi and how it was found. None unless `gee.formed`.
DescribedRows geeFitRows(const CfGeeResults& gee, const FitRequest& request);

// Texts of the within-subject levels in position order (the levels of the usable rows first,
// as the provider numbers them); empty without a within-subject effect.
std::vector<std::string> withinLevelTexts(const FitRequest& request, const DataProvider& provider);

// A column of a host table: name, label, CLUSTFIT_COLUMN_* type and width.
struct HostColumnDef {
  const char16_t* name;
  std::string label;
  int32_t type;
  int32_t width;
};

// A new table `name` titled `title` with `columns` (their handles in *made); none, and nothing
// left behind, when the table service refuses any part.
CfTable* newHostTable(CfTableObject* object,
                      const std::u16string& name,
                      const std::string& title,
                      const std::vector<HostColumnDef>& columns,
                      std::vector<CfColumn*>* made);

// The labels of the `dimension` positions of a cluster: the within-subject level texts, or
// "1", "2", ... where there is none (no within-subject effect, or a position past its levels).
std::vector<std::string> positionLabels(const std::vector<std::string>& withinTexts,
                                        int32_t dimension);

// Creates "WorkingCorrelation" titled `title`: a text column "RowName" and the double columns
// "Col1" ... "Cold" labelled with `labels` (d = gee.corrDim), one row per position, from the
// packed lower triangle `gee.workingCorrelation`. None when the object refuses it, or when
// there is no matrix or `labels` does not have d entries.
CfTable* writeWorkingCorrelationTable(CfTableObject* object,
                                      const std::string& title,
                                      const std::vector<std::string>& labels,
                                      const CfGeeResults& gee);

// "FitStatistics" rows of the initial model: "-2 Log Likelihood", "AIC", "AICC", "BIC",
// "Deviance", "Pearson Chi-Square", "Scale" (missing values stay missing). Without
// `residualStatistics` (multinomial fits, whose rows are several indicators with no single
// variance function to define either sum) the deviance and Pearson rows are left out.
NumberRows fitStatisticsRows(const CfFitStatistics& statistics, bool residualStatistics = true);

// "FitCriteria" rows: "QIC", "QICu".
NumberRows fitCriteriaRows(const CfGeeResults& gee);

// One row of "ScoreTests" or "WaldTests": an effect's test; a test that gave no statistic has
// all three numbers missing.
struct ScoreTestRow {
  std::string effect;
  double degreesOfFreedom;
  double chiSquare;
  double pValue;
};

// Creates "ScoreTests" titled `title`: "Effect" (text), "DF" (integer), "ChiSq" and "ProbChiSq"
// (doubles), one row per entry of `rows`, then `footnotes`. Missing values give empty cells.
// None when the object refuses the table.
CfTable* writeScoreTestsTable(CfTableObject* object,
                              const std::string& title,
                              const std::vector<ScoreTestRow>& rows,
                              const std::vector<std::string>& footnotes);

// The same columns under another table name (u"WaldTests").
CfTable* writeEffectTestsTable(CfTableObject* object,
                               const std::u16string& name,
                               const std::string& title,
                               const std::vector<ScoreTestRow>& rows,
                               const std::vector<std::string>& footnotes);

// Adds the column "Aliased" (kBooleanColumn) to a parameter estimates table copied out of the
// engine: its rows follow the design columns, whose `active` bytes ('0' aliased) mark them. A
// cumulative model's table starts with its extra intercept rows, which are never aliased and
// stand for the intercept column. Left as it is when the rows do not match the columns.
void addAliasedColumn(kernel::TableContents* table, std::string_view active);

}  // namespace clustfit::cli
