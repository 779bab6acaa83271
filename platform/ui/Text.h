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
