// Lock order: an event's mutex may be held while a waiter's mutex is taken (post), never the
// reverse, and a waiter unregisters under each event's mutex before it goes away, so a post
// never touches a waiter that has left.
#include "hostkernel/events.h"

#include <algorithm>
#include <chrono>
#include <new>

namespace clustfit::kernel {

struct EventWaiter {
  std::mutex mutex;
  std::condition_variable wake;
  bool signaled = false;
};

namespace {

void destroyEvent(ObjectHeader* header) {
  auto* event = reinterpret_cast<CfEvent*>(header);
  event->header.magic = 0;
  delete event;
}

bool isPosted(CfEvent* event) {
  std::lock_guard lock(event->mutex);
  return event->posted;
}

// Index of the first posted event (wait-any) or 0 when all are posted (wait-all); -1 when the
// condition does not hold yet.
int32_t satisfiedIndex(int32_t count, CfEvent* const* events, bool waitAll) {
  for (int32_t i = 0; i < count; ++i) {
    const bool posted = isPosted(events[i]);
    if (!waitAll && posted) {
      return i;
    }
    if (waitAll && !posted) {
      return -1;
    }
  }
  return waitAll ? 0 : -1;
}

void attach(CfEvent* event, EventWaiter* waiter) {
  std::lock_guard lock(event->mutex);
  event->waiters.push_back(waiter);
}

void detach(CfEvent* event, EventWaiter* waiter) {
  std::lock_guard lock(event->mutex);
  auto& list = event->waiters;
  list.erase(std::remove(list.begin(), list.end(), waiter), list.end());
}

}  // namespace

CfEvent* createEvent(const uint32_t* /*options*/) {
  auto* event = new (std::nothrow) CfEvent{};
  if (event == nullptr) {
    return nullptr;
  }
  event->header.kind = ObjectKind::kEvent;
  event->header.destroy = &destroyEvent;
  return event;
}

int32_t eventPost(CfEvent* event, int64_t value) {
  if (!isKernelObject(event, ObjectKind::kEvent)) {
    return CLUSTFIT_HOST_INVALID;
  }
  std::lock_guard lock(event->mutex);
  event->posted = true;
  event->value = value;
  for (EventWaiter* waiter : event->waiters) {
    std::lock_guard waiterLock(waiter->mutex);
    waiter->signaled = true;
    waiter->wake.notify_one();
  }
  return 0;
}

int32_t eventPoll(CfEvent* event, int64_t* outValue) {
  if (!isKernelObject(event, ObjectKind::kEvent)) {
    return 0;
  }
  std::lock_guard lock(event->mutex);
  if (!event->posted) {
    return 0;
  }
  if (outValue != nullptr) {
    *outValue = event->value;
  }
  return 1;
}

void eventReset(CfEvent* event) {
  if (!isKernelObject(event, ObjectKind::kEvent)) {
    return;
  }
  std::lock_guard lock(event->mutex);
  event->posted = false;
  event->value = 0;
}

int32_t waitForEvents(CfContext* context,
                      int32_t count,
                      CfEvent* const* events,
                      int32_t* outIndex,
                      int32_t waitAll,
                      int32_t timeoutMs) {
  if (!isKernelObject(context, ObjectKind::kContext) || count < 0 ||
      (count > 0 && events == nullptr)) {
    return CLUSTFIT_HOST_INVALID;
  }
  for (int32_t i = 0; i < count; ++i) {
    if (!isKernelObject(events[i], ObjectKind::kEvent)) {
      return CLUSTFIT_HOST_INVALID;
    }
  }
  if (count == 0) {
    if (outIndex != nullptr) {
      *outIndex = waitAll != 0 ? 0 : -1;
    }
    return 0;
  }
  const bool all = waitAll != 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  EventWaiter waiter;
  for (int32_t i = 0; i < count; ++i) {
    attach(events[i], &waiter);
  }
  int32_t index = -1;
  for (;;) {
    // Clearing the flag before testing means a post that lands after the test sets it again,
    // so no wake-up is lost.
    {
      std::lock_guard lock(waiter.mutex);
      waiter.signaled = false;
    }
    index = satisfiedIndex(count, events, all);
    if (index >= 0 || timeoutMs == 0) {
      break;
    }
    std::unique_lock lock(waiter.mutex);
    if (timeoutMs < 0) {
      waiter.wake.wait(lock, [&] { return waiter.signaled; });
    } else if (!waiter.wake.wait_until(lock, deadline, [&] { return waiter.signaled; })) {
      lock.unlock();
      index = satisfiedIndex(count, events, all);
      break;
    }
  }
  for (int32_t i = 0; i < count; ++i) {
    detach(events[i], &waiter);
  }
  if (outIndex != nullptr) {
    *outIndex = index;
  }
  return index >= 0 ? 0 : 1;
}

}  // namespace clustfit::kernel
