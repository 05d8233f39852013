// Multinomial fits under independence. The estimates are the maximum-likelihood ones of the
// initial model, so no scoring iteration follows; the covariance pass gives the expected
// information H (cumulative: sum D'V^-1 D with the exact within-row covariance of the
// indicators; generalized logits: the negated Hessian) and the middle matrix M of the sandwich.
#include "engine/estimation/multinomial_fit.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/estimation/components.h"
#include "engine/estimation/gee_iteration.h"
#include "engine/estimation/task_posting.h"
#include "engine/families/special_functions.h"
#include "engine/host/message_codes.h"
#include "engine/linalg/packed.h"
#include "engine/linalg/products.h"
#include "engine/linalg/sweep.h"

namespace clustfit::estimation {
namespace {

using core::FitState;
using workers::TaskCode;

// ln x above e, else its tangent at e.
double tailLog(double x, double e) { return x > e ? std::log(x) : std::log(e) + (x - e) / e; }

// The cumulative link at a proportion m, logarithms continued below e.
double cumulativeLinkStart(families::LinkCode link, double m, double e) {
  // Both logarithms of the nested links need the continuation. At m = 0 the complementary log-log
  // has inner term tailLog(1) = 0, and the outer tailLog(0, e) gives the finite ln e - 1 instead
  // of minus infinity.
  switch (link) {
    case families::LinkCode::kProbit:
      return families::normalQuantile(m);
    case families::LinkCode::kComplementaryLogLog:
      return tailLog(-tailLog(1.0 - m, e), e);
    case families::LinkCode::kLogLog:
      return -tailLog(-tailLog(m, e), e);
    default:
      return tailLog(m, e) - tailLog(1.0 - m, e);
  }
}

// Level totals n_j (weighted by f w), a level without rows counting as one.
double levelTotal(const FitState* state, int32_t level) {
  const intake::IntakeState& intake = state->intake;
  double n = intake.levelWeights != nullptr ? intake.levelWeights[level] : 0.0;
  // Counts stand in when the weighted total is absent, zero or negative. The negated test lets a
  // NaN total fall through to the counts as well.
  if (!(n > 0.0) && intake.levelCounts != nullptr) n = intake.levelCounts[level];
  // A positive floor keeps the ratio and logarithm in multinomialStartingValues defined for levels
  // that have no rows.
  return n > 0.0 ? n : 1.0;
}

int32_t parameterCount(const FitState* state) { return state->estimation.shape->parameterCount; }

// Zeroes row and column j of a packed matrix of order n.
void zeroRowAndColumn(double* a, int32_t n, int32_t j) {
  for (int32_t i = 0; i < n; ++i) a[linalg::packed_index(j, i)] = 0.0;
}

// Sweeps every pivot of the packed matrix a (order n) in place with the tolerance singular x
// a_ii (1 when a_ii <= 0); `swept` receives the pivot status and unswept pivots get zero rows
// and columns. work: n doubles.
void invertBySweep(double* a, int32_t n, double singular, char* swept, double* work) {
  std::memset(swept, linalg::kNotSwept, static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    const double aii = a[linalg::packed_index(i, i)];
    const double tolerance = aii > 0.0 ? singular * aii : 1.0;
    linalg::sweep_pivot(a, i, n, swept, work, tolerance);
  }
  // What the sweeps leave in the row of an unswept pivot is not part of an inverse. Clearing it
  // gives such a parameter variance 0 and no covariance with the others.
  for (int32_t i = 0; i < n; ++i) {
    if (swept[i] != linalg::kSwept) zeroRowAndColumn(a, n, i);
  }
}

}  // namespace

bool ensureMultinomialBuffers(FitState* state, int32_t k) {
  EstimationState& est = state->estimation;
  ComponentResults& results = *est.results;
  EstimatesRecord& estimates = *est.estimates;
  const int64_t packed = linalg::packed_size(k);
  // The chain stops at the first failed buffer and gives false. multinomialCovariance writes into
  // these buffers without checking them, so this has to succeed before it runs.
  return ensureBuffer(state, results.informationWork, results.informationWorkCapacity, packed) &&
         ensureBuffer(
             state, estimates.modelCovariance, estimates.modelCovarianceCapacity, packed) &&
         ensureBuffer(
             state, estimates.modelStandardErrors, estimates.modelStandardErrorsCapacity, k) &&
         ensureBuffer(
             state, estimates.empiricalCovariance, estimates.empiricalCovarianceCapacity, packed) &&
         ensureBuffer(state,
                      estimates.empiricalStandardErrors,
                      estimates.empiricalStandardErrorsCapacity,
                      k) &&
         ensureBuffer(state, est.parameterStatus, est.parameterStatusCapacity, k + 1) &&
         ensureBuffer(state, est.spec->work, est.spec->workCapacity, k + 1) &&
         ensureBuffer(state, results.step, results.stepCapacity, k) &&
         ensureBuffer(state, results.pivots, results.pivotsCapacity, k) &&
         ensureBuffer(state,
                      results.independenceInformation,
                      results.independenceInformationCapacity,
                      packed);
}

void multinomialCovariance(FitState* state) {
  EstimationState& est = state->estimation;
  ComponentResults& results = *est.results;
  EstimatesRecord& estimates = *est.estimates;
  const int32_t k = parameterCount(state);
  const int64_t packed = linalg::packed_size(k);
  double* inverse = results.informationWork;
  // The sweep works in place, so it gets a copy: the folded information itself is read again by
  // multinomialCriteria as the independence information.
  std::memcpy(inverse, results.information, sizeof(double) * static_cast<size_t>(packed));
  char* swept = est.parameterStatus;
  // The pivot statuses stay in parameterStatus, and the empirical pass below reads them again.
  invertBySweep(inverse, k, est.singularTolerance, swept, est.spec->work);
  estimates.dispersion = 1.0;
  for (int32_t j = 0; j < k; ++j) {
    const double v = inverse[linalg::packed_index(j, j)];
    if (v > 0.0) {
      estimates.modelStandardErrors[j] = std::sqrt(v);
    } else {
      estimates.modelStandardErrors[j] = 0.0;
      // Only row and column j change, so the diagonals tested for later j are unaffected. The
      // cleared row also carries into the sandwich, which is formed from this same matrix.
      zeroRowAndColumn(inverse, k, j);
    }
  }
  std::memcpy(estimates.modelCovariance, inverse, sizeof(double) * static_cast<size_t>(packed));
  for (int32_t j = 0; j < k; ++j) estimates.empiricalStandardErrors[j] = 0.0;
  // Cleared before the early return so that results of an earlier fit are not taken for current
  // ones. While it is 0, multinomialCriteria leaves QIC missing and the observation statistics use
  // the model covariance.
  estimates.empiricalFormed = 0;
  if (!state->options->repeated) return;
  double* v = estimates.empiricalCovariance;
  // With one parameter, H = 4 and M = 8 give 0.25 * 8 * 0.25 = 0.5, an empirical standard error of
  // 0.707 against the model-based 0.5.
  linalg::packed_triple_product(v, inverse, results.meat, inverse, k);
  for (int32_t j = 0; j < k; ++j) {
    const double vjj = v[linalg::packed_index(j, j)];
    if (swept[j] == linalg::kSwept && vjj > 0.0) {
      estimates.empiricalStandardErrors[j] = std::sqrt(vjj);
    } else {
      zeroRowAndColumn(v, k, j);
    }
  }
  estimates.empiricalFormed = 1;
}

void multinomialCriteria(FitState* state, const double* h) {
  EstimationState& est = state->estimation;
  EstimatesRecord& estimates = *est.estimates;
  const int32_t k = parameterCount(state);
  const double q = est.results->quasiLikelihood;
  estimates.qic = missingValue();
  estimates.qicu = missingValue();
  estimates.traceHIV = missingValue();
  // The trace needs the empirical covariance, so without a subject effect all three criteria stay
  // missing, QICu included.
  if (isMissing(q) || !estimates.empiricalFormed) return;
  const double* v = estimates.empiricalCovariance;
  double trace = 0.0;
  for (int32_t i = 0; i < k; ++i) {
    for (int32_t j = 0; j < k; ++j) {
      // The trace of the product HV is formed directly as the sum of H_ij V_ji, without building
      // the product matrix.
      trace += h[linalg::packed_index(i, j)] * v[linalg::packed_index(j, i)];
    }
  }
  estimates.traceHIV = trace;
  // The two criteria differ only in the penalty. With q = -100, k = 4 and a trace of 4.5, QICu is
  // 208 and QIC is 209.
  estimates.qicu = 2.0 * (-q + k);
  estimates.qic = 2.0 * (-q + trace);
}

void multinomialStartingValues(FitState* state) {
  EstimationState& est = state->estimation;
  const ModelSpec& spec = *est.spec;
  const families::MultinomialInfo& info = spec.multinomialInfo;
  const int32_t levels = info.levelCount;
  const int32_t k = est.shape->parameterCount;
  double* beta = est.estimates->parameters;
  for (int32_t j = 0; j <= k; ++j) beta[j] = 0.0;
  if (info.generalizedLogit) {
    // Design column 0 is the intercept, and it heads each block only if it is active. Without it
    // all parameters stay 0, which starts every level at the same probability.
    const bool intercept =
        !state->options->noIntercept && spec.activeCount > 0 && spec.activeColumns[0] == 0;
    if (!intercept) return;
    const double reference = levelTotal(state, info.referenceLevel);
    int32_t block = 0;
    for (int32_t level = 0; level < levels; ++level) {
      if (level == info.referenceLevel) continue;
      // Each non-reference level owns activeCount consecutive parameters, intercept first. With
      // totals 20, 30, 50, the last level as reference and 3 active columns, beta[0] = ln 0.4 and
      // beta[3] = ln 0.6.
      beta[static_cast<int64_t>(block) * spec.activeCount] =
          std::log(levelTotal(state, level) / reference);
      ++block;
    }
    return;
  }
  double total = 0.0;
  for (int32_t level = 0; level < levels; ++level) total += levelTotal(state, level);
  const double e = state->options->meanEpsilon;
  double cumulative = 0.0;
  double previous = 0.0;
  // The last level is left out because its cumulative proportion is 1 and has no cutpoint.
  for (int32_t i = 0; i < levels - 1; ++i) {
    cumulative += levelTotal(state, i);
    const double theta = cumulativeLinkStart(spec.link, cumulative / total, e);
    // Totals 20, 30, 50 under the logit give proportions 0.2 and 0.5, thetas -1.386 and 0, and so
    // the increments -1.386 and 1.386.
    beta[i] = i == 0 ? theta : theta - previous;
    previous = theta;
  }
}

void toCumulativeIntercepts(double* beta, int32_t levels) {
  // Ascending order matters, since beta[i - 1] must already be a running sum. A second call would
  // sum again, so this is applied once per set of increments; the slopes behind the intercepts are
  // not touched.
  for (int32_t i = 1; i < levels - 1; ++i) beta[i] += beta[i - 1];
}

void cumulativeHessianTransform(double* hessian, int32_t order, int32_t levels) {
  const int32_t d = levels - 1;
  // With t = J theta (t_0 = theta_0, t_i = theta_i - theta_{i-1}), column j of J is
  // e_j - e_{j+1} (e_{d-1} for the last): (HJ)_{rj} = H_{rj} - H_{r,j+1}. Slope rows in place,
  // in increasing j so that H_{r,j+1} is still the old value.
  for (int32_t r = d; r < order; ++r) {
    // Column d - 1 keeps its value because the last column of J has a single entry. The
    // slope-by-slope part needs no change either, as J is the identity there.
    for (int32_t j = 0; j < d - 1; ++j) {
      hessian[linalg::packed_index(r, j)] -= hessian[linalg::packed_index(r, j + 1)];
    }
  }
  // The leading block J' H J through a full copy.
  std::vector<double> block(static_cast<size_t>(d) * d);
  const auto at = [&](int32_t i, int32_t j) -> double& {
    return block[static_cast<size_t>(i) * d + j];
  };
  for (int32_t i = 0; i < d; ++i) {
    for (int32_t j = 0; j < d; ++j) {
      // Both triangles are filled because the one-sided product HJ below is not symmetric and
      // cannot be kept in packed form.
      at(i, j) = hessian[linalg::packed_index(std::max(i, j), std::min(i, j))];
    }
  }
  for (int32_t i = 0; i < d; ++i) {
    // Multiplies by J from the right. Increasing j reads column j + 1 before it is changed.
    for (int32_t j = 0; j < d - 1; ++j) at(i, j) -= at(i, j + 1);
  }
  for (int32_t i = 0; i < d - 1; ++i) {
    // Multiplies by J' from the left, with row i + 1 still unchanged when row i reads it. For d =
    // 2, the block 4, 1, 1, 2 becomes 3, 1, -1, 2 after the first product and 4, -1, -1, 2 after
    // this one.
    for (int32_t j = 0; j < d; ++j) at(i, j) -= at(i + 1, j);
  }
  for (int32_t i = 0; i < d; ++i) {
    for (int32_t j = 0; j <= i; ++j) hessian[linalg::packed_index(i, j)] = at(i, j);
  }
}

int32_t cumulativeInitialCovariance(FitState* state) {
  EstimationState& est = state->estimation;
  CfOptimizer* optimizer = est.optimizer;
  EstimatesRecord& estimates = *est.estimates;
  const int32_t k = parameterCount(state);
  const int64_t size = linalg::packed_size(k);
  // This flag, not the return value, tells whether a covariance exists: it stays 0 when the
  // optimizer gives no Hessian and also when the buffer cannot be had, where the function returns
  // 0.
  estimates.covarianceFormed = 0;
  if (!ensureBuffer(state, estimates.covariance, estimates.covarianceCapacity, size)) return 0;
  if (optimizer->covariance(optimizer, CLUSTFIT_OPT_COV_HESSIAN) != 0 ||
      optimizer->result->matrix == nullptr) {
    return 1;
  }
  double* covariance = estimates.covariance;
  // The transform and the sweep both overwrite their matrix, so they work on a copy and leave the
  // optimizer's result as it was.
  std::memcpy(covariance, optimizer->result->matrix, sizeof(double) * static_cast<size_t>(size));
  cumulativeHessianTransform(covariance, k, est.spec->multinomialInfo.levelCount);
  // The change of parameters has to come before the inversion, as J'HJ applies to the Hessian and
  // not to its inverse. parameterStatus and the work array must already hold k entries, since only
  // the covariance buffer is ensured here.
  invertBySweep(covariance, k, est.singularTolerance, est.parameterStatus, est.spec->work);
  estimates.covarianceFormed = 1;
  return 0;
}

void foldMultinomialSums(FitState* state) {
  EstimationState& est = state->estimation;
  ComponentResults& results = *est.results;
  const int32_t k = parameterCount(state);
  const int64_t packed = linalg::packed_size(k);
  workers::WorkerAccumulators* first = state->workerSlots[0].accumulators;
  // The results point into slot 0's own arrays, so the loop below adds into that slot's
  // accumulators. Folding twice without a new pass would count the other slots twice.
  results.score = first != nullptr ? first->score : nullptr;
  results.information = first != nullptr ? first->information : nullptr;
  results.meat = first != nullptr ? first->meat : nullptr;
  if (first == nullptr) return;
  double likelihood = first->likelihoodSum;
  // Going by slot index makes the order of the floating-point sums independent of which worker
  // finishes first.
  for (int32_t i = 1; i < state->firstView.threadCount; ++i) {
    const core::WorkerSlot& slot = state->workerSlots[i];
    const workers::WorkerAccumulators* acc = slot.accumulators;
    if (!slot.active || acc == nullptr) continue;
    for (int32_t j = 0; j < k; ++j) results.score[j] += acc->score[j];
    for (int64_t j = 0; j < packed; ++j) results.information[j] += acc->information[j];
    for (int64_t j = 0; j < packed; ++j) results.meat[j] += acc->meat[j];
    // Once one slot's likelihood is missing the total stays missing, and the missing value is kept
    // out of the arithmetic.
    if (!isMissing(likelihood)) {
      likelihood = isMissing(acc->likelihoodSum) ? missingValue() : likelihood + acc->likelihoodSum;
    }
  }
  results.quasiLikelihood = likelihood;
}

core::Status fitMultinomialIndependence(FitState* state) {
  CLUSTFIT_RETURN_IF_ERROR(prepareGee(state));
  const int32_t k = parameterCount(state);
  if (!ensureMultinomialBuffers(state, k)) return core::Status(CLUSTMSG_NOMEMORY);
  const TaskCode pass = state->estimation.spec->multinomialInfo.generalizedLogit
                            ? TaskCode::kGeneralizedLogitCovariance
                            : TaskCode::kCumulativeLogitCovariance;
  CLUSTFIT_RETURN_IF_ERROR(runTask(state, pass));
  // foldMultinomialSums leaves these pointers null when slot 0 has no accumulators, which is
  // reported as a memory shortage.
  if (state->estimation.results->information == nullptr ||
      state->estimation.results->meat == nullptr) {
    return core::Status(CLUSTMSG_NOMEMORY);
  }
  multinomialCovariance(state);
  // Under independence H is also the information of the independence model.
  multinomialCriteria(state, state->estimation.results->information);
  state->estimation.gee.converged = 1;
  // multinomialObservationStatistics tests this flag before it uses the covariances, so it is set
  // only after they are complete.
  state->estimation.gee.formed = 1;
  return core::Status::ok();
}

}  // namespace clustfit::estimation
