// CPUID / XGETBV probe for the AVX variants, cached in one atomic byte. Two threads racing
// on the first call compute and store the same value.
#include "engine/linalg/cpu_dispatch.h"

#include <cpuid.h>
#include <stdint.h>

#include <atomic>

namespace clustfit::linalg {
namespace {

constexpr int8_t kUnknown = -1;
std::atomic<int8_t> gAvxLevel{kUnknown};

bool probeAvx() {
  unsigned int eax = 0;
  unsigned int ebx = 0;
  unsigned int ecx = 0;
  unsigned int edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
    return false;
  }
  const bool osxsave = (ecx & bit_OSXSAVE) != 0;
  const bool avx = (ecx & bit_AVX) != 0;
  if (!osxsave || !avx) {
    return false;
  }
  // XGETBV is only legal once OSXSAVE is known to be set.
  uint32_t xcr0Low = 0;
  uint32_t xcr0High = 0;
  __asm__ volatile("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
  return (xcr0Low & 0x6u) == 0x6u;
}

}  // namespace

bool avxAvailable() {
  int8_t level = gAvxLevel.load(std::memory_order_relaxed);
  if (level == kUnknown) {
    level = probeAvx() ? 1 : 0;
    gAvxLevel.store(level, std::memory_order_relaxed);
  }
  return level == 1;
}

}  // namespace clustfit::linalg
