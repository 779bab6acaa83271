// SPDX-License-Identifier: GPL-3.0-or-later
#include "forms/Tray.h"

#include <unistd.h>

#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QHash>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QToolButton>
#include <algorithm>
#include <cerrno>
#include <string>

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

// Changes of the list and the marking come in bursts (a catalogue listed again, a switch's
// check): the menu follows once a burst is over.
constexpr int kUpdateMs = 50;

}  // namespace

// One configuration as the menu lists it.
struct TTrayIcon::Pick {
  int id;
  QString caption;
  std::shared_ptr<const _NetConfig> record;
};

TTrayIcon::TTrayIcon(TForm1* form)
    : QObject(form), form_(form), icon_(form), recogniser_(new TNetworkRecogniser(form)) {
  // A StatusNotifier host shows the application's name as the item's title and id.
  QCoreApplication::setApplicationName(QStringLiteral("Lanvane"));
  // The network the machine is on is learnt now; a change of it later is suggested.
  connect(form_, &TForm1::machineSettled, recogniser_, &TNetworkRecogniser::look);
  recogniser_->look();
  icon_.setContextMenu(&menu_);
  update_.setSingleShot(true);
  update_.setInterval(kUpdateMs);
  connect(&update_, &QTimer::timeout, this, &TTrayIcon::updateMenu);
  // The list is what the menu shows: its items come and go when the catalogue changes (a capture,
  // a delete, another process's change seen by the window's watch).
  QAbstractItemModel* model = form_->ListView1->model();
  const auto later = [this] { update_.start(); };
  connect(model, &QAbstractItemModel::rowsInserted, this, later);
  connect(model, &QAbstractItemModel::rowsRemoved, this, later);
  connect(model, &QAbstractItemModel::modelReset, this, later);
  connect(model, &QAbstractItemModel::layoutChanged, this, later);
  connect(form_, &TForm1::activeChanged, this, &TTrayIcon::activeChanged);
  // The capture button is disabled exactly while a switch or a capture runs.
  form_->SpeedButton1->installEventFilter(this);
  // A left click shows the window, as panel icons do.
  connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick) showWindow();
  });
  updateMenu();
  showStatus();
  icon_.show();
}

TTrayIcon::~TTrayIcon() {
  menu_.clear();
  for (QMenu* submenu : submenus_) delete submenu;
}

bool TTrayIcon::available() {
  return QSystemTrayIcon::isSystemTrayAvailable();
}

bool TTrayIcon::eventFilter(QObject* watched, QEvent* event) {
  // At once: a pick right after a switch has ended must not find its entry still disabled.
  if (event->type() == QEvent::EnabledChange && built_) updateStates();
  return QObject::eventFilter(watched, event);
}

void TTrayIcon::showWindow() {
  form_->showNormal();
  form_->raise();
  form_->activateWindow();
}

void TTrayIcon::activeChanged() {
  // Latest first: those in effect now go to the front, in list order.
  const QList<int>& numbers = form_->activeNumbers();
  for (auto it = numbers.rbegin(); it != numbers.rend(); ++it) {
    recent_.removeAll(*it);
    recent_.prepend(*it);
  }
  // Numbers of configurations deleted since are skipped when the menu is made: a few spare.
  while (recent_.size() > 4 * kTopMost) recent_.removeLast();
  showStatus();
  update_.start();
}

void TTrayIcon::showStatus() {
  const QList<int>& numbers = form_->activeNumbers();
  QStringList inEffect;
  TListView* list = form_->ListView1;
  if (!numbers.isEmpty()) {
    for (int row = 0; row < list->count(); ++row) {
      const auto* item = static_cast<const TConfigItem*>(list->item(row));
      if (numbers.contains(item->record().id)) inEffect << item->text();
    }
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

QString TTrayIcon::entryText(const QString& title, const QFontMetrics& metrics) {
  QString text = title;
  // Most titles are short: only a long one is measured.
  if (text.size() > kTitleChars) {
    const int width = metrics.horizontalAdvance(QChar(0x56FD)) * kTitleChars;
    text = metrics.elidedText(text, Qt::ElideMiddle, width);
  }
  // The caption as typed: an "&" in it must not become a mnemonic.
  text.replace(u'&', QStringLiteral("&&"));
  return text;
}

void TTrayIcon::updateMenu() {
  update_.stop();
  TListView* list = form_->ListView1;
  // While the window shows, its list fills a batch at a time: the menu follows when it is full.
  if (list->filling() && form_->isVisible()) {
    update_.start();
    return;
  }
  list->finishFill();
  std::vector<Pick> all;
  all.reserve(static_cast<size_t>(list->count()));
  for (int row = 0; row < list->count(); ++row) {
    const auto* item = static_cast<const TConfigItem*>(list->item(row));
    all.push_back({item->record().id, item->text(), item->sharedRecord()});
  }
  std::vector<const Pick*> top;
  if (all.size() > static_cast<size_t>(kFlatMost)) {
    QHash<int, const Pick*> byId;
    byId.reserve(static_cast<qsizetype>(all.size()));
    for (const Pick& pick : all) byId.insert(pick.id, &pick);
    const auto add = [&](int id) {
      const Pick* pick = byId.value(id);
      if (pick && top.size() < static_cast<size_t>(kTopMost) &&
          std::find(top.begin(), top.end(), pick) == top.end()) {
        top.push_back(pick);
      }
    };
    for (const Pick& pick : all)
      if (form_->activeNumbers().contains(pick.id)) add(pick.id);
    for (const int id : recent_) add(id);
  }
  std::vector<std::pair<int, QString>> shape;
  shape.reserve(all.size());
  for (const Pick& pick : all) shape.emplace_back(pick.id, pick.caption);
  std::vector<std::pair<int, QString>> topShape;
  for (const Pick* pick : top) topShape.emplace_back(pick->id, pick->caption);
  if (!built_ || shape != shape_) {
    rebuild(all);
    shape_ = std::move(shape);
    built_ = true;
    topShape_.clear();
  }
  // A switch changes only what comes first: the submenus stay as they are.
  if (topShape != topShape_) {
    rebuildTop(top);
    topShape_ = std::move(topShape);
  }
  updateStates();
}

void TTrayIcon::updateStates() {
  const QList<int>& numbers = form_->activeNumbers();
  // Setting what an entry has already changes nothing, and tells the panel nothing.
  for (const auto& [action, id] : picks_) action->setChecked(numbers.contains(id));
  for (const auto& [action, id] : topPicks_) action->setChecked(numbers.contains(id));
  const bool free = !form_->busy();
  for (QAction* action : gated_) action->setEnabled(free);
  for (const auto& [action, id] : topPicks_) action->setEnabled(free);
  if (atLogin_) {
    const QSignalBlocker quiet(atLogin_);
    atLogin_->setChecked(autostart::enabled());
  }
}

QAction* TTrayIcon::makePick(QMenu& menu, const Pick& pick) {
  auto* action = new QAction(entryText(pick.caption, menu.fontMetrics()), &menu);
  action->setCheckable(true);
  connect(action, &QAction::triggered, this, [this, action, record = pick.record] {
    // The check mark is the machine's, not the click's: it follows once the switch is seen.
    action->setChecked(form_->activeNumbers().contains(record->id));
    Guarded([this, chosen = *record] { form_->switchTo(chosen, TForm1::Report::Notifications); })();
  });
  return action;
}

// Submenus for all[begin, end): at most kGroupMost of them, each holding at most kGroupMost
// entries or submenus of its own, split evenly.
QMenu* TTrayIcon::addGroups(QMenu& menu, const std::vector<Pick>& all, size_t begin, size_t end) {
  const size_t size = end - begin;
  const size_t most = static_cast<size_t>(kGroupMost);
  if (size <= most) {
    for (size_t at = begin; at < end; ++at) {
      QAction* action = makePick(menu, all[at]);
      menu.addAction(action);
      picks_.emplace_back(action, all[at].id);
    }
    return &menu;
  }
  const size_t parts = std::min(most, (size + most - 1) / most);
  for (size_t part = 0; part < parts; ++part) {
    const size_t from = begin + size * part / parts;
    const size_t to = begin + size * (part + 1) / parts;
    const QFontMetrics& metrics = menu.fontMetrics();
    // Named by its first and last title, each given half the width.
    const int half = metrics.horizontalAdvance(QChar(0x56FD)) * kTitleChars / 2;
    const auto shortened = [&](const QString& title) {
      QString text = metrics.elidedText(title, Qt::ElideMiddle, half);
      return text.replace(u'&', QStringLiteral("&&"));
    };
    auto* group = new QMenu(shortened(all[from].caption) + QStringLiteral(" – ") +
                            shortened(all[to - 1].caption));
    submenus_.push_back(group);
    addGroups(*group, all, from, to);
    menu.addMenu(group);
    if (&menu == &menu_) gated_ << group->menuAction();
  }
  return &menu;
}

void TTrayIcon::rebuildTop(const std::vector<const Pick*>& top) {
  for (QAction* old : topActions_) {
    menu_.removeAction(old);
    old->deleteLater();
  }
  topActions_.clear();
  topPicks_.clear();
  if (top.empty()) return;
  QAction* before = menu_.actions().value(0);
  for (const Pick* pick : top) {
    QAction* action = makePick(menu_, *pick);
    menu_.insertAction(before, action);
    topActions_ << action;
    topPicks_.emplace_back(action, pick->id);
  }
  auto* separator = new QAction(&menu_);
  separator->setSeparator(true);
  menu_.insertAction(before, separator);
  topActions_ << separator;
}

void TTrayIcon::rebuild(const std::vector<Pick>& all) {
  // Later, not now: the menu may be rebuilt from within one of its own entries (a switch lets
  // the event loop go on, and the menu can be opened again meanwhile).
  for (QAction* old : menu_.actions()) {
    menu_.removeAction(old);
    if (old->menu() == nullptr) old->deleteLater();
  }
  for (QMenu* submenu : submenus_) submenu->deleteLater();
  submenus_.clear();
  picks_.clear();
  gated_.clear();
  topActions_.clear();
  topPicks_.clear();
  if (all.size() <= static_cast<size_t>(kFlatMost)) {
    for (const Pick& pick : all) {
      QAction* action = makePick(menu_, pick);
      menu_.addAction(action);
      picks_.emplace_back(action, pick.id);
      gated_ << action;
    }
  } else {
    addGroups(menu_, all, 0, all.size());
  }
  if (!all.empty()) menu_.addSeparator();
  QAction* capture = menu_.addAction(translated("获得当前配置…"));
  gated_ << capture;
  connect(capture, &QAction::triggered, this, Guarded([this] { form_->SpeedButton1Click(); }));
  connect(menu_.addAction(translated("打开主窗口")), &QAction::triggered, this,
          &TTrayIcon::showWindow);
  atLogin_ = menu_.addAction(translated("开机时启动"));
  atLogin_->setCheckable(true);
  connect(atLogin_, &QAction::toggled, this, [this](bool on) {
    QString error;
    if (!autostart::setEnabled(on, &error)) ShowMessage(error);
    // The mark says what is on disk, whichever way it went.
    const QSignalBlocker quiet(atLogin_);
    atLogin_->setChecked(autostart::enabled());
  });
  menu_.addSeparator();
  connect(menu_.addAction(translated("退出")), &QAction::triggered, form_, &TForm1::quitWhenDone);
}

namespace autostart {
namespace {

// Marks an entry as ours: one the user wrote by hand is never removed.
constexpr char kMarker[] = "X-Lanvane-Autostart=true";

// A desktop entry's string value: backslash and control characters escaped.
QByteArray escaped(const QByteArray& text) {
  QByteArray out;
  for (const char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Why an entry could not name `name` exactly; empty when it can. Its values are UTF-8 text.
// Beyond the desktop entry's own rules, systemd's autostart generator (which turns the entry
// into a user service) copies a "%" of Path= unescaped into WorkingDirectory=, where it is a
// specifier, and reads the program in Exec= without undoing "%%" and with C escapes: such names
// would start elsewhere or not at all.
QString unwritable(const QByteArray& name, bool program) {
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = utf8(name);
  if (utf8.hasError()) return translated("的名字不是 UTF-8 文本");
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return translated("的名字含有控制字符");
    if (c == '%') return translated("的名字含有「%」");
    if (program && c == '\\') return translated("的名字含有「\\」");
  }
  return {};
}

// The running program and the current directory, as the system names them (bytes: a name that
// is not UTF-8 would not survive a QString).
QByteArray runningProgram() {
  std::string path(4096, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
  if (length <= 0 || static_cast<size_t>(length) >= path.size())
    return QFile::encodeName(QCoreApplication::applicationFilePath());
  return QByteArray(path.data(), static_cast<qsizetype>(length));
}

QByteArray currentDirectory() {
  std::string path(4096, '\0');
  while (::getcwd(path.data(), path.size()) == nullptr) {
    if (errno != ERANGE) return {};
    path.resize(path.size() * 2);
  }
  return QByteArray(path.c_str());
}

}  // namespace

QByteArray execArgument(const QByteArray& argument) {
  // Quoted, with the four characters that quoting reserves escaped, and "%" doubled (it
  // introduces the launcher's field codes); the string escapes of the value come on top.
  QByteArray quoted = "\"";
  for (const char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  return quoted + '"';
}

QString entryPath() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
         QStringLiteral("/autostart/lanvane.desktop");
}

QByteArray entryText(const QByteArray& program, const QByteArray& directory, QString* error) {
  const auto refuse = [error](const QString& what, const QByteArray& name, const QString& why) {
    // One pass over the sentence: a "%1" in the name stays as it is.
    *error = translated("无法设置开机时启动：%1「%2」%3，启动条目无法准确写出它。")
                 .arg(what, QString::fromUtf8(name), why);
    return QByteArray();
  };
  if (directory.isEmpty() || directory[0] != '/')
    return refuse(translated("当前目录"), directory, translated("无法确定"));
  if (const QString why = unwritable(directory, false); !why.isEmpty())
    return refuse(translated("当前目录"), directory, why);
  if (program.isEmpty() || program[0] != '/')
    return refuse(translated("程序"), program, translated("无法确定"));
  if (const QString why = unwritable(program, true); !why.isEmpty())
    return refuse(translated("程序"), program, why);
  return QByteArray(
             "[Desktop Entry]\n"
             "Type=Application\n"
             "Name=Lanvane\n"
             "Name[zh_CN]=网络配置快速切换工具\n"
             "Comment=The panel icon of Lanvane\n"
             "Icon=lanvane\n"
             "Exec=") +
         escaped(execArgument(program)) + " --tray\nPath=" + escaped(directory) +
         "\nTerminal=false\nNoDisplay=true\n" + kMarker + '\n';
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
  const QByteArray text = entryText(runningProgram(), currentDirectory(), error);
  if (text.isEmpty()) return false;
  QDir().mkpath(QFileInfo(path).path());
  QSaveFile entry(path);
  if (entry.open(QIODevice::WriteOnly) && entry.write(text) == text.size() && entry.commit())
    return true;
  *error = QStringLiteral("无法写入 ") + path + QStringLiteral("：") + entry.errorString();
  return false;
}

}  // namespace autostart
