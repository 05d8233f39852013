// The sweep operator on a packed symmetric matrix: a Gauss-Jordan step on one pivot, undone
// by sweeping the same pivot again. A per-pivot status byte ('0' not swept, '1' swept) lets
// the lower triangle carry the non-symmetric result: with S the swept set, element (i, j)
// holds (A_SS^-1)_ij, the Schur complement, A_TS A_SS^-1 (i in T) or -(A_SS^-1 A_ST) (i in S).
#pragma once

#include <stdint.h>

namespace clustfit::linalg {

// Sweeps packed A (order n) on pivot k (0-based) when its diagonal d passes the tolerance:
// tol >= 0 needs d > tol, tol < 0 needs |d| > -tol; a NaN diagonal or tolerance is swept.
// A failing pivot returns at once with A, status and work untouched; callers test status[k].
// work: n doubles of scratch. Dispatched: sweep_pivot picks the AVX or the baseline variant;
// both give identical results. Calling thread only.
void sweep_pivot(double* A, int32_t k, int32_t n, char* status, double* work, double tol);
void sweep_pivot_baseline(double* A, int32_t k, int32_t n, char* status, double* work, double tol);
void sweep_pivot_avx(double* A, int32_t k, int32_t n, char* status, double* work, double tol);

}  // namespace clustfit::linalg
