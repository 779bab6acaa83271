// SPDX-License-Identifier: GPL-3.0-or-later
// The platform's boxes: the application title, the exception display's text, the real Qt boxes,
// and the application object that shows exceptions leaving event handlers.
#include <QApplication>
#include <QDialogButtonBox>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "FormsTest.h"
#include "platform/SysUtils.h"
#include "platform/ui/Application.h"
#include "platform/ui/Dialogs.h"

using namespace formstest;

namespace {

// What a real box looked like while it was up.
struct Seen {
  QString caption;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QStringList buttons;
  QString defaultButton;
  int width = 0;
};

// Copies everything out, because the box is gone by the time the test compares.
Seen look(QMessageBox* box) {
  Seen seen{box->windowTitle(), box->text(), box->icon(), {}, {}, box->width()};
  // The ampersand only marks the shortcut letter: "&OK" is noted as "OK". text() returns a copy,
  // so the button keeps its own.
  for (QAbstractButton* button : box->buttons()) seen.buttons << button->text().remove(u'&');
  // Stays empty when the box has no default button.
  if (box->defaultButton()) seen.defaultButton = box->defaultButton()->text().remove(u'&');
  return seen;
}

// The visible message box, modal or not.
QMessageBox* visibleBox() {
  // Goes through all top-level widgets, because activeModalWidget() does not find a box that is
  // not modal.
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) return box;
  }
  return nullptr;
}

// An object whose event handler throws: ours on one event, a foreign object on another.
class Thrower : public QObject {
 public:
  static constexpr QEvent::Type kOurs = QEvent::User;
  static constexpr QEvent::Type kForeign = static_cast<QEvent::Type>(QEvent::User + 1);
  // Counts every event that arrives, including those that throw, as it is raised before the throw.
  int handled = 0;

 protected:
  bool event(QEvent* event) override {
    ++handled;
    if (event->type() == kOurs) throw EFOpenError("Cannot open file /x/y");
    // An int has no message to show, which is the case the last test checks with an empty text.
    if (event->type() == kForeign) throw 42;
    return QObject::event(event);
  }
};

}  // namespace

// Boxes block the call that shows them, so each test arranges its answer on a timer before it
// opens one. The last test alone uses a ScriptedPresenter; the others see real Qt boxes.
class TestBoxes : public QObject {
  Q_OBJECT

 private slots:
  void applicationTitleFromTheExecutableName_data();
  void applicationTitleFromTheExecutableName();
  void exceptionTextGetsAPeriodAfterAByteAboveIt_data();
  void exceptionTextGetsAPeriodAfterAByteAboveIt();
  void realExceptionDisplayHasAStopIconAndOneOk();
  void realMessageHasNoIconAndClosesOnEscape();
  void realCountdownsButtonReadsOkAsItsTextAsks();
  void realQuestionLeavesOtherWindowsUsableAndDefaultsToYes();
  void closingTheLastWindowEndsAnOpenQuestionWithNo();
  void exceptionsLeavingHandlersAreShownAndTheProgramGoesOn();
};

void TestBoxes::applicationTitleFromTheExecutableName_data() {
  QTest::addColumn<QString>("path");
  QTest::addColumn<QString>("title");
  QTest::newRow("plain") << "/usr/bin/lanvane"
                         << "lanvane";
  // The directory goes, the name is cut to "LanVane", the first letter stays and the rest is
  // lowered: "Lanvane".
  QTest::newRow("first kept, rest lowered") << "/opt/LanVane.Exe"
                                            << "Lanvane";
  // The dot in the directory must not count: only "Net.Config.bin" is cut, at its first dot.
  QTest::newRow("cut at the first dot") << "/a.b/Net.Config.bin"
                                        << "Net";
  QTest::newRow("no directory") << "X"
                                << "X";
}

void TestBoxes::applicationTitleFromTheExecutableName() {
  QFETCH(QString, path);
  QFETCH(QString, title);
  QCOMPARE(ui::applicationTitle(path), title);
}

// The rows pin one rule: a period is added when the last byte is greater than the period's own,
// 0x2E. The exclamation mark (0x21) and the closing parenthesis (0x29) are below it and get none;
// the question mark (0x3F) is above it and does, giving "Why?.".
void TestBoxes::exceptionTextGetsAPeriodAfterAByteAboveIt_data() {
  QTest::addColumn<QByteArray>("message");
  QTest::addColumn<QString>("shown");
  QTest::newRow("letter") << QByteArray("'abc' is not a valid integer value")
                          << "'abc' is not a valid integer value.";
  QTest::newRow("period") << QByteArray("Done.") << "Done.";
  QTest::newRow("exclamation") << QByteArray("Failed!") << "Failed!";
  QTest::newRow("parenthesis") << QByteArray("Error (5)") << "Error (5)";
  QTest::newRow("question mark") << QByteArray("Why?") << "Why?.";
  // There is no last byte to compare, so nothing is added.
  QTest::newRow("empty") << QByteArray() << "";
  QTest::newRow("code page 936") << QByteArray("\xcd\xf8\xc2\xe7") << "网络.";
  // Bytes that form valid UTF-8 must be read as such, not as code page 936 like the row before.
  QTest::newRow("UTF-8 path") << QByteArray("Cannot open file /home/\xe5\xae\xb6/x.txt")
                              << "Cannot open file /home/家/x.txt.";
}

void TestBoxes::exceptionTextGetsAPeriodAfterAByteAboveIt() {
  QFETCH(QByteArray, message);
  QFETCH(QString, shown);
  QCOMPARE(ui::exceptionText(std::string_view(message.constData(), message.size())), shown);
}

void TestBoxes::realExceptionDisplayHasAStopIconAndOneOk() {
  Seen seen;
  WhenModal answer([&](QWidget* modal) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    // Another modal widget leaves seen empty, so the comparisons fail, and the helper's backup
    // closes it.
    if (box == nullptr) return;
    seen = look(box);
    QTest::keyClick(box, Qt::Key_Return);
  });
  ShowException(EConvertError("'abc' is not a valid integer value"));
  QVERIFY(answer.ran());
  QCOMPARE(seen.caption, ui::applicationTitle());
  QCOMPARE(seen.text, QStringLiteral("'abc' is not a valid integer value."));
  QCOMPARE(seen.icon, QMessageBox::Critical);
  QCOMPARE(seen.buttons, QStringList{QStringLiteral("确定")});  // Qt's own "OK", translated
}

void TestBoxes::realMessageHasNoIconAndClosesOnEscape() {
  Seen seen;
  WhenModal answer([&](QWidget* modal) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    if (box == nullptr) return;
    seen = look(box);
    // Escape works although there is no Cancel, because QMessageBox treats a lone button as its
    // escape button.
    QTest::keyClick(box, Qt::Key_Escape);
  });
  ShowMessage(QStringLiteral("切换成功！"));
  QVERIFY(answer.ran());
  QCOMPARE(seen.caption, ui::applicationTitle());
  QCOMPARE(seen.text, QStringLiteral("切换成功！"));
  QCOMPARE(seen.icon, QMessageBox::NoIcon);
  QCOMPARE(seen.buttons, QStringList{QStringLiteral("确定")});  // Qt's own "OK", translated
  // As narrow as its short text, the window manager would have no room for the caption.
  QVERIFY2(seen.width >= 240, qPrintable(QString::number(seen.width)));
}

void TestBoxes::realCountdownsButtonReadsOkAsItsTextAsks() {
  Seen seen;
  WhenModal answer([&](QWidget* modal) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    if (box == nullptr) return;
    seen = look(box);
    QTest::keyClick(box, Qt::Key_Return);
  });
  // The last function never reports an end, so only the key or the time can close the box. The
  // helper's backup comes after 10 s, well before the 30 s are up.
  const bool kept = CountdownMessage(
      [](int left) { return QStringLiteral("请在 %1 秒内按 OK 保留这个配置。").arg(left); }, 30,
      [] { return false; });
  QVERIFY(answer.ran());
  QVERIFY(kept);
  QCOMPARE(seen.text, QStringLiteral("请在 30 秒内按 OK 保留这个配置。"));
  // Not translated as in the boxes above, because the text tells the user to press OK.
  QCOMPARE(seen.buttons, QStringList{QStringLiteral("OK")});
  QVERIFY2(seen.width >= 240, qPrintable(QString::number(seen.width)));
}

void TestBoxes::realQuestionLeavesOtherWindowsUsableAndDefaultsToYes() {
  QWidget other;
  other.show();
  QVERIFY(QTest::qWaitForWindowExposed(&other));
  // Each key gets a box of its own: Return takes the default button and must give IDYES, Escape
  // must give IDNO.
  for (const auto& [key, expected] : {std::pair{Qt::Key_Return, IDYES}, {Qt::Key_Escape, IDNO}}) {
    Seen seen;
    bool otherUsable = false;
    bool asked = false;
    QTimer poll;
    // WhenModal would not see this box, as it waits for a modal widget. The key is copied into the
    // lambda because a structured binding is not an ordinary variable to capture.
    QObject::connect(&poll, &QTimer::timeout, [&, key = key] {
      QMessageBox* box = visibleBox();
      if (box == nullptr) return;
      poll.stop();
      asked = true;
      seen = look(box);
      // Has to be read while the box is up; after it closes, the other window would be usable in
      // any case.
      otherUsable = QApplication::activeModalWidget() == nullptr && other.isEnabled();
      QTest::keyClick(box, key);
    });
    poll.start(10);
    QTimer backup;
    backup.setSingleShot(true);
    QObject::connect(&backup, &QTimer::timeout, [] {
      // Ends a question the key did not close, so that a broken box fails the test instead of
      // hanging it.
      if (QMessageBox* box = visibleBox()) box->done(QMessageBox::No);
    });
    backup.start(10000);
    const int answer = MessageBoxA(nullptr, QStringLiteral("是否要将网络配置切换到 [家] ？"),
                                   QStringLiteral("配置切换确认"), MB_YESNO);
    // Shows that the box was found and inspected, so the values in seen come from it.
    QVERIFY(asked);
    QCOMPARE(answer, expected);
    QCOMPARE(seen.caption, QStringLiteral("配置切换确认"));
    QCOMPARE(seen.icon, QMessageBox::NoIcon);
    QCOMPARE(seen.buttons.size(), 2);
    QCOMPARE(seen.defaultButton, QStringLiteral("是(Y)"));  // "&Yes"
    QVERIFY(otherUsable);
  }
}

void TestBoxes::closingTheLastWindowEndsAnOpenQuestionWithNo() {
  // The question has no owner, so the main window can be closed while it is up. That ends the
  // program: the question goes away unanswered instead of keeping the program alive and able to
  // switch after the user left.
  QWidget window;
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  int answer = 0;
  bool boxGone = false;
  // Runs once exec() below has started, so the question's own loop is nested in the program's main
  // loop, as in real use.
  QTimer::singleShot(0, [&] {
    answer = MessageBoxA(nullptr, QStringLiteral("是否要将网络配置切换到 [家] ？"),
                         QStringLiteral("配置切换确认"), MB_YESNO);
    // Looked at as soon as the call returns, so a box left on the screen is noticed.
    boxGone = visibleBox() == nullptr;
  });
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (visibleBox() == nullptr) return;
    // Stopped before the window closes, so that no later tick closes it a second time.
    poll.stop();
    window.close();
  });
  poll.start(10);
  // Should the program not end, the question is answered Yes, which the checks below catch.
  QTimer backup;
  backup.setSingleShot(true);
  QObject::connect(&backup, &QTimer::timeout, [] {
    if (QMessageBox* box = visibleBox()) box->done(QMessageBox::Yes);
  });
  backup.start(5000);
  // Returns only after the nested question has returned too, so answer and boxGone are set by
  // then.
  QApplication::exec();
  QCOMPARE(answer, IDNO);
  QVERIFY(boxGone);
}

void TestBoxes::exceptionsLeavingHandlersAreShownAndTheProgramGoesOn() {
  // Takes the place of the real boxes, so the exceptions are recorded and nothing waits for a key.
  ScriptedPresenter boxes;
  Thrower thrower;
  // Through the event loop, as window events arrive: each is shown and the loop goes on.
  QCoreApplication::postEvent(&thrower, new QEvent(Thrower::kOurs));
  // Posted events of equal priority arrive in the order they were posted, which fixes the order of
  // the two boxes. The queue deletes them, so they come from new.
  QCoreApplication::postEvent(&thrower, new QEvent(Thrower::kForeign));
  // Does not throw: its arrival shows that the loop survived both exceptions.
  QCoreApplication::postEvent(&thrower, new QEvent(QEvent::None));
  // Runs the event loop until the count is 3 or the time is up.
  QTRY_COMPARE(thrower.handled, 3);
  const std::vector<Box> shown = boxes.takeShown();
  // Three events but two boxes, as the harmless one shows none.
  QCOMPARE(shown.size(), size_t(2));
  QCOMPARE(shown[0],
           (Box{Box::Error, ui::applicationTitle(), QStringLiteral("Cannot open file /x/y.")}));
  QCOMPARE(shown[1], (Box{Box::Error, ui::applicationTitle(), QString()}));
}

LANVANE_TEST_MAIN(TestBoxes)
#include "tst_boxes.moc"
