// The order of the configuration list: a word sort of the Chinese (PRC) locale, as the
// list view sorts its captions: a < A < b, punctuation < digits < letters, no numeric ordering,
// hyphen and apostrophe ignored at the first level, Han after Latin in pinyin order.
#pragma once

#include <string_view>

namespace collation {

// Negative, zero or positive as a sorts before, with or after b (UTF-16 text).
int compareCaptions(std::u16string_view a, std::u16string_view b);

// The same order for code page 936 byte strings.
int compareCaptionsCp936(std::string_view a, std::string_view b);

}  // namespace collation
