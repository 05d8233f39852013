// The variance function V(mu) of the families: one definition for the start and GEE passes,
// the distribution tests and anything else that needs it. Inline because the passes call it
// once per row.
#pragma once

#include "engine/core/family_records.h"
#include "include/clustfit/status.h"

namespace clustfit::families {

// V(mu): 1, mu, mu(1 - mu), mu^2, mu^3, mu + k mu^2 for the normal, Poisson, binomial codes,
// gamma, inverse Gaussian and negative binomial (k its dispersion); the missing value for
// other codes. Range checks on mu belong to the caller.
inline double varianceFunction(DistributionCode distribution, double mu, double k) {
  switch (distribution) {
    case DistributionCode::kNormal:
      return 1.0;
    case DistributionCode::kPoisson:
      return mu;
    case DistributionCode::kBinary:
    case DistributionCode::kBinomial:
      return mu * (1.0 - mu);
    case DistributionCode::kGamma:
      return mu * mu;
    case DistributionCode::kInverseGaussian:
      return mu * mu * mu;
    case DistributionCode::kNegativeBinomial:
      return mu + k * mu * mu;
    default:
      return missingValue();
  }
}

}  // namespace clustfit::families
