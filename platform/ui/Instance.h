// SPDX-License-Identifier: GPL-3.0-or-later
// One running program per user and working directory: a second start hands its request to the
// first and ends.
#pragma once

#include <QByteArray>
#include <QLocalServer>
#include <QObject>
#include <QString>

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  explicit SingleInstance(QObject* parent = nullptr);

  // The socket of this user's program in the current directory, always in a directory of the
  // user's with mode 0700: $XDG_RUNTIME_DIR when it is such a one, else "lanvane-UID" in the
  // temporary directory (made so), else "lanvane-instance" in the user's cache directory when
  // another user holds that name. Empty when there is no such directory.
  static QString socketPath();

  // Gives `request` to the program already running for this user and directory; true when one
  // took it. Nothing but a socket of the user's own is spoken to, and nothing else is waited on.
  static bool handOver(const QByteArray& request);

  // Takes the socket, so that later starts hand over to this program; false when it cannot. A
  // socket of the user's own that nobody listens on any more (its program is gone) is replaced.
  bool listen();

 signals:
  // A later start's request ("show", "tray").
  void requested(const QByteArray& request);

 private:
  QLocalServer server_;
};
