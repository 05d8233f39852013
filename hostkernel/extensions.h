// The registry behind KernelObject::loadExtension: extensions are looked up by name.
#pragma once

#include <string_view>

namespace clustfit::kernel {

// Makes a new extension record (the ext_*.h layout of that extension), or none.
using ExtensionFactory = void* (*)();

// Registers (or replaces) the factory of an extension name such as u"qvepdl".
void registerExtension(std::u16string_view name, ExtensionFactory factory);

// The factory's new record for `name`, or none for an unknown name.
void* loadExtensionByName(std::u16string_view name);

// Registers every extension the kernel ships; called once by kernelObject().
void registerBuiltinExtensions();

}  // namespace clustfit::kernel
