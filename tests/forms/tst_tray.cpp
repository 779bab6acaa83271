// SPDX-License-Identifier: GPL-3.0-or-later
// The panel icon, docked in a real tray (trayer, on Xvfb), with a notification server of the
// test's own on a private session bus: its menu, its checks, a switch from it and what it tells.
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QMenu>
#include <QProcess>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "FormsTest.h"
#include "forms/Recognise.h"
#include "forms/Tray.h"
#include "forms/main.h"
#include "platform/ui/Instance.h"
#include "support/IniCalls.h"

using namespace formstest;

namespace {

const QStringList kCatalogue{
    "[GLOBAL]",         "count=3",         "[CONFFILELIST]", "0=netconfig0.txt",
    "2=netconfig2.txt", "[CONFTITLELIST]", "0=办公室",       "2=家"};
// What the stand-in network shell dumps before it runs a script: 家 is in effect.
constexpr char kHome[] =
    "# home\npushd interface ip\nset address name=\"eth0\" source=dhcp\npopd\n";
constexpr char kOffice[] =
    "pushd interface ip\nset address name=\"eth0\" source=static addr=10.0.0.5 "
    "mask=255.255.255.0\npopd\n";

// The menu's entries, separators as "-", checked entries marked "*".
QStringList entries(const QMenu& menu) {
  QStringList texts;
  for (const QAction* action : menu.actions()) {
    if (action->isSeparator()) {
      texts << QStringLiteral("-");
    } else {
      texts << (action->isChecked() ? QStringLiteral("*") : QString()) + action->text();
    }
  }
  return texts;
}

QAction* entry(const QMenu& menu, const QString& text) {
  for (QAction* action : menu.actions())
    if (action->text() == text) return action;
  return nullptr;
}

}  // namespace

class TestTray : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void cleanup();

  void iconDocksAndTellsWhichConfigurationIsInEffect();
  void switchFromTheMenuAsksAndNotifies();
  void menuShowsWhatAnotherProcessFiled();
  void openingTheMenuChangesNothing();
  void largeCatalogueMenuIsBoundedAndReachesEveryConfiguration();
  void notificationBodiesArePlainText();
  void startAtLoginWritesAndRemovesTheEntry();
  void startAtLoginRefusesADirectoryItCannotName();
  void autostartEntryRunsTheProgramInTheDirectory_data();
  void autostartEntryRunsTheProgramInTheDirectory();
  void withoutANotificationServerTheResultIsABox();
  void aSecondStartHandsOverToTheFirst();
  void aNewNetworkIsSuggestedAndSwitchedToFromItsNotification();
  void automaticSwitchIsKeptOnlyWhenTheNetworkWorks();

 private:
  // The form and its icon, once the first check has marked what is in effect.
  bool start();

  NotificationServer server_;
  std::unique_ptr<Workspace> workspace_;
  std::unique_ptr<ScriptedPresenter> boxes_;
  std::unique_ptr<TForm1> form_;
  TTrayIcon* tray_ = nullptr;
  QTemporaryDir config_;
};

void TestTray::initTestCase() {
  // trayer starts beside the test (see in-tray.sh).
  QTRY_VERIFY2_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(),
                            "no tray: run under Xvfb with trayer (in-tray.sh)", 20000);
  QVERIFY(server_.serve());
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(config_.path()));
}

void TestTray::init() {
  workspace_ = std::make_unique<Workspace>();
  QVERIFY(workspace_->valid());
  workspace_->writeCatalogue(kCatalogue);
  workspace_->writeDump(QStringLiteral("netconfig0.txt"), kOffice);
  workspace_->writeDump(QStringLiteral("netconfig2.txt"), kHome);
  boxes_ = std::make_unique<ScriptedPresenter>();
  server_.clear();
}

void TestTray::cleanup() {
  form_.reset();
  tray_ = nullptr;
  const std::vector<Box> leftOver = boxes_->takeShown();
  QVERIFY2(leftOver.empty(), qPrintable(describe(leftOver)));
  QCOMPARE(boxes_->takeUnexpected(), QStringList());
  boxes_.reset();
  workspace_.reset();
}

bool TestTray::start() {
  form_ = std::make_unique<TForm1>();
  tray_ = new TTrayIcon(form_.get());
  bool checked = false;
  // Disconnected before `checked` goes: later checks must not write into a finished frame.
  const QMetaObject::Connection seen =
      QObject::connect(form_.get(), &TForm1::activeChanged, [&checked] { checked = true; });
  form_->checkActive();
  const bool ready = QTest::qWaitFor([&] { return checked; }, 10000);
  QObject::disconnect(seen);
  return ready;
}

void TestTray::iconDocksAndTellsWhichConfigurationIsInEffect() {
  QVERIFY(start());
  // Docked: the tray gave it a place of its own.
  QTRY_VERIFY(!tray_->icon().geometry().isEmpty());
  QVERIFY(!form_->isVisible());
  QCOMPARE(tray_->icon().toolTip(), QStringLiteral("Lanvane\n当前配置：家"));
  tray_->updateMenu();
  QCOMPARE(entries(tray_->menu()), (QStringList{"办公室", "*家", "-", "获得当前配置…", "打开主窗口",
                                                "开机时启动", "-", "退出"}));
  // The README's picture of the menu, when asked for.
  if (const QString pictures = qEnvironmentVariable("LANVANE_PICTURES"); !pictures.isEmpty()) {
    tray_->menu().popup(QPoint(600, 30));
    QVERIFY(QTest::qWaitForWindowExposed(&tray_->menu()));
    QVERIFY(tray_->menu().grab().save(pictures + QStringLiteral("/tray-menu.png")));
    tray_->menu().hide();
  }
  entry(tray_->menu(), QStringLiteral("打开主窗口"))->trigger();
  QTRY_VERIFY(form_->isVisible());
}

void TestTray::switchFromTheMenuAsksAndNotifies() {
  QVERIFY(start());
  tray_->updateMenu();
  boxes_->answer(true);
  entry(tray_->menu(), QStringLiteral("办公室"))->trigger();
  const std::vector<Box> shown = boxes_->takeShown();
  QCOMPARE(shown.size(), size_t(1));
  QCOMPARE(shown[0], (Box{Box::Question, QStringLiteral("配置切换确认"),
                          QStringLiteral("是否要将网络配置切换到 [办公室] ？")}));
  QCOMPARE(workspace_->netshCalls(), QStringList{"exec config/netconfig0.txt"});
  QTRY_COMPARE(server_.shown, QStringList{"已切换到「办公室」 | "});
  QCOMPARE(server_.senders, QStringList{"Lanvane"});
  // The machine now holds 办公室: the icon and the menu say so once the check has seen it.
  QTRY_COMPARE(tray_->icon().toolTip(), QStringLiteral("Lanvane\n当前配置：办公室"));
  tray_->updateMenu();
  QCOMPARE(entries(tray_->menu()).mid(0, 2), (QStringList{"*办公室", "家"}));

  // A failure says why, in the notification's body.
  workspace_->setNetshFails(true, "netsh: eth0: no such interface\n");
  boxes_->answer(true);
  entry(tray_->menu(), QStringLiteral("家"))->trigger();
  QCOMPARE(boxes_->takeShown().size(), size_t(1));
  QTRY_COMPARE(server_.shown.size(), 2);
  QCOMPARE(server_.shown[1],
           QStringLiteral(
               "切换到「家」不成功 | 系统错误，请以后再试！\n\nnetsh: eth0: no such interface"));
}

void TestTray::menuShowsWhatAnotherProcessFiled() {
  QVERIFY(start());
  {
    // Another program files a configuration: a TIniFile of its own, as lanvanectl has.
    TIniFile other(CatalogueFilePath());
    WriteString(other, "CONFFILELIST", "5", "netconfig5.txt");
    WriteString(other, "CONFTITLELIST", "5", "Beta");
  }
  workspace_->writeDump(QStringLiteral("netconfig5.txt"), kOffice);
  // The window's watch sees the catalogue change; the menu follows by itself.
  QTRY_COMPARE_WITH_TIMEOUT(entries(tray_->menu()).mid(0, 4),
                            (QStringList{"Beta", "办公室", "*家", "-"}), 10000);
  QCOMPARE(captions(form_->ListView1), (QStringList{"Beta", "办公室", "家"}));
}

void TestTray::startAtLoginWritesAndRemovesTheEntry() {
  QVERIFY(start());
  const QString path = autostart::entryPath();
  QVERIFY(path.startsWith(config_.path() + QStringLiteral("/autostart/")));
  tray_->updateMenu();
  QAction* atLogin = entry(tray_->menu(), QStringLiteral("开机时启动"));
  QVERIFY(!atLogin->isChecked());
  atLogin->trigger();
  QFile written(path);
  QVERIFY(written.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(written.readAll());
  written.close();
  QVERIFY2(text.contains(QStringLiteral(" --tray\n")), qPrintable(text));
  QVERIFY2(text.contains(QStringLiteral("\nPath=") + workspace_->path() + u'\n'), qPrintable(text));
  tray_->updateMenu();
  atLogin = entry(tray_->menu(), QStringLiteral("开机时启动"));
  QVERIFY(atLogin->isChecked());
  atLogin->trigger();
  QVERIFY(!QFile::exists(path));

  // An entry the user wrote is not ours to remove.
  QVERIFY(written.open(QIODevice::WriteOnly));
  written.write("[Desktop Entry]\nType=Application\nExec=lanvane\n");
  written.close();
  QVERIFY(!autostart::enabled());
  QString error;
  QVERIFY(autostart::setEnabled(false, &error));
  QVERIFY(QFile::exists(path));
  QFile::remove(path);
}

void TestTray::withoutANotificationServerTheResultIsABox() {
  QVERIFY(start());
  QVERIFY(server_.bus().unregisterService(QStringLiteral("org.freedesktop.Notifications")));
  tray_->updateMenu();
  boxes_->answer(true);
  entry(tray_->menu(), QStringLiteral("办公室"))->trigger();
  QCOMPARE(boxes_->takeShown().size(), size_t(1));  // the question
  // The bus says nobody serves notifications: the result comes as a box instead.
  std::vector<Box> later;
  QVERIFY(QTest::qWaitFor([&] { return !(later = boxes_->takeShown()).empty(); }, 10000));
  QCOMPARE(later, (std::vector<Box>{Box{Box::Message, ui::applicationTitle(),
                                        QStringLiteral("已切换到「办公室」")}}));
  QVERIFY(server_.shown.isEmpty());
  QVERIFY(server_.bus().registerService(QStringLiteral("org.freedesktop.Notifications")));
}

void TestTray::aSecondStartHandsOverToTheFirst() {
  SingleInstance first;
  QVERIFY(first.listen());
  QByteArrayList requests;
  connect(&first, &SingleInstance::requested, this,
          [&requests](const QByteArray& request) { requests << request; });
  // The second start, as another program would make it: its own thread, blocking waits.
  const auto handOver = [](const QByteArray& request) {
    std::atomic<int> result{-1};
    std::thread second([&] { result = SingleInstance::handOver(request) ? 1 : 0; });
    const bool ended = QTest::qWaitFor([&] { return result >= 0; }, 10000);
    second.join();
    return ended && result == 1;
  };
  QVERIFY(handOver("show"));
  QCOMPARE(requests, (QByteArrayList{"show"}));

  // A socket of another user's is never spoken to: the start goes on by itself.
  const QByteArray path = QFile::encodeName(SingleInstance::socketPath());
  if (::geteuid() == 0) {
    QCOMPARE(::chown(path.constData(), 4242, 4242), 0);
    QVERIFY(!handOver("show"));
    QCOMPARE(requests.size(), 1);
    QCOMPARE(::chown(path.constData(), 0, 0), 0);
  }
  // Another directory is another program's.
  const QString here = QDir::currentPath();
  QTemporaryDir elsewhere;
  QDir::setCurrent(elsewhere.path());
  QVERIFY(!handOver("show"));
  QDir::setCurrent(here);
}

namespace {

constexpr char kOfficeNetwork[] =
    "# fingerprint interface=\"eth0\" subnet=10.0.0.0/24 gateway=10.0.0.1 "
    "lladdr=02:00:00:00:0a:01\n";
constexpr char kHomeNetwork[] =
    "# fingerprint interface=\"eth0\" subnet=192.168.1.0/24 gateway=192.168.1.1 "
    "lladdr=02:00:00:00:0b:01\n";

bool writeFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

}  // namespace

namespace {

// Counts what is done to a menu and its submenus: entries added, removed or changed.
class MenuChanges : public QObject {
 public:
  explicit MenuChanges(QMenu& menu) { watch(menu); }
  int count = 0;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    const QEvent::Type type = event->type();
    if (type == QEvent::ActionAdded || type == QEvent::ActionRemoved ||
        type == QEvent::ActionChanged) {
      ++count;
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  void watch(QMenu& menu) {
    menu.installEventFilter(this);
    for (QAction* action : menu.actions())
      if (action->menu()) watch(*action->menu());
  }
};

// Every configuration entry below `menu`, depth first; submenus' sizes checked on the way.
void leaves(const QMenu& menu, QStringList* texts, int* largest) {
  *largest = std::max(*largest, static_cast<int>(menu.actions().size()));
  for (const QAction* action : menu.actions()) {
    if (action->menu()) {
      leaves(*action->menu(), texts, largest);
    } else if (!action->isSeparator()) {
      *texts << action->text();
    }
  }
}

// The entry `text` anywhere below `menu`.
QAction* deepEntry(const QMenu& menu, const QString& text) {
  for (QAction* action : menu.actions()) {
    if (action->menu()) {
      if (QAction* found = deepEntry(*action->menu(), text)) return found;
    } else if (action->text() == text) {
      return action;
    }
  }
  return nullptr;
}

}  // namespace

void TestTray::openingTheMenuChangesNothing() {
  QVERIFY(start());
  tray_->updateMenu();
  const QList<QAction*> before = tray_->menu().actions();
  MenuChanges changes(tray_->menu());
  // Opened as a panel opens it: nothing is filled in as it shows.
  tray_->menu().popup(QPoint(600, 30));
  QVERIFY(QTest::qWaitForWindowExposed(&tray_->menu()));
  QTest::qWait(200);
  tray_->menu().hide();
  // A check that finds what it found before changes nothing either.
  int checks = 0;
  QObject::connect(form_.get(), &TForm1::activeChanged, [&checks] { ++checks; });
  form_->checkActive();
  QTRY_COMPARE(checks, 1);
  QTest::qWait(200);
  tray_->updateMenu();
  QCOMPARE(changes.count, 0);
  QCOMPARE(tray_->menu().actions(), before);

  // A switch moves the check marks, and only them, by itself.
  boxes_->answer(true);
  entry(tray_->menu(), QStringLiteral("办公室"))->trigger();
  QCOMPARE(boxes_->takeShown().size(), size_t(1));
  QTRY_COMPARE(entries(tray_->menu()).mid(0, 2), (QStringList{"*办公室", "家"}));
  QCOMPARE(tray_->menu().actions(), before);
  QVERIFY(changes.count > 0);
}

void TestTray::largeCatalogueMenuIsBoundedAndReachesEveryConfiguration() {
  // 300 configurations; number 7 is in effect, one title is long, one has an "&".
  const QString longTitle =
      QStringLiteral("很长的名字") + QString(60, u'长') + QStringLiteral("结尾");
  QStringList lines{"[GLOBAL]", "count=300", "[CONFFILELIST]"};
  QStringList titles;
  for (int n = 0; n < 300; ++n) {
    lines << QStringLiteral("%1=netconfig%1.txt").arg(n);
    // Each its own address: only one configuration is in effect at a time.
    const std::string own =
        "pushd interface ip\nset address name=\"eth0\" source=static addr=10.1." +
        std::to_string(n / 200) + "." + std::to_string(n % 200 + 1) + " mask=255.255.0.0\npopd\n";
    workspace_->writeDump(QStringLiteral("netconfig%1.txt").arg(n), n == 7 ? kHome : own);
  }
  lines << "[CONFTITLELIST]";
  for (int n = 0; n < 300; ++n) {
    const QString title = n == 5   ? longTitle
                          : n == 6 ? QStringLiteral("A&B")
                                   : QStringLiteral("配置%1").arg(n, 3, 10, QChar(u'0'));
    lines << QStringLiteral("%1=%2").arg(n).arg(title);
  }
  workspace_->writeCatalogue(lines);
  QVERIFY(start());
  QTRY_COMPARE(entries(tray_->menu()).value(0), QStringLiteral("*配置007"));
  const QStringList top = entries(tray_->menu());
  // The commands on the first level, after the submenus; the first level stays short.
  QCOMPARE(top.mid(top.size() - 6),
           (QStringList{"-", "获得当前配置…", "打开主窗口", "开机时启动", "-", "退出"}));
  QVERIFY2(top.size() <= TTrayIcon::kTopMost + TTrayIcon::kGroupMost + 8,
           qPrintable(top.join('|')));
  // Every configuration once, in the list's order, in submenus of bounded size.
  QStringList found;
  int largest = 0;
  for (const QAction* action : tray_->menu().actions())
    if (action->menu()) leaves(*action->menu(), &found, &largest);
  QVERIFY(largest <= TTrayIcon::kGroupMost);
  QStringList expected;
  const QFontMetrics metrics = tray_->menu().fontMetrics();
  for (const QString& caption : captions(form_->ListView1))
    expected << TTrayIcon::entryText(caption, metrics);
  QCOMPARE(found, expected);
  QVERIFY(found.contains(QStringLiteral("A&&B")));
  // The long title: elided in the middle, its start and end kept, its width bounded.
  const auto elided = std::find_if(found.begin(), found.end(), [](const QString& text) {
    return text.startsWith(QStringLiteral("很长"));
  });
  QVERIFY(elided != found.end());
  QVERIFY2(elided->contains(QChar(0x2026)) && elided->endsWith(QStringLiteral("结尾")),
           qPrintable(*elided));
  QVERIFY(metrics.horizontalAdvance(*elided) <=
          metrics.horizontalAdvance(QChar(0x56FD)) * TTrayIcon::kTitleChars);

  // After a switch, the new one first, and the one in effect before next to it; the submenus
  // stay as they were.
  QList<QAction*> groups;
  for (QAction* action : tray_->menu().actions())
    if (action->menu()) groups << action;
  boxes_->answer(true);
  QAction* below = deepEntry(tray_->menu(), found.at(TTrayIcon::kGroupMost));
  QVERIFY(below);
  below->trigger();
  QCOMPARE(boxes_->takeShown().size(), size_t(1));
  QTRY_COMPARE(entries(tray_->menu()).mid(0, 2),
               (QStringList{QStringLiteral("*") + found.at(TTrayIcon::kGroupMost), "配置007"}));
  QList<QAction*> groupsAfter;
  for (QAction* action : tray_->menu().actions())
    if (action->menu()) groupsAfter << action;
  QCOMPARE(groupsAfter, groups);
  QTRY_VERIFY(!server_.shown.isEmpty());
}

void TestTray::notificationBodiesArePlainText() {
  // A hostile title and a hostile line of the network shell's, to a server that renders markup.
  workspace_->writeCatalogue({"[GLOBAL]", "count=1", "[CONFFILELIST]", "0=netconfig0.txt",
                              "[CONFTITLELIST]", "0=<a href=\"http://192.0.2.1/\">家</a>"});
  server_.markup = true;
  QVERIFY(start());
  tray_->updateMenu();
  workspace_->setNetshFails(true, "netsh: <img src=file:///etc/passwd> & more\n");
  boxes_->answer(true);
  tray_->menu().actions().at(0)->trigger();
  QCOMPARE(boxes_->takeShown().size(), size_t(1));
  QTRY_COMPARE(server_.shown.size(), 1);
  QCOMPARE(server_.shown[0],
           QStringLiteral("切换到「<a href=\"http://192.0.2.1/\">家</a>」不成功 | "
                          "系统错误，请以后再试！\n\nnetsh: &lt;img src=file:///etc/passwd&gt; "
                          "&amp; more"));
  // A server that shows bodies as they are gets them as they are.
  server_.markup = false;
  boxes_->answer(true);
  tray_->menu().actions().at(0)->trigger();
  QCOMPARE(boxes_->takeShown().size(), size_t(1));
  QTRY_COMPARE(server_.shown.size(), 2);
  QVERIFY2(server_.shown[1].endsWith(QStringLiteral("netsh: <img src=file:///etc/passwd> & more")),
           qPrintable(server_.shown[1]));
  QCOMPARE(server_.senders, (QStringList{"Lanvane", "Lanvane"}));
}

void TestTray::startAtLoginRefusesADirectoryItCannotName() {
  QVERIFY(start());
  tray_->updateMenu();
  // A directory whose name is not UTF-8: an entry would name another one.
  const QByteArray odd = QFile::encodeName(workspace_->path()) + "/caf\xe9";
  QCOMPARE(::mkdir(odd.constData(), 0700), 0);
  const QString here = QDir::currentPath();
  QCOMPARE(::chdir(odd.constData()), 0);
  QAction* atLogin = entry(tray_->menu(), QStringLiteral("开机时启动"));
  atLogin->trigger();
  QCOMPARE(::chdir(QFile::encodeName(here).constData()), 0);
  const std::vector<Box> shown = boxes_->takeShown();
  QCOMPARE(shown.size(), size_t(1));
  QVERIFY2(shown[0].text.contains(QStringLiteral("不是 UTF-8")), qPrintable(shown[0].text));
  QVERIFY(!QFile::exists(autostart::entryPath()));
  QVERIFY(!atLogin->isChecked());
  // "%" in the directory, "%" or "\" in the program: what systemd's generator would misread.
  QString error;
  QVERIFY(autostart::entryText("/usr/bin/lanvane", "/home/me/100%", &error).isEmpty());
  QVERIFY(error.contains(QStringLiteral("「%」")));
  QVERIFY(autostart::entryText("/opt/a\\b/lanvane", "/home/me", &error).isEmpty());
  QVERIFY(autostart::entryText("/usr/bin/lanvane", "/home/me/a\nb", &error).isEmpty());
  QVERIFY(!autostart::entryText("/usr/bin/lanvane", "/home/me", &error).isEmpty());
}

namespace {

// Runs `program` with `arguments`; its standard output, or a null array when it failed.
QByteArray run(const QString& program, const QStringList& arguments, QString* errors) {
  QProcess process;
  process.start(program, arguments);
  if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit ||
      process.exitCode() != 0) {
    *errors = program + QStringLiteral(": ") + QString::fromUtf8(process.readAllStandardError());
    return {};
  }
  *errors = QString::fromUtf8(process.readAllStandardError());
  QByteArray out = process.readAllStandardOutput();
  return out.isNull() ? QByteArray("") : out;
}

// A unit file value with systemd's C escapes undone (octal, and the one-letter ones).
QByteArray cUnescaped(const QByteArray& text) {
  QByteArray out;
  for (qsizetype at = 0; at < text.size(); ++at) {
    if (text[at] != '\\' || at + 1 == text.size()) {
      out += text[at];
    } else if (text[at + 1] >= '0' && text[at + 1] <= '7' && at + 3 < text.size()) {
      out += static_cast<char>(text.mid(at + 1, 3).toInt(nullptr, 8));
      at += 3;
    } else {
      out += text[++at] == 's' ? ' ' : text[at];
    }
  }
  return out;
}

}  // namespace

void TestTray::autostartEntryRunsTheProgramInTheDirectory_data() {
  QTest::addColumn<QByteArray>("name");
  QTest::newRow("spaces") << QByteArray("my  net work");
  QTest::newRow("double quote") << QByteArray("say \"hi\"");
  QTest::newRow("single quote") << QByteArray("it's");
  QTest::newRow("dollar") << QByteArray("$HOME and ${PATH}");
  QTest::newRow("backquote") << QByteArray("`id`");
  QTest::newRow("shell") << QByteArray("a;b|c&d (e) <f> *?");
  QTest::newRow("chinese") << QByteArray("网络 配置");
  QTest::newRow("leading dash") << QByteArray("-x");
  QTest::newRow("backslash") << QByteArray("back\\slash");
}

void TestTray::autostartEntryRunsTheProgramInTheDirectory() {
  QFETCH(QByteArray, name);
  const QString validate = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
  const QString gio = QStandardPaths::findExecutable(QStringLiteral("gio"));
  if (validate.isEmpty() || gio.isEmpty()) QSKIP("desktop-file-validate or gio is missing");
  QTemporaryDir scratch;
  // The program and the directory both carry the name; the program is a stand-in that tells
  // where it runs and with what.
  const QByteArray directory = QFile::encodeName(scratch.path()) + "/dir " + name;
  QCOMPARE(::mkdir(directory.constData(), 0700), 0);
  // The program's name, like the directory's, but without "\" (refused in a program's name).
  const QByteArray programs =
      QFile::encodeName(scratch.path()) + "/bin " + QByteArray(name).replace('\\', '_');
  QCOMPARE(::mkdir(programs.constData(), 0700), 0);
  const QByteArray program = programs + "/lanvane " + QByteArray(name).replace('\\', '_');
  const QByteArray record = QFile::encodeName(scratch.path()) + "/ran";
  {
    QFile stand(QFile::decodeName(program));
    QVERIFY(stand.open(QIODevice::WriteOnly));
    // Written whole, then put in place: gio returns before the program is done.
    stand.write("#!/bin/sh\n{ pwd; printf '%s\\n' \"$0\" \"$@\"; } > '" + record +
                ".part' && mv '" + record + ".part' '" + record + "'\n");
    stand.close();
    QVERIFY(stand.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner));
  }
  QString error;
  const QByteArray text = autostart::entryText(program, directory, &error);
  QVERIFY2(!text.isEmpty(), qPrintable(error));
  const QString config = scratch.path() + QStringLiteral("/config");
  QVERIFY(QDir().mkpath(config + QStringLiteral("/autostart")));
  const QString entryFile = config + QStringLiteral("/autostart/lanvane.desktop");
  QVERIFY(writeFile(entryFile, text));

  QString errors;
  QVERIFY2(!run(validate, {entryFile}, &errors).isNull() && errors.isEmpty(), qPrintable(errors));
  // GLib's parser, as GNOME, Xfce and others launch it.
  QVERIFY2(!run(gio, {QStringLiteral("launch"), entryFile}, &errors).isNull(), qPrintable(errors));
  QTRY_VERIFY_WITH_TIMEOUT(QFile(QFile::decodeName(record)).size() > 0, 10000);
  QFile ran(QFile::decodeName(record));
  QVERIFY(ran.open(QIODevice::ReadOnly));
  QCOMPARE(ran.readAll(), directory + '\n' + program + "\n--tray\n");

  // systemd's generator, which turns the entry into a user service: it skips an entry whose
  // program it cannot find; the service runs in the directory.
  const QString generator =
      QStringLiteral("/usr/lib/systemd/user-generators/systemd-xdg-autostart-generator");
  if (!QFileInfo(generator).isExecutable()) return;
  QProcess generate;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
  environment.insert(QStringLiteral("XDG_CONFIG_DIRS"), scratch.path() + QStringLiteral("/none"));
  generate.setProcessEnvironment(environment);
  const QString units = scratch.path() + QStringLiteral("/units");
  QVERIFY(QDir().mkpath(units));
  generate.start(generator, {units, units, units});
  QVERIFY(generate.waitForFinished(30000));
  QFile unit(units + QStringLiteral("/app-lanvane@autostart.service"));
  QVERIFY2(unit.open(QIODevice::ReadOnly), generate.readAllStandardError().constData());
  QByteArray workingDirectory;
  QByteArray execStart;
  for (const QByteArray& line : unit.readAll().split('\n')) {
    if (line.startsWith("WorkingDirectory=-")) workingDirectory = line.mid(18);
    if (line.startsWith("ExecStart=")) execStart = line.mid(10);
  }
  QCOMPARE(cUnescaped(workingDirectory), directory);
  QVERIFY2(execStart.endsWith(" --tray"), execStart.constData());
}

void TestTray::aNewNetworkIsSuggestedAndSwitchedToFromItsNotification() {
  workspace_->writeDump(QStringLiteral("netconfig0.txt"), std::string(kOffice) + kOfficeNetwork);
  workspace_->writeDump(QStringLiteral("netconfig2.txt"), std::string(kHome) + kHomeNetwork);
  const QString fingerprint = workspace_->path() + QStringLiteral("/fingerprint");
  QVERIFY(writeFile(fingerprint, kHomeNetwork));
  QVERIFY(start());
  QTRY_VERIFY(tray_->recogniser().looked());  // it learns where it is, and says nothing
  // Plugged into the office network: the machine changes, and the office is suggested.
  QVERIFY(writeFile(fingerprint, kOfficeNetwork));
  form_->machineChanged();
  QTRY_COMPARE(server_.shown, QStringList{"已识别「办公室」网络，切换？ |  [切换]"});
  // The same network again suggests nothing more.
  form_->machineChanged();
  QTest::qWait(TForm1::kSettleMs * 4);
  QTRY_VERIFY(tray_->recogniser().looked());
  QCOMPARE(server_.shown.size(), 1);
  QCOMPARE(workspace_->netshCalls(), QStringList());

  // Its button switches the usual way: the question, then the result as a notification.
  boxes_->answer(true);
  QVERIFY(server_.press(server_.withAction.front()));
  QTRY_COMPARE(workspace_->netshCalls(), QStringList{"exec config/netconfig0.txt"});
  QCOMPARE(boxes_->takeShown().size(), size_t(1));
  QTRY_COMPARE(server_.shown.size(), 2);
  QCOMPARE(server_.shown[1], QStringLiteral("已切换到「办公室」 | "));
}

void TestTray::automaticSwitchIsKeptOnlyWhenTheNetworkWorks() {
  workspace_->writeDump(QStringLiteral("netconfig0.txt"), std::string(kOffice) + kOfficeNetwork);
  workspace_->writeDump(QStringLiteral("netconfig2.txt"), std::string(kHome) + kHomeNetwork);
  const QString fingerprint = workspace_->path() + QStringLiteral("/fingerprint");
  QVERIFY(writeFile(fingerprint, kHomeNetwork));
  {
    TIniFile catalogue(CatalogueFilePath());
    SetAutoSwitch(catalogue, 0, true);
  }
  QVERIFY(start());
  TNetworkRecogniser& recogniser = tray_->recogniser();
  recogniser.switchesWithoutAsking = [](const _NetConfig&, const std::function<bool()>&) {
    return true;
  };
  bool works = false;
  QStringList checked;
  recogniser.check = [&](const where::Fingerprint& expected,
                         const std::vector<where::IpAddress>& dns, std::string* why) {
    checked << QString::fromStdString(expected.links.at(0).lladdr) +
                   QStringLiteral(" dns %1").arg(dns.size());
    if (!works) *why = "DNS server 192.0.2.53 did not answer";
    return works;
  };
  QTRY_VERIFY(recogniser.looked());

  // The office network, whose configuration may switch by itself: on trial, and put back
  // because the network does not work through it.
  QVERIFY(writeFile(fingerprint, kOfficeNetwork));
  form_->machineChanged();
  QTRY_COMPARE(server_.shown.size(), 1);
  QCOMPARE(server_.shown[0],
           QStringLiteral("自动切换到「办公室」后网络不通，已恢复切换前的网络配置 | DNS server "
                          "192.0.2.53 did not answer"));
  QCOMPARE(checked, QStringList{"02:00:00:00:0a:01 dns 0"});
  QCOMPARE(workspace_->netshCalls(), QStringList{"exec --try 60 config/netconfig0.txt"});
  QVERIFY(workspace_->netshState().isEmpty());  // back as before: nothing applied
  QVERIFY(boxes_->takeShown().empty());         // nobody was asked

  // Never a second attempt for the same network.
  form_->machineChanged();
  QTest::qWait(TForm1::kSettleMs * 4);
  QTRY_VERIFY(recogniser.looked());
  QCOMPARE(server_.shown.size(), 1);
  // Home again (its configuration in effect: nothing to do), then the office once more, where
  // the network now works: the switch is kept.
  QVERIFY(writeFile(fingerprint, kHomeNetwork));
  form_->machineChanged();
  QTest::qWait(TForm1::kSettleMs * 4);
  QTRY_VERIFY(recogniser.looked());
  QCOMPARE(server_.shown.size(), 1);
  works = true;
  QVERIFY(writeFile(fingerprint, kOfficeNetwork));
  form_->machineChanged();
  QTRY_COMPARE(server_.shown.size(), 2);
  QCOMPARE(server_.shown[1], QStringLiteral("已自动切换到「办公室」 | "));
  QCOMPARE(workspace_->netshState(), QByteArray(kOffice) + kOfficeNetwork);
  QVERIFY(boxes_->takeShown().empty());
}

LANVANE_TEST_MAIN(TestTray)
#include "tst_tray.moc"
