// The catalogue's static tables, its range search and the kernel it was handed. The tables
// are read-only, so everything here may be used from any thread at the same time.
#pragma once

#include <cstdint>
#include <new>

#include "include/clustfit/catalogue.h"
#include "include/clustfit/kernel.h"

namespace clustfit::catalogue {

// One range of message ids: ids first..last map to entry index id + base - first. The table
// ends with a sentinel whose base is negative.
struct IdRange {
  int32_t first;
  int32_t last;
  int32_t base;
};

inline constexpr int32_t kEntryCount = 148;
inline constexpr int32_t kGroupNumber = 233;

extern const IdRange kRanges[];

// Parallel arrays indexed by entry index: UTF-16 text, narrow argument signature ("" when the
// message takes no arguments) and UTF-16 symbol.
extern const char16_t* const kMessageTexts[kEntryCount];
extern const char* const kMessageSignatures[kEntryCount];
extern const char16_t* const kMessageSymbols[kEntryCount];

// The optional alternate table; this catalogue carries none.
extern const char16_t* const* const kMessageAlternates;

// Entry index of `id`, or -1 when no range covers it.
int32_t entryIndex(int32_t id);

// The id after `id` in catalogue order, 0 after the last id or outside every range.
int32_t followingId(int32_t id);

// The four lookups placed in the factory record; each runs inside the exception guard.
int32_t lookupText(const CfCatalogue* record,
                   int32_t id,
                   const char16_t** outText,
                   const char** outSignature);
int32_t nextMessageId(const CfCatalogue* record, int32_t id);
int32_t lookupAlternate(const CfCatalogue* record,
                        int32_t id,
                        const char16_t** outEntry,
                        const char** outSignature);
int32_t lookupSymbol(const CfCatalogue* record, int32_t id, const char16_t** outSymbol);

// The kernel handed over through qvextent/qvextver; none before that.
const KernelObject* catalogueKernel();
void setCatalogueKernel(const KernelObject* kernel);

// Runs `body` and turns any escaping exception into a status, so that none crosses the
// plug-in boundary.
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

}  // namespace clustfit::catalogue
