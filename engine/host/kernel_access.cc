// Storage of the process-wide kernel reference.
#include "engine/host/kernel_access.h"

#include <atomic>

namespace clustfit::host {
namespace {
std::atomic<const KernelObject*> gKernel{nullptr};
}  // namespace

const KernelObject* hostKernel() { return gKernel.load(std::memory_order_acquire); }

void setHostKernel(const KernelObject* kernel) { gKernel.store(kernel, std::memory_order_release); }

}  // namespace clustfit::host
