// The traps are on while the engine runs: missing values are tested before they meet an ordered
// comparison or a square root. The covariance of the generalized logits' predictors is formed
// block by block, C_bc = x' V_bc x, from the blocks of the parameters of levels b and c.
#include "engine/estimation/multinomial_observation_statistics.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/core/message_reporting.h"
#include "engine/estimation/observation_statistics.h"
#include "engine/families/links.h"
#include "engine/families/special_functions.h"
#include "engine/host/message_codes.h"
#include "engine/host/services.h"
#include "engine/linalg/packed.h"
#include "engine/linalg/products.h"
#include "include/clustfit/data_provider.h"
#include "include/clustfit/status.h"

namespace clustfit::estimation {
namespace {

using core::FitState;

void labelLevel(const MultinomialObservationModel& model,
                int32_t level,
                ObservationStatRecord* record) {
  record->levelNumber = level + 1;
  // The text field is padded with blanks and has no terminator. A level without a text, or texts
  // without lengths, leave it all blank.
  std::memset(record->levelText, ' ', CLUSTFIT_OBSTAT_LEVEL_TEXT);
  if (model.levelTexts == nullptr || model.levelTexts[level] == nullptr) return;
  const int32_t length = model.levelTextLengths != nullptr ? model.levelTextLengths[level] : 0;
  // The clamp cuts a long text to the field width and turns a negative length into 0, which keeps
  // the copy inside the field.
  std::memcpy(record->levelText,
              model.levelTexts[level],
              static_cast<size_t>(std::clamp(length, 0, CLUSTFIT_OBSTAT_LEVEL_TEXT)));
}

// The active design values into x; false when one is missing.
bool activeValues(const MultinomialObservationModel& model, const double* design, double* x) {
  int32_t k = 0;
  for (int32_t j = 0; j < model.designColumns && k < model.activeCount; ++j) {
    // The flags are characters, so the test is against '1' and not the number 1. Flags 1, 0, 1
    // with design values 1, 7, 3 pack x as 1, 3, and a missing value in an inactive column does no
    // harm.
    if (model.parameterActive[j] != '1') continue;
    const double value = design[j];
    if (isMissing(value) || std::isnan(value)) return false;
    x[k++] = value;
  }
  // Fewer flagged columns than activeCount would leave the end of x unset, so such a row counts as
  // unusable.
  return k == model.activeCount;
}

// sqrt(s2) by the rules of the standard error of a linear predictor; missing when s2 <= 0.
double standardError(double s2) {
  // The NaN test comes first because an ordered comparison with a NaN would raise a trap.
  if (std::isnan(s2) || !(s2 > 0.0)) return missingValue();
  return s2 <= kSmallestLinearPredictorVariance ? 0.0 : std::sqrt(s2);
}

void handCumulative(const MultinomialObservationModel& model,
                    const double* x,
                    double offset,
                    ObservationStatHost* host,
                    ObservationStatRecord* record) {
  const int32_t top = model.levels - 1;
  const int32_t k = model.parameterCount;
  double xb = offset;
  // beta holds the top intercepts first and then the slopes. x[0] belongs to the intercept and is
  // skipped, so with 4 levels x[1] meets beta[3]. The sum is shared by all levels, which differ
  // only in their intercept.
  for (int32_t j = 1; j < model.activeCount; ++j) xb += model.beta[top + j - 1] * x[j];
  // The front of the work array holds x, so the gradient is placed behind the first k doubles.
  double* f = model.work + k;
  for (int32_t level = 0; level < top; ++level) {
    clearObservationValues(record);
    labelLevel(model, level, record);
    const double eta = xb + model.beta[level];
    record->linearPredictor = eta;
    const double mu = model.invLink(eta);
    // When the inverse link gives no value, the record keeps its linear predictor but has no
    // prediction, standard error or limits.
    if (!isMissing(mu)) {
      record->predicted = mu;
      if (model.covariance != nullptr) {
        // f is the derivative of eta by the parameters: 1 at this level's intercept, 0 at the
        // other intercepts and x at the slopes. The variance of eta is then f'Vf.
        for (int32_t j = 0; j < top; ++j) f[j] = j == level ? 1.0 : 0.0;
        for (int32_t j = 1; j < model.activeCount; ++j) f[top + j - 1] = x[j];
        const double se = standardError(linalg::packed_quad_form(f, model.covariance, k, 1));
        record->linearPredictorSe = se;
        if (!isMissing(se)) {
          // The limits are set on the predictor scale and then carried through the inverse link.
          // Under the logit, eta = 0 with standard error 0.5 and z = 1.96 gives 0.273 and 0.727.
          record->lower = model.invLink(eta - model.z * se);
          record->upper = model.invLink(eta + model.z * se);
        }
      }
    }
    // One record serves all levels and is cleared at the next one, so the host has to take what it
    // needs during this call.
    host->receive(host, record, record->predicted, record->linearPredictor);
  }
}

// V(i, j) of the packed covariance, either triangle.
double covarianceAt(const double* v, int32_t i, int32_t j) {
  return i >= j ? v[linalg::packed_index(i, j)] : v[linalg::packed_index(j, i)];
}

void handGeneralizedLogit(const MultinomialObservationModel& model,
                          const double* x,
                          double offset,
                          ObservationStatHost* host,
                          ObservationStatRecord* record) {
  const int32_t levels = model.levels;
  const int32_t blocks = levels - 1;
  const int32_t m = model.activeCount;
  // eta, pi, g and c lie one after another behind the parameterCount doubles that leave room for
  // x. multinomialWorkSize must cover this layout, so the two change together.
  double* eta = model.work + model.parameterCount;
  double* pi = eta + levels;
  double* g = pi + levels;
  double* c = g + levels;  // blocks x blocks, by rows
  // Non-reference level l has block b(l): the levels in order with the reference left out.
  const auto blockOf = [&](int32_t level) {
    // With 4 levels and reference 1, levels 0, 2 and 3 have blocks 0, 1 and 2, and the reference
    // gives -1.
    return level == model.reference ? -1 : (level < model.reference ? level : level - 1);
  };
  // Starting at 0 is exact because the reference level's predictor is 0.
  double largest = 0.0;
  for (int32_t level = 0; level < levels; ++level) {
    const int32_t b = blockOf(level);
    double value = 0.0;
    if (b >= 0) {
      value = offset;
      for (int32_t j = 0; j < m; ++j) value += model.beta[b * m + j] * x[j];
    }
    eta[level] = value;
    largest = std::max(largest, value);
  }
  // The largest predictor is taken out so that no exponential overflows.
  double sum = 0.0;
  for (int32_t level = 0; level < levels; ++level) {
    // Predictors 1000 and 999 enter as exponents 0 and -1. The largest term is 1, so the sum is at
    // least 1 and the division below is well defined.
    pi[level] = families::clampedExp(eta[level] - largest);
    sum += pi[level];
  }
  for (int32_t level = 0; level < levels; ++level) pi[level] /= sum;
  if (model.covariance != nullptr) {
    // c holds the covariances of the block predictors. They depend on the row but not on the level
    // being reported, so they are formed once before the level loop.
    for (int32_t b = 0; b < blocks; ++b) {
      for (int32_t d = 0; d < blocks; ++d) {
        double s = 0.0;
        for (int32_t i = 0; i < m; ++i) {
          for (int32_t j = 0; j < m; ++j) {
            s += x[i] * x[j] * covarianceAt(model.covariance, b * m + i, d * m + j);
          }
        }
        c[b * blocks + d] = s;
      }
    }
  }
  for (int32_t level = 0; level < levels; ++level) {
    clearObservationValues(record);
    labelLevel(model, level, record);
    const int32_t own = blockOf(level);
    record->predicted = pi[level];
    record->linearPredictor = eta[level];
    if (model.covariance != nullptr) {
      // d pi_l / d eta_b = pi_l (I(l = b) - pi_b) over the non-reference levels b.
      for (int32_t other = 0; other < levels; ++other) {
        const int32_t b = blockOf(other);
        // For the reference level no b matches, so each entry is -pi_ref * pi_b.
        if (b >= 0) g[b] = pi[level] * ((other == level ? 1.0 : 0.0) - pi[other]);
      }
      double s2 = 0.0;
      for (int32_t b = 0; b < blocks; ++b) {
        // Delta method: the variance of pi_l is g'Cg. With pi = 0.5, 0.3, 0.2, the last level as
        // reference and C = 0.04 I, level 0 has g = 0.25, -0.15, variance 0.0034 and standard
        // error 0.058.
        for (int32_t d = 0; d < blocks; ++d) s2 += g[b] * c[b * blocks + d] * g[d];
      }
      const double se = standardError(s2);
      if (!isMissing(se)) {
        // These limits are symmetric on the probability scale, unlike those of the cumulative
        // models, and could leave the range from 0 to 1 without the cut.
        record->lower = std::max(0.0, pi[level] - model.z * se);
        record->upper = std::min(1.0, pi[level] + model.z * se);
      }
      // The reference predictor is fixed at 0, so its standard error stays as cleared.
      if (own >= 0) record->linearPredictorSe = standardError(c[own * blocks + own]);
    }
    host->receive(host, record, record->predicted, record->linearPredictor);
  }
}

}  // namespace

int64_t multinomialWorkSize(int32_t levels, int32_t parameterCount) {
  // The cumulative case uses 2 * parameterCount. The generalized logits use less than the total: 4
  // levels and 9 parameters need 9 + 12 + 9 = 30 of the 46 doubles.
  return 2 * static_cast<int64_t>(parameterCount) + 3 * static_cast<int64_t>(levels) +
         static_cast<int64_t>(levels) * levels;
}

void handMultinomialObservation(const MultinomialObservationModel& model,
                                uint32_t statusWord,
                                const double* design,
                                double offset,
                                ObservationStatHost* host,
                                ObservationStatRecord* record) {
  double* x = model.work;
  // The tests run left to right, so the design is not read when nothing is requested or the status
  // word already marks a covariate as missing.
  bool usable = record->requested != 0 && (statusWord & CLUSTFIT_STATUS_COVARIATE_MISSING) == 0 &&
                activeValues(model, design, x);
  double shift = 0.0;
  if (usable && model.hasOffset) {
    usable = (statusWord & CLUSTFIT_STATUS_OFFSET_MISSING) == 0 && !isMissing(offset) &&
             !std::isnan(offset);
    if (usable) shift = offset;
  }
  if (!usable) {
    // An unusable observation still hands over one labelled, empty record per level, as many as a
    // usable one: 4 for generalized logits with 4 levels, 3 for a cumulative model.
    const int32_t count = model.generalizedLogit ? model.levels : model.levels - 1;
    for (int32_t level = 0; level < count; ++level) {
      clearObservationValues(record);
      labelLevel(model, level, record);
      host->receive(host, record, record->predicted, record->linearPredictor);
    }
    return;
  }
  if (model.generalizedLogit) {
    handGeneralizedLogit(model, x, shift, host, record);
  } else {
    handCumulative(model, x, shift, host, record);
  }
}

core::Status multinomialObservationStatistics(FitState* state,
                                              ObservationStatHost* host,
                                              ObservationStatRecord* record) {
  const FitOptions* options = state->options;
  CfModelObject* responseModel = state->responseModel;
  CfDataProvider* provider = options->dataProvider;
  const EstimationState& est = state->estimation;
  const ComponentModel& fit = est.components[0];
  MultinomialObservationModel model{};
  const families::MultinomialInfo& info = fit.spec.multinomialInfo;
  model.generalizedLogit = info.generalizedLogit != 0;
  model.levels = info.levelCount;
  model.reference = info.referenceLevel;
  model.invLink = fit.spec.ops.invLinkFn;
  if (model.levels < 3 || (!model.generalizedLogit && model.invLink == nullptr)) {
    return core::Status(CLUSTFIT_HOST_NO_VALUE);
  }
  model.designColumns = fit.shape.designColumns;
  model.parameterActive = fit.spec.parameterActive;
  model.activeCount = fit.spec.activeCount;
  model.parameterCount = fit.shape.parameterCount;
  model.beta = fit.estimates.parameters;
  // Without formed GEE results the covariance stays null from the initialization, and only
  // predictions and linear predictors are handed over.
  if (est.gee.formed) {
    model.covariance = fit.estimates.empiricalFormed ? fit.estimates.empiricalCovariance
                                                     : fit.estimates.modelCovariance;
  }
  // Two-sided limits: alpha = 0.05 takes the 0.975 quantile, about 1.96.
  model.z = families::normalQuantile(1.0 - 0.5 * options->alpha);
  const auto variable = [&](int32_t role) -> const CfVariableObject* {
    if (provider->getVariable == nullptr) return nullptr;
    return provider->getVariable(provider, responseModel, role, 0, 0);
  };
  const CfVariableObject* response = variable(CLUSTFIT_ROLE_RESPONSE);
  const CfVariableObject* offset = variable(CLUSTFIT_ROLE_OFFSET);
  model.hasOffset = offset != nullptr;
  // A response with fewer levels than the model could be read past its end by labelLevel, so its
  // texts are not used and the text fields stay blank.
  if (response != nullptr && response->levelCount >= model.levels) {
    model.levelTexts = response->levelTexts;
    model.levelTextLengths = response->levelTextLengths;
  }
  const double* design = nullptr;
  // The pointer is fetched once and read again for every observation, so the loop relies on
  // evaluateModel refreshing the row in the same storage.
  if (provider->getModelRow(provider, responseModel, CLUSTFIT_ROW_DESIGN, &design, 0) != 0 ||
      design == nullptr) {
    return core::Status::ok();
  }
  const int64_t workCount = multinomialWorkSize(model.levels, model.parameterCount);
  model.work = static_cast<double*>(
      host::allocateZeroed(state->instancePool, static_cast<uint64_t>(workCount) * 8));
  if (model.work == nullptr) {
    // The shortage is reported here, and the returned status tells the caller that no further
    // report is needed.
    core::reportMessage(state, CLUSTFIT_SEVERITY_ERROR, CLUSTMSG_NOMEMORY);
    return core::kAlreadyReported;
  }
  provider->rewindData(provider);
  while (provider->nextObservation(provider) != 0) {
    // Must run before the status word, the design row and the offset value are read, as all three
    // are taken for the current observation.
    provider->evaluateModel(provider, responseModel);
    handMultinomialObservation(model,
                               responseModel->statusWord,
                               design,
                               offset != nullptr ? offset->value : missingValue(),
                               host,
                               record);
  }
  host::freeBlock(state->instancePool, model.work);
  return core::Status::ok();
}

}  // namespace clustfit::estimation
