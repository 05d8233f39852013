// The message catalogue plug-in's factory record and exports. The record is 17 64-bit words
// allocated from the catalogue's own pool "QVMsg Pool" without zero-fill: fields marked
// "not set" hold whatever the pool gave. Lookups read static tables only and may run on any
// thread at the same time. Texts are UTF-16 and zero-terminated; signatures are narrow.
#pragma once

#include <stdint.h>

#include "include/clustfit/kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

// Low half of word 0: the bytes "nevo" in memory order.
#define CLUSTFIT_CATALOGUE_TAG 0x6F76656Eu

typedef struct CfCatalogue CfCatalogue;

// Writes the version triple into every out argument that is not none. Gives 0, or
// CLUSTFIT_HOST_INVALID for a record of none.
typedef int32_t (*CfCatalogueVersion)(const CfCatalogue* record,
                                      int32_t* outA,
                                      int32_t* outB,
                                      int32_t* outC);

// Releases the record's pool (and with it the record). Gives 0, or CLUSTFIT_HOST_INVALID for
// a record of none.
typedef int32_t (*CfCatalogueRelease)(CfCatalogue* record);

// Text of message `id` and, when outSignature is not none, its argument signature (empty for
// a message without arguments). Gives 0; CLUSTFIT_HOST_NOT_FOUND with *outText none for an id
// outside every range; CLUSTFIT_HOST_INVALID for a record of none.
typedef int32_t (*CfLookupText)(const CfCatalogue* record,
                                int32_t id,
                                const char16_t** outText,
                                const char** outSignature);

// The id after `id` in catalogue order: id + 1 inside a range, the next range's first id at
// a range's end, and 0 after the last id or for an id outside every range.
typedef int32_t (*CfNextMessageId)(const CfCatalogue* record, int32_t id);

// Entry of the alternate table, like CfLookupText. Without an alternate table (this
// catalogue has none) every id gives CLUSTFIT_HOST_NO_TABLE with *outEntry none.
typedef int32_t (*CfLookupAlternate)(const CfCatalogue* record,
                                     int32_t id,
                                     const char16_t** outEntry,
                                     const char** outSignature);

// Symbol of message `id` ("CLUSTMSG_NOMEMORY"). Status codes as for CfLookupText.
typedef int32_t (*CfLookupSymbol)(const CfCatalogue* record,
                                  int32_t id,
                                  const char16_t** outSymbol);

struct CfCatalogue {
  uint32_t tag;                              // word 0, low half: CLUSTFIT_CATALOGUE_TAG
  uint32_t tagHigh;                          // word 0, high half: not set
  uint64_t reserved1;                        // word 1: not set
  uint64_t reserved2;                        // word 2: not set
  CfCatalogueVersion interfaceVersion;       // word 3: (7, 1, 1)
  CfCatalogueVersion implementationVersion;  // word 4: (1, 1, 1)
  void* factoryArgument;                     // word 5: first argument given to clustmsgen
  CfCatalogueRelease releaseFactory;         // word 6
  uint64_t reserved7;                        // word 7: not set
  uint64_t reserved8;                        // word 8: not set
  CfPool* pool;                              // word 9: "QVMsg Pool", owns the record
  CfLookupText lookupText;                   // word 10
  CfNextMessageId nextMessageId;             // word 11
  CfLookupAlternate lookupAlternate;         // word 12
  CfLookupSymbol lookupSymbol;               // word 13
  int32_t groupNumber;                       // word 14, low half: 233
  uint32_t groupNumberHigh;                  // word 14, high half: not set
  const char16_t* groupName;                 // word 15: "clustmsg"
  const char16_t* language;                  // word 16: "en"
};

// Export "clustmsgen": a new factory record, or none (no kernel yet, no pool, no memory; the
// last is reported at severity 4 to `journal` when one is given). Release it with
// releaseFactory.
typedef CfCatalogue* (*CfCatalogueFactory)(void* argument, CfJournal* journal);

// Exports shared by every plug-in. "qvextent" stores the kernel for the life of the process;
// "qvextver" does the same and reports the interface version (7, 1); "qvvercn1" fills a record
// of 26 words with 25 references to zero-terminated UTF-16 identification texts and a zero
// word. Each gives 0, or CLUSTFIT_HOST_INVALID for a kernel or record of none.
typedef int32_t (*CfPluginKernelEntry)(const KernelObject* kernel);
typedef int32_t (*CfPluginKernelVersionEntry)(const KernelObject* kernel,
                                              int32_t* outMajor,
                                              int32_t* outMinor);
typedef int32_t (*CfPluginIdentificationEntry)(const char16_t** record);

#define CLUSTFIT_CATALOGUE_WORDS 17
#define CLUSTFIT_IDENTIFICATION_WORDS 26

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(CfCatalogue) == CLUSTFIT_CATALOGUE_WORDS * 8, "17 words");
static_assert(__builtin_offsetof(CfCatalogue, interfaceVersion) == 3 * 8, "word 3");
static_assert(__builtin_offsetof(CfCatalogue, releaseFactory) == 6 * 8, "word 6");
static_assert(__builtin_offsetof(CfCatalogue, pool) == 9 * 8, "word 9");
static_assert(__builtin_offsetof(CfCatalogue, lookupText) == 10 * 8, "word 10");
static_assert(__builtin_offsetof(CfCatalogue, lookupSymbol) == 13 * 8, "word 13");
static_assert(__builtin_offsetof(CfCatalogue, groupNumber) == 14 * 8, "word 14");
static_assert(__builtin_offsetof(CfCatalogue, language) == 16 * 8, "word 16");
#endif
