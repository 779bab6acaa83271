// SPDX-License-Identifier: GPL-3.0-or-later
// Conversions at the windows' edge between Qt's text and the catalogue's code page 936 bytes.
#pragma once

#include <QString>
#include <string>
#include <string_view>

// The program's own words: every text of the program's own goes through here, whole sentences
// with %1, %2... where a value goes, so that a translation can replace them
// (QCoreApplication::translate, context "Lanvane"). Without one, the text as written (UTF-8).
QString translated(const char* text);

// Decodes code page 936 bytes for display; an invalid sequence shows as U+FFFD.
QString fromCp936(std::string_view bytes);

// Encodes text typed by the user into code page 936 (GB18030 for characters outside GBK, so
// nothing is lost).
std::string toCp936(const QString& text);

// A program's messages as a box shows them below its own text: decoded (UTF-8 when valid, else
// code page 936), the last `lines` non-empty lines, whole (the box wraps them), but for a line
// longer than `width` characters, which is cut. Empty when there is nothing to show.
QString messageTail(std::string_view bytes, int lines = 8, int width = 2000);

// Why the network shell was not let change the network, in plain words, when its messages say
// that polkit did not let it (the request for a password dismissed; polkit refused, as after a
// wrong password; no authentication agent running to ask): one sentence that ends saying that
// nothing was changed. Empty when the messages hold no such refusal. The window's boxes and the
// panel icon's notifications tell a refusal with these words.
QString refusalWords(std::string_view netshMessages);

// The headline of a failed switch, capture or putting back: the refusal's words (see
// refusalWords) when polkit did not let the network shell change the network, else the fixed
// "系统错误，请以后再试！".
QString failureHeadline(std::string_view netshMessages);

// A program's messages with one line of our own after them, when there is one (why it could not
// run, or how it ended).
std::string withReason(std::string messages, std::string_view reason);

// `text`, and `details` below it after a blank line when there are any (either alone when the
// other is empty).
QString withDetails(const QString& text, const QString& details);
