// Block allocation of tree nodes and links: items are handed out from zero-filled blocks taken
// from the node pool, so a cluster or a pattern costs no allocation of its own. The first block
// holds kBlockItems items; each further block of a cursor twice as many as the one before, up
// to a few megabytes.
#pragma once

#include <cstdint>

#include "engine/core/intake_state.h"
#include "include/clustfit/kernel.h"

namespace clustfit::intake {

// Sets the cursor up for items of `itemBytes` (rounded up to 8) with no block yet.
void initBlockCursor(BlockCursor* cursor, int64_t itemBytes);

// The next zero-filled item, taking a fresh block from `pool` when the current one is used up
// (or there is none); none when the block cannot be allocated. Items never move.
void* takeBlockItem(CfPool* pool, BlockCursor* cursor);

// The node pool, created on first need; none when it cannot be created.
CfPool* ensureNodePool(IntakeState* intake);

// The subject tree's pool, likewise.
CfPool* ensureSubjectPool(IntakeState* intake);

}  // namespace clustfit::intake
