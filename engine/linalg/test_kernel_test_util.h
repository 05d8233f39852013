// Test-only host kernel for the linear-algebra tests and benchmarks: pools that count their
// blocks and can be told to fail, events on a mutex and condition variable, a journal that
// records reports, and loadExtension giving the host's real "qvepdl" thread group.
// FakeKernelScope installs it as the engine's kernel and as the group's event poster.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/host/kernel_access.h"
#include "hostkernel/thread_group.h"
#include "include/clustfit/kernel.h"

namespace clustfit::linalg::testing {

// Implements the host's function table with static functions that find their shared state through
// one process-wide instance. One mutex guards the allocation budget, the counters, the reports and
// the block sets of the pools, while each event has a mutex of its own, so a waiting thread does
// not hold up allocations. Pools and events start with a kind field, by which release picks the
// type to destroy. A test installs the table through FakeKernelScope, runs the code, then reads
// the counters and reports.
class FakeKernel {
 public:
  // The message arguments of a report are dropped; tests see only these two values.
  struct Report {
    int32_t severity;
    int64_t code;
  };

  // Built on first use, and C++ makes that initialization thread-safe. The state outlives each
  // scope, so counters carry over from test to test.
  static FakeKernel& instance() {
    static FakeKernel kernel;
    return kernel;
  }

  const KernelObject* table() const { return &table_; }

  // Allocations after the next `count` ones fail (negative: none fails).
  void failAllocationsAfter(int64_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Creating a pool uses up the budget as well: with a count of 1 the pool is created and its
    // first block fails. Once at 0 the budget stays there, so later requests keep failing until
    // this is called again.
    allocationsLeft_ = count;
  }
  void failExtensionLoads(bool fail) { failExtension_ = fail; }

  int64_t liveBlocks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return liveBlocks_;
  }
  int64_t livePools() {
    std::lock_guard<std::mutex> lock(mutex_);
    return livePools_;
  }
  int64_t extensionLoads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return extensionLoads_;
  }
  // Hands over the reports and leaves the list empty, so a second call returns only what was
  // reported in between.
  std::vector<Report> takeReports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(reports_, {});
  }

  // Public because FakeKernelScope also gives it to the thread group as its poster. A null pointer
  // or an object that is not an event is refused.
  static int32_t eventPost(CfEvent* event, int64_t value) {
    auto* fake = reinterpret_cast<FakeEvent*>(event);
    if (fake == nullptr || fake->kind != kEvent) {
      return CLUSTFIT_HOST_INVALID;
    }
    // Notified under the lock: a woken waiter may release the event right away.
    std::lock_guard<std::mutex> lock(fake->mutex);
    // The event stays posted until eventReset, so a waiter that comes later does not block;
    // another post just replaces the value.
    fake->posted = true;
    fake->value = value;
    fake->changed.notify_all();
    return 0;
  }

 private:
  static constexpr uint32_t kPool = 0x504F4F4Cu;
  static constexpr uint32_t kEvent = 0x45564E54u;

  // Has no virtual destructor, so an object must be cast to its real type before it is deleted, as
  // release does.
  struct FakeObject {
    uint32_t kind;
  };
  // Records the blocks handed out and not yet freed; the pool owns them and release frees whatever
  // is left.
  struct FakePool : FakeObject {
    std::set<void*> blocks;
  };
  struct FakeEvent : FakeObject {
    std::mutex mutex;
    std::condition_variable changed;
    bool posted = false;
    int64_t value = 0;
  };

  FakeKernel() {
    table_.interfaceMajor = 7;
    table_.interfaceMinor = 1;
    table_.release = &release;
    table_.createPool = &createPool;
    table_.poolAlloc = &poolAlloc;
    table_.poolFree = &poolFree;
    table_.journalReport = &journalReport;
    table_.createEvent = &createEvent;
    table_.eventPost = &eventPost;
    table_.eventPoll = &eventPoll;
    table_.eventReset = &eventReset;
    table_.currentContext = &currentContext;
    table_.waitForEvents = &waitForEvents;
    table_.loadExtension = &loadExtension;
  }

  static void release(void* object) {
    auto* header = static_cast<FakeObject*>(object);
    if (header == nullptr) {
      return;
    }
    // Releasing a pool that still has three blocks frees them and lowers liveBlocks_ by 3 and
    // livePools_ by 1. A zero block count therefore does not show that the blocks were freed one
    // by one.
    if (header->kind == kPool) {
      auto* pool = static_cast<FakePool*>(header);
      FakeKernel& self = instance();
      std::lock_guard<std::mutex> lock(self.mutex_);
      for (void* block : pool->blocks) {
        std::free(block);
      }
      self.liveBlocks_ -= static_cast<int64_t>(pool->blocks.size());
      self.livePools_ -= 1;
      delete pool;
    } else if (header->kind == kEvent) {
      delete static_cast<FakeEvent*>(header);
    }
  }

  static CfPool* createPool(const uint32_t* /*options*/,
                            CfJournal* /*parent*/,
                            const char16_t* /*name*/) {
    FakeKernel& self = instance();
    std::lock_guard<std::mutex> lock(self.mutex_);
    // Zero fails, a positive budget is counted down, and a negative one is left alone and never
    // runs out. poolAlloc applies the same steps to the same budget.
    if (self.allocationsLeft_ == 0) {
      return nullptr;
    }
    if (self.allocationsLeft_ > 0) {
      --self.allocationsLeft_;
    }
    auto* pool = new FakePool();
    pool->kind = kPool;
    self.livePools_ += 1;
    // The pointer goes through the FakeObject base, and poolOf takes the same steps backwards; the
    // two must change together. release relies on the base as well when it reads the kind.
    return reinterpret_cast<CfPool*>(static_cast<FakeObject*>(pool));
  }

  static FakePool* poolOf(CfPool* pool) {
    return static_cast<FakePool*>(reinterpret_cast<FakeObject*>(pool));
  }

  static void* poolAlloc(CfPool* pool, uint64_t bytes, uint32_t /*flags*/) {
    FakeKernel& self = instance();
    std::lock_guard<std::mutex> lock(self.mutex_);
    if (self.allocationsLeft_ == 0) {
      return nullptr;
    }
    if (self.allocationsLeft_ > 0) {
      --self.allocationsLeft_;
    }
    // The memory is zero-filled. A request for 0 bytes gets 1, as calloc may return null for an
    // empty block and the caller would take that for a failure.
    void* block = std::calloc(1, bytes == 0 ? 1 : bytes);
    poolOf(pool)->blocks.insert(block);
    self.liveBlocks_ += 1;
    return block;
  }

  static void poolFree(CfPool* pool, void* block) {
    FakeKernel& self = instance();
    std::lock_guard<std::mutex> lock(self.mutex_);
    // erase returns 1 only for a block this pool still holds, so a foreign or already freed
    // pointer is ignored and the count stays right.
    if (poolOf(pool)->blocks.erase(block) == 1) {
      std::free(block);
      self.liveBlocks_ -= 1;
    }
  }

  static int32_t journalReport(CfJournal* /*journal*/,
                               int32_t severity,
                               int64_t code,
                               const CfMessageArg* /*args*/,
                               int32_t /*argCount*/) {
    FakeKernel& self = instance();
    std::lock_guard<std::mutex> lock(self.mutex_);
    self.reports_.push_back(Report{severity, code});
    return 0;
  }

  // Events neither use the allocation budget nor appear in a counter.
  static CfEvent* createEvent(const uint32_t* /*options*/) {
    auto* event = new FakeEvent();
    event->kind = kEvent;
    return reinterpret_cast<CfEvent*>(static_cast<FakeObject*>(event));
  }

  static FakeEvent* eventOf(CfEvent* event) {
    return static_cast<FakeEvent*>(reinterpret_cast<FakeObject*>(event));
  }

  // Does not consume the post: repeated polls give the same answer until eventReset. While the
  // event is not posted, outValue keeps its old content.
  static int32_t eventPoll(CfEvent* event, int64_t* outValue) {
    FakeEvent* fake = eventOf(event);
    std::lock_guard<std::mutex> lock(fake->mutex);
    if (fake->posted && outValue != nullptr) {
      *outValue = fake->value;
    }
    return fake->posted ? 1 : 0;
  }

  static void eventReset(CfEvent* event) {
    FakeEvent* fake = eventOf(event);
    std::lock_guard<std::mutex> lock(fake->mutex);
    fake->posted = false;
    fake->value = 0;
  }

  static CfContext* currentContext() {
    // Only the address matters: it is non-null and the same on each call. Nothing may be read
    // through it as a context.
    static int context = 0;
    return reinterpret_cast<CfContext*>(&context);
  }

  // Wait-all only, without time-out: what the linear-algebra code asks for.
  static int32_t waitForEvents(CfContext* context,
                               int32_t count,
                               CfEvent* const* events,
                               int32_t* outIndex,
                               int32_t /*waitAll*/,
                               int32_t /*timeoutMs*/) {
    if (context == nullptr || count < 0) {
      return CLUSTFIT_HOST_INVALID;
    }
    // Waiting for the events one after another amounts to waiting for all, since a post lasts. If
    // event 1 is posted before event 0, the loop blocks on 0 and then passes 1 at once. The
    // predicate covers early posts and spurious wake-ups, and a count of 0 succeeds immediately.
    for (int32_t i = 0; i < count; ++i) {
      FakeEvent* fake = eventOf(events[i]);
      std::unique_lock<std::mutex> lock(fake->mutex);
      fake->changed.wait(lock, [fake] { return fake->posted; });
    }
    if (outIndex != nullptr) {
      *outIndex = 0;
    }
    return 0;
  }

  static void* loadExtension(const char16_t* name, int64_t length, uint32_t /*flags*/) {
    FakeKernel& self = instance();
    if (self.failExtension_ ||
        std::u16string_view(name, static_cast<size_t>(length)) != u"qvepdl") {
      return nullptr;
    }
    {
      // The lock covers only the counter and is released before the thread group is created,
      // because the mutex is not recursive and the table's functions take it. Refused loads are
      // not counted.
      std::lock_guard<std::mutex> lock(self.mutex_);
      self.extensionLoads_ += 1;
    }
    return kernel::createThreadGroupExtension();
  }

  KernelObject table_{};
  std::mutex mutex_;
  int64_t allocationsLeft_ = -1;
  bool failExtension_ = false;
  int64_t liveBlocks_ = 0;
  int64_t livePools_ = 0;
  int64_t extensionLoads_ = 0;
  std::vector<Report> reports_;
};

// Installs the fake kernel for the life of the scope.
class FakeKernelScope {
 public:
  // Resets the failure settings and drops old reports, but not the block, pool and load counters;
  // a test should compare those with values it read at its start.
  FakeKernelScope() {
    FakeKernel& kernel = FakeKernel::instance();
    kernel.failAllocationsAfter(-1);
    kernel.failExtensionLoads(false);
    kernel.takeReports();
    host::setHostKernel(kernel.table());
    kernel::setThreadGroupEventPoster(&FakeKernel::eventPost);
  }
  ~FakeKernelScope() {
    // Installs null instead of the previous kernel, so scopes must not be nested: the inner one
    // would leave the outer without a kernel.
    host::setHostKernel(nullptr);
    kernel::setThreadGroupEventPoster(nullptr);
  }
  // A copy would uninstall the kernel as soon as it was destroyed, while the original scope was
  // still in use.
  FakeKernelScope(const FakeKernelScope&) = delete;
  FakeKernelScope& operator=(const FakeKernelScope&) = delete;

  FakeKernel& kernel() { return FakeKernel::instance(); }
};

}  // namespace clustfit::linalg::testing
