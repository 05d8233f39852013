// Host extensions and per-run data of an instance. Extension records are released through
// their own release operation; kernel objects through the kernel's release.
#include "engine/frame/instance_extensions.h"

#include <cstring>
#include <string>

#include "engine/estimation/components.h"
#include "engine/frame/table_items.h"
#include "engine/host/services.h"
#include "engine/intake/intake_lifecycle.h"
#include "include/clustfit/ext_optimizer.h"
#include "include/clustfit/ext_record.h"
#include "include/clustfit/ext_table.h"
#include "include/clustfit/ext_tree.h"

namespace clustfit::frame {
namespace {

// The pointer is taken by reference so that the caller's own field is cleared. A second call on
// the same field finds none and does nothing.
template <typename Extension>
void releaseExtension(Extension*& extension) {
  if (extension != nullptr) extension->release(extension);
  extension = nullptr;
}

}  // namespace

// Each load is tried even when an earlier one failed, and whatever was obtained stays in the state
// after a false result. The release functions below test for none, so they cope with a partly
// loaded instance.
bool loadInstanceExtensions(core::FitState* state) {
  state->treeExtension = host::loadTreeExtension();
  state->optimizerExtension = host::loadOptimizerExtension();
  state->tableExtension = host::loadTableExtension();
  if (state->tableExtension != nullptr) {
    // The option words are 64-bit integers, so the state's address is passed as a number in the
    // last one.
    const int64_t options[4] = {1, 0, 1, reinterpret_cast<int64_t>(state)};
    state->tableObject = state->tableExtension->createTable(state->tableExtension, options, 0);
  }
  return state->treeExtension != nullptr && state->optimizerExtension != nullptr &&
         state->tableExtension != nullptr && state->tableObject != nullptr;
}

bool loadRecordExtension(core::FitState* state) {
  state->recordExtension = host::loadRecordExtension();
  return state->recordExtension != nullptr;
}

// With no provider, or one without getModel, the three fields keep the values they had. The number
// after each name is its length in characters without the terminator, such as 9 for "GEE Model",
// so a changed name needs a changed number.
void lookUpModels(core::FitState* state) {
  CfDataProvider* provider = state->options->dataProvider;
  if (provider == nullptr || provider->getModel == nullptr) return;
  state->responseModel = provider->getModel(provider, u"GEE Model", 9);
  state->repeatedModel = provider->getModel(provider, u"REPEATED Model", 14);
  state->missModel = provider->getModel(provider, u"MISS Model", 10);
}

// The optimizer object is released first, while the optimizer and tree extensions are both still
// loaded.
void releaseOptimizerAndTrees(core::FitState* state) {
  estimation::releaseOptimizer(state);
  releaseExtension(state->optimizerExtension);
  releaseExtension(state->treeExtension);
}

void releaseWorkerData(core::FitState* /*state*/, core::WorkerSlot* slot) {
  if (slot->recordFile != nullptr) slot->recordFile->recordClose(&slot->recordFile);
  slot->recordHandle = nullptr;
  slot->writeHandle = nullptr;
  // releaseTree accepts none, so a worker that never built a tree needs no test here.
  host::releaseTree(slot->subjectTree);
  slot->subjectTree = nullptr;
  // Row buffers, accumulators and the recovery point live in the work pool.
  host::releaseObject(slot->workPool);
  // The pointers into the pool are cleared together with it, since after the release they would
  // lead to freed memory. The counts go to zero with them, so that no loop runs over rows or
  // weights that are gone.
  slot->workPool = nullptr;
  slot->rowBuffer = nullptr;
  slot->currentRow = nullptr;
  slot->accumulators = nullptr;
  slot->ipWeights = nullptr;
  slot->ipWeightCount = 0;
  slot->recoveryPoint = nullptr;
  slot->rowCount = 0;
  slot->rowIndex = 0;
  slot->inMemory = 0;
  std::memset(slot->rowViews, 0, sizeof slot->rowViews);
  // Unlike the other pointers this one is not set to none: it goes back to the first entry of the
  // slot's own array, which outlives the pool.
  slot->rowView = &slot->rowViews[0];
}

void releaseIntakeData(core::FitState* state) { intake::releaseIntake(state); }

void resetRunData(core::FitState* state) {
  intake::resetIntake(state);
  estimation::resetEstimation(state);
}

void clearTables(core::FitState* state) {
  if (state->tableObject != nullptr && state->tableObject->clearTables != nullptr) {
    state->tableObject->clearTables(state->tableObject);
  }
}

// The table object is released before the extension that created it, because its release operation
// is called through the object while the extension is still held.
void releaseTablesAndRecords(core::FitState* state) {
  releaseExtension(state->recordExtension);
  if (state->tableObject != nullptr) state->tableObject->release(state->tableObject);
  state->tableObject = nullptr;
  releaseExtension(state->tableExtension);
}

void* findTable(core::FitState* state, std::u16string_view name) {
  CfTableObject* tables = state->tableObject;
  if (tables == nullptr || tables->findTable == nullptr) return nullptr;
  // The table object wants a terminated name.
  std::u16string terminated(name);
  return tables->findTable(tables, terminated.c_str(), 0, 0);
}

}  // namespace clustfit::frame
