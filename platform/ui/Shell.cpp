// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/ui/Shell.h"

#include <unistd.h>

#include <QDesktopServices>
#include <QString>
#include <QUrl>

// Refuses an effective root user before calling Qt, then opens the UTF-8 path as a local-file URL.
bool ShellOpen(std::string_view path) {
  if (geteuid() == 0) return false;
  return QDesktopServices::openUrl(
      QUrl::fromLocalFile(QString::fromUtf8(path.data(), static_cast<qsizetype>(path.size()))));
}
