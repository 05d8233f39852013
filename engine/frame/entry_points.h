// The entry-point table handed to the host with every instance.
#pragma once

#include "include/clustfit/engine.h"

namespace clustfit::frame {

// Fills the slots of the entry points this engine provides; slot 8 stays empty, and so
// does every slot whose routine the engine does not offer (the host checks before calling).
void fillEntryPoints(EntryPointTable* table);

}  // namespace clustfit::frame
