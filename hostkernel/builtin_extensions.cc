// The extensions this kernel ships, registered by name when the kernel starts.
#include "hostkernel/events.h"
#include "hostkernel/extensions.h"
#include "hostkernel/optimizer_extension.h"
#include "hostkernel/record_extension.h"
#include "hostkernel/table_extension.h"
#include "hostkernel/thread_group.h"
#include "hostkernel/tree_extension.h"

namespace clustfit::kernel {

void registerBuiltinExtensions() {
  registerExtension(u"qveavl", &createTreeExtension);
  registerExtension(u"qvrec", &createRecordExtension);
  registerExtension(u"qvtab", &createTableExtension);
  registerExtension(u"qvznlo", &createOptimizerExtension);
  // The thread group posts its completion events through the kernel's own events.
  setThreadGroupEventPoster(&eventPost);
  registerExtension(u"qvepdl", [] { return static_cast<void*>(createThreadGroupExtension()); });
}

}  // namespace clustfit::kernel
