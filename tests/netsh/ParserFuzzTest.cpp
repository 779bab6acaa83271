// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz-style test of the script parser: many malformed scripts, made by mutating a valid one
// with a fixed seed. None may crash, and every error must be one line that names its file and
// a line that exists.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "Builder.h"
#include "Dump.h"
#include "Parser.h"

namespace netsh {
namespace {

const char* const kSeedScript =
    "# seed\n"
    "pushd interface ip\n"
    "set address name=\"Local Area Connection\" source=static addr=192.168.10.20 "
    "mask=255.255.255.0\n"
    "add address name=\"Local Area Connection\" addr=192.168.10.21 mask=255.255.255.0\n"
    "set address name=\"Local Area Connection\" gateway=192.168.10.1 gwmetric=0\n"
    "add route prefix=10.9.0.0/16 interface=\"eth0\" nexthop=10.0.0.5 metric=7\n"
    "set dns name=\"eth0\" source=static addr=192.0.2.53 register=PRIMARY\n"
    "add dns name=\"eth0\" addr=2001:db8::53 index=2\n"
    "delete address name=\"eth0\" gateway=all\n"
    "set wins name=\"eth0\" source=static addr=none\n"
    "set addr \"wlan\" static 10.1.0.2 255.255.0.0 10.1.0.1 1 peer=10.1.0.9\n"
    "add route prefix=0.0.0.0/0 int=\"wlan\" next=172.31.0.1 metric=0 src=10.1.0.2 onlink=yes\n"
    "delete address wlan 10.1.0.2\n"
    "popd\n"
    "pushd interface portproxy\nreset\npopd\n"
    "pushd interface ipv6\n"
    "add address interface=\"eth0\" address=2001:db8::1/64\n"
    "add route prefix=::/0 interface=\"eth0\" nexthop=fe80::1 metric=0\n"
    "popd\n";

// Pieces that tend to find the corners of a tokenizer and a key=value parser.
const std::string kPieces[] = {"\"",      "=",          "\\",
                               "\\x",     "\\\"",       "/",
                               "/129",    "/-1",        "::",
                               ":::",     "%",          "#",
                               " ",       "\t",         "\r",
                               "\n",      "none",       "all",
                               "pushd",   "popd",       "interface",
                               "ipv6",    "ip",         "name=",
                               "addr=",   "mask=",      "index=0",
                               "metric=", "4294967296", "255.255.255.255",
                               " = ",     "src=",       "onlink=yes",
                               "peer=",   "ipv4",       "dnsservers",
                               "0.0.0.0", "\xff\xfe",   std::string(1, '\0')};

std::string mutate(std::string text, std::mt19937& random) {
  const int edits = 1 + static_cast<int>(random() % 6);
  for (int i = 0; i < edits; ++i) {
    const auto position = text.empty() ? 0 : random() % (text.size() + 1);
    switch (random() % 4) {
      case 0:  // delete a run
        text.erase(position, random() % 8);
        break;
      case 1:  // insert a piece
        text.insert(position, kPieces[random() % std::size(kPieces)]);
        break;
      case 2:  // flip a byte
        if (position < text.size()) text[position] = static_cast<char>(random() % 256);
        break;
      default:  // duplicate a run
        text.insert(position, text.substr(random() % (text.size() + 1), random() % 40));
        break;
    }
  }
  return text;
}

TEST(NetshParserFuzz, MalformedScriptsGiveClearErrorsAndNoCrash) {
  std::mt19937 random(20261215);
  int withErrors = 0;
  for (int round = 0; round < 8000; ++round) {
    const auto text = mutate(kSeedScript, random);
    const auto lines = 1 + std::count(text.begin(), text.end(), '\n');
    const auto parsed = parseScript(text, "fuzz.txt");
    auto built = buildConfig(parsed.commands);
    auto errors = parsed.errors;
    errors.insert(errors.end(), built.errors.begin(), built.errors.end());
    withErrors += !errors.empty();
    for (const auto& error : errors) {
      ASSERT_EQ(error.at.file, "fuzz.txt");
      ASSERT_GE(error.at.line, 1);
      ASSERT_LE(error.at.line, lines);
      ASSERT_FALSE(error.reason.empty());
      ASSERT_EQ(error.reason.find('\n'), std::string::npos) << error.reason;
      ASSERT_EQ(error.reason.find('\0'), std::string::npos) << error.reason;
    }
    // What was accepted prints as a dump that reads back without a single error.
    if (errors.empty()) {
      const auto again = parseScript(formatDump(built.config), "again.txt");
      ASSERT_TRUE(again.errors.empty()) << again.errors.front().toString() << "\nfrom:\n" << text;
      const auto rebuilt = buildConfig(again.commands);
      ASSERT_TRUE(rebuilt.errors.empty()) << rebuilt.errors.front().toString();
    }
  }
  // The mutations must actually reach the error paths, or the test proves nothing.
  EXPECT_GT(withErrors, 2000);
}

}  // namespace
}  // namespace netsh
