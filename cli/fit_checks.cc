// Observation and cluster checks. The rank is only formed when the observations do not exceed
// the design columns, so it costs at most a few small eliminations.
#include "cli/fit_checks.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace clustfit::cli {
namespace {

// Below the error severity of 4. The warnings here go into output->messages only and leave
// output->worstSeverity as it was.
constexpr int32_t kWarningSeverity = 2;
// Relative pivot below which a design row adds nothing new.
constexpr double kRankTolerance = 1e-10;

// Rank of the n x p matrix `rows` (row-major) by elimination with full row pivoting.
int64_t matrixRank(std::vector<double> rows, int64_t n, int64_t p) {
  // The largest absolute entry makes the pivot tolerance relative, so multiplying the whole design
  // by a constant does not change its rank. An empty or all-zero matrix ends here with rank 0.
  double scale = 0;
  for (const double value : rows) scale = std::max(scale, std::fabs(value));
  if (scale == 0) return 0;
  int64_t rank = 0;
  // `rank` is both the count of pivots so far and the row where the next one goes; a column
  // without a usable pivot is passed over without using up a row. For rows (1,2) and (2,4), column
  // 0 takes 2 as pivot and the factor 0.5 turns the other row into (0,0); column 1 then finds
  // nothing above 4e-10, and the rank is 1.
  for (int64_t column = 0; column < p && rank < n; ++column) {
    int64_t pivot = rank;
    for (int64_t row = rank + 1; row < n; ++row) {
      if (std::fabs(rows[row * p + column]) > std::fabs(rows[pivot * p + column])) pivot = row;
    }
    if (std::fabs(rows[pivot * p + column]) <= kRankTolerance * scale) continue;
    for (int64_t j = 0; j < p; ++j) std::swap(rows[pivot * p + j], rows[rank * p + j]);
    for (int64_t row = rank + 1; row < n; ++row) {
      const double factor = rows[row * p + column] / rows[rank * p + column];
      // Entries left of `column` are not read again, so they are left unreduced.
      for (int64_t j = column; j < p; ++j) rows[row * p + j] -= factor * rows[rank * p + j];
    }
    ++rank;
  }
  return rank;
}

// Adds the note to each table of that name; when the output has none, nothing happens and the text
// reaches the reader through the messages alone.
void addFootnote(RunOutput* output, const std::string& table, const std::string& text) {
  for (kernel::TableContents& contents : output->tables) {
    if (contents.name == table) contents.footnotes.push_back(text);
  }
}

// The subject of level `subject` as its variables' cells in the first row that has it, joined
// by spaces; the level number when no row has it.
std::string subjectText(const CsvTable& table,
                        const FitRequest& request,
                        const DataProvider& provider,
                        int64_t subject) {
  const std::vector<int32_t>& rowLevels = provider.subjectLevels().rowLevels;
  for (size_t row = 0; row < rowLevels.size(); ++row) {
    if (rowLevels[row] != subject) continue;
    std::string text;
    for (const int32_t column : request.subjectColumns) {
      if (!text.empty()) text += ' ';
      // Reads the table's cells after the fit. Where intake gave numeric cells back, runFitCommand
      // reloads them first whenever a cluster could not be corrected.
      text += table.columns[static_cast<size_t>(column)].cellText(static_cast<int64_t>(row));
    }
    return text;
  }
  // Levels count from 0 and the text from 1: level 4 reads "number 5".
  return "number " + std::to_string(subject + 1);
}

}  // namespace

std::string sandwichLabel(int32_t sandwich) {
  switch (sandwich) {
    case CLUSTFIT_SANDWICH_MANCL_DEROUEN:
      return "Mancl-DeRouen";
    case CLUSTFIT_SANDWICH_KAUERMANN_CARROLL:
      return "Kauermann-Carroll";
    default:
      return "Robust";
  }
}

void addSandwichNotes(const CsvTable& table,
                      const FitRequest& request,
                      const DataProvider& provider,
                      const FitEstimates& estimates,
                      RunOutput* output) {
  // Without a requested correction, or without an empirical covariance to correct, there is
  // nothing to retitle or explain.
  if (request.sandwich == CLUSTFIT_SANDWICH_ROBUST || !estimates.geeFormed ||
      estimates.empiricalCovariance.empty()) {
    return;
  }
  const std::string label = sandwichLabel(request.sandwich);
  // The request holds the correction asked for and the estimates the one applied. Equal codes mean
  // it was applied to the fit, and only the title changes; otherwise the fit fell back and the
  // reader is warned.
  if (estimates.sandwich == request.sandwich) {
    for (kernel::TableContents& contents : output->tables) {
      if (contents.name != "GEEEmpPEst") continue;
      contents.title = "Parameter Estimates (Empirical Standard Errors, " + label + " Corrected)";
    }
    return;
  }
  std::string text = "The " + label + " correction of the empirical covariance is not defined";
  if (estimates.uncorrectableSubject >= 0) {
    // The count includes the cluster named in the text, so 3 uncorrectable clusters read as one
    // subject "and that of 2 other clusters", and 1 adds no parenthesis.
    const int32_t others = estimates.uncorrectableClusters - 1;
    text += ": the leverage of the cluster of subject " +
            subjectText(table, request, provider, estimates.uncorrectableSubject) + " reaches 1";
    if (others > 0) {
      text += " (and that of " + std::to_string(others) +
              (others == 1 ? " other cluster)" : " other clusters)");
    }
  }
  text += ". The empirical standard errors are the usual sandwich's, uncorrected.";
  JournalMessage warning;
  warning.severity = kWarningSeverity;
  warning.text = text;
  output->messages.push_back(std::move(warning));
  addFootnote(output, "GEEEmpPEst", "WARNING: " + text);
}

ClusterSizes usableClusterSizes(const FitRequest& request, const DataProvider& provider) {
  ClusterSizes sizes;
  if (!request.repeated()) return sizes;
  const RepeatedLevels& subjects = provider.subjectLevels();
  // One tally per subject level, indexed by level. Levels found only on unusable rows keep a tally
  // of 0 and are skipped below, so they are no clusters to the fit.
  std::vector<int32_t> rows(static_cast<size_t>(std::max(subjects.levelCount, 0)), 0);
  for (size_t row = 0; row < request.usable.size(); ++row) {
    const int32_t level = subjects.rowLevels[row];
    if (request.usable[row] != 0 && level >= 0) ++rows[static_cast<size_t>(level)];
  }
  for (const int32_t count : rows) {
    if (count == 0) continue;
    // The first nonzero tally seeds the minimum, since the initial 0 would otherwise win every
    // comparison. Tallies 3, 0 and 5 give smallest 3, largest 5 and count 2.
    sizes.smallest = sizes.count == 0 ? count : std::min(sizes.smallest, count);
    sizes.largest = std::max(sizes.largest, count);
    ++sizes.count;
  }
  return sizes;
}

InputStatus checkEnoughObservations(const CsvTable& table,
                                    const FitRequest& request,
                                    const DataProvider& provider) {
  // A null pointer stands for no frequency variable, and each usable row then counts once.
  const double* frequency =
      request.frequencyColumn >= 0
          ? table.columns[static_cast<size_t>(request.frequencyColumn)].values().data()
          : nullptr;
  std::vector<int64_t> rows;
  int64_t observations = 0;
  for (size_t row = 0; row < request.usable.size(); ++row) {
    if (request.usable[row] == 0) continue;
    rows.push_back(static_cast<int64_t>(row));
    // Frequencies are cut to whole numbers, so 2.7 counts as 2 observations.
    observations += frequency == nullptr ? 1 : static_cast<int64_t>(std::floor(frequency[row]));
  }
  // No usable row at all is the engine's to report.
  if (observations == 0) return InputStatus();
  if (observations == 1) {
    return InputStatus::error("only one usable observation: no model can be fitted to it");
  }
  const ModelDesign& design = provider.design();
  const int64_t p = design.columnCount();
  if (observations > p) return InputStatus();
  // One matrix row per usable table row, whatever its frequency: repeating a row raises the number
  // of observations but cannot raise the rank.
  std::vector<double> matrix(rows.size() * static_cast<size_t>(p));
  for (size_t i = 0; i < rows.size(); ++i) {
    design.fillRow(rows[i], matrix.data() + i * static_cast<size_t>(p));
  }
  int64_t parameters = matrixRank(std::move(matrix), static_cast<int64_t>(rows.size()), p);
  if (request.distribution == CLUSTFIT_DIST_MULTINOMIAL) {
    parameters += std::max(request.responseLevels.levelCount() - 2, 0);
  }
  // The comparison uses the rank and not the column count, so redundant columns do not refuse a
  // fit. With 4 observations and 5 columns, a rank of 3 passes and a rank of 4 fails (for a
  // response that is not multinomial).
  if (observations > parameters) return InputStatus();
  return InputStatus::error(std::to_string(observations) +
                            " usable observations are not more than the " +
                            std::to_string(parameters) +
                            " estimable parameters of the model: nothing is left to estimate "
                            "the fit's variation from");
}

void addClusterWarnings(const FitRequest& request,
                        const DataProvider& provider,
                        int32_t estimableParameters,
                        RunOutput* output) {
  if (!request.repeated()) return;
  const int32_t clusters = usableClusterSizes(request, provider).count;
  std::string text;
  // Tested on its own because a single cluster with a single parameter would slip past the
  // comparison below.
  if (clusters == 1) {
    text =
        "There is only one cluster: the empirical standard errors cannot be estimated, and "
        "those shown are not to be trusted.";
  } else if (clusters < estimableParameters) {
    text = "The " + std::to_string(clusters) + " clusters are fewer than the " +
           std::to_string(estimableParameters) +
           " estimable parameters: the empirical covariance is singular, and its standard "
           "errors are not to be trusted.";
  } else {
    return;
  }
  JournalMessage warning;
  warning.severity = kWarningSeverity;
  warning.text = text;
  output->messages.push_back(std::move(warning));
  addFootnote(output, "GEEModelInfo", "WARNING: " + text);
  addFootnote(output, "GEEEmpPEst", "WARNING: " + text);
}

}  // namespace clustfit::cli
