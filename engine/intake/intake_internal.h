// Helpers shared by the intake units: failure reports, instance-pool arrays, and the integer
// cells of a row (levels and flags are stored as integers inside double cells).
#pragma once

#include <cstdint>
#include <cstring>

#include "engine/core/fit_state.h"
#include "engine/core/message_reporting.h"
#include "engine/host/message_codes.h"
#include "engine/host/services.h"

namespace clustfit::intake {

// Statuses of readObservations and its steps.
inline constexpr int32_t kDataError = -1;
inline constexpr int32_t kResourceFailure = 2;

// Reports CLUSTMSG_NOMEMORY at severity 4 and gives `status`.
inline int32_t reportNoMemory(core::FitState* state, int32_t status) {
  core::reportMessage(state, CLUSTFIT_SEVERITY_ERROR, CLUSTMSG_NOMEMORY);
  return status;
}

// Writes the tree-creation failure text to the instance journal (before CLUSTMSG_NOMEMORY).
inline void writeTreeFailure(core::FitState* state) {
  if (host::hostPresent() && state->journal != nullptr) {
    host::writeJournal(state->journal, u"Unable to create QVEAVL tree", /*length=*/0);
  }
}

// A zero-filled array of `count` items from the instance pool (at least one item, so that an
// empty array is still distinct from a failure); none when memory is short.
template <class T>
T* allocateArray(core::FitState* state, int64_t count) {
  if (!host::hostPresent()) return nullptr;
  const int64_t items = count > 0 ? count : 1;
  return static_cast<T*>(
      host::allocateZeroed(state->instancePool, static_cast<uint64_t>(items) * sizeof(T)));
}

// Gives an instance-pool array back and clears the reference.
template <class T>
void freeArray(core::FitState* state, T*& array) {
  if (array != nullptr && host::hostPresent()) host::freeBlock(state->instancePool, array);
  array = nullptr;
}

// Subject and within-subject levels and positions: int64 in the whole cell.
inline void storeInt64Cell(double* cell, int64_t value) { std::memcpy(cell, &value, 8); }
inline int64_t loadInt64Cell(const double* cell) {
  int64_t value;
  std::memcpy(&value, cell, 8);
  return value;
}

// Pair levels, the missed-visit flag and the risk flag: int32 in the low half of the cell
// (the first four bytes on the little-endian hosts the engine runs on), the high half zero.
inline void storeInt32Cell(double* cell, int32_t value) {
  const int64_t widened = static_cast<uint32_t>(value);
  std::memcpy(cell, &widened, 8);
}
inline int32_t loadInt32Cell(const double* cell) {
  int32_t value;
  std::memcpy(&value, cell, 4);
  return value;
}

}  // namespace clustfit::intake
