// Alpha is refreshed by one Newton step per alternation, from the score and information of the
// logistic regressions of each pair's earlier row on its later one; the step is kept for the
// convergence test, as the scoring update keeps beta's.
#include "engine/estimation/alr_alternation.h"

#include <algorithm>
#include <cstring>

#include "engine/core/message_reporting.h"
#include "engine/estimation/alr_covariance.h"
#include "engine/estimation/components.h"
#include "engine/estimation/gee_iteration.h"
#include "engine/host/message_codes.h"
#include "engine/linalg/bunch_kaufman.h"
#include "engine/linalg/packed.h"
#include "engine/workers/task_table.h"

namespace clustfit::estimation {
namespace {

using core::FitState;
using workers::LogOddsRatioSums;

void addInto(double* sum, const double* term, int64_t n) {
  for (int64_t j = 0; j < n; ++j) sum[j] += term[j];
}

// Slot 0's log odds ratio sums, or none.
LogOddsRatioSums* firstSums(FitState* state) {
  const workers::WorkerAccumulators* acc = state->workerSlots[0].accumulators;
  return acc != nullptr ? acc->logOddsRatio : nullptr;
}

// The log odds ratio sums of every other active slot, in slot order.
template <typename Add>
void forOtherSums(FitState* state, Add&& add) {
  for (int32_t i = 1; i < state->firstView.threadCount; ++i) {
    const core::WorkerSlot& slot = state->workerSlots[i];
    if (!slot.active || slot.accumulators == nullptr) continue;
    if (const LogOddsRatioSums* sums = slot.accumulators->logOddsRatio) add(*sums);
  }
}

int64_t positionPairs(const FitState* state) {
  const int64_t d = state->options->corrDim;
  return d * (d - 1) / 2;
}

// Whether the user's pair design rows cover what the fit reads: every position pair for
// structure 4; whole blocks of every position pair for structure 5.
bool pairRowsComplete(const FitState* state) {
  const FitOptions& options = *state->options;
  if (options.logorType != 4 && options.logorType != 5) return true;
  core::TaskInputs rows{};
  pairRowInputs(state, &rows);
  const int64_t pairs = positionPairs(state);
  if (pairs == 0) return true;
  if (rows.pairRows == nullptr || rows.pairRowDoubles < options.corrParam) return false;
  if (options.logorType == 4) return rows.pairRowCount >= pairs;
  return rows.pairRowDoubles > options.corrParam && rows.pairRowCount >= pairs &&
         rows.pairRowCount % pairs == 0;
}

// Structure 5: each worker's pair cursor starts at the block of its first cluster. The
// partition gives the workers whole subjects in subject-level order, so a worker's first
// subject level is the count of subjects given to the workers before it; its block is the
// first whose subject level (each row's first cell) is not below that.
void setFirstClusterOrdinals(FitState* state) {
  const FitOptions& options = *state->options;
  const int64_t pairs = positionPairs(state);
  if (options.logorType != 5 || pairs == 0) return;
  core::TaskInputs rows{};
  pairRowInputs(state, &rows);
  const int64_t blocks = rows.pairRowCount / pairs;
  const int64_t blockCells = pairs * rows.pairRowDoubles;
  int64_t firstSubject = 0;
  for (int32_t i = 0; i < state->firstView.threadCount; ++i) {
    core::WorkerSlot& slot = state->workerSlots[i];
    int64_t lo = 0;
    int64_t hi = blocks;
    while (lo < hi) {
      const int64_t mid = lo + (hi - lo) / 2;
      if (rows.pairRows[mid * blockCells] < static_cast<double>(firstSubject)) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    slot.firstClusterOrdinal = lo;
    firstSubject += slot.clusterShare;
  }
}

}  // namespace

void pairRowInputs(const FitState* state, core::TaskInputs* inputs) {
  const FitOptions& options = *state->options;
  const intake::IntakeState& intake = state->intake;
  inputs->pairRows = nullptr;
  inputs->pairRowCount = 0;
  inputs->pairRowDoubles = 0;
  if (options.logorType == 4 && options.userPairValues != nullptr) {
    // Pushed rows carry their own width; the options' matrix has two positions per row.
    const bool pushed = options.userPairValues == intake.orderedPairRows;
    const int32_t width = pushed ? intake.pairRowDoubles : options.corrParam + 2;
    if (width < 1) return;
    inputs->pairRows = options.userPairValues;
    inputs->pairRowDoubles = width;
    inputs->pairRowCount = options.userPairCount / width;
  } else if (options.logorType == 5 && intake.orderedPairRows != nullptr) {
    inputs->pairRows = intake.orderedPairRows;
    inputs->pairRowDoubles = intake.pairRowDoubles;
    inputs->pairRowCount = intake.pairRowCount;
  }
}

bool fitsLogOddsRatios(const FitState* state) {
  return state->estimation.gee.corrType == CLUSTFIT_CORR_LOGOR;
}

int32_t oddsRatioRegressionCount(const FitState* state) {
  return updatedParameterCount(state->estimation);
}

core::Status prepareLogOddsRatios(FitState* state) {
  EstimationState& est = state->estimation;
  GeeState& gee = est.gee;
  EstimatesRecord& estimates = *est.estimates;
  const int32_t q = state->options->corrParam;
  const int32_t p = oddsRatioRegressionCount(state);
  const int32_t n = p + q;
  const int64_t packedN = linalg::packed_size(n);
  const int64_t work = alphaCovarianceWorkSize(p, q);
  const bool ok =
      q > 0 && ensureBuffer(state, gee.alphaStep, gee.alphaStepCapacity, q) &&
      ensureBuffer(state, gee.alphaWork, gee.alphaWorkCapacity, work) &&
      ensureBuffer(state, gee.alphaPivots, gee.alphaPivotsCapacity, q) &&
      ensureBuffer(
          state, estimates.empiricalCovariance, estimates.empiricalCovarianceCapacity, packedN) &&
      ensureBuffer(
          state, estimates.empiricalStandardErrors, estimates.empiricalStandardErrorsCapacity, n);
  if (!ok) return core::Status(CLUSTMSG_NOMEMORY);
  if (!pairRowsComplete(state)) {
    core::reportMessage(state, CLUSTFIT_SEVERITY_ERROR, CLUSTMSG_ERROR_LOGOR_UPDATE);
    return core::kAlreadyReported;
  }
  setFirstClusterOrdinals(state);
  gee.logOddsRatioCount = q;
  for (int32_t l = 0; l < q; ++l) gee.alphaStep[l] = 0.0;
  gee.alphaInformation = nullptr;
  gee.alphaBetaCross = nullptr;
  gee.jointMeat = nullptr;
  // The binary and multinomial variances are fully specified: no scale is estimated.
  est.results->geeScale = 1.0;
  return core::Status::ok();
}

void startLogOddsRatios(FitState* state) {
  const FitOptions* options = state->options;
  double* alpha = state->estimation.estimates->logOddsRatios;
  const int32_t q = options->corrParam;
  for (int32_t l = 0; l < q; ++l) alpha[l] = 0.01;
  if (options->initialCorrValues == nullptr) return;
  const int32_t given = std::min(q, options->initialCorrCount);
  for (int32_t l = 0; l < given; ++l) alpha[l] = options->initialCorrValues[l];
}

core::Status foldAlphaUpdate(FitState* state, int32_t status) {
  EstimationState& est = state->estimation;
  GeeState& gee = est.gee;
  const int32_t q = state->options->corrParam;
  const int64_t packed = linalg::packed_size(q);
  LogOddsRatioSums* sums = firstSums(state);
  if (sums == nullptr) return core::Status(status != 0 ? status : CLUSTFIT_HOST_INVALID);
  forOtherSums(state, [&](const LogOddsRatioSums& other) {
    addInto(sums->alphaScore, other.alphaScore, q);
    addInto(sums->alphaInformation, other.alphaInformation, packed);
  });
  if (status != 0) return core::Status(status);
  double* work = gee.alphaWork;
  std::memcpy(work, sums->alphaInformation, sizeof(double) * static_cast<size_t>(packed));
  if (linalg::bk_factor(q, est.singularTolerance, nullptr, work, gee.alphaPivots) > 0) {
    core::reportMessage(state, CLUSTFIT_SEVERITY_ERROR, CLUSTMSG_ERROR_LOGOR_UPDATE);
    return core::kAlreadyReported;
  }
  double* delta = gee.alphaStep;
  std::memcpy(delta, sums->alphaScore, sizeof(double) * static_cast<size_t>(q));
  linalg::bk_solve(q, 1, 1, work, delta, gee.alphaPivots);
  double* alpha = est.estimates->logOddsRatios;
  for (int32_t l = 0; l < q; ++l) alpha[l] += delta[l];
  return core::Status::ok();
}

void foldLogOddsRatioSums(FitState* state) {
  GeeState& gee = state->estimation.gee;
  const int32_t q = state->options->corrParam;
  const int32_t p = oddsRatioRegressionCount(state);
  LogOddsRatioSums* sums = firstSums(state);
  gee.alphaInformation = nullptr;
  gee.alphaBetaCross = nullptr;
  gee.jointMeat = nullptr;
  if (sums == nullptr) return;
  forOtherSums(state, [&](const LogOddsRatioSums& other) {
    addInto(sums->alphaInformation, other.alphaInformation, linalg::packed_size(q));
    addInto(sums->alphaBetaCross, other.alphaBetaCross, static_cast<int64_t>(q) * p);
    addInto(sums->jointMeat, other.jointMeat, linalg::packed_size(p + q));
  });
  gee.alphaInformation = sums->alphaInformation;
  gee.alphaBetaCross = sums->alphaBetaCross;
  gee.jointMeat = sums->jointMeat;
}

bool logOddsRatiosConverged(const FitState* state, double c) {
  const double* alpha = state->estimation.estimates->logOddsRatios;
  const double* delta = state->estimation.gee.alphaStep;
  for (int32_t l = state->options->corrParam - 1; l >= 0; --l) {
    if (!parameterConverged(alpha[l], delta[l], c)) return false;
  }
  return true;
}

}  // namespace clustfit::estimation
