// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Collation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/CodePage.h"

namespace {

// Checks that captions sort in one fixed order through three routes: comparing UTF-16, comparing
// code page 936 bytes, and comparing sort keys. This helper turns the UTF-8 literals into UTF-16
// without checking them, so the rows must be well formed. A last test places hyphens deep inside a
// 70000 character caption.
std::u16string u16(const std::string& utf8) {
  std::u16string out;
  for (size_t i = 0; i < utf8.size();) {
    auto b = static_cast<unsigned char>(utf8[i]);
    int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // The shift leaves the payload bits of the lead byte: for three bytes 0x7F >> 3 is 0x0F, so E9
    // 98 BF starts with 9 and ends as U+963F.
    char32_t cp = n == 1 ? b : b & (0x7F >> n);
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    if (cp >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += static_cast<size_t>(n);
  }
  return out;
}

// Each row is in strictly ascending order.
const std::vector<std::vector<std::string>> kOrders = {
    {"a", "A", "b", "B"},
    {"aaa", "AAA", "aab"},
    {"!", "#", "1", "a"},
    {"(x)", "0", "Z"},
    {"10", "9"},
    {"coop", "co'op", "co-op", "cop"},
    {"ab", "a-b", "Ab", "ac"},
    {"阿", "办", "家", "中"},
    {"z", "Z", "阿"},
    {"office", "Office", "办公室", "家"},
    {"9", "a", "阿"},
};

TEST(Collation, CaptionsSortInTheListOrder) {
  for (const auto& row : kOrders) {
    for (size_t i = 0; i < row.size(); ++i) {
      for (size_t j = 0; j < row.size(); ++j) {
        SCOPED_TRACE(row[i] + " vs " + row[j]);
        // This gives -1, 0 or 1 from the positions in the row, so each caption is also compared
        // with itself and must be equal.
        const int expected = (i > j) - (i < j);
        const std::string a = *codepage::fromUtf8(row[i]);
        const std::string b = *codepage::fromUtf8(row[j]);
        EXPECT_EQ(collation::compareCaptions(u16(row[i]), u16(row[j])), expected);
        EXPECT_EQ(collation::compareCaptionsCp936(a, b), expected);
        const int byKey =
            collation::captionSortKeyCp936(a).compare(collation::captionSortKeyCp936(b));
        // Only the sign of a string comparison has a meaning, so it is reduced to -1, 0 or 1
        // first.
        EXPECT_EQ((byKey > 0) - (byKey < 0), expected);
      }
    }
  }
}

TEST(Collation, MarksFarIntoALongCaptionAreOnlyTakenOut) {
  // Hyphens past the first 65536 characters: the text around them is compared, not repeated.
  const std::u16string head = u"z" + std::u16string(65539, u'a') + std::u16string(4460, u'b');
  // The head is 1 + 65539 + 4460 = 70000 characters long, and position 65540 is where its first
  // 'b' stands.
  auto hyphenAt = [&head](size_t at) { return head.substr(0, at) + u"-" + head.substr(at); };
  const std::u16string rows[][2] = {
      {head + u"b", head + u"-x"},
      {hyphenAt(10), hyphenAt(65540)},  // the same text: the earlier mark sorts first
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(&row - rows);
    // In the first row the hyphen does not count at first, so 'b' against 'x' decides.
    EXPECT_EQ(collation::compareCaptions(row[0], row[1]), -1);
    EXPECT_EQ(collation::compareCaptions(row[1], row[0]), 1);
    EXPECT_LT(collation::captionSortKey(row[0]), collation::captionSortKey(row[1]));
  }
}

}  // namespace
