// Range search over the id ranges and the four lookups of the factory record. A lookup has no
// side effects besides its out references and fails only with the host's three codes.
#include "catalogue/catalogue_internal.h"

namespace clustfit::catalogue {
namespace {

// The last range whose first id is at most `id`, or none. Meeting the sentinel during the
// walk means the id lies beyond every range.
const IdRange* candidateRange(int32_t id) {
  const IdRange* candidate = nullptr;
  for (const IdRange* range = kRanges; range->first <= id; ++range) {
    if (range->base < 0) {
      return nullptr;
    }
    candidate = range;
  }
  return candidate;
}

}  // namespace

int32_t entryIndex(int32_t id) {
  const IdRange* range = candidateRange(id);
  if (range == nullptr || id > range->last) {
    return -1;
  }
  return id + range->base - range->first;
}

int32_t followingId(int32_t id) {
  const IdRange* range = candidateRange(id);
  if (range == nullptr || id > range->last) {
    return 0;
  }
  if (id < range->last) {
    return id + 1;
  }
  const IdRange* next = range + 1;
  return next->base < 0 ? 0 : next->first;
}

int32_t lookupText(const CfCatalogue* record,
                   int32_t id,
                   const char16_t** outText,
                   const char** outSignature) {
  return guardStatus([&] {
    if (record == nullptr) {
      return CLUSTFIT_HOST_INVALID;
    }
    const int32_t index = entryIndex(id);
    if (outText != nullptr) {
      *outText = index < 0 ? nullptr : kMessageTexts[index];
    }
    if (outSignature != nullptr) {
      *outSignature = index < 0 ? nullptr : kMessageSignatures[index];
    }
    return index < 0 ? CLUSTFIT_HOST_NOT_FOUND : 0;
  });
}

int32_t nextMessageId(const CfCatalogue* record, int32_t id) {
  return guardStatus([&] { return record == nullptr ? CLUSTFIT_HOST_INVALID : followingId(id); });
}

int32_t lookupAlternate(const CfCatalogue* record,
                        int32_t id,
                        const char16_t** outEntry,
                        const char** outSignature) {
  return guardStatus([&] {
    if (record == nullptr) {
      return CLUSTFIT_HOST_INVALID;
    }
    const int32_t index = kMessageAlternates == nullptr ? -1 : entryIndex(id);
    if (outEntry != nullptr) {
      *outEntry = index < 0 ? nullptr : kMessageAlternates[index];
    }
    if (outSignature != nullptr) {
      *outSignature = index < 0 ? nullptr : kMessageSignatures[index];
    }
    if (kMessageAlternates == nullptr) {
      return CLUSTFIT_HOST_NO_TABLE;
    }
    return index < 0 ? CLUSTFIT_HOST_NOT_FOUND : 0;
  });
}

int32_t lookupSymbol(const CfCatalogue* record, int32_t id, const char16_t** outSymbol) {
  return guardStatus([&] {
    if (record == nullptr) {
      return CLUSTFIT_HOST_INVALID;
    }
    const int32_t index = entryIndex(id);
    if (outSymbol != nullptr) {
      *outSymbol = index < 0 ? nullptr : kMessageSymbols[index];
    }
    return index < 0 ? CLUSTFIT_HOST_NOT_FOUND : 0;
  });
}

}  // namespace clustfit::catalogue
