// Row checks of a request. Missing and infinite values come first: a rule on a value can only
// be judged once the value is there.
#include "cli/row_exclusions.h"

#include <cmath>

#include "cli/class_levels.h"

namespace clustfit::cli {

// The response column is taken unchecked, while the others are optional and skipped when negative.
// A column with several roles appears several times, so callers that need distinct columns must
// remove the repeats themselves.
std::vector<int32_t> requestColumns(const CsvTable& table, const FitRequest& request) {
  std::vector<int32_t> columns = {request.responseColumn};
  const auto add = [&](int32_t column) {
    if (column >= 0) columns.push_back(column);
  };
  add(request.trialsColumn);
  for (const std::string& name : request.formula.termVariables()) add(table.findColumn(name));
  add(request.weightColumn);
  add(request.frequencyColumn);
  add(request.offsetColumn);
  for (const int32_t column : request.subjectColumns) add(column);
  add(request.withinColumn);
  add(request.logOddsRatios.groupColumn);
  add(request.logOddsRatios.clusterColumn);
  return columns;
}

namespace {

// The rule a present, finite row must meet, or kNone.
RowExclusion valueRule(const FitRequest& request,
                       const double* response,
                       const double* trials,
                       const double* weight,
                       const double* frequency,
                       size_t row) {
  // A null pointer means that the rule does not apply; a class response therefore skips the
  // events/trials rules as well. The first broken rule wins: events -1 with trials 0 is reported
  // as kNonPositiveTrials.
  if (response != nullptr) {
    const double y = response[row];
    if (trials != nullptr) {
      if (!(trials[row] > 0)) return RowExclusion::kNonPositiveTrials;
      if (y < 0) return RowExclusion::kNegativeEvents;
      if (y > trials[row]) return RowExclusion::kEventsAboveTrials;
    } else if (request.distribution == CLUSTFIT_DIST_GAMMA ||
               request.distribution == CLUSTFIT_DIST_INVERSE_GAUSSIAN) {
      if (!(y > 0)) return RowExclusion::kNonPositiveResponse;
    } else if (request.distribution == CLUSTFIT_DIST_POISSON ||
               request.distribution == CLUSTFIT_DIST_NEGATIVE_BINOMIAL) {
      if (y < 0) return RowExclusion::kNegativeResponse;
    }
  }
  if (weight != nullptr && !(weight[row] > 0)) return RowExclusion::kNonPositiveWeight;
  // The whole part is what must reach 1: 1.7 passes as 1, while 0.9 becomes 0 and is excluded. The
  // negated comparison would also catch a NaN.
  if (frequency != nullptr && !(std::floor(frequency[row]) >= 1)) {
    return RowExclusion::kFrequencyBelowOne;
  }
  return RowExclusion::kNone;
}

}  // namespace

std::vector<RowExclusion> rowExclusions(const CsvTable& table, const FitRequest& request) {
  const std::vector<int32_t> columns = requestColumns(table, request);
  const std::vector<uint8_t> complete = completeRows(table, columns);
  std::vector<const double*> numeric;
  for (const int32_t column : columns) {
    const CsvColumn& data = table.columns[static_cast<size_t>(column)];
    // These pointers borrow the table's storage, so they hold only while the table is alive and
    // unchanged. Text columns have no doubles to test and are covered by the missing check alone.
    if (data.isNumeric()) numeric.push_back(data.values().data());
  }
  const auto numbers = [&](int32_t column) -> const double* {
    // The column type is not checked here: trials, weight, frequency and a response that is not a
    // class variable are expected to be numeric.
    return column >= 0 ? table.columns[static_cast<size_t>(column)].values().data() : nullptr;
  };
  const double* response = request.responseIsClass ? nullptr : numbers(request.responseColumn);
  const double* trials = numbers(request.trialsColumn);
  const double* weight = numbers(request.weightColumn);
  const double* frequency = numbers(request.frequencyColumn);
  std::vector<RowExclusion> reasons(complete.size(), RowExclusion::kNone);
  for (size_t row = 0; row < reasons.size(); ++row) {
    // A missing value ends the checks for the row, so later rules never compare a placeholder.
    if (complete[row] == 0) {
      reasons[row] = RowExclusion::kMissing;
      continue;
    }
    bool finite = true;
    // A NaN in a row that counts as complete would also fail here and be reported as kInfinite.
    for (const double* values : numeric) finite &= std::isfinite(values[row]);
    if (!finite) {
      reasons[row] = RowExclusion::kInfinite;
      continue;
    }
    reasons[row] = valueRule(request, response, trials, weight, frequency, row);
  }
  return reasons;
}

}  // namespace clustfit::cli
