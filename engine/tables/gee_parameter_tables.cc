// The GEE parameter tables. Missing covariance elements (the model-based covariance under a
// missing dispersion) reach the builder as 0, the standard error such parameters have.
#include "engine/tables/gee_parameter_tables.h"

#include "engine/host/services.h"
#include "engine/linalg/packed.h"
#include "engine/tables/parameter_table.h"
#include "include/clustfit/status.h"

namespace clustfit::tables {
namespace {

// The response's role among the model's variables.
constexpr int32_t kResponseRole = 2;

}  // namespace

// Picks the covariance that `kind` asks for, replaces its missing elements in a temporary copy,
// and fills one ParameterTableInput for buildParameterTable. The fit's own covariance is only read
// here, so its missing values stay in the estimates record.
core::Status buildGeeParameterTable(core::FitState* state, int32_t kind) {
  const estimation::ComponentModel& model = state->estimation.components[0];
  const estimation::EstimatesRecord& estimates = model.estimates;
  const estimation::ModelSpec& spec = model.spec;
  if (!state->estimation.gee.formed || state->options == nullptr) return core::kAlreadyReported;
  const double* covariance = nullptr;
  if (kind == kEmpiricalEstimatesTable && estimates.empiricalFormed) {
    covariance = estimates.empiricalCovariance;
  } else if (kind == kModelEstimatesTable && !state->options->missModel) {
    // A fit weighted for dropout forms no model-based covariance.
    covariance = estimates.modelCovariance;
  }
  // An unformed covariance and a `kind` that is neither of the two tables both end here, before
  // anything is allocated.
  if (covariance == nullptr) return core::kAlreadyReported;

  // This count sizes the covariance scan and is also handed on as estimateCount, so the two must
  // stay the same number.
  const int32_t p = spec.multinomial ? model.shape.parameterCount : spec.activeCount;
  const int64_t size = linalg::packed_size(p);
  double* cleaned = nullptr;
  // The scan ends at the first missing element, since the block made there is filled for the whole
  // range at once. A covariance without missing elements costs no allocation and leaves `cleaned`
  // null.
  for (int64_t j = 0; j < size && cleaned == nullptr; ++j) {
    if (!isMissing(covariance[j])) continue;
    cleaned = static_cast<double*>(
        host::allocateZeroed(state->instancePool, static_cast<uint64_t>(size) * sizeof(double)));
    if (cleaned == nullptr) return core::kAlreadyReported;
    for (int64_t i = 0; i < size; ++i) cleaned[i] = isMissing(covariance[i]) ? 0.0 : covariance[i];
  }

  ParameterTableInput input{};
  input.kind = kind;
  input.model = state->responseModel;
  input.parameterActive = spec.parameterActive;
  input.activeLength = model.shape.designColumns;
  input.estimates = estimates.parameters;
  input.estimateCount = p;
  input.covariance = cleaned != nullptr ? cleaned : covariance;
  input.alpha = state->options->alpha;
  input.distribution = static_cast<int32_t>(spec.distribution);
  input.link = static_cast<int32_t>(spec.link);
  input.responseLevels = spec.multinomial ? spec.multinomialInfo.levelCount : 0;
  input.referenceLevel = spec.multinomialInfo.referenceLevel;
  // Without a provider, or for other models, input.response keeps the null of the zero-initialized
  // input.
  if (spec.multinomial && spec.multinomialInfo.generalizedLogit) {
    CfDataProvider* provider = state->options->dataProvider;
    if (provider != nullptr && provider->getVariable != nullptr) {
      input.response = provider->getVariable(provider, state->responseModel, kResponseRole, 0, 0);
    }
  }
  const core::Status status = buildParameterTable(state, input);
  // Freed only after the builder has returned, because input.covariance points into this block;
  // the status is kept across the free.
  if (cleaned != nullptr) host::freeBlock(state->instancePool, cleaned);
  return status;
}

}  // namespace clustfit::tables
