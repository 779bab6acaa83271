// SPDX-License-Identifier: GPL-3.0-or-later
#include "forms/Recognise.h"

#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QThread>
#include <map>
#include <sstream>

#include "catalogue/Actions.h"
#include "catalogue/Status.h"
#include "catalogue/Trial.h"
#include "forms/main.h"
#include "platform/Launcher.h"
#include "platform/ui/Background.h"
#include "platform/ui/Notify.h"
#include "platform/ui/Text.h"

namespace {

// What tells one network from another: per interface, the gateway and the link-layer address
// behind it, and the Wi-Fi network. (Not the addresses: a switch of our own changes those on the
// same network.) Empty where nothing says which network it is.
std::string identityOf(const where::Fingerprint& fingerprint) {
  std::ostringstream identity;
  for (const where::LinkFingerprint& link : fingerprint.links) {
    if (!link.gateway && !link.ssid) continue;
    identity << link.interface << ' ' << (link.gateway ? link.gateway->toString() : "-") << ' '
             << link.lladdr << ' ' << link.ssid.value_or("") << ' ' << link.bssid << '\n';
  }
  return identity.str();
}

// The DNS servers a dump gives, from its settings' "dns A B ..." lines.
std::vector<where::IpAddress> dnsServersOf(const status::NormalisedDump& dump) {
  std::vector<where::IpAddress> servers;
  for (const status::InterfaceSettings& interface : dump.interfaces) {
    if (!interface.dns) continue;
    std::istringstream words(*interface.dns);
    std::string word;
    words >> word;  // "dns"
    while (words >> word) {
      if (auto address = where::IpAddress::parse(word)) servers.push_back(*address);
    }
  }
  return servers;
}

}  // namespace

bool SwitchesWithoutAsking() {
  if (runsPrivileged()) return true;
  // NetworkManager's word on system connections: "yes" outright, "auth" when it would ask.
  QDBusConnection system = QDBusConnection::systemBus();
  QDBusMessage permissions = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.NetworkManager"),
      QStringLiteral("/org/freedesktop/NetworkManager"),
      QStringLiteral("org.freedesktop.NetworkManager"), QStringLiteral("GetPermissions"));
  const QDBusReply<QMap<QString, QString>> nm = system.call(permissions, QDBus::Block, 2000);
  if (nm.isValid() &&
      nm.value().value(QStringLiteral("org.freedesktop.NetworkManager.settings.modify.system")) !=
          QLatin1String("yes")) {
    return false;
  }
  // polkit's word on netsh's own action, for this process, never asking anybody.
  launch::Command pkcheck;
  pkcheck.program = "/usr/bin/pkcheck";
  pkcheck.arguments = {"pkcheck", "--action-id", "org.lanvane.netsh.exec", "--process",
                       std::to_string(::getpid())};
  pkcheck.error = launch::Stream::null();
  return launch::run(pkcheck).succeeded();
}

TNetworkRecogniser::TNetworkRecogniser(TForm1* form)
    : QObject(form),
      check([](const where::Fingerprint& expected, const std::vector<where::IpAddress>& dns,
               std::string* why) {
        return where::networkWorks(expected, dns, where::kCheckLimit, why);
      }),
      switchesWithoutAsking(SwitchesWithoutAsking),
      form_(form) {}

void TNetworkRecogniser::look() {
  if (looking_) {
    lookAgain_ = true;
    return;
  }
  looking_ = true;
  // The records as the window lists them, copied here; the dumps are read on the thread.
  std::vector<_NetConfig> configs;
  TListView* list = form_->ListView1;
  list->finishFill();
  for (int row = 0; row < list->count(); ++row)
    configs.push_back(static_cast<const TConfigItem*>(list->item(row))->record());
  // Matched only on a network other than the one known: the first look only learns it, and
  // the same network again needs no dump read. The question of a password (a D-Bus call and
  // pkcheck) is asked on the thread too, and only then.
  QThread* thread = QThread::create([this, configs = std::move(configs), known = identity_,
                                     first = !looked_, withoutAsking = switchesWithoutAsking] {
    Found found;
    try {
      const where::Fingerprint current = where::currentFingerprint();
      found.identity = identityOf(current);
      if (first || found.identity.empty() || found.identity == known) {
        QMetaObject::invokeMethod(
            this, [this, found = std::move(found)]() mutable { decide(std::move(found)); },
            Qt::QueuedConnection);
        return;
      }
      std::vector<where::SavedNetwork> saved;
      std::map<int, std::string> dumps;
      for (const _NetConfig& config : configs) {
        try {
          dumps[config.id] = ReadDump(config);
          saved.push_back(where::savedNetworkOf(config, dumps[config.id]));
        } catch (const std::exception&) {
          // A dump that cannot be read belongs to no network.
        }
      }
      const std::vector<where::Match> matches = where::matchNetwork(saved, current);
      if (!matches.empty()) {
        for (const where::SavedNetwork& network : saved) {
          if (network.config.id != matches.front().config.id) continue;
          found.best = network;
          found.dns = dnsServersOf(status::normaliseDump(dumps[network.config.id], "dump"));
        }
        found.withoutAsking = withoutAsking();
      }
    } catch (const std::exception&) {
      found = Found{};  // nothing known: nothing suggested
    }
    QMetaObject::invokeMethod(
        this, [this, found = std::move(found)]() mutable { decide(std::move(found)); },
        Qt::QueuedConnection);
  });
  thread->setParent(this);
  connect(thread, &QThread::finished, thread, &QObject::deleteLater);
  thread->start();
}

void TNetworkRecogniser::decide(Found found) {
  looking_ = false;
  if (std::exchange(lookAgain_, false)) look();
  // Only a change of network counts, and each one once: never a second suggestion or attempt for
  // the network the machine is on already.
  const bool first = !std::exchange(looked_, true);
  if (found.identity.empty() || found.identity == identity_) return;
  identity_ = found.identity;
  if (first || !found.best) return;
  const _NetConfig& config = found.best->config;
  if (form_->activeNumbers().contains(config.id) || form_->busy()) return;
  const QString title = fromCp936(config.title);
  const bool quiet = form_->sinceManualSwitch() < kQuietAfterManualSwitch;
  if (AutoSwitchOf(*form_->IniFile, config.id) && !quiet && found.withoutAsking) {
    autoSwitch(*found.best, found.dns);
    return;
  }
  NotifyWithAction(QStringLiteral("已识别「") + title + QStringLiteral("」网络，切换？"), QString(),
                   QStringLiteral("切换"),
                   [this, config] { form_->switchTo(config, TForm1::Report::Notifications); });
}

void TNetworkRecogniser::autoSwitch(const where::SavedNetwork& network,
                                    const std::vector<where::IpAddress>& dns) {
  const TForm1::Busy working(*form_);
  const _NetConfig& config = network.config;
  const QString title = fromCp936(config.title);
  std::string messages;
  std::string why;
  TrialVerdict verdict = TrialVerdict::Failed;
  try {
    verdict = WhileEventsRun([&] {
      TrialSwitch trial(config, kTrialSeconds, &messages);
      if (!trial.applied()) return TrialVerdict::Failed;
      // Kept only when the network answers through the configuration just made.
      if (check(network.fingerprint, dns, &why)) return trial.keep();
      trial.revert();
      return TrialVerdict::Reverted;
    });
  } catch (const std::exception& error) {
    why = error.what();
  }
  form_->checkActive();
  if (verdict == TrialVerdict::Kept) {
    Notify(QStringLiteral("已自动切换到「") + title + QStringLiteral("」"), QString());
  } else if (verdict == TrialVerdict::Reverted) {
    Notify(QStringLiteral("自动切换到「") + title +
               QStringLiteral("」后网络不通，已恢复切换前的网络配置"),
           QString::fromStdString(why));
  } else {
    Notify(QStringLiteral("自动切换到「") + title + QStringLiteral("」不成功"),
           withDetails(refusalWords(messages), messageTail(withReason(messages, why))));
  }
}
