// What the GEE passes (the correlation-moments, GEE update, ALR update, independence-information
// and covariance passes) share: the inputs read once per pass, the row's mean and variance with
// their range rules, and the row's position in its cluster. Everything here runs on a worker thread
// and only reads the FitState.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/core/fit_state.h"
#include "engine/families/variance.h"
#include "engine/host/message_codes.h"
#include "engine/workers/row_pass.h"
#include "engine/workers/task_table.h"

namespace clustfit::workers {

// Binary and binomial means at or above this are not admissible for the variance.
inline constexpr double kLargestBinomialMean = 5.643803094122288e102;
// Standard deviations below this give a zero residual and a zero derivative row.
inline constexpr double kSmallestDeviation = 1e-16;

struct GeeInputs {
  const estimation::ModelSpec* spec;
  families::DistributionCode distribution;
  const double* beta;
  const int32_t* active;
  int32_t p;          // active parameters
  int32_t d;          // working correlation dimension
  int32_t corrType;   // the structure in effect (7 during the independence pass)
  int32_t corrParam;  // m of AR(1) and m-dependence
  double negBinK;     // negative binomial dispersion, 0 for the other families
  double meanEpsilon;
  double singular;
  bool trials;                // events/trials rows
  const double* correlation;  // R, packed of order d (none under independence)
  // The covariance pass's small-sample correction (CLUSTFIT_SANDWICH_*, 0 for none) and the
  // factor C of H^-1 = C C' of its leverages (lower triangular, dense p x p by rows).
  int32_t sandwich;
  const double* leverageFactor;
};

inline GeeInputs geeInputs(const core::WorkerSlot* slot) {
  const core::TaskInputs& task = slot->taskInputs;
  GeeInputs in{};
  in.spec = task.spec;
  in.distribution = in.spec->distribution;
  in.beta = task.parameters;
  in.active = in.spec->activeColumns;
  in.p = in.spec->activeCount;
  in.d = task.corrDim;
  in.corrType = task.corrType;
  in.corrParam = task.corrParam;
  if (in.distribution == families::DistributionCode::kNegativeBinomial) {
    in.negBinK = task.fixedScale ? task.optionScale : in.beta[in.p];
  }
  in.meanEpsilon = task.meanEpsilon;
  in.singular = task.singular;
  in.trials = task.eventsTrials && slot->rowView->trials != nullptr;
  in.correlation = task.correlation;
  in.sandwich = task.sandwich;
  in.leverageFactor = task.leverageFactor;
  return in;
}

// The family's variance at mu (k the row's negative binomial dispersion), or false when the
// mean is outside the range the variance admits.
inline bool geeVariance(const GeeInputs& in, double mu, double k, double* v) {
  *v = families::varianceFunction(in.distribution, mu, k);
  switch (in.distribution) {
    case families::DistributionCode::kNormal:
    case families::DistributionCode::kGamma:
      return true;
    case families::DistributionCode::kBinary:
    case families::DistributionCode::kBinomial:
      return !(mu >= kLargestBinomialMean);
    case families::DistributionCode::kPoisson:
    case families::DistributionCode::kInverseGaussian:
    case families::DistributionCode::kNegativeBinomial:
      return !(mu < in.meanEpsilon);
    default:
      return false;
  }
}

// The row's 0-based position in its cluster: the low 32 bits of its position cell; 0 for rows
// without a subject, each of which is a cluster of its own.
inline int32_t rowPosition(const core::RowView& view) {
  if (view.subjectKey == nullptr || view.position == nullptr) return 0;
  int32_t position = 0;
  std::memcpy(&position, view.position, sizeof position);
  return position;
}

// The subject level of the row's cluster; -1 for rows without a subject.
inline int64_t rowSubject(const core::RowView& view) {
  if (view.subjectKey == nullptr) return -1;
  int64_t subject = 0;
  std::memcpy(&subject, view.subjectKey, sizeof subject);
  return subject;
}

// The row's trials for events/trials data: false for a row the passes leave out (missing
// trials); n <= 0 is kept and taken as 0 by the caller.
inline bool rowTrials(const GeeInputs& in, const core::RowView& view, double* n) {
  *n = 1.0;
  if (!in.trials) return true;
  *n = *view.trials;
  return !isMissing(*n);
}

// Clears n doubles of an accumulator.
inline void zero(double* x, int64_t n) {
  for (int64_t j = 0; j < n; ++j) x[j] = 0.0;
}

// A 32-bit integer kept in the low bytes of a row cell; 0 for none.
inline int32_t int32Cell(const double* cell) {
  if (cell == nullptr) return 0;
  int32_t value = 0;
  std::memcpy(&value, cell, sizeof value);
  return value;
}

// Factors R_i, the working correlation at the cluster's positions, into the accumulators; a
// run of clusters at the same positions keeps the factors of the first.
void factorClusterCorrelation(const GeeInputs& in, WorkerAccumulators* acc, int32_t n);

// Folds a cluster of n >= 1 rows with frequency f whose design rows D and residuals e the
// accumulators hold: solves R_i against [D e] (skipped under independence, R_i = I) and adds
// f D'R_i^-1 D to H, f l to U and f l l' to M, with l = D'R_i^-1 e left in clusterScore. The
// GEE and dropout-weighted passes share it, so both fold in the same order of additions.
template <bool Independence>
void foldCluster(const GeeInputs& in, WorkerAccumulators* acc, int32_t n, double f);

}  // namespace clustfit::workers
