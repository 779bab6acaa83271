// Conversions between the catalogue's code page 936 byte strings and UTF-8 at the edges
// (windows, terminal). Encoding uses GB18030, which is byte-identical to GBK for every GBK
// character and holds every other Unicode character losslessly in four bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace codepage {

// Decodes code page 936 (GB18030) bytes to UTF-8; an invalid byte sequence becomes U+FFFD.
std::string toUtf8(std::string_view cp936);

// Encodes UTF-8 to code page 936 (GB18030); nullopt when the input is not valid UTF-8.
std::optional<std::string> fromUtf8(std::string_view utf8);

}  // namespace codepage
