// What every row of a multinomial pass reads, and the cumulative probabilities F = G(eta) of the
// ordinal links with their first and second derivatives in eta, for the multinomial passes.
// Exponentials are clamped as in the link operations: an argument above 709.78 makes the values
// missing, one below -708.40 gives 0.
#pragma once

#include <cmath>
#include <cstdint>

#include "engine/core/family_records.h"
#include "engine/core/fit_state.h"
#include "engine/families/links.h"
#include "engine/families/special_functions.h"
#include "include/clustfit/status.h"

namespace clustfit::workers {

// The model's part of a multinomial pass's inputs, taken once per pass.
struct MultinomialInputs {
  const double* beta;
  const int32_t* active;
  int32_t m;       // active design cells, the intercept first
  int32_t levels;  // L
  int32_t k;       // parameters: L - 1 cutpoints, then m - 1 slopes; (L - 1) m generalized logits
  int32_t reference;
  families::LinkCode link;
  double e;
  double logE;
  double singular;
};

inline MultinomialInputs multinomialInputs(const core::WorkerSlot* slot) {
  const core::TaskInputs& task = slot->taskInputs;
  const estimation::ModelSpec& spec = *task.spec;
  MultinomialInputs in{};
  in.beta = task.parameters;
  in.active = spec.activeColumns;
  in.m = spec.activeCount;
  in.levels = spec.multinomialInfo.levelCount;
  in.k = spec.multinomialInfo.generalizedLogit ? (in.levels - 1) * in.m : in.m + in.levels - 2;
  in.reference = spec.multinomialInfo.referenceLevel;
  in.link = spec.link;
  in.e = task.meanEpsilon;
  in.logE = in.e > 0.0 ? std::log(in.e) : 0.0;
  in.singular = task.singular;
  return in;
}

// G(eta), G'(eta) and G''(eta); all missing when G cannot be evaluated.
struct CumulativeValues {
  double f;
  double d1;
  double d2;
};

inline constexpr double kExpUnderflow = -708.3964185;
inline constexpr double kNormalDensityFactor = 0.3989422804014327;

inline CumulativeValues missingCumulative() {
  const double m = missingValue();
  return {m, m, m};
}

inline CumulativeValues cumulativeValues(families::LinkCode link, double eta) {
  if (isMissing(eta)) return missingCumulative();
  switch (link) {
    case families::LinkCode::kProbit: {
      const double density = families::clampedExp(-0.5 * eta * eta);
      const double d1 = kNormalDensityFactor * density;
      return {families::normalCdf(eta), d1, -eta * d1};
    }
    case families::LinkCode::kComplementaryLogLog: {
      // 1 - exp(-e^eta); expm1 keeps the small probabilities of the lower tail exact.
      const double e = families::clampedExp(eta);
      if (isMissing(e)) return missingCumulative();
      const double f = -e < kExpUnderflow ? 1.0 : -std::expm1(-e);
      const double d1 = e * families::clampedExp(-e);
      return {f, d1, d1 * (1.0 - e)};
    }
    case families::LinkCode::kLogLog: {
      const double e = families::clampedExp(-eta);
      if (isMissing(e)) return missingCumulative();
      const double f = -e < kExpUnderflow ? 0.0 : families::clampedExp(-e);
      const double d1 = f * e;
      return {f, d1, d1 * (e - 1.0)};
    }
    default: {
      // The logistic function from the side where the exponential cannot overflow.
      double f = 0.0;
      if (eta <= 0.0) {
        const double e = eta < kExpUnderflow ? 0.0 : std::exp(eta);
        f = e / (1.0 + e);
      } else {
        const double e = -eta < kExpUnderflow ? 0.0 : std::exp(-eta);
        f = 1.0 / (1.0 + e);
      }
      const double d1 = f * (1.0 - f);
      return {f, d1, d1 * (1.0 - 2.0 * f)};
    }
  }
}

// The log of a probability with its tangent at e below e: value, first and second derivative.
struct TangentLog {
  double value;
  double d1;
  double d2;
};

inline TangentLog tangentLogOf(double p, double e, double logE) {
  if (p > e) return {std::log(p), 1.0 / p, -1.0 / (p * p)};
  return {logE + (p - e) / e, 1.0 / e, 0.0};
}

}  // namespace clustfit::workers
