// Events: a posted flag with a 64-bit value that stays set until reset (manual reset), and
// waiting for all or any of several events. A waiter registers itself with every event it
// waits on; a post wakes the registered waiters, which then test their whole set again.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "hostkernel/object_internal.h"
#include "include/clustfit/kernel.h"

namespace clustfit::kernel {
struct EventWaiter;
}  // namespace clustfit::kernel

struct CfEvent {
  clustfit::kernel::ObjectHeader header;
  std::mutex mutex;
  bool posted = false;
  int64_t value = 0;
  std::vector<clustfit::kernel::EventWaiter*> waiters;
};

namespace clustfit::kernel {

// A new event, not posted. The options (three words or none) are not used. None when memory
// is short.
CfEvent* createEvent(const uint32_t options[3]);

// Posts the event with `value` (a later post replaces the value) and wakes its waiters.
// Gives 0, or CLUSTFIT_HOST_INVALID for none.
int32_t eventPost(CfEvent* event, int64_t value);

// 1 and the posted value once the event was posted, else 0 (the event stays as it is).
int32_t eventPoll(CfEvent* event, int64_t* outValue);

// Clears the posted flag and the value.
void eventReset(CfEvent* event);

// Waits until all (waitAll nonzero) or any of `count` events are posted, or `timeoutMs`
// milliseconds have passed (negative: no time-out; 0: test once). Gives 0 with *outIndex the
// lowest posted index (wait-any) or 0 (wait-all); 1 on time-out with *outIndex -1;
// CLUSTFIT_HOST_INVALID for no context, a negative count or a missing event. No events at
// all gives 0 at once. The events
// must stay alive during the wait.
int32_t waitForEvents(CfContext* context,
                      int32_t count,
                      CfEvent* const* events,
                      int32_t* outIndex,
                      int32_t waitAll,
                      int32_t timeoutMs);

}  // namespace clustfit::kernel
