// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/ui/Instance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLocalSocket>

namespace {

constexpr int kWaitMs = 2000;

// The socket is ours: it belongs to this user. (Anybody may make a file in the temporary
// directory, and a request must never go to, nor be taken as answered by, someone else's
// program.)
bool ownedByUs(const QString& path) {
  struct stat st;
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISSOCK(st.st_mode) &&
         st.st_uid == ::getuid();
}

}  // namespace

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {
  server_.setSocketOptions(QLocalServer::UserAccessOption);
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
  const QByteArray here =
      QCryptographicHash::hash(QFile::encodeName(QDir::currentPath()), QCryptographicHash::Sha256)
          .toHex()
          .left(16);
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && QDir(runtime).exists())
    return runtime + QStringLiteral("/lanvane-") + QString::fromLatin1(here);
  return QDir::tempPath() + QStringLiteral("/lanvane-") + QString::number(::getuid()) + u'-' +
         QString::fromLatin1(here);
}

bool SingleInstance::handOver(const QByteArray& request) {
  const QString path = socketPath();
  if (!ownedByUs(path)) return false;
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
  if (server_.listen(path)) return true;
  // A socket left by a program that is gone (nobody answered handOver), if it is ours.
  if (server_.serverError() != QAbstractSocket::AddressInUseError || !ownedByUs(path)) return false;
  QLocalServer::removeServer(path);
  return server_.listen(path);
}
