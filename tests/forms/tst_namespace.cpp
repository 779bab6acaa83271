// SPDX-License-Identifier: GPL-3.0-or-later
// End to end with the real netsh, inside a private network and mount namespace made at start-up:
// capture through the capture dialog, change the addresses, double-click the configuration,
// answer Yes, and find the captured state restored. The machine's own interfaces and
// /etc/resolv.conf are never touched.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QTest>
#include <QToolButton>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "FormsTest.h"
#include "catalogue/Common.h"
#include "forms/main.h"
#include "forms/refresh.h"

using namespace formstest;

namespace {

QString skipReason;  // why the test cannot run here; empty inside the namespaces

// Moves this process into new network and mount namespaces whose mounts do not propagate back,
// with a private resolver file over /etc/resolv.conf. Returns why it could not.
QString enterPrivateNamespaces(const QString& resolverFile) {
  if (geteuid() != 0) return QStringLiteral("needs root to make a private network namespace");
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
    return QStringLiteral("cannot make private namespaces here: ") + strerror(errno);
  // Without private propagation a bind mount would reach the machine's own mount table.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return QStringLiteral("cannot make the mount namespace private: ") + strerror(errno);
  QFile resolver(resolverFile);
  if (!resolver.open(QIODevice::WriteOnly) || resolver.write("nameserver 10.201.1.1\n") < 0)
    return QStringLiteral("cannot write ") + resolverFile;
  resolver.close();
  if (QFile::exists(QStringLiteral("/etc/resolv.conf")) &&
      mount(resolverFile.toLocal8Bit().constData(), "/etc/resolv.conf", nullptr, MS_BIND,
            nullptr) != 0)
    return QStringLiteral("cannot cover /etc/resolv.conf: ") + strerror(errno);
  qputenv("NETSH_RESOLV_CONF", resolverFile.toLocal8Bit());
  return {};
}

// Runs `ip` with `arguments`; its standard output, or nothing when it failed.
std::optional<QString> ip(const QStringList& arguments) {
  QProcess process;
  process.start(QStringLiteral("ip"), arguments);
  if (!process.waitForFinished() || process.exitStatus() != QProcess::NormalExit ||
      process.exitCode() != 0)
    return std::nullopt;
  return QString::fromUtf8(process.readAllStandardOutput());
}

}  // namespace

class TestNamespace : public QObject {
  Q_OBJECT

 private slots:
  void captureThenApplyRestoresTheCapturedState();
};

void TestNamespace::captureThenApplyRestoresTheCapturedState() {
  if (!skipReason.isEmpty()) QSKIP(qPrintable(skipReason));
  for (const QString& command :
       {QStringLiteral("link set lo up"), QStringLiteral("link add lvf0 type veth peer name lvf1"),
        QStringLiteral("link set lvf0 up"), QStringLiteral("link set lvf1 up"),
        QStringLiteral("addr add 10.201.1.2/24 dev lvf0")})
    QVERIFY2(ip(command.split(u' ')), qPrintable(command));

  Workspace workspace;
  QVERIFY(workspace.valid());
  setNetshDirectory(NETSH_DIR);
  ScriptedPresenter boxes;
  TForm1 form;
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));

  WhenModal capture([](QWidget* modal) {
    auto* dialog = qobject_cast<TOKBottomDlg2*>(modal);
    if (dialog == nullptr) return;
    typeText(dialog->Edit1, QStringLiteral("办公室"));
    QTest::mouseClick(dialog->SpeedButton1, Qt::LeftButton);
    if (dialog->isVisible()) dialog->reject();
  });
  QTest::mouseClick(form.SpeedButton1, Qt::LeftButton);
  QVERIFY(capture.ran());
  QCOMPARE(captions(form.ListView1), QStringList{"办公室"});
  QTRY_VERIFY(static_cast<const TConfigItem*>(form.ListView1->item(0))->active());
  QFile dump(workspace.path() + QStringLiteral("/config/netconfig0.txt"));
  QVERIFY(dump.open(QIODevice::ReadOnly));
  const QByteArray dumped = dump.readAll();
  QVERIFY2(dumped.contains("lvf0") && dumped.contains("10.201.1.2"), dumped.constData());

  QVERIFY(ip({"addr", "flush", "dev", "lvf0"}));
  QVERIFY(ip({"addr", "add", "10.201.2.2/24", "dev", "lvf0"}));

  boxes.answer(true);
  TListView* list = form.ListView1;
  doubleClick(list, centreOf(list, list->item(0)));
  const std::vector<Box> shown = boxes.takeShown();
  QCOMPARE(shown.size(), size_t(2));
  QCOMPARE(shown[1], (Box{Box::Message, ui::applicationTitle(), QStringLiteral("切换成功！")}));
  const QString addresses = ip({"-4", "-o", "addr", "show", "dev", "lvf0"}).value_or(QString());
  QVERIFY2(addresses.contains(QStringLiteral("10.201.1.2/24")), qPrintable(addresses));
  QVERIFY2(!addresses.contains(QStringLiteral("10.201.2.2")), qPrintable(addresses));
  QVERIFY(form.Label1->isHidden());
  // What was captured is in effect again.
  const auto* item = static_cast<const TConfigItem*>(list->item(0));
  QTRY_VERIFY(item->active());
  QVERIFY(item->font().bold());
  setNetshDirectory({});
}

int main(int argc, char** argv) {
  // Before any thread starts: the namespaces are the whole process's.
  const QString resolverFile =
      QStringLiteral("/tmp/lanvane-forms-e2e-resolv.conf.") + QString::number(getpid());
  skipReason = enterPrivateNamespaces(resolverFile);
  TApplication application(argc, argv);
  TestNamespace test;
  const int status = QTest::qExec(&test, argc, argv);
  if (skipReason.isEmpty()) umount2("/etc/resolv.conf", MNT_DETACH);
  QFile::remove(resolverFile);
  return status;
}

#include "tst_namespace.moc"
