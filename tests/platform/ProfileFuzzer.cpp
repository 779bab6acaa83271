// libFuzzer target for the profile-file parser: whatever a file holds, writing its sections, keys
// and values into a new file, or each value back into the file itself, must read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "platform/IniDocument.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const IniDocument read(std::string(reinterpret_cast<const char*>(data), size));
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
