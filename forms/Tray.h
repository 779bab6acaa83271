// SPDX-License-Identifier: GPL-3.0-or-later
// The panel icon: switching without opening the window, and where the machine is at a glance.
#pragma once

#include <QMenu>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>

class TForm1;
class TNetworkRecogniser;
class QAction;

class TTrayIcon : public QObject {
  Q_OBJECT
 public:
  // The icon of `form`'s catalogue; it follows the form's in-effect marking.
  explicit TTrayIcon(TForm1* form);

  // Whether the desktop hosts panel icons (a StatusNotifier host, or an XEmbed tray).
  static bool available();

  QSystemTrayIcon& icon() { return icon_; }
  TNetworkRecogniser& recogniser() { return *recogniser_; }
  QMenu& menu() { return menu_; }
  // Rebuilds the menu from the catalogue as it is now (done each time it opens).
  void rebuildMenu();

 private:
  // The icon and tooltip for the form's latest check.
  void showStatus();
  void showWindow();

  TForm1* form_;
  QMenu menu_;
  QSystemTrayIcon icon_;
  TNetworkRecogniser* recogniser_;
};

// The autostart entry ($XDG_CONFIG_HOME/autostart/lanvane.desktop) that starts this program with
// its panel icon only, in the current directory, when the user logs in.
namespace autostart {
QString entryPath();
bool enabled();
// Writes or removes the entry; false (and the reason in `error`) when that failed.
bool setEnabled(bool on, QString* error);
// The entry's text for the running program in the current directory.
QString entryText();
}  // namespace autostart
