// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/ui/Notify.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>
#include <QVariantMap>
#include <algorithm>
#include <map>
#include <utility>

#include "platform/ui/Dialogs.h"

namespace {

constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
// How long a notification server may take to answer before the box shows instead.
constexpr int kAnswerMs = 5000;
// The key of the one button of ours.
constexpr char kActionKey[] = "lanvane-do";

// The notifications with a button that are still up: their numbers, the server's numbers once
// it told them, and what their buttons do. It hears which button the server says was pressed
// and which notification closed.
class Registry : public QObject {
  Q_OBJECT
 public:
  struct Entry {
    uint server = 0;  // the server's number; 0 until it told it
    std::function<void()> onAction;
    bool withdrawn = false;  // closed by us before the server told its number
  };

  static Registry& instance() {
    static QPointer<Registry> registry;
    if (!registry) registry = new Registry(QCoreApplication::instance());
    return *registry;
  }

  NotificationId add(std::function<void()> onAction) {
    const NotificationId id = ++last_;
    entries_[id] = Entry{0, std::move(onAction), false};
    return id;
  }
  Entry* find(NotificationId id) {
    const auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : &it->second;
  }
  void remove(NotificationId id) { entries_.erase(id); }
  // What pressing its button would do now, and the entry gone.
  std::function<void()> take(NotificationId id) {
    Entry* entry = find(id);
    std::function<void()> onAction = entry ? std::move(entry->onAction) : nullptr;
    remove(id);
    return onAction;
  }

 public slots:
  void invoked(uint server, const QString& key) {
    if (key != QLatin1String(kActionKey)) return;
    if (server == 0) return;
    const auto it = std::find_if(entries_.begin(), entries_.end(), [server](const auto& item) {
      return item.second.server == server;
    });
    if (it == entries_.end()) return;
    const std::function<void()> onAction = take(it->first);
    if (onAction) onAction();
  }
  void closed(uint server, uint /*reason*/) {
    // Some servers close the notification as its button is pressed: the press comes first.
    std::erase_if(entries_, [server](const auto& item) { return item.second.server == server; });
  }

 private:
  explicit Registry(QObject* parent) : QObject(parent) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.connect(QString(), QString::fromLatin1(kPath), QString::fromLatin1(kService),
                QStringLiteral("ActionInvoked"), this, SLOT(invoked(uint, QString)));
    bus.connect(QString(), QString::fromLatin1(kPath), QString::fromLatin1(kService),
                QStringLiteral("NotificationClosed"), this, SLOT(closed(uint, uint)));
  }

  std::map<NotificationId, Entry> entries_;
  NotificationId last_ = 0;
};

// The name a notification server shows for the sender.
QString applicationName() {
  return QStringLiteral("Lanvane");
}

// Asks the server to close its notification `server`, not waiting for the answer.
void sendClose(uint server) {
  QDBusMessage call = QDBusMessage::createMethodCall(
      QString::fromLatin1(kService), QString::fromLatin1(kPath), QString::fromLatin1(kService),
      QStringLiteral("CloseNotification"));
  call << server;
  QDBusConnection::sessionBus().send(call);
}

// Asks the server what it can do, then sends the notification: `body` is plain text, escaped for
// a server that renders markup in bodies (body-markup), so that a title or a line of the network
// shell's can never become a link or an image. `answered` gets the Notify reply, or the error;
// when `wanted` says no by the time the server has told what it can do, nothing is sent and
// nothing answered.
void send(const QString& summary, const QString& body, const QStringList& actions, int timeout,
          std::function<void(const QDBusPendingReply<uint>&)> answered,
          std::function<bool()> wanted = nullptr) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  const QDBusMessage ask = QDBusMessage::createMethodCall(
      QString::fromLatin1(kService), QString::fromLatin1(kPath), QString::fromLatin1(kService),
      QStringLiteral("GetCapabilities"));
  // Owned by the application, so that a call still under way when the program ends goes too.
  auto* asking =
      new QDBusPendingCallWatcher(bus.asyncCall(ask, kAnswerMs), QCoreApplication::instance());
  QObject::connect(
      asking, &QDBusPendingCallWatcher::finished, asking,
      [summary, body, actions, timeout, answered = std::move(answered),
       wanted = std::move(wanted)](QDBusPendingCallWatcher* done) mutable {
        done->deleteLater();
        if (wanted && !wanted()) return;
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

NotificationId NotifyWithAction(const QString& summary, const QString& body, const QString& action,
                                std::function<void()> onAction, int expireMs) {
  const NotificationId id = Registry::instance().add(std::move(onAction));
  // The box instead: Yes presses the button, unless the notification was withdrawn meanwhile.
  const auto ask = [summary, body, id] {
    const QString text = body.isEmpty() ? summary : summary + QStringLiteral("\n\n") + body;
    const bool yes = MessageBoxA(nullptr, text, ui::applicationTitle(), MB_YESNO) == IDYES;
    const std::function<void()> pressed = Registry::instance().take(id);
    if (yes && pressed) pressed();
  };
  if (!QDBusConnection::sessionBus().isConnected()) {
    ask();
    return id;
  }
  send(
      summary, body, {QString::fromLatin1(kActionKey), action}, expireMs,
      [id, ask](const QDBusPendingReply<uint>& reply) {
        Registry& registry = Registry::instance();
        Registry::Entry* entry = registry.find(id);
        if (entry == nullptr) return;
        if (entry->withdrawn) {
          // Withdrawn before the server told its number: closed as soon as it is known.
          if (!reply.isError()) sendClose(reply.value());
          registry.remove(id);
          return;
        }
        if (reply.isError()) {
          ask();
          return;
        }
        entry->server = reply.value();
      },
      [id] {
        // Withdrawn before it was sent: never shown.
        Registry& registry = Registry::instance();
        const Registry::Entry* entry = registry.find(id);
        if (entry == nullptr) return false;
        if (!entry->withdrawn) return true;
        registry.remove(id);
        return false;
      });
  return id;
}

void CloseNotification(NotificationId id) {
  Registry& registry = Registry::instance();
  Registry::Entry* entry = registry.find(id);
  if (entry == nullptr) return;
  entry->onAction = nullptr;
  if (entry->server == 0) {
    entry->withdrawn = true;
    return;
  }
  sendClose(entry->server);
  registry.remove(id);
}

void CloseNotificationsNow(const QList<NotificationId>& ids, std::chrono::milliseconds limit) {
  Registry& registry = Registry::instance();
  bool sent = false;
  for (const NotificationId id : ids) {
    const Registry::Entry* entry = registry.find(id);
    sent = sent || (entry != nullptr && entry->server != 0);
    CloseNotification(id);
  }
  if (!sent) return;
  // The bus daemon takes a connection's messages in order: once it answered a call sent after
  // the requests, it has passed them on to the server.
  const QDBusMessage ping = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId"));
  QDBusConnection::sessionBus().call(ping, QDBus::Block, static_cast<int>(limit.count()));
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
