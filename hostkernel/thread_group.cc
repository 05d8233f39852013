// Thread groups: a FIFO of task arguments served by threadCount std::threads. `pending`
// counts queued and running tasks; the thread that brings it to zero takes the completion
// event under the lock and posts it after unlocking, so a waiter woken by the post can reset
// the group and release the event at once. Group threads start in the default floating-point
// environment (all exceptions masked): they have no fault routine of their own.
#include "hostkernel/thread_group.h"

#include <atomic>
#include <cfenv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "include/clustfit/status.h"

namespace clustfit::kernel {
namespace {

std::atomic<ThreadGroupEventPoster> gPoster{nullptr};

// The mutex guards queue, pending, doneEvent and stopping. The routine and its argument are set
// before the first thread starts and are read without it.
struct ThreadGroup : CfThreadGroup {
  CfGroupRoutine routine = nullptr;
  void* groupArgument = nullptr;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<void*> queue;
  int64_t pending = 0;
  CfEvent* doneEvent = nullptr;
  bool stopping = false;
  std::vector<std::thread> threads;
};

ThreadGroup* groupOf(CfThreadGroup* group) { return static_cast<ThreadGroup*>(group); }

int32_t post(CfEvent* event) {
  // Loaded once, so the pointer that is checked is the one that is called, even if the poster is
  // changed meanwhile.
  const ThreadGroupEventPoster poster = gPoster.load();
  return poster != nullptr ? poster(event, 0) : CLUSTFIT_HOST_INVALID;
}

void serve(ThreadGroup* group) {
  std::fesetenv(FE_DFL_ENV);
  std::unique_lock<std::mutex> lock(group->mutex);
  for (;;) {
    group->wake.wait(lock, [group] { return group->stopping || !group->queue.empty(); });
    // The wait ends with an empty queue only when the group is stopping, so threads leave after
    // the queued tasks have been taken.
    if (group->queue.empty()) {
      return;
    }
    void* task = group->queue.front();
    group->queue.pop_front();
    // The routine runs without the lock, so tasks run side by side and may submit more. A running
    // task still counts in pending: with one queued and one running it is 2.
    lock.unlock();
    group->routine(group->groupArgument, task);
    lock.lock();
    if (--group->pending == 0 && group->doneEvent != nullptr) {
      CfEvent* event = group->doneEvent;
      // Cleared so that one notifyWhenDone call leads to one post.
      group->doneEvent = nullptr;
      lock.unlock();
      post(event);
      lock.lock();
    }
  }
}

int32_t submit(CfThreadGroup* base, void* task, int64_t /*a*/, int64_t /*b*/, int64_t /*c*/) {
  ThreadGroup* group = groupOf(base);
  try {
    std::lock_guard<std::mutex> lock(group->mutex);
    if (group->stopping) {
      return CLUSTFIT_HOST_INVALID;
    }
    // Queued first, counted second: if push_back throws, pending still matches the tasks accepted.
    group->queue.push_back(task);
    ++group->pending;
  } catch (const std::bad_alloc&) {
    return CLUSTFIT_HOST_NO_MEMORY;
  }
  group->wake.notify_one();
  return 0;
}

// Call it after submitting the tasks to wait for. One event is held at a time; a later call
// replaces it.
int32_t notifyWhenDone(CfThreadGroup* base, CfEvent* event) {
  ThreadGroup* group = groupOf(base);
  if (event == nullptr || gPoster.load() == nullptr) {
    return CLUSTFIT_HOST_INVALID;
  }
  {
    std::lock_guard<std::mutex> lock(group->mutex);
    // Checked under the lock that the decrement uses, so the last task cannot finish between the
    // check and the store. With nothing pending, the event is posted on the caller's own thread.
    if (group->pending > 0) {
      group->doneEvent = event;
      return 0;
    }
  }
  return post(event);
}

// Only forgets the event; queued and running tasks go on.
int32_t reset(CfThreadGroup* base) {
  ThreadGroup* group = groupOf(base);
  std::lock_guard<std::mutex> lock(group->mutex);
  group->doneEvent = nullptr;
  return 0;
}

// Returns once the queue is drained and the threads have ended. It must not be called from a task,
// which would have its thread join itself. A second call finds no threads and succeeds.
int32_t stop(CfThreadGroup* base, int64_t /*a*/, int64_t /*b*/, int64_t /*c*/) {
  ThreadGroup* group = groupOf(base);
  {
    std::lock_guard<std::mutex> lock(group->mutex);
    group->stopping = true;
  }
  group->wake.notify_all();
  for (std::thread& thread : group->threads) {
    if (thread.joinable()) {
      thread.join();
    }
  }
  group->threads.clear();
  return 0;
}

void releaseGroup(CfThreadGroup* base) {
  if (base == nullptr) {
    return;
  }
  stop(base, 0, 0, 0);
  // Deleted only after the join, because the threads use the group until they return.
  delete groupOf(base);
}

CfThreadGroup* createGroup(CfThreadGroupExtension* /*extension*/,
                           const CfThreadGroupParams* params) {
  if (params == nullptr || params->routine == nullptr || params->threadCount < 1) {
    return nullptr;
  }
  auto* group = new (std::nothrow) ThreadGroup();
  if (group == nullptr) {
    return nullptr;
  }
  group->submit = &submit;
  group->notifyWhenDone = &notifyWhenDone;
  group->reset = &reset;
  group->stop = &stop;
  group->release = &releaseGroup;
  group->routine = params->routine;
  group->groupArgument = params->groupArgument;
  try {
    group->threads.reserve(static_cast<size_t>(params->threadCount));
    for (int32_t i = 0; i < params->threadCount; ++i) {
      group->threads.emplace_back(serve, group);
    }
  } catch (...) {
    // If the third of four threads fails to start, the two running ones are stopped and joined
    // here; destroying a joinable std::thread would end the process.
    releaseGroup(group);
    return nullptr;
  }
  return group;
}

void releaseExtension(CfThreadGroupExtension* extension) { delete extension; }

}  // namespace

CfThreadGroupExtension* createThreadGroupExtension() {
  auto* extension = new (std::nothrow) CfThreadGroupExtension();
  if (extension == nullptr) {
    return nullptr;
  }
  extension->release = &releaseExtension;
  extension->createThreadGroup = &createGroup;
  return extension;
}

void setThreadGroupEventPoster(ThreadGroupEventPoster poster) { gPoster.store(poster); }

}  // namespace clustfit::kernel
