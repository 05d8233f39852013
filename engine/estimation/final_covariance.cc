// finalCovariance and fitCriteria. H^-1 comes from sweeping every pivot of a copy of H, so an
// aliased or numerically singular parameter only loses its standard error; the sandwich uses
// that zeroed inverse. QIC follows Pan (2001): -2 Q/s + 2 trace(Omega_I V) with Omega_I = H_I/s.
#include "engine/estimation/final_covariance.h"

#include <cmath>
#include <cstring>

#include "engine/estimation/task_posting.h"
#include "engine/host/message_codes.h"
#include "engine/linalg/packed.h"
#include "engine/linalg/products.h"
#include "engine/linalg/sweep.h"

namespace clustfit::estimation {
namespace {

using core::FitState;

// Zeroes row and column j of a packed matrix of order n.
void zeroRowAndColumn(double* a, int32_t n, int32_t j) {
  // Packed storage holds each symmetric pair once, so one pass over k clears both the row and the
  // column: for n = 3 and j = 1 it touches 3 of the 6 stored elements.
  for (int32_t k = 0; k < n; ++k) a[linalg::packed_index(j, k)] = 0.0;
}

// N - k_m (k_m the mean parameters), or N when that is not positive.
double pearsonDegreesOfFreedom(const EstimationState& est) {
  const double n = est.shape->observationsUsed;
  const double km = est.shape->parameterCount - est.spec->freeScaleCount;
  // With N = 200 and 6 parameters, one of them a free scale, km is 5 and the result 195; with N =
  // 5 the difference would be 0, so 5 is used.
  return n > km ? n - km : n;
}

double independenceDispersion(const EstimationState& est) {
  const double pearson = est.results->pearson;
  const double df = pearsonDegreesOfFreedom(est);
  // Given the fallback to N, df is 0 only when no observation was used; the dispersion is then
  // missing instead of a division by zero.
  if (isMissing(pearson) || df == 0.0) return missingValue();
  return pearson / df;
}

bool fixedScaleApplies(const EstimationState& est) {
  // prepareComponent stores -1 when no scale is fixed, so this exact comparison tests a marker,
  // not a computed number.
  return est.results->scaleValue != -1.0 &&
         est.spec->distribution != families::DistributionCode::kNegativeBinomial;
}

}  // namespace

void sweepInformation(EstimationState& est, const double* h, double* inverse) {
  const int32_t p = est.spec->activeCount;
  if (p <= 0) return;
  std::memcpy(inverse, h, sizeof(double) * static_cast<size_t>(linalg::packed_size(p)));
  char* swept = est.parameterStatus;
  std::memset(swept, linalg::kNotSwept, static_cast<size_t>(p));
  for (int32_t i = 0; i < p; ++i) {
    const double hii = h[linalg::packed_index(i, i)];
    // The tolerance comes from the untouched h, because earlier sweeps have already changed the
    // diagonal of the copy. It is relative to the parameter's own information: a singular value of
    // 1e-8 with H_ii = 400 gives 4e-6.
    const double tolerance = hii > 0.0 ? est.singularTolerance * hii : 1.0;
    linalg::sweep_pivot(inverse, i, p, swept, est.spec->work, tolerance);
    // The zero diagonal makes finalCovariance treat the parameter as having no variance and clear
    // the rest of its row and column.
    if (swept[i] == linalg::kNotSwept) inverse[linalg::packed_index(i, i)] = 0.0;
  }
}

double modelDispersion(const FitState* state) {
  const EstimationState& est = state->estimation;
  // A fixed scale wins over any estimate: 2 gives phi = 4. The gamma is squared here too, while
  // fitCriteria takes its reciprocal.
  if (fixedScaleApplies(est)) return est.results->scaleValue * est.results->scaleValue;
  if (est.gee.corrType == CLUSTFIT_CORR_INDEPENDENT) return independenceDispersion(est);
  return est.results->geeScale;
}

core::Status finalCovariance(FitState* state) {
  EstimationState& est = state->estimation;
  ComponentResults& results = *est.results;
  EstimatesRecord& estimates = *est.estimates;
  const int32_t p = est.spec->activeCount;
  const int64_t packed = linalg::packed_size(p);
  // These checks come before any estimate is written, so a shortage found here leaves the earlier
  // dispersion and covariances as they were.
  if (results.information == nullptr || results.meat == nullptr ||
      results.informationWork == nullptr || estimates.modelCovariance == nullptr ||
      est.parameterStatusCapacity < p + 1 || est.spec->workCapacity < p) {
    return core::Status(CLUSTMSG_NOMEMORY);
  }
  double* inverse = results.informationWork;
  sweepInformation(est, results.information, inverse);
  const char* swept = est.parameterStatus;

  const double phi = modelDispersion(state);
  const bool phiUsable = !isMissing(phi) && phi > 0.0;
  estimates.dispersion = phi;
  double* modelErrors = estimates.modelStandardErrors;
  for (int32_t j = 0; j < p; ++j) {
    const double v = inverse[linalg::packed_index(j, j)];
    if (swept[j] == linalg::kSwept && v > 0.0 && phiUsable) {
      modelErrors[j] = std::sqrt(v * phi);
    } else {
      modelErrors[j] = 0.0;
      // The inverse itself is cleared, so the effect carries into the sandwich below: when phi is
      // unusable every parameter is cleared, and the empirical errors become 0 as well.
      zeroRowAndColumn(inverse, p, j);
    }
  }
  double* model = estimates.modelCovariance;
  // The score tests read H^-1 itself from their refits.
  const bool unscaled = est.scoreTests != nullptr;
  for (int64_t j = 0; j < packed; ++j) {
    // The unscaled case is tested first, so the score tests get H^-1 whatever phi is. The standard
    // errors above include phi in both cases.
    model[j] = unscaled ? inverse[j] : isMissing(phi) ? missingValue() : phi * inverse[j];
  }

  double* empiricalErrors = estimates.empiricalStandardErrors;
  for (int32_t j = 0; j < p; ++j) empiricalErrors[j] = 0.0;
  // Reset before the early return, so that a fit without repeated measures does not inherit the
  // flag; fitCriteria then leaves QIC missing.
  estimates.empiricalFormed = 0;
  if (!state->options->repeated) return core::Status::ok();
  double* v = estimates.empiricalCovariance;
  // The inverse enters without phi, since the sandwich takes its scale from the meat.
  linalg::packed_triple_product(v, inverse, results.meat, inverse, p);
  for (int32_t j = 0; j < p; ++j) {
    const double vjj = v[linalg::packed_index(j, j)];
    if (swept[j] == linalg::kSwept && vjj > 0.0) {
      empiricalErrors[j] = std::sqrt(vjj);
    } else {
      zeroRowAndColumn(v, p, j);
    }
  }
  estimates.empiricalFormed = 1;
  return core::Status::ok();
}

// Has to run after the covariance step, whose empirical matrix and formed flag it reads.
core::Status fitCriteria(FitState* state) {
  EstimationState& est = state->estimation;
  ComponentResults& results = *est.results;
  EstimatesRecord& estimates = *est.estimates;
  const int32_t p = est.spec->activeCount;
  double s = est.gee.corrType == CLUSTFIT_CORR_INDEPENDENT ? independenceDispersion(est)
                                                           : results.geeScale;
  const double given = results.scaleValue;
  if (fixedScaleApplies(est)) {
    if (est.spec->distribution == families::DistributionCode::kGamma) {
      // A fixed gamma value of 4 gives s = 0.25; one that is not positive leaves the estimated s
      // in place. For other families 2 gives 4.
      if (given > 0.0) s = 1.0 / given;
    } else {
      s = given * given;
    }
  }
  // Set before the pass, so that a failed pass cannot leave the criteria of an earlier fit behind.
  estimates.qic = missingValue();
  estimates.qicu = missingValue();
  estimates.traceHIV = missingValue();

  // The pass itself works under independence whatever the fit's structure.
  CLUSTFIT_RETURN_IF_ERROR(runTask(state, workers::TaskCode::kIndependenceInformation));

  const double q = results.quasiLikelihood;
  // Criteria that cannot be formed are not a failure: they stay missing and the fit goes on. The
  // negated comparison also catches a NaN dispersion.
  if (isMissing(q) || isMissing(s) || !(s > 0.0) || !estimates.empiricalFormed)
    return core::Status::ok();
  const double* hi = results.independenceInformation;
  // QIC's penalty keeps the usual sandwich whatever correction the empirical covariance carries.
  const double* v =
      estimates.sandwich != CLUSTFIT_SANDWICH_ROBUST && estimates.robustCovariance != nullptr
          ? estimates.robustCovariance
          : estimates.empiricalCovariance;
  double trace = 0.0;
  // The loops run over the full square, so each stored off-diagonal pair counts twice, as the
  // trace of a product of symmetric matrices needs.
  for (int32_t j = 0; j < p; ++j) {
    for (int32_t k = 0; k < p; ++k) {
      trace += hi[linalg::packed_index(j, k)] * v[linalg::packed_index(k, j)];
    }
  }
  estimates.traceHIV = trace;
  estimates.qicu = 2.0 * (-q / s + p);
  // The trace uses H_I without its 1/s, so it is divided by s here, while p above is not. With q =
  // -120, s = 2, p = 4 and trace = 8 both criteria are 128.
  estimates.qic = 2.0 * (-q + trace) / s;
  return core::Status::ok();
}

}  // namespace clustfit::estimation
