// Starting values. The scale start needs the deviance at the least-squares coefficients, which
// one objective pass at scale 1 gives (the deviance does not depend on the scale).
#include "engine/estimation/starting_values.h"

#include "engine/estimation/multinomial_fit.h"
#include "engine/estimation/optimizer_run.h"
#include "engine/estimation/task_posting.h"
#include "engine/linalg/packed.h"

namespace clustfit::estimation {

double startingMean(const core::FitState* state) {
  const ModelShape& shape = *state->estimation.shape;
  if (state->options->eventsTrials) {
    return shape.sumTrials > 0.0 ? shape.sumEvents / shape.sumTrials : 0.0;
  }
  return shape.sumWeightY / shape.sumWeight;
}

bool startingValues(core::FitState* state) {
  EstimationState& est = state->estimation;
  const ModelSpec& spec = *est.spec;
  double* beta = est.estimates->parameters;
  const int32_t k = est.shape->parameterCount;
  // The loop clears k + 1 entries, index k included, so the parameter vector must have room for
  // one more than parameterCount. Paths that leave before the scale is computed keep the 0 written
  // here.
  for (int32_t j = 0; j <= k; ++j) beta[j] = 0.0;
  if (spec.multinomial) {
    multinomialStartingValues(state);
    return true;
  }

  const int32_t p = est.shape->designColumns;
  // The row of coefficients follows the packed triangle of the p design columns: with p = 3 it
  // starts at offset 6.
  const double* zRow = est.results->crossProducts + linalg::packed_size(p);
  const int32_t m = spec.activeCount;
  // zRow is indexed by design column, beta by position among the active ones: active columns 0 and
  // 2 put zRow[2] into beta[1].
  for (int32_t j = 0; j < m; ++j) beta[j] = zRow[spec.activeColumns[j]];
  if (spec.freeScaleCount == 0) return true;
  if (spec.distribution == families::DistributionCode::kNegativeBinomial) return true;

  if (!setupOptimizer(state)) return false;
  beta[m] = 1.0;
  static_cast<void>(runTask(state, workers::TaskCode::kObjective));
  const ComponentResults& results = *est.results;
  if (isMissing(results.objective)) return true;
  const double deviance = results.deviance;
  double b = 1.0;
  if (!isMissing(deviance) && deviance > 0.0) b = deviance / est.shape->sumWeight;
  // With deviance 6 and weight sum 12, b is 0.5: gamma starts at 2, the others at 0.5.
  beta[m] = spec.distribution == families::DistributionCode::kGamma ? 1.0 / b : b;
  return true;
}

}  // namespace clustfit::estimation
