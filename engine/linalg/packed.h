// Packed symmetric storage: a symmetric n by n matrix kept as its lower triangle by rows,
// n*(n+1)/2 doubles, element (i, j) with j <= i at i*(i+1)/2 + j. The same block read as the
// upper triangle by columns is the identical layout.
#pragma once

#include <stdint.h>

namespace clustfit::linalg {

// SweepStatus bytes: one per pivot.
inline constexpr char kNotSwept = '0';
inline constexpr char kSwept = '1';

// Index of element (a, b) of a packed symmetric matrix, a and b 0-based in either order.
inline int32_t packed_index(int32_t a, int32_t b) {
  const int32_t lo = a < b ? a : b;
  const int32_t hi = a < b ? b : a;
  return lo + hi * (hi + 1) / 2;
}

// Number of doubles of a packed symmetric matrix of order n (0 for n <= 0).
inline int64_t packed_size(int32_t n) { return n <= 0 ? 0 : static_cast<int64_t>(n) * (n + 1) / 2; }

// A non-owning view of a packed symmetric matrix; the block belongs to whoever allocated it.
struct PackedSymMatrix {
  double* data = nullptr;
  int32_t order = 0;

  double& operator()(int32_t i, int32_t j) { return data[packed_index(i, j)]; }
  double operator()(int32_t i, int32_t j) const { return data[packed_index(i, j)]; }
};

// Swaps indices a < b of the symmetric matrix restricted to rows and columns 0..limit-1
// (limit > b): the leading parts of rows a and b, the elements between them, the diagonals
// and the parts of columns a and b below b. Element (b, a) stays in place.
void packed_swap(double* A, int32_t a, int32_t b, int32_t limit);

}  // namespace clustfit::linalg
