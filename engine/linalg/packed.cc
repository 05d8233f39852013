// Symmetric interchange inside packed lower-by-rows storage.
#include "engine/linalg/packed.h"

#include <utility>

namespace clustfit::linalg {

// Exchanges two indices of a packed symmetric matrix in place, touching only stored elements.
void packed_swap(double* A, int32_t a, int32_t b, int32_t limit) {
  if (a == b) {
    return;
  }
  if (a > b) {
    std::swap(a, b);
  }
  const int64_t rowA = static_cast<int64_t>(a) * (a + 1) / 2;
  const int64_t rowB = static_cast<int64_t>(b) * (b + 1) / 2;
  for (int32_t j = 0; j < a; ++j) {
    std::swap(A[rowA + j], A[rowB + j]);
  }
  // Between the indices, column a trades with row b: for a = 1, b = 3, j = 2, offsets 4 and 8 are
  // swapped.
  for (int32_t j = a + 1; j < b; ++j) {
    std::swap(A[static_cast<int64_t>(j) * (j + 1) / 2 + a], A[rowB + j]);
  }
  std::swap(A[rowA + a], A[rowB + b]);
  for (int32_t i = b + 1; i < limit; ++i) {
    const int64_t row = static_cast<int64_t>(i) * (i + 1) / 2;
    std::swap(A[row + a], A[row + b]);
  }
}

}  // namespace clustfit::linalg
