// SPDX-License-Identifier: GPL-3.0-or-later
#include "FormsTest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <memory>

#include "catalogue/Common.h"
#include "forms/main.h"
#include "platform/CodePage.h"
#include "platform/ui/Text.h"

namespace formstest {

char* toString(const Box& box) {
  // Indexed by Box::Kind, so the order must match the enum: Error is 2 and picks "Error". A new
  // kind needs its name at the same position, or the index runs past the array.
  static const char* const kinds[] = {"Message", "Question", "Error", "Countdown"};
  // All three values go in with one arg() call, so a "%1" inside a caption or text is left as it
  // is. The result is a new[] array that the caller must delete[].
  return QTest::toString(
      QStringLiteral("%1[%2] %3").arg(QLatin1String(kinds[box.kind]), box.caption, box.text));
}

// Empty when there are no boxes.
QString describe(const std::vector<Box>& boxes) {
  QString text;
  for (const Box& box : boxes) {
    char* one = toString(box);
    text += QStringLiteral("unexpected box: ") + QString::fromUtf8(one) + u'\n';
    delete[] one;
  }
  return text;
}

ScriptedPresenter::ScriptedPresenter() {
  // Only the address is handed over, so the destructor has to take it back before the object is
  // gone.
  ui::setPresenter(this);
}
ScriptedPresenter::~ScriptedPresenter() {
  // Null, not the presenter there was before: use one ScriptedPresenter at a time.
  ui::setPresenter(nullptr);
}

void ScriptedPresenter::record(Box box) {
  // Stored before the hook runs, so takeShown() called from the hook already includes this box.
  shown_.push_back(box);
  // The hook is emptied before it is called. It therefore runs for one box only, and may itself
  // call whileShown() for the next one.
  if (auto look = std::exchange(look_, nullptr)) look(box);
}

void ScriptedPresenter::message(const QString& caption, const QString& text) {
  record({Box::Message, caption, text});
}

bool ScriptedPresenter::question(const QString& caption, const QString& text) {
  // Recorded before the queue is looked at, so a whileShown() hook can still queue the answer to
  // this very question.
  record({Box::Question, caption, text});
  // After answer(true) and answer(false), the first question gets Yes, the second No, and a third
  // lands here: its text is kept and it counts as No.
  if (answers_.empty()) {
    unexpected_ << text;
    return false;
  }
  const bool yes = answers_.front();
  answers_.pop_front();
  return yes;
}

void ScriptedPresenter::error(const QString& caption, const QString& text) {
  record({Box::Error, caption, text});
}

bool ScriptedPresenter::countdown(const QString& caption, const std::function<QString(int)>& text,
                                  int seconds, const std::function<bool()>& over) {
  // The text is asked for once, with the full time: for 30 seconds the record holds text(30), and
  // later ticks add nothing.
  record({Box::Countdown, caption, text(seconds)});
  // The qualified call reaches the base class; an unqualified one would call this override again
  // without end. Queued answers are not used here.
  return ui::Presenter::countdown(caption, text, seconds, over);
}

namespace {

// The stand-in network shell: logs its arguments beside its bin/, wherever it runs (a dump read
// through a pipe, the window's check of what is in effect, marked so), dumps a small script with
// a GBK comment and CR LF line ends, or the last script it ran, and fails on demand.
const char kNetsh[] = R"(#!/bin/bash
here=$(dirname "$0")/..
# The fingerprint of the network it is on: the file "fingerprint" in the workspace, when the test
# wrote one (it is not a check of what is in effect).
# Slow while the FIFO "slow-fingerprint" is there: it tells its process number in
# "fingerprint-pid", waits for a line through it (30 s at most), and marks "fingerprint-done".
if [ "$*" = "interface ip show fingerprint" ]; then
  if [ -p "$here/slow-fingerprint" ]; then
    echo $$ > "$here/fingerprint-pid.part" && mv "$here/fingerprint-pid.part" "$here/fingerprint-pid"
    read -r -t 30 _ <> "$here/slow-fingerprint"
    : > "$here/fingerprint-done"
  fi
  [ -e "$here/fingerprint" ] || exit 1
  exec cat "$here/fingerprint"
fi
# The network follows a switch: a script run whose "fingerprint.NAME" (NAME: the script's file
# name) the test wrote puts that fingerprint in place.
follow() {
  [ -e "$here/fingerprint.${1##*/}" ] || return 0
  cp "$here/fingerprint.${1##*/}" "$here/fingerprint.part" && mv "$here/fingerprint.part" "$here/fingerprint"
}
# A switch's plan (exec --plan FILE): nobody would be asked, unless the file "plan-asks" says
# otherwise (its text is the answer's last line). Logged apart, as the checks are.
if [ "$1" = exec ] && [ "$2" = --plan ]; then
  printf '%s (plan)\n' "$*" >> "$here/netsh.log"
  if [ -e "$here/plan-asks" ]; then cat "$here/plan-asks"; else echo "asks: nobody: nothing to change"; fi
  exit 0
fi
if [ "$1" = interface ] && [ -p /dev/stdout ]; then
  printf '%s (check)\n' "$*" >> "$here/netsh.log"
else
  printf '%s\n' "$*" >> "$here/netsh.log"
fi
# Held while the FIFO "hold-netsh" is there, until a line comes through it (20 s at most): a slow
# switch or capture. The window's checks are never held.
if [ -p "$here/hold-netsh" ] && { [ "$1" = exec ] || ! [ -p /dev/stdout ]; }; then
  read -r -t 20 _ <> "$here/hold-netsh"
fi
[ -e "$here/fail-netsh" ] && { cat "$here/fail-netsh" >&2; exit 1; }
[ -e "$here/warn-netsh" ] && cat "$here/warn-netsh" >&2
case "$1" in
  interface)
    if [ -e "$here/netsh-state" ]; then cat "$here/netsh-state"; else
    printf '# \271\244\327\367\r\npushd interface ip\r\nset address name="eth0" source=dhcp\r\npopd\r\n'; fi ;;
  exec)
    [ "$2" = --try ] || { cp "$2" "$here/netsh-state"; follow "$2"; exit 0; }
    rm -f "$here/netsh-before" "$here/fingerprint-before"
    [ -e "$here/netsh-state" ] && cp "$here/netsh-state" "$here/netsh-before"
    [ -e "$here/fingerprint" ] && cp "$here/fingerprint" "$here/fingerprint-before"
    cp "$4" "$here/netsh-state"
    follow "$4"
    echo "applied; answer \"yes\" within $3 s to keep it"
    read -r -t "$3" answer; got=$?
    [ "$answer" = yes ] && { echo kept; exit 0; }
    rm -f "$here/netsh-state"
    [ -e "$here/netsh-before" ] && cp "$here/netsh-before" "$here/netsh-state"
    [ -e "$here/fingerprint-before" ] && mv "$here/fingerprint-before" "$here/fingerprint"
    if [ $got -gt 128 ]; then why='no "yes" came in time'; else why='the input ended without "yes"'; fi
    echo "reverted: $why; the previous configuration is back"
    exit 1 ;;
esac
exit 0
)";

}  // namespace

// The initialisers save the old directory and variables before the body changes them, so the
// destructor can put them back even after the early return below.
Workspace::Workspace()
    : previous_(QDir::currentPath()),
      sshConnection_(qgetenv("SSH_CONNECTION")),
      xrdpSession_(qgetenv("XRDP_SESSION")),
      display_(qgetenv("DISPLAY")) {
  for (const char* name : {"SSH_CONNECTION", "XRDP_SESSION", "DISPLAY"}) qunsetenv(name);
  // Without a temporary directory path() is empty, and the paths below would start at the file
  // system's root. Tests ask valid() first.
  if (!dir_.isValid()) return;
  QDir(dir_.path()).mkpath(QStringLiteral("config"));
  QDir(dir_.path()).mkpath(QStringLiteral("bin"));
  QFile netsh(dir_.path() + QStringLiteral("/bin/netsh"));
  if (netsh.open(QIODevice::WriteOnly)) {
    netsh.write(kNetsh);
    // Closed before it can be run: Linux may refuse to execute a file that is still open for
    // writing.
    netsh.close();
    netsh.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  QDir::setCurrent(dir_.path());
  // The script finds the workspace as the parent of its own directory, so it has to sit directly
  // in bin/.
  setNetshDirectory((dir_.path() + QStringLiteral("/bin")).toStdString());
}

Workspace::~Workspace() {
  setNetshDirectory({});
  // Left before dir_ is destroyed, which happens after this body: the process would otherwise
  // stand in a directory that has been removed.
  QDir::setCurrent(previous_);
  for (const auto& [name, value] :
       {std::pair{"SSH_CONNECTION", sshConnection_}, std::pair{"XRDP_SESSION", xrdpSession_},
        std::pair{"DISPLAY", display_}}) {
    // qgetenv() gives an empty array both for an unset variable and for an empty one, so one that
    // was set but empty comes back unset.
    if (value.isEmpty()) {
      qunsetenv(name);
    } else {
      qputenv(name, value);
    }
  }
}

// Also empty after a trial was put back when nothing had been applied before it, as the script
// then removes the file.
QByteArray Workspace::netshState() const {
  QFile file(dir_.path() + QStringLiteral("/netsh-state"));
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void Workspace::writeCatalogue(const QStringList& lines) const {
  QFile file(dir_.path() + QStringLiteral("/config/config.ini"));
  // Opening for writing truncates, so each call replaces the whole catalogue, and an empty list
  // leaves an empty file.
  if (!file.open(QIODevice::WriteOnly)) return;
  for (const QString& line : lines) {
    // The file is not opened in text mode, so the line end is added by hand: "a=1" becomes five
    // bytes, the last two CR and LF.
    const std::string bytes = toCp936(line) + "\r\n";
    file.write(bytes.data(), static_cast<qint64>(bytes.size()));
  }
}

QStringList Workspace::catalogue() const {
  QFile file(dir_.path() + QStringLiteral("/config/config.ini"));
  if (!file.open(QIODevice::ReadOnly)) return {};
  const QByteArray bytes = file.readAll();
  QString text = fromCp936(std::string_view(bytes.constData(), bytes.size()));
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  // Drops the empty piece after the last line end, and blank lines between entries too: "a", a
  // blank line and "b" come back as two lines.
  return text.split(u'\n', Qt::SkipEmptyParts);
}

void Workspace::writeDump(const QString& name, const std::string& bytes) const {
  QFile file(dir_.path() + QStringLiteral("/config/") + name);
  // The bytes go in as given, with no encoding and no line ends added, so a test can write any
  // code page.
  if (file.open(QIODevice::WriteOnly)) file.write(bytes.data(), static_cast<qint64>(bytes.size()));
}

bool Workspace::exists(const QString& relative) const {
  return QFile::exists(dir_.path() + u'/' + relative);
}

QStringList Workspace::netshCalls() const {
  QStringList calls = allNetshCalls();
  // The script puts these marks at the end of the line: "interface ip dump (check)" is dropped,
  // "exec FILE" stays. Fingerprint looks need no filter, as the script answers them before it
  // logs.
  calls.removeIf([](const QString& call) {
    return call.endsWith(QLatin1String(" (check)")) || call.endsWith(QLatin1String(" (plan)"));
  });
  return calls;
}

int Workspace::checks() const {
  const QStringList calls = allNetshCalls();
  return static_cast<int>(std::count_if(calls.begin(), calls.end(), [](const QString& call) {
    return call.endsWith(QLatin1String(" (check)"));
  }));
}

QStringList Workspace::allNetshCalls() const {
  QFile file(dir_.path() + QStringLiteral("/netsh.log"));
  // No log file means that nothing has been logged yet.
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

void Workspace::setNetshFails(bool fails, const QByteArray& reason) const {
  const QString flag = dir_.path() + QStringLiteral("/fail-netsh");
  if (fails) {
    QFile file(flag);
    // The script tests whether the file exists, not what it holds, so an empty reason fails too.
    // It looks after the hold, so a flag set while a run is held still counts for that run. Plans
    // and fingerprint looks end earlier and are not affected.
    if (file.open(QIODevice::WriteOnly)) file.write(reason);
  } else {
    QFile::remove(flag);
  }
}

void Workspace::holdNetsh(bool hold) const {
  const QByteArray fifo = QFile::encodeName(dir_.path() + QStringLiteral("/hold-netsh"));
  if (hold) {
    // It must be a FIFO, since the script ignores an ordinary file of this name. If one is there
    // already, the call fails and leaves it in place.
    mkfifo(fifo.constData(), 0600);
  } else {
    // Removes only the name. A run already waiting keeps its FIFO open and can no longer be
    // reached by path, so call releaseNetsh() first.
    unlink(fifo.constData());
  }
}

void Workspace::releaseNetsh() const {
  QFile fifo(dir_.path() + QStringLiteral("/hold-netsh"));
  if (fifo.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) fifo.write("go\n");
}

void Workspace::setNetshWarns(const QByteArray& warnings) const {
  const QString flag = dir_.path() + QStringLiteral("/warn-netsh");
  QFile::remove(flag);
  QFile file(flag);
  // The empty test comes first, because opening would create the file again. A failing run exits
  // before it gets to the warnings.
  if (!warnings.isEmpty() && file.open(QIODevice::WriteOnly)) file.write(warnings);
}

bool NotificationServer::serve() {
  bus_ = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("server"));
  // The object is registered before the name is taken, so whoever sees the name finds the object
  // answering. The chain stops at the first failure, such as a name that already has an owner.
  return bus_.isConnected() &&
         bus_.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this,
                             QDBusConnection::ExportAllSlots) &&
         bus_.registerService(QStringLiteral("org.freedesktop.Notifications"));
}

void NotificationServer::clear() {
  shown.clear();
  numbers.clear();
  withAction.clear();
  senders.clear();
  timeouts.clear();
  closed.clear();
  // A setting rather than a record, but reset as well: a test that wants markup sets it after
  // clear().
  markup = false;
}

bool NotificationServer::press(uint id) {
  QDBusMessage pressed = QDBusMessage::createSignal(
      QStringLiteral("/org/freedesktop/Notifications"),
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("ActionInvoked"));
  // The signal carries the number as an unsigned integer and then the action's key. Notify records
  // only the label, so the key is spelled out here.
  pressed << id << QStringLiteral("lanvane-do");
  // True means that the message was queued, not that the program has handled it; a test has to
  // wait for the effect.
  return bus_.send(pressed);
}

uint NotificationServer::Notify(const QString& app, uint /*replaces*/, const QString& /*icon*/,
                                const QString& summary, const QString& body,
                                const QStringList& actions, const QVariantMap& /*hints*/,
                                int timeout) {
  // Every call adds one entry to senders, timeouts, shown and numbers, so one index means the same
  // notification in all four. timeoutOf() depends on that.
  senders << app;
  timeouts << timeout;
  // Actions come as key and label in turn, so two strings are one button: "A", "B" and {"k", "Go"}
  // give "A | B [Go]".
  shown << summary + QStringLiteral(" | ") + body +
               (actions.size() == 2 ? QStringLiteral(" [") + actions[1] + u']' : QString());
  // Counts from 1, as 0 is not a valid notification number. The number to replace is ignored, so a
  // replacement gets a new one too.
  numbers << ++last_;
  if (actions.size() == 2) withAction << last_;
  return last_;
}

QStringList NotificationServer::GetCapabilities() {
  if (markup) return {QStringLiteral("body"), QStringLiteral("body-markup")};
  return {QStringLiteral("body")};
}

void NotificationServer::CloseNotification(uint id) {
  // Only noted: no signal tells the program that the notification has closed.
  closed << id;
}

QStringList captions(const QListWidget* list) {
  QStringList result;
  for (int row = 0; row < list->count(); ++row) result << list->item(row)->text();
  return result;
}

// The cast is unchecked, so every item of the list must be a TConfigItem.
QList<int> markers(const QListWidget* list) {
  QList<int> result;
  for (int row = 0; row < list->count(); ++row)
    result << static_cast<const TConfigItem*>(list->item(row))->ImageIndex();
  return result;
}

QListWidgetItem* itemCaptioned(const QListWidget* list, const QString& caption) {
  // With equal captions the first match is taken; with none the result is null.
  const QList<QListWidgetItem*> found = list->findItems(caption, Qt::MatchExactly);
  return found.isEmpty() ? nullptr : found.first();
}

QPoint centreOf(const QListWidget* list, const QListWidgetItem* item) {
  // For an item scrolled out of view the point lies outside the viewport, and a click there misses
  // it.
  return list->visualItemRect(item).center();
}

QPoint emptySpot(const QListWidget* list) {
  const QRect area = list->viewport()->rect();
  // A viewport of 100 by 80 gives (97, 77). The spot is free only while the items do not reach the
  // bottom right corner.
  return {area.right() - 2, area.bottom() - 2};
}

void typeText(QWidget* widget, const QString& text) {
  // Goes by UTF-16 unit, so a character outside the basic plane arrives as two events.
  for (const QChar character : text)
    QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(character), Qt::NoModifier);
}

void click(QListWidget* list, QPoint where) {
  // A scroll area gets its mouse events on the viewport, not on the list itself.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, where);
}

void doubleClick(QListWidget* list, QPoint where) {
  // The sequence the window system delivers: press, release, double click, release.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, where);
  QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, where);
  QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, where);
}

void rightClick(QListWidget* list, QPoint where) {
  QWidget* viewport = list->viewport();
  QTest::mouseClick(viewport, Qt::RightButton, {}, where);
  // Carries the screen position as well, which a handler needs to place a menu.
  QContextMenuEvent menu(QContextMenuEvent::Mouse, where, viewport->mapToGlobal(where));
  // Delivered before notify() returns, so the event can live on the stack.
  QApplication::instance()->notify(viewport, &menu);
}

// Construct it before the call that shows the box, since that call returns only once the box is
// closed.
WhenModal::WhenModal(std::function<void(QWidget*)> step, int backupMs) : step_(std::move(step)) {
  poll_.setInterval(10);
  QObject::connect(&poll_, &QTimer::timeout, [this] {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr) return;
    // Stopped first, because the step may run an event loop of its own, in which another tick
    // would start it again.
    poll_.stop();
    ran_ = true;
    step_(modal);
  });
  poll_.start();
  backup_.setSingleShot(true);
  QObject::connect(&backup_, &QTimer::timeout, [] {
    // Closing one modal widget can uncover another behind it, so up to ten are closed in a row.
    for (int tries = 0; tries < 10; ++tries) {
      if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
    }
  });
  // Runs from construction and is not stopped by the step, so it also ends a box that the step
  // left open.
  backup_.start(backupMs);
}

}  // namespace formstest
