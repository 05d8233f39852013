// The objective, gradient, Hessian and mean-range check passes. The worker accumulates the log
// likelihood l and its derivatives in the linear predictor (a = dl/deta, b = d2l/deta2) and in the
// scale parameter; the fold turns them into the negative log likelihood. Families with a scale
// parameter go through the installed record operations; Poisson and the binomial codes use the
// closed forms with the mean kept at least meanEpsilon from the boundary, logarithms continued by
// their tangent there.
#include "engine/workers/likelihood_passes.h"

#include <cmath>

#include "engine/host/message_codes.h"
#include "engine/workers/accumulators.h"
#include "engine/workers/link_kinds_internal.h"
#include "engine/workers/multinomial_passes.h"
#include "engine/workers/row_pass.h"
#include "engine/workers/task_table.h"

namespace clustfit::workers {
namespace {

using core::RowView;
using core::WorkerSlot;
using estimation::ModelSpec;
using families::DistributionCode;
using families::ObsEval;
using workers::WorkerAccumulators;

constexpr int32_t kFailedPass = -1;
constexpr int32_t kScaleTooSmall = 1;
constexpr double kSmallestScale = 2.812644285236322e-102;

enum PassOrder : int32_t { kObjectiveOnly = 0, kWithGradient = 1, kWithHessian = 2 };

// What every row of a pass reads, taken once per pass.
struct PassInputs {
  const ModelSpec* spec;
  const double* beta;
  const int32_t* active;
  int32_t m;           // active design cells
  bool freeScale;      // the scale parameter follows the m coefficients
  double u;            // scale parameter of the scale families
  double s;            // ObsEval scale of Poisson and the binomial codes
  double e;            // meanEpsilon
  bool trials;         // events/trials rows
  bool positiveScale;  // s > 0: the Poisson deviance is defined
  bool statistics;     // the Pearson and deviance sums are wanted
};

PassInputs passInputs(const WorkerSlot* slot) {
  const core::TaskInputs& task = slot->taskInputs;
  PassInputs in{};
  in.spec = task.spec;
  in.beta = task.parameters;
  in.active = in.spec->activeColumns;
  in.m = in.spec->activeCount;
  in.freeScale = in.spec->freeScaleCount > 0;
  const double fixed = task.resultScale;
  const double given = fixed == -1.0 ? 1.0 : fixed;
  in.u = in.freeScale ? in.beta[in.m] : given;
  in.s = given;
  in.e = task.meanEpsilon;
  in.trials = task.eventsTrials && slot->rowView->trials != nullptr;
  in.positiveScale = !(in.s <= 0.0);
  in.statistics = !task.skipStatistics;
  return in;
}

inline void addSticky(double* sum, double term, double f) {
  if (isMissing(*sum)) return;
  *sum = isMissing(term) ? missingValue() : *sum + f * term;
}

// ln(x) above e, else its tangent at e.
inline double tangentLog(double x, double e, double logE) {
  return x > e ? std::log(x) : logE + (x - e) / e;
}

// Gradient and Hessian contributions of a row with active cells x: a and b in eta.
template <int32_t Order>
inline void addDerivatives(
    WorkerAccumulators* acc, const double* x, int32_t m, double fa, double fb) {
  double* score = acc->score;
  for (int32_t j = 0; j < m; ++j) score[j] += fa * x[j];
  if constexpr (Order == kWithHessian) packedRank1(acc->information, x, m, fb);
}

// The rows of a family in two halves around the linear predictor and the inverse link: goes()
// is the check before the linear predictor, rest() the row's work from its active cells x and
// mean mu (not yet checked). runRows puts them together.

// Normal, gamma, inverse Gaussian and negative binomial rows.
template <int32_t Order, LinkKind Kind>
struct ScaleFamilyRows {
  const PassInputs& in;
  WorkerAccumulators* acc;

  static bool goes(const RowView& view) { return usableRow(view); }
  int32_t rest(const RowView& view, const double* x, double mu) const;
};

template <int32_t Order, LinkKind Kind>
int32_t ScaleFamilyRows<Order, Kind>::rest(const RowView& view, const double* x, double mu) const {
  const families::FamilyOps& ops = in.spec->ops;
  if (isMissing(mu)) return kFailedPass;
  const double y = *view.response;
  const double w = *view.weight;
  const double f = *view.frequency;
  ObsEval obs{};
  obs.mu = mu;
  obs.y = y;
  obs.scale = in.u;
  obs.invWeight = 1.0 / w;
  obs.weight = w;
  const double negLogLik = ops.negLogLik(&obs);
  if (isMissing(negLogLik)) return 0;
  workers::addCompensated(&acc->objectiveSum, &acc->objectiveCompensation, f * -negLogLik);
  if (in.statistics) {
    addSticky(&acc->pearsonSum, ops.pearsonTerm(&obs), f);
    addSticky(&acc->devianceSum, ops.devianceTerm(&obs), f);
  }
  if constexpr (Order == kObjectiveOnly) return 0;

  const double g = Link<Kind>::dMuDEta(ops, mu);
  double a = 0.0;
  double b = 0.0;
  if (in.spec->canonicalLink) {
    const bool gamma = in.spec->distribution == DistributionCode::kGamma;
    const double scale = gamma ? 1.0 / in.u : in.u;
    a = (y - mu) * w / scale;
    b = -w * g / scale;
    if (gamma) {
      a = -a;
      b = -b;
    }
  } else {
    const double d1 = ops.dNegLogLikDMu(&obs);
    a = -g * d1;
    if constexpr (Order == kWithHessian) {
      b = -(g * g * ops.d2NegLogLikDMu2(&obs) + d1 * Link<Kind>::d2MuDEta2(ops, mu));
    }
  }
  addDerivatives<Order>(acc, x, in.m, f * a, f * b);
  if (!in.freeScale) return 0;
  // The negative binomial's second scale derivative reads what the first one leaves.
  acc->score[in.m] -= f * ops.dNegLogLikDScale(&obs);
  if constexpr (Order == kWithHessian) {
    const double fc = f * (-g * ops.d2NegLogLikDMuDScale(&obs));
    double* scaleRow = acc->information + static_cast<int64_t>(in.m) * (in.m + 1) / 2;
    for (int32_t j = 0; j < in.m; ++j) scaleRow[j] += fc * x[j];
    scaleRow[in.m] -= f * ops.d2NegLogLikDScale2(&obs);
  }
  return 0;
}

// ln(y) of the counts met in a pass; small whole counts repeat, so their logarithms are kept
// for the pass (the same function, so the same bits).
class CountLogs {
 public:
  double operator()(double y) {
    if (y < kKeptCounts) {
      const auto k = static_cast<int32_t>(y);
      if (static_cast<double>(k) == y) {
        if (!known_[k]) {
          kept_[k] = std::log(y);
          known_[k] = true;
        }
        return kept_[k];
      }
    }
    return std::log(y);
  }

 private:
  static constexpr int32_t kKeptCounts = 1024;
  double kept_[kKeptCounts];
  bool known_[kKeptCounts] = {};
};

// Poisson rows. The deviance term is the Poisson family's own (distributions.cc) written out,
// so that ln(mu) is taken once for it and the log likelihood.
template <int32_t Order, LinkKind Kind>
struct PoissonRows {
  const PassInputs& in;
  double logE;
  WorkerAccumulators* acc;
  CountLogs* countLogs;

  static bool goes(const RowView& view) { return usableRow(view); }
  int32_t rest(const RowView& view, const double* x, double mu) const;
};

template <int32_t Order, LinkKind Kind>
int32_t PoissonRows<Order, Kind>::rest(const RowView& view, const double* x, double mu) const {
  const families::FamilyOps& ops = in.spec->ops;
  if (isMissing(mu) || mu <= 0.0) return kFailedPass;
  const double y = *view.response;
  const double w = *view.weight;
  const double f = *view.frequency;
  const double e = in.e;
  const double mup = mu > e ? mu : e;
  const double logMu = std::log(mu);
  const double tangentLogMu = mu > e ? logMu : logE + (mu - e) / e;
  workers::addCompensated(
      &acc->objectiveSum, &acc->objectiveCompensation, f * ((y * tangentLogMu - mu) * w));
  if (in.statistics) {
    const double r = y - mup;
    addSticky(&acc->pearsonSum, r * r * w / mup, f);
    double deviance = missingValue();
    if (in.positiveScale && !(y < 0.0)) {
      deviance = y == 0.0 ? 2.0 * w * mu : 2.0 * w * (y * ((*countLogs)(y)-logMu) - y + mu);
    }
    addSticky(&acc->devianceSum, deviance, f);
  }
  if constexpr (Order == kObjectiveOnly) return 0;

  double a = 0.0;
  double b = 0.0;
  if (in.spec->canonicalLink) {
    a = w * (y - mup);
    b = -w * mup;
  } else {
    const double g = Link<Kind>::dMuDEta(ops, mu);
    const double g2 = Link<Kind>::d2MuDEta2(ops, mu);
    const double dl = (y / mup - 1.0) * w;
    a = g * dl;
    b = g2 * dl - w * y * g * g / (mup * mup);
  }
  addDerivatives<Order>(acc, x, in.m, f * a, f * b);
  return 0;
}

// Binary and binomial rows: n trials with `events` events (n = 1 for binary rows).
template <int32_t Order, LinkKind Kind>
struct BinomialRows {
  const PassInputs& in;
  double logE;
  WorkerAccumulators* acc;

  bool goes(const RowView& view) const {
    if (!usableRow(view)) return false;
    if (!in.trials) return true;
    const double n = *view.trials;
    return !isMissing(n) && n > 0.0;
  }
  int32_t rest(const RowView& view, const double* x, double mu) const;
};

template <int32_t Order, LinkKind Kind>
int32_t BinomialRows<Order, Kind>::rest(const RowView& view, const double* x, double mu) const {
  const double n = in.trials ? *view.trials : 1.0;
  const families::FamilyOps& ops = in.spec->ops;
  if (isMissing(mu)) return kFailedPass;
  const double y = *view.response;
  const double w = *view.weight;
  const double f = *view.frequency;
  const double e = in.e;
  const double events = in.trials ? y : (y != 0.0 ? 1.0 : 0.0);
  const double mc = mu < e ? e : (mu > 1.0 - e ? 1.0 - e : mu);
  // A binary row takes the logarithm of its own outcome only.
  const double l =
      in.trials ? events * tangentLog(mu, e, logE) + (n - events) * tangentLog(1.0 - mu, e, logE)
      : events != 0.0 ? tangentLog(mu, e, logE)
                      : tangentLog(1.0 - mu, e, logE);
  workers::addCompensated(&acc->objectiveSum, &acc->objectiveCompensation, f * (w * l));
  const double r = events - n * mc;
  const double variance = mc * (1.0 - mc);
  if (in.statistics) {
    addSticky(&acc->pearsonSum, w * r * r / (n * variance), f);
    ObsEval obs{};
    obs.mu = mu;
    obs.y = in.trials ? events / n : events;
    obs.scale = in.s;
    obs.invWeight = 1.0 / w;
    obs.weight = w;
    obs.trials = in.trials ? n : 0.0;
    addSticky(&acc->devianceSum, ops.devianceTerm(&obs), f);
  }
  if constexpr (Order == kObjectiveOnly) return 0;

  double a = 0.0;
  double b = 0.0;
  if (in.spec->canonicalLink) {
    a = r * w;
    b = -w * n * variance;
  } else {
    const double g = Link<Kind>::dMuDEta(ops, mu);
    const double g2 = Link<Kind>::d2MuDEta2(ops, mu);
    const double dl = w * r / variance;
    const double d2l = -w * (events / (mc * mc) + (n - events) / ((1.0 - mc) * (1.0 - mc)));
    a = g * dl;
    b = g2 * dl + g * g * d2l;
  }
  addDerivatives<Order>(acc, x, in.m, f * a, f * b);
  return 0;
}

// The rows of the worker through `rows`: goes, the linear predictor, the inverse link, rest.
template <LinkKind Kind, typename Rows>
int32_t runRows(WorkerSlot* slot, const PassInputs& in, const Rows& rows) {
  const families::FamilyOps& ops = in.spec->ops;
  double* x = slot->rowView->scratch;
  return forEachRow(slot, [&](const RowView& view) -> int32_t {
    if (!rows.goes(view)) return 0;
    const double eta = linearPredictor(view, in.active, in.m, in.beta, x);
    if (isMissing(eta)) return 0;
    return rows.rest(view, x, Link<Kind>::inverse(ops, eta));
  });
}

template <int32_t Order>
int32_t likelihoodPass(WorkerSlot* slot) {
  WorkerAccumulators* acc = slot->accumulators;
  const PassInputs in = passInputs(slot);
  if (acc == nullptr) return CLUSTMSG_NOMEMORY;
  if (in.spec->multinomial) return multinomialLikelihoodPass(slot, Order);
  acc->objectiveSum = 0.0;
  acc->objectiveCompensation = 0.0;
  acc->pearsonSum = in.statistics ? 0.0 : missingValue();
  acc->devianceSum = in.statistics ? 0.0 : missingValue();
  const int32_t k = in.m + (in.freeScale ? 1 : 0);
  if constexpr (Order >= kWithGradient) {
    if (acc->score == nullptr || acc->scoreCapacity < k) return CLUSTMSG_NOMEMORY;
    for (int32_t j = 0; j < k; ++j) acc->score[j] = 0.0;
  }
  if constexpr (Order == kWithHessian) {
    const int64_t size = static_cast<int64_t>(k) * (k + 1) / 2;
    if (acc->information == nullptr || acc->informationCapacity < size) return CLUSTMSG_NOMEMORY;
    for (int64_t j = 0; j < size; ++j) acc->information[j] = 0.0;
  }
  const double logE = in.e > 0.0 ? std::log(in.e) : 0.0;
  switch (in.spec->distribution) {
    case DistributionCode::kPoisson: {
      CountLogs countLogs;
      return withLinkKind(*in.spec, [&](auto kind) {
        constexpr LinkKind kKind = decltype(kind)::value;
        return runRows<kKind>(slot, in, PoissonRows<Order, kKind>{in, logE, acc, &countLogs});
      });
    }
    case DistributionCode::kBinary:
    case DistributionCode::kBinomial:
      return withLinkKind(*in.spec, [&](auto kind) {
        constexpr LinkKind kKind = decltype(kind)::value;
        return runRows<kKind>(slot, in, BinomialRows<Order, kKind>{in, logE, acc});
      });
    default:
      break;
  }
  // The negative binomial's dispersion may be 0 (its Poisson limit, also its lower bound and
  // start); the other scales divide.
  if (in.spec->distribution != DistributionCode::kNegativeBinomial &&
      (isMissing(in.u) || !(in.u > kSmallestScale))) {
    return kScaleTooSmall;
  }
  return withLinkKind(*in.spec, [&](auto kind) {
    constexpr LinkKind kKind = decltype(kind)::value;
    return runRows<kKind>(slot, in, ScaleFamilyRows<Order, kKind>{in, acc});
  });
}

bool meanInRange(DistributionCode distribution, double mu, double e) {
  switch (distribution) {
    case DistributionCode::kBinary:
    case DistributionCode::kBinomial:
      return !(mu < e || mu > 1.0 - e);
    case DistributionCode::kPoisson:
    case DistributionCode::kInverseGaussian:
    case DistributionCode::kNegativeBinomial:
      return !(mu < e);
    default:
      return true;
  }
}

}  // namespace

int32_t objectivePass(WorkerSlot* slot) { return likelihoodPass<kObjectiveOnly>(slot); }
int32_t gradientPass(WorkerSlot* slot) { return likelihoodPass<kWithGradient>(slot); }
int32_t hessianPass(WorkerSlot* slot) { return likelihoodPass<kWithHessian>(slot); }

int32_t meanRangeCheckPass(WorkerSlot* slot) {
  const PassInputs in = passInputs(slot);
  if (in.spec->multinomial) return kFailedPass;
  return forEachRow(slot, [&](const RowView& view) -> int32_t {
    if (!usableRow(view)) return 0;
    const double eta = linearPredictor(view, in.active, in.m, in.beta, view.scratch);
    if (isMissing(eta)) return 0;
    const double mu = in.spec->ops.invLinkFn(eta);
    if (isMissing(mu) || !meanInRange(in.spec->distribution, mu, in.e)) return kFailedPass;
    return 0;
  });
}

}  // namespace clustfit::workers
