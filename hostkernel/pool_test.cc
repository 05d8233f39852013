// Pools: zero-filled blocks, freeing one block, releasing the pool with its blocks (the
// sanitizer build checks that nothing leaks or is freed twice).
#include "hostkernel/pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "hostkernel/kernel_object.h"

namespace clustfit::kernel {
namespace {

const uint32_t kOptions[3] = {CLUSTFIT_POOL_ZERO_FILL, 0, 0};

bool allZero(const void* block, size_t bytes) {
  const auto* bytesOf = static_cast<const unsigned char*>(block);
  for (size_t i = 0; i < bytes; ++i) {
    if (bytesOf[i] != 0) {
      return false;
    }
  }
  return true;
}

TEST(Pool, BlocksAreZeroFilledAndAligned) {
  const KernelObject* kernel = kernelObject();
  CfPool* pool = kernel->createPool(kOptions, nullptr, u"test pool");
  ASSERT_NE(pool, nullptr);
  for (uint64_t bytes :
       {uint64_t{0}, uint64_t{1}, uint64_t{24}, uint64_t{4096}, uint64_t{1} << 20}) {
    SCOPED_TRACE(bytes);
    void* block = kernel->poolAlloc(pool, bytes, CLUSTFIT_POOL_ZERO_FILL);
    ASSERT_NE(block, nullptr);
    // Cache-line aligned, so blocks that different threads write never share a line.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u);
    EXPECT_TRUE(allZero(block, bytes));
    std::memset(block, 0xA5, bytes);
  }
  // Blocks given back and taken again are zero-filled again.
  for (int i = 0; i < 8; ++i) {
    void* block = kernel->poolAlloc(pool, 256, 0);
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(allZero(block, 256));
    std::memset(block, 0x5A, 256);
    kernel->poolFree(pool, block);
  }
  kernel->release(pool);
}

TEST(Pool, FreeGivesBackOneBlockAndIgnoresForeignBlocks) {
  const KernelObject* kernel = kernelObject();
  CfPool* pool = kernel->createPool(kOptions, nullptr, nullptr);
  CfPool* other = kernel->createPool(kOptions, nullptr, nullptr);
  std::vector<void*> blocks;
  for (int i = 0; i < 5; ++i) {
    blocks.push_back(kernel->poolAlloc(pool, 64, 0));
  }
  void* foreign = kernel->poolAlloc(other, 64, 0);
  EXPECT_EQ(poolBlockCount(pool), 5);
  // First, middle and last of the list.
  kernel->poolFree(pool, blocks[4]);
  kernel->poolFree(pool, blocks[2]);
  kernel->poolFree(pool, blocks[0]);
  EXPECT_EQ(poolBlockCount(pool), 2);
  kernel->poolFree(pool, foreign);
  kernel->poolFree(pool, nullptr);
  EXPECT_EQ(poolBlockCount(pool), 2);
  EXPECT_EQ(poolBlockCount(other), 1);
  kernel->release(pool);
  kernel->release(other);
}

TEST(Pool, ReleaseFreesEveryBlockAndIsSafeWithNone) {
  const KernelObject* kernel = kernelObject();
  CfPool* pool = kernel->createPool(nullptr, nullptr, u"many blocks");
  ASSERT_NE(pool, nullptr);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_NE(kernel->poolAlloc(pool, 100 + i, 0), nullptr);
  }
  EXPECT_EQ(poolBlockCount(pool), 1000);
  kernel->release(pool);
  kernel->release(nullptr);
  EXPECT_EQ(kernel->poolAlloc(nullptr, 8, 0), nullptr);
}

}  // namespace
}  // namespace clustfit::kernel
