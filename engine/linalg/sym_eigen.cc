// sym_eigen: the stages in order, with the 9n-double work block laid out as d, e, e2, the
// block tags (int32 in the space of n doubles) and five n-vectors of scratch, the second to
// fourth of which keep d, e and e2 while the QL stage runs so that bisection can restart.
#include "engine/linalg/sym_eigen.h"

#include <cstring>

#include "engine/linalg/sym_eigen_internal.h"

namespace clustfit::linalg {

int32_t sym_eigen(int32_t n, double* A, double* w, int32_t m, double* Z, double* work) {
  if (n < 1 || m < 0 || m > n || A == nullptr || w == nullptr || work == nullptr ||
      (m > 0 && Z == nullptr)) {
    return kEigenInvalidArguments;
  }
  const size_t bytes = static_cast<size_t>(n) * sizeof(double);
  double* d = work;
  double* e = work + n;
  double* e2 = work + 2 * static_cast<int64_t>(n);
  auto* tags = reinterpret_cast<int32_t*>(work + 3 * static_cast<int64_t>(n));
  double* rv1 = work + 4 * static_cast<int64_t>(n);
  double* rv2 = rv1 + n;
  double* rv3 = rv2 + n;
  double* rv4 = rv3 + n;
  double* rv6 = rv4 + n;

  tridiag_reduce(n, A, d, e, e2);
  std::memcpy(rv2, d, bytes);
  std::memcpy(rv3, e, bytes);
  std::memcpy(rv4, e2, bytes);
  int32_t base = 0;
  if (tridiag_ql_values(n, d, e, e2, w, tags, rv1) != 0) {
    std::memcpy(d, rv2, bytes);
    std::memcpy(e, rv3, bytes);
    std::memcpy(e2, rv4, bytes);
    if (tridiag_bisect_values(n, d, e, e2, n, /*eps1=*/0.0, w, tags, rv1, rv2) < n) {
      return kEigenBisectionShort;
    }
    base = -1;
  }
  if (m == 0 || Z == nullptr) {
    return base;
  }
  const int32_t quality =
      tridiag_inverse_iteration(n, d, e, e2, m, w, tags, Z, rv1, rv2, rv3, rv4, rv6);
  tridiag_back_transform(n, A, m, Z);
  if (m > 1 && eigvec_cluster_orthonormalize(n, d, e, m, w, Z, rv1) != 0) {
    return kEigenClusterFailed;
  }
  eigvec_sign_normalize(n, m, Z);
  return base + quality;
}

}  // namespace clustfit::linalg
