// SPDX-License-Identifier: GPL-3.0-or-later
// The panel icon: switching without opening the window, and where the machine is at a glance.
#pragma once

#include <QList>
#include <QMenu>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>
#include <memory>
#include <utility>
#include <vector>

class TForm1;
class TNetworkRecogniser;
class QAction;
class QFontMetrics;
struct _NetConfig;

class TTrayIcon : public QObject {
  Q_OBJECT
 public:
  // The icon of `form`'s catalogue; it follows the form's in-effect marking.
  explicit TTrayIcon(TForm1* form);
  ~TTrayIcon() override;

  // Whether the desktop hosts panel icons (a StatusNotifier host, or an XEmbed tray).
  static bool available();

  QSystemTrayIcon& icon() { return icon_; }
  TNetworkRecogniser& recogniser() { return *recogniser_; }
  QMenu& menu() { return menu_; }

  // Brings the menu up to date with the list and the marking as they are now. It is done by
  // itself shortly after each change of either, never as the menu opens: a panel that hosts the
  // icon over D-Bus closes a menu whose layout changes while it opens. Entries already right are
  // left alone, so nothing is sent to the panel when nothing changed.
  void updateMenu();

  // The menu's shape. Up to kFlatMost configurations are listed one by one; a larger catalogue
  // shows the configurations in effect and the most recently in effect first (kTopMost at most),
  // then every configuration in caption order in submenus of at most kGroupMost entries, nested
  // as deep as needed. The commands stay on the first level.
  static constexpr int kFlatMost = 16;
  static constexpr int kGroupMost = 16;
  static constexpr int kTopMost = 6;
  // Titles longer than this many CJK characters' width are elided in the middle.
  static constexpr int kTitleChars = 20;
  // A title as an entry shows it: elided, its "&" not a mnemonic.
  static QString entryText(const QString& title, const QFontMetrics& metrics);

 private:
  struct Pick;
  // The icon and tooltip for the form's latest check.
  void showStatus();
  void showWindow();
  void activeChanged();
  // Makes the menu anew for `all`, in caption order.
  void rebuild(const std::vector<Pick>& all);
  // Puts `top` (those in effect, then the most recently in effect) before the submenus.
  void rebuildTop(const std::vector<const Pick*>& top);
  // Check marks and the entries a switch or a capture under way disables.
  void updateStates();
  // A configuration's entry, owned by `menu`; the caller puts it in place.
  QAction* makePick(QMenu& menu, const Pick& pick);
  QMenu* addGroups(QMenu& menu, const std::vector<Pick>& all, size_t begin, size_t end);
  bool eventFilter(QObject* watched, QEvent* event) override;

  TForm1* form_;
  QMenu menu_;
  QSystemTrayIcon icon_;
  TNetworkRecogniser* recogniser_;
  QTimer update_;
  // What the menu was built from: every entry, and the first ones.
  std::vector<std::pair<int, QString>> shape_;
  std::vector<std::pair<int, QString>> topShape_;
  bool built_ = false;
  // The configuration entries with their numbers, for the check marks.
  std::vector<std::pair<QAction*, int>> picks_;
  std::vector<std::pair<QAction*, int>> topPicks_;
  // The first entries and their separator, as put in by rebuildTop.
  QList<QAction*> topActions_;
  // Disabled while a switch or a capture runs.
  QList<QAction*> gated_;
  QAction* atLogin_ = nullptr;
  // The submenus of the menu as built (owned here: a QMenu has no parent menu to own it).
  std::vector<QMenu*> submenus_;
  // The configurations most recently found in effect, latest first.
  QList<int> recent_;
};

// The autostart entry ($XDG_CONFIG_HOME/autostart/lanvane.desktop) that starts this program with
// its panel icon only, in the current directory, when the user logs in.
namespace autostart {
QString entryPath();
bool enabled();
// Writes or removes the entry; false (and the reason in `error`) when that failed. An entry is
// written only when it can name the program and the current directory exactly.
bool setEnabled(bool on, QString* error);
// The entry's text for `program` started in `directory` (file names as the system has them);
// empty, with the reason in `error`, when an entry could not name them exactly.
QByteArray entryText(const QByteArray& program, const QByteArray& directory, QString* error);
// One argument of an Exec line, quoted so that every launcher reads back `argument`.
QByteArray execArgument(const QByteArray& argument);
}  // namespace autostart
