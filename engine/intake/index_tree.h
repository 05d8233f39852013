// The engine's index-tree routines: a threaded AVL tree over caller-owned nodes whose keys are
// short integer arrays compared lexicographically. The routine tables are handed to the host's
// "qveavl" extension at tree creation; the traversal helpers serve engine code that holds only
// a TreeHeader. Node and link-word layout: include/clustfit/ext_tree.h.
#pragma once

#include <stdint.h>

#include "include/clustfit/ext_tree.h"

namespace clustfit::intake {

// Longest descent path the routines record; an AVL tree of height 90 would need more nodes
// than any address space holds.
inline constexpr int32_t kTreePathCapacity = 96;

// Routines for int64 keys in ascending lexicographic order (subject, pair and per-worker
// subject-weight trees).
extern const IndexTreeRoutines kTreeRoutines64;

// Routines for int32 keys in descending lexicographic order: a larger first differing element
// orders first (missing-pattern tree).
extern const IndexTreeRoutines kTreeRoutines32;

// The first node in key order, or none. Unlocked: one caller at a time.
void* treeFirst(const TreeHeader* header);

// The in-order successor of a linked node, or none after the last one.
void* treeNext(const void* node);

// The in-order predecessor of a linked node, or none before the first one.
void* treePrevious(const void* node);

// The key array a node refers to through the header's key offset.
inline const void* treeNodeKey(const TreeHeader* header, const void* node) {
  return *reinterpret_cast<const void* const*>(static_cast<const char*>(node) + header->keyOffset);
}

}  // namespace clustfit::intake
