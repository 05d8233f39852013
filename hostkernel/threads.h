// Kernel threads and contexts. A kernel thread waits for its start event, runs its entry and
// posts its exit event with the entry's result; it has a context and an alternate signal stack
// from its first instruction. Threads the kernel did not start get a context on first request.
#pragma once

#include <cstdint>
#include <string>
#include <thread>

#include "hostkernel/context_internal.h"
#include "include/clustfit/kernel.h"

struct CfThread {
  clustfit::kernel::ObjectHeader header;
  CfThreadEntry entry = nullptr;
  void* argument = nullptr;
  CfEvent* startEvent = nullptr;
  CfEvent* exitEvent = nullptr;
  CfEvent* cancelEvent = nullptr;  // posted by release when the start event never came
  std::u16string name;
  CfContext context;
  std::thread thread;
};

namespace clustfit::kernel {

// Starts a thread that waits for `startEvent` (none: starts at once), runs entry(argument)
// and posts `exitEvent` (if any) with the result. `flags` is not used. Gives none for no
// entry or when the thread cannot be started. Releasing the thread waits for it to end; a
// thread whose start event was never posted ends without running its entry.
CfThread* createThread(CfThreadEntry entry,
                       void* argument,
                       CfEvent* startEvent,
                       CfEvent* exitEvent,
                       uint32_t flags,
                       const char16_t* name);

// The calling thread's context. A thread the kernel did not start (the program's main thread,
// a library's thread) gets its own on first call, kept until the thread ends. None only when
// memory is short.
CfContext* currentContext();

}  // namespace clustfit::kernel
