/*
 * Turns the current observation's response into the number the fit models. Class responses go by
 * level index, numeric ones through range checks, and whatever cannot be modeled comes back as the
 * missing value.
 */
#include "engine/core/response_value.h"

#include <cmath>

#include "include/clustfit/status.h"

namespace clustfit::core {

double responseValue(const core::FitState* state,
                     const CfVariableObject* response,
                     const CfVariableObject* trials) {
  if (response == nullptr) return missingValue();
  const int32_t distribution = state->options->distribution;
  if (response->isClass) {
    const int32_t index = response->levelIndex;
    if (index < 0) return missingValue();
    if (response->levelCount > 2 || distribution == CLUSTFIT_DIST_MULTINOMIAL) return index;
    // Binary responses only: with eventLevel 0, index 0 becomes 1 and index 1 becomes 0; with -1
    // the ordering fields decide.
    switch (response->eventLevel) {
      case 0:
        return 1 - index;
      case -1:
        if (response->orderKind == -1) return index;
        if (response->orderKind == -3) return response->referenceLevel == 1 ? 1 - index : index;
        return 1 - index;
      default:
        return index;
    }
  }
  const double y = response->value;
  // A NaN that is not the host's missing pattern is no usable number either.
  if (isMissing(y) || std::isnan(y)) return missingValue();
  // Both ends are allowed: with 5 trials, 0 and 5 are kept while 6 is missing.
  if (trials != nullptr) {
    const double n = trials->value;
    if (isMissing(n) || std::isnan(n) || y < 0.0 || y > n) return missingValue();
  }
  // Zero is missing here but a valid count below.
  if ((distribution == CLUSTFIT_DIST_GAMMA || distribution == CLUSTFIT_DIST_INVERSE_GAUSSIAN) &&
      y <= 0.0) {
    return missingValue();
  }
  if ((distribution == CLUSTFIT_DIST_POISSON || distribution == CLUSTFIT_DIST_NEGATIVE_BINOMIAL) &&
      y < 0.0) {
    return missingValue();
  }
  return y;
}

}  // namespace clustfit::core
