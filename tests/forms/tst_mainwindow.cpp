// The main window: start-up, layout, the sorted list, markers, popup entries, hot tracking,
// in-place editing, help and exit.
#include <QAction>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QTest>
#include <QToolButton>
#include <QUrl>
#include <memory>

#include "FormsTest.h"
#include "forms/main.h"
#include "forms/refresh.h"
#include "forms/view.h"
#include "platform/SysUtils.h"

using namespace formstest;

class TestMainWindow : public QObject {
  Q_OBJECT

 public slots:
  void openUrl(const QUrl& url) { opened_ << url; }

 private slots:
  void init();
  void cleanup();

  void layoutOfTheWindows_data();
  void layoutOfTheWindows();
  void listsTitlesInCaptionOrder_data();
  void listsTitlesInCaptionOrder();
  void emptyCatalogueGreysThePopupEntries();
  void markersFollowClicksAndPopupOnly();
  void hoverSelectsAfterTheHoverTimeWithoutMarkers();
  void editingACaptionChangesOnlyTheList();
  void startUpFailureIsShownWithAPeriod();
  void helpOpensThePageInTheCurrentDirectory_data();
  void helpOpensThePageInTheCurrentDirectory();
  void exitClosesTheWindow();

 private:
  TForm1* open();
  std::unique_ptr<Workspace> workspace_;
  std::unique_ptr<ScriptedPresenter> boxes_;
  std::unique_ptr<TForm1> form_;
  QList<QUrl> opened_;
};

void TestMainWindow::init() {
  workspace_ = std::make_unique<Workspace>();
  QVERIFY(workspace_->valid());
  boxes_ = std::make_unique<ScriptedPresenter>();
}

void TestMainWindow::cleanup() {
  form_.reset();
  QCOMPARE(Form1, nullptr);
  const std::vector<Box> leftOver = boxes_->takeShown();
  QVERIFY2(leftOver.empty(), qPrintable(describe(leftOver)));
  QCOMPARE(boxes_->takeUnexpected(), QStringList());
  boxes_.reset();
  workspace_.reset();
}

TForm1* TestMainWindow::open() {
  form_ = std::make_unique<TForm1>();
  form_->show();
  if (!QTest::qWaitForWindowExposed(form_.get())) return nullptr;
  return form_.get();
}

void TestMainWindow::layoutOfTheWindows_data() {
  QTest::addColumn<QString>("window");
  QTest::addColumn<QString>("control");
  QTest::addColumn<QRect>("geometry");
  QTest::addColumn<QString>("caption");
  const auto row = [](const char* window, const char* control, QRect geometry,
                      const char* caption) {
    QTest::addRow("%s.%s", window, control)
        << QString::fromLatin1(window) << QString::fromLatin1(control) << geometry
        << QString::fromUtf8(caption);
  };
  row("Form1", "Form1", QRect(0, 0, 425, 385), "Lanvane  --  网络配置快速切换工具");
  row("Form1", "GroupBox1", QRect(8, 8, 409, 297), "网络配置");
  row("Form1", "GroupBox2", QRect(8, 312, 409, 65), "配置操作");
  row("Form1", "SpeedButton1", QRect(120, 24, 89, 33), "获得当前配置");
  row("Form1", "SpeedButton2", QRect(216, 24, 89, 33), "退   出");
  row("Form1", "SpeedButton3", QRect(312, 24, 89, 33), "帮   助");
  row("Form1", "Label1", QRect(27, 35, 84, 12), "正在切换配置..");
  row("OKBottomDlg1", "OKBottomDlg1", QRect(0, 0, 380, 299), "察看网络配置");
  row("OKBottomDlg1", "GroupBox1", QRect(8, 8, 361, 249), "网络配置");
  row("OKBottomDlg1", "SpeedButton1", QRect(272, 264, 65, 22), "关   闭");
  row("OKBottomDlg2", "OKBottomDlg2", QRect(0, 0, 316, 79), "获得当前配置");
  row("OKBottomDlg2", "Label1", QRect(24, 12, 60, 12), "配置名称：");
  row("OKBottomDlg2", "Edit1", QRect(104, 8, 193, 17), "");
  row("OKBottomDlg2", "SpeedButton1", QRect(144, 48, 73, 22), "确   定");
  row("OKBottomDlg2", "SpeedButton2", QRect(232, 48, 73, 22), "取   消");
  row("OKBottomDlg2", "Label2", QRect(21, 52, 102, 12), "操作正在进行中...");
}

void TestMainWindow::layoutOfTheWindows() {
  QFETCH(QString, window);
  QFETCH(QString, control);
  QFETCH(QRect, geometry);
  QFETCH(QString, caption);
  TForm1 form;
  std::unique_ptr<QWidget> dialog;
  QWidget* top = &form;
  if (window == QLatin1String("OKBottomDlg1")) dialog = std::make_unique<TOKBottomDlg1>(&form);
  if (window == QLatin1String("OKBottomDlg2")) dialog = std::make_unique<TOKBottomDlg2>(&form);
  if (dialog) top = dialog.get();

  QWidget* widget = top->objectName() == control ? top : top->findChild<QWidget*>(control);
  QVERIFY(widget != nullptr);
  if (widget == top) {
    QCOMPARE(top->size(), geometry.size());
    QCOMPARE(top->minimumSize(), top->maximumSize());  // a fixed frame
    QCOMPARE(top->windowTitle(), caption);
    QVERIFY(!(top->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
    QCOMPARE(top->font().pixelSize(), 12);
    return;
  }
  QCOMPARE(widget->geometry(), geometry);
  QString text;
  if (auto* box = qobject_cast<QGroupBox*>(widget)) text = box->title();
  if (auto* button = qobject_cast<QToolButton*>(widget)) {
    text = button->text();
    QVERIFY(button->autoRaise());
  }
  if (auto* label = qobject_cast<QLabel*>(widget)) text = label->text();
  if (auto* edit = qobject_cast<QLineEdit*>(widget)) text = edit->text();
  QCOMPARE(text, caption);
}

void TestMainWindow::listsTitlesInCaptionOrder_data() {
  QTest::addColumn<QStringList>("filed");  // titles under keys 0, 1, 2...
  QTest::addColumn<QStringList>("listed");
  QTest::newRow("number order is not caption order")
      << QStringList{"Beta", "Alpha"} << QStringList{"Alpha", "Beta"};
  QTest::newRow("word sort") << QStringList{"B", "b", "A", "a", "9", "10", "中", "家", "阿", "_x"}
                             << QStringList{"_x", "10", "9", "a", "A", "b", "B", "阿", "家", "中"};
}

void TestMainWindow::listsTitlesInCaptionOrder() {
  QFETCH(QStringList, filed);
  QFETCH(QStringList, listed);
  QStringList lines{"[CONFFILELIST]"};
  for (int n = 0; n < filed.size(); ++n) lines << QStringLiteral("%1=netconfig%1.txt").arg(n);
  lines << QStringLiteral("[CONFTITLELIST]");
  for (int n = 0; n < filed.size(); ++n) lines << QStringLiteral("%1=%2").arg(n).arg(filed[n]);
  workspace_->writeCatalogue(lines);

  TForm1* form = open();
  QVERIFY(form);
  QCOMPARE(captions(form->ListView1), listed);
  QCOMPARE(form->ListView1->selectedItem(), nullptr);
  QCOMPARE(markers(form->ListView1), QList<int>(listed.size(), 0));
  // Each item carries the record filed under its title.
  for (int n = 0; n < filed.size(); ++n) {
    auto* item = static_cast<TConfigItem*>(itemCaptioned(form->ListView1, filed[n]));
    QVERIFY(item);
    QCOMPARE(item->record().id, n);
    QCOMPARE(item->record().fileName, "netconfig" + std::to_string(n) + ".txt");
  }
}

void TestMainWindow::emptyCatalogueGreysThePopupEntries() {
  TForm1* form = open();  // no config.ini at all
  QVERIFY(form);
  QCOMPARE(form->ListView1->count(), 0);
  rightClick(form->ListView1, emptySpot(form->ListView1));
  QTRY_VERIFY(form->PopupMenu1->isVisible());
  QVERIFY(!form->N2->isEnabled());
  QVERIFY(!form->N3->isEnabled());
  form->PopupMenu1->close();
}

void TestMainWindow::markersFollowClicksAndPopupOnly() {
  workspace_->writeCatalogue({"[CONFFILELIST]", "0=netconfig0.txt", "1=netconfig1.txt",
                              "2=netconfig2.txt", "[CONFTITLELIST]", "0=家", "1=Office", "2=Beta"});
  TForm1* form = open();
  QVERIFY(form);
  TListView* list = form->ListView1;
  QCOMPARE(captions(list), (QStringList{"Beta", "Office", "家"}));

  click(list, centreOf(list, list->item(1)));
  QCOMPARE(markers(list), (QList<int>{0, 1, 0}));
  click(list, centreOf(list, list->item(2)));
  QCOMPARE(markers(list), (QList<int>{0, 0, 1}));

  // Keyboard selection moves the highlight, not the marker.
  QTest::keyClick(list, Qt::Key_Left);
  QCOMPARE(list->selectedItem(), list->item(1));
  QCOMPARE(markers(list), (QList<int>{0, 0, 1}));

  // The popup sets the markers before it opens and enables both entries.
  rightClick(list, centreOf(list, list->item(0)));
  QTRY_VERIFY(form->PopupMenu1->isVisible());
  QCOMPARE(markers(list), (QList<int>{1, 0, 0}));
  QVERIFY(form->N2->isEnabled());
  QVERIFY(form->N3->isEnabled());
  form->PopupMenu1->close();

  click(list, emptySpot(list));
  QCOMPARE(list->selectedItem(), nullptr);
  QCOMPARE(markers(list), (QList<int>{0, 0, 0}));
}

void TestMainWindow::hoverSelectsAfterTheHoverTimeWithoutMarkers() {
  workspace_->writeCatalogue(
      {"[CONFFILELIST]", "0=netconfig0.txt", "1=netconfig1.txt", "[CONFTITLELIST]", "0=A", "1=B"});
  TForm1* form = open();
  QVERIFY(form);
  TListView* list = form->ListView1;
  click(list, centreOf(list, list->item(0)));

  const QPoint over = centreOf(list, list->item(1));
  QMouseEvent move(QEvent::MouseMove, over, list->viewport()->mapToGlobal(over), Qt::NoButton,
                   Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(list->viewport(), &move);
  QCOMPARE(list->hotItem(), list->item(1));
  QCOMPARE(list->viewport()->cursor().shape(), Qt::PointingHandCursor);
  QCOMPARE(list->selectedItem(), list->item(0));  // not before the hover time
  QTRY_COMPARE(list->selectedItem(), list->item(1));
  QCOMPARE(markers(list), (QList<int>{1, 0}));

  const QPoint off = emptySpot(list);
  QMouseEvent away(QEvent::MouseMove, off, list->viewport()->mapToGlobal(off), Qt::NoButton,
                   Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(list->viewport(), &away);
  QCOMPARE(list->hotItem(), nullptr);
  QCOMPARE(list->viewport()->cursor().shape(), Qt::ArrowCursor);
}

void TestMainWindow::editingACaptionChangesOnlyTheList() {
  workspace_->writeCatalogue({"[GLOBAL]", "count=2", "[CONFFILELIST]", "0=netconfig0.txt",
                              "1=netconfig1.txt", "[CONFTITLELIST]", "0=Alpha", "1=Beta"});
  const QStringList before = workspace_->catalogue();
  TForm1* form = open();
  QVERIFY(form);
  TListView* list = form->ListView1;
  click(list, centreOf(list, list->item(0)));
  QTest::keyClick(list, Qt::Key_F2);
  auto* editor = list->viewport()->findChild<QLineEdit*>();
  QVERIFY(editor);
  editor->selectAll();
  QTest::keyClicks(editor, QStringLiteral("Zeta"));
  QTest::keyClick(editor, Qt::Key_Return);

  QTRY_COMPARE(captions(list), (QStringList{"Beta", "Zeta"}));
  auto* edited = static_cast<TConfigItem*>(list->item(1));
  QCOMPARE(edited->record().title, std::string("Alpha"));
  QCOMPARE(edited->record().id, 0);
  QCOMPARE(workspace_->catalogue(), before);

  form_.reset();
  QCOMPARE(captions(open()->ListView1), (QStringList{"Alpha", "Beta"}));
}

void TestMainWindow::startUpFailureIsShownWithAPeriod() {
  workspace_->writeCatalogue({"[CONFFILELIST]", "0=netconfig0.txt", "abc=netconfig1.txt"});
  // What the entry point does with an exception from the main window's construction.
  try {
    TForm1 form;
    QFAIL("a catalogue key that is not a number must stop the start-up");
  } catch (const EConvertError&) {
    ShowCurrentException();
  }
  QCOMPARE(Form1, nullptr);
  const std::vector<Box> shown = boxes_->takeShown();
  QCOMPARE(shown.size(), size_t(1));
  QCOMPARE(shown[0], (Box{Box::Error, ui::applicationTitle(),
                          QStringLiteral("'abc' is not a valid integer value.")}));
}

void TestMainWindow::helpOpensThePageInTheCurrentDirectory_data() {
  QTest::addColumn<bool>("localPage");
  QTest::newRow("page in the current directory") << true;
  QTest::newRow("no page there: the one shipped beside bin/") << false;
}

void TestMainWindow::helpOpensThePageInTheCurrentDirectory() {
  QFETCH(bool, localPage);
  opened_.clear();
  const QString local = workspace_->path() + QStringLiteral("/help/lanvane.htm");
  if (localPage) {
    QVERIFY(QDir(workspace_->path()).mkdir(QStringLiteral("help")));
    QFile page(local);
    QVERIFY(page.open(QIODevice::WriteOnly));
  }
  const QString shipped = QDir::cleanPath(QCoreApplication::applicationDirPath() +
                                          QStringLiteral("/../share/lanvane/help/lanvane.htm"));
  QVERIFY2(localPage || QFile::exists(shipped), "the build copies help/ to share/lanvane/help");

  TForm1* form = open();
  QVERIFY(form);
  QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "openUrl");
  QTest::mouseClick(form->SpeedButton3, Qt::LeftButton);
  QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
  QCOMPARE(opened_, QList<QUrl>{QUrl::fromLocalFile(localPage ? local : shipped)});
}

void TestMainWindow::exitClosesTheWindow() {
  TForm1* form = open();
  QVERIFY(form);
  QTest::mouseClick(form->SpeedButton2, Qt::LeftButton);
  QVERIFY(!form->isVisible());
}

LANVANE_TEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
