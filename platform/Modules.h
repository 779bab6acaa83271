// SPDX-License-Identifier: GPL-3.0-or-later
// Lanvane's private directory, where netsh and the modules live, and the collation module loaded
// from it: lanvanectl starts without ICU and loads it only for the commands that sort captions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/LargeBuffers.h"

namespace modules {

// The directory of Lanvane's private programs and modules, found from the running executable's own
// path (never from the environment, so a privileged run cannot be pointed elsewhere): its
// ../libexec/lanvane when that holds an executable netsh (an installed copy, also one under a
// DESTDIR), else the executable's own directory (build/bin/); empty when the executable's path
// cannot be read.
std::string privateDirectory();

// The collation module's file in the private directory, and its one entry point:
//   size_t lanvane_collation_key_cp936(const char* caption, size_t length, char* key,
//                                      size_t capacity);
// It makes the sort key of a code page 936 caption (collation::appendCaptionSortKeyCp936), copies
// it to `key` when it fits in `capacity` bytes, and returns its length either way (call again with
// that much room when it is larger); 0 when the key could not be made. Never throws.
inline constexpr const char* kCollationFile = "lanvane-collation.so";
inline constexpr const char* kCollationKeySymbol = "lanvane_collation_key_cp936";
extern "C" {
using CollationKeyFunction = std::size_t (*)(const char*, std::size_t, char*, std::size_t);
}

// The captions' collation (platform/Collation.h), through the module.
class Collation {
 public:
  // The module, loaded on the first call and kept; throws std::runtime_error saying why when it
  // cannot be loaded (a later call tries again).
  static const Collation& load();

  // As collation::appendCaptionSortKeyCp936; throws std::runtime_error when the module fails.
  void appendCaptionSortKeyCp936(std::string_view caption, std::string& keys) const;
  // The same for the one buffer of many keys (a listing's), held in huge pages when large.
  void appendCaptionSortKeyCp936(std::string_view caption, files::LargeString& keys) const;
  std::string captionSortKeyCp936(std::string_view caption) const;

 private:
  explicit Collation(CollationKeyFunction key) : key_(key) {}
  template <typename String>
  void appendKey(std::string_view caption, String& keys) const;
  CollationKeyFunction key_;
};

}  // namespace modules
