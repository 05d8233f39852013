// The engine instance: creation (options copy and validation, journal, extensions, worker
// threads), reset between runs and destruction. All entry points are called by the host
// from one thread at a time.
#pragma once

#include "engine/core/fit_state.h"
#include "include/clustfit/engine.h"

namespace clustfit::frame {

// Creates an instance from a copy of `options`. None when there are no options or memory
// runs out before the FitState exists (nothing reported), or when the options copy or the
// journal cannot be made (reported to the new journal when it exists). A failing extension,
// event, thread or journal of a worker reports CLUSTMSG_NOCOMP and still gives the instance.
EngineInstance* createInstance(const FitOptions* options, CfJournal* callerJournal);

// Entry point slot 0: stops every worker, then releases everything the instance owns.
int32_t destroyInstance(EngineInstance* instance);

// Entry point slot 1: returns the instance to its created state for the next run.
int32_t resetInstance(EngineInstance* instance);

// The FitState of an instance (none for none).
inline core::FitState* fitStateOf(EngineInstance* instance) {
  return instance != nullptr ? static_cast<core::FitState*>(instance->fitState) : nullptr;
}

}  // namespace clustfit::frame
