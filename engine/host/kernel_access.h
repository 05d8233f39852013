// The engine's view of the host kernel: the process-wide KernelObject handed over through
// qvextent/qvextver. Every engine unit reaches the host only through hostKernel().
#pragma once

#include "include/clustfit/kernel.h"

namespace clustfit::host {

// The kernel stored by the exports; none before the host has handed it over.
const KernelObject* hostKernel();

// Stores the kernel (called by the qvextent/qvextver exports, and by tests).
void setHostKernel(const KernelObject* kernel);

}  // namespace clustfit::host
