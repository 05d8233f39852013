// Worker targets, buffers, row views and record files.
#include "engine/intake/worker_partition.h"

#include <algorithm>
#include <cstring>

#include "engine/host/services.h"
#include "engine/intake/intake_internal.h"

namespace clustfit::intake {
namespace {

using core::FitState;
using core::RowView;
using core::WorkerSlot;

// Splits the rows among the workers and writes them to one record file per worker.
// partitionWorkers has to run first: it sets the targets, then buffers and views, then opens the
// files, whose block size depends on the target. sendRow appends each row to the slot under the
// sink's cursor, and finishWorkerFiles records whether a worker's rows all stayed in memory. The
// slots in FitState carry the state between these calls. The layout in the options must be filled
// beforehand, because the views are pointers computed from its columns.
double* allocateDoubles(WorkerSlot* slot, int64_t count) {
  // A zero count, such as a model with no design columns, still requests one double, so callers
  // can treat null purely as a failed allocation.
  const int64_t items = count > 0 ? count : 1;
  return static_cast<double*>(
      host::allocateZeroed(slot->workPool, static_cast<uint64_t>(items) * sizeof(double)));
}

// The work pool (kept across runs until reset), a fresh recovery point and the row buffer.
bool prepareWorkerBuffers(WorkerSlot* slot, int64_t rowBytes) {
  if (slot->workPool == nullptr) {
    slot->workPool = host::createPool(host::PoolKind::kZeroFilled, nullptr, u"WORKPOOL");
    if (slot->workPool == nullptr) return false;
  }
  // The pool outlives a run, so the previous run's recovery point is given back before a zeroed
  // one replaces it.
  if (slot->recoveryPoint != nullptr) host::freeBlock(slot->workPool, slot->recoveryPoint);
  slot->recoveryPoint =
      static_cast<CfRecoveryPoint*>(host::allocateZeroed(slot->workPool, sizeof(CfRecoveryPoint)));
  slot->rowBuffer = allocateDoubles(slot, rowBytes / 8);
  return slot->recoveryPoint != nullptr && slot->rowBuffer != nullptr;
}

// View 0 reads the response model's cells, view 1 the missingness model's; absent columns
// read the views' default cells (weight 1, frequency 1, offset 0).
bool pointRowViews(const FitState* state, WorkerSlot* slot) {
  const CfRowLayout& layout = state->options->layout;
  double* row = slot->rowBuffer;
  // Column 0 belongs to the design row, so it stands for an absent cell and yields null rather
  // than a pointer to the first design value.
  auto cell = [row](int32_t column) -> double* { return column > 0 ? row + column : nullptr; };

  RowView& view = slot->rowViews[0];
  view = RowView{};
  view.defaultWeight = 1.0;
  view.defaultFrequency = 1.0;
  view.defaultOffset = 0.0;
  // The view points into itself here and for absent weight, frequency and offset, so it must stay
  // in its slot: a copied view would still refer to the original's cells.
  view.linearPredictor = &view.defaultLinearPredictor;
  view.design = row;
  // Added directly, without the test for 0, because the response is present in every layout.
  view.response = row + layout.colResponse;
  view.subjectKey = cell(layout.colSubject);
  view.position = cell(layout.colPosition);
  view.pairA = cell(layout.colPairA);
  view.pairB = cell(layout.colPairB);
  view.weight = layout.colWeight > 0 ? row + layout.colWeight : &view.defaultWeight;
  view.frequency = layout.colFreq > 0 ? row + layout.colFreq : &view.defaultFrequency;
  view.trials = cell(layout.colTrials);
  view.offset = layout.colOffset > 0 ? row + layout.colOffset : &view.defaultOffset;
  view.scratch = allocateDoubles(slot, layout.designColumns);
  slot->rowView = &view;
  if (view.scratch == nullptr) return false;
  // Without a missingness model view 1 is left as it was, and so is unusable for this run.
  if (!state->options->missModel) return true;

  view.missingResponse = cell(layout.colMissFlag);
  RowView& miss = slot->rowViews[1];
  miss = RowView{};
  miss.defaultWeight = 1.0;
  miss.defaultFrequency = 1.0;
  miss.defaultOffset = 0.0;
  miss.linearPredictor = &miss.defaultLinearPredictor;
  miss.design = row + layout.colMissDesign;
  miss.response = row + layout.colMissResponse;
  // The missingness view's flag is the risk flag: nonzero rows are outside the risk set.
  miss.missingResponse = cell(layout.colRiskFlag);
  miss.subjectKey = view.subjectKey;
  miss.position = view.position;
  miss.frequency = layout.colFreq > 0 ? row + layout.colFreq : &miss.defaultFrequency;
  miss.weight = layout.colWeight > 0 ? row + layout.colWeight : &view.defaultWeight;
  miss.offset = &view.defaultOffset;
  miss.scratch = allocateDoubles(slot, layout.missDesignColumns);
  return miss.scratch != nullptr;
}

int32_t withinLevelCount(const FitState* state) {
  const CfModelObject* repeated = state->repeatedModel;
  // The within effect is read from index 1, so the model needs at least two effects; otherwise the
  // count is 0.
  if (!state->options->withinEffect || repeated == nullptr || repeated->effectCount < 2) return 0;
  return repeated->effects[1].levelCount;
}

// Targets of every worker; with a subject effect whole subjects in subject-level order.
void assignTargets(FitState* state, int64_t rows) {
  FitOptions* options = state->options;
  const IntakeState& intake = state->intake;
  const int32_t n = state->firstView.threadCount;
  // Rounds up, so the last worker never gets more than the others when rows are split singly: 10
  // rows for 3 workers give 4, 4 and 2.
  const int64_t target = (rows + n - 1) / n;
  const int32_t withinLevels = withinLevelCount(state);
  auto noteClusterSize = [&](int32_t count) {
    // With a within effect the size is the level count, whatever the subject's row count;
    // otherwise it grows to the largest count seen.
    options->layout.maxClusterSize =
        options->withinEffect ? withinLevels : std::max(options->layout.maxClusterSize, count);
  };
  int64_t nextSubject = 0;
  int64_t given = 0;
  for (int32_t i = 0; i < n; ++i) {
    WorkerSlot* slot = &state->workerSlots[i];
    slot->rowTarget = 0;
    slot->clusterShare = 0;
    if (i == n - 1) {
      // The last worker takes the remainder. Rounding up can give out too much before it: 5 rows
      // for 4 workers give 2, 2, 2, and 5 - 6 is clamped to 0.
      slot->rowTarget = std::max<int64_t>(rows - given, 0);
      if (options->repeated) {
        slot->clusterShare = intake.clusterRowCountSize - nextSubject;
        while (nextSubject < intake.clusterRowCountSize) {
          noteClusterSize(intake.clusterRowCounts[nextSubject++]);
        }
      }
    } else if (!options->repeated) {
      slot->rowTarget = target;
    } else {
      // The target is tested before a subject is added, so a worker may exceed it but never splits
      // a subject. With counts 3, 3, 2, 2 and 3 workers the target is 4: the first takes 6 rows,
      // the second 4 and the last none.
      while (nextSubject < intake.clusterRowCountSize && slot->rowTarget < target) {
        const int32_t count = intake.clusterRowCounts[nextSubject++];
        slot->rowTarget += count;
        ++slot->clusterShare;
        noteClusterSize(count);
      }
    }
    given += slot->rowTarget;
  }
  // Positions count a subject's unused rows too: the working correlation must reach the
  // largest position a used row occupies, not only the largest number of used rows.
  if (options->repeated && !options->withinEffect) {
    options->layout.maxClusterSize =
        std::max(options->layout.maxClusterSize, intake.totals.positionSpan);
  }
}

// A fresh stream of the worker's record file.
bool openWorkerFile(const FitState* state, WorkerSlot* slot, int64_t rowBytes) {
  CfRecordExtension* extension = state->recordExtension;
  if (slot->recordFile == nullptr && extension != nullptr) {
    slot->recordFile = extension->createRecordFile(extension, 0);
  }
  if (slot->recordHandle == nullptr) {
    slot->rowCount = 0;
    // A target of 1200 gives blocks of 500 rows, a target of 120 a single block of 120.
    slot->rowsPerBlock = std::min(slot->rowTarget, kWorkerRowsPerBlock);
    if (slot->recordFile != nullptr) {
      // The row target is known: the file's block is sized for it once.
      const CfRecordParams params{rowBytes, slot->rowsPerBlock, 1, {slot->rowTarget, 0, 0}};
      slot->recordHandle = slot->recordFile->recordOpen(slot->recordFile, &params);
    }
  }
  return slot->recordHandle != nullptr;
}

}  // namespace

// The slots and at least one worker are required before assignTargets, which divides by the worker
// count. Files are opened in a second loop, so a failed buffer allocation returns before this call
// has opened any.
int32_t partitionWorkers(FitState* state, int64_t rows, int64_t rowBytes) {
  const int32_t n = state->firstView.threadCount;
  if (n < 1 || state->workerSlots == nullptr) return reportNoMemory(state, kDataError);
  assignTargets(state, rows);
  for (int32_t i = 0; i < n; ++i) {
    WorkerSlot* slot = &state->workerSlots[i];
    if (!prepareWorkerBuffers(slot, rowBytes) || !pointRowViews(state, slot)) {
      return reportNoMemory(state, kDataError);
    }
  }
  for (int32_t i = 0; i < n; ++i) {
    if (!openWorkerFile(state, &state->workerSlots[i], rowBytes)) {
      return reportNoMemory(state, kDataError);
    }
  }
  return 0;
}

WorkerSink workerSink(FitState* state, int64_t rowBytes) {
  return WorkerSink{state->workerSlots, state->firstView.threadCount, 0, rowBytes};
}

int32_t sendRow(FitState* state, WorkerSink* sink, const double* row) {
  // A loop rather than a single step, because workers with a target of 0 have to be passed over
  // too. The cursor stops at the last worker, which takes all remaining rows. Subjects stay whole
  // only if rows arrive in the subject order used for the targets.
  while (sink->current < sink->slotCount - 1 &&
         sink->slots[sink->current].rowCount >= sink->slots[sink->current].rowTarget) {
    ++sink->current;
  }
  WorkerSlot* slot = &sink->slots[sink->current];
  // The record file copies the row itself.
  if (slot->recordFile->recordWrite(slot->recordFile, slot->recordHandle, row) != 0) {
    return reportNoMemory(state, kDataError);
  }
  // Counted only after a successful write, since this count decides when the cursor moves on.
  ++slot->rowCount;
  return 0;
}

int32_t finishWorkerFiles(FitState* state) {
  for (int32_t i = 0; i < state->firstView.threadCount; ++i) {
    WorkerSlot* slot = &state->workerSlots[i];
    CfRecordFile* file = slot->recordFile;
    int64_t written = 0;
    int64_t held = 0;
    file->recordQuery(file, slot->recordHandle, CLUSTFIT_RECORD_ROWS_WRITTEN, &written, 0);
    file->recordQuery(file, slot->recordHandle, CLUSTFIT_RECORD_ROWS_IN_MEMORY, &held, 0);
    // Fewer rows held than written means some left memory, so the file must be finished. A worker
    // without rows compares 0 with 0 and is marked as in memory.
    if (held < written) {
      if (file->recordFinish(file, slot->recordHandle) != 0) {
        return reportNoMemory(state, kDataError);
      }
      slot->inMemory = 0;
    } else {
      slot->inMemory = 1;
    }
  }
  return 0;
}

}  // namespace clustfit::intake
