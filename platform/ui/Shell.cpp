#include "platform/ui/Shell.h"

#include <QDesktopServices>
#include <QString>
#include <QUrl>

void ShellOpen(std::string_view path) {
  QDesktopServices::openUrl(
      QUrl::fromLocalFile(QString::fromUtf8(path.data(), static_cast<qsizetype>(path.size()))));
}
