// Component switching and the lifetime of the estimation buffers. Every buffer comes from the
// instance pool, so destroying the instance frees them even without the reset.
#include "engine/estimation/components.h"

#include <cstring>

#include "engine/estimation/score_tests.h"
#include "engine/host/services.h"

namespace clustfit::estimation {
namespace {

// Takes the pointer by reference and clears it, so freeing the same field twice does nothing the
// second time. The casts let one template serve pointers to const as well.
template <typename T>
void freeBlock(core::FitState* state, T*& block) {
  if (block != nullptr) {
    host::freeBlock(state->instancePool, const_cast<void*>(static_cast<const void*>(block)));
  }
  block = nullptr;
}

// Frees the component's blocks one by one and then overwrites the whole model. A new pool buffer
// in these structs needs a line here, as the overwrite would drop its pointer without freeing it.
void freeComponent(core::FitState* state, ComponentModel* model) {
  ModelSpec& spec = model->spec;
  freeBlock(state, spec.multinomialWork);
  freeBlock(state, spec.parameterActive);
  freeBlock(state, spec.activeColumns);
  freeBlock(state, spec.work);
  ComponentResults& results = model->results;
  freeBlock(state, results.finalParameters);
  freeBlock(state, results.work);
  freeBlock(state, results.packed);
  freeBlock(state, results.step);
  freeBlock(state, results.informationWork);
  freeBlock(state, results.pivots);
  freeBlock(state, results.independenceInformation);
  EstimatesRecord& estimates = model->estimates;
  freeBlock(state, estimates.parameters);
  freeBlock(state, estimates.standardErrors);
  freeBlock(state, estimates.covariance);
  freeBlock(state, estimates.crossProducts);
  freeBlock(state, estimates.logOddsRatios);
  freeBlock(state, estimates.columnValues);
  freeBlock(state, estimates.initialParameters);
  freeBlock(state, estimates.modelCovariance);
  freeBlock(state, estimates.modelStandardErrors);
  freeBlock(state, estimates.empiricalCovariance);
  freeBlock(state, estimates.empiricalStandardErrors);
  // Cross products of the starting-values pass live in the workers' pools, which the reset releases
  // itself.
  *model = ComponentModel{};
}

}  // namespace

// Redirects the shared pointers to one component without copying, so whatever is written through
// est.results or est.estimates stays with that component. The index is not checked and must be
// valid.
void selectComponent(core::FitState* state, int32_t component) {
  EstimationState& est = state->estimation;
  ComponentModel& model = est.components[component];
  est.currentComponent = component;
  est.spec = &model.spec;
  est.shape = &model.shape;
  est.results = &model.results;
  est.estimates = &model.estimates;
  // The test for null slots lets a component be selected before the workers exist.
  for (int32_t i = 0; i < state->firstView.threadCount && state->workerSlots != nullptr; ++i) {
    state->workerSlots[i].rowView = &state->workerSlots[i].rowViews[component];
  }
}

// Makes room for `count` items. A block that is large enough is kept with its old contents;
// otherwise it is freed and replaced by a zeroed one, so nothing carries over. With capacity 10, a
// request for 8 keeps the block and one for 12 replaces it.
bool ensureBlock(
    core::FitState* state, void** block, int64_t* capacity, int64_t count, int64_t itemBytes) {
  if (*block != nullptr && *capacity >= count) return true;
  if (*block != nullptr) host::freeBlock(state->instancePool, *block);
  // At least one item is requested, so a count of 0 still yields a block and null can only mean
  // failure.
  const int64_t items = count > 0 ? count : 1;
  *block = host::allocateZeroed(state->instancePool, static_cast<uint64_t>(items * itemBytes));
  *capacity = *block != nullptr ? items : 0;
  return *block != nullptr;
}

void resetEstimation(core::FitState* state) {
  EstimationState& est = state->estimation;
  releaseScoreTests(state);
  for (ComponentModel& model : est.components) freeComponent(state, &model);
  freeBlock(state, est.parameterStatus);
  freeBlock(state, est.eventsTrialsBlock);
  freeBlock(state, est.lastEvaluated);
  freeBlock(state, est.gee.correlationWork);
  freeBlock(state, est.gee.identityCorrelation);
  freeBlock(state, est.gee.alphaStep);
  freeBlock(state, est.gee.alphaWork);
  freeBlock(state, est.gee.alphaPivots);
  // Comes after the five frees above, because the assignment discards the pointers they need.
  est.gee = GeeState{};
  est.parameterStatusCapacity = 0;
  est.lastEvaluatedCapacity = 0;
  // These four point into the components that were just cleared; they stay null until
  // selectComponent sets them again.
  est.spec = nullptr;
  est.shape = nullptr;
  est.results = nullptr;
  est.estimates = nullptr;
  est.currentComponent = 0;
  est.callbackCount = 0;
  est.hasScale = false;
  est.missModel = false;
}

// The optimizer is released through its own function, not through the pool. The pointer is cleared
// afterwards, so a second call does nothing.
void releaseOptimizer(core::FitState* state) {
  CfOptimizer* optimizer = state->estimation.optimizer;
  if (optimizer != nullptr && optimizer->release != nullptr) optimizer->release(optimizer);
  state->estimation.optimizer = nullptr;
}

}  // namespace clustfit::estimation
