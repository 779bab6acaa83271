// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer target for the profile-file parser: whatever a file holds, writing its sections, keys
// and values into a new file, or each value back into the file itself, must read back the same;
// and a scan of it in two pieces reads the same keys as the parse.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/IniDocument.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const IniDocument read(text);
  std::vector<std::string> scanned;
  IniScan scan(
      [&scanned](std::string_view section) {
        scanned.push_back("[" + std::string(section));
        return true;
      },
      [&scanned](const IniScan::Key& key) { scanned.emplace_back(key.name); });
  const size_t taken = scan.feed(text.substr(0, size / 2), false);
  require(scan.feed(text.substr(taken), true) == size - taken);
  std::vector<std::string> parsed;
  for (const std::string& section : read.sections()) {
    parsed.push_back("[" + section);
    for (const std::string& key : read.keys(section)) parsed.push_back(key);
  }
  require(scanned == parsed);
  IniDocument written;
  for (const std::string& section : read.sections()) {
    std::set<std::string> seen;
    for (const std::string& key : read.keys(section)) {
      if (!seen.insert(IniDocument::foldName(key)).second) continue;  // the first one wins
      const std::string value = read.value(section, key).value();
      written = IniDocument(written.withValue(section, key, value));
      // Written back into its own file, a value changes nothing that is read.
      const IniDocument again(read.withValue(section, key, value));
      require(again.sections() == read.sections());
      require(again.keys(section) == read.keys(section));
      require(again.value(section, key) == value);
    }
  }
  for (const std::string& section : read.sections()) {
    std::set<std::string> seen;
    for (const std::string& key : read.keys(section)) {
      if (!seen.insert(IniDocument::foldName(key)).second) continue;
      require(written.value(section, key) == read.value(section, key));
    }
  }
  for (const std::string& section : written.sections()) {
    require(!read.keys(section).empty());
  }
  return 0;
}
