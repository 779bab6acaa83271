// SPDX-License-Identifier: GPL-3.0-or-later
// lanvane-collation.so: the captions' sort keys (platform/Collation.h) behind one plain C function
// (see platform/Modules.h), so that a program loading it needs neither ICU nor the same C++
// runtime: no C++ type and no exception crosses it.
#include <cstring>
#include <string>

#include "platform/Collation.h"
#include "platform/Modules.h"

extern "C" __attribute__((visibility("default"))) std::size_t lanvane_collation_key_cp936(
    const char* caption, std::size_t length, char* key, std::size_t capacity) noexcept {
  try {
    // One buffer per thread, kept: a key is made in it and copied out, with no string of its own.
    thread_local std::string made;
    made.clear();
    collation::appendCaptionSortKeyCp936(std::string_view(caption, length), made);
    if (made.size() <= capacity) std::memcpy(key, made.data(), made.size());
    return made.size();
  } catch (...) {
    return 0;
  }
}

// The loader looks the entry point up by name; this keeps its type the one it expects.
[[maybe_unused]] constexpr modules::CollationKeyFunction kEntryPoint = &lanvane_collation_key_cp936;
