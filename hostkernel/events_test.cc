// Events: post, poll and reset, and waiting for all or any of several events, with and
// without a time-out. Posts come from a second thread while the test thread waits.
#include "hostkernel/events.h"

#include <gtest/gtest.h>

#include <thread>

#include "hostkernel/kernel_object.h"

namespace clustfit::kernel {
namespace {

// Each test takes the kernel's function table from kernelObject(), makes its events with these
// option words and releases them at the end. The last three arguments of waitForEvents are the
// index output, 1 for all or 0 for any, and the time-out, where -1 waits without limit and 0 only
// checks. A satisfied wait gives 0 and one that runs out of time gives 1.
const uint32_t kNoOptions[3] = {0, 0, 0};

TEST(Events, PostPollReset) {
  const KernelObject* kernel = kernelObject();
  CfEvent* event = kernel->createEvent(kNoOptions);
  ASSERT_NE(event, nullptr);
  // 99 is a marker: a poll of an event that isn't posted must leave the output alone.
  int64_t value = 99;
  EXPECT_EQ(kernel->eventPoll(event, &value), 0);
  EXPECT_EQ(value, 99);
  ASSERT_EQ(kernel->eventPost(event, -1), 0);
  EXPECT_NE(kernel->eventPoll(event, &value), 0);
  EXPECT_EQ(value, -1);
  // Stays posted until reset; a second post replaces the value.
  ASSERT_EQ(kernel->eventPost(event, 42), 0);
  EXPECT_NE(kernel->eventPoll(event, &value), 0);
  EXPECT_EQ(value, 42);
  kernel->eventReset(event);
  EXPECT_EQ(kernel->eventPoll(event, &value), 0);
  EXPECT_EQ(kernel->eventPost(nullptr, 0), CLUSTFIT_HOST_INVALID);
  kernel->release(event);
}

TEST(Events, WaitAllNeedsEveryEvent) {
  const KernelObject* kernel = kernelObject();
  CfEvent* events[3] = {kernel->createEvent(kNoOptions),
                        kernel->createEvent(kNoOptions),
                        kernel->createEvent(kNoOptions)};
  std::thread poster([&] {
    // Posts run from index 2 down to 0 with values 12, 11 and 10, so a wait that returned at the
    // first post would leave events 1 and 0 possibly unposted for the polls below.
    for (int i = 2; i >= 0; --i) {
      kernel->eventPost(events[i], 10 + i);
    }
  });
  int32_t index = -1;
  ASSERT_EQ(kernel->waitForEvents(kernel->currentContext(), 3, events, &index, 1, -1), 0);
  poster.join();
  for (int i = 0; i < 3; ++i) {
    int64_t value = 0;
    EXPECT_NE(kernel->eventPoll(events[i], &value), 0);
    EXPECT_EQ(value, 10 + i);
  }
  for (CfEvent* event : events) {
    kernel->release(event);
  }
}

TEST(Events, WaitAnyGivesThePostedIndex) {
  const KernelObject* kernel = kernelObject();
  CfEvent* events[3] = {kernel->createEvent(kNoOptions),
                        kernel->createEvent(kNoOptions),
                        kernel->createEvent(kNoOptions)};
  std::thread poster([&] { kernel->eventPost(events[1], 7); });
  int32_t index = -1;
  ASSERT_EQ(kernel->waitForEvents(kernel->currentContext(), 3, events, &index, 0, -1), 0);
  // The wait may return while the poster is still finishing its call, so the thread is joined
  // before the events are used again or released.
  poster.join();
  EXPECT_EQ(index, 1);
  // With several posted, the lowest index is reported.
  kernel->eventPost(events[2], 0);
  // Index 0 is posted last, so reporting events in order of posting would fail the check below.
  kernel->eventPost(events[0], 0);
  ASSERT_EQ(kernel->waitForEvents(kernel->currentContext(), 3, events, &index, 0, 0), 0);
  EXPECT_EQ(index, 0);
  for (CfEvent* event : events) {
    kernel->release(event);
  }
}

TEST(Events, TimeOutWhenNotAllPosted) {
  const KernelObject* kernel = kernelObject();
  CfEvent* events[2] = {kernel->createEvent(kNoOptions), kernel->createEvent(kNoOptions)};
  kernel->eventPost(events[0], 0);
  CfContext* context = kernel->currentContext();
  // Starting at 5 shows that a wait that times out writes -1 itself.
  int32_t index = 5;
  EXPECT_EQ(kernel->waitForEvents(context, 2, events, &index, 1, 20), 1);
  EXPECT_EQ(index, -1);
  EXPECT_EQ(kernel->waitForEvents(context, 2, events, &index, 1, 0), 1);
  // Wait-any is satisfied by the posted one, even with a zero time-out.
  EXPECT_EQ(kernel->waitForEvents(context, 2, events, &index, 0, 0), 0);
  EXPECT_EQ(index, 0);
  for (CfEvent* event : events) {
    kernel->release(event);
  }
}

TEST(Events, InvalidWaits) {
  const KernelObject* kernel = kernelObject();
  CfEvent* event = kernel->createEvent(kNoOptions);
  // The event is posted first, so the endless time-outs below can't block on it.
  kernel->eventPost(event, 0);
  int32_t index = 0;
  EXPECT_EQ(kernel->waitForEvents(nullptr, 1, &event, &index, 1, -1), CLUSTFIT_HOST_INVALID);
  // The missing second event must be refused even though the posted first one would satisfy a wait
  // for any.
  CfEvent* withNone[2] = {event, nullptr};
  EXPECT_EQ(kernel->waitForEvents(kernel->currentContext(), 2, withNone, &index, 0, -1),
            CLUSTFIT_HOST_INVALID);
  EXPECT_EQ(kernel->waitForEvents(kernel->currentContext(), -1, &event, &index, 1, -1),
            CLUSTFIT_HOST_INVALID);
  kernel->release(event);
}

}  // namespace
}  // namespace clustfit::kernel
