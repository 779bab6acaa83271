// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/ui/Text.h"

#include <QStringDecoder>
#include <QStringList>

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

QString messageTail(std::string_view bytes, int lines, int width) {
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = utf8(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
  if (utf8.hasError()) text = fromCp936(bytes);
  QStringList kept;
  const QStringList all = text.split(u'\n');
  for (auto line = all.crbegin(); line != all.crend() && kept.size() < lines; ++line) {
    QString shown = line->trimmed();
    if (shown.isEmpty()) continue;
    if (shown.size() > width) shown = shown.left(width - 1) + QChar(0x2026);  // …
    kept.prepend(shown);
  }
  return kept.join(u'\n');
}

std::string withReason(std::string messages, std::string_view reason) {
  if (reason.empty()) return messages;
  if (!messages.empty() && messages.back() != '\n') messages += '\n';
  return messages.append(reason);
}

QString withDetails(const QString& text, const QString& details) {
  return details.isEmpty() ? text : text + QStringLiteral("\n\n") + details;
}
