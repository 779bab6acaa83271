// SPDX-License-Identifier: GPL-3.0-or-later
// Our stand-ins for the platform's run-time helpers: its exception classes, the integer
// conversions and the current directory. Strings are byte strings in code page 936.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// The platform's base exception; what() is the text the exception display shows.
class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
};

// A text that is not a valid integer: "'<text>' is not a valid integer value".
class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

// A profile-file write that could not be done: "Unable to write to <path>".
class EIniFileException : public Exception {
 public:
  using Exception::Exception;
};

// A file that could not be opened for reading: "Cannot open file <path>".
class EFOpenError : public Exception {
 public:
  using Exception::Exception;
};

// Converts text to a signed 32-bit integer; throws EConvertError on anything but the accepted
// forms: blanks (not tabs) in front, an optional sign, then decimal digits in range, or a hex
// prefix ($, x, X, 0x, 0X) and hex digits that fit in 32 bits (wrapping to signed).
int StrToInt(std::string_view text);

// StrToInt, giving nothing instead of throwing.
std::optional<int> TryStrToInt(std::string_view text);

// StrToInt, giving `fallback` instead of throwing.
int StrToIntDef(std::string_view text, int fallback);

// Shortest decimal form, with "-" for negatives.
std::string IntToStr(int value);

// The process's current directory, without a trailing separator except at the root.
std::string GetCurrentDir();
