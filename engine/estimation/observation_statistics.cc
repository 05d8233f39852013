// observationStatistics: one pass over the provider's observations after the fit. The
// floating-point traps are on while the engine runs, so every missing value is tested before it
// meets an ordered comparison, a square root or a division, and a variance that would overflow
// is taken as missing rather than formed.
#include "engine/estimation/observation_statistics.h"

#include <cmath>

#include "engine/core/message_reporting.h"
#include "engine/core/response_value.h"
#include "engine/estimation/multinomial_observation_statistics.h"
#include "engine/families/special_functions.h"
#include "engine/host/message_codes.h"
#include "engine/host/services.h"
#include "engine/linalg/products.h"
#include "include/clustfit/data_provider.h"
#include "include/clustfit/status.h"

namespace clustfit::estimation {
namespace {

using core::FitState;

// Means beyond these give a missing variance: mu^3 and mu^2 would overflow.
constexpr double kLargestCubedMean = 5.643803094122288e102;
constexpr double kLargestSquaredMean = 1.3407807929942596e154;

// The missing test comes first and the ordered comparison last, so a missing or NaN weight never
// reaches w > 0.0 while the traps are on.
bool usableWeight(double w) { return !isMissing(w) && !std::isnan(w) && w > 0.0; }

// V(mu) of the residuals for a non-missing mean, or missing outside the family's range.
double residualVariance(const ObservationModel& model, double mu, double w) {
  // A missing variance costs only the Pearson residual; fillResiduals still keeps the raw one.
  const double m = missingValue();
  switch (model.distribution) {
    case families::DistributionCode::kNormal:
      return 1.0;
    case families::DistributionCode::kPoisson:
      // With meanEpsilon 1e-12 a mean of exp(-40), about 4e-18, gives no variance, which spares
      // the Pearson residual a division by almost nothing.
      return mu < model.meanEpsilon ? m : mu;
    case families::DistributionCode::kBinary:
      // A mean outside 0 to 1 gives a negative product, for example 1.2 * -0.2 = -0.24, which
      // fillResiduals drops as not above its smallest variance.
      return std::fabs(mu) < kLargestSquaredMean ? mu * (1.0 - mu) : m;
    case families::DistributionCode::kBinomial:
      return mu < kLargestCubedMean && mu > -kLargestSquaredMean ? mu * (1.0 - mu) : m;
    case families::DistributionCode::kGamma:
      return std::fabs(mu) < kLargestSquaredMean ? mu * mu : m;
    case families::DistributionCode::kInverseGaussian:
      return mu < model.meanEpsilon || mu >= kLargestCubedMean ? m : mu * mu * mu;
    // The weight belongs to this variance: k = 0.5 and w = 2 give mu + 0.25 mu^2. For that reason
    // k and w must both be usable before the division, and fillResiduals leaves out its own
    // sqrt(w) factor.
    case families::DistributionCode::kNegativeBinomial: {
      if (mu < model.meanEpsilon || mu >= kLargestSquaredMean) return m;
      const double k = model.negBinK;
      if (isMissing(k) || std::isnan(k) || !usableWeight(w)) return m;
      return mu + (k / w) * mu * mu;
    }
    default:
      return m;
  }
}

// x'beta over the active columns into model.work; missing when an active x is missing.
double linearPredictor(const ObservationModel& model, const double* design) {
  double eta = 0.0;
  int32_t k = 0;
  // Two indexes run here: j over the design columns and k over the active ones. The estimates and
  // the covariance are stored by k, so the active x values are packed into work in the same order.
  // With "110" the third column is skipped and k ends at 2.
  for (int32_t j = 0; j < model.designColumns && k < model.activeCount; ++j) {
    if (model.parameterActive[j] != '1') continue;
    const double x = design[j];
    // An inactive column has already been skipped, so a missing value there does no harm.
    if (isMissing(x) || std::isnan(x)) return missingValue();
    model.work[k] = x;
    eta += model.beta[k] * x;
    ++k;
  }
  return eta;
}

// Raw and Pearson residuals.
void fillResiduals(const ObservationModel& model,
                   const ObservationInputs& in,
                   double mu,
                   ObservationStatRecord* record) {
  // An early return leaves both residuals missing, because fillObservationRecord has cleared the
  // record before this call.
  if ((in.statusWord & CLUSTFIT_STATUS_RESPONSE_INVALID) != 0 || isMissing(in.y)) return;
  // Without a weight variable in.weight is missing; 1.0 stands in so that the negative binomial
  // variance can still divide by it.
  const double w = model.hasWeight ? in.weight : 1.0;
  const double v = residualVariance(model, mu, w);
  const bool varianceUsable = !isMissing(v) && v > kSmallestResidualVariance;
  double pearson = missingValue();
  if (!model.eventsTrials) {
    record->rawResidual = in.y - mu;
    if (varianceUsable) pearson = record->rawResidual / std::sqrt(v);
  } else {
    const double n = in.trials;
    // The trials must be known to be positive before y / n and the root of v * n are formed.
    if ((in.statusWord & CLUSTFIT_STATUS_TRIALS_INVALID) != 0 || isMissing(n) || std::isnan(n) ||
        !(n > 0.0)) {
      return;
    }
    record->rawResidual = in.y / n - mu;
    // The raw residual is on the scale of proportions, the Pearson one on the scale of counts.
    // With y = 3, n = 4 and mu = 0.5, raw is 0.75 - 0.5 = 0.25 and Pearson is (3 - 2) / sqrt(0.25
    // * 4) = 1.
    if (varianceUsable) pearson = (in.y - mu * n) / std::sqrt(v * n);
  }
  // The negative binomial variance already holds the weight, so scaling again would count it
  // twice.
  if (model.hasWeight && model.distribution != families::DistributionCode::kNegativeBinomial &&
      !isMissing(pearson)) {
    pearson = usableWeight(w) ? pearson * std::sqrt(w) : missingValue();
  }
  record->pearsonResidual = pearson;
}

}  // namespace

// The request flag is not touched, so a caller can set it once and reuse the record for a whole
// pass.
void clearObservationValues(ObservationStatRecord* record) {
  const double m = missingValue();
  record->predicted = m;
  record->lower = m;
  record->upper = m;
  record->pearsonResidual = m;
  record->rawResidual = m;
  record->linearPredictor = m;
  record->linearPredictorSe = m;
}

// The order of steps matters: linearPredictor fills model.work, which the quadratic form reads
// later, and each early return relies on the clearing done first.
void fillObservationRecord(const ObservationModel& model,
                           const ObservationInputs& in,
                           ObservationStatRecord* record) {
  clearObservationValues(record);
  if (record->requested == 0 || (in.statusWord & CLUSTFIT_STATUS_COVARIATE_MISSING) != 0) return;
  double eta = linearPredictor(model, in.design);
  if (model.hasOffset) {
    // Eta is tested before the offset is added, so a missing value never enters the sum.
    if (isMissing(eta) || (in.statusWord & CLUSTFIT_STATUS_OFFSET_MISSING) != 0 ||
        isMissing(in.offset)) {
      return;
    }
    eta += in.offset;
  }
  if (isMissing(eta) || std::isnan(eta)) return;
  // Stored before the inverse link is tried, so that eta survives when no mean can be formed.
  record->linearPredictor = eta;
  const double mu = model.invLink(eta);
  if (isMissing(mu) || std::isnan(mu)) return;
  record->predicted = mu;

  if (model.covariance != nullptr) {
    // The offset takes no part in the variance, as it is not estimated. For x = (1, 2) and packed
    // V = (0.04, 0.01, 0.02) this is 0.04 + 0.04 + 0.08 = 0.16, so se is 0.4.
    const double s2 = linalg::packed_quad_form(model.work, model.covariance, model.activeCount, 1);
    if (!std::isnan(s2) && s2 > 0.0) {
      const double se = s2 <= kSmallestLinearPredictorVariance ? 0.0 : std::sqrt(s2);
      record->linearPredictorSe = se;
      // The limits are formed around eta and then mapped, not sorted afterwards: a decreasing
      // inverse link gives a lower value above the upper one.
      record->lower = model.invLink(eta - model.z * se);
      record->upper = model.invLink(eta + model.z * se);
    }
  }
  fillResiduals(model, in, mu, record);
}

core::Status observationStatistics(FitState* state,
                                   ObservationStatHost* host,
                                   ObservationStatRecord* record) {
  if (state == nullptr || state->options == nullptr) return core::Status(CLUSTFIT_HOST_INVALID);
  const FitOptions* options = state->options;
  CfModelObject* responseModel = state->responseModel;
  CfDataProvider* provider = options->dataProvider;
  // This test precedes the one of the host, so a call without a model or provider succeeds even
  // with a null host.
  if (responseModel == nullptr || provider == nullptr) return core::Status::ok();
  if (host == nullptr || host->receive == nullptr || record == nullptr) {
    return core::Status(CLUSTFIT_HOST_INVALID);
  }
  const EstimationState& est = state->estimation;
  const ComponentModel& fit = est.components[0];
  // The inverse link is required only outside multinomial fits, which leave for their own pass
  // below.
  if (fit.estimates.parameters == nullptr || fit.spec.parameterActive == nullptr ||
      (fit.spec.ops.invLinkFn == nullptr && !fit.spec.multinomial)) {
    return core::Status(CLUSTFIT_HOST_NO_VALUE);
  }
  if (provider->getModelRow == nullptr || provider->rewindData == nullptr ||
      provider->nextObservation == nullptr || provider->evaluateModel == nullptr) {
    return core::Status::ok();
  }
  if (fit.spec.multinomial) return multinomialObservationStatistics(state, host, record);

  ObservationModel model{};
  model.distribution = fit.spec.distribution;
  model.invLink = fit.spec.ops.invLinkFn;
  model.designColumns = fit.shape.designColumns;
  model.parameterActive = fit.spec.parameterActive;
  model.activeCount = fit.spec.activeCount;
  model.beta = fit.estimates.parameters;
  // Otherwise the pointer stays null from the value initialization, and the pass gives means and
  // residuals without standard errors.
  if (est.gee.formed) {
    model.covariance = fit.estimates.empiricalFormed ? fit.estimates.empiricalCovariance
                                                     : fit.estimates.modelCovariance;
  }
  model.z = families::normalQuantile(1.0 - 0.5 * options->alpha);
  model.meanEpsilon = options->meanEpsilon;
  // Unless the scale is fixed, the dispersion is read from the slot just after the active
  // estimates, so the array must hold activeCount + 1 values. It is read for every distribution
  // but used only by the negative binomial.
  model.negBinK =
      options->fixedScale ? options->scaleValue : fit.estimates.parameters[model.activeCount];
  model.eventsTrials = options->eventsTrials != 0;

  const auto variable = [&](int32_t role) -> const CfVariableObject* {
    if (provider->getVariable == nullptr) return nullptr;
    return provider->getVariable(provider, responseModel, role, 0, 0);
  };
  const CfVariableObject* response = variable(CLUSTFIT_ROLE_RESPONSE);
  const CfVariableObject* trials = variable(CLUSTFIT_ROLE_TRIALS);
  const CfVariableObject* offset = variable(CLUSTFIT_ROLE_OFFSET);
  const CfVariableObject* weight = variable(CLUSTFIT_ROLE_WEIGHT);
  model.hasOffset = offset != nullptr;
  model.hasWeight = weight != nullptr;
  const double* design = nullptr;
  // The pointer is fetched once and reused for every observation, so the loop counts on
  // evaluateModel to refresh the values behind it.
  if (provider->getModelRow(provider, responseModel, CLUSTFIT_ROW_DESIGN, &design, 0) != 0 ||
      design == nullptr) {
    return core::Status::ok();
  }

  // A model with no active column still asks for one double, so the request is never for zero
  // bytes.
  const int64_t workCount = model.activeCount > 0 ? model.activeCount : 1;
  model.work = static_cast<double*>(
      host::allocateZeroed(state->instancePool, static_cast<uint64_t>(workCount) * 8));
  if (model.work == nullptr) {
    core::reportMessage(state, CLUSTFIT_SEVERITY_ERROR, CLUSTMSG_NOMEMORY);
    return core::kAlreadyReported;
  }
  provider->rewindData(provider);
  while (provider->nextObservation(provider) != 0) {
    provider->evaluateModel(provider, responseModel);
    ObservationInputs in{};
    in.statusWord = responseModel->statusWord;
    in.design = design;
    in.y = response != nullptr ? core::responseValue(state, response, trials) : missingValue();
    in.trials = trials != nullptr ? trials->value : missingValue();
    in.offset = offset != nullptr ? offset->value : missingValue();
    in.weight = weight != nullptr ? weight->value : missingValue();
    fillObservationRecord(model, in, record);
    // Called for every observation read, also when all values are missing. The next turn
    // overwrites the same record, so the host must take what it needs before it returns.
    host->receive(host, record, record->predicted, record->linearPredictor);
  }
  host::freeBlock(state->instancePool, model.work);
  return core::Status::ok();
}

}  // namespace clustfit::estimation
