// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/ui/Application.h"

#include <QLibraryInfo>
#include <QLocale>

#include "platform/ui/Dialogs.h"

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {
  // The window speaks Chinese: so do the standard buttons that Qt draws, from Qt's own
  // translations (Debian's qt6-translations-l10n). Without them they stay as Qt writes them.
  if (qtWords_.load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"),
                    QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    installTranslator(&qtWords_);
  }
}

bool TApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    ShowCurrentException();
  }
  return false;
}

void TApplication::ProcessMessages() {
  QCoreApplication::processEvents();
}
