// SPDX-License-Identifier: GPL-3.0-or-later
// The main window's commands and its two dialogs: apply on double click, view and delete from the
// popup, capture through the capture dialog.
#include <QAction>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <algorithm>
#include <memory>
#include <optional>

#include "FormsTest.h"
#include "forms/main.h"
#include "forms/refresh.h"
#include "forms/view.h"
#include "support/IniCalls.h"

using namespace formstest;

namespace {

// Records Label1's caption and visibility at every paint, with the number of network-shell calls
// made so far, to show what the user saw before the window blocked.
class PaintLog : public QObject {
 public:
  // Watches the label from outside through an event filter, so the window under test needs no hook
  // of its own. Both pointers are borrowed, and the log must be created before the action whose
  // painting it is to record.
  PaintLog(QLabel* label, const Workspace* workspace) : label_(label), workspace_(workspace) {
    label->installEventFilter(this);
  }
  // Hands over the entries and leaves the log empty, so a second call returns just the paints
  // since the first.
  QStringList take() { return std::exchange(log_, {}); }

 protected:
  // The filter sees the paint event before the label does, and pairs the text about to be drawn
  // with the number of calls made by then. A label painted with a switch announced and no script
  // run yet gives "正在切换配置.. after 0 calls".
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == label_ && event->type() == QEvent::Paint && label_->isVisible())
      log_ << QStringLiteral("%1 after %2 calls")
                  .arg(label_->text())
                  .arg(workspace_->netshCalls().size());
    // False passes the event on; true would swallow the paint and the label would stay blank.
    return false;
  }

 private:
  QLabel* label_;
  const Workspace* workspace_;
  QStringList log_;
};

// A catalogue longer than what the window lists before it is shown, filed out of caption order:
// key n is titled "c" and five digits of a permutation of the keys, and every thousandth key also
// "c00499", so that equal captions straddle the end of the first items.
struct LongCatalogue {
  // Beyond the first items this leaves two full batches and a rest of three, so filling has to go
  // on past one batch and also has to end on an incomplete one.
  static constexpr int kSize = TForm1::kFirstItems + 2 * TListView::kFillBatch + 3;
  QStringList lines{QStringLiteral("[CONFFILELIST]")};
  // Captions and keys in list order: by caption, equal captions in filed order.
  QList<QPair<QString, int>> listed;

  // Builds the two catalogue sections and the expected order in one pass over the keys, so that
  // the lines written to disk and the rows expected in the list cannot drift apart.
  LongCatalogue() {
    QStringList titles{QStringLiteral("[CONFTITLELIST]")};
    for (int n = 0; n < kSize; ++n) {
      // Multiplying by a prime modulo kSize visits each residue once as long as kSize is no
      // multiple of 7919. The LL suffix does the product in 64 bits. Keys 999, 1999 and so on are
      // taken out of the permutation and all get 499.
      const int shuffled = n % 1000 == 999 ? 499 : static_cast<int>(n * 7919LL % kSize);
      // Zero padding to five digits makes text order agree with number order: 7 becomes "c00007"
      // and sorts before "c00012". Without it "c12" would come before "c7".
      const QString caption = QStringLiteral("c%1").arg(shuffled, 5, 10, QLatin1Char('0'));
      // One arg() call fills both places of %1, so key 12 gives "12=netconfig12.txt".
      lines << QStringLiteral("%1=netconfig%1.txt").arg(n);
      titles << QStringLiteral("%1=%2").arg(n).arg(caption);
      listed.append({caption, n});
    }
    lines << titles;
    // The pairs were appended by rising key, and a stable sort keeps that order among equal
    // captions: of the "c00499" rows, key 999 comes before key 1999. A plain std::sort could swap
    // them and make the expectation arbitrary.
    std::stable_sort(listed.begin(), listed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
};

// What the list holds, as LongCatalogue::listed does.
QList<QPair<QString, int>> listedOf(const QListWidget* list) {
  // The cast is unchecked and relies on the list holding nothing but TConfigItem. Reading the key
  // from the record as well as the caption from the item tells rows with equal captions apart.
  QList<QPair<QString, int>> rows;
  for (int row = 0; row < list->count(); ++row) {
    const auto* item = static_cast<const TConfigItem*>(list->item(row));
    rows.append({item->text(), item->record().id});
  }
  return rows;
}

// A dump that the stand-in network shell reports as in effect until it runs a script.
constexpr char kDumpInEffect[] =
    "# home\npushd interface ip\nset address name=\"eth0\" source=dhcp\npopd\n";

// Key 1 is left out on purpose of the numbering: the list must cope with a gap, and a new
// configuration takes its key from count, here 3, rather than filling the hole.
const QStringList kCatalogue{
    "[GLOBAL]",         "count=3",         "[CONFFILELIST]", "0=netconfig0.txt",
    "2=netconfig2.txt", "[CONFTITLELIST]", "0=办公室",       "2=家"};

}  // namespace

class TestCommands : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  void applyAsksAndSwitches();
  void applyFailureKeepsTheRedLabelUntilTheNextSwitch();
  void applyShowsNetshsReasonBelowTheFixedText_data();
  void applyShowsNetshsReasonBelowTheFixedText();
  void applyDoesNothingOnNoOrOnEmptySpace();
  void applyOfARefusedDumpNameEndsWithTheFailureLabel();
  void applyOutlivesDeletingTheItemWhileAsking();
  void windowAnswersWhileASwitchRunsAndClosesOnlyAfterIt();
  void captureRunsWhileTheDialogAnswersAndCannotBeLeft();
  void earlyFailuresNameThePathAndTheCause_data();
  void earlyFailuresNameThePathAndTheCause();
  void remoteSwitchComesBackUnlessConfirmedInTime_data();
  void remoteSwitchComesBackUnlessConfirmedInTime();
  void deleteRemovesWithoutQuestionDownToAnEmptyList();
  void viewShowsTheWholeDumpDecoded();
  void viewShowsAnAmpersandOfTheTitle();
  void viewOfAMissingDumpShowsTheOpenError_data();
  void viewOfAMissingDumpShowsTheOpenError();
  void captureListsTheNewConfigurationInOrder();
  void captureAcceptsBlankAndRepeatedTitles();
  void enterInTheTitlePressesOk();
  void captureRefusesAnEmptyTitleAndReportsFailure();
  void captureWriteFailureIsShownAndTheDialogStaysOpen();
  void activeMarkerFollowsSwitchesAndCaptures();
  void markingAndListFollowWhatOthersChange();
  void longCatalogueListsInOrderWhateverHappensWhileItFills_data();
  void longCatalogueListsInOrderWhateverHappensWhileItFills();
  void itemsMadeAfterACheckShowWhatItFound();

 private:
  // Creates and shows the window, and returns null when it is not exposed in time. Tests prepare
  // files before this call when the window is to find them at its start, and after it when they
  // are to change under a running window.
  TForm1* open();
  // Opens the popup on `item` and clicks `entry` in it.
  void popupEntry(QListWidgetItem* item, QAction* entry);
  // Clicks the capture button and, in the dialog, types `title` and clicks OK (and Cancel when the
  // dialog stayed open).
  void capture(const QString& title, bool* dialogClosed);

  // Declared in order of dependence: members are destroyed in reverse, so the window goes before
  // the presenter and the workspace it works with. cleanup resets them in the same order.
  std::unique_ptr<Workspace> workspace_;
  std::unique_ptr<ScriptedPresenter> boxes_;
  std::unique_ptr<TForm1> form_;
};

// The window is not made here, because several tests first replace the catalogue, the dumps or the
// environment. The one-word dumps are enough for most tests; those that compare configurations
// write real scripts over them.
void TestCommands::init() {
  workspace_ = std::make_unique<Workspace>();
  QVERIFY(workspace_->valid());
  workspace_->writeCatalogue(kCatalogue);
  workspace_->writeDump(QStringLiteral("netconfig0.txt"), "office\r\n");
  workspace_->writeDump(QStringLiteral("netconfig2.txt"), "home\r\n");
  boxes_ = std::make_unique<ScriptedPresenter>();
}

// Besides tearing down, this is the last check of each test: a box shown but not taken, a question
// without a prepared answer, or an answer nobody asked for fails it. A test must therefore call
// takeShown for the boxes it expects.
void TestCommands::cleanup() {
  // The window goes first, so that the two global dialog pointers are compared after anything it
  // owned is gone.
  form_.reset();
  QCOMPARE(OKBottomDlg1, nullptr);
  QCOMPARE(OKBottomDlg2, nullptr);
  const std::vector<Box> leftOver = boxes_->takeShown();
  QVERIFY2(leftOver.empty(), qPrintable(describe(leftOver)));
  QCOMPARE(boxes_->takeUnexpected(), QStringList());
  QCOMPARE(boxes_->answersLeft(), 0);
  boxes_.reset();
  workspace_.reset();
}

// The wait matters because the tests send mouse events to positions in the list, which need a
// window that is really on the screen.
TForm1* TestCommands::open() {
  form_ = std::make_unique<TForm1>();
  form_->show();
  if (!QTest::qWaitForWindowExposed(form_.get())) return nullptr;
  return form_.get();
}

// A null item means a right click on empty space. A failed check in here returns from this helper
// alone, not from the calling test. Where the entry opens a modal dialog, the caller must have its
// WhenModal ready beforehand, since the dialog runs inside the final click.
void TestCommands::popupEntry(QListWidgetItem* item, QAction* entry) {
  TListView* list = form_->ListView1;
  rightClick(list, item ? centreOf(list, item) : emptySpot(list));
  QMenu* menu = form_->PopupMenu1;
  // The entry's rectangle is asked for once the menu is on screen, so the click lands where the
  // entry is drawn.
  QVERIFY(QTest::qWaitForWindowExposed(menu));
  QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(entry).center());
}

// The plain successful switch: question, announcement, script, message. The double click returns
// when all of this is over, which is why the answer is queued before it and the results are read
// right after it.
void TestCommands::applyAsksAndSwitches() {
  TForm1* form = open();
  QVERIFY(form);
  PaintLog paints(form->Label1, workspace_.get());
  TListView* list = form->ListView1;
  boxes_->answer(true);
  doubleClick(list, centreOf(list, itemCaptioned(list, QStringLiteral("家"))));

  QCOMPARE(workspace_->netshCalls(), QStringList{"exec config/netconfig2.txt"});
  const std::vector<Box> shown = boxes_->takeShown();
  QCOMPARE(shown.size(), size_t(2));
  QCOMPARE(shown[0], (Box{Box::Question, QStringLiteral("配置切换确认"),
                          QStringLiteral("是否要将网络配置切换到 [家] ？")}));
  QCOMPARE(shown[1], (Box{Box::Message, ui::applicationTitle(), QStringLiteral("切换成功！")}));
  // Painted before the network shell ran; hidden once the message was closed.
  QCOMPARE(paints.take().value(0), QStringLiteral("正在切换配置.. after 0 calls"));
  // Success leaves no label behind, in contrast to a failed switch, whose label stays.
  QVERIFY(form->Label1->isHidden());
  // Rows in caption order are 办公室 and 家, so {0, 1} puts the marker on the second, the row that was
  // double clicked.
  QCOMPARE(markers(list), (QList<int>{0, 1}));
}

// Two switches of the same item, the first failing and the second succeeding, show that the
// label's state after a failure does not leak into the next run.
void TestCommands::applyFailureKeepsTheRedLabelUntilTheNextSwitch() {
  TForm1* form = open();
  QVERIFY(form);
  TListView* list = form->ListView1;
  // The point is worked out once and used for both double clicks, which holds because a switch
  // neither adds nor moves rows.
  const QPoint office = centreOf(list, itemCaptioned(list, QStringLiteral("办公室")));
  workspace_->setNetshFails(true);
  boxes_->answer(true);
  doubleClick(list, office);
  const std::vector<Box> shown = boxes_->takeShown();
  QCOMPARE(shown.size(), size_t(2));
  QCOMPARE(shown[1],
           (Box{Box::Message, ui::applicationTitle(), QStringLiteral("系统错误，请以后再试！")}));
  QVERIFY(form->Label1->isVisible());
  QCOMPARE(form->Label1->text(), QStringLiteral("切换不成功!"));

  // The next switch announces itself again, and success hides the label after its message.
  workspace_->setNetshFails(false);
  // Installed after the failed switch, so the first entry belongs to the second one. The expected
  // "after 1 calls" counts the failed run, which is recorded like any other.
  PaintLog paints(form->Label1, workspace_.get());
  boxes_->answer(true);
  QString labelDuringMessage;
  // The hooks are nested because two boxes follow each other: the outer one runs during the
  // question and sets the inner one, which then runs during the result message. The label can be
  // read just there, since it is hidden as soon as that message is closed.
  boxes_->whileShown([&](const Box&) {
    boxes_->whileShown([&](const Box&) {
      labelDuringMessage = form->Label1->isVisible() ? form->Label1->text() : QString();
    });
  });
  doubleClick(list, office);
  QCOMPARE(boxes_->takeShown().size(), size_t(2));
  QCOMPARE(paints.take().value(0), QStringLiteral("正在切换配置.. after 1 calls"));
  // The label ends in an ASCII exclamation mark and the message box in a full-width one. They are
  // different strings, so one constant would not serve for both.
  QCOMPARE(labelDuringMessage, QStringLiteral("切换成功!"));
  QVERIFY(form->Label1->isHidden());
  QCOMPARE(workspace_->netshCalls(),
           (QStringList{"exec config/netconfig0.txt", "exec config/netconfig0.txt"}));
}

// Each row sets one environment variable that makes the session count as remote: an ssh
// connection, a remote desktop, or an X display with a host before the colon. The rows also vary
// whether the user confirms in time.
void TestCommands::remoteSwitchComesBackUnlessConfirmedInTime_data() {
  QTest::addColumn<QByteArray>("variable");
  QTest::addColumn<QByteArray>("value");
  QTest::addColumn<bool>("pressOk");
  QTest::newRow("ssh, OK pressed")
      << QByteArray("SSH_CONNECTION") << QByteArray("192.0.2.7 50022 192.0.2.1 22") << true;
  QTest::newRow("ssh, not confirmed")
      << QByteArray("SSH_CONNECTION") << QByteArray("192.0.2.7 50022 192.0.2.1 22") << false;
  QTest::newRow("remote desktop, not confirmed")
      << QByteArray("XRDP_SESSION") << QByteArray("1") << false;
  QTest::newRow("display on another host, OK pressed")
      << QByteArray("DISPLAY") << QByteArray("192.0.2.7:10.0") << true;
}

// A switch made over the network could cut the user off, so it runs on trial: the previous
// configuration returns unless OK is pressed before the countdown ends.
void TestCommands::remoteSwitchComesBackUnlessConfirmedInTime() {
  QFETCH(QByteArray, variable);
  QFETCH(QByteArray, value);
  QFETCH(bool, pressOk);
  TForm1* form = open();
  QVERIFY(form);
  // Set after the window has opened and still effective, because the session is judged when a
  // switch starts and not once at start-up.
  qputenv(variable.constData(), value);
  // One second keeps the unconfirmed rows short. The same number must turn up in the command as
  // "--try 1" and in the text of the countdown.
  form->trialSeconds = 1;
  TListView* list = form->ListView1;
  const QByteArray before = workspace_->netshState();
  // The countdown box is a real one: pressed, or left to run out.
  bool okShown = false;
  // The watcher exists just in the rows that press OK. In the others the optional stays empty,
  // nobody touches the box, and it has to close by itself.
  std::optional<WhenModal> press;
  if (pressOk) {
    press.emplace([&](QWidget* modal) {
      auto* box = qobject_cast<QMessageBox*>(modal);
      okShown = box && box->button(QMessageBox::Ok);
      if (okShown) QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
    });
  }
  // This answers the question alone; the countdown is recorded by the presenter but shown as a
  // real message box.
  boxes_->answer(true);
  doubleClick(list, centreOf(list, itemCaptioned(list, QStringLiteral("家"))));

  QCOMPARE(workspace_->netshCalls(), QStringList{"exec --try 1 config/netconfig2.txt"});
  const std::vector<Box> shown = boxes_->takeShown();
  // Question and countdown make two boxes. A countdown that runs out adds a third, the message
  // that the former configuration is back.
  QCOMPARE(shown.size(), size_t(pressOk ? 2 : 3));
  QCOMPARE(shown[1],
           (Box{Box::Countdown, ui::applicationTitle(),
                QStringLiteral(
                    "切换成功！\n\n请在 1 秒内按 OK 保留这个配置，否则将恢复切换前的网络配置。")}));
  if (pressOk) {
    QVERIFY(okShown);
    QCOMPARE(workspace_->netshState(), QByteArray("home\r\n"));
    QVERIFY(form->Label1->isHidden());
  } else {
    QCOMPARE(shown[2], (Box{Box::Message, ui::applicationTitle(),
                            QStringLiteral("没有及时确认，已恢复切换前的网络配置。")}));
    // Compared with the state read before the switch, so this shows a real return and not just a
    // message claiming one.
    QCOMPARE(workspace_->netshState(), before);
    QCOMPARE(form->Label1->text(), QStringLiteral("切换不成功!"));
    QVERIFY(form->Label1->isVisible());
  }
}

// Each row gives what the network shell prints and the whole text the box must then show: a fixed
// sentence, and below it, after an empty line, the shell's own words if there are any.
void TestCommands::applyShowsNetshsReasonBelowTheFixedText_data() {
  QTest::addColumn<bool>("fails");
  QTest::addColumn<QByteArray>("netshSays");
  QTest::addColumn<QString>("shown");
  QTest::newRow("a refused script")
      << true
      << QByteArray(
             "config/netconfig2.txt:3: unknown interface \"eth9\"\n"
             "config/netconfig2.txt:5: bad mask\n")
      << QStringLiteral(
             "系统错误，请以后再试！\n\nconfig/netconfig2.txt:3: unknown interface "
             "\"eth9\"\nconfig/netconfig2.txt:5: bad mask");
  QTest::newRow("a failure without a word")
      << true << QByteArray() << QStringLiteral("系统错误，请以后再试！");
  QTest::newRow("a switch with a warning")
      << false << QByteArray("netsh: warning: \"wl0\" is down\n")
      << QStringLiteral("切换成功！\n\nnetsh: warning: \"wl0\" is down");
  // Bounded: the last eight lines, whole (the box wraps them); code page 936 text decoded.
  QByteArray many;
  for (int line = 1; line <= 12; ++line) many += "line " + QByteArray::number(line) + "\n\n";
  // 25 characters twelve times make a line of 300, which must come through uncut. It ends in a
  // space, and the expected text is trimmed because trailing blanks are removed.
  const QByteArray words = QByteArray("the words of a long line ").repeated(12);
  many += words + "\n\xcd\xf8\xc2\xe7\n";
  QString tail;
  for (int line = 7; line <= 12; ++line) tail += QStringLiteral("line %1\n").arg(line);
  QTest::newRow("a long story") << true << many
                                << QStringLiteral("系统错误，请以后再试！\n\n") + tail +
                                       QString::fromLatin1(words.trimmed()) +
                                       QStringLiteral("\n网络");
  // polkit's answers, in plain words that say nothing was changed, above netsh's whole line.
  const QByteArray front = "netsh: not authorized to change the network: ";
  const QByteArray noAgent =
      front +
      "no authentication agent is running to ask for the password (one comes with the desktop "
      "session; on a text console, run netsh from a terminal that polkit can use); nothing was "
      "changed";
  QTest::newRow("the password dialog dismissed")
      << true << front + "the request for a password was dismissed; nothing was changed\n"
      << QStringLiteral("没有权限更改网络：询问密码的对话框被关掉了。网络配置没有改变。\n\n") +
             QString::fromLatin1(front) +
             QStringLiteral("the request for a password was dismissed; nothing was changed");
  // The refusal stands on the second line here, so the whole output has to be searched for it and
  // not just its beginning. The line before it is still shown.
  QTest::newRow("polkit refused") << true
                                  << "netsh: applying config/netconfig2.txt\n" + front +
                                         "polkit refused; nothing was changed\n"
                                  << QStringLiteral(
                                         "没有权限更改网络：系统拒绝了（密码不对，或者这个用户不能"
                                         "更改网络）。网络配置没有改变。"
                                         "\n\nnetsh: applying config/netconfig2.txt\n") +
                                         QString::fromLatin1(front) +
                                         QStringLiteral("polkit refused; nothing was changed");
  QTest::newRow("no agent to ask")
      << true << noAgent + "\n"
      << QStringLiteral(
             "没有权限更改网络：没有可以询问密码的认证程序在运行（它随桌面会话启动）。"
             "网络配置没有改变。\n\n") +
             QString::fromLatin1(noAgent);
  // Only netsh's own line at the start of a line is a refusal.
  QTest::newRow("a title that reads like a refusal")
      << true << "config/netconfig2.txt:1: unknown interface \"" + front + "polkit refused\"\n"
      << QStringLiteral("系统错误，请以后再试！\n\nconfig/netconfig2.txt:1: unknown interface \"") +
             QString::fromLatin1(front) + QStringLiteral("polkit refused\"");
}

// The fixed sentence depends on whether the shell failed, not on whether it printed something: a
// warning from a successful run appears below the success text.
void TestCommands::applyShowsNetshsReasonBelowTheFixedText() {
  QFETCH(bool, fails);
  QFETCH(QByteArray, netshSays);
  QFETCH(QString, shown);
  if (fails) {
    workspace_->setNetshFails(true, netshSays);
  } else {
    workspace_->setNetshWarns(netshSays);
  }
  TForm1* form = open();
  QVERIFY(form);
  TListView* list = form->ListView1;
  boxes_->answer(true);
  doubleClick(list, centreOf(list, itemCaptioned(list, QStringLiteral("家"))));
  const std::vector<Box> boxes = boxes_->takeShown();
  QCOMPARE(boxes.size(), size_t(2));
  QCOMPARE(boxes[1], (Box{Box::Message, ui::applicationTitle(), shown}));
  // The failure label stays after a failed switch, while a warning alone does not keep it.
  QCOMPARE(form->Label1->isVisible(), fails);
}

// Two ways of not switching: answering no, and having no item under the mouse. Taking the boxes
// between the two makes the second count stand for the second double click alone.
void TestCommands::applyDoesNothingOnNoOrOnEmptySpace() {
  TForm1* form = open();
  QVERIFY(form);
  TListView* list = form->ListView1;
  boxes_->answer(false);
  doubleClick(list, centreOf(list, list->item(0)));
  QCOMPARE(boxes_->takeShown().size(), size_t(1));

  doubleClick(list, emptySpot(list));  // deselects: no question
  QCOMPARE(boxes_->takeShown().size(), size_t(0));
  QVERIFY(form->Label1->isHidden());
  QCOMPARE(workspace_->netshCalls(), QStringList());
}

void TestCommands::applyOfARefusedDumpNameEndsWithTheFailureLabel() {
  // A hand-edited catalogue naming a dump outside config/: the switch is refused before the
  // network shell runs, and the label must not go on announcing a switch.
  workspace_->writeCatalogue({"[CONFFILELIST]", "0=../netconfig0.txt", "[CONFTITLELIST]", "0=x"});
  TForm1* form = open();
  QVERIFY(form);
  TListView* list = form->ListView1;
  boxes_->answer(true);
  doubleClick(list, centreOf(list, list->item(0)));
  const std::vector<Box> shown = boxes_->takeShown();
  QCOMPARE(shown.size(), size_t(2));
  // The refusal comes as an error box that names the file, unlike the fixed system error text
  // shown when the network shell fails.
  QCOMPARE(shown[1].kind, Box::Error);
  QVERIFY2(shown[1].text.contains(QStringLiteral("../netconfig0.txt")), qPrintable(shown[1].text));
  QCOMPARE(workspace_->netshCalls(), QStringList());
  QVERIFY(form->Label1->isVisible());
  QCOMPARE(form->Label1->text(), QStringLiteral("切换不成功!"));
}

void TestCommands::applyOutlivesDeletingTheItemWhileAsking() {
  // The question has no owner: the list stays usable, and the item can be deleted before the
  // answer comes.
  TForm1* form = open();
  QVERIFY(form);
  TListView* list = form->ListView1;
  QListWidgetItem* home = itemCaptioned(list, QStringLiteral("家"));
  boxes_->answer(true);
  // The popup is worked from inside the question, so the item is destroyed while the switch waits
  // for its answer. The pointer to it is dead afterwards and must not be used below.
  boxes_->whileShown([&](const Box&) { popupEntry(home, form->N3); });
  doubleClick(list, centreOf(list, home));
  QCOMPARE(captions(list), QStringList{"办公室"});
  // The switch still runs the dump of the deleted item, so what it needs has to be taken from the
  // item before the question is asked.
  QCOMPARE(workspace_->netshCalls(), QStringList{"exec config/netconfig2.txt"});
  const std::vector<Box> shown = boxes_->takeShown();
  QCOMPARE(shown.size(), size_t(2));
  QCOMPARE(shown[0].text, QStringLiteral("是否要将网络配置切换到 [家] ？"));
}

// Counts the event loop's turns (20 ms timer ticks) and runs `look` once the stand-in network
// shell has been called with `call` and is held there, after ticks have gone by: were the window
// thread blocked on it, neither would happen before the stand-in gives up waiting.
class WhileHeld : public QObject {
 public:
  // Must exist before the click that starts the shell, since that click does not return until the
  // work is done. The callback then runs inside it, from the event loop that keeps the window
  // alive.
  WhileHeld(const Workspace* workspace, QString call, std::function<void()> look)
      : workspace_(workspace), call_(std::move(call)), look_(std::move(look)) {
    ticker_.setInterval(20);
    connect(&ticker_, &QTimer::timeout, this, [this] {
      ++ticks_;
      if (looked_) return;
      // The tick at which the call is first seen is kept, and the look comes five ticks later:
      // seen at tick 3, it runs at tick 8, about 100 ms on. That delay proves that the loop keeps
      // turning while the shell is held.
      if (heldSince_ < 0) {
        if (workspace_->netshCalls().contains(call_)) heldSince_ = ticks_;
      } else if (ticks_ - heldSince_ >= 5) {
        // Set before the callback runs: the callback sends clicks and keys, which may let the
        // timer tick again, and without the flag it would be entered a second time.
        looked_ = true;
        look_();
        workspace_->releaseNetsh();
      }
    });
    ticker_.start();
  }
  bool looked() const { return looked_; }
  // Zero when the call was never seen. Otherwise it goes on counting after the release, so tests
  // compare it with a lower bound and not with an exact number.
  int ticksWhileHeld() const { return heldSince_ < 0 ? 0 : ticks_ - heldSince_; }

 private:
  const Workspace* workspace_;
  QString call_;
  std::function<void()> look_;
  QTimer ticker_;
  int ticks_ = 0;
  int heldSince_ = -1;
  bool looked_ = false;
};

void TestCommands::windowAnswersWhileASwitchRunsAndClosesOnlyAfterIt() {
  TForm1* form = open();
  QVERIFY(form);
  TListView* list = form->ListView1;
  // The hold has to be in place before the double click; otherwise the script could end before the
  // watcher sees it running.
  workspace_->holdNetsh(true);
  QString label;
  bool captureEnabled = true;
  bool openAfterClose = false;
  // The values are copied into locals and checked after the switch is over, because a failed check
  // inside the callback would return from the callback and leave the shell held.
  WhileHeld held(workspace_.get(), QStringLiteral("exec config/netconfig2.txt"), [&] {
    label = form->Label1->isVisible() ? form->Label1->text() : QString();
    captureEnabled = form->SpeedButton1->isEnabled();
    // A second switch asks nothing (the presenter has no answer for a question) and runs nothing,
    // a capture does not start, and closing waits.
    doubleClick(list, centreOf(list, itemCaptioned(list, QStringLiteral("办公室"))));
    QTest::mouseClick(form->SpeedButton1, Qt::LeftButton);
    form->close();
    openAfterClose = form->isVisible();
  });
  boxes_->answer(true);
  doubleClick(list, centreOf(list, itemCaptioned(list, QStringLiteral("家"))));
  workspace_->holdNetsh(false);

  QVERIFY(held.looked());
  QVERIFY(held.ticksWhileHeld() >= 5);
  QCOMPARE(label, QStringLiteral("正在切换配置.."));
  QVERIFY(!captureEnabled);
  QVERIFY(openAfterClose);
  // The capture button was clicked while disabled, so no capture dialog may have come into being.
  QCOMPARE(OKBottomDlg2, nullptr);
  QCOMPARE(workspace_->netshCalls(), QStringList{"exec config/netconfig2.txt"});
  const std::vector<Box> shown = boxes_->takeShown();
  // Two boxes, the question and the result of the first switch; the double click on the other item
  // added none.
  QCOMPARE(shown.size(), size_t(2));
  QCOMPARE(shown[1], (Box{Box::Message, ui::applicationTitle(), QStringLiteral("切换成功！")}));
  // The close asked for meanwhile comes once the result has been shown.
  QTRY_VERIFY(!form->isVisible());
  QVERIFY(form->SpeedButton1->isEnabled());
}

// The capture runs from within the dialog's OK button, so its window must stay up until the shell
// is done: the result still has to be filed under the title typed there.
void TestCommands::captureRunsWhileTheDialogAnswersAndCannotBeLeft() {
  TForm1* form = open();
  QVERIFY(form);
  workspace_->holdNetsh(true);
  bool stayedUp = false;
  bool closed = false;
  std::unique_ptr<WhileHeld> held;
  WhenModal drive([&](QWidget* modal) {
    auto* dialog = qobject_cast<TOKBottomDlg2*>(modal);
    // The first visit creates the watcher, and its presence turns away later ones, which would
    // type the title and press OK again.
    if (dialog == nullptr || held) return;
    typeText(dialog->Edit1, QStringLiteral("Beta"));
    held = std::make_unique<WhileHeld>(workspace_.get(), QStringLiteral("interface ip dump"), [&] {
      // Esc, the close button and 取 消 leave the capture running: the dialog stays.
      QTest::keyClick(dialog, Qt::Key_Escape);
      dialog->close();
      QTest::mouseClick(dialog->SpeedButton2, Qt::LeftButton);
      QTest::mouseClick(dialog->SpeedButton1, Qt::LeftButton);  // no second capture
      stayedUp = dialog->isVisible();
    });
    // Returns when the capture has ended. The watcher uses the dialog during this click, and after
    // its one look it no longer touches it.
    QTest::mouseClick(dialog->SpeedButton1, Qt::LeftButton);
    closed = !dialog->isVisible();
  });
  QTest::mouseClick(form->SpeedButton1, Qt::LeftButton);
  workspace_->holdNetsh(false);
  QVERIFY(drive.ran());
  QVERIFY(held && held->looked());
  QVERIFY(stayedUp);
  QVERIFY(closed);
  // A single dump, although OK was pressed twice.
  QCOMPARE(workspace_->netshCalls(), QStringList{"interface ip dump"});
  QCOMPARE(captions(form->ListView1), (QStringList{"Beta", "办公室", "家"}));
}

// Each row puts something of the wrong type where a file or directory is needed. This makes
// writing fail whatever rights the user running the test has, as removing permissions would not do
// for root.
void TestCommands::earlyFailuresNameThePathAndTheCause_data() {
  QTest::addColumn<bool>("capture");
  QTest::addColumn<QString>("inTheWay");  // made a directory, or with "file:" a plain file
  QTest::addColumn<QString>("reason");    // %1: the workspace
  QTest::newRow("switch, setconfig.bat a directory")
      << false << "setconfig.bat"
      << "cannot write %1/setconfig.bat: Is a directory";
  QTest::newRow("capture, getconfig.bat a directory")
      << true << "getconfig.bat"
      << "cannot write %1/getconfig.bat: Is a directory";
  QTest::newRow("capture, config/ a file") << true << "file:config"
                                           << "cannot use %1/config: Not a directory";
  QTest::newRow("switch, config/ a file") << false << "file:config"
                                          << "cannot use %1/config: Not a directory";
}

void TestCommands::earlyFailuresNameThePathAndTheCause() {
  QFETCH(bool, capture);
  QFETCH(QString, inTheWay);
  QFETCH(QString, reason);
  // Opened before the obstacle is made: the list is already read, so its items can still be double
  // clicked after config/ has gone.
  TForm1* form = open();
  QVERIFY(form);
  const QString root = workspace_->path() + u'/';
  if (inTheWay.startsWith(QLatin1String("file:"))) {
    // Drops the five characters of "file:", leaving "config". The directory there has to be
    // removed with its content first, or a plain file of that name could not be created.
    inTheWay = inTheWay.mid(5);
    QVERIFY(QDir(root + inTheWay).removeRecursively());
    QFile file(root + inTheWay);
    QVERIFY(file.open(QIODevice::WriteOnly));
  } else {
    QVERIFY(QDir(root).mkpath(inTheWay));
  }
  if (capture) {
    WhenModal drive([&](QWidget* modal) {
      auto* dialog = qobject_cast<TOKBottomDlg2*>(modal);
      if (dialog == nullptr) return;
      typeText(dialog->Edit1, QStringLiteral("x"));
      QTest::mouseClick(dialog->SpeedButton1, Qt::LeftButton);
      // The failed capture leaves the dialog open, and it has to be cancelled for the click on the
      // main window to return.
      QTest::mouseClick(dialog->SpeedButton2, Qt::LeftButton);
    });
    QTest::mouseClick(form->SpeedButton1, Qt::LeftButton);
    QVERIFY(drive.ran());
  } else {
    TListView* list = form->ListView1;
    boxes_->answer(true);
    doubleClick(list, centreOf(list, itemCaptioned(list, QStringLiteral("家"))));
  }
  const std::vector<Box> shown = boxes_->takeShown();
  // A switch asks its question first, a capture does not. Looking at the last box covers both.
  QCOMPARE(shown.size(), size_t(capture ? 1 : 2));
  QCOMPARE(shown.back(),
           (Box{Box::Message, ui::applicationTitle(),
                QStringLiteral("系统错误，请以后再试！\n\n") + reason.arg(workspace_->path())}));
  // Empty in all rows: the failure is found before the network shell is started.
  QCOMPARE(workspace_->netshCalls(), QStringList());
}

// Deletes both items one after the other and looks at list, catalogue and dump files each time,
// since the three must agree.
void TestCommands::deleteRemovesWithoutQuestionDownToAnEmptyList() {
  TForm1* form = open();
  QVERIFY(form);
  TListView* list = form->ListView1;
  // The first item: the view would move the selection to the one after it.
  popupEntry(itemCaptioned(list, QStringLiteral("办公室")), form->N3);
  QCOMPARE(captions(list), QStringList{"家"});
  QCOMPARE(list->selectedItem(), nullptr);
  QCOMPARE(markers(list), QList<int>{0});
  QVERIFY(!workspace_->exists(QStringLiteral("config/netconfig0.txt")));
  // count stays at 3 although one entry is left, so a later capture does not reuse the key of a
  // deleted configuration.
  QCOMPARE(workspace_->catalogue(), (QStringList{"[GLOBAL]", "count=3", "[CONFFILELIST]",
                                                 "2=netconfig2.txt", "[CONFTITLELIST]", "2=家"}));
  // Nothing selected: a double click on empty space and Enter ask nothing.
  doubleClick(list, emptySpot(list));
  QTest::keyClick(list, Qt::Key_Return);
  QCOMPARE(boxes_->takeShown().size(), size_t(0));

  popupEntry(list->item(0), form->N3);
  QCOMPARE(list->count(), 0);
  // The section headings outlive their last entry.
  QCOMPARE(workspace_->catalogue(),
           (QStringList{"[GLOBAL]", "count=3", "[CONFFILELIST]", "[CONFTITLELIST]"}));
  QVERIFY(!workspace_->exists(QStringLiteral("config/netconfig2.txt")));
}

void TestCommands::viewShowsTheWholeDumpDecoded() {
  // A long dump in code page 936 with every kind of line end.
  std::string dump = "# \xcd\xf8\xc2\xe7\r\nlf\nlone cr\rlast";
  // Each line begins with its line end, so the dump finishes without one, and the text shown must
  // not gain one either. Two hundred lines are more than the memo can show, which the scroll bar
  // check relies on.
  for (int line = 0; line < 200; ++line) dump += "\r\nset address line " + std::to_string(line);
  workspace_->writeDump(QStringLiteral("netconfig2.txt"), dump);
  TForm1* form = open();
  QVERIFY(form);

  QString groupTitle;
  QString text;
  bool scrollable = false;
  bool readOnly = false;
  WhenModal look([&](QWidget* modal) {
    auto* dialog = qobject_cast<TOKBottomDlg1*>(modal);
    // Tied to the global pointer as well as to the type, so this also shows that the pointer is
    // set while the dialog is up.
    if (dialog == nullptr || dialog != OKBottomDlg1) return;
    groupTitle = dialog->GroupBox1->title();
    text = dialog->Memo1->toPlainText();
    // Read-only but enabled: a disabled memo would protect the text too, but it could not be
    // scrolled or copied from.
    readOnly = dialog->Memo1->isReadOnly() && dialog->Memo1->isEnabled();
    scrollable = dialog->Memo1->verticalScrollBar()->maximum() > 0;
    QTest::mouseClick(dialog->SpeedButton1, Qt::LeftButton);
  });
  popupEntry(itemCaptioned(form->ListView1, QStringLiteral("家")), form->N2);
  QVERIFY(look.ran());
  QCOMPARE(groupTitle, QStringLiteral("网络配置 -- 家"));
  QVERIFY(text.startsWith(QStringLiteral("# 网络\nlf\nlone cr\nlast\nset address line 0\n")));
  QVERIFY(text.endsWith(QStringLiteral("\nset address line 199")));
  QVERIFY(readOnly);
  QVERIFY(scrollable);
  // Closing has to destroy the dialog and clear the pointer. One left as a child of the window
  // would add up with each view.
  QCOMPARE(OKBottomDlg1, nullptr);
  QVERIFY(form->findChildren<TOKBottomDlg1*>().isEmpty());
}

// In a group box title a single "&" marks a shortcut and is not drawn, so the title must arrive
// doubled: "Lab & Test" is set as "Lab && Test". The comparison undoes the doubling.
void TestCommands::viewShowsAnAmpersandOfTheTitle() {
  workspace_->writeCatalogue(
      {"[CONFFILELIST]", "2=netconfig2.txt", "[CONFTITLELIST]", "2=Lab & Test"});
  TForm1* form = open();
  QVERIFY(form);
  QString groupTitle;
  WhenModal look([&](QWidget* modal) {
    auto* dialog = qobject_cast<TOKBottomDlg1*>(modal);
    if (dialog == nullptr) return;
    groupTitle = dialog->GroupBox1->title();
    QTest::mouseClick(dialog->SpeedButton1, Qt::LeftButton);
  });
  popupEntry(form->ListView1->item(0), form->N2);
  QVERIFY(look.ran());
  // No shortcut is taken from the title, and the caption shows its "&" as such.
  QVERIFY(QKeySequence::mnemonic(groupTitle).isEmpty());
  QCOMPARE(QString(groupTitle).replace(QStringLiteral("&&"), QStringLiteral("&")),
           QStringLiteral("网络配置 -- Lab & Test"));
}

void TestCommands::viewOfAMissingDumpShowsTheOpenError_data() {
  QTest::addColumn<bool>("directory");
  QTest::addColumn<QString>("reason");
  QTest::newRow("missing") << false << QString();
  QTest::newRow("a directory in its place")
      << true << QStringLiteral(": it is a directory, not a regular file");
}

// The file name in the message is followed by the reason, if there is one, and a full stop. The
// missing file has no reason, so its message ends in "netconfig0.txt.".
void TestCommands::viewOfAMissingDumpShowsTheOpenError() {
  QFETCH(bool, directory);
  QFETCH(QString, reason);
  QFile::remove(workspace_->path() + QStringLiteral("/config/netconfig0.txt"));
  if (directory) QVERIFY(QDir(workspace_->path()).mkpath(QStringLiteral("config/netconfig0.txt")));
  TForm1* form = open();
  QVERIFY(form);
  // Here to keep a wrongly opened dialog from blocking the test for good: it would be closed, and
  // the next check would report it.
  WhenModal unexpectedDialog([](QWidget* modal) { modal->close(); });
  popupEntry(itemCaptioned(form->ListView1, QStringLiteral("办公室")), form->N2);
  QVERIFY(!unexpectedDialog.ran());
  const std::vector<Box> shown = boxes_->takeShown();
  QCOMPARE(shown.size(), size_t(1));
  QCOMPARE(shown[0],
           (Box{Box::Error, ui::applicationTitle(),
                QStringLiteral("Cannot open file ") + workspace_->path() +
                    QStringLiteral("/config/netconfig0.txt") + reason + QStringLiteral(".")}));
  QCOMPARE(OKBottomDlg1, nullptr);
  QVERIFY(form->findChildren<TOKBottomDlg1*>().isEmpty());
  // The item stays listed even though its dump cannot be opened.
  QCOMPARE(form->ListView1->count(), 2);
}

// Drives the dialog from a callback, because the click on the capture button does not return while
// it is open. The flag is written in that callback, and the window must have been opened before.
void TestCommands::capture(const QString& title, bool* dialogClosed) {
  WhenModal type([&](QWidget* modal) {
    auto* dialog = qobject_cast<TOKBottomDlg2*>(modal);
    if (dialog == nullptr || dialog != OKBottomDlg2) return;
    typeText(dialog->Edit1, title);
    QTest::mouseClick(dialog->SpeedButton1, Qt::LeftButton);
    *dialogClosed = !dialog->isVisible();
    // Without this a refused capture would leave the dialog, and with it the test, waiting.
    if (!*dialogClosed) QTest::mouseClick(dialog->SpeedButton2, Qt::LeftButton);  // cancel
  });
  QTest::mouseClick(form_->SpeedButton1, Qt::LeftButton);
  QVERIFY(type.ran());
}

void TestCommands::captureListsTheNewConfigurationInOrder() {
  TForm1* form = open();
  QVERIFY(form);
  TListView* list = form->ListView1;
  // Selects an item first, so that the markers can show that the new row above it does not take
  // over the selection: {0, 1} becomes {0, 0, 1}.
  click(list, centreOf(list, itemCaptioned(list, QStringLiteral("家"))));
  bool closed = false;
  capture(QStringLiteral("Beta"), &closed);
  QVERIFY(closed);
  QCOMPARE(captions(list), (QStringList{"Beta", "办公室", "家"}));
  QCOMPARE(markers(list), (QList<int>{0, 0, 1}));
  auto* added = static_cast<TConfigItem*>(list->item(0));
  // count was 3, so the new key is 3, the file netconfig3.txt, and count is written back as 4.
  QCOMPARE(added->record().id, 3);
  QCOMPARE(added->record().fileName, std::string("netconfig3.txt"));
  QCOMPARE(workspace_->netshCalls(), QStringList{"interface ip dump"});
  QVERIFY(workspace_->exists(QStringLiteral("config/netconfig3.txt")));
  QCOMPARE(
      workspace_->catalogue(),
      (QStringList{"[GLOBAL]", "count=4", "[CONFFILELIST]", "0=netconfig0.txt", "2=netconfig2.txt",
                   "3=netconfig3.txt", "[CONFTITLELIST]", "0=办公室", "2=家", "3=Beta"}));
}

// Only an empty title is refused. Three spaces are a title, and a title already in use is no
// conflict, because entries are told apart by key.
void TestCommands::captureAcceptsBlankAndRepeatedTitles() {
  TForm1* form = open();
  QVERIFY(form);
  bool closed = false;
  for (const QString& title : {QStringLiteral("   "), QStringLiteral("家")}) {
    capture(title, &closed);
    QVERIFY(closed);
  }
  QCOMPARE(captions(form->ListView1), (QStringList{"   ", "办公室", "家", "家"}));
  // The old window is destroyed before the new one is made, so the second list can come from the
  // files alone.
  form_.reset();  // the next start lists what was filed
  QCOMPARE(captions(open()->ListView1), (QStringList{"   ", "办公室", "家", "家"}));
}

// Return and the keypad's Enter are different key codes in Qt, so both are tried: the first on an
// empty title, the second on a filled one.
void TestCommands::enterInTheTitlePressesOk() {
  TForm1* form = open();
  QVERIFY(form);
  bool stayedOpenWhenEmpty = false;
  bool closedAfterTitle = false;
  WhenModal drive([&](QWidget* modal) {
    auto* dialog = qobject_cast<TOKBottomDlg2*>(modal);
    if (dialog == nullptr) return;
    QTest::keyClick(dialog->Edit1, Qt::Key_Return);  // empty: refused, the dialog stays
    stayedOpenWhenEmpty = dialog->isVisible();
    typeText(dialog->Edit1, QStringLiteral("Beta"));
    QTest::keyClick(dialog->Edit1, Qt::Key_Enter);  // the keypad's Enter
    closedAfterTitle = !dialog->isVisible();
    // A way out in case Enter did not work: the test then fails at its checks instead of hanging.
    if (!closedAfterTitle) dialog->reject();
  });
  QTest::mouseClick(form->SpeedButton1, Qt::LeftButton);
  QVERIFY(drive.ran());
  QVERIFY(stayedOpenWhenEmpty);
  QVERIFY(closedAfterTitle);
  const std::vector<Box> shown = boxes_->takeShown();
  QCOMPARE(shown.size(), size_t(1));
  QCOMPARE(shown[0].text, QStringLiteral("配置名不能为空！"));
  QCOMPARE(captions(form->ListView1), (QStringList{"Beta", "办公室", "家"}));
  QCOMPARE(workspace_->netshCalls(), QStringList{"interface ip dump"});
}

void TestCommands::captureRefusesAnEmptyTitleAndReportsFailure() {
  TForm1* form = open();
  QVERIFY(form);
  const QStringList before = workspace_->catalogue();
  bool label2Visible = false;
  bool closedAfterEmpty = true;
  // Reads the dialog through the global pointer because none exists yet when the hook is set; it
  // runs when the first box is shown, with the dialog open.
  boxes_->whileShown([&](const Box&) { label2Visible = OKBottomDlg2->Label2->isVisible(); });
  WhenModal drive([&](QWidget* modal) {
    auto* dialog = qobject_cast<TOKBottomDlg2*>(modal);
    if (dialog == nullptr) return;
    QTest::mouseClick(dialog->SpeedButton1, Qt::LeftButton);  // empty title
    closedAfterEmpty = !dialog->isVisible();
    // Switched on after the empty title was refused, so the first box cannot stem from the shell.
    workspace_->setNetshFails(true, "netsh: cannot read the addresses: Permission denied\n");
    typeText(dialog->Edit1, QStringLiteral("x"));
    QTest::mouseClick(dialog->SpeedButton1, Qt::LeftButton);  // the network shell fails
    QTest::mouseClick(dialog->SpeedButton2, Qt::LeftButton);  // cancel
  });
  QTest::mouseClick(form->SpeedButton1, Qt::LeftButton);
  QVERIFY(drive.ran());
  QVERIFY(!closedAfterEmpty);
  QVERIFY(label2Visible);
  const std::vector<Box> shown = boxes_->takeShown();
  QCOMPARE(shown.size(), size_t(2));
  QCOMPARE(shown[0],
           (Box{Box::Message, ui::applicationTitle(), QStringLiteral("配置名不能为空！")}));
  QCOMPARE(shown[1], (Box{Box::Message, ui::applicationTitle(),
                          QStringLiteral("系统错误，请以后再试！\n\n"
                                         "netsh: cannot read the addresses: Permission denied")}));
  // A failed capture leaves nothing behind: catalogue, list and dump files are as before.
  QCOMPARE(workspace_->catalogue(), before);
  QCOMPARE(form->ListView1->count(), 2);
  QVERIFY(!workspace_->exists(QStringLiteral("config/netconfig3.txt")));
}

// The network shell succeeds here and filing the result fails, so the trouble comes after the dump
// has been taken.
void TestCommands::captureWriteFailureIsShownAndTheDialogStaysOpen() {
  TForm1* form = open();
  QVERIFY(form);
  // A catalogue that cannot be written: its file is a directory.
  QVERIFY(QFile::remove(workspace_->path() + QStringLiteral("/config/config.ini")));
  QVERIFY(QDir(workspace_->path()).mkpath(QStringLiteral("config/config.ini")));
  bool stayedOpen = false;
  bool label2Visible = false;
  WhenModal drive([&](QWidget* modal) {
    auto* dialog = qobject_cast<TOKBottomDlg2*>(modal);
    if (dialog == nullptr) return;
    typeText(dialog->Edit1, QStringLiteral("x"));
    QTest::mouseClick(dialog->SpeedButton1, Qt::LeftButton);
    // The typed title is kept, so the user can try again without entering it anew.
    stayedOpen = dialog->isVisible() && dialog->Edit1->text() == QStringLiteral("x");
    label2Visible = dialog->Label2->isVisible();
    QTest::mouseClick(dialog->SpeedButton2, Qt::LeftButton);
  });
  QTest::mouseClick(form->SpeedButton1, Qt::LeftButton);
  QVERIFY(drive.ran());
  QVERIFY(stayedOpen);
  QVERIFY(label2Visible);
  const std::vector<Box> shown = boxes_->takeShown();
  QCOMPARE(shown.size(), size_t(1));
  QCOMPARE(shown[0].kind, Box::Error);
  QVERIFY2(shown[0].text.contains(workspace_->path() + QStringLiteral("/config/config.ini")),
           qPrintable(shown[0].text));
  QCOMPARE(form->ListView1->count(), 2);
}

void TestCommands::activeMarkerFollowsSwitchesAndCaptures() {
  // The stand-in dumps eth0 on DHCP until it runs a script, which it then dumps.
  workspace_->writeDump(QStringLiteral("netconfig0.txt"),
                        "pushd interface ip\r\nset address name=\"eth0\" source=static "
                        "addr=10.0.0.2 mask=255.255.255.0\r\npopd\r\n");
  workspace_->writeDump(
      QStringLiteral("netconfig2.txt"),
      "# home\npushd interface ip\nset address name=\"eth0\" source=dhcp\npopd\n");
  TForm1* form = open();
  QVERIFY(form);
  TListView* list = form->ListView1;
  // Adds "(not shown)" for an item that counts as active but lacks the bold font or the tool tip.
  // One comparison thus covers both the state and what the user sees of it.
  const auto active = [list] {
    QStringList captions;
    for (int row = 0; row < list->count(); ++row) {
      const auto* item = static_cast<const TConfigItem*>(list->item(row));
      if (!item->active()) continue;
      captions << item->text();
      if (!item->font().bold() || item->toolTip() != QStringLiteral("当前配置"))
        captions << QStringLiteral("(not shown)");
    }
    return captions;
  };
  // Retried because the check runs beside the window, and its result arrives some time after the
  // window has opened.
  QTRY_COMPARE(active(), QStringList{"家"});
  QCOMPARE(list->selectedItem(), nullptr);
  // The configuration in effect and the selection marker are separate: 家 is bold here, yet no row
  // carries the marker.
  QCOMPARE(markers(list), (QList<int>{0, 0}));
  QCOMPARE(workspace_->checks(), 1);
  QCOMPARE(workspace_->netshCalls(), QStringList());
  QVERIFY(!workspace_->exists(QStringLiteral("getconfig.bat")));  // the check runs netsh itself

  boxes_->answer(true);
  doubleClick(list, centreOf(list, itemCaptioned(list, QStringLiteral("办公室"))));
  QCOMPARE(boxes_->takeShown().size(), size_t(2));
  QTRY_COMPARE(active(), QStringList{"办公室"});
  const QListWidgetItem* home = itemCaptioned(list, QStringLiteral("家"));
  QVERIFY(!home->font().bold());
  QCOMPARE(home->toolTip(), QString());
  // The selection and its marker stay where the user put them.
  QCOMPARE(list->selectedItem(), itemCaptioned(list, QStringLiteral("办公室")));
  QCOMPARE(markers(list), (QList<int>{1, 0}));

  // A capture takes what is in effect.
  bool closed = false;
  capture(QStringLiteral("Beta"), &closed);
  QVERIFY(closed);
  // Two items are active at once, since the captured dump says the same as the one last switched
  // to. The marking compares contents and does not remember which item was applied.
  QTRY_COMPARE(active(), (QStringList{"Beta", "办公室"}));
  QCOMPARE(markers(list), (QList<int>{0, 1, 0}));

  // When the network shell cannot tell, no configuration is marked rather than a stale one.
  workspace_->setNetshFails(true);
  boxes_->answer(true);
  doubleClick(list, centreOf(list, itemCaptioned(list, QStringLiteral("家"))));
  QCOMPARE(boxes_->takeShown().size(), size_t(2));
  QTRY_COMPARE(active(), QStringList());
  // One check each for the opening, the first switch, the capture and the failed switch.
  QCOMPARE(workspace_->checks(), 4);
}

void TestCommands::markingAndListFollowWhatOthersChange() {
  // The resolver file the window watches: the test's own. The stand-in dumps eth0 on DHCP (家)
  // until its state says otherwise.
  const QByteArray resolver =
      QFile::encodeName(workspace_->path() + QStringLiteral("/resolv.conf"));
  // Set before the window is created, and taken back by the guard even when a failed check leaves
  // the function early; otherwise later tests would inherit the path.
  qputenv("NETSH_RESOLV_CONF", resolver);
  const auto restore = qScopeGuard([] { qunsetenv("NETSH_RESOLV_CONF"); });
  // The file is closed when the lambda returns, so the bytes are on their way to other readers
  // before the test goes on.
  const auto write = [](const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
  };
  QVERIFY(write(QString::fromLocal8Bit(resolver), "nameserver 192.0.2.1\n"));
  const QByteArray office =
      "pushd interface ip\r\nset address name=\"eth0\" source=static addr=10.0.0.2 "
      "mask=255.255.255.0\r\npopd\r\n";
  workspace_->writeDump(QStringLiteral("netconfig0.txt"), office.toStdString());
  workspace_->writeDump(QStringLiteral("netconfig2.txt"), kDumpInEffect);
  TForm1* form = open();
  QVERIFY(form);
  TListView* list = form->ListView1;
  const auto bold = [list] {
    QStringList captions;
    for (int row = 0; row < list->count(); ++row) {
      const auto* item = static_cast<const TConfigItem*>(list->item(row));
      if (item->active()) captions << item->text();
    }
    return captions;
  };
  QTRY_COMPARE(bold(), QStringList{"家"});

  // Someone else switches the machine (here: what the stand-in dumps) and the resolver file
  // changes with it: the window sees it by itself.
  QVERIFY(write(workspace_->path() + QStringLiteral("/netsh-state"), office));
  QVERIFY(write(QString::fromLocal8Bit(resolver), "nameserver 192.0.2.2\n"));
  QTRY_COMPARE(bold(), QStringList{"办公室"});
  QCOMPARE(workspace_->netshCalls(), QStringList());

  // Another program files a configuration: the list shows it without being asked.
  {
    // The block ends the life of the ini object before the list is looked at. Key 7 leaves a gap
    // after 2, which is allowed.
    TIniFile other(CatalogueFilePath());
    WriteString(other, "CONFFILELIST", "7", "netconfig7.txt");
    WriteString(other, "CONFTITLELIST", "7", "Beta");
  }
  QTRY_COMPARE(captions(list), (QStringList{"Beta", "办公室", "家"}));
  // Beta has no dump file, so there is nothing to compare and it stays unmarked.
  QCOMPARE(bold(), QStringList{"办公室"});
}

void TestCommands::longCatalogueListsInOrderWhateverHappensWhileItFills_data() {
  QTest::addColumn<QString>("meanwhile");
  for (const char* what : {"nothing", "edit", "capture", "delete"}) QTest::newRow(what) << what;
}

// The list is filled in batches, and what happens between two of them must not cost, double or
// misplace a row. The expected rows are changed along with each action and compared as a whole at
// the end.
void TestCommands::longCatalogueListsInOrderWhateverHappensWhileItFills() {
  QFETCH(QString, meanwhile);
  const LongCatalogue catalogue;
  workspace_->writeCatalogue(catalogue.lines);
  QList<QPair<QString, int>> expected = catalogue.listed;
  // The last row but one is among the last to be made. Its key gets the one dump file of this
  // catalogue, as it alone is applied below.
  const auto [lateCaption, target] = expected[LongCatalogue::kSize - 2];  // made in the last turns
  workspace_->writeDump(QStringLiteral("netconfig%1.txt").arg(target), "late\r\n");

  // Not shown yet: only the first items are made, and the rest wait for the first paint.
  form_ = std::make_unique<TForm1>();
  TListView* list = form_->ListView1;
  QVERIFY(list->filling());
  QCOMPARE(listedOf(list), expected.mid(0, TForm1::kFirstItems));

  if (meanwhile == QLatin1String("edit")) {
    // The edited caption goes after every item, those still to come included.
    list->editItem(list->item(0));
    auto* editor = list->viewport()->findChild<QLineEdit*>();
    QVERIFY(editor);
    editor->selectAll();
    // "zz" sorts after the generated captions, which begin with "c". The row must therefore end up
    // behind items that do not exist yet.
    QTest::keyClicks(editor, QStringLiteral("zz"));
    QTest::keyClick(editor, Qt::Key_Return);
    // The key moves along with the row; just the caption is new.
    expected.append({QStringLiteral("zz"), expected.takeFirst().second});
  } else if (meanwhile == QLatin1String("capture")) {
    WhenModal type([](QWidget* modal) {
      if (modal != OKBottomDlg2) return;
      typeText(OKBottomDlg2->Edit1, QStringLiteral("zz"));
      QTest::mouseClick(OKBottomDlg2->SpeedButton1, Qt::LeftButton);
    });
    // Called directly, because a window that is not shown cannot be clicked.
    form_->SpeedButton1Click();
    QVERIFY(type.ran());
    // Keys 0 to kSize - 1 are taken and this catalogue has no count line, so the new key is kSize.
    expected.append({QStringLiteral("zz"), LongCatalogue::kSize});
  } else if (meanwhile == QLatin1String("delete")) {
    list->setCurrentItem(list->item(3));
    form_->N3Click();
    expected.removeAt(3);
  }

  form_->show();
  QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
  QTRY_VERIFY(!list->filling());
  QCOMPARE(listedOf(list), expected);

  // An item made late applies on a double click like any other.
  QListWidgetItem* late = itemCaptioned(list, lateCaption);
  // Scrolls again at each retry: the list may not be laid out as far as the item yet, and a double
  // click needs its final place inside the viewport.
  const auto inView = [list, late] {
    list->scrollToItem(late);  // once the list is laid out that far
    const QRect place = list->visualItemRect(late);
    return place.isValid() && list->viewport()->rect().contains(place);
  };
  QTRY_VERIFY(inView());
  boxes_->answer(true);
  doubleClick(list, centreOf(list, late));
  const QStringList calls = workspace_->netshCalls();
  QVERIFY(!calls.isEmpty());
  // The last call is compared, not the whole list, because the "capture" row has made a dump
  // before this switch.
  QCOMPARE(calls.last(), QStringLiteral("exec config/netconfig%1.txt").arg(target));
  const std::vector<Box> shown = boxes_->takeShown();
  QCOMPARE(shown.size(), size_t(2));
  QCOMPARE(shown[1].text, QStringLiteral("切换成功！"));
}

void TestCommands::itemsMadeAfterACheckShowWhatItFound() {
  const LongCatalogue catalogue;
  workspace_->writeCatalogue(catalogue.lines);
  // The two ends of the list: the first item exists when the check reports, the last one is made
  // afterwards. Both dumps match what is in effect, so both have to be marked.
  const int first = catalogue.listed.first().second;
  const int last = catalogue.listed.last().second;
  for (int id : {first, last})
    workspace_->writeDump(QStringLiteral("netconfig%1.txt").arg(id), kDumpInEffect);

  // Not shown: nothing more is made until the check has reported.
  form_ = std::make_unique<TForm1>();
  TListView* list = form_->ListView1;
  form_->checkActive();
  QTRY_VERIFY(static_cast<const TConfigItem*>(list->item(0))->active());
  // Guards the purpose of the test: were the list complete by now, no item would be made after the
  // check.
  QVERIFY(list->filling());
  list->finishFill();
  QCOMPARE(list->count(), LongCatalogue::kSize);
  QStringList active;
  for (int row = 0; row < list->count(); ++row) {
    const auto* item = static_cast<const TConfigItem*>(list->item(row));
    if (!item->active()) continue;
    active << item->text();
    if (!item->font().bold() || item->toolTip() != QStringLiteral("当前配置"))
      active << QStringLiteral("(not shown)");
  }
  // Exactly these two, in list order: the late item has to pick up the earlier result, and the
  // items without a dump must stay unmarked.
  QCOMPARE(active, (QStringList{catalogue.listed.first().first, catalogue.listed.last().first}));
}

// The class with Q_OBJECT is defined in this source file and not in a header, so the moc output
// has to be included below for its slots to be found.
LANVANE_TEST_MAIN(TestCommands)
#include "tst_commands.moc"
