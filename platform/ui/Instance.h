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

  // The socket of this user's program in the current directory: in $XDG_RUNTIME_DIR (private to
  // the user) when there is one, else in the temporary directory under the user's number.
  static QString socketPath();

  // Gives `request` to the program already running for this user and directory; true when one
  // took it. A socket that belongs to another user is never spoken to.
  static bool handOver(const QByteArray& request);

  // Takes the socket, so that later starts hand over to this program; false when it cannot.
  bool listen();

 signals:
  // A later start's request ("show", "tray").
  void requested(const QByteArray& request);

 private:
  QLocalServer server_;
};
