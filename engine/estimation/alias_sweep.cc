// aliasSweep. After the sweep the row of the working response holds the weighted
// least-squares coefficients of the estimable columns, (p, j) = z'X (X'WX)^-1, which the
// starting values take, and its diagonal the residual sum of squares.
#include "engine/estimation/alias_sweep.h"

#include <cmath>
#include <cstring>

#include "engine/core/message_reporting.h"
#include "engine/estimation/components.h"
#include "engine/host/message_codes.h"
#include "engine/linalg/packed.h"
#include "engine/linalg/parallel_sweep.h"

namespace clustfit::estimation {
namespace {

using core::FitState;
using linalg::packed_index;
using linalg::packed_size;

// Bands pay off only for the larger orders.
constexpr int32_t kBandedPivotCount = 200;

// Reports the message here and hands back kAlreadyReported rather than the code.
core::Status fail(FitState* state, int32_t code) {
  core::reportMessage(state, CLUSTFIT_SEVERITY_ERROR, code);
  return core::kAlreadyReported;
}

bool anyMissing(const double* values, int64_t count) {
  bool missing = false;
  for (int64_t j = 0; j < count; ++j)
    missing = missing || isMissing(values[j]) || std::isnan(values[j]);
  return missing;
}

// Zeroes row and column i of the packed matrix of order n.
void zeroRowAndColumn(double* A, int32_t i, int32_t n) {
  // Each symmetric pair is stored once, so the row is cleared up to the diagonal and the column
  // below it. With i = 1 and n = 3 that is (1,0), (1,1), then (2,1).
  for (int32_t j = 0; j <= i; ++j) A[packed_index(i, j)] = 0.0;
  for (int32_t r = i + 1; r < n; ++r) A[packed_index(r, i)] = 0.0;
}

// The estimable columns in order, for the workers.
bool listActiveColumns(FitState* state, int32_t p) {
  ModelSpec& spec = *state->estimation.spec;
  if (!ensureBuffer(state, spec.activeColumns, spec.activeColumnsCapacity, p)) return false;
  spec.activeCount = 0;
  for (int32_t j = 0; j < p; ++j) {
    // Reads the flags the sweep leaves, so it must run after the last pivot. With columns 0 and 2
    // swept and 1 aliased the list is 0, 2.
    if (spec.parameterActive[j] == linalg::kSwept) spec.activeColumns[spec.activeCount++] = j;
  }
  return true;
}

}  // namespace

core::Status aliasSweep(FitState* state) {
  EstimationState& est = state->estimation;
  ModelSpec& spec = *est.spec;
  ModelShape& shape = *est.shape;
  EstimatesRecord& estimates = *est.estimates;
  const int32_t p = shape.designColumns;
  const int32_t order = p + 1;
  double* A = est.results->crossProducts;
  if (A == nullptr) return fail(state, CLUSTMSG_NOMEMORY);
  if (!ensureBuffer(
          state, estimates.crossProducts, estimates.crossProductsCapacity, packed_size(p))) {
    return fail(state, CLUSTMSG_NOMEMORY);
  }
  // The sweep overwrites A in place, so the design block is saved first. The response is the last
  // row, so the block is the leading part: for p = 2, 3 of the 6 doubles.
  std::memcpy(estimates.crossProducts, A, sizeof(double) * static_cast<size_t>(packed_size(p)));
  estimates.parameterActive = spec.parameterActive;
  estimates.designColumns = p;
  // Checked before any pivot, response row included, because one missing cell would spread through
  // the matrix.
  if (anyMissing(A, packed_size(order))) return fail(state, CLUSTMSG_BADDATA);

  linalg::ParallelSweepParams params{};
  params.order = order;
  params.requestedBands = state->firstView.threadCount;
  params.matrix = A;
  params.tolerance = state->options->sweepTolerance;
  params.status = spec.parameterActive;
  // Exactly 200 design columns still give 0; 201 give 1.
  params.explicitBands = p > kBandedPivotCount ? 1 : 0;
  linalg::ParallelSweep* sweep = linalg::parallel_sweep_create(&params, state->journal);
  if (sweep == nullptr) return fail(state, CLUSTMSG_NOMEMORY);

  int32_t count = 0;
  double logDeterminant = 0.0;
  for (int32_t i = 0; i < p; ++i) {
    if (linalg::parallel_sweep_pivot(sweep, i) != 0) {
      linalg::parallel_sweep_destroy(sweep);
      return fail(state, CLUSTMSG_NOMEMORY);
    }
    // The pivot call sets this flag through params.status. Clearing up to `order` reaches the
    // response row too, so an aliased column's coefficient is zero.
    if (spec.parameterActive[i] == linalg::kNotSwept) {
      zeroRowAndColumn(A, i, order);
      continue;
    }
    if (count == 0 && spec.recordFirstPivot) spec.firstPivotValue = A[packed_index(p, p - 1)];
    ++count;
    // Read right after the column's own sweep, before later pivots change the diagonal. Aliased
    // columns have already left the iteration, so their zeroed diagonal never reaches the log.
    logDeterminant += std::log(std::fabs(A[packed_index(i, i)]));
  }
  estimates.logDeterminant = logDeterminant;
  estimates.residualSumOfSquares = A[packed_index(p, p)];
  linalg::parallel_sweep_destroy(sweep);

  if (!listActiveColumns(state, p)) return fail(state, CLUSTMSG_NOMEMORY);
  spec.fullRank = count == p ? 1 : 0;
  estimates.estimableCount = count;
  // With p = 4, one aliased column and one free scale, count is 3, parameterCount 4 and the packed
  // size 10.
  shape.parameterCount = count + spec.freeScaleCount;
  shape.parameterPackedSize = packed_size(shape.parameterCount);
  spec.parameterCount = shape.parameterCount;
  return core::Status::ok();
}

}  // namespace clustfit::estimation
