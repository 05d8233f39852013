// BLAS calls through the reference Fortran interface (32-bit integers) and the MXCSR guard
// around them. The exception is raised again after the caller's register is back in place,
// so whether it traps is decided by the caller's masks, never by the library's.
#include "engine/linalg/blas_guard.h"

#include <xmmintrin.h>

#include <cfloat>

extern "C" {
void daxpy_(const int32_t* n,
            const double* alpha,
            const double* x,
            const int32_t* incx,
            double* y,
            const int32_t* incy);
double ddot_(
    const int32_t* n, const double* x, const int32_t* incx, const double* y, const int32_t* incy);
int32_t idamax_(const int32_t* n, const double* x, const int32_t* incx);
}

namespace clustfit::linalg {
namespace {

// Each raise is one SSE instruction in asm so the compiler can neither fold it nor move it
// across the register restore.
void raiseOverflow() {
  double value = DBL_MAX;
  const double factor = DBL_MAX;
  __asm__ volatile("mulsd %1, %0" : "+x"(value) : "x"(factor));
}

void raiseDivideByZero() {
  double value = 1.0;
  const double divisor = 0.0;
  __asm__ volatile("divsd %1, %0" : "+x"(value) : "x"(divisor));
}

void raiseInvalid() {
  double value = 0.0;
  const double divisor = 0.0;
  __asm__ volatile("divsd %1, %0" : "+x"(value) : "x"(divisor));
}

}  // namespace

uint32_t blasGuardEnter() {
  const uint32_t saved = _mm_getcsr();
  _mm_setcsr(kMxcsrDefault);
  return saved;
}

void blasGuardLeave(uint32_t saved) {
  const uint32_t raised = _mm_getcsr();
  _mm_setcsr(saved);
  if ((raised & kMxcsrOverflowFlag) != 0) {
    raiseOverflow();
  } else if ((raised & kMxcsrDivideByZeroFlag) != 0) {
    raiseDivideByZero();
  } else if ((raised & kMxcsrInvalidFlag) != 0) {
    raiseInvalid();
  }
}

void blas_daxpy(int32_t n, double alpha, const double* x, int32_t incx, double* y, int32_t incy) {
  const uint32_t saved = blasGuardEnter();
  daxpy_(&n, &alpha, x, &incx, y, &incy);
  blasGuardLeave(saved);
}

double blas_ddot(int32_t n, const double* x, int32_t incx, const double* y, int32_t incy) {
  const uint32_t saved = blasGuardEnter();
  const double result = ddot_(&n, x, &incx, y, &incy);
  blasGuardLeave(saved);
  return result;
}

int32_t blas_idamax(int32_t n, const double* x, int32_t incx) {
  if (n <= 0) {
    return -1;
  }
  return idamax_(&n, x, &incx) - 1;
}

}  // namespace clustfit::linalg
