// Constraint rows and their null space. The rows are scaled to unit length before the rank
// decision: the score statistic is unchanged by any invertible recombination of the rows, and
// unit rows make one absolute tolerance fit every hypothesis. The rank decision orthogonalizes
// each row twice against the kept ones (Gram-Schmidt twice is enough in double precision).
#include "engine/estimation/constraint_basis.h"

#include <cmath>
#include <cstring>

#include "engine/estimation/gee_iteration.h"
#include "engine/linalg/bunch_kaufman.h"
#include "engine/linalg/packed.h"
#include "engine/linalg/products.h"
#include "engine/linalg/qr.h"

namespace clustfit::estimation {
namespace {

double dot(const double* x, const double* y, int32_t n) {
  double sum = 0.0;
  for (int32_t i = 0; i < n; ++i) sum += x[i] * y[i];
  return sum;
}

// Removes from v its components along the first `kept` rows of q (orthonormal, k each).
void project(double* v, const double* q, int32_t kept, int32_t k) {
  for (int32_t j = 0; j < kept; ++j) {
    const double* qj = q + static_cast<int64_t>(j) * k;
    const double t = dot(v, qj, k);
    for (int32_t i = 0; i < k; ++i) v[i] -= t * qj[i];
  }
}

}  // namespace

int32_t independentConstraintRows(const double* values,
                                  int32_t count,
                                  int32_t a,
                                  const char* active,
                                  int32_t k,
                                  double tolerance,
                                  double* out,
                                  double* orthonormal) {
  int32_t kept = 0;
  for (int32_t row = 0; row < count && kept < k; ++row) {
    const double* in = values + static_cast<int64_t>(row) * a;
    double* mapped = out + static_cast<int64_t>(kept) * k;
    int32_t next = 0;
    for (int32_t j = 0; j < a && next < k; ++j) {
      if (active[j] == '1') mapped[next++] = in[j];
    }
    const double norm = std::sqrt(dot(mapped, mapped, k));
    if (!(norm > 0.0)) continue;
    for (int32_t i = 0; i < k; ++i) mapped[i] /= norm;
    double* q = orthonormal + static_cast<int64_t>(kept) * k;
    std::memcpy(q, mapped, sizeof(double) * static_cast<size_t>(k));
    project(q, orthonormal, kept, k);
    project(q, orthonormal, kept, k);
    const double rest = std::sqrt(dot(q, q, k));
    if (!(rest > tolerance)) continue;
    for (int32_t i = 0; i < k; ++i) q[i] /= rest;
    ++kept;
  }
  return kept;
}

bool nullSpaceBasis(const double* rows,
                    int32_t r,
                    int32_t k,
                    double tolerance,
                    double* factor,
                    double* qraux,
                    double* basis) {
  // L' is k x r; Q (k x k) needs the leading dimension k.
  for (int32_t i = 0; i < k; ++i) {
    for (int32_t c = 0; c < r; ++c) {
      factor[static_cast<int64_t>(i) * k + c] = rows[static_cast<int64_t>(c) * k + i];
    }
  }
  if (linalg::qr_factor(k, r, 0, k, 0, tolerance, factor, nullptr, qraux) != 0) return false;
  if (linalg::qr_form_q(k, r, k, factor, qraux) != 0) return false;
  for (int32_t c = 0; c < k - r; ++c) {
    for (int32_t i = 0; i < k; ++i) {
      basis[static_cast<int64_t>(c) * k + i] = factor[static_cast<int64_t>(i) * k + r + c];
    }
  }
  return true;
}

core::Status constrainedScoringUpdate(core::FitState* state) {
  EstimationState& est = state->estimation;
  ComponentResults& results = *est.results;
  const int32_t k = updatedParameterCount(est);
  const int32_t free = k - est.constraintCount;
  const double* c = est.constraintBasis;
  double* hc = est.constraintWork;
  double* x = hc + linalg::packed_size(free);
  double* work = x + k;
  // C by columns is C' by rows: Hc = C'HC, Uc = C'U, delta = (C')' x.
  linalg::packed_xtax(results.information, k, c, free, hc, work, /*accumulate=*/0);
  linalg::mat_mul(x, 0, c, free, k, 0, results.score, k, 1, 0);
  linalg::BkInertia inertia{};
  const int32_t zeroColumns =
      linalg::bk_factor(free, est.singularTolerance, &inertia, hc, results.pivots);
  if (zeroColumns > 0 || inertia.negatives + inertia.zeros > 0.0) return core::kAlreadyReported;
  linalg::bk_solve(free, 1, 1, hc, x, results.pivots);
  double* delta = results.step;
  linalg::mat_mul(delta, 0, c, free, k, 1, x, free, 1, 0);
  double* beta = est.estimates->parameters;
  for (int32_t j = 0; j < k; ++j) beta[j] += delta[j];
  return core::Status::ok();
}

}  // namespace clustfit::estimation
