// Catalogue lookups by symbol: the catalogue is keyed by index, so it is listed once and kept.
#include "cli/catalogue_labels.h"

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "hostkernel/catalogue_client.h"
#include "include/clustfit/status.h"

namespace clustfit::cli {
namespace {

// The static's initializer runs once even when several threads arrive together. The map is never
// deleted, so it stays usable while other statics are destroyed. A failed listing leaves an empty
// map that is kept, without a second try.
const std::unordered_map<std::string, std::string>& textsBySymbol() {
  static const auto* texts = [] {
    auto* map = new std::unordered_map<std::string, std::string>();
    std::vector<kernel::CatalogueEntry> entries;
    if (kernel::listCatalogue(&entries) == 0) {
      for (kernel::CatalogueEntry& entry : entries) {
        // If a symbol occurs twice, the first text stays.
        map->emplace(std::move(entry.symbol), std::move(entry.text));
      }
    }
    return map;
  }();
  return *texts;
}

}  // namespace

std::string catalogueLabel(std::string_view symbol, std::string_view fallback) {
  const auto& texts = textsBySymbol();
  const auto found = texts.find(std::string(symbol));
  return found != texts.end() ? found->second : std::string(fallback);
}

std::string messageSymbol(int64_t code) {
  // Only the low 32 bits count, so a code widened with or without its sign gives the same index.
  const auto code32 = static_cast<int32_t>(code);
  // Subtracting in 64 bits cannot overflow.
  const int64_t index = static_cast<int64_t>(code32) - CLUSTFIT_MESSAGE_BASE;
  if (index < 0 || index >= CLUSTFIT_MESSAGE_COUNT) return std::string();
  std::string symbol;
  if (kernel::catalogueSymbol(static_cast<int32_t>(index), &symbol) != 0) return std::string();
  return symbol;
}

}  // namespace clustfit::cli
