// The linear predictors and means one GEE pass keeps for the next pass at the same
// coefficients. The correlation-moments and GEE update passes of an iteration, and 27 and 26 at the
// end, read every row at the same estimates; the second pass takes eta and mu from the first
// instead of forming them again (the same values, so the same bits), which saves the dot product
// and the inverse link of every row. Kept values are only trusted for the same rows, active columns
// and coefficients, bit for bit.
#pragma once

#include <cstdint>
#include <cstring>

#include "engine/core/fit_state.h"
#include "engine/host/message_codes.h"
#include "engine/host/services.h"
#include "engine/workers/accumulators.h"
#include "engine/workers/gee_rows_internal.h"
#include "engine/workers/link_kinds_internal.h"
#include "engine/workers/row_pass.h"

namespace clustfit::workers {

class KeptMeans {
 public:
  // Reads the values kept for in's coefficients over the slot's rows, or else keeps this
  // pass's; keeps nothing when memory is short.
  KeptMeans(core::WorkerSlot* slot, const GeeInputs& in) : acc_(slot->accumulators) {
    const int64_t rows = slot->rowCount;
    if (acc_->keptRows == rows && rows > 0 && matches(in)) {
      reading_ = true;
      values_ = acc_->keptMeans;
      return;
    }
    acc_->keptRows = 0;
    if (makeRoom(slot, rows, in.p)) values_ = acc_->keptMeans;
  }

  // The mean of row `row` (file order) into *mu: the kept one, or one formed from the linear
  // predictor (x receives the row's active cells) and kept. With `cells` x receives them from
  // kept values too. False when the linear predictor is missing: the row takes no part.
  template <LinkKind Kind>
  bool mean(const core::RowView& view,
            int64_t row,
            const GeeInputs& in,
            double* x,
            bool cells,
            double* mu) {
    if (reading_) {
      const double eta = values_[2 * row];
      *view.linearPredictor = eta;
      if (isMissing(eta)) return false;
      if (cells) gatherColumns(view, in.active, in.p, x);
      *mu = values_[2 * row + 1];
      return true;
    }
    const double eta = linearPredictor(view, in.active, in.p, in.beta, x);
    *mu = isMissing(eta) ? eta : Link<Kind>::inverse(in.spec->ops, eta);
    if (values_ != nullptr) {
      values_[2 * row] = eta;
      values_[2 * row + 1] = *mu;
    }
    return !isMissing(eta);
  }

  // The start every GEE row makes: a usable row, its trials n (1 without events/trials) and its
  // mean. False for a row that takes no part; *status is then 0, or the pass's error for a
  // missing mean.
  template <LinkKind Kind>
  bool rowMean(const core::RowView& view,
               int64_t row,
               const GeeInputs& in,
               double* x,
               bool cells,
               double* n,
               double* mu,
               int32_t* status) {
    *status = 0;
    if (!usableRow(view) || !rowTrials(in, view, n)) return false;
    if (!mean<Kind>(view, row, in, x, cells, mu)) return false;
    if (isMissing(*mu)) {
      *status = CLUSTMSG_ERROR_INVLINK_MU;
      return false;
    }
    return true;
  }

  // Ends a pass that formed the values: they are kept for the coefficients when every row
  // was gone through (status 0). `rows` is the slot's row count.
  void finish(const GeeInputs& in, int64_t rows, int32_t status) {
    if (reading_ || values_ == nullptr || status != 0) return;
    std::memcpy(acc_->keptBeta, in.beta, sizeof(double) * static_cast<size_t>(in.p));
    std::memcpy(acc_->keptActive, in.active, sizeof(int32_t) * static_cast<size_t>(in.p));
    acc_->keptCount = in.p;
    acc_->keptRows = rows;
  }

 private:
  bool matches(const GeeInputs& in) const {
    return acc_->keptCount == in.p &&
           std::memcmp(acc_->keptBeta, in.beta, sizeof(double) * static_cast<size_t>(in.p)) == 0 &&
           std::memcmp(acc_->keptActive, in.active, sizeof(int32_t) * static_cast<size_t>(in.p)) ==
               0;
  }

  bool makeRoom(core::WorkerSlot* slot, int64_t rows, int32_t p) {
    CfPool* pool = slot->workPool;
    if (rows < 1 || pool == nullptr) return false;
    if (acc_->keptMeansCapacity < rows) {
      if (acc_->keptMeans != nullptr) host::freeBlock(pool, acc_->keptMeans);
      acc_->keptMeans = static_cast<double*>(
          host::allocateZeroed(pool, static_cast<uint64_t>(rows) * 2 * sizeof(double)));
      acc_->keptMeansCapacity = acc_->keptMeans != nullptr ? rows : 0;
    }
    if (acc_->keptCapacity < p) {
      if (acc_->keptBeta != nullptr) host::freeBlock(pool, acc_->keptBeta);
      if (acc_->keptActive != nullptr) host::freeBlock(pool, acc_->keptActive);
      const auto items = static_cast<uint64_t>(p);
      acc_->keptBeta = static_cast<double*>(host::allocateZeroed(pool, items * sizeof(double)));
      acc_->keptActive = static_cast<int32_t*>(host::allocateZeroed(pool, items * sizeof(int32_t)));
      const bool made = acc_->keptBeta != nullptr && acc_->keptActive != nullptr;
      acc_->keptCapacity = made ? p : 0;
    }
    return acc_->keptMeans != nullptr && acc_->keptCapacity >= p;
  }

  workers::WorkerAccumulators* acc_;
  double* values_ = nullptr;
  bool reading_ = false;
};

}  // namespace clustfit::workers
