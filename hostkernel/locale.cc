// Locales are interned by name and never freed, because plug-ins take them without ever
// releasing them.
#include "hostkernel/locale.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>

#include "hostkernel/utf_convert.h"

namespace clustfit::kernel {
namespace {

// Hands out two kinds of kernel object with different owners. Locales belong to a static map
// inside getLocale, guarded by a mutex, and callers only borrow them. Converters are made in pairs
// by openEncodingConverters and belong to the caller; convertText checks the object's kind and
// then lets its toWide flag choose the direction. Failures come back as null, a status code or -1.
void destroyConverter(ObjectHeader* header) {
  auto* converter = reinterpret_cast<CfConverter*>(header);
  converter->header.magic = 0;
  delete converter;
}

CfConverter* newConverter(bool toWide) {
  // A failed allocation gives null, which openEncodingConverters turns into a status code.
  auto* converter = new (std::nothrow) CfConverter{};
  if (converter != nullptr) {
    converter->header.kind = ObjectKind::kConverter;
    converter->header.destroy = &destroyConverter;
    converter->toWide = toWide;
  }
  return converter;
}

}  // namespace

CfLocale* getLocale(const char16_t* name, int64_t length) {
  const std::u16string_view key = textView(name, length);
  if (key.empty()) {
    return nullptr;
  }
  static std::mutex mutex;
  // std::less<> lets find() take the string view without building a string. The unique_ptr keeps
  // each locale at one address while the map grows.
  static std::map<std::u16string, std::unique_ptr<CfLocale>, std::less<>> locales;
  try {
    // Held over both the search and the insertion, so two threads asking for the same new name get
    // one object.
    std::lock_guard lock(mutex);
    auto found = locales.find(key);
    if (found == locales.end()) {
      auto locale = std::make_unique<CfLocale>();
      locale->header.kind = ObjectKind::kLocale;
      locale->name = std::u16string(key);
      // The key is copied from the name inside the heap object, which stays in place when the
      // pointer to it is moved.
      found = locales.emplace(locale->name, std::move(locale)).first;
    }
    return found->second.get();
  } catch (...) {
    return nullptr;
  }
}

int32_t openEncodingConverters(int64_t encoding,
                               CfJournal* /*journal*/,
                               CfConverter** outToWide,
                               CfConverter** outToNarrow) {
  if (outToWide != nullptr) {
    *outToWide = nullptr;
  }
  if (outToNarrow != nullptr) {
    *outToNarrow = nullptr;
  }
  if (encoding != kEncodingUtf8 && encoding != kEncodingUtf8Alternate) {
    return CLUSTFIT_HOST_NOT_FOUND;
  }
  // Both are made before either is handed out, so the caller gets the whole pair or nothing.
  CfConverter* toWide = newConverter(true);
  CfConverter* toNarrow = newConverter(false);
  if (toWide == nullptr || toNarrow == nullptr) {
    releaseObject(toWide);
    releaseObject(toNarrow);
    return CLUSTFIT_HOST_NO_MEMORY;
  }
  // A caller may pass null for a direction it does not want; that converter is released here since
  // nobody else holds it.
  if (outToWide != nullptr) {
    *outToWide = toWide;
  } else {
    releaseObject(toWide);
  }
  if (outToNarrow != nullptr) {
    *outToNarrow = toNarrow;
  } else {
    releaseObject(toNarrow);
  }
  return 0;
}

int64_t convertText(CfConverter* converter,
                    const void* input,
                    int64_t inputLength,
                    void* output,
                    int64_t outputCapacity) {
  if (!isKernelObject(converter, ObjectKind::kConverter) || input == nullptr) {
    return -1;
  }
  int64_t written = 0;
  if (converter->toWide) {
    const char* text = static_cast<const char*>(input);
    const size_t bytes = inputLength < 0 ? std::strlen(text) : static_cast<size_t>(inputLength);
    const int64_t needed = utf8ToUtf16(
        std::string_view(text, bytes), static_cast<char16_t*>(output), outputCapacity, &written);
    // With a buffer the result may be less than the text needs: two letters and a surrogate pair
    // need 4 units, but with a capacity of 3 only 2 are written. To notice truncation, a caller
    // has to measure first.
    return output == nullptr ? needed : written;
  }
  const auto* text = static_cast<const char16_t*>(input);
  const std::u16string_view wide =
      inputLength < 0 ? std::u16string_view(text)
                      : std::u16string_view(text, static_cast<size_t>(inputLength));
  const int64_t needed = utf16ToUtf8(wide, static_cast<char*>(output), outputCapacity, &written);
  return output == nullptr ? needed : written;
}

}  // namespace clustfit::kernel
