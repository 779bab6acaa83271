// SPDX-License-Identifier: GPL-3.0-or-later
// The order of the configuration list: a word sort of the Chinese (PRC) locale, as the
// list view sorts its captions: a < A < b, punctuation < digits < letters, no numeric ordering,
// hyphen and apostrophe ignored at the first level, Han after Latin in pinyin order.
// Built on ICU's zh (pinyin) collator with Latin reordered before Han and lowercase first; hyphens
// and apostrophes are taken out before collating and only break ties, a text without them first
// (coop < co'op < co-op < cop). The collator is built once and shared; calls are thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace collation {

// Negative, zero or positive as a sorts before, with or after b (UTF-16 text).
int compareCaptions(std::u16string_view a, std::u16string_view b);

// The same order for code page 936 byte strings.
int compareCaptionsCp936(std::string_view a, std::string_view b);

// A byte string whose plain comparison (std::string's <) gives the order of compareCaptions;
// for sorting many captions, where one key per caption beats a collation per comparison.
std::string captionSortKey(std::u16string_view caption);
std::string captionSortKeyCp936(std::string_view caption);

// The same keys appended to `keys`, for sorting many captions with their keys in one buffer.
void appendCaptionSortKey(std::u16string_view caption, std::string& keys);
void appendCaptionSortKeyCp936(std::string_view caption, std::string& keys);

}  // namespace collation
