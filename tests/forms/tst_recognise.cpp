// SPDX-License-Identifier: GPL-3.0-or-later
// Recognising the network, with the stand-in network shell's fingerprint file as the network and
// a notification server of the test's own on a private session bus: what is decided, when, and
// how often; what is withdrawn; and that quitting does not wait for a look.
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QSaveFile>
#include <QTest>
#include <cerrno>
#include <ctime>
#include <memory>

#include "FormsTest.h"
#include "catalogue/Actions.h"
#include "catalogue/Catalogue.h"
#include "forms/Recognise.h"
#include "forms/main.h"
#include "netsh/Fingerprint.h"
#include "platform/IniFiles.h"
#include "platform/ui/Text.h"

using namespace formstest;
using namespace std::chrono_literals;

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

constexpr char kOfficeNetwork[] =
    "# fingerprint interface=\"eth0\" subnet=10.0.0.0/24 gateway=10.0.0.1 "
    "lladdr=02:00:00:00:0a:01\n";
constexpr char kHomeNetwork[] =
    "# fingerprint interface=\"eth0\" subnet=192.168.1.0/24 gateway=192.168.1.1 "
    "lladdr=02:00:00:00:0b:01\n";
// The office's gateway address, which has not answered (its link-layer address unconfirmed).
constexpr char kOfficeSilent[] =
    "# fingerprint interface=\"eth0\" subnet=10.0.0.0/24 gateway=10.0.0.1\n";
// A network that no configuration was captured on.
constexpr char kLabNetwork[] =
    "# fingerprint interface=\"eth0\" subnet=172.16.0.0/24 gateway=172.16.0.1 "
    "lladdr=02:00:00:00:0c:01\n";

const QString kOfficeSuggestion = QStringLiteral("已识别「办公室」网络，切换？ |  [切换]");

int trials(const Workspace& workspace) {
  int count = 0;
  for (const QString& call : workspace.netshCalls())
    if (call.startsWith(QLatin1String("exec --try"))) ++count;
  return count;
}

QStringList startingWith(const QStringList& texts, const QString& start) {
  QStringList found;
  for (const QString& text : texts)
    if (text.startsWith(start)) found << text;
  return found;
}

}  // namespace

// One look of a link, for the lease table: absent, or there with its carrier count and lease.
struct LeaseStep {
  long long at = 0;
  bool present = true;
  std::optional<unsigned> carrierUps;
  std::optional<long long> leaseStart;
  bool counts = true;  // whether its DHCP server counts
};
Q_DECLARE_METATYPE(QList<LeaseStep>)

class TestRecognise : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void cleanup();

  void settledFingerprints_data();
  void settledFingerprints();
  void leasesCountFromTheirLinkUp_data();
  void leasesCountFromTheirLinkUp();
  void aGatewayThatDoesNotAnswerIsNotDecidedOn();
  void aPulledCableSuggestsNothing_data();
  void aPulledCableSuggestsNothing();
  void switchesOfTheUsersAreLearntSilently();
  void aNetworkThatKeepsChangingIsToldOnceAndLeftAlone();
  void automaticSwitchesAreBoundedAnHour();
  void staleSuggestionsAreWithdrawnAndTheirButtonsDoNothing();
  void aSwitchThatWouldAskSaysSo();
  void quittingEndsTheLookUnderWay();
  void aLeaseHeldFromBeforeTheReplugDoesNotCount_data();
  void aLeaseHeldFromBeforeTheReplugDoesNotCount();

 private:
  // The form and its recogniser, wired as the panel icon wires them, once the first check has
  // marked what is in effect and the first look has learnt the network in `fingerprint`.
  bool start(const QByteArray& fingerprint);
  // The machine is now on the network `fingerprint` says, and says that it changed.
  void moveTo(const QByteArray& fingerprint);
  // Waits until a look has ended since the latest move and nothing more is due.
  bool rest();
  QString fingerprintPath() const { return workspace_->path() + QStringLiteral("/fingerprint"); }
  const _NetConfig& record(const QString& caption) const;

  NotificationServer server_;
  int movedAt_ = 0;  // looks ended before the latest move
  std::unique_ptr<Workspace> workspace_;
  std::unique_ptr<ScriptedPresenter> boxes_;
  std::unique_ptr<TForm1> form_;
  TNetworkRecogniser* recogniser_ = nullptr;
};

void TestRecognise::initTestCase() {
  QVERIFY2(server_.serve(), "no session bus: run under in-tray.sh");
}

void TestRecognise::init() {
  workspace_ = std::make_unique<Workspace>();
  QVERIFY(workspace_->valid());
  workspace_->writeCatalogue(kCatalogue);
  workspace_->writeDump(QStringLiteral("netconfig0.txt"), std::string(kOffice) + kOfficeNetwork);
  workspace_->writeDump(QStringLiteral("netconfig2.txt"), std::string(kHome) + kHomeNetwork);
  boxes_ = std::make_unique<ScriptedPresenter>();
  server_.clear();
}

void TestRecognise::cleanup() {
  form_.reset();
  recogniser_ = nullptr;
  const std::vector<Box> leftOver = boxes_->takeShown();
  QVERIFY2(leftOver.empty(), qPrintable(describe(leftOver)));
  QCOMPARE(boxes_->takeUnexpected(), QStringList());
  boxes_.reset();
  workspace_.reset();
}

bool TestRecognise::start(const QByteArray& fingerprint) {
  QSaveFile file(fingerprintPath());
  if (!file.open(QIODevice::WriteOnly) || file.write(fingerprint) != fingerprint.size() ||
      !file.commit()) {
    return false;
  }
  form_ = std::make_unique<TForm1>();
  recogniser_ = new TNetworkRecogniser(form_.get());
  // Shorter than the program's, so that the cases run quickly; the order of things is the same.
  recogniser_->timing.confirm = 600ms;
  recogniser_->timing.retry = 200ms;
  recogniser_->timing.retries = 3;
  connect(form_.get(), &TForm1::machineSettled, recogniser_, &TNetworkRecogniser::look);
  recogniser_->look();
  bool checked = false;
  const QMetaObject::Connection seen =
      QObject::connect(form_.get(), &TForm1::activeChanged, [&checked] { checked = true; });
  form_->checkActive();
  const bool ready = QTest::qWaitFor([&] { return checked && recogniser_->looked(); }, 10000);
  QObject::disconnect(seen);
  return ready;
}

void TestRecognise::moveTo(const QByteArray& fingerprint) {
  QSaveFile file(fingerprintPath());
  QVERIFY(file.open(QIODevice::WriteOnly));
  file.write(fingerprint);
  QVERIFY(file.commit());
  movedAt_ = recogniser_->looks();
  form_->machineChanged();
}

bool TestRecognise::rest() {
  return QTest::qWaitFor([&] { return recogniser_->looks() > movedAt_ && recogniser_->looked(); },
                         10000);
}

const _NetConfig& TestRecognise::record(const QString& caption) const {
  form_->ListView1->finishFill();
  return static_cast<const TConfigItem*>(itemCaptioned(form_->ListView1, caption))->record();
}

void TestRecognise::settledFingerprints_data() {
  QTest::addColumn<QByteArray>("lines");
  QTest::addColumn<bool>("settled");
  QTest::newRow("gateway confirmed") << QByteArray(kOfficeNetwork) << true;
  QTest::newRow("gateway silent") << QByteArray(kOfficeSilent) << false;
  QTest::newRow("Wi-Fi, no gateway")
      << QByteArray("# fingerprint interface=\"wlan0\" ssid=\"x\"\n") << true;
  QTest::newRow("one of two silent")
      << QByteArray(kOfficeNetwork) + "# fingerprint interface=\"eth1\" gateway=10.9.0.1\n"
      << false;
  QTest::newRow("an address only")
      << QByteArray("# fingerprint interface=\"eth0\" subnet=10.0.0.0/24\n") << false;
  QTest::newRow("no link") << QByteArray() << false;
}

void TestRecognise::settledFingerprints() {
  QFETCH(QByteArray, lines);
  QFETCH(bool, settled);
  const where::Fingerprint fingerprint =
      netsh::parseFingerprint(lines.toStdString()).value_or(where::Fingerprint{});
  QCOMPARE(recognise::settled(fingerprint), settled);
}

void TestRecognise::leasesCountFromTheirLinkUp_data() {
  QTest::addColumn<QList<LeaseStep>>("steps");
  using S = LeaseStep;
  const auto gone = [](long long at) { return S{at, false, std::nullopt, std::nullopt, true}; };
  QTest::newRow("first look") << QList<S>{{100, true, 1, 50, true}};
  QTest::newRow("the same link-up") << QList<S>{{100, true, 1, 50, true}, {200, true, 1, 50, true}};
  QTest::newRow("re-plugged, lease held")
      << QList<S>{{100, true, 1, 50, true},
                  {200, true, 2, 50, false},
                  {300, true, 2, 50, false},   // still the old one
                  {400, true, 2, 350, true}};  // the new network's lease
  QTest::newRow("re-plugged, a new lease")
      << QList<S>{{100, true, 1, 50, true}, {200, true, 2, 150, true}};
  QTest::newRow("re-plugged, an older lease")
      << QList<S>{{100, true, 1, 50, true}, {200, true, 2, 40, false}};
  QTest::newRow("cable out and back, lease held")
      << QList<S>{{100, true, 1, 50, true}, gone(200), {300, true, 1, 50, false}};
  QTest::newRow("cable out and back, a new lease")
      << QList<S>{{100, true, 1, 50, true}, gone(200), {300, true, 2, 250, true}};
  QTest::newRow("a new link with a lease from before")
      << QList<S>{gone(100), {200, true, 1, 50, false}};
  QTest::newRow("no lease time") << QList<S>{{100, true, 1, std::nullopt, true},
                                             {200, true, 2, std::nullopt, true}};
  QTest::newRow("no carrier count")
      << QList<S>{{100, true, std::nullopt, 50, true}, {200, true, std::nullopt, 50, true}};
}

void TestRecognise::leasesCountFromTheirLinkUp() {
  QFETCH(QList<LeaseStep>, steps);
  recognise::LinkHistory history;
  for (qsizetype at = 0; at < steps.size(); ++at) {
    const LeaseStep& step = steps[at];
    where::Fingerprint fingerprint;
    // Another link beside it, which never changes.
    where::LinkFingerprint other;
    other.interface = "eth1";
    other.dhcpServer = where::IpAddress::parse("10.9.0.2");
    other.carrierUps = 1;
    other.leaseStart = 10;
    fingerprint.links.push_back(other);
    if (step.present) {
      where::LinkFingerprint link;
      link.interface = "eth0";
      link.dhcpServer = where::IpAddress::parse("10.0.0.2");
      link.carrierUps = step.carrierUps;
      link.leaseStart = step.leaseStart;
      fingerprint.links.push_back(link);
    }
    history = recognise::discountOldLeases(fingerprint, history, step.at);
    QVERIFY2(fingerprint.links[0].dhcpServer.has_value(), qPrintable(QString::number(at)));
    if (step.present) {
      QVERIFY2(fingerprint.links[1].dhcpServer.has_value() == step.counts,
               qPrintable(QStringLiteral("look %1").arg(at)));
    }
  }
}

void TestRecognise::aGatewayThatDoesNotAnswerIsNotDecidedOn() {
  QVERIFY(start(kHomeNetwork));
  // The office's gateway address, without an answer: looked at again a few times, never decided
  // on (the configuration that has that address is not suggested on its say alone).
  const int before = recogniser_->looks();
  moveTo(kOfficeSilent);
  QTRY_VERIFY(recogniser_->looks() > before + recogniser_->timing.retries && recogniser_->looked());
  QCOMPARE(server_.shown, QStringList());
  // It answers: the office is suggested, once (not once for the look without the answer and
  // once more for the one with it).
  moveTo(kOfficeNetwork);
  QTRY_COMPARE(server_.shown, QStringList{kOfficeSuggestion});
  QVERIFY(rest());
  movedAt_ = recogniser_->looks();
  form_->machineChanged();
  QVERIFY(rest());
  QTest::qWait(static_cast<int>(recogniser_->timing.confirm.count()));
  QCOMPARE(server_.shown, QStringList{kOfficeSuggestion});
  // Suggestions expire where the server lets them.
  QCOMPARE(server_.timeouts, QList<int>{kActionExpireMs});
}

void TestRecognise::aPulledCableSuggestsNothing_data() {
  QTest::addColumn<QByteArray>("pulled");
  QTest::newRow("link gone") << QByteArray();
  QTest::newRow("gateway silent") << QByteArray(kOfficeSilent);
}

void TestRecognise::aPulledCableSuggestsNothing() {
  QFETCH(QByteArray, pulled);
  // On the office's network, 家 in effect (the user did not switch).
  QVERIFY(start(kOfficeNetwork));
  moveTo(pulled);
  QVERIFY(rest());
  QTest::qWait(static_cast<int>(recogniser_->timing.confirm.count()) * 2);
  QVERIFY(recogniser_->looked());
  // Plugged in again, into the same network: nothing new.
  moveTo(kOfficeNetwork);
  QVERIFY(rest());
  QTest::qWait(static_cast<int>(recogniser_->timing.confirm.count()) * 2);
  QVERIFY(recogniser_->looked());
  QCOMPARE(server_.shown, QStringList());
}

void TestRecognise::switchesOfTheUsersAreLearntSilently() {
  // Each configuration's network follows a switch to it.
  {
    QSaveFile office(workspace_->path() + QStringLiteral("/fingerprint.netconfig0.txt"));
    QVERIFY(office.open(QIODevice::WriteOnly));
    office.write(kOfficeNetwork);
    QVERIFY(office.commit());
    QSaveFile home(workspace_->path() + QStringLiteral("/fingerprint.netconfig2.txt"));
    QVERIFY(home.open(QIODevice::WriteOnly));
    home.write(kHomeNetwork);
    QVERIFY(home.commit());
  }
  QVERIFY(start(kHomeNetwork));
  // 20 switches, back and forth, with the machine's news of each coming while the next may
  // already run, at uneven times.
  for (int n = 0; n < 20; ++n) {
    boxes_->answer(true);
    form_->switchTo(record(n % 2 == 0 ? QStringLiteral("办公室") : QStringLiteral("家")),
                    TForm1::Report::Notifications);
    form_->machineChanged();
    QTest::qWait((n * 137) % 500);
  }
  QCOMPARE(boxes_->takeShown().size(), size_t(20));
  QTRY_COMPARE(startingWith(server_.shown, QStringLiteral("已切换到")).size(), 20);
  QVERIFY(rest());
  QTest::qWait(static_cast<int>(recogniser_->timing.confirm.count()) * 2);
  QVERIFY(recogniser_->looked());
  QCOMPARE(startingWith(server_.shown, QStringLiteral("已识别")), QStringList());

  // Another program's switch (lanvanectl's) holds the switch lock while it runs: the network it
  // makes is its own. Here the office's network, with 家 still in effect.
  const QByteArray lockPath = QFile::encodeName(workspace_->path() + "/config/.lanvane");
  const int lock = ::open(lockPath.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  QVERIFY(lock >= 0);
  QCOMPARE(::flock(lock, LOCK_EX), 0);
  QVERIFY(SwitchRunning());
  moveTo(kOfficeNetwork);
  QTRY_VERIFY(recogniser_->looks() > movedAt_);
  QTest::qWait(static_cast<int>(recogniser_->timing.confirm.count()) * 2);
  QVERIFY(!recogniser_->looked());  // waiting for its end
  QCOMPARE(startingWith(server_.shown, QStringLiteral("已识别")), QStringList());
  ::close(lock);
  QVERIFY(!SwitchRunning());
  movedAt_ = recogniser_->looks();
  QVERIFY(rest());
  QTest::qWait(static_cast<int>(recogniser_->timing.confirm.count()) * 2);
  QVERIFY(recogniser_->looked());
  QCOMPARE(startingWith(server_.shown, QStringLiteral("已识别")), QStringList());
}

void TestRecognise::aNetworkThatKeepsChangingIsToldOnceAndLeftAlone() {
  {
    TIniFile catalogue(CatalogueFilePath());
    SetAutoSwitch(catalogue, 0, true);
  }
  QVERIFY(start(kHomeNetwork));
  recogniser_->timing.confirm = TNetworkRecogniser::Timing{}.confirm;
  recogniser_->timing.flapQuiet = 3000ms;
  recogniser_->switchesWithoutAsking = [](const _NetConfig&, const std::function<bool()>&) {
    return true;
  };
  recogniser_->check = [](const where::Fingerprint&, const std::vector<where::IpAddress>&,
                          std::string*) { return true; };
  // Two known networks taking turns on the link every 100 ms, each change told.
  for (int n = 0; n < 60; ++n) {
    moveTo(n % 2 == 0 ? kOfficeNetwork : kHomeNetwork);
    QTest::qWait(100);
  }
  const int whileChanging = trials(*workspace_);
  QVERIFY2(whileChanging <= 1, qPrintable(workspace_->netshCalls().join('\n')));
  const QString changing =
      translated("网络变化频繁，暂不自动识别") + " | " + translated("网络稳定下来后再识别。");
  QCOMPARE(server_.shown.count(changing), 1);
  // It stays on the office's network: once quiet, the office is switched to, once.
  moveTo(kOfficeNetwork);
  QTRY_VERIFY_WITH_TIMEOUT(server_.shown.contains(QStringLiteral("已自动切换到「办公室」 | ")),
                           15000);
  QVERIFY(rest());
  QTest::qWait(static_cast<int>(recogniser_->timing.flapQuiet.count()));
  QCOMPARE(trials(*workspace_), whileChanging + 1);
  QCOMPARE(server_.shown.count(changing), 1);
}

void TestRecognise::automaticSwitchesAreBoundedAnHour() {
  {
    TIniFile catalogue(CatalogueFilePath());
    SetAutoSwitch(catalogue, 0, true);
    SetAutoSwitch(catalogue, 2, true);
  }
  QVERIFY(start(kHomeNetwork));
  recogniser_->timing.flapChanges = 1000;  // never "keeps changing" here
  recogniser_->switchesWithoutAsking = [](const _NetConfig&, const std::function<bool()>&) {
    return true;
  };
  recogniser_->check = [](const where::Fingerprint&, const std::vector<where::IpAddress>&,
                          std::string*) { return true; };
  // Office, home, office, home: each switched to by itself.
  for (int n = 0; n < TNetworkRecogniser::kAutoSwitchesPerHour; ++n) {
    const bool office = n % 2 == 0;
    moveTo(office ? kOfficeNetwork : kHomeNetwork);
    QTRY_COMPARE(server_.shown.size(), n + 1);
    QCOMPARE(server_.shown.back(), office ? QStringLiteral("已自动切换到「办公室」 | ")
                                          : QStringLiteral("已自动切换到「家」 | "));
    QVERIFY(rest());
  }
  // The next one within the hour is only suggested.
  moveTo(kOfficeNetwork);
  QTRY_COMPARE(server_.shown.size(), TNetworkRecogniser::kAutoSwitchesPerHour + 1);
  QCOMPARE(server_.shown.back(), kOfficeSuggestion);
  QCOMPARE(trials(*workspace_), TNetworkRecogniser::kAutoSwitchesPerHour);
}

void TestRecognise::staleSuggestionsAreWithdrawnAndTheirButtonsDoNothing() {
  QVERIFY(start(kHomeNetwork));
  recogniser_->timing.flapChanges = 1000;  // the networks change often here, never too often
  moveTo(kOfficeNetwork);
  QTRY_COMPARE(server_.shown, QStringList{kOfficeSuggestion});
  const uint first = server_.withAction.back();
  // Another network: the office's suggestion is withdrawn, and its button does nothing.
  moveTo(kLabNetwork);
  QTRY_VERIFY(server_.closed.contains(first));
  QVERIFY(rest());
  QVERIFY(server_.press(first));
  QTest::qWait(300);
  QCOMPARE(workspace_->netshCalls(), QStringList());

  // The office again; its gateway stops answering before the button is pressed: not switched,
  // and said so.
  moveTo(kOfficeNetwork);
  QTRY_COMPARE(server_.withAction.size(), 2);
  const uint second = server_.withAction.back();
  moveTo(kOfficeSilent);
  QVERIFY(rest());
  QVERIFY(server_.press(second));
  QTRY_COMPARE(server_.shown.back(), QStringLiteral("网络已变化，未切换到「办公室」 | "));
  QCOMPARE(workspace_->netshCalls(), QStringList());

  // A suggestion up while the user switches is withdrawn as the switch starts.
  moveTo(kLabNetwork);
  QVERIFY(rest());
  moveTo(kOfficeNetwork);
  QTRY_COMPARE(server_.withAction.size(), 3);
  const uint third = server_.withAction.back();
  boxes_->answer(true);
  form_->switchTo(record(QStringLiteral("家")), TForm1::Report::Notifications);
  QCOMPARE(boxes_->takeShown().size(), size_t(1));
  QTRY_VERIFY(server_.closed.contains(third));
  QVERIFY(rest());

  // One up when the program goes is withdrawn on the way out.
  moveTo(kLabNetwork);
  QVERIFY(rest());
  moveTo(kOfficeNetwork);
  QTRY_COMPARE(server_.withAction.size(), 4);
  const uint fourth = server_.withAction.back();
  form_.reset();
  QTRY_VERIFY(server_.closed.contains(fourth));
  // Each was sent once, to expire.
  QCOMPARE(startingWith(server_.shown, QStringLiteral("已识别")).size(), 4);
  for (const uint number : server_.withAction) QCOMPARE(server_.timeoutOf(number), kActionExpireMs);
}

void TestRecognise::aSwitchThatWouldAskSaysSo() {
  {
    TIniFile catalogue(CatalogueFilePath());
    SetAutoSwitch(catalogue, 0, true);
  }
  // The switch's own plan, as netsh would answer it where polkit asks for the kernel's part.
  QFile asks(workspace_->path() + QStringLiteral("/plan-asks"));
  QVERIFY(asks.open(QIODevice::WriteOnly));
  asks.write(
      "interface \"eth0\": kernel, changes\nasks: password (polkit): changing \"eth0\" "
      "runs netsh through pkexec, and polkit would ask for a password\n");
  asks.close();
  QVERIFY(start(kHomeNetwork));
  moveTo(kOfficeNetwork);
  QTRY_COMPARE(server_.shown,
               QStringList{QStringLiteral("已识别「办公室」网络，切换？（需要授权） |  [切换]")});
  QCOMPARE(trials(*workspace_), 0);
  // Asked of the best match only, through its dump as a switch names it.
  QFile log(workspace_->path() + QStringLiteral("/netsh.log"));
  QVERIFY(log.open(QIODevice::ReadOnly));
  QStringList plans;
  for (const QByteArray& line : log.readAll().split('\n'))
    if (line.endsWith(" (plan)")) plans << QString::fromUtf8(line);
  QVERIFY(!plans.isEmpty());
  QCOMPARE(plans.count(QStringLiteral("exec --plan config/netconfig0.txt (plan)")), plans.size());

  // Where the plan asks nobody, the same network visit next time switches by itself.
  QVERIFY(asks.remove());
  moveTo(kHomeNetwork);
  QVERIFY(rest());
  moveTo(kOfficeNetwork);
  QTRY_COMPARE(trials(*workspace_), 1);
  // Its outcome told, whatever it is.
  QTRY_COMPARE(server_.shown.filter(QStringLiteral("自动切换到「办公室」")).size(), 1);
}

void TestRecognise::quittingEndsTheLookUnderWay() {
  QVERIFY(start(kHomeNetwork));
  const QByteArray slow = QFile::encodeName(workspace_->path() + "/slow-fingerprint");
  QCOMPARE(::mkfifo(slow.constData(), 0600), 0);
  moveTo(kOfficeNetwork);
  const QString pidFile = workspace_->path() + QStringLiteral("/fingerprint-pid");
  QTRY_VERIFY(QFile::exists(pidFile));
  QFile file(pidFile);
  QVERIFY(file.open(QIODevice::ReadOnly));
  const pid_t look = file.readAll().trimmed().toInt();
  QVERIFY(look > 0);
  // Quitting: the look's network shell is ended, not waited for.
  form_.reset();
  QTRY_VERIFY(::kill(look, 0) != 0 && errno == ESRCH);
  QVERIFY(!workspace_->exists(QStringLiteral("fingerprint-done")));
  QCOMPARE(server_.shown, QStringList());
  ::unlink(slow.constData());
}

void TestRecognise::aLeaseHeldFromBeforeTheReplugDoesNotCount_data() {
  QTest::addColumn<bool>("leaseHeld");
  QTest::addColumn<QStringList>("shown");
  QTest::newRow("lease held from before") << true << QStringList();
  QTest::newRow("lease of this link-up") << false << QStringList{kOfficeSuggestion};
}

void TestRecognise::aLeaseHeldFromBeforeTheReplugDoesNotCount() {
  QFETCH(bool, leaseHeld);
  QFETCH(QStringList, shown);
  const auto read = netsh::parseFingerprint("# fingerprint interface=\"eth0\" carrierups=2\n");
  if (!read || read->links.empty() || !read->links[0].carrierUps)
    QSKIP("this netsh does not read carrierups= and leased= yet");
  // The office's configuration was captured where only its DHCP server said where it was.
  workspace_->writeDump(
      QStringLiteral("netconfig0.txt"),
      std::string(kOffice) + "# fingerprint interface=\"eth0\" dhcpserver=10.9.0.2\n");
  const QByteArray then = QByteArray::number(static_cast<long long>(std::time(nullptr)) - 3600);
  // On the office's network, its lease an hour old.
  QVERIFY(
      start("# fingerprint interface=\"eth0\" subnet=10.50.0.0/24 gateway=10.50.0.1 "
            "lladdr=02:00:00:00:0a:01 dhcpserver=10.9.0.2 carrierups=1 leased=" +
            then + "\n"));
  // Plugged into another network with the same gateway address: its carrier came up again,
  // and the DHCP client still holds the office's lease, or has a new one from this link-up.
  moveTo(
      "# fingerprint interface=\"eth0\" subnet=10.50.0.0/24 gateway=10.50.0.1 "
      "lladdr=02:00:00:00:0d:01 dhcpserver=10.9.0.2 carrierups=2 leased=" +
      (leaseHeld ? then : QByteArray::number(static_cast<long long>(std::time(nullptr)))) + "\n");
  QVERIFY(rest());
  QTest::qWait(static_cast<int>(recogniser_->timing.confirm.count()) * 2);
  QTRY_VERIFY(recogniser_->looked());
  QCOMPARE(server_.shown, shown);
}

LANVANE_TEST_MAIN(TestRecognise)
#include "tst_recognise.moc"
