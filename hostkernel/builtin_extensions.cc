// The extensions this kernel ships, registered by name when the kernel starts.
#include "hostkernel/extensions.h"
#include "hostkernel/optimizer_extension.h"
#include "hostkernel/record_extension.h"
#include "hostkernel/table_extension.h"
#include "hostkernel/tree_extension.h"

namespace clustfit::kernel {

void registerBuiltinExtensions() {
  registerExtension(u"qveavl", &createTreeExtension);
  registerExtension(u"qvrec", &createRecordExtension);
  registerExtension(u"qvtab", &createTableExtension);
  registerExtension(u"qvznlo", &createOptimizerExtension);
}

}  // namespace clustfit::kernel
