// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Collation.h"

#include <unicode/coll.h>
#include <unicode/uscript.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/CodePage.h"

namespace {

// The zh (pinyin) collator, Latin reordered before Han, lowercase first. Punctuation, symbols and
// digits keep ICU's place before all scripts. Null when ICU has no data for it.
const icu::Collator* collator() {
  static const std::unique_ptr<icu::Collator> instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(icu::Locale("zh"), status));
    if (U_FAILURE(status)) return std::unique_ptr<icu::Collator>();
    const int32_t order[] = {USCRIPT_LATIN, USCRIPT_HAN};
    c->setReorderCodes(order, 2, status);
    c->setAttribute(UCOL_CASE_FIRST, UCOL_LOWER_FIRST, status);
    c->setAttribute(UCOL_STRENGTH, UCOL_TERTIARY, status);
    if (U_FAILURE(status)) return std::unique_ptr<icu::Collator>();
    return c;
  }();
  return instance.get();
}

bool isWordPunctuation(char16_t c) {
  return c == u'\'' || c == u'-';
}

// A caption split for the word sort: the text without hyphens and apostrophes, which ICU compares,
// and the removed marks with their positions, which only break ties (none sorts first).
struct WordSortParts {
  std::u16string_view text;
  std::u16string stripped;
  std::u16string marks;  // triples: position (high and low 16 bits), mark

  explicit WordSortParts(std::u16string_view caption) : text(caption) {
    size_t first = caption.size();
    for (size_t i = 0; i < caption.size(); ++i) {
      if (!isWordPunctuation(caption[i])) continue;
      if (marks.empty()) first = i;
      // Two units, so that a position past 65535 neither wraps nor ties with an earlier one.
      marks += static_cast<char16_t>(i >> 16);
      marks += static_cast<char16_t>(i & 0xFFFF);
      marks += caption[i];
    }
    if (marks.empty()) return;
    stripped.assign(caption.substr(0, first));
    for (char16_t c : caption.substr(first))
      if (!isWordPunctuation(c)) stripped += c;
    text = stripped;
  }
};

int sign(int v) {
  return (v > 0) - (v < 0);
}

std::u16string utf16FromCp936(std::string_view cp936) {
  // Code page 936 keeps ASCII as it is: most titles need no decoder.
  if (std::all_of(cp936.begin(), cp936.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return std::u16string(cp936.begin(), cp936.end());
  std::string utf8 = codepage::toUtf8(cp936);
  std::u16string out(utf8.size(), u'\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, utf8.data(),
                       static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &status);
  out.resize(U_SUCCESS(status) ? static_cast<size_t>(length) : 0);
  return out;
}

}  // namespace

namespace collation {

int compareCaptions(std::u16string_view a, std::u16string_view b) {
  WordSortParts pa(a);
  WordSortParts pb(b);
  int r = 0;
  if (const icu::Collator* c = collator()) {
    UErrorCode status = U_ZERO_ERROR;
    r = c->compare(pa.text.data(), static_cast<int32_t>(pa.text.size()), pb.text.data(),
                   static_cast<int32_t>(pb.text.size()), status);
  } else {
    r = pa.text.compare(pb.text);
  }
  if (r != 0) return sign(r);
  return sign(pa.marks.compare(pb.marks));
}

int compareCaptionsCp936(std::string_view a, std::string_view b) {
  return compareCaptions(utf16FromCp936(a), utf16FromCp936(b));
}

void appendCaptionSortKey(std::u16string_view caption, std::string& key) {
  WordSortParts parts(caption);
  const size_t at = key.size();
  if (const icu::Collator* c = collator()) {
    const auto length = static_cast<int32_t>(parts.text.size());
    const size_t room = parts.text.size() * 4 + 16;
    key.resize(at + room);
    auto* out = reinterpret_cast<uint8_t*>(key.data() + at);
    int32_t n = c->getSortKey(parts.text.data(), length, out, static_cast<int32_t>(room));
    if (n > static_cast<int32_t>(room)) {
      key.resize(at + static_cast<size_t>(n));
      out = reinterpret_cast<uint8_t*>(key.data() + at);
      n = c->getSortKey(parts.text.data(), length, out, n);
    }
    key.resize(at + static_cast<size_t>(n));  // ends in its single 0 byte: no key prefixes another
  } else {
    for (char16_t ch : parts.text) {
      key += '\x01';  // never 0, so the closing 0 ends the shorter of two texts first
      key += static_cast<char>(ch >> 8);
      key += static_cast<char>(ch & 0xFF);
    }
    key += '\0';
  }
  for (char16_t m : parts.marks) {
    key += static_cast<char>(m >> 8);
    key += static_cast<char>(m & 0xFF);
  }
}

void appendCaptionSortKeyCp936(std::string_view caption, std::string& key) {
  appendCaptionSortKey(utf16FromCp936(caption), key);
}

std::string captionSortKey(std::u16string_view caption) {
  std::string key;
  appendCaptionSortKey(caption, key);
  return key;
}

std::string captionSortKeyCp936(std::string_view caption) {
  return captionSortKey(utf16FromCp936(caption));
}

}  // namespace collation
