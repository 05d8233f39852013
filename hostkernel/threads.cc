// The thread body binds the context before anything can fault and unbinds it last, so the
// fault handler always finds the context of the thread it runs on. A context made for a
// foreign thread lives in a thread_local holder that frees it when that thread ends.
#include "hostkernel/threads.h"

#include <pthread.h>

#include <new>

#include "hostkernel/events.h"
#include "hostkernel/utf_convert.h"

namespace clustfit::kernel {
namespace {

thread_local CfContext* tContext = nullptr;

// Owns the context of a thread the kernel did not start.
struct ForeignContext {
  CfContext* context = nullptr;
  ~ForeignContext() {
    if (context == nullptr) {
      return;
    }
    if (tContext == context) {
      tContext = nullptr;
    }
    dropFaultRegistrations(context);
    removeAltStack(context);
    delete context;
  }
};
thread_local ForeignContext tForeignContext;

void runThread(CfThread* thread) {
  bindThreadContext(&thread->context);
  thread->context.owner = std::this_thread::get_id();
  installAltStack(&thread->context);
  bool started = true;
  if (thread->startEvent != nullptr) {
    CfEvent* const events[2] = {thread->startEvent, thread->cancelEvent};
    int32_t index = -1;
    const int32_t status = waitForEvents(&thread->context, 2, events, &index, 0, -1);
    started = status == 0 && index == 0;
  }
  int64_t result = 0;
  if (started) {
    result = thread->entry(thread->argument);
  }
  dropFaultRegistrations(&thread->context);
  removeAltStack(&thread->context);
  bindThreadContext(nullptr);
  if (started && thread->exitEvent != nullptr) {
    eventPost(thread->exitEvent, result);
  }
}

void destroyThread(ObjectHeader* header) {
  auto* thread = reinterpret_cast<CfThread*>(header);
  thread->header.magic = 0;
  eventPost(thread->cancelEvent, 1);
  if (thread->thread.joinable()) {
    if (thread->thread.get_id() == std::this_thread::get_id()) {
      // A thread releasing itself cannot wait for itself; its record stays behind.
      thread->thread.detach();
      return;
    }
    thread->thread.join();
  }
  releaseObject(thread->cancelEvent);
  delete thread;
}

// Threads show their name (cut to the 15 bytes the system keeps) in debuggers.
void nameThread(std::thread& thread, const std::u16string& name) {
  std::string narrow = utf16ToUtf8(name).substr(0, 15);
  if (!narrow.empty()) {
    pthread_setname_np(thread.native_handle(), narrow.c_str());
  }
}

}  // namespace

void initContext(CfContext* context) {
  context->header.kind = ObjectKind::kContext;
  context->header.destroy = nullptr;
  context->owner = std::this_thread::get_id();
}

CfContext* threadContext() { return tContext; }

void bindThreadContext(CfContext* context) { tContext = context; }

CfThread* createThread(CfThreadEntry entry,
                       void* argument,
                       CfEvent* startEvent,
                       CfEvent* exitEvent,
                       uint32_t /*flags*/,
                       const char16_t* name) {
  if (entry == nullptr ||
      (startEvent != nullptr && !isKernelObject(startEvent, ObjectKind::kEvent)) ||
      (exitEvent != nullptr && !isKernelObject(exitEvent, ObjectKind::kEvent))) {
    return nullptr;
  }
  CfThread* thread = nullptr;
  try {
    thread = new CfThread{};
    thread->header.kind = ObjectKind::kThread;
    thread->header.destroy = &destroyThread;
    thread->entry = entry;
    thread->argument = argument;
    thread->startEvent = startEvent;
    thread->exitEvent = exitEvent;
    thread->name = std::u16string(textView(name, 0));
    initContext(&thread->context);
    thread->cancelEvent = createEvent(nullptr);
    if (thread->cancelEvent == nullptr) {
      delete thread;
      return nullptr;
    }
    thread->thread = std::thread(runThread, thread);
    nameThread(thread->thread, thread->name);
    return thread;
  } catch (...) {
    if (thread != nullptr) {
      releaseObject(thread->cancelEvent);
      delete thread;
    }
    return nullptr;
  }
}

CfContext* currentContext() {
  if (tContext != nullptr) {
    return tContext;
  }
  auto* context = new (std::nothrow) CfContext{};
  if (context == nullptr) {
    return nullptr;
  }
  initContext(context);
  tForeignContext.context = context;
  tContext = context;
  return context;
}

}  // namespace clustfit::kernel
