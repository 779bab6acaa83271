// SPDX-License-Identifier: GPL-3.0-or-later
// Notifications shown by a real notification server (dunst, on the private session bus and
// display of in-tray.sh): a hostile configuration title and network-shell line arrive as text,
// never as markup that the server would render (dunst turns <img> into its alt text and keeps an
// <a>'s address to open).
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include "FormsTest.h"
#include "platform/ui/Notify.h"

using namespace formstest;

namespace {

// What dunstctl says of the notifications it has shown and closed, latest first.
QJsonArray history(const QString& dunstctl) {
  QProcess close;
  close.start(dunstctl, {QStringLiteral("close-all")});
  close.waitForFinished(10000);
  QProcess list;
  list.start(dunstctl, {QStringLiteral("history")});
  if (!list.waitForFinished(10000)) return {};
  const QJsonObject reply = QJsonDocument::fromJson(list.readAllStandardOutput()).object();
  return reply.value(QStringLiteral("data")).toArray().at(0).toArray();
}

QString field(const QJsonValue& notification, const char* name) {
  return notification.toObject()
      .value(QLatin1String(name))
      .toObject()
      .value(QStringLiteral("data"))
      .toString();
}

}  // namespace

class TestNotify : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanupTestCase();
  void hostileTitlesAndLinesArriveAsText();
  void aWithdrawnNotificationCloses();

 private:
  QProcess dunst_;
  QString dunstctl_;
};

void TestNotify::initTestCase() {
  const QString dunst = QStandardPaths::findExecutable(QStringLiteral("dunst"));
  dunstctl_ = QStandardPaths::findExecutable(QStringLiteral("dunstctl"));
  if (dunst.isEmpty() || dunstctl_.isEmpty()) QSKIP("dunst is not installed (scripts/deps)");
  if (qEnvironmentVariableIsEmpty("DISPLAY")) QSKIP("no display: run under in-tray.sh");
  dunst_.start(dunst, {});
  QTRY_VERIFY_WITH_TIMEOUT(QDBusConnection::sessionBus().interface()->isServiceRegistered(
                               QStringLiteral("org.freedesktop.Notifications")),
                           20000);
}

void TestNotify::cleanupTestCase() {
  dunst_.terminate();
  dunst_.waitForFinished(10000);
}

void TestNotify::hostileTitlesAndLinesArriveAsText() {
  ScriptedPresenter boxes;
  const QString summary = QStringLiteral("切换到「<a href=\"http://192.0.2.1/\">家</a>」不成功");
  const QString body = QStringLiteral(
      "系统错误，请以后再试！\n\nnetsh: <img src=\"file:///etc/passwd\" alt=\"pw\"> & "
      "<a href=\"http://192.0.2.1/x\">here</a>");
  Notify(summary, body);
  QJsonArray shown;
  QTRY_VERIFY_WITH_TIMEOUT(!(shown = history(dunstctl_)).isEmpty(), 10000);
  QCOMPARE(field(shown.at(0), "appname"), QStringLiteral("Lanvane"));
  QCOMPARE(field(shown.at(0), "summary"), summary);
  // What the server lays out: the markup of its own format around our text, every "<" and "&"
  // of ours escaped, so the image and the link show as the characters they are.
  const QString laidOut = field(shown.at(0), "message");
  QVERIFY2(laidOut.contains(body.toHtmlEscaped()), qPrintable(laidOut));
  QVERIFY2(!laidOut.contains(QStringLiteral("<img")) && !laidOut.contains(QStringLiteral("<a ")),
           qPrintable(laidOut));
  QVERIFY(boxes.takeShown().empty());
}

void TestNotify::aWithdrawnNotificationCloses() {
  ScriptedPresenter boxes;
  const auto displayed = [this] {
    QProcess count;
    count.start(dunstctl_, {QStringLiteral("count"), QStringLiteral("displayed")});
    count.waitForFinished(10000);
    return count.readAllStandardOutput().trimmed().toInt();
  };
  QTRY_COMPARE(displayed(), 0);
  bool pressed = false;
  const NotificationId id =
      NotifyWithAction(QStringLiteral("已识别「办公室」网络，切换？"), QString(),
                       QStringLiteral("切换"), [&pressed] { pressed = true; });
  QTRY_COMPARE_WITH_TIMEOUT(displayed(), 1, 10000);
  CloseNotification(id);
  QTRY_COMPARE_WITH_TIMEOUT(displayed(), 0, 10000);
  // Withdrawn before it was sent: never shown (the server's history, where what it showed
  // goes, has nothing more).
  const auto shownSoFar = [this] {
    QProcess count;
    count.start(dunstctl_, {QStringLiteral("count"), QStringLiteral("history")});
    count.waitForFinished(10000);
    return count.readAllStandardOutput().trimmed().toInt();
  };
  const int before = shownSoFar();
  const NotificationId early =
      NotifyWithAction(QStringLiteral("已识别「家」网络，切换？"), QString(),
                       QStringLiteral("切换"), [&pressed] { pressed = true; });
  CloseNotification(early);
  QTest::qWait(1000);
  QCOMPARE(displayed(), 0);
  QCOMPARE(shownSoFar(), before);
  QVERIFY(!pressed);
  QVERIFY(boxes.takeShown().empty());
}

LANVANE_TEST_MAIN(TestNotify)
#include "tst_notify.moc"
