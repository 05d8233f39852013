// queryResult: the host fetches results by ResultItem code with a size/buffer protocol.
#pragma once

#include <cstdint>

#include "include/clustfit/engine.h"

namespace clustfit::frame {

// Entry point slot 2. Protocol: *size == 0 with no buffer stores the item's size (0 for
// codes without a value) and gives 0; no buffer otherwise gives CLUSTFIT_HOST_NO_VALUE;
// *size below the item's size stores the size and gives CLUSTFIT_HOST_BUFFER_SMALL; an item
// without a value gives CLUSTFIT_HOST_NO_VALUE; else the bytes are copied and 0 is given.
int32_t queryResult(EngineInstance* instance, uint32_t code, void* buffer, uint64_t* size);

}  // namespace clustfit::frame
