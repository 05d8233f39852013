// The engine's three BLAS level-1 calls. daxpy and ddot run under the floating-point guard:
// all exceptions masked and flags cleared for the call, then the caller's control register
// restored and the first of overflow, divide-by-zero, invalid that the library raised is
// raised again in the caller's environment, so a trap fires where the engine enabled it.
#pragma once

#include <stdint.h>

namespace clustfit::linalg {

// y[i*incy] += alpha * x[i*incx], i < n, under the guard.
void blas_daxpy(int32_t n, double alpha, const double* x, int32_t incx, double* y, int32_t incy);

// sum of x[i*incx] * y[i*incy], i < n, under the guard.
double blas_ddot(int32_t n, const double* x, int32_t incx, const double* y, int32_t incy);

// 0-based index of the first element of largest magnitude (-1 for n <= 0). Not guarded:
// it only compares.
int32_t blas_idamax(int32_t n, const double* x, int32_t incx);

// The two halves of the guard. Enter saves the control and status register and loads
// 0x1F80 (all masked, flags clear, round to nearest, no flush-to-zero); it gives the saved
// value. Leave reads the flags the call raised, restores the saved register and then raises
// overflow, else divide-by-zero, else invalid operation, with an SSE instruction that traps
// when that exception is unmasked and otherwise only sets its flag. Calling thread only.
uint32_t blasGuardEnter();
void blasGuardLeave(uint32_t saved);

// MXCSR bits used by the guard.
inline constexpr uint32_t kMxcsrInvalidFlag = 0x0001;
inline constexpr uint32_t kMxcsrDivideByZeroFlag = 0x0004;
inline constexpr uint32_t kMxcsrOverflowFlag = 0x0008;
inline constexpr uint32_t kMxcsrInvalidMask = 0x0080;
inline constexpr uint32_t kMxcsrDivideByZeroMask = 0x0200;
inline constexpr uint32_t kMxcsrOverflowMask = 0x0400;
inline constexpr uint32_t kMxcsrDefault = 0x1F80;

}  // namespace clustfit::linalg
