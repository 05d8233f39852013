// The solve with Bunch-Kaufman factors for several right-hand sides at once, as the GEE passes
// need it per cluster: the arithmetic of linalg::bk_solve for every right-hand side (same
// operations in the same order, so the same bits), with the loops over the right-hand sides
// innermost so that they run along contiguous rows.
#pragma once

#include <cstdint>

namespace clustfit::workers {

// Solves A X = B with the factors and pivots bk_factor left for packed A of order n; B is n rows
// of nrhs contiguous doubles (right-hand side c is column c) and is overwritten by X. No
// zero-pivot protection, as bk_solve.
void solveFactoredRows(int32_t n, int32_t nrhs, const double* A, double* B, const int32_t* ipiv);

}  // namespace clustfit::workers
