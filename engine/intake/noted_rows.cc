// Noted rows: the workers' shares are written on a host thread group, the first share on the
// calling thread; without a group every share is written on the calling thread.
#include "engine/intake/noted_rows.h"

#include <algorithm>
#include <cstring>

#include "engine/host/services.h"
#include "engine/intake/intake_internal.h"
#include "engine/intake/passed_rows.h"
#include "include/clustfit/ext_threadgroup.h"

namespace clustfit::intake {
namespace {

// One worker's share of the noted rows.
struct Share {
  core::WorkerSlot* slot;
  const NotedRow* first;
  int64_t count;
  const RecordHolder* intake;
  const uint8_t* intakeRows;
  int64_t rowBytes;
  int32_t positionCell;  // -1 when the row carries its own position
  int32_t status;
};

void writeShare(Share* share) {
  core::WorkerSlot* slot = share->slot;
  double* row = slot->rowBuffer;
  const auto bytes = static_cast<size_t>(share->rowBytes);
  if (share->count < 1) return;
  PassedRows passed(share->intake, share->first[0].rowIndex);
  for (int64_t i = 0; i < share->count; ++i) {
    const NotedRow& noted = share->first[i];
    std::memcpy(row, share->intakeRows + noted.rowIndex * share->rowBytes, bytes);
    passed.passed(noted.rowIndex);
    if (share->positionCell >= 0) storeInt64Cell(row + share->positionCell, noted.position);
    if (slot->recordFile->recordWrite(slot->recordFile, slot->recordHandle, row) != 0) {
      share->status = -1;
      return;
    }
    ++slot->rowCount;
  }
}

void writeShareRoutine(void* /*groupArgument*/, void* taskArgument) {
  writeShare(static_cast<Share*>(taskArgument));
}

// Writes shares[1..count) on a thread group and shares[0] here. False when no group could be
// had; nothing is written then.
bool writeOnGroup(Share* shares, int32_t count) {
  CfThreadGroupExtension* extension = host::loadThreadGroupExtension();
  if (extension == nullptr) return false;
  CfThreadGroupParams params{};
  params.threadCount = count - 1;
  params.maxThreadCount = count - 1;
  params.mode = 1;
  params.routine = &writeShareRoutine;
  params.flags = host::kEngineThreadFlags;
  CfThreadGroup* group = extension->createThreadGroup(extension, &params);
  CfEvent* done = group != nullptr ? host::createEvent() : nullptr;
  if (done == nullptr) {
    if (group != nullptr) group->release(group);
    extension->release(extension);
    return false;
  }
  int32_t submitted = 1;
  while (submitted < count && group->submit(group, &shares[submitted], 0, 0, 0) == 0) {
    ++submitted;
  }
  writeShare(&shares[0]);
  // Shares the group did not take are written here.
  for (int32_t i = submitted; i < count; ++i) writeShare(&shares[i]);
  if (group->notifyWhenDone(group, done) == 0) {
    CfEvent* const events[1] = {done};
    host::waitForAll(1, events);
  }
  // Stopping finishes whatever is still pending, so no share outlives this call.
  group->stop(group, 0, 0, 0);
  group->release(group);
  host::releaseObject(done);
  extension->release(extension);
  return true;
}

}  // namespace

bool beginNotedRows(core::FitState* state, int64_t capacity, NotedRows* noted) {
  *noted = NotedRows{};
  noted->rows = allocateArray<NotedRow>(state, capacity);
  noted->capacity = noted->rows != nullptr ? capacity : 0;
  return noted->rows != nullptr;
}

int32_t writeNotedRows(core::FitState* state,
                       const NotedRows& noted,
                       const RecordHolder& intake,
                       const uint8_t* intakeRows) {
  const int64_t rowBytes = intake.rowBytes;
  const int32_t n = state->firstView.threadCount;
  const FitOptions* options = state->options;
  Share* shares = allocateArray<Share>(state, n);
  if (shares == nullptr) return reportNoMemory(state, kDataError);
  int64_t next = 0;
  for (int32_t i = 0; i < n; ++i) {
    core::WorkerSlot* slot = &state->workerSlots[i];
    const int64_t left = noted.count - next;
    const int64_t count =
        i == n - 1 ? left : std::clamp<int64_t>(slot->rowTarget - slot->rowCount, 0, left);
    shares[i] = Share{slot,
                      noted.rows + next,
                      count,
                      &intake,
                      intakeRows,
                      rowBytes,
                      options->withinEffect ? -1 : options->layout.colPosition,
                      0};
    next += count;
  }
  if (n < 2 || !writeOnGroup(shares, n)) {
    for (int32_t i = 0; i < n; ++i) writeShare(&shares[i]);
  }
  bool written = true;
  for (int32_t i = 0; i < n; ++i) written = written && shares[i].status == 0;
  freeArray(state, shares);
  return written ? 0 : reportNoMemory(state, kDataError);
}

void endNotedRows(core::FitState* state, NotedRows* noted) {
  freeArray(state, noted->rows);
  *noted = NotedRows{};
}

}  // namespace clustfit::intake
