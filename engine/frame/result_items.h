// The values behind the ResultItem codes.
#pragma once

#include <cstdint>

#include "engine/core/fit_state.h"

namespace clustfit::frame {

// Bytes of item `code`, or 0 for a code without a value.
uint64_t resultItemSize(const core::FitState* state, uint32_t code);

// Writes the item's bytes (resultItemSize of them) to `out`; runs the table builder first
// for table items. False when the item has no value now (a failed builder, no table object,
// a reference not yet computed).
bool resultItemValue(core::FitState* state, uint32_t code, void* out);

}  // namespace clustfit::frame
