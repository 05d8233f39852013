// The extensions this kernel ships, registered by name when the kernel starts.
#include "hostkernel/extensions.h"

namespace clustfit::kernel {

void registerBuiltinExtensions() {}

}  // namespace clustfit::kernel
