// The guard every exported function and entry point runs in: no C++ exception crosses the
// plug-in boundary; one that escapes becomes a host status (or none for a pointer result).
#pragma once

#include <cstdint>
#include <new>

#include "engine/core/status.h"
#include "include/clustfit/status.h"

namespace clustfit::frame {

// The int32 a status is at the boundary.
inline int32_t boundaryStatus(int32_t status) { return status; }
inline int32_t boundaryStatus(core::Status status) { return status.code(); }

template <typename Body>
int32_t guardStatus(Body&& body) noexcept {
  try {
    return boundaryStatus(body());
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
