// Distribution operations: the per-observation negative log-likelihood with its derivatives in
// the mean and the scale parameter, the Pearson and deviance terms, the log-likelihood kernel,
// and the variance function. negLogLik leaves quotients and logarithms in the record's work
// values, which the derivative operations reuse instead of recomputing them.
#pragma once

#include "engine/core/family_records.h"
#include "engine/families/variance.h"

namespace clustfit::families {

// Installs operations 1 to 8 and 13 of `distribution` into *ops (the scale derivatives stay
// null for Poisson and the binomial codes). Returns false, with all nine null, for codes
// without such operations (the multinomial, 7, 8, 9, 11 and above).
bool installDistributionOps(DistributionCode distribution, FamilyOps* ops);

// dV/dmu of varianceFunction (variance.h); the missing value for other codes.
double varianceDerivative(DistributionCode distribution, double mu, double k);

// True when `distribution` has a family (codes 0 to 6 and 10).
bool distributionHasFamily(int32_t distribution);

}  // namespace clustfit::families
