// SPDX-License-Identifier: GPL-3.0-or-later
// Conversions between the catalogue's code page 936 byte strings and UTF-8 at the edges
// (windows, terminal). Encoding uses GB18030, which is byte-identical to GBK for every GBK
// character and holds every other Unicode character losslessly in four bytes. The one exception is
// the euro sign: code page 936 writes it 0x80, GB18030 A2 E3; both decode to U+20AC.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace codepage {

// Decodes code page 936 (GB18030) bytes to UTF-8; each byte that starts no valid sequence becomes
// U+FFFD and decoding goes on after it, except 0x80, code page 936's euro sign, which becomes
// U+20AC.
std::string toUtf8(std::string_view cp936);

// Encodes UTF-8 to code page 936 (GB18030); nullopt when the input is not valid UTF-8 (overlong
// forms, surrogates and values above U+10FFFF included). Characters outside GBK come out as
// GB18030's four-byte sequences, so nothing is lost, and a GBK reader shows them as unknown.
std::optional<std::string> fromUtf8(std::string_view utf8);

}  // namespace codepage
