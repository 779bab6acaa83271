// SPDX-License-Identifier: GPL-3.0-or-later
// What the window tests share: a scripted presenter for the boxes, a fresh working directory
// with a small catalogue and a stand-in network shell, and helpers that drive real events.
#pragma once

#include <QDBusConnection>
#include <QListWidget>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVariantMap>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/ui/Application.h"
#include "platform/ui/Dialogs.h"

class QWidget;

namespace formstest {

// One box the program showed.
struct Box {
  enum Kind { Message, Question, Error, Countdown } kind;
  QString caption;
  QString text;
  bool operator==(const Box&) const = default;
};
char* toString(const Box& box);  // for QCOMPARE
// The boxes, one a line, for failure messages.
QString describe(const std::vector<Box>& boxes);

// Answers questions from a queue and records every box. A question with no answer queued is
// unexpected: it is answered No and reported by takeUnexpected().
class ScriptedPresenter : public ui::Presenter {
 public:
  ScriptedPresenter();
  ~ScriptedPresenter() override;

  void answer(bool yes) { answers_.push_back(yes); }
  // Runs while the next box is up (to look at the windows behind it).
  void whileShown(std::function<void(const Box&)> look) { look_ = std::move(look); }
  // The boxes shown since the last call.
  std::vector<Box> takeShown() { return std::exchange(shown_, {}); }
  QStringList takeUnexpected() { return std::exchange(unexpected_, {}); }
  int answersLeft() const { return static_cast<int>(answers_.size()); }

  void message(const QString& caption, const QString& text) override;
  bool question(const QString& caption, const QString& text) override;
  void error(const QString& caption, const QString& text) override;
  // Recorded with its first text, then shown for real: its time runs out unless the test presses
  // its button.
  bool countdown(const QString& caption, const std::function<QString(int)>& text, int seconds,
                 const std::function<bool()>& over) override;

 private:
  void record(Box box);
  std::deque<bool> answers_;
  std::vector<Box> shown_;
  QStringList unexpected_;
  std::function<void(const Box&)> look_;
};

// A fresh current directory with config/, a stand-in netsh and its log. The stand-in writes a
// small dump on "interface ip dump" (after an exec, the script it ran, as if applied) and logs
// every call to netsh.log; it fails when the file "fail-netsh" exists in the workspace, with
// that file's text as its reason, and writes "warn-netsh" as its warnings when it succeeds.
// "exec --try SECONDS FILE" waits for "yes" as netsh does and else puts the state back.
// "interface ip show fingerprint" prints the workspace's file "fingerprint" (fails without one);
// an exec of a script NAME puts "fingerprint.NAME" in its place when there is one (the network
// follows the switch; a trial put back puts the one before back), and while the FIFO
// "slow-fingerprint" is there the look waits on it (see the script). The
// workspace is a local session: SSH_CONNECTION, XRDP_SESSION and DISPLAY are unset while it
// lives.
class Workspace {
 public:
  Workspace();
  ~Workspace();
  bool valid() const { return dir_.isValid(); }
  QString path() const { return dir_.path(); }
  std::string pathBytes() const { return dir_.path().toStdString(); }

  // Writes config/config.ini from UTF-8 lines, encoded in code page 936 with CR LF.
  void writeCatalogue(const QStringList& lines) const;
  // The catalogue file decoded, lines without their ends.
  QStringList catalogue() const;
  // Writes `bytes` into config/<name>.
  void writeDump(const QString& name, const std::string& bytes) const;
  bool exists(const QString& relative) const;
  // The stand-in's calls so far, one per line, without the window's checks of what is in effect
  // and the plans of switches.
  QStringList netshCalls() const;
  // The window's checks of what is in effect so far (dumps read through a pipe).
  int checks() const;
  // Makes the stand-in fail, writing `reason` to its standard error, or succeed again.
  void setNetshFails(bool fails, const QByteArray& reason = {}) const;
  // While held, the stand-in's exec and capture wait for releaseNetsh() (20 s at most), which
  // lets the one waiting go on.
  void holdNetsh(bool hold) const;
  void releaseNetsh() const;
  // Makes the stand-in write `warnings` to its standard error when it succeeds.
  void setNetshWarns(const QByteArray& warnings) const;
  // The script the stand-in holds as applied (empty before any exec).
  QByteArray netshState() const;

 private:
  QStringList allNetshCalls() const;
  QTemporaryDir dir_;
  QString previous_;
  QByteArray sshConnection_;
  QByteArray xrdpSession_;
  QByteArray display_;
};

// org.freedesktop.Notifications, served by the test itself on a connection of its own to the
// session bus, recording what it is asked.
class NotificationServer : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  QStringList shown;       // "summary | body", and " [button]" when it has one
  QList<uint> numbers;     // the number each was given (never one given before)
  QList<uint> withAction;  // the numbers of those with a button
  QStringList senders;     // the application names
  QList<int> timeouts;     // the expire timeouts asked for, in order
  QList<uint> closed;      // the numbers CloseNotification was asked for, in order
  bool markup = false;     // whether it says that it renders markup in bodies

  // Registers the object and takes the service's name on a connection of its own: the program
  // reaches it through the bus daemon.
  bool serve();
  QDBusConnection& bus() { return bus_; }
  // Forgets what it recorded (the numbers go on).
  void clear();
  // Says, as a server does, that the button of notification `id` was pressed.
  bool press(uint id);
  // The expire timeout asked for the notification numbered `number`.
  int timeoutOf(uint number) const { return timeouts.value(numbers.indexOf(number)); }

 public slots:
  uint Notify(const QString& app, uint replaces, const QString& icon, const QString& summary,
              const QString& body, const QStringList& actions, const QVariantMap& hints,
              int timeout);
  QStringList GetCapabilities();
  void CloseNotification(uint id);

 private:
  QDBusConnection bus_{QString()};
  uint last_ = 0;
};

// The captions of the list, top to bottom.
QStringList captions(const QListWidget* list);
// The ImageList1 index each item shows, in list order.
QList<int> markers(const QListWidget* list);
QListWidgetItem* itemCaptioned(const QListWidget* list, const QString& caption);
// The centre of an item in the viewport's coordinates.
QPoint centreOf(const QListWidget* list, const QListWidgetItem* item);
// A point in the list's viewport where there is no item.
QPoint emptySpot(const QListWidget* list);

// Types `text` into `widget` one key event per character (Chinese too, as an input method
// delivers it).
void typeText(QWidget* widget, const QString& text);

// Real mouse sequences on the list's viewport.
void click(QListWidget* list, QPoint where);
void doubleClick(QListWidget* list, QPoint where);
// Right button press and release, then the context menu event the window system sends.
void rightClick(QListWidget* list, QPoint where);

// While it lives: runs `step` with the modal widget once one is up (polling the event loop), and
// closes every modal widget still up after `backupMs`, so that a broken test fails instead of
// hanging. ran() tells whether `step` ran.
class WhenModal {
 public:
  explicit WhenModal(std::function<void(QWidget*)> step, int backupMs = 10000);
  bool ran() const { return ran_; }

 private:
  std::function<void(QWidget*)> step_;
  QTimer poll_;
  QTimer backup_;
  bool ran_ = false;
};

}  // namespace formstest

// A test main that runs the test object under our application object, so that exceptions leaving
// event handlers reach the exception display as in the program.
#define LANVANE_TEST_MAIN(TestObject)                \
  int main(int argc, char** argv) {                  \
    TApplication application(argc, argv);            \
    application.setAttribute(Qt::AA_Use96Dpi, true); \
    TestObject test;                                 \
    return QTest::qExec(&test, argc, argv);          \
  }
