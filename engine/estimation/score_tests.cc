// scoreRequest: the workspace, one constrained refit per effect and its statistic, and the
// return to the unconstrained fit. A refit that stops before convergence gives no statistic: its
// value would depend on where the iteration stopped. Without a subject effect no empirical
// covariance is formed; the statistic then uses the model-based phi H^-1 of the constrained fit,
// as the estimates of such a fit do.
#include "engine/estimation/score_tests.h"

#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "engine/core/message_reporting.h"
#include "engine/estimation/components.h"
#include "engine/estimation/constraint_basis.h"
#include "engine/estimation/estimates_view.h"
#include "engine/estimation/final_covariance.h"
#include "engine/estimation/gee_iteration.h"
#include "engine/estimation/multinomial_fit.h"
#include "engine/estimation/task_posting.h"
#include "engine/families/special_functions.h"
#include "engine/host/message_codes.h"
#include "engine/host/services.h"
#include "engine/linalg/packed.h"
#include "engine/linalg/products.h"
#include "engine/linalg/sweep.h"
#include "include/clustfit/engine.h"

namespace clustfit::estimation {
namespace {

using core::FitState;
using workers::TaskCode;

// Carves the workspace and its arrays out of one zero-filled block.
class BlockCarver {
 public:
  explicit BlockCarver(unsigned char* base) : next_(base) {}
  double* doubles(int64_t count) {
    double* out = reinterpret_cast<double*>(next_);
    next_ += sizeof(double) * static_cast<size_t>(count > 0 ? count : 1);
    return out;
  }
  char* chars(int64_t count) {
    char* out = reinterpret_cast<char*>(next_);
    next_ += static_cast<size_t>((count + 7) / 8 * 8);
    return out;
  }

 private:
  unsigned char* next_;
};

// The doubles carve() takes: its arrays in order, each at least one double, the status bytes
// rounded up to whole doubles.
int64_t workspaceDoubles(int32_t k, int32_t e, int64_t correlation) {
  constexpr int64_t kArrays = 20;
  const int64_t n = k;
  const int64_t square = n * n;
  const int64_t packed = linalg::packed_size(k);
  return 3 * static_cast<int64_t>(e) + 8 * n + 3 * packed + correlation + 4 * square +
         linalg::packed_size(k + 1) + (n + 1) + (n + 8) / 8 + kArrays;
}

void carve(ScoreTestWorkspace* ws, unsigned char* base) {
  const int32_t k = ws->parameterCount;
  const int64_t square = static_cast<int64_t>(k) * k;
  const int64_t packed = linalg::packed_size(k);
  BlockCarver block(base);
  ws->degreesOfFreedom = block.doubles(ws->effectCount);
  ws->chiSquare = block.doubles(ws->effectCount);
  ws->pValue = block.doubles(ws->effectCount);
  ws->savedParameters = block.doubles(k);
  ws->savedStep = block.doubles(k);
  ws->savedModelCovariance = block.doubles(packed);
  ws->savedModelErrors = block.doubles(k);
  ws->savedEmpiricalCovariance = block.doubles(packed);
  ws->savedEmpiricalErrors = block.doubles(k);
  ws->savedCorrelation = block.doubles(ws->correlationSize);
  ws->rows = block.doubles(square);
  ws->orthonormal = block.doubles(square);
  ws->factor = block.doubles(square);
  ws->qraux = block.doubles(k);
  ws->basis = block.doubles(square);
  ws->updateWork = block.doubles(packed + 2 * static_cast<int64_t>(k));
  ws->augmented = block.doubles(linalg::packed_size(k + 1));
  ws->delta = block.doubles(k);
  ws->sweepWork = block.doubles(k + 1);
  ws->sweepStatus = block.chars(k + 1);
}

template <typename T>
void copyArray(T* to, const T* from, int64_t count) {
  if (to != nullptr && from != nullptr && count > 0) {
    std::memcpy(to, from, sizeof(T) * static_cast<size_t>(count));
  }
}

void saveFit(FitState* state, ScoreTestWorkspace* ws) {
  const EstimationState& est = state->estimation;
  const ComponentResults& results = *est.results;
  const EstimatesRecord& estimates = *est.estimates;
  const int32_t k = ws->parameterCount;
  const int64_t packed = linalg::packed_size(k);
  copyArray(ws->savedParameters, estimates.parameters, k);
  copyArray(ws->savedStep, results.step, k);
  copyArray(ws->savedModelCovariance, estimates.modelCovariance, packed);
  copyArray(ws->savedModelErrors, estimates.modelStandardErrors, k);
  copyArray(ws->savedEmpiricalCovariance, estimates.empiricalCovariance, packed);
  copyArray(ws->savedEmpiricalErrors, estimates.empiricalStandardErrors, k);
  copyArray(ws->savedCorrelation, results.commonCorrelation, ws->correlationSize);
  ws->savedGeeScale = results.geeScale;
  ws->savedSecondScale = results.secondScale;
  ws->savedExchangeableAlpha = results.exchangeableAlpha;
  ws->savedRidge = results.ridge;
  ws->savedDispersion = estimates.dispersion;
  ws->savedIterations = est.gee.iterations;
  ws->savedConverged = est.gee.converged;
  ws->savedEmpiricalFormed = estimates.empiricalFormed;
}

// Puts the unconstrained fit back. The folded U, H and M keep the last refit's sums.
void restoreFit(FitState* state, const ScoreTestWorkspace* ws) {
  EstimationState& est = state->estimation;
  ComponentResults& results = *est.results;
  EstimatesRecord& estimates = *est.estimates;
  const int32_t k = ws->parameterCount;
  const int64_t packed = linalg::packed_size(k);
  est.constraintBasis = nullptr;
  est.constraintCount = 0;
  est.constraintWork = nullptr;
  copyArray(estimates.parameters, ws->savedParameters, k);
  copyArray(results.step, ws->savedStep, k);
  copyArray(estimates.modelCovariance, ws->savedModelCovariance, packed);
  copyArray(estimates.modelStandardErrors, ws->savedModelErrors, k);
  copyArray(estimates.empiricalCovariance, ws->savedEmpiricalCovariance, packed);
  copyArray(estimates.empiricalStandardErrors, ws->savedEmpiricalErrors, k);
  // R lives in slot 0's accumulators (or is the identity of an independence fit): the refits'
  // correlation passes wrote over the same block, which the workers and the host read.
  copyArray(const_cast<double*>(results.commonCorrelation),
            static_cast<const double*>(ws->savedCorrelation),
            ws->correlationSize);
  results.geeScale = ws->savedGeeScale;
  results.secondScale = ws->savedSecondScale;
  results.exchangeableAlpha = ws->savedExchangeableAlpha;
  results.ridge = ws->savedRidge;
  estimates.dispersion = ws->savedDispersion;
  estimates.empiricalFormed = ws->savedEmpiricalFormed;
  est.gee.iterations = ws->savedIterations;
  est.gee.converged = ws->savedConverged;
  refreshEstimatesView(state);
}

bool cumulative(const ComponentModel& fit) {
  return fit.spec.multinomial && !fit.spec.multinomialInfo.generalizedLogit;
}

// Whether this fit can be tested: a GEE fit of the response model without a missingness model
// and without generalized logits; a cumulative model under independence.
bool testable(const FitState* state) {
  const EstimationState& est = state->estimation;
  const ComponentModel& fit = est.components[0];
  const bool multinomialOk =
      !fit.spec.multinomial || (cumulative(fit) && est.gee.corrType == CLUSTFIT_CORR_INDEPENDENT);
  return state->responseModel != nullptr && !state->options->missModel && est.gee.formed &&
         fit.estimates.parameters != nullptr && multinomialOk &&
         fit.spec.link != families::LinkCode::kGeneralizedLogit;
}

core::Status setup(FitState* state) {
  releaseScoreTests(state);
  if (!testable(state)) return core::kAlreadyReported;
  selectComponent(state, 0);
  EstimationState& est = state->estimation;
  const int32_t k = updatedParameterCount(est);
  const int32_t e = state->responseModel->effectCount;
  const int64_t correlationSize =
      est.results->commonCorrelation != nullptr ? linalg::packed_size(est.gee.corrDim) : 0;
  const int64_t header = (static_cast<int64_t>(sizeof(ScoreTestWorkspace)) + 7) / 8 * 8;
  const int64_t bytes = header + 8 * workspaceDoubles(k, e, correlationSize);
  auto* base = static_cast<unsigned char*>(
      host::allocateZeroed(state->instancePool, static_cast<uint64_t>(bytes)));
  if (base == nullptr) {
    core::reportMessage(state, CLUSTFIT_SEVERITY_ERROR, CLUSTMSG_NOMEMORY);
    return core::kAlreadyReported;
  }
  auto* ws = reinterpret_cast<ScoreTestWorkspace*>(base);
  ws->parameterCount = k;
  ws->effectCount = e;
  ws->correlationSize = static_cast<int32_t>(correlationSize);
  carve(ws, base + header);
  for (int32_t i = 0; i < e; ++i) {
    ws->degreesOfFreedom[i] = 0.0;
    ws->chiSquare[i] = missingValue();
    ws->pValue[i] = missingValue();
  }
  saveFit(state, ws);
  est.scoreTests = ws;
  return core::Status::ok();
}

// A refit step that failed: reports what its step did not report itself.
core::Status refitFailure(FitState* state, core::Status status) {
  if (status.isAlreadyReported() || isNamedWorkerError(status.code())) {
    return core::kAlreadyReported;
  }
  core::reportMessage(state,
                      CLUSTFIT_SEVERITY_ERROR,
                      status.code() == CLUSTMSG_NOMEMORY ? CLUSTMSG_NOMEMORY : CLUSTMSG_FITFAIL);
  return core::kAlreadyReported;
}

// The constrained estimates: from beta = C C' beta_fit by the GEE iteration restricted to C,
// or beta = 0 when the r constraint rows leave no free parameter.
core::Status constrainedIteration(FitState* state, ScoreTestWorkspace* ws, int32_t r) {
  EstimationState& est = state->estimation;
  const int32_t k = ws->parameterCount;
  double* beta = est.estimates->parameters;
  for (int32_t j = 0; j < k; ++j) beta[j] = 0.0;
  // A cumulative model without any free parameter has no cutpoints to evaluate.
  if (r == k && est.spec->multinomial) return core::kAlreadyReported;
  if (r == k) {
    if (est.gee.corrType == CLUSTFIT_CORR_INDEPENDENT) return core::Status::ok();
    const core::Status status = runTask(state, TaskCode::kCorrelationMoments);
    return status.isOk() ? status : refitFailure(state, status);
  }
  if (!nullSpaceBasis(ws->rows, r, k, est.singularTolerance, ws->factor, ws->qraux, ws->basis)) {
    return core::kAlreadyReported;
  }
  for (int32_t c = 0; c < k - r; ++c) {
    const double* column = ws->basis + static_cast<int64_t>(c) * k;
    double t = 0.0;
    for (int32_t i = 0; i < k; ++i) t += column[i] * ws->savedParameters[i];
    for (int32_t i = 0; i < k; ++i) beta[i] += t * column[i];
  }
  est.constraintBasis = ws->basis;
  est.constraintCount = r;
  est.constraintWork = ws->updateWork;
  est.gee.converged = 0;
  const core::Status status = geeIterate(state, /*start=*/false);
  est.constraintBasis = nullptr;
  if (status.failed()) return refitFailure(state, status);
  return est.gee.converged ? core::Status::ok() : core::kAlreadyReported;
}

// The score statistic: T = m' A^- m with A = L V L' and m = L H^-1 U, by sweeping A inside
// [A m; m' 0]; stores the results of effect `index`.
core::Status storeStatistic(FitState* state, ScoreTestWorkspace* ws, int32_t r, int32_t index) {
  const EstimationState& est = state->estimation;
  const EstimatesRecord& estimates = *est.estimates;
  const int32_t k = ws->parameterCount;
  const double* inverse = estimates.modelCovariance;  // H^-1, unscaled while ws exists
  const double* score = est.results->score;
  double scale = 1.0;
  const double* v = estimates.empiricalCovariance;
  if (!estimates.empiricalFormed) {
    scale = estimates.dispersion;
    if (isMissing(scale) || std::isnan(scale) || !(scale > 0.0)) return core::kAlreadyReported;
    v = inverse;
  }
  if (inverse == nullptr || score == nullptr || v == nullptr) return core::kAlreadyReported;

  double* a = ws->augmented;
  linalg::packed_xtax(v, k, ws->rows, r, a, ws->sweepWork, /*accumulate=*/0);
  const int64_t leading = linalg::packed_size(r);
  for (int64_t j = 0; j < leading; ++j) a[j] *= scale;
  for (int32_t i = 0; i < k; ++i) {
    double sum = 0.0;
    for (int32_t j = 0; j < k; ++j) sum += inverse[linalg::packed_index(i, j)] * score[j];
    ws->delta[i] = sum;
  }
  for (int32_t c = 0; c < r; ++c) {
    const double* row = ws->rows + static_cast<int64_t>(c) * k;
    double m = 0.0;
    for (int32_t i = 0; i < k; ++i) m += row[i] * ws->delta[i];
    a[linalg::packed_index(r, c)] = m;
  }
  a[linalg::packed_index(r, r)] = 0.0;

  char* status = ws->sweepStatus;
  std::memset(status, linalg::kNotSwept, static_cast<size_t>(r + 1));
  int32_t df = 0;
  for (int32_t i = 0; i < r; ++i) {
    const double aii = a[linalg::packed_index(i, i)];
    const double tolerance = aii > 0.0 ? est.singularTolerance * aii : 1.0;
    linalg::sweep_pivot(a, i, r + 1, status, ws->sweepWork, tolerance);
    if (status[i] == linalg::kSwept) ++df;
  }
  const double t = -a[linalg::packed_index(r, r)];
  if (df == 0 || std::isnan(t) || t < 0.0) return core::kAlreadyReported;
  ws->degreesOfFreedom[index] = df;
  ws->chiSquare[index] = t;
  ws->pValue[index] = families::chiSquareUpperTail(t, df);
  return core::Status::ok();
}

// The columns of L and whether each belongs to an active parameter: the design columns, or for a
// cumulative model the levels - 1 cutpoints (active with the intercept) and the design columns
// after the intercept.
struct ConstraintColumns {
  int32_t count;
  std::vector<char> active;
};

ConstraintColumns constraintColumns(const EstimationState& est) {
  const int32_t a = est.shape->designColumns;
  const char* active = est.spec->parameterActive;
  if (!est.spec->multinomial) return {a, std::vector<char>(active, active + a)};
  const int32_t cutpoints = est.spec->multinomialInfo.levelCount - 1;
  std::vector<char> columns(static_cast<size_t>(cutpoints), active[0]);
  columns.insert(columns.end(), active + 1, active + a);
  return {cutpoints + a - 1, std::move(columns)};
}

core::Status testEffect(FitState* state, const double* values, int32_t count, int32_t index) {
  ScoreTestWorkspace* ws = state->estimation.scoreTests;
  if (ws == nullptr || index >= ws->effectCount || count < 1 || values == nullptr ||
      !testable(state)) {
    return core::kAlreadyReported;
  }
  selectComponent(state, 0);
  EstimationState& est = state->estimation;
  if (updatedParameterCount(est) != ws->parameterCount) return core::kAlreadyReported;
  const ConstraintColumns columns = constraintColumns(est);
  const int32_t r = independentConstraintRows(values,
                                              count,
                                              columns.count,
                                              columns.active.data(),
                                              ws->parameterCount,
                                              est.singularTolerance,
                                              ws->rows,
                                              ws->orthonormal);
  if (r == 0) return core::kAlreadyReported;
  core::Status status = constrainedIteration(state, ws, r);
  const bool multinomial = est.spec->multinomial;
  if (status.isOk()) {
    const core::Status pass =
        runTask(state, multinomial ? TaskCode::kCumulativeLogitCovariance : TaskCode::kCovariance);
    if (pass.failed()) status = refitFailure(state, pass);
  }
  if (status.isOk() && multinomial) {
    // Dispersion 1: H^-1 is the same scaled or not.
    multinomialCovariance(state);
  } else if (status.isOk()) {
    const core::Status covariance = finalCovariance(state);
    if (covariance.failed()) status = refitFailure(state, covariance);
  }
  if (status.isOk()) status = storeStatistic(state, ws, r, index);
  restoreFit(state, ws);
  return status;
}

}  // namespace

core::Status scoreRequest(FitState* state, const double* values, int32_t count, int32_t index) {
  if (state == nullptr || state->options == nullptr) return core::Status(CLUSTFIT_HOST_INVALID);
  if (index == -1) return setup(state);
  if (index < 0) return core::kAlreadyReported;
  return testEffect(state, values, count, index);
}

void releaseScoreTests(FitState* state) {
  EstimationState& est = state->estimation;
  est.constraintBasis = nullptr;
  est.constraintCount = 0;
  est.constraintWork = nullptr;
  if (est.scoreTests == nullptr) return;
  host::freeBlock(state->instancePool, est.scoreTests);
  est.scoreTests = nullptr;
}

const double* scoreTestResults(const FitState* state, uint32_t code) {
  const ScoreTestWorkspace* ws = state->estimation.scoreTests;
  if (ws == nullptr) return nullptr;
  switch (code) {
    case CLUSTFIT_RESULT_SCORE_DF:
      return ws->degreesOfFreedom;
    case CLUSTFIT_RESULT_SCORE_P:
      return ws->pValue;
    case CLUSTFIT_RESULT_SCORE_CHISQ:
      return ws->chiSquare;
    default:
      return nullptr;
  }
}

int32_t scoreTestEffectCount(const FitState* state) {
  return state->responseModel != nullptr ? state->responseModel->effectCount : 0;
}

}  // namespace clustfit::estimation
