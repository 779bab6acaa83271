// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/CodePage.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// Checks the conversion between UTF-8 and code page 936 against tables of exact bytes. Text that
// is valid must come through unchanged in both directions. Broken input is treated differently by
// direction: toUtf8 puts in U+FFFD and carries on, while fromUtf8 returns an empty optional.
struct RoundTrip {
  const char* name;
  const char* utf8;
  const char* cp936;
};

// The two trail byte rows end in 0x5D and 0x61, which are ']' and 'a' in ASCII, so a bytewise
// reading would split the character.
const RoundTrip kRoundTrips[] = {
    {"ASCII", "count=2 [x]", "count=2 [x]"},
    {"GB2312", "办公室", "\xb0\xec\xb9\xab\xca\xd2"},
    {"GBK trail ]", "乚", "\x81\x5d"},
    {"GBK trail a", "乤", "\x81\x61"},
    {"full-width punctuation", "，（）", "\xa3\xac\xa3\xa8\xa3\xa9"},
    {"outside GBK: emoji", "😀", "\x94\x39\xfc\x36"},
    {"outside GBK: U+0080", "\xc2\x80", "\x81\x30\x81\x30"},
    {"empty", "", ""},
};

TEST(CodePage, RoundTripsAreByteExact) {
  for (const auto& c : kRoundTrips) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codepage::fromUtf8(c.utf8), std::string(c.cp936));
    EXPECT_EQ(codepage::toUtf8(c.cp936), c.utf8);
  }
}

TEST(CodePage, InvalidBytesDecodeToReplacementAndDecodingGoesOn) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"\x81 x", "\xef\xbf\xbd x"},        // lead byte before a blank
      {"\xb0\xec\x81", "办\xef\xbf\xbd"},  // cut short at the end
      {"\x81\x30\x81",
       "\xef\xbf\xbd"
       "0\xef\xbf\xbd"},  // four-byte form cut short
      {"\x80", "€"},      // code page 936's euro sign
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(codepage::toUtf8(in), out);
  // The euro sign decodes from 0x80 but encodes as A2 E3, so it cannot stand in kRoundTrips.
  EXPECT_EQ(codepage::fromUtf8("€"), "\xa2\xe3");
}

TEST(CodePage, InvalidUtf8IsRefused) {
  // In order: an overlong '/', the surrogate U+D800, a value of 0x110000, a sequence cut short,
  // and two bytes that cannot start a character.
  const std::string cases[] = {"\xc0\xaf",  "\xed\xa0\x80", "\xf4\x90\x80\x80",
                               "a\xe4\xb8", "\xff",         "\x80"};
  for (const auto& in : cases) EXPECT_EQ(codepage::fromUtf8(in), std::nullopt);
}

}  // namespace
