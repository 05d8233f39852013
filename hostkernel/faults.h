// Fault trapping. Threads that run engine code unmask the invalid-operation, division-by-zero
// and overflow exceptions; SIGFPE, SIGSEGV and SIGBUS go to one process-wide handler, run on
// the thread's alternate signal stack, which calls the routine registered for the faulting
// thread. The routine continues the thread at a recovery point with resumeAt. A fault on a
// thread without a registration gets the action that was in place before (by default the
// process ends), so real crashes still crash.
#pragma once

#include <fenv.h>

#include <cstdint>
#include <type_traits>
#include <utility>

#include "hostkernel/context_internal.h"
#include "include/clustfit/kernel.h"

struct CfFaultRegistration {
  clustfit::kernel::ObjectHeader header;
  CfContext* context = nullptr;
  CfFaultRoutine routine = nullptr;
  void* argument = nullptr;
  uint32_t flags = 0;
  int savedTraps = 0;  // exceptions unmasked before this registration
  CfFaultRegistration* next = nullptr;
};

namespace clustfit::kernel {

// The exceptions unmasked on threads that run engine code.
inline constexpr int kTrappedExceptions = FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW;

// The code the handler delivers to the fault routine (and, through resumeAt, to the recovery
// point). The further word is the faulting address: the data address for an access
// violation, the instruction address for a floating-point exception.
enum FaultCode : int64_t {
  kFaultDivideByZero = 1,
  kFaultOverflow = 2,
  kFaultInvalidOperation = 3,
  kFaultUnderflow = 4,
  kFaultInexact = 5,
  kFaultIntegerDivide = 6,
  kFaultIntegerOverflow = 7,
  kFaultOtherFloatingPoint = 8,
  kFaultAccessViolation = 9,
  kFaultBusError = 10,
};

// The status runGuarded gives for a trapped fault: the engine's CLUSTFIT_EXCEPTION ("A floating
// point exception or access violation occurred that prevents progress of the analysis.").
inline constexpr int32_t kFaultStatus = static_cast<int32_t>(0x877FC874u);

// Installs the SIGFPE, SIGSEGV and SIGBUS handlers (once per process; later calls do nothing).
void installFaultHandlers();

// KernelObject::setFaultHandler. Must be called on the context's own thread: registers
// `routine` (newest registration wins), gives the thread an alternate signal stack if it has
// none, clears the raised flags and unmasks kTrappedExceptions. Gives none for another
// thread's context, no routine, or no memory.
CfFaultRegistration* setFaultHandler(CfContext* context,
                                     CfFaultRoutine routine,
                                     void* argument,
                                     uint32_t flags);

// KernelObject::clearFaultHandler: removes and frees the registration; when it was the active
// one and the caller is its thread, the traps in force before it are restored.
void clearFaultHandler(CfContext* context, CfFaultRegistration* registration);

// KernelObject::resumeAt: clears the raised flags, unmasks kTrappedExceptions (the handler
// runs with a fresh floating-point environment) and jumps to `point`, where
// CLUSTFIT_SAVE_RECOVERY then gives `code` (1 when code is 0 or outside int). Call it only
// from the fault routine on the faulting thread; with no fault or no point it returns.
void resumeAt(CfFault* fault, CfRecoveryPoint* point, int64_t code, int64_t word);

// KernelObject::hostControl. Operation 33 clears the raised flags and unmasks
// kTrappedExceptions on the calling thread, stores 0 in *out (when given) and gives 0; any
// other operation gives CLUSTFIT_HOST_INVALID.
int32_t hostControl(int32_t operation, int32_t* out, uint32_t flags);

// What runGuarded saw of a trapped fault.
struct GuardedFault {
  bool occurred = false;
  int64_t code = 0;  // a FaultCode
  int64_t word = 0;  // the faulting address
  int signal = 0;
};

// Calls function(argument) on the calling thread with kTrappedExceptions unmasked and a fault
// registration of its own (an earlier registration of the thread is active again afterwards).
// Gives the function's result, or kFaultStatus after a fault, which abandons the call at once
// (no destructor of the abandoned frames runs). The caller's floating-point environment is
// restored afterwards. `fault` (may be none) tells what was trapped.
int32_t runGuardedCall(int32_t (*function)(void*), void* argument, GuardedFault* fault);

// The same for any callable giving an int32_t status.
template <typename Function>
int32_t runGuarded(Function&& function, GuardedFault* fault) {
  using Callable = std::remove_reference_t<Function>;
  return runGuardedCall(
      [](void* argument) -> int32_t { return (*static_cast<Callable*>(argument))(); },
      const_cast<void*>(static_cast<const void*>(&function)),
      fault);
}

}  // namespace clustfit::kernel
