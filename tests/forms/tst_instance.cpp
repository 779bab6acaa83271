// SPDX-License-Identifier: GPL-3.0-or-later
// One program per user and directory: where the socket is kept, handing a start over to the
// program that runs, a stale socket replaced, and other users' objects at the predictable names
// never spoken to nor waited on.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <thread>

#include "platform/ui/Application.h"
#include "platform/ui/Instance.h"

namespace {

constexpr uid_t kOtherUser = 4242;

QByteArray bytes(const QString& path) {
  return QFile::encodeName(path);
}

// A socket bound at `path`, listening when `listening`; closed with the object (the file stays).
class UnixSocket {
 public:
  UnixSocket(const QString& path, bool listening) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = bytes(path);
    std::copy(name.begin(), name.end(), address.sun_path);
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
             (!listening || ::listen(fd_, 4) == 0);
  }
  ~UnixSocket() { ::close(fd_); }
  bool bound() const { return bound_; }
  // Whether anybody connected since it was made.
  bool connectedTo() const {
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return false;
    ::close(client);
    return true;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// The second start, as another program would make it: its own thread, blocking waits.
bool handOver(const QByteArray& request) {
  std::atomic<int> result{-1};
  std::thread second([&] { result = SingleInstance::handOver(request) ? 1 : 0; });
  const bool ended = QTest::qWaitFor([&] { return result >= 0; }, 20000);
  second.join();
  return ended && result == 1;
}

mode_t modeOf(const QString& path) {
  struct stat st;
  return ::lstat(bytes(path).constData(), &st) == 0 ? st.st_mode : 0;
}

}  // namespace

class TestInstance : public QObject {
  Q_OBJECT
 private slots:
  void init();
  void cleanup();
  void aPrivateRuntimeDirectoryKeepsTheSocket();
  void elsewhereAPrivateDirectoryOfTheUsersIsMade_data();
  void elsewhereAPrivateDirectoryOfTheUsersIsMade();
  void anotherUsersObjectIsNeverSpokenTo_data();
  void anotherUsersObjectIsNeverSpokenTo();
  void aStaleSocketIsReplacedALiveOneKept();

 private:
  // A second program of this user's and directory finds the first and hands over to it.
  void handsOverToTheFirst();
  std::unique_ptr<QTemporaryDir> runtime_;
  std::unique_ptr<QTemporaryDir> temporary_;
  std::unique_ptr<QTemporaryDir> cache_;
  std::unique_ptr<QTemporaryDir> here_;
  QString previous_;
};

void TestInstance::init() {
  runtime_ = std::make_unique<QTemporaryDir>();
  temporary_ = std::make_unique<QTemporaryDir>();
  cache_ = std::make_unique<QTemporaryDir>();
  here_ = std::make_unique<QTemporaryDir>();
  QVERIFY(runtime_->isValid() && temporary_->isValid() && cache_->isValid() && here_->isValid());
  QCOMPARE(::chmod(bytes(runtime_->path()).constData(), 0700), 0);
  // A temporary directory as /tmp is: anybody may make a name there, nobody remove another's.
  QCOMPARE(::chmod(bytes(temporary_->path()).constData(), 01777), 0);
  qputenv("XDG_RUNTIME_DIR", bytes(runtime_->path()));
  qputenv("TMPDIR", bytes(temporary_->path()));
  qputenv("XDG_CACHE_HOME", bytes(cache_->path()));
  previous_ = QDir::currentPath();
  QDir::setCurrent(here_->path());
}

void TestInstance::cleanup() {
  QDir::setCurrent(previous_);
  qunsetenv("XDG_RUNTIME_DIR");
  qunsetenv("TMPDIR");
  qunsetenv("XDG_CACHE_HOME");
  here_.reset();
  cache_.reset();
  temporary_.reset();
  runtime_.reset();
}

void TestInstance::handsOverToTheFirst() {
  SingleInstance first;
  QVERIFY(first.listen());
  QByteArrayList requests;
  connect(&first, &SingleInstance::requested, this,
          [&requests](const QByteArray& request) { requests << request; });
  QVERIFY(handOver("tray"));
  QCOMPARE(requests, (QByteArrayList{"tray"}));
  // Another directory is another program's.
  QTemporaryDir elsewhere;
  QDir::setCurrent(elsewhere.path());
  QVERIFY(!handOver("show"));
  QDir::setCurrent(here_->path());
  QCOMPARE(requests.size(), 1);
}

void TestInstance::aPrivateRuntimeDirectoryKeepsTheSocket() {
  const QString path = SingleInstance::socketPath();
  QVERIFY2(path.startsWith(runtime_->path() + u'/'), qPrintable(path));
  handsOverToTheFirst();
  // No directory of its own made elsewhere.
  QCOMPARE(QDir(temporary_->path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
           QStringList());
}

void TestInstance::elsewhereAPrivateDirectoryOfTheUsersIsMade_data() {
  QTest::addColumn<QString>("runtime");  // "unset", "shared", "open" (0755), "link", "another's"
  QTest::newRow("no runtime directory") << "unset";
  QTest::newRow("a shared runtime directory (1777)") << "shared";
  QTest::newRow("a runtime directory others may read (0755)") << "open";
  QTest::newRow("a link to a private directory") << "link";
  QTest::newRow("another user's runtime directory") << "another's";
}

void TestInstance::elsewhereAPrivateDirectoryOfTheUsersIsMade() {
  QFETCH(QString, runtime);
  const QByteArray dir = bytes(runtime_->path());
  if (runtime == "unset") {
    qunsetenv("XDG_RUNTIME_DIR");
  } else if (runtime == "shared") {
    QCOMPARE(::chmod(dir.constData(), 01777), 0);
  } else if (runtime == "open") {
    QCOMPARE(::chmod(dir.constData(), 0755), 0);
  } else if (runtime == "link") {
    const QByteArray link = bytes(here_->path() + QStringLiteral("/runtime"));
    QCOMPARE(::symlink(dir.constData(), link.constData()), 0);
    qputenv("XDG_RUNTIME_DIR", link);
  } else {
    if (::geteuid() != 0) QSKIP("needs root to give a directory to another user");
    QCOMPARE(::chown(dir.constData(), kOtherUser, kOtherUser), 0);
  }
  const QString ours =
      temporary_->path() + QStringLiteral("/lanvane-") + QString::number(::getuid());
  const QString path = SingleInstance::socketPath();
  QVERIFY2(path.startsWith(ours + u'/'), qPrintable(path));
  QCOMPARE(modeOf(ours), mode_t(S_IFDIR | 0700));
  handsOverToTheFirst();
  if (runtime == "another's") QCOMPARE(::chown(dir.constData(), ::getuid(), ::getgid()), 0);
}

void TestInstance::anotherUsersObjectIsNeverSpokenTo_data() {
  // What another user put at the predictable names: the directory in the temporary directory,
  // or the socket's own name in a shared runtime directory.
  QTest::addColumn<QString>("object");
  QTest::addColumn<bool>("inRuntime");
  for (const char* object : {"file", "directory", "open directory", "link", "socket"})
    QTest::newRow(object) << object << false;
  QTest::newRow("socket in a shared runtime directory") << "socket" << true;
  QTest::newRow("file in a shared runtime directory") << "file" << true;
}

void TestInstance::anotherUsersObjectIsNeverSpokenTo() {
  QFETCH(QString, object);
  QFETCH(bool, inRuntime);
  if (::geteuid() != 0) QSKIP("needs root to make another user's objects");
  QString name;
  if (inRuntime) {
    // The name the socket would have in the runtime directory, were it private.
    name = SingleInstance::socketPath();
    QCOMPARE(::chmod(bytes(runtime_->path()).constData(), 01777), 0);
  } else {
    name = temporary_->path() + QStringLiteral("/lanvane-") + QString::number(::getuid());
  }
  const QByteArray at = bytes(name);
  std::unique_ptr<UnixSocket> theirs;
  // A socket of theirs listens: whoever connects to it would be seen.
  if (object == "file") {
    QVERIFY(QFile(name).open(QIODevice::WriteOnly));
  } else if (object == "directory" || object == "open directory") {
    QCOMPARE(::mkdir(at.constData(), object == "directory" ? 0700 : 0777), 0);
  } else if (object == "link") {
    QCOMPARE(::symlink(bytes(here_->path()).constData(), at.constData()), 0);
  } else {
    theirs = std::make_unique<UnixSocket>(name, true);
    QVERIFY(theirs->bound());
  }
  QCOMPARE(::lchown(at.constData(), kOtherUser, kOtherUser), 0);

  const QString path = SingleInstance::socketPath();
  QVERIFY2(!path.startsWith(name), qPrintable(path));
  QVERIFY(!path.isEmpty());
  // Nothing runs yet: the start goes on by itself, and never to their socket.
  QVERIFY(!handOver("show"));
  handsOverToTheFirst();
  if (theirs) QVERIFY(!theirs->connectedTo());
  ::unlink(at.constData());
  ::rmdir(at.constData());
}

void TestInstance::aStaleSocketIsReplacedALiveOneKept() {
  const QString path = SingleInstance::socketPath();
  {
    UnixSocket left(path, false);  // bound, never listening: its program is gone
    QVERIFY(left.bound());
  }
  QCOMPARE(modeOf(path) & S_IFMT, mode_t(S_IFSOCK));
  QVERIFY(!handOver("show"));
  SingleInstance first;
  QVERIFY(first.listen());
  QByteArrayList requests;
  connect(&first, &SingleInstance::requested, this,
          [&requests](const QByteArray& request) { requests << request; });
  // A program that listens keeps its socket: a second one does not take it.
  SingleInstance second;
  QVERIFY(!second.listen());
  QVERIFY(handOver("show"));
  QCOMPARE(requests, (QByteArrayList{"show"}));
}

int main(int argc, char** argv) {
  TApplication application(argc, argv);
  TestInstance test;
  return QTest::qExec(&test, argc, argv);
}

#include "tst_instance.moc"
