// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/ui/Text.h"

#include <QCoreApplication>
#include <QStringDecoder>
#include <QStringList>

#include "netsh/RefusalWords.h"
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
  // Stateless makes a character cut off at the end of the bytes count as an error instead of being
  // held back for a next call.
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = utf8(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
  // One invalid sequence anywhere sends all the bytes through code page 936, so the two encodings
  // are never mixed in one result.
  if (utf8.hasError()) text = fromCp936(bytes);
  QStringList kept;
  const QStringList all = text.split(u'\n');
  // Walks backwards so that the limit keeps the last lines; blank ones don't use it up, and
  // prepending restores their order.
  for (auto line = all.crbegin(); line != all.crend() && kept.size() < lines; ++line) {
    QString shown = line->trimmed();
    if (shown.isEmpty()) continue;
    // The ellipsis takes the last place: with a width of 5, "abcdefg" becomes "abcd…".
    if (shown.size() > width) shown = shown.left(width - 1) + QChar(0x2026);  // …
    kept.prepend(shown);
  }
  return kept.join(u'\n');
}

std::string withReason(std::string messages, std::string_view reason) {
  if (reason.empty()) return messages;
  // Messages "a" and reason "b" give "a\nb", as do "a\n" and "b"; empty messages get no leading
  // newline.
  if (!messages.empty() && messages.back() != '\n') messages += '\n';
  return messages.append(reason);
}

QString withDetails(const QString& text, const QString& details) {
  if (details.isEmpty()) return text;
  return text.isEmpty() ? details : text + QStringLiteral("\n\n") + details;
}

QString translated(const char* text) {
  return QCoreApplication::translate("Lanvane", text);
}

QString refusalWords(std::string_view netshMessages) {
  namespace refusal = netsh::refusal;
  // The last refusal counts: each line is netsh's own, at the start of a line.
  for (size_t end = netshMessages.size(); end > 0;) {
    // For "a\nb", end is 3 and the newline is found at 1, giving "b"; end then becomes 1, giving
    // "a", and 0 stops the loop before end - 1 could wrap.
    const size_t start = netshMessages.rfind('\n', end - 1);
    const size_t from = start == std::string_view::npos ? 0 : start + 1;
    std::string_view line = netshMessages.substr(from, end - from);
    end = start == std::string_view::npos ? 0 : start;
    // Both ends must match; a matching line with none of the causes below is passed over too, and
    // the search goes on to earlier lines.
    if (!line.starts_with(refusal::kFront) || !line.ends_with(refusal::kBack)) continue;
    line.remove_prefix(refusal::kFront.size());
    if (line.starts_with(refusal::kDismissed))
      return translated("没有权限更改网络：询问密码的对话框被关掉了。网络配置没有改变。");
    if (line.starts_with(refusal::kRefused))
      return translated(
          "没有权限更改网络：系统拒绝了（密码不对，或者这个用户不能更改网络）。网络配置没有改变。");
    if (line.starts_with(refusal::kNoAgent))
      return translated(
          "没有权限更改网络：没有可以询问密码的认证程序在运行（它随桌面会话启动）。"
          "网络配置没有改变。");
  }
  return {};
}

QString failureHeadline(std::string_view netshMessages) {
  const QString refused = refusalWords(netshMessages);
  // An empty result from refusalWords stands for "no refusal", so each refusal sentence must stay
  // non-empty, translated or not.
  return refused.isEmpty() ? translated("系统错误，请以后再试！") : refused;
}
