// SPDX-License-Identifier: GPL-3.0-or-later
// Conversions at the windows' edge between Qt's text and the catalogue's code page 936 bytes.
#pragma once

#include <QString>
#include <string>
#include <string_view>

// Decodes code page 936 bytes for display; an invalid sequence shows as U+FFFD.
QString fromCp936(std::string_view bytes);

// Encodes text typed by the user into code page 936 (GB18030 for characters outside GBK, so
// nothing is lost).
std::string toCp936(const QString& text);

// A program's messages as a box shows them below its own text: decoded (UTF-8 when valid, else
// code page 936), the last `lines` non-empty lines, each cut at `width` characters. Empty when
// there is nothing to show.
QString messageTail(std::string_view bytes, int lines = 8, int width = 200);

// A program's messages with one line of our own after them, when there is one (why it could not
// run, or how it ended).
std::string withReason(std::string messages, std::string_view reason);

// `text`, and `details` below it after a blank line when there are any.
QString withDetails(const QString& text, const QString& details);
