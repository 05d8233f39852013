// The processor capability level that picks the AVX or the baseline variant of the
// dispatched linear-algebra routines. Determined once per process on first use.
#pragma once

namespace clustfit::linalg {

// True when the processor reports AVX and the operating system saves the AVX register
// state (CPUID OSXSAVE and XCR0 bits 1 and 2). Cached after the first call; any thread.
bool avxAvailable();

}  // namespace clustfit::linalg
