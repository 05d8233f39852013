// The host's tree extension "qveavl": makes IndexTree objects that carry a TreeHeader, the
// caller's routine table, an in-order traversal and a reader/writer lock.
#pragma once

namespace clustfit::kernel {

// A new CfTreeExtension record (include/clustfit/ext_tree.h), or none without memory. The
// record is released with its own `release`; trees it made stay valid after that.
void* createTreeExtension();

}  // namespace clustfit::kernel
