// SPDX-License-Identifier: GPL-3.0-or-later
// The help page shown in a window of the program's own, for when the desktop cannot open it (no
// launcher installed, or the program runs as root, where browsers refuse to start).
#pragma once

#include <QWidget>
#include <string>

class QTextBrowser;

class HelpWindow : public QWidget {
  Q_OBJECT
 public:
  // A top-level window owned by `owner`, so that it closes with it.
  explicit HelpWindow(QWidget* owner);

  // Shows the HTML page at `path` (its pictures resolved beside it), titled with the page's own
  // title, and brings the window to the front. Throws EFOpenError "Cannot open file <path>" when
  // the page cannot be read.
  void showPage(const std::string& path);

  QTextBrowser* Browser;

 private:
  void follow(const QUrl& link);
};
