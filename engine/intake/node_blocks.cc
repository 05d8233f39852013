// Node and link blocks from the node pool.
#include "engine/intake/node_blocks.h"

#include <algorithm>

#include "engine/host/services.h"

namespace clustfit::intake {
namespace {

constexpr int64_t kLargestBlockBytes = int64_t{4} << 20;

}  // namespace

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
    // A tree that outgrows its block doubles the next one, up to blocks of a few megabytes:
    // the pool gives those huge pages, where a million small blocks would each fault in page
    // by page. Small trees keep their small blocks.
    if (cursor->block != nullptr) {
      const auto largest = static_cast<int32_t>(kLargestBlockBytes / cursor->itemBytes);
      cursor->blockItems = std::max(cursor->blockItems, std::min(2 * cursor->blockItems, largest));
    }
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

CfPool* ensureSubjectPool(IntakeState* intake) {
  if (intake->subjectPool == nullptr) {
    if (!host::hostPresent()) return nullptr;
    intake->subjectPool =
        host::createPool(host::PoolKind::kDefault, nullptr, u"clustfit pool for subject nodes");
  }
  return intake->subjectPool;
}

}  // namespace clustfit::intake
