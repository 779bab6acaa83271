// SPDX-License-Identifier: GPL-3.0-or-later
// The main window: start-up, layout, the sorted list, markers, popup entries, hot tracking,
// in-place editing, help and exit.
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProxyStyle>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionGroupBox>
#include <QStyleOptionViewItem>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QToolButton>
#include <QUrl>
#include <memory>

#include "FormsTest.h"
#include "forms/HelpWindow.h"
#include "forms/Look.h"
#include "forms/main.h"
#include "forms/refresh.h"
#include "forms/view.h"
#include "platform/SysUtils.h"
#include "platform/ui/Images.h"

using namespace formstest;

namespace {

// True when `picture` appears, as drawn, somewhere in `area` of `shown`: every opaque pixel of
// the picture has exactly its colour on the screen.
bool showsAsDrawn(const QImage& shown, const QRect& area, const QImage& picture) {
  // Both images are brought to one pixel format first, so that equal colours compare as equal QRgb
  // values whatever format the grab or the picture came in.
  const QImage drawn = picture.convertToFormat(QImage::Format_ARGB32);
  const QImage screen = shown.convertToFormat(QImage::Format_ARGB32);
  // bottom() and right() are the last pixels inside the area, hence the + 1. With an area of rows
  // 0 to 19 and a picture 16 high, the last top tried is 4, as 4 + 16 = 20. The area has to lie
  // within the shown image, for the pixels are read there unchecked.
  for (int top = area.top(); top + drawn.height() <= area.bottom() + 1; ++top) {
    for (int left = area.left(); left + drawn.width() <= area.right() + 1; ++left) {
      bool same = true;
      for (int y = 0; same && y < drawn.height(); ++y) {
        for (int x = 0; same && x < drawn.width(); ++x) {
          const QRgb pixel = drawn.pixel(x, y);
          // Only fully opaque pixels are compared: the others are blended with whatever lies
          // behind them, so their colour on the screen is not the picture's own. The first pixel
          // that differs ends both inner loops through `same`.
          if (qAlpha(pixel) == 255) same = screen.pixel(left + x, top + y) == pixel;
        }
      }
      if (same) return true;
    }
  }
  return false;
}

// While it lives, the process runs with an ordinary user's effective id when it runs as root,
// and the working directory can be read by that user.
class AsOrdinaryUser {
 public:
  // The directory is opened to others before the id changes, because afterwards the process no
  // longer has root's right to change it. seteuid leaves the real and saved ids alone, which is
  // what lets the destructor go back to 0. For a process that is not root this does nothing.
  explicit AsOrdinaryUser(const QString& workspace) {
    if (geteuid() != 0) return;
    chmod(QFile::encodeName(workspace).constData(), 0755);
    switched_ = seteuid(65534) == 0;
  }
  // Goes back to root only if the constructor really left it. Whatever needs root again, such as
  // removing files that root made, has to come after this object's scope.
  ~AsOrdinaryUser() {
    if (switched_) QVERIFY(seteuid(0) == 0);
  }
  // False only when the process was root and could not change its id; a process that never was
  // root already counts as an ordinary user.
  bool ok() const { return switched_ || geteuid() != 0; }

 private:
  bool switched_ = false;
};

}  // namespace

// Each test, and each row of a test with data, runs between init() and cleanup(), so it starts
// with a workspace and a presenter of its own. A test writes its catalogue first and makes the
// window afterwards, either with open() or as a local TForm1, because the window reads the
// catalogue while it is being constructed.
class TestMainWindow : public QObject {
  Q_OBJECT

 public slots:
  // QDesktopServices finds its handler by name through the meta-object, so this has to stay an
  // invokable slot taking a QUrl, and the name has to match the "openUrl" strings given to
  // setUrlHandler.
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
  void helpShowsThePageItselfWhenTheDesktopCannot_data();
  void helpShowsThePageItselfWhenTheDesktopCannot();
  void selectedMarkerIsShownAsDrawn();
  void itemsKeepTheirWeightAndFitTheList();
  void aGreyedButtonCanStillBeRead();
  void theHelpPagesContentsHeadingIsALineOfItsOwn();
  void popupIconsStandApartFromTheirCaptions();
  void groupBoxCaptionsSitOnTheFrameLine();
  void exitClosesTheWindow();

 private:
  TForm1* open();
  // Members are destroyed in reverse order, so even without cleanup() the window goes before the
  // presenter and the presenter before the workspace.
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

// The window goes first, while the presenter and the workspace it may still use exist. Then the
// boxes are checked: a test that makes the program show one must fetch it with takeShown() itself,
// or it fails here, as it does for anything the presenter lists as unexpected.
void TestMainWindow::cleanup() {
  form_.reset();
  QCOMPARE(Form1, nullptr);
  const std::vector<Box> leftOver = boxes_->takeShown();
  QVERIFY2(leftOver.empty(), qPrintable(describe(leftOver)));
  QCOMPARE(boxes_->takeUnexpected(), QStringList());
  boxes_.reset();
  workspace_.reset();
}

// Returns the exposed window, or null when it did not appear in time; form_ keeps the ownership.
// The new window is constructed before the assignment deletes the old one, so a test that opens a
// second one resets form_ first, to avoid having two at once.
TForm1* TestMainWindow::open() {
  form_ = std::make_unique<TForm1>();
  form_->show();
  if (!QTest::qWaitForWindowExposed(form_.get())) return nullptr;
  return form_.get();
}

// One row for each window or control, named like "Form1.GroupBox1". Where both names are the same
// the row is about the window itself, and only the size of its rectangle counts. A control's
// rectangle is relative to its parent widget: SpeedButton1 at (120, 24) is measured from the group
// box around it, not from the window.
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
  // Declared after the form so that it is destroyed before it. The form is the dialog's parent and
  // would otherwise delete the dialog itself, which this pointer would then delete a second time.
  std::unique_ptr<QWidget> dialog;
  QWidget* top = &form;
  if (window == QLatin1String("OKBottomDlg1")) dialog = std::make_unique<TOKBottomDlg1>(&form);
  if (window == QLatin1String("OKBottomDlg2")) dialog = std::make_unique<TOKBottomDlg2>(&form);
  if (dialog) top = dialog.get();

  // findChild looks only among descendants, so the window itself is matched by its name first.
  // Several windows have a GroupBox1 or a SpeedButton1; starting from `top` keeps the search
  // within the right one.
  QWidget* widget = top->objectName() == control ? top : top->findChild<QWidget*>(control);
  QVERIFY(widget != nullptr);
  if (widget == top) {
    QCOMPARE(top->size(), geometry.size());
    QCOMPARE(top->minimumSize(), top->maximumSize());  // a fixed frame
    QCOMPARE(top->windowTitle(), caption);
    QVERIFY(!(top->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
    QCOMPARE(top->font().pixelSize(), 12);
    // A Song face (as the window was drawn) when one is installed, never a Hei face then.
    const QStringList installed = QFontDatabase::families();
    // The face is checked only where the outcome is certain: with SimSun installed, or without AR
    // PL UMing CN, another family may rightly be chosen.
    if (installed.contains(QStringLiteral("AR PL UMing CN")) &&
        !installed.contains(QStringLiteral("SimSun"))) {
      QCOMPARE(QFontInfo(top->font()).family(), QStringLiteral("AR PL UMing CN"));
    }
    return;
  }
  QCOMPARE(widget->geometry(), geometry);
  // Stays empty when the widget is none of the four kinds below, so a row with a caption fails for
  // a control of an unforeseen kind. The edit field's row expects the empty text.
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
  // The order expected here is neither that of character codes nor that of numbers: the underscore
  // comes before digits, "10" before "9" because 1 precedes 9, "a" before "A" but both before "b",
  // and the Chinese titles come last, by pronunciation (a, jia, zhong).
  QTest::newRow("word sort") << QStringList{"B", "b", "A", "a", "9", "10", "中", "家", "阿", "_x"}
                             << QStringList{"_x", "10", "9", "a", "A", "b", "B", "阿", "家", "中"};
}

void TestMainWindow::listsTitlesInCaptionOrder() {
  QFETCH(QStringList, filed);
  QFETCH(QStringList, listed);
  QStringList lines{"[CONFFILELIST]"};
  // The same number n is the key in both sections, which is what ties a file to its title:
  // {"Beta", "Alpha"} gives 0=netconfig0.txt with 0=Beta, and 1=netconfig1.txt with 1=Alpha.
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
    // Looked up by caption, since after sorting the position says nothing about the key: Alpha is
    // listed first and yet must carry id 1 and netconfig1.txt. This needs the titles of a row to
    // be distinct.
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
  // The click has to miss any item, for the entries are tested as they are with nothing to act on.
  // The menu is waited for, as it need not be visible as soon as the click returns.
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
  // One number for each item in the order listed, 1 where the marker of the chosen configuration
  // is shown. Item 1 is Office here, filed under key 1 as well, but item 2 is 家, filed under key
  // 0.
  QCOMPARE(markers(list), (QList<int>{0, 1, 0}));
  click(list, centreOf(list, list->item(2)));
  QCOMPARE(markers(list), (QList<int>{0, 0, 1}));

  // Keyboard selection moves the highlight, not the marker.
  QTest::keyClick(list, Qt::Key_Left);
  // From item 2 the left arrow goes to item 1, while the marker stays on item 2. From here on
  // highlight and marker differ, which a test with clicks alone would not show.
  QCOMPARE(list->selectedItem(), list->item(1));
  QCOMPARE(markers(list), (QList<int>{0, 0, 1}));

  // The popup sets the markers before it opens and enables both entries.
  rightClick(list, centreOf(list, list->item(0)));
  QTRY_VERIFY(form->PopupMenu1->isVisible());
  QCOMPARE(markers(list), (QList<int>{1, 0, 0}));
  QVERIFY(form->N2->isEnabled());
  QVERIFY(form->N3->isEnabled());
  form->PopupMenu1->close();

  // A click beside the items takes away both the highlight and the marker.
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
  // A move with no button held, sent straight to the viewport. It is handled before sendEvent
  // returns, so the hot item and the cursor can be compared at once, and the selection is seen
  // before the event loop has had a chance to run the hover timer.
  QMouseEvent move(QEvent::MouseMove, over, list->viewport()->mapToGlobal(over), Qt::NoButton,
                   Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(list->viewport(), &move);
  QCOMPARE(list->hotItem(), list->item(1));
  QCOMPARE(list->viewport()->cursor().shape(), Qt::PointingHandCursor);
  QCOMPARE(list->selectedItem(), list->item(0));  // not before the hover time
  QTRY_COMPARE(list->selectedItem(), list->item(1));
  // The marker is still on the item that was clicked, though the selection has moved on to item 1.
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
  // The in-place editor exists only while a caption is being edited and is a child of the
  // viewport, so finding it also shows that F2 started the editing.
  auto* editor = list->viewport()->findChild<QLineEdit*>();
  QVERIFY(editor);
  editor->selectAll();
  QTest::keyClicks(editor, QStringLiteral("Zeta"));
  QTest::keyClick(editor, Qt::Key_Return);

  // Zeta is chosen to sort behind Beta: the edited item has to move from position 0 to 1, which
  // shows that the list is sorted again. From here on the item is therefore item(1).
  QTRY_COMPARE(captions(list), (QStringList{"Beta", "Zeta"}));
  auto* edited = static_cast<TConfigItem*>(list->item(1));
  // The record behind the item keeps the title and the id it was read with; only the caption
  // differs. The catalogue is compared line by line with its state before the window opened.
  QCOMPARE(edited->record().title, std::string("Alpha"));
  QCOMPARE(edited->record().id, 0);
  QCOMPARE(workspace_->catalogue(), before);

  // Reopening reads the catalogue afresh and brings Alpha back, so the new caption lasted only as
  // long as the window. The old window is deleted first, for the reason given at open().
  form_.reset();
  QCOMPARE(captions(open()->ListView1), (QStringList{"Alpha", "Beta"}));
}

void TestMainWindow::startUpFailureIsShownWithAPeriod() {
  workspace_->writeCatalogue({"[CONFFILELIST]", "0=netconfig0.txt", "abc=netconfig1.txt"});
  // What the entry point does with an exception from the main window's construction.
  try {
    // The exception leaves the constructor, so the form never comes to exist and Form1 must be
    // null afterwards. Reaching the next line at all means that the key was accepted.
    TForm1 form;
    QFAIL("a catalogue key that is not a number must stop the start-up");
  } catch (const EConvertError&) {
    // Has to be called inside the handler, as only there is the exception the current one.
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
  // The list is a member that neither init() nor cleanup() empties, so the addresses opened for an
  // earlier row would still be in it.
  opened_.clear();
  const QString local = workspace_->path() + QStringLiteral("/help/lanvane.htm");
  if (localPage) {
    QVERIFY(QDir(workspace_->path()).mkdir(QStringLiteral("help")));
    QFile page(local);
    QVERIFY(page.open(QIODevice::WriteOnly));
  }
  // cleanPath resolves the "..", as in /x/bin/../share to /x/share. The addresses are compared as
  // they are written, so an unresolved path would differ though it names the same file.
  const QString shipped = QDir::cleanPath(QCoreApplication::applicationDirPath() +
                                          QStringLiteral("/../share/lanvane/help/lanvane.htm"));
  QVERIFY2(localPage || QFile::exists(shipped), "the build copies help/ to share/lanvane/help");

  TForm1* form = open();
  QVERIFY(form);
  // The handler takes the place of the desktop for file addresses, so no browser starts. It is
  // registered for the whole process and points to this object, so it is taken away again right
  // after the click.
  QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "openUrl");
  {
    // As root the program would show the page in its own window instead of asking the desktop, so
    // the click is made under an ordinary user's id. The braces bring root back before anything
    // else happens.
    AsOrdinaryUser user(workspace_->path());
    QVERIFY(user.ok());
    QTest::mouseClick(form->SpeedButton3, Qt::LeftButton);
  }
  QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
  QCOMPARE(opened_, QList<QUrl>{QUrl::fromLocalFile(localPage ? local : shipped)});
  QCOMPARE(form->helpWindow, nullptr);
}

void TestMainWindow::helpShowsThePageItselfWhenTheDesktopCannot_data() {
  QTest::addColumn<bool>("asRoot");
  QTest::newRow("no launcher installed") << false;
  QTest::newRow("running as root, where browsers refuse to start") << true;
}

void TestMainWindow::helpShowsThePageItselfWhenTheDesktopCannot() {
  QFETCH(bool, asRoot);
  if (asRoot && geteuid() != 0) QSKIP("needs root");
  opened_.clear();
  // A page of our own with a picture beside it, in the current directory.
  QVERIFY(QDir(workspace_->path()).mkpath(QStringLiteral("help/img")));
  // The page names the picture by a relative path, so it appears only if the window resolves paths
  // from the page's own directory. The margin of 3000 pixels puts the last section far out of
  // view, so that following the link must scroll.
  QVERIFY(images::selectedMarker().save(workspace_->path() + QStringLiteral("/help/img/m.png")));
  QFile page(workspace_->path() + QStringLiteral("/help/lanvane.htm"));
  QVERIFY(page.open(QIODevice::WriteOnly));
  page.write(QStringLiteral("<html><head><meta charset=\"utf-8\"><title>帮助页</title></head>"
                            "<body><p><a href=\"#end\">跳到最后</a></p><img src=\"img/m.png\">"
                            "<p style=\"margin-top:3000px\"><a name=\"end\">最后一节</a></p>"
                            "</body></html>")
                 .toUtf8());
  page.close();

  TForm1* form = open();
  QVERIFY(form);
  // As root: a URL handler stands for the desktop and must stay unused. Else a desktop without
  // any launcher (no xdg-open, no browser on PATH).
  const auto pressHelp = [&] {
    // PATH belongs to the whole process and is put back before the lambda returns, or the second
    // press and later tests would run without it. `user` is declared outside the branch so that
    // the ordinary id lasts through the click; it ends with the lambda.
    const QByteArray path = qgetenv("PATH");
    std::unique_ptr<AsOrdinaryUser> user;
    if (asRoot) {
      QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "openUrl");
    } else {
      user = std::make_unique<AsOrdinaryUser>(workspace_->path());
      qputenv("PATH", (workspace_->path() + QStringLiteral("/config")).toLocal8Bit());
    }
    QTest::mouseClick(form->SpeedButton3, Qt::LeftButton);
    qputenv("PATH", path);
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
  };
  pressHelp();
  QVERIFY(opened_.isEmpty());
  HelpWindow* help = form->helpWindow;
  QVERIFY(help != nullptr);
  QVERIFY(QTest::qWaitForWindowExposed(help));
  QCOMPARE(help->windowTitle(), QStringLiteral("帮助页"));
  QVERIFY(help->Browser->toPlainText().contains(QStringLiteral("最后一节")));
  // The text alone would not show that the picture was loaded; its opaque pixels have to be found
  // in what the viewport paints.
  QVERIFY(showsAsDrawn(help->Browser->viewport()->grab().toImage(),
                       help->Browser->viewport()->rect(), images::selectedMarker().toImage()));
  // A link to a section of the page scrolls there, in this window.
  QCOMPARE(help->Browser->verticalScrollBar()->value(), 0);
  // find() selects the match and leaves the cursor at its end, so this is the narrow rectangle at
  // the end of the link's text, in the viewport's coordinates, as mouseClick wants them.
  const QRect link =
      help->Browser->cursorRect(help->Browser->document()->find(QStringLiteral("跳到最后")));
  QTest::mouseClick(help->Browser->viewport(), Qt::LeftButton, {}, link.center());
  QTRY_VERIFY(help->Browser->verticalScrollBar()->value() > 0);
  // The same page is still the source; fileName() leaves out the section part of the address, so
  // "#end" does not matter here.
  QCOMPARE(help->Browser->source().fileName(), QStringLiteral("lanvane.htm"));

  // A second press brings back the same window.
  help->close();
  // close() must only hide the window: the pointer taken before is compared and used again below,
  // and the form must still have a single HelpWindow among its children.
  pressHelp();
  QCOMPARE(form->helpWindow, help);
  QVERIFY(help->isVisible());
  QVERIFY(opened_.isEmpty());
  QCOMPARE(form->findChildren<HelpWindow*>().size(), 1);
}

void TestMainWindow::selectedMarkerIsShownAsDrawn() {
  workspace_->writeCatalogue(
      {"[CONFFILELIST]", "0=netconfig0.txt", "1=netconfig1.txt", "[CONFTITLELIST]", "0=A", "1=B"});
  TForm1* form = open();
  QVERIFY(form);
  TListView* list = form->ListView1;
  click(list, centreOf(list, list->item(1)));
  QCOMPARE(list->selectedItem(), list->item(1));
  const QImage shown = list->viewport()->grab().toImage();
  // Each marker is searched for only within its own item's rectangle, so that the neighbour's
  // cannot be taken for it.
  QVERIFY(
      showsAsDrawn(shown, list->visualItemRect(list->item(1)), images::selectedMarker().toImage()));
  QVERIFY(showsAsDrawn(shown, list->visualItemRect(list->item(0)),
                       images::configurationMarker().toImage()));
}

namespace {

// Records how the list's items are drawn: the options the style is given for each.
class DrawnItems : public QProxyStyle {
 public:
  struct Drawn {
    QString text;
    bool bold;
    bool underlined;
    bool selected;
    bool focusFrame;
    int width;  // of the item's rectangle
  };
  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget) const override {
    // For this element the style is given a QStyleOptionViewItem, which is what makes the cast
    // valid. The drawing itself still goes on to the base style, so the list looks as usual.
    if (element == CE_ItemViewItem) {
      const auto* item = static_cast<const QStyleOptionViewItem*>(option);
      drawn.push_back({item->text, item->font.bold(), item->font.underline(),
                       (item->state & State_Selected) != 0, (item->state & State_HasFocus) != 0,
                       item->rect.width()});
    }
    QProxyStyle::drawControl(element, option, painter, widget);
  }
  // Searched from the end, since an item may be painted more than once and the latest painting
  // counts. The pointer leads into `drawn` and is good only until the next painting or clearing;
  // null means that the item was not painted.
  const Drawn* last(const QString& text) const {
    for (auto at = drawn.rbegin(); at != drawn.rend(); ++at)
      if (at->text == text) return &*at;
    return nullptr;
  }
  // Mutable because drawControl is const and yet has to record.
  mutable std::vector<Drawn> drawn;
};

}  // namespace

void TestMainWindow::itemsKeepTheirWeightAndFitTheList() {
  const QString longTitle =
      QStringLiteral("一个很长很长的标题：实验室三楼东侧机房的备用网络配置，只在周末维护时使用");
  workspace_->writeCatalogue({"[CONFFILELIST]", "0=netconfig0.txt", "1=netconfig1.txt",
                              "2=netconfig2.txt", "[CONFTITLELIST]", "0=家", "1=办公室",
                              "2=" + longTitle});
  TForm1* form = open();
  QVERIFY(form);
  TListView* list = form->ListView1;
  auto* style = new DrawnItems;
  // setStyle does not take ownership, so the list as parent deletes the style. A widget's style is
  // not passed on to its children either, hence the second call for the viewport.
  style->setParent(list);
  list->setStyle(style);
  list->viewport()->setStyle(style);
  auto* home = static_cast<TConfigItem*>(itemCaptioned(list, QStringLiteral("家")));
  home->setActive(true);
  const auto drawnNow = [&](const QString& text) {
    // Cleared before repaint(), which paints at once, so the result can only come from this
    // painting. It also makes every pointer returned earlier invalid, so `drawn` is assigned anew
    // after each call.
    style->drawn.clear();
    list->viewport()->repaint();
    return style->last(text);
  };
  // At start the list has the focus and nothing is selected: no item has a focus frame.
  list->setFocus();
  QTRY_VERIFY(list->hasFocus());
  const DrawnItems::Drawn* drawn = drawnNow(QStringLiteral("办公室"));
  // Shows that painting was recorded at all; with nothing recorded the loop over the focus frames
  // would pass without checking anything.
  QVERIFY(drawn);
  for (const DrawnItems::Drawn& item : style->drawn)
    QVERIFY2(!item.focusFrame, qPrintable(item.text));
  QVERIFY(drawnNow(QStringLiteral("家"))->bold);

  // Selected, then under the pointer too: still bold.
  click(list, centreOf(list, home));
  QCOMPARE(list->selectedItem(), home);
  drawn = drawnNow(QStringLiteral("家"));
  QVERIFY(drawn->selected && drawn->bold);
  QTest::mouseMove(list->viewport(), centreOf(list, home));
  QTRY_COMPARE(list->hotItem(), static_cast<QListWidgetItem*>(home));
  drawn = drawnNow(QStringLiteral("家"));
  QVERIFY(drawn->underlined && drawn->bold);
  QVERIFY(!drawnNow(QStringLiteral("办公室"))->bold);

  // The long title is given no more than the list's width, so the style cuts it with an
  // ellipsis.
  drawn = drawnNow(longTitle);
  QVERIFY(drawn);
  QVERIFY2(drawn->width <= list->viewport()->width(), qPrintable(QString::number(drawn->width)));
  // right() is the last pixel inside the rectangle, so in a viewport 400 wide it may be 399 at
  // most.
  QVERIFY(list->visualItemRect(itemCaptioned(list, longTitle)).right() < list->viewport()->width());
}

void TestMainWindow::aGreyedButtonCanStillBeRead() {
  // 获得当前配置 is greyed while a switch runs: its caption must stand out of the silver.
  TForm1* form = open();
  QVERIFY(form);
  form->SpeedButton1->setEnabled(false);
  const QImage shown = form->SpeedButton1->grab().toImage();
  const int background = qGray(look::kSilver.rgb());
  int ink = 0;
  // Only pixels darker than the silver by more than 32 grey levels count as ink. The lighter edge
  // that a style may draw around greyed text gives a negative difference and does not count.
  for (int y = 0; y < shown.height(); ++y)
    for (int x = 0; x < shown.width(); ++x)
      if (background - qGray(shown.pixel(x, y)) > 32) ++ink;
  QVERIFY2(ink > 20, qPrintable(QString::number(ink)));
}

void TestMainWindow::theHelpPagesContentsHeadingIsALineOfItsOwn() {
  // The page that ships with the program, as the help window shows it (a browser knows more of
  // its tags; the window's text engine puts what it does not know in line with the text around).
  HelpWindow help(nullptr);
  help.showPage((QCoreApplication::applicationDirPath() +
                 QStringLiteral("/../share/lanvane/help/lanvane.htm"))
                    .toStdString());
  // One entry for each paragraph of the document. contains() wants an entry equal to the heading,
  // so a heading run together with its neighbours' text would not be found.
  QStringList blocks;
  for (QTextBlock block = help.Browser->document()->begin(); block.isValid(); block = block.next())
    blocks << block.text().trimmed();
  QVERIFY2(blocks.contains(QStringLiteral("目录")), qPrintable(blocks.mid(0, 6).join(u'|')));
}

void TestMainWindow::popupIconsStandApartFromTheirCaptions() {
  TForm1* form = open();
  QVERIFY(form);
  QMenu* menu = form->PopupMenu1;
  menu->popup(form->mapToGlobal(QPoint(40, 40)));
  QVERIFY(QTest::qWaitForWindowExposed(menu));
  // On a screen with a higher pixel ratio the grab has more pixels than the menu has units;
  // scaling it to the menu's size lets actionGeometry() be used as pixel positions.
  const QImage shown = menu->grab().toImage().scaled(menu->size());
  for (QAction* entry : {form->N2, form->N3}) {
    const QRect row = menu->actionGeometry(entry);
    // Taken near the right end of the row, beyond the caption. The scan below stops before that
    // column, and leaves out the row's first and last lines too.
    const QRgb background = shown.pixel(row.right() - 2, row.center().y());
    // The columns of the row with anything drawn: the icon's, then the caption's.
    std::vector<bool> drawn;
    for (int x = row.left(); x < row.right() - 2; ++x) {
      bool any = false;
      for (int y = row.top() + 1; y < row.bottom() && !any; ++y)
        any = std::abs(qGray(shown.pixel(x, y)) - qGray(background)) > 40;
      drawn.push_back(any);
    }
    // If columns 4 to 19 are drawn and the next drawn one is 26, iconEnd is 20 and the gap is 6.
    // An empty column within the icon would be taken for its end, so this relies on an icon
    // without one. With no caption found, captionStart is the end and the check below fails.
    const auto iconStart = std::find(drawn.begin(), drawn.end(), true);
    const auto iconEnd = std::find(iconStart, drawn.end(), false);
    const auto captionStart = std::find(iconEnd, drawn.end(), true);
    QVERIFY2(captionStart != drawn.end(), qPrintable(entry->text()));
    QVERIFY2(
        captionStart - iconEnd >= 4,
        qPrintable(QStringLiteral("%1: %2 pixels").arg(entry->text()).arg(captionStart - iconEnd)));
  }
  menu->hide();
}

void TestMainWindow::groupBoxCaptionsSitOnTheFrameLine() {
  TForm1 form;
  TOKBottomDlg1 view(&form);
  for (QGroupBox* box : {form.GroupBox1, form.GroupBox2, view.GroupBox1}) {
    // The option is filled in by hand because QGroupBox's own initStyleOption is protected. Text,
    // alignment and sub-controls are what the style works out the caption's place from.
    QStyleOptionGroupBox option;
    option.initFrom(box);
    option.text = box->title();
    option.textAlignment = box->alignment();
    option.lineWidth = 1;
    option.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
    const QStyle* style = box->style();
    const QRect frame =
        style->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxFrame, box);
    const QRect caption =
        style->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, box);
    // The frame's top line has to run through the caption: with a caption on rows 0 to 11, a frame
    // starting at row 6 passes, while one at row 0 or at 12 does not.
    QVERIFY2(caption.top() < frame.top() && frame.top() < caption.bottom(),
             qPrintable(box->title()));
    // The box's contents keep the application's style.
    for (QWidget* child : box->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
      QCOMPARE(child->style(), QApplication::style());
  }
}

void TestMainWindow::exitClosesTheWindow() {
  TForm1* form = open();
  QVERIFY(form);
  // The click is handled before the call returns, so no waiting is needed. The window is closed
  // but not deleted: form_ still owns it, and cleanup() destroys it.
  QTest::mouseClick(form->SpeedButton2, Qt::LeftButton);
  QVERIFY(!form->isVisible());
}

LANVANE_TEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
