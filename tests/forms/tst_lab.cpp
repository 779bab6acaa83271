// SPDX-License-Identifier: GPL-3.0-or-later
// Recognising the network with the real netsh, as root in private namespaces (in-lab.sh): two
// networks, each a namespace whose bridge is the gateway 10.200.5.1, on different hardware. lvn0
// is "plugged" into one or the other by making it afresh as a veth pair whose far end joins that
// network's bridge, with the address 10.200.5.50. A notification server of the test's own on the
// private session bus records what the panel icon's recogniser tells.
#include <QDBusConnection>
#include <QFile>
#include <QProcess>
#include <QTest>
#include <memory>

#include "FormsTest.h"
#include "catalogue/Catalogue.h"
#include "catalogue/Common.h"
#include "forms/Recognise.h"
#include "forms/Tray.h"
#include "forms/main.h"
#include "platform/IniFiles.h"

using namespace formstest;

namespace {

// The networks, and plugging lvn0 into one: "lab.sh setup", "lab.sh plug a|b", "lab.sh pull"
// (the far end down: lvn0 loses its carrier and keeps its address), "lab.sh flap SECONDS" (a
// and b taking turns every 100 ms, ending on b).
constexpr char kLab[] = R"SH(set -eu
plug() {
  ip link del lvn0 2>/dev/null || true
  ip link add lvn0 type veth peer name port netns "net$1"
  ip -n "net$1" link set port master br0 up
  ip link set lvn0 up
  ip addr add 10.200.5.50/24 dev lvn0
  ip route add default via 10.200.5.1
}
case $1 in
setup)
  for net in a b; do
    ip netns add "net$net"
    ip -n "net$net" link set lo up
    ip -n "net$net" link add br0 type bridge
    ip -n "net$net" link set br0 address "02:00:00:00:0$net:01" up
    ip -n "net$net" addr add 10.200.5.1/24 dev br0
  done ;;
plug) plug "$2" ;;
pull) ip -n neta link set port down 2>/dev/null || ip -n netb link set port down ;;
flap)
  end=$(($(date +%s) + $2))
  while [ "$(date +%s)" -lt "$end" ]; do
    plug a; sleep 0.1; plug b; sleep 0.1
  done ;;
esac
)SH";

// A configuration of lvn0 with a static address on the network whose gateway is at `lladdr`.
std::string dumpOn(const char* address, const char* lladdr) {
  return std::string("pushd interface ip\nset address name=\"lvn0\" source=static addr=") +
         address +
         " mask=255.255.255.0 gateway=10.200.5.1 gwmetric=0\npopd\n"
         "# fingerprint interface=\"lvn0\" subnet=10.200.5.0/24 gateway=10.200.5.1 lladdr=" +
         lladdr + "\n";
}

int countContaining(const QStringList& texts, const QString& part) {
  return static_cast<int>(std::count_if(texts.begin(), texts.end(),
                                        [&](const QString& text) { return text.contains(part); }));
}

}  // namespace

class TestLab : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void cleanup();

  void aPulledCableAndTheSameNetworkAgainSuggestNothing();
  void theUsersOwnSwitchesSuggestNothing();
  void networksThatKeepChangingSwitchAFewTimesAtMost();

 private:
  // Runs lab.sh with `arguments`, waiting for it (with the event loop running when `running`).
  bool lab(const QStringList& arguments, bool running = false);
  // The window and its panel icon, once the recogniser has learnt where the machine is.
  bool start();

  NotificationServer server_;
  std::unique_ptr<Workspace> workspace_;
  std::unique_ptr<ScriptedPresenter> boxes_;
  std::unique_ptr<TForm1> form_;
  TTrayIcon* tray_ = nullptr;
};

void TestLab::initTestCase() {
  QVERIFY(server_.serve());
  QFile script(QStringLiteral("/run/lanvane-lab.sh"));
  QVERIFY(script.open(QIODevice::WriteOnly) && script.write(kLab) > 0);
  script.close();
  QVERIFY(lab({QStringLiteral("setup")}));
}

void TestLab::init() {
  workspace_ = std::make_unique<Workspace>();
  QVERIFY(workspace_->valid());
  // The real network shell, not the workspace's stand-in.
  setNetshDirectory(NETSH_DIR);
  boxes_ = std::make_unique<ScriptedPresenter>();
  server_.clear();
  QVERIFY(lab({QStringLiteral("plug"), QStringLiteral("a")}));
}

void TestLab::cleanup() {
  form_.reset();
  tray_ = nullptr;
  boxes_.reset();
  setNetshDirectory({});
  workspace_.reset();
}

bool TestLab::lab(const QStringList& arguments, bool running) {
  QProcess process;
  process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  process.start(QStringLiteral("/bin/sh"),
                QStringList{QStringLiteral("/run/lanvane-lab.sh")} + arguments);
  const bool ended =
      running ? QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 120000)
              : process.waitForFinished(120000);
  return ended && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

bool TestLab::start() {
  form_ = std::make_unique<TForm1>();
  tray_ = new TTrayIcon(form_.get());
  return QTest::qWaitFor([this] { return tray_->recogniser().looked(); }, 20000);
}

void TestLab::aPulledCableAndTheSameNetworkAgainSuggestNothing() {
  workspace_->writeCatalogue({"[GLOBAL]", "count=2", "[CONFFILELIST]", "0=netconfig0.txt",
                              "1=netconfig1.txt", "[CONFTITLELIST]", "0=甲", "1=乙"});
  workspace_->writeDump(QStringLiteral("netconfig0.txt"),
                        dumpOn("10.200.5.60", "02:00:00:00:0a:01"));
  workspace_->writeDump(QStringLiteral("netconfig1.txt"),
                        dumpOn("10.200.5.60", "02:00:00:00:0b:01"));
  QVERIFY(start());
  // The cable pulled: the link keeps its address without a carrier, and the network just left
  // is never "recognised" again, neither then nor when the cable is back in the same network.
  QVERIFY(lab({QStringLiteral("pull")}));
  QTest::qWait(8000);
  QVERIFY(lab({QStringLiteral("plug"), QStringLiteral("a")}));
  QTest::qWait(8000);
  QCOMPARE(server_.shown, QStringList());
  // Another network: its configuration is suggested, once; the suggestion goes when the cable
  // is pulled.
  QVERIFY(lab({QStringLiteral("plug"), QStringLiteral("b")}));
  QTRY_COMPARE_WITH_TIMEOUT(server_.shown, QStringList{"已识别「乙」网络，切换？ |  [切换]"},
                            30000);
  QTest::qWait(3000);
  QCOMPARE(server_.shown.size(), 1);
  QVERIFY(lab({QStringLiteral("pull")}));
  QTRY_COMPARE_WITH_TIMEOUT(server_.closed, QList<uint>{server_.numbers.front()}, 30000);
  QCOMPARE(server_.shown.size(), 1);
  QVERIFY(boxes_->takeShown().empty());
}

void TestLab::theUsersOwnSwitchesSuggestNothing() {
  // Two configurations of network a, with other addresses: a switch between them takes the
  // gateway away and back, which is no change of network.
  workspace_->writeCatalogue({"[GLOBAL]", "count=2", "[CONFFILELIST]", "0=netconfig0.txt",
                              "1=netconfig1.txt", "[CONFTITLELIST]", "0=甲一", "1=甲二"});
  workspace_->writeDump(QStringLiteral("netconfig0.txt"),
                        dumpOn("10.200.5.61", "02:00:00:00:0a:01"));
  workspace_->writeDump(QStringLiteral("netconfig1.txt"),
                        dumpOn("10.200.5.62", "02:00:00:00:0a:01"));
  QVERIFY(start());
  // Every other switch from the window, the others by lanvanectl, which the window does not see
  // coming.
  for (int i = 0; i < 20; ++i) {
    const int id = i % 2;
    if (i % 4 < 2) {
      const _NetConfig config{id, id == 0 ? "netconfig0.txt" : "netconfig1.txt",
                              id == 0 ? "\xbc\xd7\xd2\xbb" : "\xbc\xd7\xb6\xfe"};
      boxes_->answer(true);
      form_->switchTo(config, TForm1::Report::Notifications);
      QTRY_VERIFY_WITH_TIMEOUT(!form_->busy(), 30000);
    } else {
      QProcess lanvanectl;
      lanvanectl.setProcessChannelMode(QProcess::ForwardedErrorChannel);
      lanvanectl.setStandardOutputFile(QProcess::nullDevice());
      lanvanectl.start(QStringLiteral(LANVANECTL_PATH),
                       {QStringLiteral("apply"), QString::number(id)});
      QTRY_VERIFY_WITH_TIMEOUT(lanvanectl.state() == QProcess::NotRunning, 30000);
      QCOMPARE(lanvanectl.exitCode(), 0);
    }
    QTest::qWait(1800);
  }
  QTest::qWait(6000);
  QCOMPARE(countContaining(server_.shown, QStringLiteral("已识别")), 0);
  QCOMPARE(countContaining(server_.shown, QStringLiteral("已切换到")), 10);
  (void)boxes_->takeShown();
}

void TestLab::networksThatKeepChangingSwitchAFewTimesAtMost() {
  workspace_->writeCatalogue({"[GLOBAL]", "count=2", "[CONFFILELIST]", "0=netconfig0.txt",
                              "1=netconfig1.txt", "[CONFTITLELIST]", "0=甲", "1=乙"});
  workspace_->writeDump(QStringLiteral("netconfig0.txt"),
                        dumpOn("10.200.5.60", "02:00:00:00:0a:01"));
  workspace_->writeDump(QStringLiteral("netconfig1.txt"),
                        dumpOn("10.200.5.70", "02:00:00:00:0b:01"));
  {
    TIniFile catalogue(CatalogueFilePath());
    SetAutoSwitch(catalogue, 0, true);
    SetAutoSwitch(catalogue, 1, true);
  }
  QVERIFY(start());
  // a and b take turns on the link for 20 s, then b stays.
  QVERIFY(lab({QStringLiteral("flap"), QStringLiteral("20")}, true));
  const int duringFlapping = countContaining(server_.shown, QStringLiteral("自动切换"));
  // Once it has been quiet for a while (and any switch under way has ended), counted.
  QTest::qWait(40000);
  QTRY_VERIFY_WITH_TIMEOUT(!form_->busy(), 120000);
  QTest::qWait(5000);
  const int trials = countContaining(server_.shown, QStringLiteral("自动切换"));
  QVERIFY2(duringFlapping <= 1, qPrintable(server_.shown.join(u'\n')));
  QVERIFY2(trials <= 2, qPrintable(server_.shown.join(u'\n')));
  // Told once at most that the network keeps changing (a recogniser that never saw it settle
  // between the turns, as on a slow machine, had nothing to tell).
  QVERIFY2(countContaining(server_.shown, QStringLiteral("网络变化频繁")) <= 1,
           qPrintable(server_.shown.join(u'\n')));
  QVERIFY(boxes_->takeShown().empty());
}

LANVANE_TEST_MAIN(TestLab)
#include "tst_lab.moc"
