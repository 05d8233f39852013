// The dropout model's table: its covariance is the inverse information of the optimizer fit.
#include "engine/tables/miss_model_table.h"

#include "engine/tables/parameter_table.h"
#include "include/clustfit/data_provider.h"

namespace clustfit::tables {

// Carries the dropout model's fit from component 1 into a ParameterTableInput and leaves the rows
// to buildParameterTable. Two sources meet here: the estimates and their covariance come from the
// dropout component, the response's name from the response model.
core::Status buildMissModelTable(core::FitState* state) {
  if (state->options == nullptr || !state->options->missModel || state->missModel == nullptr) {
    return core::kAlreadyReported;
  }
  const estimation::ComponentModel& model = state->estimation.components[1];
  const estimation::EstimatesRecord& estimates = model.estimates;
  // The covariance is used only after a successful optimizer run that also formed it; a pointer
  // alone is not enough.
  if (!model.results.optimizerSucceeded || !estimates.covarianceFormed ||
      estimates.covariance == nullptr) {
    return core::kAlreadyReported;
  }
  ParameterTableInput input{};
  input.kind = kMissModelEstimatesTable;
  input.model = state->missModel;
  input.parameterActive = model.spec.parameterActive;
  input.activeLength = model.shape.designColumns;
  input.estimates = estimates.parameters;
  input.estimateCount = model.spec.activeCount;
  input.covariance = estimates.covariance;
  input.alpha = state->options->alpha;
  input.distribution = static_cast<int32_t>(model.spec.distribution);
  input.link = static_cast<int32_t>(model.spec.link);
  // The count in the options matters only while missPrevY is on; otherwise 0 is handed on.
  input.prevYCount = state->options->missPrevY ? state->options->missPrevYCount : 0;
  CfDataProvider* provider = state->options->dataProvider;
  const CfVariableObject* response =
      provider != nullptr && provider->getVariable != nullptr
          ? provider->getVariable(provider, state->responseModel, CLUSTFIT_ROLE_RESPONSE, 0, 0)
          : nullptr;
  // Without a provider or a response variable the name stays null and its length 0, and the table
  // is still built.
  if (response != nullptr) {
    input.responseName = response->name;
    input.responseNameLength = response->nameLength;
  }
  return buildParameterTable(state, input);
}

}  // namespace clustfit::tables
