// Per-observation statistics of a fitted model (entry point slot 11): the data are read once more
// through the data provider, and for every observation the predicted mean with its confidence
// limits, the linear predictor with its standard error and the raw and Pearson residuals go to
// the host's record and callback. Standard errors use the empirical covariance of the estimates
// (the model-based one where no empirical covariance was formed: without a subject effect).
// Host thread only; the workers stay idle.
#pragma once

#include <cstdint>

#include "engine/core/family_records.h"
#include "engine/core/fit_state.h"
#include "engine/core/status.h"
#include "include/clustfit/obstats.h"

namespace clustfit::estimation {

// Squared standard errors at or below this give a standard error of 0.
inline constexpr double kSmallestLinearPredictorVariance = 1.110223024625157e-16;
// Variances at or below this give a missing Pearson residual.
inline constexpr double kSmallestResidualVariance = 1.110223024625157e-16;

// What is fixed for a whole pass: the fit and its covariance.
struct ObservationModel {
  families::DistributionCode distribution;
  families::LinkOperation invLink;
  int32_t designColumns;        // p
  const char* parameterActive;  // p bytes, '1' for the active columns
  int32_t activeCount;          // k
  const double* beta;           // k estimates of the active columns
  const double* covariance;     // packed order k, or none (no standard errors and limits)
  double z;                     // normal quantile at 1 - alpha/2
  double meanEpsilon;           // smallest admissible mean
  double negBinK;               // negative binomial dispersion, else unused
  bool hasOffset;
  bool hasWeight;
  bool eventsTrials;
  double* work;  // k doubles: the active design values of the observation
};

// One observation as the provider shows it.
struct ObservationInputs {
  uint32_t statusWord;   // the response model's StatusWord
  const double* design;  // p design values
  double y;              // the modelled response (events for events/trials), or missing
  double trials;         // events/trials: the trials value
  double offset;         // with an offset variable
  double weight;         // with a weight variable
};

// Sets every computed value of `record` missing (its row and level labels stay).
void clearObservationValues(ObservationStatRecord* record);

// Fills `record` for one observation: every value missing first, then what the observation
// allows (nothing when record->requested is 0 or a covariate is missing). The rules: an offset
// that is missing keeps everything missing; a missing mean leaves only the linear predictor;
// x'Vx <= 0 (or no covariance) gives no standard error and no limits, x'Vx <= 1.11e-16 a
// standard error of 0; residuals need a usable response (no 0x1 bit, y present) and a
// variance above 1.11e-16, and for events/trials positive trials without the 0x80 bit; a weight
// that is missing or not positive leaves the Pearson residual missing. Thread-safe for
// distinct `model.work` buffers.
void fillObservationRecord(const ObservationModel& model,
                           const ObservationInputs& in,
                           ObservationStatRecord* record);

// Entry point slot 11 for the current fit. Gives 0 (also at once without a response model or a
// data provider); CLUSTFIT_HOST_INVALID without a host object, its callback or a record;
// CLUSTFIT_HOST_NO_VALUE before a fit; -1 after reporting CLUSTMSG_NOMEMORY. Multinomial fits
// hand over one record per response level (multinomial_observation_statistics.h).
core::Status observationStatistics(core::FitState* state,
                                   ObservationStatHost* host,
                                   ObservationStatRecord* record);

}  // namespace clustfit::estimation
