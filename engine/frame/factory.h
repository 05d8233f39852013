// The engine factory: the record the host receives from the `clustfit` export.
#pragma once

#include "include/clustfit/engine.h"

namespace clustfit::frame {

// A new factory in its own pool "clustfit extension pool" (parent: the caller's journal),
// or none; an allocation failure is reported to the caller's journal.
EngineFactory* createFactory(CfJournal* callerJournal);

}  // namespace clustfit::frame
