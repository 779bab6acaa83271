// SPDX-License-Identifier: GPL-3.0-or-later
#include "forms/Tray.h"

#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include "forms/Recognise.h"
#include "forms/main.h"
#include "platform/ui/Application.h"
#include "platform/ui/Dialogs.h"
#include "platform/ui/Images.h"
#include "platform/ui/Text.h"

namespace {

// The icon as it looks when no saved configuration is in effect: the same picture, greyed.
QIcon greyed(const QIcon& icon) {
  QIcon grey;
  for (const int size : {16, 22, 24, 32, 48, 64})
    grey.addPixmap(icon.pixmap(QSize(size, size), QIcon::Disabled));
  return grey;
}

}  // namespace

TTrayIcon::TTrayIcon(TForm1* form)
    : QObject(form), form_(form), icon_(form), recogniser_(new TNetworkRecogniser(form)) {
  // The network the machine is on is learnt now; a change of it later is suggested.
  connect(form_, &TForm1::machineSettled, recogniser_, &TNetworkRecogniser::look);
  recogniser_->look();
  icon_.setContextMenu(&menu_);
  connect(&menu_, &QMenu::aboutToShow, this, &TTrayIcon::rebuildMenu);
  connect(form_, &TForm1::activeChanged, this, &TTrayIcon::showStatus);
  // A left click shows the window, as panel icons do.
  connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick) showWindow();
  });
  rebuildMenu();
  showStatus();
  icon_.show();
}

bool TTrayIcon::available() {
  return QSystemTrayIcon::isSystemTrayAvailable();
}

void TTrayIcon::showWindow() {
  form_->showNormal();
  form_->raise();
  form_->activateWindow();
}

void TTrayIcon::showStatus() {
  const QList<int>& numbers = form_->activeNumbers();
  QStringList inEffect;
  TListView* list = form_->ListView1;
  for (int row = 0; row < list->count(); ++row) {
    const auto* item = static_cast<const TConfigItem*>(list->item(row));
    if (numbers.contains(item->record().id)) inEffect << item->text();
  }
  static const QIcon normal = images::applicationIcon();
  static const QIcon none = greyed(normal);
  icon_.setIcon(inEffect.isEmpty() ? none : normal);
  QString tip = QStringLiteral("Lanvane\n");
  if (!inEffect.isEmpty()) {
    tip += QStringLiteral("当前配置：") + inEffect.join(QStringLiteral("、"));
  } else {
    // A difference is known only when the check could tell.
    tip += QStringLiteral("无匹配配置");
    if (!form_->difference().isEmpty()) tip += QStringLiteral("\n") + form_->difference();
  }
  icon_.setToolTip(tip);
}

void TTrayIcon::rebuildMenu() {
  // What another process filed or deleted shows here as in the window's list.
  form_->refreshCatalogue();
  // Later, not now: the menu may be rebuilt from within one of its own entries (a switch lets
  // the event loop go on, and the menu can be opened again meanwhile).
  for (QAction* old : menu_.actions()) {
    menu_.removeAction(old);
    old->deleteLater();
  }
  TListView* list = form_->ListView1;
  list->finishFill();
  const QList<int>& numbers = form_->activeNumbers();
  for (int row = 0; row < list->count(); ++row) {
    const auto* item = static_cast<const TConfigItem*>(list->item(row));
    // The caption as typed: an "&" in it must not become a mnemonic.
    QString caption = item->text();
    caption.replace(u'&', QStringLiteral("&&"));
    QAction* pick = menu_.addAction(caption);
    pick->setCheckable(true);
    pick->setChecked(numbers.contains(item->record().id));
    pick->setEnabled(!form_->busy());
    connect(pick, &QAction::triggered, this, [this, pick, record = item->record()] {
      // The check mark is the machine's, not the click's: it follows once the switch is seen.
      pick->setChecked(form_->activeNumbers().contains(record.id));
      Guarded(
          [this, chosen = record] { form_->switchTo(chosen, TForm1::Report::Notifications); })();
    });
  }
  if (list->count() > 0) menu_.addSeparator();
  QAction* capture = menu_.addAction(QStringLiteral("获得当前配置…"));
  capture->setEnabled(!form_->busy());
  connect(capture, &QAction::triggered, this, Guarded([this] { form_->SpeedButton1Click(); }));
  connect(menu_.addAction(QStringLiteral("打开主窗口")), &QAction::triggered, this,
          &TTrayIcon::showWindow);
  QAction* atLogin = menu_.addAction(QStringLiteral("开机时启动"));
  atLogin->setCheckable(true);
  atLogin->setChecked(autostart::enabled());
  connect(atLogin, &QAction::toggled, this, [](bool on) {
    QString error;
    if (!autostart::setEnabled(on, &error)) ShowMessage(error);
  });
  menu_.addSeparator();
  connect(menu_.addAction(QStringLiteral("退出")), &QAction::triggered, form_,
          &TForm1::quitWhenDone);
}

namespace autostart {
namespace {

// Marks an entry as ours: one the user wrote by hand is never removed.
constexpr char kMarker[] = "X-Lanvane-Autostart=true";

// A desktop entry's string value: backslash and control characters escaped.
QString escaped(const QString& text) {
  QString out;
  for (const QChar c : text) {
    if (c == u'\\') {
      out += QStringLiteral("\\\\");
    } else if (c == u'\n') {
      out += QStringLiteral("\\n");
    } else if (c == u'\t') {
      out += QStringLiteral("\\t");
    } else if (c == u'\r') {
      out += QStringLiteral("\\r");
    } else {
      out += c;
    }
  }
  return out;
}

// One argument of an Exec line: quoted, with the characters that quoting reserves escaped, and
// "%" doubled (it introduces the launcher's field codes).
QString execArgument(const QString& argument) {
  QString quoted = QStringLiteral("\"");
  for (const QChar c : argument) {
    if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') quoted += u'\\';
    if (c == u'%') quoted += u'%';
    quoted += c;
  }
  return quoted + u'"';
}

}  // namespace

QString entryPath() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
         QStringLiteral("/autostart/lanvane.desktop");
}

QString entryText() {
  const QString program = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
  return QStringLiteral(
             "[Desktop Entry]\n"
             "Type=Application\n"
             "Name=Lanvane\n"
             "Name[zh_CN]=网络配置快速切换工具\n"
             "Comment=The panel icon of Lanvane\n"
             "Icon=lanvane\n"
             "Exec=") +
         escaped(execArgument(program)) + QStringLiteral(" --tray\n") + QStringLiteral("Path=") +
         escaped(QDir::currentPath()) + QStringLiteral("\nTerminal=false\nNoDisplay=true\n") +
         QString::fromLatin1(kMarker) + u'\n';
}

bool enabled() {
  QFile entry(entryPath());
  if (!entry.open(QIODevice::ReadOnly)) return false;
  return entry.readAll().contains(kMarker);
}

bool setEnabled(bool on, QString* error) {
  const QString path = entryPath();
  if (!on) {
    if (!enabled() || QFile::remove(path)) return true;
    *error = QStringLiteral("无法删除 ") + path;
    return false;
  }
  QDir().mkpath(QFileInfo(path).path());
  QSaveFile entry(path);
  if (entry.open(QIODevice::WriteOnly) && entry.write(entryText().toUtf8()) >= 0 &&
      entry.commit()) {
    return true;
  }
  *error = QStringLiteral("无法写入 ") + path + QStringLiteral("：") + entry.errorString();
  return false;
}

}  // namespace autostart
