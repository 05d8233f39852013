// Kernel threads: start and exit events with the entry's result, contexts of kernel and
// foreign threads, and releasing a thread that was never started.
#include "hostkernel/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "hostkernel/kernel_object.h"

namespace clustfit::kernel {
namespace {

// Exercises threads through the kernel's function table, with plain events as the only
// synchronisation. A shared entry records what it saw in a Job, and the tests read that Job once
// the exit event is posted or the thread is released.
const uint32_t kNoOptions[3] = {0, 0, 0};

struct Job {
  // Atomic because a test reads it while the thread may still be running; the plain fields are
  // read only after the exit event is posted.
  std::atomic<int> runs{0};
  int64_t input = 0;
  CfContext* seenContext = nullptr;
  bool contextStable = false;
};

// The return value travels through runThread into the exit event, where eventPoll picks it up.
int64_t doubleInput(void* argument) {
  auto* job = static_cast<Job*>(argument);
  job->runs.fetch_add(1);
  job->seenContext = kernelObject()->currentContext();
  job->contextStable = job->seenContext == kernelObject()->currentContext();
  return job->input * 2;
}

TEST(Threads, RunsEntryAfterStartAndPostsResultOnExit) {
  const KernelObject* kernel = kernelObject();
  CfEvent* start = kernel->createEvent(kNoOptions);
  CfEvent* exit = kernel->createEvent(kNoOptions);
  Job job;
  job.input = -21;
  // The flags value has no effect, since createThread ignores that parameter.
  CfThread* thread = kernel->createThread(&doubleInput, &job, start, exit, 0x80000000u, u"t1");
  ASSERT_NE(thread, nullptr);
  CfContext* context = kernel->currentContext();
  int32_t index = 0;
  // Without the start event the entry does not run, so no exit is posted.
  EXPECT_EQ(kernel->waitForEvents(context, 1, &exit, &index, 1, 30), 1);
  EXPECT_EQ(job.runs.load(), 0);
  ASSERT_EQ(kernel->eventPost(start, 0), 0);
  // A timeout of -1 waits without limit, so the Job fields are complete once this returns.
  ASSERT_EQ(kernel->waitForEvents(context, 1, &exit, &index, 1, -1), 0);
  int64_t result = 0;
  EXPECT_NE(kernel->eventPoll(exit, &result), 0);
  EXPECT_EQ(result, -42);
  EXPECT_EQ(job.runs.load(), 1);
  EXPECT_NE(job.seenContext, nullptr);
  EXPECT_NE(job.seenContext, context);
  EXPECT_TRUE(job.contextStable);
  // The thread goes first: its release joins the body, which may still be inside eventPost on the
  // exit event it does not own.
  kernel->release(thread);
  kernel->release(start);
  kernel->release(exit);
}

TEST(Threads, SeveralThreadsShareOneStartEvent) {
  const KernelObject* kernel = kernelObject();
  constexpr int kCount = 4;
  CfEvent* start = kernel->createEvent(kNoOptions);
  CfEvent* exits[kCount];
  CfThread* threads[kCount];
  Job jobs[kCount];
  for (int i = 0; i < kCount; ++i) {
    jobs[i].input = i + 1;
    exits[i] = kernel->createEvent(kNoOptions);
    threads[i] = kernel->createThread(&doubleInput, &jobs[i], start, exits[i], 0, u"worker");
    ASSERT_NE(threads[i], nullptr);
  }
  kernel->eventPost(start, 0);
  int32_t index = 0;
  // The 1 after the index asks for all four events, not just one.
  ASSERT_EQ(kernel->waitForEvents(kernel->currentContext(), kCount, exits, &index, 1, -1), 0);
  for (int i = 0; i < kCount; ++i) {
    int64_t result = 0;
    kernel->eventPoll(exits[i], &result);
    EXPECT_EQ(result, 2 * (i + 1));
    // Every kernel thread has its own context.
    for (int j = 0; j < i; ++j) {
      // Contexts sit inside their CfThread and all four existed together, so the addresses differ.
      // Thread j is already deleted here, so its pointer may only be compared.
      EXPECT_NE(jobs[i].seenContext, jobs[j].seenContext);
    }
    kernel->release(threads[i]);
    kernel->release(exits[i]);
  }
  kernel->release(start);
}

TEST(Threads, ReleasingAnUnstartedThreadSkipsItsEntry) {
  const KernelObject* kernel = kernelObject();
  CfEvent* start = kernel->createEvent(kNoOptions);
  CfEvent* exit = kernel->createEvent(kNoOptions);
  Job job;
  CfThread* thread = kernel->createThread(&doubleInput, &job, start, exit, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  // Release posts the cancel event, so the body's wait ends with index 1 and skips both entry and
  // exit post. The join makes the checks below free of races.
  kernel->release(thread);
  EXPECT_EQ(job.runs.load(), 0);
  EXPECT_EQ(kernel->eventPoll(exit, nullptr), 0);
  kernel->release(start);
  kernel->release(exit);
}

TEST(Threads, ForeignThreadsGetTheirOwnContext) {
  const KernelObject* kernel = kernelObject();
  CfContext* mainContext = kernel->currentContext();
  ASSERT_NE(mainContext, nullptr);
  EXPECT_EQ(kernel->currentContext(), mainContext);
  CfContext* otherContext = nullptr;
  std::thread other([&] { otherContext = kernel->currentContext(); });
  other.join();
  // The context was freed when its thread ended; only the pointer value is used.
  EXPECT_NE(otherContext, nullptr);
  EXPECT_NE(otherContext, mainContext);
  // Contexts belong to their threads: release leaves them alone.
  kernel->release(mainContext);
  EXPECT_EQ(kernel->currentContext(), mainContext);
}

TEST(Threads, NoEntryGivesNone) {
  // The entry is checked before anything is allocated, so there is nothing to release.
  EXPECT_EQ(kernelObject()->createThread(nullptr, nullptr, nullptr, nullptr, 0, nullptr), nullptr);
}

}  // namespace
}  // namespace clustfit::kernel
