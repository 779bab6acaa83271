// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/SysUtils.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace {

// Gives -1 for a character that is no hex digit, which the caller must test before widening the
// result to unsigned.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The accepted forms of StrToInt; nullopt for anything else.
std::optional<int> parseInteger(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  bool hex = false;
  // "$1F", "x1F" and "0x1F" all leave `i` at the "1" and give 31; a lone "0" has no second
  // character and stays decimal.
  if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  // A sign or prefix without digits is refused here, as is empty or blank text: "-", "$" and "0x"
  // all end at this test.
  if (i == text.size()) return std::nullopt;

  uint64_t magnitude = 0;
  if (hex) {
    for (; i < text.size(); ++i) {
      int d = hexDigit(text[i]);
      if (d < 0) return std::nullopt;
      magnitude = magnitude * 16 + static_cast<uint64_t>(d);
      // Tested after every digit, so the 64-bit magnitude cannot overflow however long the text
      // is; leading zeros cost nothing.
      if (magnitude > 0xFFFFFFFFu) return std::nullopt;
    }
    // Hex digits give the 32-bit pattern; the sign applies to the wrapped value.
    auto wrapped = static_cast<int32_t>(static_cast<uint32_t>(magnitude));
    // "$FFFFFFFF" gives -1 and "-$FFFFFFFF" gives 1. Subtracting as unsigned keeps "-$80000000"
    // defined, where negating the int would overflow.
    return negative ? static_cast<int>(0u - static_cast<uint32_t>(wrapped)) : wrapped;
  }
  // The negative side reaches one further: "-2147483648" is accepted, "2147483648" is not.
  const uint64_t limit = negative ? 2147483648u : 2147483647u;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    magnitude = magnitude * 10 + static_cast<uint64_t>(text[i] - '0');
    if (magnitude > limit) return std::nullopt;
  }
  // Negated in 64 bits, since 2147483648 does not fit in an int before the sign is applied.
  return negative ? static_cast<int>(-static_cast<int64_t>(magnitude))
                  : static_cast<int>(magnitude);
}

}  // namespace

int StrToInt(std::string_view text) {
  if (auto value = parseInteger(text)) return *value;
  throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
}

std::optional<int> TryStrToInt(std::string_view text) {
  return parseInteger(text);
}

int StrToIntDef(std::string_view text, int fallback) {
  return parseInteger(text).value_or(fallback);
}

std::string IntToStr(int value) {
  return std::to_string(value);
}

std::string GetCurrentDir() {
  std::vector<char> buffer(256);
  // ERANGE means the buffer is too small for the path, so it doubles (256, 512, ...) and asks
  // again; another error, such as a removed directory, throws.
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE)
      throw Exception(std::string("Cannot read the current directory: ") + std::strerror(errno));
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}
