// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/ui/Instance.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QStandardPaths>
#include <cerrno>

namespace {

constexpr int kWaitMs = 2000;

// Whether `path` is a directory of this user's that nobody else may enter or write in (mode
// 0700 or stricter, no link): only there is every object at a name the user's own.
bool privateDirectory(const QByteArray& path) {
  struct stat st;
  return !path.isEmpty() && ::lstat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

// Makes `path` a private directory when nothing is there yet; true when it is one now.
bool makePrivateDirectory(const QByteArray& path) {
  if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) return false;
  return privateDirectory(path);
}

// The directory the socket lives in: the user's runtime directory when it is private to them;
// else a private directory of theirs in the temporary directory, or in their cache directory
// when another user took that name. Empty when there is none.
QString socketDirectory() {
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  if (privateDirectory(runtime)) return QFile::decodeName(runtime);
  const QByteArray temporary = QFile::encodeName(QDir::tempPath() + QStringLiteral("/lanvane-") +
                                                 QString::number(::getuid()));
  if (makePrivateDirectory(temporary)) return QFile::decodeName(temporary);
  const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
  if (cache.isEmpty() || !QDir().mkpath(cache)) return {};
  const QByteArray ours = QFile::encodeName(cache + QStringLiteral("/lanvane-instance"));
  if (makePrivateDirectory(ours)) return QFile::decodeName(ours);
  return {};
}

// The socket at `path` is this user's: in a private directory nobody else can have put one, and
// a socket is all that is ever spoken to.
bool ownSocket(const QString& path) {
  struct stat st;
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISSOCK(st.st_mode) &&
         st.st_uid == ::getuid();
}

// Whether a program listens on the socket at `path` (a refused connection means its program is
// gone). Connects without waiting: a socket nobody accepts on answers at once.
bool listenedOn(const QString& path) {
  const QByteArray name = QFile::encodeName(path);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (static_cast<size_t>(name.size()) >= sizeof address.sun_path) return false;
  std::copy(name.begin(), name.end(), address.sun_path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return true;  // cannot tell: not taken as gone
  const bool refused =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
      (errno == ECONNREFUSED || errno == ENOENT);
  ::close(fd);
  return !refused;
}

}  // namespace

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {
  // The directory keeps everybody else out. (With access options Qt binds elsewhere and renames
  // the socket into place, over a socket that another program of the user's still listens on.)
  server_.setSocketOptions(QLocalServer::NoOptions);
  connect(&server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* client = server_.nextPendingConnection()) {
      connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
      connect(client, &QLocalSocket::readyRead, this, [this, client] {
        if (!client->canReadLine()) return;
        const QByteArray request = client->readLine(64).trimmed();
        client->write("ok\n");
        client->disconnectFromServer();
        emit requested(request);
      });
    }
  });
}

QString SingleInstance::socketPath() {
  const QString directory = socketDirectory();
  if (directory.isEmpty()) return {};
  const QByteArray here =
      QCryptographicHash::hash(QFile::encodeName(QDir::currentPath()), QCryptographicHash::Sha256)
          .toHex()
          .left(16);
  return directory + QStringLiteral("/lanvane-") + QString::fromLatin1(here);
}

bool SingleInstance::handOver(const QByteArray& request) {
  const QString path = socketPath();
  if (path.isEmpty() || !ownSocket(path)) return false;
  QLocalSocket socket;
  socket.connectToServer(path);
  if (!socket.waitForConnected(kWaitMs)) return false;
  socket.write(request + '\n');
  if (!socket.waitForBytesWritten(kWaitMs)) return false;
  // Taken only once the running program answers.
  return socket.waitForReadyRead(kWaitMs) && socket.readLine(8).startsWith("ok");
}

bool SingleInstance::listen() {
  const QString path = socketPath();
  if (path.isEmpty()) return false;
  if (server_.listen(path)) return true;
  // A socket of ours left by a program that is gone is replaced; one that a program still
  // listens on is left to it.
  if (!ownSocket(path) || listenedOn(path)) return false;
  QLocalServer::removeServer(path);
  return server_.listen(path);
}
