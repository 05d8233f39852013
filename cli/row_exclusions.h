// Why the fit cannot use a data row: the first reason that applies, in a fixed order (a missing
// value, an infinite value, then the response, events/trials, weight and frequency rules).
// usableRows() keeps the rows without a reason; the notes count the others by reason.
#pragma once

#include <cstdint>
#include <vector>

#include "cli/csv_reader.h"
#include "cli/request.h"

namespace clustfit::cli {

enum class RowExclusion : uint8_t {
  kNone = 0,
  kMissing,              // a variable of the request is missing in the row
  kInfinite,             // a numeric variable of the request is infinite
  kNegativeResponse,     // Poisson and negative binomial responses below 0
  kNonPositiveResponse,  // gamma and inverse Gaussian responses not above 0
  kNegativeEvents,       // events/trials: events below 0
  kEventsAboveTrials,    // events/trials: events greater than trials
  kNonPositiveTrials,    // events/trials: trials not above 0
  kNonPositiveWeight,    // the weight is not above 0
  kFrequencyBelowOne,    // the frequency is below 1 (0.5, 0, negative)
};

// The columns whose values decide whether a row can be used: response, trials, the variables of
// the terms, weight, frequency, offset, subject and within-subject variables.
std::vector<int32_t> requestColumns(const CsvTable& table, const FitRequest& request);

// One reason per data row (kNone for a usable row).
std::vector<RowExclusion> rowExclusions(const CsvTable& table, const FitRequest& request);

}  // namespace clustfit::cli
