// Per-level observation statistics of a multinomial fit. Cumulative models: one record per
// observation and cutpoint j = 0 .. L-2 with predicted = P(y <= level j) = G(theta_j + x'beta),
// its limits G(eta -/+ z se), eta_j and se = sqrt(f'Vf), f = (e_j, x). Generalized logits: one
// record per observation and level l with predicted = pi_l, limits pi_l -/+ z se_pi (delta
// method, clipped to [0, 1]), eta_l and its standard error (missing for the reference level).
// Residual fields stay missing. Every record carries the 1-based level number and the level's
// text (16 characters, blank-padded). V is the empirical covariance of the estimates, the
// model-based one without a subject effect. Host thread only.
#pragma once

#include <cstdint>

#include "engine/core/fit_state.h"
#include "engine/core/status.h"
#include "include/clustfit/obstats.h"

namespace clustfit::estimation {

// What is fixed for a whole pass of a multinomial fit.
struct MultinomialObservationModel {
  bool generalizedLogit;
  int32_t levels;                   // L
  int32_t reference;                // generalized logits: the reference level
  families::LinkOperation invLink;  // cumulative models: G
  int32_t designColumns;            // p
  const char* parameterActive;      // p bytes, '1' for the active columns
  int32_t activeCount;              // m
  int32_t parameterCount;           // k
  const double* beta;               // k estimates
  const double* covariance;         // packed, leading order k; none: no standard errors
  double z;                         // normal quantile at 1 - alpha/2
  bool hasOffset;
  const char* const* levelTexts;  // L level texts (not terminated), or none
  const int32_t* levelTextLengths;
  double* work;  // multinomialWorkSize(L, k) doubles
};

// Doubles of MultinomialObservationModel::work.
int64_t multinomialWorkSize(int32_t levels, int32_t parameterCount);

// The records of one observation (status word, p design values, offset), each handed to
// `host`. An observation with a missing covariate or offset, or a zero request flag, gives
// records with every value missing (level number and text still filled).
void handMultinomialObservation(const MultinomialObservationModel& model,
                                uint32_t statusWord,
                                const double* design,
                                double offset,
                                ObservationStatHost* host,
                                ObservationStatRecord* record);

// The pass over the provider's observations for the current multinomial fit: 0, or -1 after
// reporting CLUSTMSG_NOMEMORY.
core::Status multinomialObservationStatistics(core::FitState* state,
                                              ObservationStatHost* host,
                                              ObservationStatRecord* record);

}  // namespace clustfit::estimation
