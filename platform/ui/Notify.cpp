// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/ui/Notify.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QVariantMap>

#include "platform/ui/Dialogs.h"

namespace {

constexpr char kService[] = "org.freedesktop.Notifications";
// How long a notification server may take to answer before the box shows instead.
constexpr int kAnswerMs = 5000;

}  // namespace

bool NotificationsAvailable() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || bus.interface() == nullptr) return false;
  const auto registered = bus.interface()->isServiceRegistered(QString::fromLatin1(kService));
  // A server that starts on demand is activatable without being registered yet.
  if (registered.isValid() && registered.value()) return true;
  const auto activatable = bus.interface()->activatableServiceNames();
  return activatable.isValid() && activatable.value().contains(QString::fromLatin1(kService));
}

void Notify(const QString& summary, const QString& body) {
  QDBusMessage call = QDBusMessage::createMethodCall(
      QString::fromLatin1(kService), QStringLiteral("/org/freedesktop/Notifications"),
      QString::fromLatin1(kService), QStringLiteral("Notify"));
  call << ui::applicationTitle() << 0u << QStringLiteral("lanvane") << summary << body
       << QStringList() << QVariantMap() << -1;
  // Never waited for: the answer is only the notification's number, but an error means nobody
  // showed it, and then the box does.
  const QString shown = body.isEmpty() ? summary : summary + QStringLiteral("\n\n") + body;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    ShowMessage(shown);
    return;
  }
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kAnswerMs));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                   [shown](QDBusPendingCallWatcher* done) {
                     done->deleteLater();
                     if (done->isError()) ShowMessage(shown);
                   });
}
