// The host kernel's own entry: the process-wide KernelObject that the program and the
// tests hand to the plug-ins.
#pragma once

#include "include/clustfit/kernel.h"

namespace clustfit::kernel {

// The kernel's service table, built on first use (thread-safe). Registers the built-in
// extensions and installs the fault signal handlers on first call.
const KernelObject* kernelObject();

// Processor count the kernel reports as "host.cpucount"; the program may lower it
// (never raise it) before the first instance is created.
int64_t hostCpuCount();
void limitHostCpuCount(int64_t count);

}  // namespace clustfit::kernel
