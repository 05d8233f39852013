// Node and link blocks from the node pool.
#include "engine/intake/node_blocks.h"

#include "engine/host/services.h"

namespace clustfit::intake {

void initBlockCursor(BlockCursor* cursor, int64_t itemBytes) {
  cursor->block = nullptr;
  cursor->used = 0;
  cursor->blockItems = kBlockItems;
  // Tree nodes keep their tag bits in the low bits of link words, so items stay 8-aligned.
  cursor->itemBytes = (itemBytes + 7) / 8 * 8;
}

void* takeBlockItem(CfPool* pool, BlockCursor* cursor) {
  if (cursor->block == nullptr || cursor->used >= cursor->blockItems) {
    if (!host::hostPresent() || pool == nullptr) return nullptr;
    auto* block = static_cast<uint8_t*>(
        host::allocateZeroed(pool, static_cast<uint64_t>(cursor->blockItems * cursor->itemBytes)));
    if (block == nullptr) return nullptr;
    cursor->block = block;
    cursor->used = 0;
  }
  return cursor->block + cursor->itemBytes * cursor->used++;
}

CfPool* ensureNodePool(IntakeState* intake) {
  if (intake->nodePool == nullptr) {
    if (!host::hostPresent()) return nullptr;
    intake->nodePool =
        host::createPool(host::PoolKind::kDefault, nullptr, u"clustfit pool for qveavl nodes");
  }
  return intake->nodePool;
}

}  // namespace clustfit::intake
