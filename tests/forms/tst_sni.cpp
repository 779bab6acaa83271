// SPDX-License-Identifier: GPL-3.0-or-later
// The panel icon on a real StatusNotifierItem host (lxqt-panel on Xvfb, or waybar on headless
// sway; see in-panel.sh), driven as a host drives it over D-Bus: the item registers, opening its
// menu changes nothing in it (no LayoutUpdated), a pick switches and its check follows. On X the
// panel's own menu is opened by a real right click too, and must stay open.
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <QDBusVariant>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <memory>

#include "FormsTest.h"
#include "forms/Tray.h"
#include "forms/main.h"

using namespace formstest;

namespace {

const QStringList kCatalogue{
    "[GLOBAL]",         "count=3",         "[CONFFILELIST]", "0=netconfig0.txt",
    "2=netconfig2.txt", "[CONFTITLELIST]", "0=办公室",       "2=家"};
constexpr char kHome[] =
    "# home\npushd interface ip\nset address name=\"eth0\" source=dhcp\npopd\n";
constexpr char kOffice[] =
    "pushd interface ip\nset address name=\"eth0\" source=static addr=10.0.0.5 "
    "mask=255.255.255.0\npopd\n";

constexpr char kWatcher[] = "org.kde.StatusNotifierWatcher";
constexpr char kMenu[] = "com.canonical.dbusmenu";

// One entry of a com.canonical.dbusmenu layout.
struct Entry {
  int id = 0;
  QVariantMap properties;
  QList<Entry> children;
};

void parse(const QDBusArgument& argument, Entry& entry) {
  argument.beginStructure();
  argument >> entry.id >> entry.properties;
  argument.beginArray();
  while (!argument.atEnd()) {
    QDBusVariant child;
    argument >> child;
    Entry parsed;
    parse(child.variant().value<QDBusArgument>(), parsed);
    entry.children << parsed;
  }
  argument.endArray();
  argument.endStructure();
}

// The top level as a host shows it: labels, "*" before a checked one, "-" for a separator.
QStringList labels(const Entry& root) {
  QStringList texts;
  for (const Entry& child : root.children) {
    if (child.properties.value(QStringLiteral("type")).toString() == QStringLiteral("separator")) {
      texts << QStringLiteral("-");
    } else {
      texts << (child.properties.value(QStringLiteral("toggle-state")).toInt() == 1
                    ? QStringLiteral("*")
                    : QString()) +
                   child.properties.value(QStringLiteral("label")).toString();
    }
  }
  return texts;
}

// The reply to `call`, the event loop running meanwhile (an error when none came).
QDBusMessage answer(const QDBusPendingCall& call) {
  QDBusPendingCallWatcher watcher(call);
  if (!QTest::qWaitFor([&] { return watcher.isFinished(); }, 15000))
    return QDBusMessage::createError(QStringLiteral("test.Timeout"), QStringLiteral("no reply"));
  return watcher.reply();
}

}  // namespace

// org.freedesktop.Notifications, recording the summaries: registered, it is what the bus
// delivers to, whichever server the machine could start on demand.
class Notifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  QStringList summaries;

 public slots:
  uint Notify(const QString& /*app*/, uint /*replaces*/, const QString& /*icon*/,
              const QString& summary, const QString& /*body*/, const QStringList& /*actions*/,
              const QVariantMap& /*hints*/, int /*timeout*/) {
    summaries << summary;
    return static_cast<uint>(summaries.size());
  }
  QStringList GetCapabilities() { return {QStringLiteral("body")}; }
};

class TestSni : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void cleanup();
  void iconRegistersAndItsMenuOpensAndSwitches();

 public slots:
  void layoutUpdated(uint revision, int parent) {
    layoutUpdates_ << QStringLiteral("%1/%2").arg(revision).arg(parent);
  }

 private:
  // Calls `method` on the item's menu as the host does, from a connection of its own, while
  // this thread goes on serving the item (a blocking call to itself would never be answered).
  QDBusMessage callMenu(const QString& method, const QVariantList& arguments);
  Entry layout();
  QVariant itemProperty(const QString& name);

  QDBusConnection host_{QString()};
  Notifications notifications_;
  QString display_;
  QString service_;
  QString menuPath_;
  QStringList layoutUpdates_;
  std::unique_ptr<Workspace> workspace_;
  std::unique_ptr<ScriptedPresenter> boxes_;
  std::unique_ptr<TForm1> form_;
  TTrayIcon* tray_ = nullptr;
  QTemporaryDir config_;
};

void TestSni::initTestCase() {
  display_ = qEnvironmentVariable("DISPLAY");
  host_ = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("host"));
  QVERIFY(host_.isConnected());
  QVERIFY(host_.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &notifications_,
                               QDBusConnection::ExportAllSlots));
  QVERIFY(host_.registerService(QStringLiteral("org.freedesktop.Notifications")));
  // The panel is up once its watcher says a host is registered.
  QTRY_VERIFY2_WITH_TIMEOUT(
      [&] {
        QDBusMessage get = QDBusMessage::createMethodCall(
            QString::fromLatin1(kWatcher), QStringLiteral("/StatusNotifierWatcher"),
            QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
        get << QString::fromLatin1(kWatcher) << QStringLiteral("IsStatusNotifierHostRegistered");
        const QDBusMessage reply = host_.call(get, QDBus::Block, 2000);
        return reply.type() == QDBusMessage::ReplyMessage &&
               reply.arguments().value(0).value<QDBusVariant>().variant().toBool();
      }(),
      "no StatusNotifierItem host: run under in-panel.sh", 30000);
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(config_.path()));
}

void TestSni::init() {
  workspace_ = std::make_unique<Workspace>();
  QVERIFY(workspace_->valid());
  workspace_->writeCatalogue(kCatalogue);
  workspace_->writeDump(QStringLiteral("netconfig0.txt"), kOffice);
  workspace_->writeDump(QStringLiteral("netconfig2.txt"), kHome);
  boxes_ = std::make_unique<ScriptedPresenter>();
}

void TestSni::cleanup() {
  form_.reset();
  tray_ = nullptr;
  const std::vector<Box> leftOver = boxes_->takeShown();
  QVERIFY2(leftOver.empty(), qPrintable(describe(leftOver)));
  QCOMPARE(boxes_->takeUnexpected(), QStringList());
  boxes_.reset();
  workspace_.reset();
}

QDBusMessage TestSni::callMenu(const QString& method, const QVariantList& arguments) {
  QDBusMessage call =
      QDBusMessage::createMethodCall(service_, menuPath_, QString::fromLatin1(kMenu), method);
  call.setArguments(arguments);
  return answer(host_.asyncCall(call, 10000));
}

Entry TestSni::layout() {
  const QDBusMessage reply = callMenu(QStringLiteral("GetLayout"), {0, -1, QStringList()});
  Entry root;
  if (reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 2)
    parse(reply.arguments().at(1).value<QDBusArgument>(), root);
  return root;
}

QVariant TestSni::itemProperty(const QString& name) {
  QDBusMessage get = QDBusMessage::createMethodCall(
      service_, QStringLiteral("/StatusNotifierItem"),
      QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  get << QStringLiteral("org.kde.StatusNotifierItem") << name;
  return answer(host_.asyncCall(get, 10000)).arguments().value(0).value<QDBusVariant>().variant();
}

void TestSni::iconRegistersAndItsMenuOpensAndSwitches() {
  form_ = std::make_unique<TForm1>();
  tray_ = new TTrayIcon(form_.get());
  bool checked = false;
  QObject::connect(form_.get(), &TForm1::activeChanged, [&checked] { checked = true; });
  form_->checkActive();
  QVERIFY(QTest::qWaitFor([&] { return checked; }, 10000));

  // Registered with the panel's watcher, under the program's connection.
  QStringList seen;
  const auto registered = [&] {
    QDBusMessage get = QDBusMessage::createMethodCall(
        QString::fromLatin1(kWatcher), QStringLiteral("/StatusNotifierWatcher"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QString::fromLatin1(kWatcher) << QStringLiteral("RegisteredStatusNotifierItems");
    const QStringList items = answer(host_.asyncCall(get, 10000))
                                  .arguments()
                                  .value(0)
                                  .value<QDBusVariant>()
                                  .variant()
                                  .toStringList();
    seen = items;
    // Ours: its connection is this process's (Qt's tray has a connection of its own).
    for (const QString& item : items) {
      const QString name = item.section(u'/', 0, 0);
      const QDBusReply<uint> pid = host_.interface()->servicePid(name);
      if (pid.isValid() && pid.value() == static_cast<uint>(QCoreApplication::applicationPid())) {
        service_ = name;
        return true;
      }
    }
    return false;
  };
  QTRY_VERIFY2_WITH_TIMEOUT(registered(), qPrintable(seen.join(u' ')), 20000);
  QCOMPARE(itemProperty(QStringLiteral("Title")).toString(), QStringLiteral("Lanvane"));
  menuPath_ = itemProperty(QStringLiteral("Menu")).value<QDBusObjectPath>().path();
  QVERIFY(!menuPath_.isEmpty());
  QVERIFY(host_.connect(service_, menuPath_, QString::fromLatin1(kMenu),
                        QStringLiteral("LayoutUpdated"), this, SLOT(layoutUpdated(uint, int))));
  QTest::qWait(500);  // what the start sent has arrived
  layoutUpdates_.clear();

  // Opened as a host opens it: AboutToShow, then the layout. Nothing in it changes.
  for (int round = 0; round < 3; ++round) {
    const QDBusMessage shown = callMenu(QStringLiteral("AboutToShow"), {0});
    QCOMPARE(shown.type(), QDBusMessage::ReplyMessage);
    QCOMPARE(labels(layout()), (QStringList{"办公室", "*家", "-", "获得当前配置…", "打开主窗口",
                                            "开机时启动", "-", "退出"}));
  }
  QTest::qWait(500);
  QCOMPARE(layoutUpdates_, QStringList());

  // The panel's own menu, opened by a real right click on the icon, stays open.
  const QString xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
  if (!display_.isEmpty() && !xdotool.isEmpty() &&
      qEnvironmentVariable("LANVANE_PANEL") == "lxqt") {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display_);
    const auto visible = [&] {
      QProcess search;
      search.setProcessEnvironment(environment);
      search.start(xdotool, {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                             QStringLiteral("--class"), QStringLiteral("lxqt-panel")});
      search.waitForFinished(10000);
      return static_cast<int>(search.readAllStandardOutput().trimmed().split('\n').size());
    };
    const int before = visible();
    qInfo("the panel shows %d windows; a right click on the icon", before);
    // The panel is the top 32 pixels; its one plugin's one button is at its left end.
    QProcess click;
    click.setProcessEnvironment(environment);
    click.start(xdotool, {QStringLiteral("mousemove"), QStringLiteral("16"), QStringLiteral("16"),
                          QStringLiteral("click"), QStringLiteral("3")});
    QVERIFY(click.waitForFinished(10000));
    QTRY_VERIFY_WITH_TIMEOUT(visible() > before, 10000);
    QTest::qWait(1500);
    QVERIFY2(visible() > before, "the panel's menu closed by itself");
    QCOMPARE(layoutUpdates_, QStringList());
    QProcess escape;
    escape.setProcessEnvironment(environment);
    escape.start(xdotool, {QStringLiteral("key"), QStringLiteral("Escape")});
    QVERIFY(escape.waitForFinished(10000));
    QTRY_COMPARE_WITH_TIMEOUT(visible(), before, 10000);
  }

  // A pick, as the host sends it: the question, the switch, and the check moves.
  const Entry root = layout();
  QCOMPARE(root.children.value(0).properties.value(QStringLiteral("label")).toString(),
           QStringLiteral("办公室"));
  boxes_->answer(true);
  const QDBusMessage clicked =
      callMenu(QStringLiteral("Event"), {root.children.at(0).id, QStringLiteral("clicked"),
                                         QVariant::fromValue(QDBusVariant(QString())), 0u});
  QCOMPARE(clicked.type(), QDBusMessage::ReplyMessage);
  QTRY_COMPARE_WITH_TIMEOUT(workspace_->netshCalls(), QStringList{"exec config/netconfig0.txt"},
                            10000);
  QTRY_COMPARE_WITH_TIMEOUT(labels(layout()).mid(0, 2), (QStringList{"*办公室", "家"}), 10000);
  QCOMPARE(boxes_->takeShown().size(), size_t(1));  // the question
  QTRY_COMPARE_WITH_TIMEOUT(notifications_.summaries, QStringList{"已切换到「办公室」"}, 10000);
  // Only the checks changed: the layout stayed.
  QCOMPARE(layoutUpdates_, QStringList());
}

LANVANE_TEST_MAIN(TestSni)
#include "tst_sni.moc"
