// prepareCorrectedSandwich and applyCorrectedSandwich: the fit-thread half of the corrected
// sandwiches; the per-cluster half is the covariance pass's (engine/workers).
#include "engine/estimation/corrected_sandwich.h"

#include <cmath>
#include <cstring>

#include "engine/estimation/components.h"
#include "engine/estimation/final_covariance.h"
#include "engine/estimation/task_posting.h"
#include "engine/host/message_codes.h"
#include "engine/linalg/packed.h"
#include "engine/linalg/products.h"

namespace clustfit::estimation {
namespace {

using core::FitState;

bool correctionAsked(const FitState* state) {
  const int32_t sandwich = state->options->sandwich;
  return state->options->repeated && (sandwich == CLUSTFIT_SANDWICH_MANCL_DEROUEN ||
                                      sandwich == CLUSTFIT_SANDWICH_KAUERMANN_CARROLL);
}

// The swept packed H^-1 as a dense p x p matrix for the workers' row products, with the rows and
// columns of unswept pivots and non-positive variances zeroed as in the final covariance.
void expandInverse(const EstimationState& est, const double* packed, double* dense) {
  const int32_t p = est.spec->activeCount;
  const char* swept = est.parameterStatus;
  for (int32_t j = 0; j < p; ++j) {
    const bool keep = swept[j] == linalg::kSwept && packed[linalg::packed_index(j, j)] > 0.0;
    for (int32_t k = 0; k < p; ++k) {
      const bool keepK = swept[k] == linalg::kSwept && packed[linalg::packed_index(k, k)] > 0.0;
      dense[static_cast<int64_t>(j) * p + k] =
          keep && keepK ? packed[linalg::packed_index(j, k)] : 0.0;
    }
  }
}

// In place: the dense symmetric p x p matrix (by rows, lower triangle read) becomes its Cholesky
// factor C (lower triangular, the strict upper part zeroed). The zeroed rows and columns of
// unswept parameters give zero pivots and zero columns of C, so C C' keeps them zero.
void choleskyInPlace(int32_t p, double* a) {
  for (int32_t j = 0; j < p; ++j) {
    double* rowJ = a + static_cast<int64_t>(j) * p;
    double pivot = rowJ[j];
    for (int32_t k = 0; k < j; ++k) pivot -= rowJ[k] * rowJ[k];
    const double root = pivot > 0.0 ? std::sqrt(pivot) : 0.0;
    rowJ[j] = root;
    for (int32_t i = j + 1; i < p; ++i) {
      double* rowI = a + static_cast<int64_t>(i) * p;
      if (root == 0.0) {
        rowI[j] = 0.0;
        continue;
      }
      double sum = rowI[j];
      for (int32_t k = 0; k < j; ++k) sum -= rowI[k] * rowJ[k];
      rowI[j] = sum / root;
    }
    for (int32_t k = j + 1; k < p; ++k) rowJ[k] = 0.0;
  }
}

}  // namespace

core::Status prepareCorrectedSandwich(FitState* state) {
  EstimationState& est = state->estimation;
  ComponentResults& results = *est.results;
  EstimatesRecord& estimates = *est.estimates;
  est.gee.sandwich = CLUSTFIT_SANDWICH_ROBUST;
  estimates.sandwich = CLUSTFIT_SANDWICH_ROBUST;
  estimates.uncorrectableClusters = 0;
  estimates.uncorrectableSubject = -1;
  results.correctedMeat = nullptr;
  if (!correctionAsked(state)) return core::Status::ok();
  const int32_t p = est.spec->activeCount;
  const int64_t packed = linalg::packed_size(p);
  if (!ensureBuffer(state,
                    results.leverageFactor,
                    results.leverageFactorCapacity,
                    static_cast<int64_t>(p) * p) ||
      !ensureBuffer(
          state, estimates.robustCovariance, estimates.robustCovarianceCapacity, packed) ||
      results.informationWork == nullptr || results.informationWorkCapacity < packed ||
      est.parameterStatusCapacity < p + 1 || est.spec->workCapacity < p) {
    return core::Status(CLUSTMSG_NOMEMORY);
  }
  if (results.information == nullptr) {
    CLUSTFIT_RETURN_IF_ERROR(runTask(state, workers::TaskCode::kCovariance));
  }
  if (results.information == nullptr) return core::Status(CLUSTMSG_NOMEMORY);
  sweepInformation(est, results.information, results.informationWork);
  expandInverse(est, results.informationWork, results.leverageFactor);
  choleskyInPlace(p, results.leverageFactor);
  est.gee.sandwich = state->options->sandwich;
  return core::Status::ok();
}

void applyCorrectedSandwich(FitState* state, int32_t sandwich) {
  EstimationState& est = state->estimation;
  ComponentResults& results = *est.results;
  EstimatesRecord& estimates = *est.estimates;
  if (sandwich == CLUSTFIT_SANDWICH_ROBUST || !estimates.empiricalFormed) return;
  if (results.correctedMeat == nullptr || results.uncorrectableClusters > 0) {
    estimates.uncorrectableClusters = results.uncorrectableClusters;
    estimates.uncorrectableSubject = results.uncorrectableSubject;
    return;
  }
  const int32_t p = est.spec->activeCount;
  double* v = estimates.empiricalCovariance;
  std::memcpy(
      estimates.robustCovariance, v, sizeof(double) * static_cast<size_t>(linalg::packed_size(p)));
  const double* inverse = results.informationWork;
  linalg::packed_triple_product(v, inverse, results.correctedMeat, inverse, p);
  const char* swept = est.parameterStatus;
  double* errors = estimates.empiricalStandardErrors;
  for (int32_t j = 0; j < p; ++j) {
    const double vjj = v[linalg::packed_index(j, j)];
    if (swept[j] == linalg::kSwept && vjj > 0.0) {
      errors[j] = std::sqrt(vjj);
    } else {
      errors[j] = 0.0;
      for (int32_t k = 0; k < p; ++k) v[linalg::packed_index(j, k)] = 0.0;
    }
  }
  estimates.sandwich = sandwich;
}

}  // namespace clustfit::estimation
