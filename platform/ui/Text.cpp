#include "platform/ui/Text.h"

#include "platform/CodePage.h"
#include "platform/SysUtils.h"

QString fromCp936(std::string_view bytes) {
  return QString::fromStdString(codepage::toUtf8(bytes));
}

std::string toCp936(const QString& text) {
  // QString::toUtf8 turns a lone surrogate into a replacement character, so the text is valid
  // UTF-8 and the encoding cannot fail; an error here means the code page layer is broken.
  std::optional<std::string> bytes = codepage::fromUtf8(text.toStdString());
  if (!bytes) throw Exception("Cannot convert text to code page 936: invalid UTF-8");
  return *std::move(bytes);
}
