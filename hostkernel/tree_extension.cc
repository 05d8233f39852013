// Host side of "qveavl". The tree object owns the header and a std::shared_mutex behind the
// TreeLock; the engine's routines do every insertion, search and removal. The traversal is
// implemented here from the documented link-word layout, so it needs no engine routine.
#include "hostkernel/tree_extension.h"

#include <stdint.h>

#include <atomic>
#include <new>
#include <shared_mutex>
#include <string>

#include "include/clustfit/ext_tree.h"

namespace clustfit::kernel {
namespace {

struct SharedTreeLock : TreeLock {
  std::shared_mutex mutex;
  // Set only while a writer holds the mutex: no reader can hold it then, so a release that
  // sees the flag set comes from the writer.
  std::atomic<bool> exclusiveHeld{false};
};

int32_t acquireLock(TreeLock* lock, int32_t exclusive, int32_t wait) {
  auto* shared = static_cast<SharedTreeLock*>(lock);
  if (exclusive != 0) {
    if (wait != 0) {
      shared->mutex.lock();
    } else if (!shared->mutex.try_lock()) {
      return 1;
    }
    shared->exclusiveHeld.store(true, std::memory_order_relaxed);
  } else if (wait != 0) {
    shared->mutex.lock_shared();
  } else if (!shared->mutex.try_lock_shared()) {
    return 1;
  }
  return 0;
}

void releaseLock(TreeLock* lock) {
  auto* shared = static_cast<SharedTreeLock*>(lock);
  if (shared->exclusiveHeld.load(std::memory_order_relaxed)) {
    shared->exclusiveHeld.store(false, std::memory_order_relaxed);
    shared->mutex.unlock();
  } else {
    shared->mutex.unlock_shared();
  }
}

struct TreeObject : IndexTree {
  SharedTreeLock lock;
  std::u16string name;
};

void* linkAddress(uintptr_t word) { return reinterpret_cast<void*>(word & ~CLUSTFIT_TREE_TAGS); }

void* leftmost(void* node) {
  for (;;) {
    const uintptr_t left = static_cast<const uintptr_t*>(node)[0];
    if ((left & CLUSTFIT_TREE_THREAD) != 0) return node;
    node = linkAddress(left);
  }
}

void* firstNode(IndexTree* tree) {
  return tree->header.root == nullptr ? nullptr : leftmost(tree->header.root);
}

void* nextNode(IndexTree* /*tree*/, void* node) {
  const uintptr_t right = static_cast<const uintptr_t*>(node)[1];
  return (right & CLUSTFIT_TREE_THREAD) != 0 ? linkAddress(right) : leftmost(linkAddress(right));
}

void releaseTree(IndexTree* tree) { delete static_cast<TreeObject*>(tree); }

IndexTree* createTree(CfTreeExtension* /*extension*/,
                      const TreeCreateOptions* options,
                      const char16_t* name) {
  if (options == nullptr || options->routines == nullptr || options->keyCount < 1 ||
      options->keyOffset < 16 || options->keyOffset % 8 != 0) {
    return nullptr;
  }
  auto* tree = new (std::nothrow) TreeObject();
  if (tree == nullptr) return nullptr;
  try {
    if (name != nullptr) tree->name = name;
  } catch (...) {
    delete tree;
    return nullptr;
  }
  tree->lock.acquire = &acquireLock;
  tree->lock.release = &releaseLock;
  tree->header.root = nullptr;
  tree->header.keyOffset = options->keyOffset;
  tree->header.keyCount = options->keyCount;
  tree->header.lock = &tree->lock;
  tree->routines = options->routines;
  tree->first = &firstNode;
  tree->next = &nextNode;
  tree->release = &releaseTree;
  return tree;
}

void releaseExtension(CfTreeExtension* extension) { delete extension; }

}  // namespace

void* createTreeExtension() {
  auto* extension = new (std::nothrow) CfTreeExtension();
  if (extension == nullptr) return nullptr;
  extension->release = &releaseExtension;
  extension->createTree = &createTree;
  return extension;
}

}  // namespace clustfit::kernel
