// Labels and titles of the host's own tables, taken from the message catalogue by symbol so
// that the host's tables read like the engine's. The catalogue is listed once per process.
#pragma once

#include <string>
#include <string_view>

namespace clustfit::cli {

// The catalogue text of `symbol` ("CLUSTMSG_NAME_VALUE" gives "Value"), or `fallback` when the
// catalogue cannot be loaded or has no such symbol. Thread-safe.
std::string catalogueLabel(std::string_view symbol, std::string_view fallback);

// The symbol of an engine message code ("CLUSTMSG_NOMEMORY"), or an empty text for host codes
// and codes the catalogue does not hold.
std::string messageSymbol(int64_t code);

}  // namespace clustfit::cli
