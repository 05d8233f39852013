// The starting-values and likelihood-constant passes. The starting-values pass starts every row
// from a mean taken from its own response (moved inside the family's range where the link needs it)
// and adds the row to the weighted normal equations of one least-squares step: W = w f G0^2 / V0
// and the working response z = g(mu0) + (y - mu0) / G0 - offset (McCullagh and Nelder,
// section 2.5).
#include "engine/workers/start_passes.h"

#include <cmath>

#include "engine/families/special_functions.h"
#include "engine/families/variance.h"
#include "engine/host/message_codes.h"
#include "engine/host/services.h"
#include "engine/linalg/packed.h"
#include "engine/workers/accumulators.h"
#include "engine/workers/row_pass.h"
#include "engine/workers/task_table.h"

namespace clustfit::workers {
namespace {

using core::RowView;
using core::WorkerSlot;
using estimation::ModelSpec;
using families::DistributionCode;
using families::LinkCode;

constexpr double kHalfLogTwoPi = 0.9189385332046728;
constexpr double kStartShrink = 0.125;  // c0: the empirical-logit shift
constexpr double kSmallestVariance = 1e-13;
constexpr double kVarianceFloor = 2e-13;

bool isBinomialCode(DistributionCode d) {
  return d == DistributionCode::kBinary || d == DistributionCode::kBinomial;
}

// The proportion itself when it lies inside (e, 1 - e), else (y + c0) / (n + 2 c0) clamped
// into [e, 1 - e].
double binomialStart(double y, double n, double e) {
  // n must be positive; the starting-values pass drops rows with a missing or nonpositive n before
  // it gets here.
  const double p = y / n;
  if (e < p && p < 1.0 - e) return p;
  // With y = 4 and n = 4 the proportion is 1, so the start becomes 4.125 / 4.25, about 0.971. With
  // y = 0 and n = 1 it is 0.125 / 1.25 = 0.1.
  const double shrunk = (y + kStartShrink) / (n + 2.0 * kStartShrink);
  return shrunk < e ? e : (shrunk > 1.0 - e ? 1.0 - e : shrunk);
}

// The returned mean must have a finite link value and, where the variance depends on it, a usable
// variance. A response that already meets this is returned unchanged, which makes the residual in
// the working response zero.
double initialMean(const ModelSpec& spec, double y, double n, double e) {
  const bool binomial = isBinomialCode(spec.distribution);
  switch (spec.link) {
    case LinkCode::kIdentity:
      // The identity link accepts a mean of zero, but the count variance vanishes there, so a
      // response that is not positive starts from 1.
      if (spec.distribution == DistributionCode::kPoisson ||
          spec.distribution == DistributionCode::kNegativeBinomial) {
        return y > 0.0 ? y : 1.0;
      }
      return binomial ? binomialStart(y, n, e) : y;
    case LinkCode::kLogit:
    case LinkCode::kProbit:
    case LinkCode::kComplementaryLogLog:
    case LinkCode::kLogLog:
      return binomialStart(y, n, e);
    case LinkCode::kLog:
      if (binomial) return binomialStart(y, n, e);
      return y > 0.0 ? y : 0.5;
    case LinkCode::kReciprocal:
    case LinkCode::kPowerMinusTwo:
      // Only an exact zero is replaced; a negative response passes through as its own mean.
      return y == 0.0 ? 0.5 : y;
    default:
      return y;
  }
}

// All n cells are tested, since this pass takes in every design column and has no list of active
// ones.
bool anyMissing(const double* x, int32_t n) {
  bool missing = false;
  for (int32_t j = 0; j < n; ++j) missing = missing || isMissing(x[j]);
  return missing;
}

// The row view's cross-product buffer of `size` doubles, zeroed; false when it cannot be had.
bool prepareCrossProducts(WorkerSlot* slot, int64_t size) {
  // The buffer only grows: a smaller request keeps the block and its capacity. When growth fails
  // the pointer is null and the capacity 0, so a later call tries to allocate again. Old contents
  // are not carried over.
  RowView* view = slot->rowView;
  if (view->crossProducts == nullptr || view->crossProductCapacity < size) {
    if (view->crossProducts != nullptr) host::freeBlock(slot->workPool, view->crossProducts);
    view->crossProducts = static_cast<double*>(
        host::allocateZeroed(slot->workPool, static_cast<uint64_t>(size) * sizeof(double)));
    view->crossProductCapacity = view->crossProducts != nullptr ? size : 0;
    if (view->crossProducts == nullptr) return false;
  }
  // A kept block still holds the sums of the previous pass, and the rows are added on top of
  // whatever is here.
  for (int64_t j = 0; j < size; ++j) view->crossProducts[j] = 0.0;
  return true;
}

}  // namespace

int32_t startingValuesPass(WorkerSlot* slot) {
  const core::TaskInputs& task = slot->taskInputs;
  const ModelSpec& spec = *task.spec;
  const int32_t p = task.designColumns;
  if (slot->workPool == nullptr || !prepareCrossProducts(slot, linalg::packed_size(p + 1))) {
    return CLUSTMSG_NOMEMORY;
  }
  double* cross = slot->rowView->crossProducts;
  // The packed lower triangle of order p + 1 is the p by p block of x followed by one last row for
  // z. For p = 2 the first three cells belong to x, the next two are z against x, and the sixth is
  // z against itself.
  double* zRow = cross + linalg::packed_size(p);
  const double e = task.meanEpsilon;
  const bool trials = task.eventsTrials && slot->rowView->trials != nullptr;
  const double fixedScale = task.resultScale;
  // A scale of -1, like a scale that is not fixed, gives a dispersion of 0.
  const double dispersion = task.fixedScale && fixedScale != -1.0 ? fixedScale : 0.0;
  const families::FamilyOps& ops = spec.ops;

  return forEachRow(slot, [&](const RowView& view) -> int32_t {
    // Returning 0 skips the row and lets the pass go on; a nonzero value would end it for all
    // remaining rows.
    if (!usableRow(view)) return 0;
    const double* x = view.design;
    const double offset = *view.offset;
    if (anyMissing(x, p) || isMissing(offset)) return 0;
    const double y = *view.response;
    const double w = *view.weight;
    const double f = *view.frequency;
    double z = y;
    double weight = w * f;
    // A multinomial model skips the mean and link steps, so its rows enter with z = y and weight w
    // f.
    if (!spec.multinomial) {
      double n = 1.0;
      if (trials) {
        n = *view.trials;
        // The negated comparison also rejects NaN, and it must come before y is divided by n.
        if (isMissing(n) || !(n > 0.0)) return 0;
      }
      const double mu0 = initialMean(spec, y, n, e);
      const double eta0 = ops.linkFn(mu0);
      const double g0 = ops.dMuDEta(mu0);
      double v0 = families::varianceFunction(spec.distribution, mu0, dispersion / w);
      // The residual below is for the proportion y / n, whose variance is the single-trial
      // variance divided by n.
      if (trials && isBinomialCode(spec.distribution)) v0 /= n;
      // g0 is a divisor in z, and a missing value would spread through every sum it is added to,
      // so such a row is left out.
      if (isMissing(eta0) || isMissing(g0) || isMissing(v0) || g0 == 0.0) return 0;
      // Keeps the weight finite when the variance is zero or nearly so.
      if (v0 <= kSmallestVariance) v0 = kVarianceFloor;
      const double r = trials ? y / n - mu0 : y - mu0;
      // For Poisson with the log link and y = 0: mu0 = 0.5, g0 = 0.5 and v0 = 0.5, so z = log(0.5)
      // - 1, about -1.693 before the offset, and the weight is 0.5 w f.
      z = eta0 + r / g0 - offset;
      weight = w * f * g0 * g0 / v0;
    }
    // Fills only the block of x; the row for z is added by hand below with the same weight, so
    // both parts describe the same step.
    packedRank1(cross, x, p, weight);
    const double wz = weight * z;
    for (int32_t j = 0; j < p; ++j) zRow[j] = x[j] * wz + zRow[j];
    zRow[p] += weight * z * z;
    return 0;
  });
}

int32_t likelihoodConstantPass(WorkerSlot* slot) {
  const core::TaskInputs& task = slot->taskInputs;
  if (slot->accumulators == nullptr && slot->workPool != nullptr) {
    slot->accumulators = static_cast<workers::WorkerAccumulators*>(
        host::allocateZeroed(slot->workPool, sizeof(workers::WorkerAccumulators)));
  }
  if (slot->accumulators == nullptr) return CLUSTMSG_NOMEMORY;
  RowView* rowView = slot->rowView;
  // A view without a cell of its own is pointed at the one in the accumulators and keeps that
  // pointer after the pass, so the result can be read through the view.
  if (rowView->partialSum == nullptr) rowView->partialSum = &slot->accumulators->partialSumCell;
  double* sum = rowView->partialSum;
  *sum = 0.0;
  const DistributionCode distribution = task.spec->distribution;
  const double e = task.meanEpsilon;
  // With e at or below zero the logarithm is not taken. The tangent branch is then not reached,
  // because the callers pass only y > 0.
  const double logE = e > 0.0 ? std::log(e) : 0.0;
  const bool trials = task.eventsTrials && rowView->trials != nullptr;
  // Below e the logarithm is replaced by its tangent at e, which meets it there in value and
  // slope. At y = e / 2 this gives log(e) - 0.5 instead of log(e) - 0.693, and it stays finite
  // towards zero.
  auto tangentLog = [&](double y) { return y > e ? std::log(y) : logE + (y - e) / e; };
  // ln Gamma(v + 1) of the counts met in the rows; small whole counts repeat, so their values
  // are kept for the pass (the same function, so the same bits).
  constexpr int32_t kKeptCounts = 1024;
  double kept[kKeptCounts];
  bool known[kKeptCounts] = {};
  auto logGammaOfCount = [&](double v) {
    // The range is tested before the cast, so negative, huge or NaN values never reach it. A value
    // such as 2.5 casts to 2, fails the comparison and is computed directly.
    if (v >= 0.0 && v < kKeptCounts) {
      const auto k = static_cast<int32_t>(v);
      if (static_cast<double>(k) == v) {
        if (!known[k]) {
          kept[k] = families::logGamma(v + 1.0);
          known[k] = true;
        }
        return kept[k];
      }
    }
    return families::logGamma(v + 1.0);
  };

  return forEachRow(slot, [&](const RowView& view) -> int32_t {
    if (!usableRow(view)) return 0;
    const double y = *view.response;
    const double w = *view.weight;
    const double f = *view.frequency;
    switch (distribution) {
      case DistributionCode::kNormal:
        *sum += -kHalfLogTwoPi * f;
        break;
      case DistributionCode::kPoisson:
        // For y = 0 the term is log Gamma(1) = 0, so skipping the row does not change the sum.
        if (y > 0.0) *sum += -f * w * logGammaOfCount(y);
        break;
      case DistributionCode::kBinary: {
        const double n = trials ? *view.trials : 1.0;
        // Leaves out this row's term only; the pass goes on with the next row.
        if (isMissing(n)) break;
        *sum += f * w * (logGammaOfCount(n) - logGammaOfCount(y) - logGammaOfCount(n - y));
        break;
      }
      case DistributionCode::kGamma:
        if (y > 0.0) *sum += -f * tangentLog(y);
        break;
      case DistributionCode::kInverseGaussian:
        if (y > 0.0) *sum += f * (-kHalfLogTwoPi - 1.5 * tangentLog(y));
        break;
      case DistributionCode::kNegativeBinomial:
        if (y > 0.0) *sum += -f * logGammaOfCount(y);
        break;
      default:
        break;
    }
    return 0;
  });
}

}  // namespace clustfit::workers
