// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/ui/Notify.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>
#include <utility>

#include "platform/ui/Dialogs.h"

namespace {

constexpr char kService[] = "org.freedesktop.Notifications";
// How long a notification server may take to answer before the box shows instead.
constexpr int kAnswerMs = 5000;

// Waits for the server to say that the button of one notification was pressed, or that the
// notification closed, and then goes.
class ActionWatch : public QObject {
  Q_OBJECT
 public:
  ActionWatch(std::function<void()> onAction) : onAction_(std::move(onAction)) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    const QString path = QStringLiteral("/org/freedesktop/Notifications");
    bus.connect(QString(), path, QString::fromLatin1(kService), QStringLiteral("ActionInvoked"),
                this, SLOT(invoked(uint, QString)));
    bus.connect(QString(), path, QString::fromLatin1(kService),
                QStringLiteral("NotificationClosed"), this, SLOT(closed(uint, uint)));
  }
  void setId(uint id) { id_ = id; }

 public slots:
  void invoked(uint id, const QString& key) {
    if (id != id_ || key != QLatin1String(kActionKey)) return;
    const auto onAction = std::move(onAction_);
    deleteLater();
    if (onAction) onAction();
  }
  void closed(uint id, uint /*reason*/) {
    // Some servers close the notification as its button is pressed: the press comes first.
    if (id == id_) deleteLater();
  }

 public:
  static constexpr char kActionKey[] = "lanvane-do";

 private:
  std::function<void()> onAction_;
  uint id_ = 0;
};

}  // namespace

namespace {

constexpr char kPath[] = "/org/freedesktop/Notifications";

// The name a notification server shows for the sender.
QString applicationName() {
  return QStringLiteral("Lanvane");
}

// Asks the server what it can do, then sends the notification: `body` is plain text, escaped for
// a server that renders markup in bodies (body-markup), so that a title or a line of the network
// shell's can never become a link or an image. `answered` gets the Notify reply, or the error.
void send(const QString& summary, const QString& body, const QStringList& actions, int timeout,
          std::function<void(const QDBusPendingReply<uint>&)> answered) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  const QDBusMessage ask = QDBusMessage::createMethodCall(
      QString::fromLatin1(kService), QString::fromLatin1(kPath), QString::fromLatin1(kService),
      QStringLiteral("GetCapabilities"));
  // Owned by the application, so that a call still under way when the program ends goes too.
  auto* asking =
      new QDBusPendingCallWatcher(bus.asyncCall(ask, kAnswerMs), QCoreApplication::instance());
  QObject::connect(
      asking, &QDBusPendingCallWatcher::finished, asking,
      [summary, body, actions, timeout,
       answered = std::move(answered)](QDBusPendingCallWatcher* done) mutable {
        done->deleteLater();
        const QDBusPendingReply<QStringList> capabilities = *done;
        if (capabilities.isError()) {
          answered(QDBusPendingReply<uint>(QDBusPendingCall::fromError(capabilities.error())));
          return;
        }
        const bool markup = capabilities.value().contains(QStringLiteral("body-markup"));
        QDBusMessage call = QDBusMessage::createMethodCall(
            QString::fromLatin1(kService), QString::fromLatin1(kPath),
            QString::fromLatin1(kService), QStringLiteral("Notify"));
        QVariantMap hints;
        hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("lanvane"));
        call << applicationName() << 0u << QStringLiteral("lanvane") << summary
             << (markup ? body.toHtmlEscaped() : body) << actions << hints << timeout;
        auto* notifying =
            new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, kAnswerMs));
        QObject::connect(notifying, &QDBusPendingCallWatcher::finished, notifying,
                         [answered = std::move(answered)](QDBusPendingCallWatcher* reply) {
                           reply->deleteLater();
                           answered(*reply);
                         });
      });
}

}  // namespace

void NotifyWithAction(const QString& summary, const QString& body, const QString& action,
                      std::function<void()> onAction) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  const auto ask = [summary, body, onAction] {
    const QString text = body.isEmpty() ? summary : summary + QStringLiteral("\n\n") + body;
    if (MessageBoxA(nullptr, text, ui::applicationTitle(), MB_YESNO) == IDYES && onAction)
      onAction();
  };
  if (!bus.isConnected()) {
    ask();
    return;
  }
  auto* watch = new ActionWatch(std::move(onAction));
  send(summary, body, {QString::fromLatin1(ActionWatch::kActionKey), action}, 0,
       [watch, ask](const QDBusPendingReply<uint>& reply) {
         if (reply.isError()) {
           watch->deleteLater();
           ask();
           return;
         }
         watch->setId(reply.value());
       });
}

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
  // Never waited for: the answer is only the notification's number, but an error means nobody
  // showed it, and then the box does.
  const QString shown = body.isEmpty() ? summary : summary + QStringLiteral("\n\n") + body;
  if (!QDBusConnection::sessionBus().isConnected()) {
    ShowMessage(shown);
    return;
  }
  send(summary, body, {}, -1, [shown](const QDBusPendingReply<uint>& reply) {
    if (reply.isError()) ShowMessage(shown);
  });
}

#include "Notify.moc"
