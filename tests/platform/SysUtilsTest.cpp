// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/SysUtils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

// Pins down the text and integer conversions and the working directory query by exact results. A
// table of texts drives both parsers: one must throw where the other returns its default. Further
// tests check the error message, the decimal output, which must also parse back to the same
// number, and the directory as the process moves through a temporary directory and the root.
struct IntCase {
  const char* text;
  std::optional<int> value;  // nullopt: refused
};

// Decimal rows are bound by the int range, while hexadecimal rows may fill all 32 bits and are
// read as two's complement: $80000000 is 2147483648 - 4294967296 = INT_MIN. A minus then negates
// that result, so -$FFFFFFFF is -(-1) = 1. Leading zeros do not count towards the width.
const IntCase kIntCases[] = {
    {"0", 0},
    {"42", 42},
    {"+42", 42},
    {"-42", -42},
    {"-0", 0},
    {"   7", 7},
    {"00012", 12},
    {"2147483647", INT_MAX},
    {"-2147483648", INT_MIN},
    {"000000000002147483647", INT_MAX},
    {"$1F", 31},
    {"$ff", 255},
    {"x10", 16},
    {"X10", 16},
    {"0x10", 16},
    {"0XaB", 171},
    {"$7FFFFFFF", INT_MAX},
    {"$80000000", INT_MIN},
    {"$FFFFFFFF", -1},
    {"-$1", -1},
    {"+$10", 16},
    {"-$FFFFFFFF", 1},
    {"$000000001", 1},
    {"  0x0", 0},
    {"", std::nullopt},
    {"   ", std::nullopt},
    {"\t5", std::nullopt},
    {"5 ", std::nullopt},
    {"-", std::nullopt},
    {"+", std::nullopt},
    {"$", std::nullopt},
    {"x", std::nullopt},
    {"0x", std::nullopt},
    {"-$", std::nullopt},
    {"- 5", std::nullopt},
    {"--5", std::nullopt},
    {"1.0", std::nullopt},
    {"1e3", std::nullopt},
    {"1,000", std::nullopt},
    {"2147483648", std::nullopt},
    {"-2147483649", std::nullopt},
    {"99999999999999999999", std::nullopt},
    {"$100000000", std::nullopt},
    {"$FG", std::nullopt},
    {"0x-1", std::nullopt},
    {"12abc", std::nullopt},
    {"abc", std::nullopt},
    {"\xef\xbc\x91", std::nullopt},  // full-width 1 (UTF-8)
    {"\xa3\xb1", std::nullopt},      // full-width 1 (code page 936)
};

TEST(StrToInt, AcceptsExactlyThePlatformForms) {
  for (const auto& c : kIntCases) {
    SCOPED_TRACE(std::string("text: '") + c.text + "'");
    // Tests whether a value is present, not whether it is nonzero, so the rows expecting 0 count
    // as accepted.
    if (c.value) {
      EXPECT_EQ(StrToInt(c.text), *c.value);
      EXPECT_EQ(StrToIntDef(c.text, 12345), *c.value);
    } else {
      EXPECT_THROW(StrToInt(c.text), EConvertError);
      // No row expects 12345, so this result can only be the default.
      EXPECT_EQ(StrToIntDef(c.text, 12345), 12345);
    }
  }
}

TEST(StrToInt, ErrorQuotesTheOriginalText) {
  const std::string cases[] = {"abc", " 5 ", "", "\xb0\xec", "0x"};
  for (const auto& text : cases) {
    try {
      StrToInt(text);
      // Without this, a text that parsed would pass unnoticed.
      ADD_FAILURE() << "accepted '" << text << "'";
    } catch (const EConvertError& e) {
      EXPECT_EQ(std::string(e.what()), "'" + text + "' is not a valid integer value");
    }
  }
}

TEST(IntToStr, WritesShortestDecimal) {
  EXPECT_EQ(IntToStr(0), "0");
  EXPECT_EQ(IntToStr(7), "7");
  EXPECT_EQ(IntToStr(-15), "-15");
  EXPECT_EQ(IntToStr(INT_MAX), "2147483647");
  EXPECT_EQ(IntToStr(INT_MIN), "-2147483648");
  for (int v : {INT_MIN, -1, 0, 1, 1000000, INT_MAX}) EXPECT_EQ(StrToInt(IntToStr(v)), v);
}

TEST(GetCurrentDir, HasNoTrailingSeparatorExceptAtRoot) {
  // A writable array, because mkdtemp fills in the X characters in place.
  char templ[] = "/tmp/lanvane-cwd-XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  const std::string before = GetCurrentDir();
  ASSERT_EQ(chdir(templ), 0);
  EXPECT_EQ(GetCurrentDir(), templ);
  ASSERT_EQ(chdir("/"), 0);
  EXPECT_EQ(GetCurrentDir(), "/");
  // The working directory belongs to the whole process, so it is put back for the tests that
  // follow.
  ASSERT_EQ(chdir(before.c_str()), 0);
  rmdir(templ);
}

}  // namespace
