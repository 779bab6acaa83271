// SPDX-License-Identifier: GPL-3.0-or-later
// The panel icon, docked in a real tray (trayer, on Xvfb), with a notification server of the
// test's own on a private session bus: its menu, its checks, a switch from it and what it tells.
#include <unistd.h>

#include <QAction>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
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

// org.freedesktop.Notifications, recording what it is asked to show.
class NotificationServer : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  QStringList shown;       // "summary | body", and " [button]" when it has one
  QList<uint> withAction;  // the numbers of those with a button

 public slots:
  uint Notify(const QString& /*app*/, uint /*replaces*/, const QString& /*icon*/,
              const QString& summary, const QString& body, const QStringList& actions,
              const QVariantMap& /*hints*/, int /*timeout*/) {
    shown << summary + QStringLiteral(" | ") + body +
                 (actions.size() == 2 ? QStringLiteral(" [") + actions[1] + u']' : QString());
    if (actions.size() == 2) withAction << static_cast<uint>(shown.size());
    return static_cast<uint>(shown.size());
  }
  QStringList GetCapabilities() { return {QStringLiteral("body")}; }
};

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
  void startAtLoginWritesAndRemovesTheEntry();
  void withoutANotificationServerTheResultIsABox();
  void aSecondStartHandsOverToTheFirst();
  void aNewNetworkIsSuggestedAndSwitchedToFromItsNotification();
  void automaticSwitchIsKeptOnlyWhenTheNetworkWorks();

 private:
  // The form and its icon, once the first check has marked what is in effect.
  bool start();

  QDBusConnection serverBus_{QString()};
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
  // The server on a connection of its own: the program reaches it through the bus daemon.
  serverBus_ = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("server"));
  QVERIFY(serverBus_.isConnected());
  QVERIFY(serverBus_.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &server_,
                                    QDBusConnection::ExportAllSlots));
  QVERIFY(serverBus_.registerService(QStringLiteral("org.freedesktop.Notifications")));
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(config_.path()));
}

void TestTray::init() {
  workspace_ = std::make_unique<Workspace>();
  QVERIFY(workspace_->valid());
  workspace_->writeCatalogue(kCatalogue);
  workspace_->writeDump(QStringLiteral("netconfig0.txt"), kOffice);
  workspace_->writeDump(QStringLiteral("netconfig2.txt"), kHome);
  boxes_ = std::make_unique<ScriptedPresenter>();
  server_.shown.clear();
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
  QObject::connect(form_.get(), &TForm1::activeChanged, [&checked] { checked = true; });
  form_->checkActive();
  return QTest::qWaitFor([&] { return checked; }, 10000);
}

void TestTray::iconDocksAndTellsWhichConfigurationIsInEffect() {
  QVERIFY(start());
  // Docked: the tray gave it a place of its own.
  QTRY_VERIFY(!tray_->icon().geometry().isEmpty());
  QVERIFY(!form_->isVisible());
  QCOMPARE(tray_->icon().toolTip(), QStringLiteral("Lanvane\n当前配置：家"));
  tray_->rebuildMenu();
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
  tray_->rebuildMenu();
  boxes_->answer(true);
  entry(tray_->menu(), QStringLiteral("办公室"))->trigger();
  const std::vector<Box> shown = boxes_->takeShown();
  QCOMPARE(shown.size(), size_t(1));
  QCOMPARE(shown[0], (Box{Box::Question, QStringLiteral("配置切换确认"),
                          QStringLiteral("是否要将网络配置切换到 [办公室] ？")}));
  QCOMPARE(workspace_->netshCalls(), QStringList{"exec config/netconfig0.txt"});
  QTRY_COMPARE(server_.shown, QStringList{"切换成功！ | "});
  // The machine now holds 办公室: the icon and the menu say so once the check has seen it.
  QTRY_COMPARE(tray_->icon().toolTip(), QStringLiteral("Lanvane\n当前配置：办公室"));
  tray_->rebuildMenu();
  QCOMPARE(entries(tray_->menu()).mid(0, 2), (QStringList{"*办公室", "家"}));

  // A failure says why, in the notification's body.
  workspace_->setNetshFails(true, "netsh: eth0: no such interface\n");
  boxes_->answer(true);
  entry(tray_->menu(), QStringLiteral("家"))->trigger();
  QCOMPARE(boxes_->takeShown().size(), size_t(1));
  QTRY_COMPARE(server_.shown.size(), 2);
  QCOMPARE(server_.shown[1],
           QStringLiteral("系统错误，请以后再试！ | netsh: eth0: no such interface"));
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
  tray_->rebuildMenu();
  QCOMPARE(entries(tray_->menu()).mid(0, 4), (QStringList{"Beta", "办公室", "*家", "-"}));
  QCOMPARE(captions(form_->ListView1), (QStringList{"Beta", "办公室", "家"}));
}

void TestTray::startAtLoginWritesAndRemovesTheEntry() {
  QVERIFY(start());
  const QString path = autostart::entryPath();
  QVERIFY(path.startsWith(config_.path() + QStringLiteral("/autostart/")));
  tray_->rebuildMenu();
  QAction* atLogin = entry(tray_->menu(), QStringLiteral("开机时启动"));
  QVERIFY(!atLogin->isChecked());
  atLogin->trigger();
  QFile written(path);
  QVERIFY(written.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(written.readAll());
  written.close();
  QVERIFY2(text.contains(QStringLiteral(" --tray\n")), qPrintable(text));
  QVERIFY2(text.contains(QStringLiteral("\nPath=") + workspace_->path() + u'\n'), qPrintable(text));
  tray_->rebuildMenu();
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
  QVERIFY(serverBus_.unregisterService(QStringLiteral("org.freedesktop.Notifications")));
  tray_->rebuildMenu();
  boxes_->answer(true);
  entry(tray_->menu(), QStringLiteral("办公室"))->trigger();
  QCOMPARE(boxes_->takeShown().size(), size_t(1));  // the question
  // The bus says nobody serves notifications: the result comes as a box instead.
  std::vector<Box> later;
  QVERIFY(QTest::qWaitFor([&] { return !(later = boxes_->takeShown()).empty(); }, 10000));
  QCOMPARE(
      later,
      (std::vector<Box>{Box{Box::Message, ui::applicationTitle(), QStringLiteral("切换成功！")}}));
  QVERIFY(server_.shown.isEmpty());
  QVERIFY(serverBus_.registerService(QStringLiteral("org.freedesktop.Notifications")));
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
  QDBusMessage pressed = QDBusMessage::createSignal(
      QStringLiteral("/org/freedesktop/Notifications"),
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("ActionInvoked"));
  pressed << server_.withAction.front() << QStringLiteral("lanvane-do");
  QVERIFY(serverBus_.send(pressed));
  QTRY_COMPARE(workspace_->netshCalls(), QStringList{"exec config/netconfig0.txt"});
  QCOMPARE(boxes_->takeShown().size(), size_t(1));
  QTRY_COMPARE(server_.shown.size(), 2);
  QCOMPARE(server_.shown[1], QStringLiteral("切换成功！ | "));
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
  recogniser.switchesWithoutAsking = [] { return true; };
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
