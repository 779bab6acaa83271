// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Modules.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <stdexcept>

namespace modules {

std::string privateDirectory() {
  // The kernel's link is canonical (no symbolic links, no "." or ".."), so dropping its last
  // components gives the real parent directories.
  char buffer[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof buffer) return {};
  const std::string path(buffer, static_cast<size_t>(length));
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  const std::string own = path.substr(0, slash);  // empty for the root directory
  // Installed (PREFIX/bin/lanvane): the private PREFIX/libexec/lanvane.
  const size_t up = own.rfind('/');
  const std::string installed =
      own.substr(0, up == std::string::npos ? 0 : up) + "/libexec/lanvane";
  if (access((installed + "/netsh").c_str(), X_OK) == 0) return installed;
  // The build tree (build/bin/): everything sits beside the program.
  return own.empty() ? "/" : own;
}

const Collation& Collation::load() {
  static const Collation loaded = [] {
    const std::string directory = privateDirectory();
    if (directory.empty()) {
      throw std::runtime_error(
          "cannot load the collation module: the program's path is unreadable");
    }
    const std::string path = (directory == "/" ? "" : directory) + "/" + kCollationFile;
    // Never unloaded: ICU keeps its data and collators until the process ends.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!module)
      throw std::runtime_error("cannot load the collation module: " + std::string(dlerror()));
    auto* key = reinterpret_cast<CollationKeyFunction>(dlsym(module, kCollationKeySymbol));
    if (!key) throw std::runtime_error(path + " is not Lanvane's collation module");
    return Collation(key);
  }();
  return loaded;
}

void Collation::appendCaptionSortKeyCp936(std::string_view caption, std::string& keys) const {
  appendKey(caption, keys);
}

void Collation::appendCaptionSortKeyCp936(std::string_view caption,
                                          files::LargeString& keys) const {
  appendKey(caption, keys);
}

template <typename String>
void Collation::appendKey(std::string_view caption, String& keys) const {
  const size_t at = keys.size();
  // Room for most keys at the first call: ICU's key takes about two bytes a character.
  size_t room = caption.size() * 4 + 32;
  for (;;) {
    keys.resize(at + room);
    const size_t length = key_(caption.data(), caption.size(), keys.data() + at, room);
    if (length <= room) keys.resize(at + length);
    if (length == 0) throw std::runtime_error("the collation module cannot sort a title");
    if (length <= room) return;
    room = length;
  }
}

std::string Collation::captionSortKeyCp936(std::string_view caption) const {
  std::string key;
  appendCaptionSortKeyCp936(caption, key);
  return key;
}

}  // namespace modules
