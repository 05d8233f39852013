// Policy-templated body of vec_norm2, shared with the QR routines of both variants.
#pragma once

#include <cmath>

#include "engine/linalg/isa_internal.h"
#include "engine/linalg/vector_kernels.h"

namespace clustfit::linalg {

// Scaled norm: terms that vanish next to d = sqrt(c) (c > 1) or next to 1 after scaling by
// c are dropped so that tiny elements never underflow in y^2.
template <class Isa>
CLUSTFIT_LINALG_INLINE double vecNorm2Impl(int32_t n, int32_t incx, const double* x) {
  const double c = incx == 1 ? vec_absmax(x, n) : vec_absmax(x, n, incx);
  if (c == 0.0) {
    return 0.0;
  }
  const double d = c > 1.0 ? std::sqrt(c) : c;
  double lanes[4] = {0.0, 0.0, 0.0, 0.0};
  for (int32_t i = 0; i < n; ++i) {
    const double xi = x[static_cast<int64_t>(i) * incx];
    double term = 0.0;
    if (d + std::fabs(xi) != d) {
      const double y = xi / c;
      if (1.0 + y != 1.0) {
        term = y * y;
      }
    }
    lanes[i % Isa::kLanes] += term;
  }
  double sum = lanes[0];
  if constexpr (Isa::kLanes == 4) {
    sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
  }
  return c * std::sqrt(sum);
}

}  // namespace clustfit::linalg
