// The dropout model and the weighted covariance. M* = M - C I^-1 C' is the sum over clusters
// of f a a' with a = l - C I^-1 S (expand the square and use sum f S S' = I), the variance of
// the estimating function projected off the dropout model's score (Robins, Rotnitzky and Zhao
// 1995).
#include "engine/estimation/dropout_fit.h"

#include <cstring>

#include "engine/core/message_reporting.h"
#include "engine/estimation/alias_sweep.h"
#include "engine/estimation/components.h"
#include "engine/estimation/final_covariance.h"
#include "engine/estimation/fit_statistics.h"
#include "engine/estimation/fold_rules_internal.h"
#include "engine/estimation/optimizer_run.h"
#include "engine/estimation/starting_values.h"
#include "engine/estimation/task_posting.h"
#include "engine/families/family_choice.h"
#include "engine/host/message_codes.h"
#include "engine/host/services.h"
#include "engine/linalg/bunch_kaufman.h"
#include "engine/linalg/packed.h"

namespace clustfit::estimation {
namespace {

using core::FitState;
using workers::TaskCode;
using workers::WorkerAccumulators;

constexpr core::Status kDropoutFitFailed{1};

// The message code and the returned status are separate: a failed optimizer run reports
// CLUSTMSG_GLMSTARTFAIL but returns 1, while a shortage returns the already-reported status.
core::Status report(FitState* state, int32_t code, core::Status status) {
  core::reportMessage(state, CLUSTFIT_SEVERITY_ERROR, code);
  return status;
}

// A failed pass: a named worker error was reported by the fold; anything else is a shortage.
core::Status passFailure(FitState* state, core::Status status) {
  if (status.isAlreadyReported() || isNamedWorkerError(status.code())) return status;
  return report(state, CLUSTMSG_NOMEMORY, core::kAlreadyReported);
}

// Shape, family (binary, logit) and buffers of the dropout model, component 1 current.
bool prepareDropoutComponent(FitState* state) {
  const FitOptions* options = state->options;
  EstimationState& est = state->estimation;
  // These pointers follow the selected component, so component 1 must be selected before this
  // call; with component 0 current, the resets below would wipe the main model's shape and
  // results.
  ModelShape& shape = *est.shape;
  shape = ModelShape{};
  shape.designColumns = options->layout.missDesignColumns;
  shape.workerCount = state->firstView.threadCount;
  shape.designPackedSize = linalg::packed_size(shape.designColumns);
  shape.augmentedPackedSize = linalg::packed_size(shape.designColumns + 1);
  ComponentResults& results = *est.results;
  results.objective = missingValue();
  results.likelihoodConstant = 0.0;
  results.pearson = missingValue();
  results.deviance = missingValue();
  results.scaleValue = -1.0;
  results.optimizerSucceeded = 0;
  results.crossProducts = nullptr;
  EstimatesRecord& estimates = *est.estimates;
  estimates.covarianceFormed = 0;
  estimates.likelihood = missingValue();

  ModelSpec& spec = *est.spec;
  const families::FamilyRequest request{
      CLUSTFIT_DIST_BINARY, CLUSTFIT_LINK_LOGIT, false, 2, 0, shape.designColumns};
  families::FamilySelection selection{};
  families::chooseFamily(request, &selection);
  spec.distribution = selection.distribution;
  spec.link = selection.link;
  spec.canonicalLink = selection.canonicalLink;
  spec.hasScale = false;
  spec.freeScaleCount = 0;
  spec.ops = selection.ops;
  spec.multinomial = false;
  spec.recordFirstPivot = 1;
  // This flag belongs to the estimation state rather than to a component, which is why
  // fitDropoutModel saves it first and puts it back afterwards.
  est.hasScale = false;
  const int32_t k = shape.designColumns;
  // Without a scale, every parameter is a mean parameter. These counts are provisional: they are
  // taken again after the alias sweep.
  shape.parameterCount = k;
  shape.meanParameterCount = k;
  shape.parameterPackedSize = linalg::packed_size(k);
  // The chain stops at the first buffer that cannot be had, and the caller reports the shortage.
  // The k + 1 sizes leave room for the terminators of the two character arrays and for the extra
  // parameter zeroed below.
  const bool ok =
      ensureBuffer(state, estimates.parameters, estimates.parametersCapacity, k + 1) &&
      ensureBuffer(state, results.work, results.workCapacity, 2 * k) &&
      ensureBuffer(state, results.packed, results.packedCapacity, linalg::packed_size(k)) &&
      ensureBuffer(state, est.parameterStatus, est.parameterStatusCapacity, k + 1) &&
      ensureBuffer(state, spec.parameterActive, spec.parameterActiveCapacity, k + 1) &&
      ensureBuffer(state, spec.work, spec.workCapacity, k + 1) &&
      ensureBuffer(state, est.lastEvaluated, est.lastEvaluatedCapacity, k + 1);
  if (!ok) return false;
  // Both character arrays become strings of k '0' characters, so k = 3 gives "000" with the
  // terminator at index 3.
  std::memset(est.parameterStatus, '0', static_cast<size_t>(k));
  est.parameterStatus[k] = '\0';
  std::memset(spec.parameterActive, '0', static_cast<size_t>(k));
  spec.parameterActive[k] = '\0';
  for (int32_t j = 0; j <= k; ++j) estimates.parameters[j] = 0.0;
  return true;
}

// The dropout model by maximum likelihood from the least-squares start.
core::Status fitOnMissingnessView(FitState* state) {
  EstimationState& est = state->estimation;
  if (!prepareDropoutComponent(state)) {
    return report(state, CLUSTMSG_NOMEMORY, core::kAlreadyReported);
  }
  if (const core::Status status = runTask(state, TaskCode::kStartingValues); status.failed()) {
    return passFailure(state, status);
  }
  CLUSTFIT_RETURN_IF_ERROR(aliasSweep(state));
  ModelShape& shape = *est.shape;
  // The sweep may change parameterCount, so the mean count and packed size must be brought into
  // line before the starting values and the optimizer use them.
  shape.meanParameterCount = shape.parameterCount;
  shape.parameterPackedSize = linalg::packed_size(shape.parameterCount);
  if (!startingValues(state) || !setupOptimizer(state)) {
    return report(state, CLUSTMSG_NOMEMORY, core::kAlreadyReported);
  }
  // Nothing reads the dropout model's Pearson and deviance sums.
  if (!runOptimizerWithoutStatistics(state)) {
    return report(state, CLUSTMSG_GLMSTARTFAIL, kDropoutFitFailed);
  }
  // The status is dropped on purpose: a failed covariance does not fail the dropout model. The
  // later adjustment of the middle matrix works from the workers' own information sums, not from
  // this covariance.
  static_cast<void>(initialCovariance(state));
  initialStandardErrors(state);
  return core::Status::ok();
}

// I^-1 C' into t (q x p, row-major) by the factors of I; false when I is singular.
bool solveInformation(FitState* state,
                      double* information,
                      const double* cross,
                      int32_t p,
                      int32_t q,
                      double* t,
                      int32_t* pivots) {
  if (linalg::bk_factor(q, state->options->singular, nullptr, information, pivots) != 0) {
    return false;
  }
  for (int32_t m = 0; m < q; ++m) {
    // Transposes C from p x q to q x p, the layout the solve overwrites in place. With p = 3 and q
    // = 2, the element at j = 2, m = 0 moves from cross[4] to t[2].
    for (int32_t j = 0; j < p; ++j) t[static_cast<int64_t>(m) * p + j] = cross[j * q + m];
  }
  linalg::bk_solve(q, p, p, information, t, pivots);
  return true;
}

// The slots' I and C added in slot order, then M -= C I^-1 C'.
core::Status adjustMeat(FitState* state) {
  EstimationState& est = state->estimation;
  // Component 0 must be current here, since p comes from the selected spec while q is read from
  // component 1 directly.
  const int32_t p = est.spec->activeCount;
  const int32_t q = state->estimation.components[1].spec.activeCount;
  const int64_t packedQ = linalg::packed_size(q);
  const int64_t cross = static_cast<int64_t>(p) * q;
  CfPool* pool = state->instancePool;
  // One block holds packed I, then C, then the solved t. For p = 3 and q = 2 that is 3 + 6 + 6 =
  // 15 doubles, with C at offset 3 and t at offset 9.
  const int64_t count = packedQ + 2 * cross;
  double* block = host::allocateArray<double>(pool, count > 0 ? count : 1);
  auto* pivots = host::allocateArray<int32_t>(pool, q > 0 ? q : 1);
  if (block == nullptr || pivots == nullptr) {
    if (block != nullptr) host::freeBlock(pool, block);
    return core::Status(CLUSTMSG_NOMEMORY);
  }
  double* information = block;
  double* c = information + packedQ;
  double* t = c + cross;
  for (int32_t i = 0; i < state->firstView.threadCount; ++i) {
    const core::WorkerSlot& slot = state->workerSlots[i];
    const WorkerAccumulators* acc = slot.accumulators;
    // A slot without dropout scores is passed over, so its information and cross sums are not
    // touched. Going through the slots in a fixed order keeps the order of addition the same for a
    // given partition.
    if (!slot.active || acc == nullptr || acc->missScore == nullptr) continue;
    for (int64_t j = 0; j < packedQ; ++j) information[j] += acc->missInformation[j];
    for (int64_t j = 0; j < cross; ++j) c[j] += acc->missCross[j];
  }
  // A singular dropout information leaves the unadjusted middle matrix.
  if (solveInformation(state, information, c, p, q, t, pivots)) {
    double* meat = est.results->meat;
    // The product is symmetric, so the lower triangle is enough. With q = 1, I = 4 and C = (2,
    // 4)', t is (0.5, 1), and the amounts taken off are 1 at (0,0), 2 at (1,0) and 4 at (1,1).
    for (int32_t j = 0; j < p; ++j) {
      for (int32_t k = 0; k <= j; ++k) {
        double sum = 0.0;
        for (int32_t m = 0; m < q; ++m) sum += c[j * q + m] * t[static_cast<int64_t>(m) * p + k];
        meat[linalg::packed_index(j, k)] -= sum;
      }
    }
  }
  host::freeBlock(pool, block);
  host::freeBlock(pool, pivots);
  return core::Status::ok();
}

}  // namespace

core::Status fitDropoutModel(FitState* state) {
  EstimationState& est = state->estimation;
  const bool hadScale = est.hasScale;
  selectComponent(state, 1);
  core::Status status = fitOnMissingnessView(state);
  // The weights pass runs while component 1 is still selected, and after a successful fit only. A
  // missWeighting of 2 picks subject weights; any other value picks observation weights.
  if (status.isOk()) {
    const TaskCode weights = state->options->missWeighting == 2 ? TaskCode::kSubjectWeights
                                                                : TaskCode::kObservationWeights;
    status = runTask(state, weights);
    if (status.failed()) status = passFailure(state, status);
  }
  // Reached on failure as well, which is why errors above are kept in status instead of returned
  // at once: the caller must get component 0 and its scale flag back either way.
  selectComponent(state, 0);
  est.hasScale = hadScale;
  return status;
}

core::Status weightedFinalCovariance(FitState* state) {
  CLUSTFIT_RETURN_IF_ERROR(runTask(state, TaskCode::kMissingnessInformation));
  // The order matters: the slots' sums must be folded into the middle matrix before the adjustment
  // subtracts from it, and finalCovariance must come last so that it uses the adjusted matrix. The
  // fold is given the covariance task code although the pass just run was the missingness one.
  foldScoreSums(state, TaskCode::kCovariance);
  CLUSTFIT_RETURN_IF_ERROR(adjustMeat(state));
  return finalCovariance(state);
}

}  // namespace clustfit::estimation
