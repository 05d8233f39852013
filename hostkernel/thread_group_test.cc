// Thread groups of the "qvepdl" extension: every submitted task runs once, the completion
// event is posted once after the last task, and stopping finishes what was queued.
#include "hostkernel/thread_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace clustfit::kernel {
namespace {

// A stand-in for a kernel event: the group only hands the pointer to the poster.
struct TestEvent {
  std::mutex mutex;
  std::condition_variable posted;
  int posts = 0;
};

int32_t postTestEvent(CfEvent* event, int64_t /*value*/) {
  auto* test = reinterpret_cast<TestEvent*>(event);
  std::lock_guard<std::mutex> lock(test->mutex);
  ++test->posts;
  // Notified with the mutex held, so the waiter cannot return from its wait and destroy the event
  // while it is still in use here.
  test->posted.notify_all();
  return 0;
}

CfEvent* asEvent(TestEvent& event) { return reinterpret_cast<CfEvent*>(&event); }

void waitPosted(TestEvent& event) {
  std::unique_lock<std::mutex> lock(event.mutex);
  // The condition looks at the count, so a post that came before the wait is not missed.
  event.posted.wait(lock, [&] { return event.posts > 0; });
}

// Each task adds its own index to the hits of that index.
void countTask(void* groupArgument, void* task) {
  auto* hits = static_cast<std::vector<std::atomic<int>>*>(groupArgument);
  // With 40 tasks on three threads, one thread runs at least 14 of them, about 2.8 ms in all, so
  // notifyWhenDone will usually find work pending.
  std::this_thread::sleep_for(std::chrono::microseconds(200));
  (*hits)[reinterpret_cast<uintptr_t>(task)] += 1;
}

class ThreadGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setThreadGroupEventPoster(&postTestEvent);
    extension_ = createThreadGroupExtension();
    ASSERT_NE(extension_, nullptr);
  }
  void TearDown() override {
    extension_->release(extension_);
    setThreadGroupEventPoster(nullptr);
  }

  // createGroup reads threadCount, routine and groupArgument; the other fields do not change the
  // result. The argument must outlive the group, since tasks write through it.
  CfThreadGroup* makeGroup(int32_t threads, void* argument) {
    CfThreadGroupParams params{};
    params.threadCount = threads;
    params.maxThreadCount = threads;
    params.mode = 1;
    params.routine = &countTask;
    params.groupArgument = argument;
    params.flags = 0x80000000u;
    return extension_->createThreadGroup(extension_, &params);
  }

  CfThreadGroupExtension* extension_ = nullptr;
};

TEST_F(ThreadGroupTest, RunsEveryTaskOnceAndPostsOnceAfterTheLast) {
  std::vector<std::atomic<int>> hits(40);
  CfThreadGroup* group = makeGroup(3, &hits);
  ASSERT_NE(group, nullptr);
  // The same group serves three rounds. Each round adds one hit per index, so after round 0 each
  // counter is 1 and after round 2 it is 3; a lost or repeated task would show as a different
  // count.
  for (int round = 0; round < 3; ++round) {
    for (uintptr_t t = 0; t < hits.size(); ++t) {
      ASSERT_EQ(group->submit(group, reinterpret_cast<void*>(t), 0, 0, 0), 0);
    }
    // Local to the round: it may go away at the end of the loop body because the group gave up its
    // pointer before posting.
    TestEvent done;
    ASSERT_EQ(group->notifyWhenDone(group, asEvent(done)), 0);
    waitPosted(done);
    for (const auto& h : hits) {
      EXPECT_EQ(h.load(), round + 1);
    }
    EXPECT_EQ(group->reset(group), 0);
    EXPECT_EQ(done.posts, 1);
  }
  group->release(group);
}

TEST_F(ThreadGroupTest, NothingPendingPostsAtOnce) {
  std::vector<std::atomic<int>> hits(1);
  CfThreadGroup* group = makeGroup(1, &hits);
  ASSERT_NE(group, nullptr);
  TestEvent done;
  EXPECT_EQ(group->notifyWhenDone(group, asEvent(done)), 0);
  // Checked without waiting, as an idle group posts before notifyWhenDone returns.
  EXPECT_EQ(done.posts, 1);
  group->release(group);
}

TEST_F(ThreadGroupTest, RefusesWithoutPosterOrEvent) {
  std::vector<std::atomic<int>> hits(1);
  CfThreadGroup* group = makeGroup(1, &hits);
  ASSERT_NE(group, nullptr);
  EXPECT_NE(group->notifyWhenDone(group, nullptr), 0);
  // The first refusal came from the null event alone; now the event is valid and the missing
  // poster is the reason.
  setThreadGroupEventPoster(nullptr);
  TestEvent done;
  EXPECT_NE(group->notifyWhenDone(group, asEvent(done)), 0);
  EXPECT_EQ(done.posts, 0);
  group->release(group);
}

TEST_F(ThreadGroupTest, StopFinishesQueuedTasksAndRefusesMore) {
  std::vector<std::atomic<int>> hits(25);
  CfThreadGroup* group = makeGroup(2, &hits);
  ASSERT_NE(group, nullptr);
  for (uintptr_t t = 0; t < hits.size(); ++t) {
    ASSERT_EQ(group->submit(group, reinterpret_cast<void*>(t), 0, 0, 0), 0);
  }
  EXPECT_EQ(group->stop(group, 0, 0, 0), 0);
  // No event is needed here: stop has joined the threads, so all 25 tasks are finished.
  for (const auto& h : hits) {
    EXPECT_EQ(h.load(), 1);
  }
  EXPECT_NE(group->submit(group, nullptr, 0, 0, 0), 0);
  // Release stops the group again, which is harmless after the explicit stop.
  group->release(group);
}

TEST_F(ThreadGroupTest, InvalidParametersGiveNone) {
  // Each call has one bad field, first the thread count and then the routine, so each check in
  // createGroup is reached by itself.
  CfThreadGroupParams params{};
  params.threadCount = 0;
  params.routine = &countTask;
  EXPECT_EQ(extension_->createThreadGroup(extension_, &params), nullptr);
  params.threadCount = 2;
  params.routine = nullptr;
  EXPECT_EQ(extension_->createThreadGroup(extension_, &params), nullptr);
}

}  // namespace
}  // namespace clustfit::kernel
