// What the GEE passes (tasks 23 to 27) share: the inputs read once per pass, the row's mean
// and variance with their range rules, and the row's position in its cluster. Everything here
// runs on a worker thread and only reads the FitState.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/core/fit_state.h"
#include "engine/host/message_codes.h"
#include "engine/workers/row_pass.h"

namespace clustfit::workers {

// Binary and binomial means at or above this are not admissible for the variance.
inline constexpr double kLargestBinomialMean = 5.643803094122288e102;
// Standard deviations below this give a zero residual and a zero derivative row.
inline constexpr double kSmallestDeviation = 1e-16;

struct GeeInputs {
  const estimation::ModelSpec* spec;
  estimation::DistributionCode distribution;
  const double* beta;
  const int32_t* active;
  int32_t p;          // active parameters
  int32_t d;          // working correlation dimension
  int32_t corrType;   // the structure in effect (7 during the independence pass)
  int32_t corrParam;  // m of AR(1) and m-dependence
  double negBinK;     // negative binomial dispersion, 0 for the other families
  double meanEpsilon;
  double singular;
  bool trials;                // events/trials rows
  const double* correlation;  // R, packed of order d (none under independence)
};

inline GeeInputs geeInputs(const core::WorkerSlot* slot) {
  const core::FitState* state = slot->fitState;
  const estimation::EstimationState& est = state->estimation;
  GeeInputs in{};
  in.spec = est.spec;
  in.distribution = in.spec->distribution;
  in.beta = est.estimates->parameters;
  in.active = in.spec->activeColumns;
  in.p = in.spec->activeCount;
  in.d = est.gee.corrDim;
  in.corrType = est.gee.corrType;
  in.corrParam = state->options->corrParam;
  if (in.distribution == estimation::DistributionCode::kNegativeBinomial) {
    in.negBinK = state->options->fixedScale ? state->options->scaleValue : in.beta[in.p];
  }
  in.meanEpsilon = state->options->meanEpsilon;
  in.singular = state->options->singular;
  in.trials = state->options->eventsTrials != 0 && slot->rowView->trials != nullptr;
  in.correlation = est.results->commonCorrelation;
  return in;
}

// The family's variance at mu (k the row's negative binomial dispersion), or false when the
// mean is outside the range the variance admits.
inline bool geeVariance(const GeeInputs& in, double mu, double k, double* v) {
  switch (in.distribution) {
    case estimation::DistributionCode::kNormal:
      *v = 1.0;
      return true;
    case estimation::DistributionCode::kPoisson:
      *v = mu;
      return !(mu < in.meanEpsilon);
    case estimation::DistributionCode::kBinary:
    case estimation::DistributionCode::kBinomial:
      *v = mu * (1.0 - mu);
      return !(mu >= kLargestBinomialMean);
    case estimation::DistributionCode::kGamma:
      *v = mu * mu;
      return true;
    case estimation::DistributionCode::kInverseGaussian:
      *v = mu * mu * mu;
      return !(mu < in.meanEpsilon);
    case estimation::DistributionCode::kNegativeBinomial:
      *v = mu + k * mu * mu;
      return !(mu < in.meanEpsilon);
    default:
      return false;
  }
}

// The row's 0-based position in its cluster: the low 32 bits of its position cell; 0 for rows
// without a subject, each of which is a cluster of its own.
inline int32_t rowPosition(const core::RowView& view) {
  if (view.subjectKey == nullptr || view.position == nullptr) return 0;
  int32_t position = 0;
  std::memcpy(&position, view.position, sizeof position);
  return position;
}

// The row's trials for events/trials data: false for a row the passes leave out (missing
// trials); n <= 0 is kept and taken as 0 by the caller.
inline bool rowTrials(const GeeInputs& in, const core::RowView& view, double* n) {
  *n = 1.0;
  if (!in.trials) return true;
  *n = *view.trials;
  return !isMissing(*n);
}

}  // namespace clustfit::workers
