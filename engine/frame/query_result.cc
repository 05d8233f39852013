// The result items: scalar and reference items answered from the FitState; table items
// built on request and found by name in the table object.
#include "engine/frame/query_result.h"

#include <cstring>
#include <vector>

#include "engine/frame/instance.h"
#include "engine/frame/result_items.h"

namespace clustfit::frame {

int32_t queryResult(EngineInstance* instance, uint32_t code, void* buffer, uint64_t* size) {
  core::FitState* state = fitStateOf(instance);
  if (state == nullptr || size == nullptr) return CLUSTFIT_HOST_INVALID;
  const uint64_t itemSize = resultItemSize(state, code);
  if (buffer == nullptr) {
    if (*size != 0) return CLUSTFIT_HOST_NO_VALUE;
    *size = itemSize;
    return 0;
  }
  if (itemSize == 0) return CLUSTFIT_HOST_NO_VALUE;
  if (*size < itemSize) {
    *size = itemSize;
    return CLUSTFIT_HOST_BUFFER_SMALL;
  }
  std::vector<unsigned char> value(itemSize);
  if (!resultItemValue(state, code, value.data())) return CLUSTFIT_HOST_NO_VALUE;
  std::memcpy(buffer, value.data(), itemSize);
  return 0;
}

}  // namespace clustfit::frame
