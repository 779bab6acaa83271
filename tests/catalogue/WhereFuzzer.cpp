// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer target for the fingerprint lines and where's matching (built with clang, see
// CMakeLists.txt). The input is a saved fingerprint's text, then after the first empty line the
// current one's. Whatever they hold: reading gives at most one link per interface and never more
// links than lines; what was read prints as ASCII lines that read back the same; matching never
// gives a piece of evidence twice, and a saved text that repeats itself matches as it does once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/Where.h"
#include "netsh/Fingerprint.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

netsh::Fingerprint readChecked(std::string_view text) {
  const auto read = netsh::parseFingerprint(text);
  if (!read) return {};
  std::size_t lines = 1;
  for (const char c : text) lines += c == '\n';
  require(read->links.size() <= lines);
  std::set<std::string> interfaces;
  for (const auto& link : read->links) {
    require(!link.interface.empty());
    require(interfaces.insert(link.interface).second);
  }
  const std::string printed = netsh::formatFingerprint(*read);
  for (const unsigned char c : printed) require(c == '\n' || (c >= 0x20 && c < 0x7F));
  require(netsh::parseFingerprint(printed).value_or(netsh::Fingerprint{}) == *read);
  return *read;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t split = text.find("\n\n");
  const std::string_view savedText = text.substr(0, split);
  const std::string_view currentText =
      split == text.npos ? std::string_view() : text.substr(split + 2);
  const netsh::Fingerprint saved = readChecked(savedText);
  const netsh::Fingerprint current = readChecked(currentText);
  const std::string twice = std::string(savedText) + "\n" + std::string(savedText);
  const netsh::Fingerprint repeated = readChecked(twice);

  std::vector<where::SavedNetwork> configs = {
      {{0, "netconfig0.txt", "saved"}, saved, false},
      {{1, "netconfig1.txt", "old"}, saved, true},
      {{2, "netconfig2.txt", "repeated"}, repeated, false},
  };
  // A fingerprint made by hand may repeat an interface; matching still takes each once.
  netsh::Fingerprint doubled = saved;
  doubled.links.insert(doubled.links.end(), saved.links.begin(), saved.links.end());
  configs.push_back({{3, "netconfig3.txt", "doubled"}, doubled, false});
  const std::vector<where::Match> matches = where::matchNetwork(configs, current);
  std::vector<const where::Match*> byId(configs.size(), nullptr);
  for (const auto& match : matches) {
    require(match.config.id >= 0 && match.config.id < static_cast<int>(configs.size()));
    require(!byId[match.config.id]);
    byId[match.config.id] = &match;
    require(!match.evidence.empty() && match.score >= 0);
    std::set<std::string> lines(match.evidence.begin(), match.evidence.end());
    require(lines.size() == match.evidence.size());
  }
  for (int id : {2, 3}) {
    require((byId[0] == nullptr) == (byId[id] == nullptr));
    if (byId[0]) {
      require(byId[id]->evidence == byId[0]->evidence);
      require(byId[id]->score == byId[0]->score);
    }
  }
  return 0;
}
