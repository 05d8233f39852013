// emitWeights: hands every kept row's inverse-probability weight to the host.
#pragma once

#include <cstdint>

#include "include/clustfit/engine.h"

namespace clustfit::frame {

// Entry point slot 9. Without observation- or subject-level weighting nothing happens.
// Otherwise every active worker's rows are read in file order and the weight the dropout model
// gave each row that is not a missed visit goes to the host's emitValue callback.
int32_t emitWeights(EngineInstance* instance);

}  // namespace clustfit::frame
