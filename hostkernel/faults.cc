// The signal handler runs on the faulting thread with a fresh floating-point environment (all
// exceptions masked on x86-64 Linux); since resumeAt leaves through siglongjmp instead of
// returning, the thread keeps that environment unless resumeAt unmasks the traps again. A
// routine that returns instead of resuming gets the fault passed on like an unregistered one.
#include "hostkernel/faults.h"

#include <setjmp.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <new>

#include "hostkernel/threads.h"

// Turns SIGFPE, SIGSEGV and SIGBUS into a jump back to a saved recovery point on the same thread.
// setFaultHandler installs the process-wide handlers and an alternate signal stack, then puts a
// registration at the head of its context's list. On a fault, onFault finds the thread's context
// and calls the head's routine, which leaves through resumeAt. runGuardedCall uses the same path,
// with guardRoutine as the routine and a GuardFrame on its own stack. The list and the inHandler
// flag in the context are the state these steps share.
struct CfFault {
  int signal;
  int64_t code;
  int64_t word;
  CfContext* context;
};

namespace clustfit::kernel {
namespace {

constexpr int kHandledSignals[] = {SIGFPE, SIGSEGV, SIGBUS};
constexpr size_t kMinAltStackBytes = 128 * 1024;

// The actions in place before ours, indexed like kHandledSignals.
struct sigaction gPrevious[3];

// Only SIGFPE is split up by si_code. One sent with kill carries none of the FPE codes and so
// gives kFaultOtherFloatingPoint.
int64_t faultCode(int signal, const siginfo_t* info) {
  if (signal == SIGSEGV) {
    return kFaultAccessViolation;
  }
  if (signal == SIGBUS) {
    return kFaultBusError;
  }
  switch (info->si_code) {
    case FPE_FLTDIV:
      return kFaultDivideByZero;
    case FPE_FLTOVF:
      return kFaultOverflow;
    case FPE_FLTINV:
      return kFaultInvalidOperation;
    case FPE_FLTUND:
      return kFaultUnderflow;
    case FPE_FLTRES:
      return kFaultInexact;
    case FPE_INTDIV:
      return kFaultIntegerDivide;
    case FPE_INTOVF:
      return kFaultIntegerOverflow;
    default:
      return kFaultOtherFloatingPoint;
  }
}

// Hands a fault nobody recovered from to the previous action. With the default action a
// hardware fault simply happens again when the handler returns and then ends the process; a
// signal sent by a process is raised again.
void passOn(int signal, siginfo_t* info, void* machineContext) {
  const struct sigaction* previous = nullptr;
  for (size_t i = 0; i < 3; ++i) {
    if (kHandledSignals[i] == signal) {
      previous = &gPrevious[i];
    }
  }
  if (previous != nullptr && (previous->sa_flags & SA_SIGINFO) != 0 &&
      previous->sa_sigaction != nullptr) {
    previous->sa_sigaction(signal, info, machineContext);
    return;
  }
  if (previous != nullptr && previous->sa_handler != SIG_DFL && previous->sa_handler != SIG_IGN &&
      previous->sa_handler != nullptr) {
    previous->sa_handler(signal);
    return;
  }
  // SIG_DFL, SIG_IGN and a null handler all end up here.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  // An si_code of 0 or less means no instruction will fault again on return. The raised signal
  // stays blocked while this handler runs and is delivered with the default action once it
  // returns.
  if (info->si_code <= 0) {
    raise(signal);
  }
}

void onFault(int signal, siginfo_t* info, void* machineContext) {
  const int savedErrno = errno;
  CfContext* context = threadContext();
  CfFaultRegistration* registration =
      context != nullptr ? context->registrations.load(std::memory_order_relaxed) : nullptr;
  // inHandler stops a routine that itself faults, say with SIGSEGV while handling SIGFPE, from
  // being entered again; the second fault goes straight to passOn.
  if (registration != nullptr && context->inHandler == 0) {
    context->inHandler = 1;
    CfFault fault{signal,
                  faultCode(signal, info),
                  static_cast<int64_t>(reinterpret_cast<intptr_t>(info->si_addr)),
                  context};
    registration->routine(&fault, registration->argument, fault.code, fault.word);
    // Reached only when the routine returns; a routine that resumes has the flag reset by resumeAt
    // instead.
    context->inHandler = 0;
  }
  errno = savedErrno;
  passOn(signal, info, machineContext);
}

// The flags are cleared before unmasking because x87 traps at its next floating-point instruction
// when an already raised exception becomes unmasked.
void unmaskTraps() {
  feclearexcept(FE_ALL_EXCEPT);
  feenableexcept(kTrappedExceptions);
}

// The cast relies on header being the first member of CfFaultRegistration.
void destroyRegistration(ObjectHeader* header) {
  auto* registration = reinterpret_cast<CfFaultRegistration*>(header);
  clearFaultHandler(registration->context, registration);
}

// Unlinks `registration` from its context; gives whether it was the active one.
bool unlink(CfContext* context, CfFaultRegistration* registration) {
  CfFaultRegistration* head = context->registrations.load(std::memory_order_relaxed);
  // With B registered after A the list is B, A. Removing B gives true and makes A active; removing
  // A gives false and leaves B active.
  if (head == registration) {
    context->registrations.store(registration->next, std::memory_order_relaxed);
    return true;
  }
  for (CfFaultRegistration* r = head; r != nullptr; r = r->next) {
    if (r->next == registration) {
      r->next = registration->next;
      break;
    }
  }
  return false;
}

struct GuardFrame {
  CfRecoveryPoint point;
  GuardedFault fault;
};

// Everything is recorded before resumeAt, since that call jumps back into runGuardedCall and
// doesn't come back here.
int32_t guardRoutine(CfFault* fault, void* argument, int64_t code, int64_t word) {
  auto* frame = static_cast<GuardFrame*>(argument);
  frame->fault.occurred = true;
  frame->fault.code = code;
  frame->fault.word = word;
  frame->fault.signal = fault->signal;
  resumeAt(fault, &frame->point, code, word);
  return 2;
}

}  // namespace

void installFaultHandlers() {
  static std::once_flag once;
  // Installing twice would store onFault itself in gPrevious, and passOn would then call it
  // without end.
  std::call_once(once, [] {
    for (size_t i = 0; i < 3; ++i) {
      struct sigaction action {};
      action.sa_sigaction = &onFault;
      // SA_ONSTACK lets the handler run even when the fault is an overflow of the thread's normal
      // stack.
      action.sa_flags = SA_SIGINFO | SA_ONSTACK;
      sigemptyset(&action.sa_mask);
      sigaction(kHandledSignals[i], &action, &gPrevious[i]);
    }
  });
}

void installAltStack(CfContext* context) {
  if (context == nullptr || context->altStack != nullptr) {
    return;
  }
  stack_t current{};
  // The thread already has an alternate stack from elsewhere. altStack stays null, so
  // removeAltStack won't free memory this code doesn't own.
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) {
    return;
  }
  const long systemBytes = sysconf(_SC_SIGSTKSZ);
  // sysconf gives -1 when it has no value; that becomes 0 and the minimum of 131072 bytes is used.
  const size_t bytes = std::max(kMinAltStackBytes, static_cast<size_t>(std::max(0L, systemBytes)));
  void* memory = std::malloc(bytes);
  if (memory == nullptr) {
    return;
  }
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = bytes;
  stack.ss_flags = 0;
  if (sigaltstack(&stack, nullptr) != 0) {
    std::free(memory);
    return;
  }
  context->altStack = memory;
  context->altStackSize = bytes;
}

void removeAltStack(CfContext* context) {
  if (context == nullptr || context->altStack == nullptr) {
    return;
  }
  stack_t current{};
  // The stack is switched off before its memory is freed, or a later signal would run on freed
  // memory. The test matters because sigaltstack acts on the calling thread, whose stack may be
  // another one.
  if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == context->altStack) {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
  }
  std::free(context->altStack);
  context->altStack = nullptr;
  context->altStackSize = 0;
}

void dropFaultRegistrations(CfContext* context) {
  if (context == nullptr) {
    return;
  }
  CfFaultRegistration* registration = context->registrations.exchange(nullptr);
  while (registration != nullptr) {
    // The next pointer is read before the delete. Unlike clearFaultHandler, this loop leaves the
    // thread's traps as they are.
    CfFaultRegistration* next = registration->next;
    registration->header.magic = 0;
    delete registration;
    registration = next;
  }
}

CfFaultRegistration* setFaultHandler(CfContext* context,
                                     CfFaultRoutine routine,
                                     void* argument,
                                     uint32_t flags) {
  if (!isKernelObject(context, ObjectKind::kContext) || routine == nullptr ||
      context->owner != std::this_thread::get_id()) {
    return nullptr;
  }
  auto* registration = new (std::nothrow) CfFaultRegistration{};
  if (registration == nullptr) {
    return nullptr;
  }
  installFaultHandlers();
  installAltStack(context);
  registration->header.kind = ObjectKind::kFaultRegistration;
  registration->header.destroy = &destroyRegistration;
  registration->context = context;
  registration->routine = routine;
  registration->argument = argument;
  registration->flags = flags;
  // Must be read before unmaskTraps, or clearing the registration would restore the wrong set.
  registration->savedTraps = fegetexcept();
  registration->next = context->registrations.load(std::memory_order_relaxed);
  // Linked only once every field is filled in, because a fault from here on uses this
  // registration.
  context->registrations.store(registration, std::memory_order_relaxed);
  unmaskTraps();
  return registration;
}

void clearFaultHandler(CfContext* context, CfFaultRegistration* registration) {
  if (!isKernelObject(registration, ObjectKind::kFaultRegistration) ||
      !isKernelObject(context, ObjectKind::kContext) || registration->context != context) {
    return;
  }
  const bool wasActive = unlink(context, registration);
  // Trap masks belong to a thread, so they are restored only on the owner's thread, and only if no
  // newer registration still needs them.
  if (wasActive && context->owner == std::this_thread::get_id()) {
    fedisableexcept(FE_ALL_EXCEPT);
    feenableexcept(registration->savedTraps);
  }
  registration->header.magic = 0;
  delete registration;
}

void resumeAt(CfFault* fault, CfRecoveryPoint* point, int64_t code, int64_t /*word*/) {
  if (fault == nullptr || point == nullptr) {
    return;
  }
  if (fault->context != nullptr) {
    fault->context->inHandler = 0;
  }
  unmaskTraps();
  // A recovery value of 0 would look like the first pass through the save. Code 9 arrives as 9,
  // while 0 or a code above INT_MAX arrives as 1.
  const int value = code > 0 && code <= INT_MAX ? static_cast<int>(code) : 1;
  siglongjmp(*point, value);
}

int32_t hostControl(int32_t operation, int32_t* out, uint32_t /*flags*/) {
  if (operation != 33) {
    return CLUSTFIT_HOST_INVALID;
  }
  unmaskTraps();
  if (out != nullptr) {
    *out = 0;
  }
  return 0;
}

int32_t runGuardedCall(int32_t (*function)(void*), void* argument, GuardedFault* fault) {
  CfContext* context = currentContext();
  fenv_t callerEnvironment;
  // Saved before setFaultHandler, which clears the raised flags and changes the traps.
  fegetenv(&callerEnvironment);
  GuardFrame frame{};
  CfFaultRegistration* registration = setFaultHandler(context, &guardRoutine, &frame, 0);
  if (registration == nullptr) {
    return CLUSTFIT_HOST_NO_MEMORY;
  }
  // Volatile because a plain local changed after the recovery point is saved has no defined value
  // after siglongjmp.
  volatile int32_t status = 0;
  // The first pass gives 0 and runs the function. A fault inside it comes back here with the fault
  // code, which is not 0, and takes the other branch.
  if (CLUSTFIT_SAVE_RECOVERY(&frame.point) == 0) {
    status = function(argument);
  } else {
    status = kFaultStatus;
  }
  clearFaultHandler(context, registration);
  // clearFaultHandler restores only the traps; this also brings back the caller's flags and
  // rounding mode.
  fesetenv(&callerEnvironment);
  if (fault != nullptr) {
    *fault = frame.fault;
  }
  return status;
}

}  // namespace clustfit::kernel
