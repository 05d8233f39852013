// The flat form of a slot's sums. The layout per pass follows the fold's reading order:
//   likelihood constant   the data-only log-likelihood terms (1)
//   starting values       the cross products of the augmented design (packed c + 1)
//   objective             log likelihood and its compensation, Pearson, deviance, fault flag (5)
//   gradient, Hessian     the five, then the gradient (k) and for the Hessian its packed k
//   correlation moments   lag sums (d), cross sums and pair counts (packed d each), then A, B, N,
//                         W, Q and K
//   GEE update, independence information, covariance
//                         U (p), H and M (packed p each), the quasi-likelihood sum
//   mean-range check      nothing: its status is all
#include "engine/estimation/slot_sums.h"

#include <cstring>
#include <initializer_list>

#include "engine/estimation/task_posting.h"
#include "engine/host/message_codes.h"
#include "engine/host/services.h"
#include "engine/linalg/packed.h"
#include "include/clustfit/status.h"

namespace clustfit::estimation {
namespace {

using core::FitState;
using core::WorkerSlot;
using workers::TaskCode;
using workers::WorkerAccumulators;

constexpr int64_t kLikelihoodScalars = 5;
constexpr int64_t kMomentScalars = 6;

// Copies between the flat array and the slot's members in one direction, so that export and
// import cannot disagree about the layout.
class Cursor {
 public:
  Cursor(double* flat, bool toFlat) : flat_(flat), toFlat_(toFlat) {}
  void values(double* member, int64_t count) {
    if (count <= 0) return;
    const size_t bytes = sizeof(double) * static_cast<size_t>(count);
    if (toFlat_) {
      std::memcpy(flat_ + at_, member, bytes);
    } else {
      std::memcpy(member, flat_ + at_, bytes);
    }
    at_ += count;
  }
  void value(double* member) { values(member, 1); }
  void flag(int32_t* member) {
    double cell = *member;
    value(&cell);
    if (!toFlat_) *member = cell != 0.0 ? 1 : 0;
  }

 private:
  double* flat_;
  bool toFlat_;
  int64_t at_ = 0;
};

bool scoreSumsPass(TaskCode code) {
  return code == TaskCode::kGeeUpdate || code == TaskCode::kIndependenceInformation ||
         code == TaskCode::kCovariance;
}

// The members of pass `code` in layout order; false when the slot lacks one of them.
bool walk(const FitState* state, WorkerSlot* slot, TaskCode code, Cursor* cursor) {
  const EstimationState& est = state->estimation;
  WorkerAccumulators* acc = slot->accumulators;
  switch (code) {
    case TaskCode::kMeanRangeCheck:
      return true;
    case TaskCode::kLikelihoodConstant:
      if (slot->rowView->partialSum == nullptr) return false;
      cursor->value(slot->rowView->partialSum);
      return true;
    case TaskCode::kStartingValues: {
      const int64_t size = linalg::packed_size(est.shape->designColumns + 1);
      if (slot->rowView->crossProducts == nullptr || slot->rowView->crossProductCapacity < size) {
        return false;
      }
      cursor->values(slot->rowView->crossProducts, size);
      return true;
    }
    case TaskCode::kObjective:
    case TaskCode::kGradient:
    case TaskCode::kHessian: {
      if (acc == nullptr) return false;
      cursor->value(&acc->objectiveSum);
      cursor->value(&acc->objectiveCompensation);
      cursor->value(&acc->pearsonSum);
      cursor->value(&acc->devianceSum);
      cursor->flag(&slot->faultFlag);
      if (code == TaskCode::kObjective) return true;
      const int32_t k = est.shape->parameterCount;
      if (acc->score == nullptr || acc->scoreCapacity < k) return false;
      cursor->values(acc->score, k);
      if (code == TaskCode::kGradient) return true;
      const int64_t packed = linalg::packed_size(k);
      if (acc->information == nullptr || acc->informationCapacity < packed) return false;
      cursor->values(acc->information, packed);
      return true;
    }
    case TaskCode::kCorrelationMoments: {
      const int32_t d = est.gee.corrDim;
      if (acc == nullptr || acc->geeDimension < d || acc->lagSums == nullptr) return false;
      const int64_t packed = linalg::packed_size(d);
      cursor->values(acc->lagSums, d);
      cursor->values(acc->crossSums, packed);
      cursor->values(acc->pairCounts, packed);
      for (double* member : {&acc->meanSquareSum,
                             &acc->squareSum,
                             &acc->observationCount,
                             &acc->weightSquareSum,
                             &acc->pairCount,
                             &acc->clusterCount}) {
        cursor->value(member);
      }
      return true;
    }
    default:
      break;
  }
  if (!scoreSumsPass(code)) return false;
  const int32_t p = est.spec->activeCount;
  if (acc == nullptr || acc->geeParameters < p || acc->score == nullptr) return false;
  const int64_t packed = linalg::packed_size(p);
  cursor->values(acc->score, p);
  cursor->values(acc->information, packed);
  cursor->values(acc->meat, packed);
  cursor->value(&acc->likelihoodSum);
  return true;
}

// The buffers a pass allocates itself, made for a slot whose worker did not run it.
bool ensureSelfAllocated(FitState* state, WorkerSlot* slot, TaskCode code) {
  if (code == TaskCode::kLikelihoodConstant) {
    if (slot->accumulators == nullptr) {
      slot->accumulators = static_cast<WorkerAccumulators*>(
          host::allocateZeroed(slot->workPool, sizeof(WorkerAccumulators)));
      if (slot->accumulators == nullptr) return false;
    }
    if (slot->rowView->partialSum == nullptr) {
      slot->rowView->partialSum = &slot->accumulators->partialSumCell;
    }
    return true;
  }
  if (code == TaskCode::kStartingValues) {
    const int64_t size = linalg::packed_size(state->estimation.shape->designColumns + 1);
    core::RowView* view = slot->rowView;
    if (view->crossProducts != nullptr && view->crossProductCapacity >= size) return true;
    if (view->crossProducts != nullptr) host::freeBlock(slot->workPool, view->crossProducts);
    view->crossProducts = static_cast<double*>(
        host::allocateZeroed(slot->workPool, static_cast<uint64_t>(size) * sizeof(double)));
    view->crossProductCapacity = view->crossProducts != nullptr ? size : 0;
    return view->crossProducts != nullptr;
  }
  if (code == TaskCode::kIndependenceInformation) {
    // Prepared by the pass itself on a worker; the same buffers as the GEE update's.
    return prepareAccumulators(state, slot, TaskCode::kGeeUpdate).isOk();
  }
  return true;
}

}  // namespace

int64_t slotSumsSize(const FitState* state, TaskCode code) {
  const EstimationState& est = state->estimation;
  switch (code) {
    case TaskCode::kMeanRangeCheck:
      return 0;
    case TaskCode::kLikelihoodConstant:
      return 1;
    case TaskCode::kStartingValues:
      return linalg::packed_size(est.shape->designColumns + 1);
    case TaskCode::kObjective:
      return kLikelihoodScalars;
    case TaskCode::kGradient:
      return kLikelihoodScalars + est.shape->parameterCount;
    case TaskCode::kHessian:
      return kLikelihoodScalars + est.shape->parameterCount +
             linalg::packed_size(est.shape->parameterCount);
    case TaskCode::kCorrelationMoments:
      return est.gee.corrDim + 2 * linalg::packed_size(est.gee.corrDim) + kMomentScalars;
    default:
      break;
  }
  if (!scoreSumsPass(code)) return -1;
  // A small-sample correction adds per-slot sums of its own, not in this form.
  if (code == TaskCode::kCovariance && est.gee.sandwich != 0) return -1;
  if (state->options->corrType == CLUSTFIT_CORR_LOGOR || state->options->missModel) return -1;
  const int32_t p = est.spec->activeCount;
  return p + 2 * linalg::packed_size(p) + 1;
}

core::Status exportSlotSums(const FitState* state,
                            const WorkerSlot& slot,
                            TaskCode code,
                            double* out) {
  if (slotSumsSize(state, code) < 0) return core::Status(CLUSTFIT_HOST_INVALID);
  Cursor cursor(out, /*toFlat=*/true);
  // The walk only reads the slot when copying to the flat form.
  if (!walk(state, const_cast<WorkerSlot*>(&slot), code, &cursor)) {
    return core::Status(CLUSTFIT_HOST_INVALID);
  }
  return core::Status::ok();
}

core::Status importSlotSums(FitState* state, WorkerSlot* slot, TaskCode code, const double* in) {
  if (slotSumsSize(state, code) < 0) return core::Status(CLUSTFIT_HOST_INVALID);
  if (!ensureSelfAllocated(state, slot, code)) return core::Status(CLUSTMSG_NOMEMORY);
  // The walk only reads the flat form when copying into the slot.
  Cursor cursor(const_cast<double*>(in), /*toFlat=*/false);
  if (!walk(state, slot, code, &cursor)) return core::Status(CLUSTFIT_HOST_INVALID);
  return core::Status::ok();
}

}  // namespace clustfit::estimation
