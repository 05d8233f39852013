// Message formatting in the host's format syntax, and the catalogue behind engine codes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "include/clustfit/kernel.h"

namespace clustfit::kernel {

// Expands a pattern in the host format syntax: %d (integer argument), %g, %-12g, %Bg
// (double arguments; %Bg is the shortest form that keeps up to 12 significant digits),
// %.*hs (counted narrow UTF-8 text argument), %% and %n (line break). Arguments are
// consumed in order; a missing or mismatched argument gives CLUSTFIT_HOST_INVALID.
int32_t formatPattern(std::u16string_view pattern,
                      const CfMessageArg* args,
                      int32_t argCount,
                      std::u16string& out);

// Resolves `code` (an engine message code, 0x877FC800 + catalogue index, or a host status
// code) to its text and formats it with the arguments. Gives 0, or CLUSTFIT_HOST_NOT_FOUND
// for a code neither the catalogue nor the host knows.
int32_t formatMessage(int64_t code,
                      const CfMessageArg* args,
                      int32_t argCount,
                      std::u16string& out);

// Symbol of a code ("CLUSTMSG_NOMEMORY"), or empty when unknown.
std::string messageSymbol(int64_t code);

}  // namespace clustfit::kernel
