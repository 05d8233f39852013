// Node blocks: items are zero-filled, 8-aligned, never shared and never moved, however many a
// tree takes; blocks start at kBlockItems items and double up to a few megabytes.
#include "engine/intake/node_blocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/host/kernel_access.h"
#include "engine/host/services.h"
#include "hostkernel/kernel_object.h"

namespace clustfit::intake {
namespace {

TEST(NodeBlocks, ItemsAreDistinctZeroedAndKeepTheirContents) {
  const KernelObject* saved = host::hostKernel();
  host::setHostKernel(kernel::kernelObject());
  CfPool* pool = host::createPool(host::PoolKind::kDefault, nullptr, u"node blocks test");
  ASSERT_NE(pool, nullptr);
  for (const int64_t itemBytes : {int64_t{36}, int64_t{40}, int64_t{104}}) {
    SCOPED_TRACE("item bytes " + std::to_string(itemBytes));
    BlockCursor cursor{};
    initBlockCursor(&cursor, itemBytes);
    const int64_t stride = (itemBytes + 7) / 8 * 8;
    EXPECT_EQ(cursor.itemBytes, stride);
    EXPECT_EQ(cursor.blockItems, kBlockItems);
    // Enough items for the blocks to reach their largest size and take several of it.
    const int64_t count = 300000;
    std::vector<uint8_t*> items;
    std::vector<int32_t> blockSizes;
    for (int64_t i = 0; i < count; ++i) {
      auto* item = static_cast<uint8_t*>(takeBlockItem(pool, &cursor));
      ASSERT_NE(item, nullptr);
      if (cursor.used == 1) blockSizes.push_back(cursor.blockItems);
      ASSERT_EQ(reinterpret_cast<uintptr_t>(item) % 8, 0u);
      ASSERT_TRUE(std::all_of(item, item + stride, [](uint8_t b) { return b == 0; }));
      std::fill(item, item + stride, static_cast<uint8_t>(i % 251 + 1));
      items.push_back(item);
    }
    // Every item still holds what was written into it: none overlaps another.
    for (int64_t i = 0; i < count; ++i) {
      const uint8_t expected = static_cast<uint8_t>(i % 251 + 1);
      ASSERT_TRUE(
          std::all_of(items[i], items[i] + stride, [expected](uint8_t b) { return b == expected; }))
          << "item " << i;
    }
    ASSERT_GE(blockSizes.size(), 3u);
    EXPECT_EQ(blockSizes[0], kBlockItems);
    const int64_t largest = (int64_t{4} << 20) / stride;
    for (size_t b = 1; b < blockSizes.size(); ++b) {
      EXPECT_EQ(blockSizes[b], std::min(2 * int64_t{blockSizes[b - 1]}, largest)) << "block " << b;
    }
    EXPECT_EQ(blockSizes.back(), largest);
  }
  host::releaseObject(pool);
  host::setHostKernel(saved);
}

}  // namespace
}  // namespace clustfit::intake
