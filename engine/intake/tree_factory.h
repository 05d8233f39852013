// Creation of the engine's index trees through the host's tree extension "qveavl". The host
// object carries the header and lock; the engine's routine table for the key type does the work.
#pragma once

#include <stdint.h>

#include "include/clustfit/ext_tree.h"

namespace clustfit::intake {

// Byte offset of the key reference in every engine tree node (the node's third word).
inline constexpr int32_t kTreeKeyOffset = 16;

enum class TreeKeyType : int32_t {
  kInt64Ascending = 0,   // subject, pair and subject-weight trees
  kInt32Descending = 1,  // missing-pattern tree
};

// The routine table of a key type.
const IndexTreeRoutines* treeRoutinesFor(TreeKeyType keyType);

// Loads "qveavl" through the host kernel; none when no kernel was handed over or the host has
// no such extension. The caller releases it (extension->release) when done.
CfTreeExtension* loadTreeExtension();

// An empty tree of `keyCount` integers per key (key offset 16), made by `extension`, or none
// when the extension is missing or refuses. `name` is null-terminated UTF-16 (e.g.
// u"GEE QVEAVL Subject Tree"). The caller releases the tree (tree->release).
IndexTree* createIndexTree(CfTreeExtension* extension,
                           int32_t keyCount,
                           TreeKeyType keyType,
                           const char16_t* name);

}  // namespace clustfit::intake
