// The guard every exported function and entry point runs in: no C++ exception crosses the
// plug-in boundary; one that escapes becomes a host status (or none for a pointer result).
#pragma once

#include <cstdint>
#include <new>

#include "include/clustfit/status.h"

namespace clustfit::frame {

template <typename Body>
int32_t guardStatus(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return CLUSTFIT_HOST_NO_MEMORY;
  } catch (...) {
    return CLUSTFIT_HOST_INVALID;
  }
}

template <typename Body>
auto guardPointer(Body&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace clustfit::frame
