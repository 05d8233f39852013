// The per-thread context: one for every thread the kernel starts and one, made on first use,
// for any other thread that asks. It carries the thread's fault registrations and the
// alternate signal stack the fault handler runs on.
#pragma once

#include <atomic>
#include <csignal>
#include <cstddef>
#include <thread>

#include "hostkernel/object_internal.h"
#include "include/clustfit/kernel.h"

struct CfContext {
  clustfit::kernel::ObjectHeader header;  // kept by its thread: release leaves it alone
  std::thread::id owner;
  // Newest first; the first is the one the fault handler calls. Only the owning thread
  // changes the list, and its own signal handler reads it.
  std::atomic<CfFaultRegistration*> registrations{nullptr};
  volatile std::sig_atomic_t inHandler = 0;
  void* altStack = nullptr;  // installed by the kernel; none when the thread had its own
  size_t altStackSize = 0;
};

namespace clustfit::kernel {

// Initialises a context for the calling thread (owner, header).
void initContext(CfContext* context);

// The calling thread's context, or none when it has none yet. Safe in a signal handler.
CfContext* threadContext();

// Makes `context` the calling thread's context (none to unbind).
void bindThreadContext(CfContext* context);

// Gives the calling thread an alternate signal stack unless it has one; removes ours.
void installAltStack(CfContext* context);
void removeAltStack(CfContext* context);

// Frees the registrations a thread leaves behind when it ends.
void dropFaultRegistrations(CfContext* context);

}  // namespace clustfit::kernel
