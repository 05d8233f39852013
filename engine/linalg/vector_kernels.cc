// Vector kernels. Short in-place updates (n <= 2) stay inline because the guard's register
// traffic would cost more than the update; the non-in-place kernels never call the library.
#include "engine/linalg/vector_kernels.h"

#include <cmath>
#include <cstring>

#include "engine/linalg/blas_guard.h"
#include "engine/linalg/cpu_dispatch.h"
#include "engine/linalg/vector_kernels_internal.h"

namespace clustfit::linalg {

// Elementwise updates, reductions and a scaled Euclidean norm on double arrays. vec_add and
// vec_axpy treat exact pointer equality of output and one input as the in-place case; in-place
// updates of three or more elements go through blas_daxpy, while separate outputs use plain loops
// or a copy. The norm entry points share one template body, and vec_norm2 chooses between them at
// run time with avxAvailable().
void vec_add(double* z, const double* x, const double* y, int32_t n) {
  if (n <= 0) {
    return;
  }
  if (z == x) {
    if (n == 1) {
      z[0] += y[0];
    } else if (n == 2) {
      z[0] += y[0];
      z[1] += y[1];
    } else {
      // z already holds x here, so adding 1.0 * y completes the sum.
      blas_daxpy(n, 1.0, y, 1, z, 1);
    }
    return;
  }
  for (int32_t i = 0; i < n; ++i) {
    z[i] = x[i] + y[i];
  }
}

void vec_axpy(double* z, const double* y, const double* x, int32_t n, double alpha) {
  if (n <= 0) {
    return;
  }
  // Only z == y goes in place; z == x falls to the loop below, which reads x[i] before it writes
  // z[i].
  if (z == y) {
    vec_axpy_inplace(z, x, n, alpha);
    return;
  }
  // A NaN alpha compares unequal to zero and takes the update branch.
  if (alpha != 0.0) {
    for (int32_t i = 0; i < n; ++i) {
      z[i] = x[i] * alpha + y[i];
    }
    return;
  }
  if (n <= 12) {
    for (int32_t i = 0; i < n; ++i) {
      z[i] = y[i];
    }
  } else {
    std::memcpy(z, y, static_cast<size_t>(n) * sizeof(double));
  }
}

void vec_axpy_inplace(double* y, const double* x, int32_t n, double alpha) {
  // A zero alpha returns before x is read, so NaN or infinite elements of x cannot reach y.
  if (n <= 0 || alpha == 0.0) {
    return;
  }
  if (n == 1) {
    y[0] += alpha * x[0];
  } else if (n == 2) {
    y[0] += alpha * x[0];
    y[1] += alpha * x[1];
  } else {
    blas_daxpy(n, alpha, x, 1, y, 1);
  }
}

void vec_scale(double* z, const double* x, int32_t n, double alpha) {
  for (int32_t i = 0; i < n; ++i) {
    z[i] = alpha * x[i];
  }
}

double vec_dot(const double* x, const double* y, int32_t n) {
  double total = 0.0;
  int32_t i = 0;
  // For n = 5 the pairs are (0, 1) and (2, 3), and product 4 is left for the step below.
  for (; i + 2 <= n; i += 2) {
    total += x[i] * y[i] + x[i + 1] * y[i + 1];
  }
  if (i < n) {
    total += x[i] * y[i];
  }
  return total;
}

double vec_dot_strided(const double* x, int32_t incx, const double* y, int32_t incy, int32_t n) {
  if (n < 1) {
    return 0.0;
  }
  return blas_ddot(n, x, incx, y, incy);
}

double vec_sum(const double* x, int32_t n) {
  double total = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    total += x[i];
  }
  return total;
}

double vec_absmax(const double* x, int32_t n) {
  if (n <= 0) {
    return 0.0;
  }
  // The result is used directly as an offset from x, so blas_idamax has to count from zero.
  return std::fabs(x[blas_idamax(n, x, 1)]);
}

double vec_absmax(const double* x, int32_t n, int32_t incx) {
  if (n <= 0) {
    return 0.0;
  }
  if (incx == 1) {
    return vec_absmax(x, n);
  }
  double best = std::fabs(x[0]);
  for (int32_t i = 1; i < n; ++i) {
    // Widening i first keeps the product out of int32 overflow: i = 70000 with incx = 40000 gives
    // 2.8e9.
    const double value = std::fabs(x[static_cast<int64_t>(i) * incx]);
    if (value > best) {
      best = value;
    }
  }
  return best;
}

double vec_norm2_baseline(int32_t n, int32_t incx, const double* x) {
  return vecNorm2Impl<BaselineIsa>(n, incx, x);
}

// There is no CPU check here; vec_norm2 makes it beforehand, and a direct caller has to do the
// same.
CLUSTFIT_TARGET_AVX double vec_norm2_avx(int32_t n, int32_t incx, const double* x) {
  return vecNorm2Impl<AvxIsa>(n, incx, x);
}

double vec_norm2(int32_t n, int32_t incx, const double* x) {
  return avxAvailable() ? vec_norm2_avx(n, incx, x) : vec_norm2_baseline(n, incx, x);
}

}  // namespace clustfit::linalg
