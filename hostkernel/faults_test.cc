// Fault trapping: floating-point exceptions and access violations on a kernel worker thread
// return to the recovery point with the fault flagged, again and again on the same thread;
// the call wrapper traps faults on the calling thread; unregistered faults still end the
// process. AddressSanitizer lets the kernel's handler replace its own (allow_user_segv_handler
// is on by default), so these tests need no sanitizer options.
#include "hostkernel/faults.h"

#include <fenv.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "hostkernel/kernel_object.h"

namespace clustfit::kernel {
namespace {

const uint32_t kNoOptions[3] = {0, 0, 0};

// Operands are volatile so that nothing is folded at compile time.
volatile double gZero = 0.0;
volatile double gOne = 1.0;
volatile double gHuge = 1e308;
volatile double gSink = 0.0;
int* volatile gNoWhere = nullptr;

void divideByZero() { gSink = gOne / gZero; }
void overflow() { gSink = gHuge * gHuge; }
void invalidOperation() { gSink = gZero / gZero; }
__attribute__((no_sanitize("undefined"))) void writeThroughNull() { *gNoWhere = 1; }

struct FaultCase {
  const char* name;
  void (*trigger)();
  int64_t code;
};

const FaultCase kCases[] = {
    {"division by zero", &divideByZero, kFaultDivideByZero},
    {"overflow", &overflow, kFaultOverflow},
    {"invalid operation", &invalidOperation, kFaultInvalidOperation},
    {"write through null", &writeThroughNull, kFaultAccessViolation},
    {"division by zero again", &divideByZero, kFaultDivideByZero},
};
constexpr size_t kCaseCount = sizeof kCases / sizeof kCases[0];

// What the worker saw, case by case.
struct Outcome {
  int recovered = 0;  // the value CLUSTFIT_SAVE_RECOVERY gave after the fault
  int64_t routineCode = 0;
  int trapsAtRecovery = 0;  // before hostControl: resumeAt alone re-armed them
  int trapsAfterControl = 0;
  int flagsAfterControl = 0;
};

struct Worker {
  CfRecoveryPoint point;
  int64_t lastCode = 0;
  Outcome outcomes[kCaseCount];
  int plainAfterFaults = 0;
};

int32_t onWorkerFault(CfFault* fault, void* argument, int64_t code, int64_t word) {
  auto* worker = static_cast<Worker*>(argument);
  worker->lastCode = code;
  kernelObject()->resumeAt(fault, &worker->point, code, word);
  return 2;
}

// Runs every case under one registration, the way the engine's worker loop does.
int64_t workerEntry(void* argument) {
  auto* worker = static_cast<Worker*>(argument);
  const KernelObject* kernel = kernelObject();
  CfContext* context = kernel->currentContext();
  CfFaultRegistration* registration = kernel->setFaultHandler(context, &onWorkerFault, worker, 0);
  if (registration == nullptr) {
    return -1;
  }
  for (size_t i = 0; i < kCaseCount; ++i) {
    Outcome& outcome = worker->outcomes[i];
    const int saved = CLUSTFIT_SAVE_RECOVERY(&worker->point);
    if (saved == 0) {
      kCases[i].trigger();
    } else {
      outcome.recovered = saved;
      outcome.routineCode = worker->lastCode;
      outcome.trapsAtRecovery = fegetexcept();
      int32_t out = -1;
      kernel->hostControl(33, &out, 0x10000000u);
      outcome.trapsAfterControl = fegetexcept();
      outcome.flagsAfterControl = fetestexcept(FE_ALL_EXCEPT);
    }
  }
  // Arithmetic that raises nothing still runs normally with the traps on.
  gSink = gOne + gOne;
  worker->plainAfterFaults = gSink == 2.0 ? 1 : 0;
  kernel->clearFaultHandler(context, registration);
  return static_cast<int64_t>(kCaseCount);
}

TEST(Faults, WorkerThreadRecoversFromEveryFault) {
  const KernelObject* kernel = kernelObject();
  CfEvent* start = kernel->createEvent(kNoOptions);
  CfEvent* exit = kernel->createEvent(kNoOptions);
  Worker worker;
  CfThread* thread = kernel->createThread(&workerEntry, &worker, start, exit, 0, u"faulter");
  ASSERT_NE(thread, nullptr);
  kernel->eventPost(start, 0);
  int32_t index = 0;
  ASSERT_EQ(kernel->waitForEvents(kernel->currentContext(), 1, &exit, &index, 1, -1), 0);
  int64_t result = 0;
  kernel->eventPoll(exit, &result);
  EXPECT_EQ(result, static_cast<int64_t>(kCaseCount));
  for (size_t i = 0; i < kCaseCount; ++i) {
    SCOPED_TRACE(kCases[i].name);
    const Outcome& outcome = worker.outcomes[i];
    EXPECT_EQ(outcome.recovered, kCases[i].code);
    EXPECT_EQ(outcome.routineCode, kCases[i].code);
    EXPECT_EQ(outcome.trapsAtRecovery, kTrappedExceptions);
    EXPECT_EQ(outcome.trapsAfterControl, kTrappedExceptions);
    EXPECT_EQ(outcome.flagsAfterControl, 0);
  }
  EXPECT_EQ(worker.plainAfterFaults, 1);
  kernel->release(thread);
  kernel->release(start);
  kernel->release(exit);
}

TEST(Faults, GuardedCallTrapsOnTheCallingThread) {
  const int trapsBefore = fegetexcept();
  for (const FaultCase& c : kCases) {
    SCOPED_TRACE(c.name);
    GuardedFault fault;
    const int32_t status = runGuarded(
        [&c]() -> int32_t {
          c.trigger();
          return 0;
        },
        &fault);
    EXPECT_EQ(status, kFaultStatus);
    EXPECT_TRUE(fault.occurred);
    EXPECT_EQ(fault.code, c.code);
    EXPECT_EQ(fegetexcept(), trapsBefore);
  }
  GuardedFault fault;
  EXPECT_EQ(runGuarded([]() -> int32_t { return 17; }, &fault), 17);
  EXPECT_FALSE(fault.occurred);
  // Inside the call the traps are on.
  EXPECT_EQ(runGuarded([]() -> int32_t { return fegetexcept(); }, nullptr), kTrappedExceptions);
  EXPECT_EQ(fegetexcept(), trapsBefore);
}

// A guarded call on a thread that has its own registration leaves that registration active.
int64_t nestedEntry(void* argument) {
  auto* worker = static_cast<Worker*>(argument);
  const KernelObject* kernel = kernelObject();
  CfContext* context = kernel->currentContext();
  CfFaultRegistration* registration = kernel->setFaultHandler(context, &onWorkerFault, worker, 0);
  GuardedFault fault;
  const int32_t guarded = runGuarded(
      []() -> int32_t {
        divideByZero();
        return 0;
      },
      &fault);
  int64_t outer = 0;
  if (CLUSTFIT_SAVE_RECOVERY(&worker->point) == 0) {
    overflow();
  } else {
    outer = worker->lastCode;
  }
  kernel->clearFaultHandler(context, registration);
  return guarded == kFaultStatus && fault.code == kFaultDivideByZero ? outer : -1;
}

TEST(Faults, GuardedCallRestoresTheThreadsRegistration) {
  const KernelObject* kernel = kernelObject();
  CfEvent* exit = kernel->createEvent(kNoOptions);
  Worker worker;
  CfThread* thread = kernel->createThread(&nestedEntry, &worker, nullptr, exit, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  int32_t index = 0;
  ASSERT_EQ(kernel->waitForEvents(kernel->currentContext(), 1, &exit, &index, 1, -1), 0);
  int64_t result = 0;
  kernel->eventPoll(exit, &result);
  EXPECT_EQ(result, kFaultOverflow);
  kernel->release(thread);
  kernel->release(exit);
}

TEST(Faults, RegistrationNeedsTheContextsOwnThread) {
  const KernelObject* kernel = kernelObject();
  CfContext* mainContext = kernel->currentContext();
  CfFaultRegistration* registration = reinterpret_cast<CfFaultRegistration*>(1);
  std::thread other(
      [&] { registration = kernel->setFaultHandler(mainContext, &onWorkerFault, nullptr, 0); });
  other.join();
  EXPECT_EQ(registration, nullptr);
  EXPECT_EQ(kernel->hostControl(12, nullptr, 0), CLUSTFIT_HOST_INVALID);
}

// Without a registration the fault is not swallowed: the process ends abnormally (killed by
// the signal, or by the sanitizer's report under AddressSanitizer).
TEST(FaultsDeathTest, UnregisteredFaultStillEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  kernelObject();
  const auto endedAbnormally = [](int status) {
    return !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  };
  EXPECT_EXIT(
      {
        feenableexcept(FE_DIVBYZERO);
        divideByZero();
        std::exit(0);
      },
      endedAbnormally,
      "");
  EXPECT_EXIT(
      {
        writeThroughNull();
        std::exit(0);
      },
      endedAbnormally,
      "");
}

}  // namespace
}  // namespace clustfit::kernel
