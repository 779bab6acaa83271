// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer target for the script parser (built with clang, see CMakeLists.txt). Any input must
// parse without a crash; every error must name a line that exists and be one line; whatever is
// accepted must print as a dump that reads back without errors.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Builder.h"
#include "Dump.h"
#include "Parser.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  long lines = 1;
  for (const char c : text) lines += c == '\n';
  const auto parsed = netsh::parseScript(text, "fuzz");
  const auto built = netsh::buildConfig(parsed.commands);
  for (const auto* errors : {&parsed.errors, &built.errors}) {
    for (const auto& error : *errors) {
      require(error.at.line >= 1 && error.at.line <= lines);
      require(!error.reason.empty() && error.reason.find('\n') == std::string::npos);
    }
  }
  if (parsed.errors.empty() && built.errors.empty()) {
    const auto again = netsh::parseScript(netsh::formatDump(built.config), "again");
    require(again.errors.empty());
    require(netsh::buildConfig(again.commands).errors.empty());
  }
  return 0;
}
