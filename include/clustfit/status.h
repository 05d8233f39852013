// Status codes and the missing value shared by the host, the engine and the catalogue.
// Every routine across the plug-in boundary returns an int32 status: 0 for success,
// an engine message code (kMessageBase + catalogue index) or one of the host codes below.
#pragma once

#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

// Host status codes.
#define CLUSTFIT_HOST_NO_MEMORY ((int32_t)0x803FC002)
#define CLUSTFIT_HOST_NO_TABLE ((int32_t)0x803FC004)
#define CLUSTFIT_HOST_INVALID ((int32_t)0x803FC009)
#define CLUSTFIT_HOST_NOT_FOUND ((int32_t)0x803FC0DD)
#define CLUSTFIT_HOST_NO_VALUE ((int32_t)0x803FC264)
#define CLUSTFIT_HOST_BUFFER_SMALL ((int32_t)0x803FC268)

// Engine message codes are this base plus the catalogue index (0 .. 147).
#define CLUSTFIT_MESSAGE_BASE ((int32_t)0x877FC800)
#define CLUSTFIT_MESSAGE_COUNT 148

// The host's missing double: any value whose top 16 bits are all ones. The engine writes
// exactly this pattern.
#define CLUSTFIT_MISSING_BITS 0xFFFFD10000000000ULL

#ifdef __cplusplus
}  // extern "C"

namespace clustfit {

// The missing value the engine writes (a NaN with a recognisable payload).
inline double missingValue() {
  const uint64_t bits = CLUSTFIT_MISSING_BITS;
  double value;
  memcpy(&value, &bits, sizeof value);
  return value;
}

// True for any double whose top 16 bits are all ones (the host's definition of missing).
inline bool isMissing(double value) {
  uint64_t bits;
  memcpy(&bits, &value, sizeof bits);
  return (bits >> 48) == 0xFFFFu;
}

}  // namespace clustfit
#endif
