// The hidden header at the start of every object the kernel hands out (pool, journal, event,
// thread, context, locale, converter, fault registration), so that KernelObject::release can
// free any of them. Objects made by extensions carry their own `release` member instead.
#pragma once

#include <cstdint>

namespace clustfit::kernel {

// "CFKNLOBJ" read as a little-endian word: never a valid code address, so a record that starts
// with a function pointer is never mistaken for a kernel object.
inline constexpr uint64_t kObjectMagic = 0x4A424F4C4E4B4643ull;

enum class ObjectKind : uint32_t {
  kPool = 1,
  kJournal = 2,
  kEvent = 3,
  kThread = 4,
  kContext = 5,
  kLocale = 6,
  kConverter = 7,
  kFaultRegistration = 8,
};

struct ObjectHeader {
  uint64_t magic = kObjectMagic;
  ObjectKind kind;
  // Frees the whole object; none for objects the kernel keeps for the life of the process or
  // of a thread (locales, contexts), which release leaves alone.
  void (*destroy)(ObjectHeader* object) = nullptr;
};

// True when `object` starts with a live kernel header of that kind.
template <typename T>
bool isKernelObject(const T* object, ObjectKind kind) {
  if (object == nullptr) {
    return false;
  }
  const auto* header = reinterpret_cast<const ObjectHeader*>(object);
  return header->magic == kObjectMagic && header->kind == kind;
}

// KernelObject::release: frees a kernel object through its header; ignores none, objects the
// kernel keeps, and any record without a kernel header. Extension records (the ext_*.h
// layouts) are not kernel objects: they are released through their own `release` member.
void releaseObject(void* object);

}  // namespace clustfit::kernel
