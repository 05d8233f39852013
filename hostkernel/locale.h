// Locales and encoding converters. A locale only names itself: the kernel formats numbers the
// same way in every locale (a '.' decimal point). The only encoding is UTF-8, whose
// converters turn narrow text into UTF-16 and back.
#pragma once

#include <cstdint>
#include <string>

#include "hostkernel/object_internal.h"
#include "include/clustfit/kernel.h"

struct CfLocale {
  clustfit::kernel::ObjectHeader header;  // kept for the process: release leaves it alone
  std::u16string name;
};

struct CfConverter {
  clustfit::kernel::ObjectHeader header;
  bool toWide = true;
};

namespace clustfit::kernel {

// Encoding identifiers that name UTF-8.
inline constexpr int64_t kEncodingUtf8 = 20;
inline constexpr int64_t kEncodingUtf8Alternate = 29;

// KernelObject::getLocale: the process-wide locale of that name (`length` characters, or up
// to the terminator when 0 or less); the same object for the same name. None for no name.
// Thread-safe.
CfLocale* getLocale(const char16_t* name, int64_t length);

// KernelObject::openEncodingConverters: for UTF-8 (20 or 29) two new converters, UTF-8 to
// UTF-16 (*outToWide) and back (*outToNarrow); each is released on its own. Gives 0,
// CLUSTFIT_HOST_NOT_FOUND for another encoding, CLUSTFIT_HOST_NO_MEMORY; the outputs are
// none after a failure. The journal is not written to.
int32_t openEncodingConverters(int64_t encoding,
                               CfJournal* journal,
                               CfConverter** outToWide,
                               CfConverter** outToNarrow);

// KernelObject::convertText. A to-wide converter reads `inputLength` bytes of UTF-8 and writes
// UTF-16 characters; a to-narrow one reads `inputLength` UTF-16 characters and writes UTF-8
// bytes (a length of less than 0 reads up to the terminator). `outputCapacity` counts output
// units. Gives the units written; with no output buffer, the units the whole text needs.
// Only whole characters are written, followed by a terminator when a unit is left; invalid
// input becomes U+FFFD. Gives -1 for no converter or no input.
int64_t convertText(CfConverter* converter,
                    const void* input,
                    int64_t inputLength,
                    void* output,
                    int64_t outputCapacity);

}  // namespace clustfit::kernel
