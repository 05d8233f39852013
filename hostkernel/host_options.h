// Host options the plug-ins read by name: "host.cpucount" (the processors the process may
// use, as lowered by the program) and "QVNLS.KRN_SESSION_CEI" (the session encoding, UTF-8).
// Tests and the program may hide an option or give it another value.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace clustfit::kernel {

// The session encoding identifier reported as "QVNLS.KRN_SESSION_CEI": UTF-8.
inline constexpr int64_t kSessionEncodingUtf8 = 20;

// KernelObject::getHostOption. Names are compared as UTF-16 (`length` characters, or up to the
// terminator when 0 or less). Every option is a 64-bit integer: `type` must be 3 and `outSize`
// at least 8. Gives 0 and the value, CLUSTFIT_HOST_NOT_FOUND for an unknown or hidden name,
// CLUSTFIT_HOST_BUFFER_SMALL for a smaller size, CLUSTFIT_HOST_INVALID for no output or
// another type. Thread-safe.
int32_t getHostOption(
    const char16_t* name, int64_t length, int32_t type, void* outValue, int64_t outSize);

// Replaces option `name` by `value`, or hides it when `value` is empty; the name need not be
// one of the kernel's own. Thread-safe; takes effect for later getHostOption calls.
void overrideHostOption(std::u16string_view name, std::optional<int64_t> value);

// Drops every override.
void clearHostOptionOverrides();

}  // namespace clustfit::kernel
