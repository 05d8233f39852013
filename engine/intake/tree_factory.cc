// Tree creation through the host's "qveavl" extension.
#include "engine/intake/tree_factory.h"

#include "engine/host/services.h"
#include "engine/intake/index_tree.h"

namespace clustfit::intake {

// Creates index trees by pairing a key type with its routine table and passing both, with the key
// count and node key offset, to the host extension. Key types other than kInt32Descending get the
// 64-bit table.
const IndexTreeRoutines* treeRoutinesFor(TreeKeyType keyType) {
  return keyType == TreeKeyType::kInt32Descending ? &kTreeRoutines32 : &kTreeRoutines64;
}

CfTreeExtension* loadTreeExtension() { return host::loadTreeExtension(); }

IndexTree* createIndexTree(CfTreeExtension* extension,
                           int32_t keyCount,
                           TreeKeyType keyType,
                           const char16_t* name) {
  // Lets a caller pass on a failed loadTreeExtension result unchecked and test just the tree.
  if (extension == nullptr) return nullptr;
  const TreeCreateOptions options{keyCount,
                                  kTreeKeyOffset,
                                  /*reserved=*/0,
                                  /*mode=*/1,
                                  treeRoutinesFor(keyType)};
  return host::createTree(extension, &options, name);
}

}  // namespace clustfit::intake
