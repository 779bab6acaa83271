// SPDX-License-Identifier: GPL-3.0-or-later
#include "forms/Recognise.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>
#include <QToolButton>
#include <algorithm>
#include <atomic>
#include <ctime>
#include <sstream>

#include "catalogue/Actions.h"
#include "catalogue/Common.h"
#include "catalogue/Status.h"
#include "catalogue/Trial.h"
#include "forms/main.h"
#include "platform/ui/Background.h"
#include "platform/ui/Text.h"

using Clock = std::chrono::steady_clock;

namespace recognise {

std::string identityOf(const where::Fingerprint& fingerprint) {
  std::ostringstream identity;
  for (const where::LinkFingerprint& link : fingerprint.links) {
    if (!link.gateway && !link.ssid) continue;
    identity << link.interface << ' ' << (link.gateway ? link.gateway->toString() : "-") << ' '
             << link.lladdr << ' ' << link.ssid.value_or("") << ' ' << link.bssid << '\n';
  }
  return identity.str();
}

bool settled(const where::Fingerprint& fingerprint) {
  bool placed = false;
  for (const where::LinkFingerprint& link : fingerprint.links) {
    if (link.gateway) {
      if (link.lladdr.empty()) return false;
      placed = true;
    } else if (link.ssid) {
      placed = true;
    }
  }
  return placed;
}

LinkHistory discountOldLeases(where::Fingerprint& fingerprint, const LinkHistory& before,
                              long long now) {
  LinkHistory after;
  after.lookedAt = now;
  for (where::LinkFingerprint& link : fingerprint.links) {
    LinkMemory memory{link.carrierUps, link.leaseStart, true, std::nullopt};
    if (before.lookedAt && link.leaseStart) {
      const auto known = before.links.find(link.interface);
      const LinkMemory* was = known == before.links.end() ? nullptr : &known->second;
      // Up again since that look: it was not there, or its carrier came up once more.
      const bool cameUp =
          was == nullptr || !was->present ||
          (was->carrierUps && link.carrierUps && *was->carrierUps != *link.carrierUps);
      if (cameUp) {
        if ((was != nullptr && was->leaseStart == link.leaseStart) ||
            *link.leaseStart < *before.lookedAt) {
          memory.oldLease = link.leaseStart;
        }
      } else if (was->oldLease == link.leaseStart) {
        memory.oldLease = was->oldLease;
      }
    }
    if (memory.oldLease) link.dhcpServer.reset();
    after.links[link.interface] = memory;
  }
  // Links gone are remembered with what they held, to see them come back.
  for (const auto& [name, was] : before.links) {
    if (after.links.contains(name)) continue;
    after.links[name] = LinkMemory{was.carrierUps, was.leaseStart, false, std::nullopt};
  }
  return after;
}

}  // namespace recognise

namespace {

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

// How long quitting lets a look that was given up end (its network shell is ended at once), and
// lets the bus take the withdrawals.
constexpr std::chrono::milliseconds kQuitWait{300};

}  // namespace

// Between the window thread and the thread of one look.
struct TNetworkRecogniser::Channel {
  std::atomic<bool> giveUp{false};
  // Read and cleared on the window thread only.
  TNetworkRecogniser* owner = nullptr;
};

TNetworkRecogniser::TNetworkRecogniser(TForm1* form)
    : QObject(form),
      check([](const where::Fingerprint& expected, const std::vector<where::IpAddress>& dns,
               std::string* why) {
        return where::networkWorks(expected, dns, where::kCheckLimit, why);
      }),
      switchesWithoutAsking([](const _NetConfig& config, const std::function<bool()>& giveUp) {
        // The question the switch itself asks: netsh plans it, and only what the plan really
        // changes counts (an interface left as it is needs nobody's word).
        return SwitchAsks(config, nullptr, giveUp) == Asking::Nobody;
      }),
      form_(form) {
  again_.setSingleShot(true);
  connect(&again_, &QTimer::timeout, this, &TNetworkRecogniser::start);
  connect(&lockWatch_, &QTimer::timeout, this, [this] {
    if (SwitchRunning()) return;
    lockWatch_.stop();
    if (inSwitch_ && !form_->busy()) switchEnded();
  });
  // The capture button is disabled exactly while a switch or a capture runs.
  form_->SpeedButton1->installEventFilter(this);
  wasBusy_ = form_->busy();
  connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this,
          &TNetworkRecogniser::quit);
}

TNetworkRecogniser::~TNetworkRecogniser() {
  quit();
}

void TNetworkRecogniser::quit() {
  if (std::exchange(quit_, true)) return;
  again_.stop();
  lockWatch_.stop();
  if (channel_) {
    channel_->giveUp = true;
    channel_->owner = nullptr;
  }
  // Never waited for: only a moment for its network shell to be ended, so that the thread is
  // not left running while the program ends.
  if (thread_) thread_->wait(QDeadlineTimer(kQuitWait.count()));
  QList<NotificationId> ids;
  for (const Suggestion& suggestion : suggestions_) ids << suggestion.id;
  suggestions_.clear();
  CloseNotificationsNow(ids, kQuitWait);
}

bool TNetworkRecogniser::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::EnabledChange && form_->busy() != wasBusy_) {
    wasBusy_ = form_->busy();
    if (wasBusy_) {
      switchStarted();
    } else {
      switchEnded();
    }
  }
  return QObject::eventFilter(watched, event);
}

bool TNetworkRecogniser::looked() const {
  return looks_ > 0 && !looking_ && !lookAgain_ && !again_.isActive() && !lockWatch_.isActive();
}

void TNetworkRecogniser::look() {
  retries_ = 0;
  start();
}

void TNetworkRecogniser::lookIn(std::chrono::milliseconds delay) {
  if (quit_) return;
  const int ms = static_cast<int>(std::max<long long>(0, delay.count()));
  if (again_.isActive() && again_.remainingTime() <= ms) return;
  again_.start(ms);
}

void TNetworkRecogniser::start() {
  if (quit_) return;
  if (looking_) {
    lookAgain_ = true;
    return;
  }
  looking_ = true;
  again_.stop();
  // The records as the window lists them, copied here; the dumps are read on the thread.
  std::vector<_NetConfig> configs;
  TListView* list = form_->ListView1;
  list->finishFill();
  // Those that may switch by themselves: only for them is the question of a password asked.
  std::vector<int> automatic;
  for (int row = 0; row < list->count(); ++row) {
    configs.push_back(static_cast<const TConfigItem*>(list->item(row))->record());
    if (AutoSwitchOf(*form_->IniFile, configs.back().id)) automatic.push_back(configs.back().id);
  }
  channel_ = std::make_shared<Channel>();
  channel_->owner = this;
  // Matched only on a network other than the one known: the first look only learns it, and
  // the same network again needs no dump read. The question of a password is asked on the
  // thread too, and only then.
  QThread* thread = QThread::create([channel = channel_, configs = std::move(configs),
                                     automatic = std::move(automatic), known = identity_,
                                     first = !known_, history = history_, switches = switches_,
                                     withoutAsking = switchesWithoutAsking] {
    const auto giveUp = [&channel] { return channel->giveUp.load(); };
    Found found;
    found.switches = switches;
    found.history = history;
    try {
      const long long began = static_cast<long long>(std::time(nullptr));
      const std::optional<std::string> text =
          NetshOutput({"interface", "ip", "show", "fingerprint"}, giveUp);
      if (!text) return;  // given up: nobody waits for it
      where::Fingerprint current = netsh::parseFingerprint(*text).value_or(where::Fingerprint{});
      found.history = recognise::discountOldLeases(current, history, began);
      found.nowhere = recognise::identityOf(current).empty();
      found.settled = recognise::settled(current);
      if (found.settled) found.identity = recognise::identityOf(current);
      if (found.settled && !first && found.identity != known) {
        std::vector<where::SavedNetwork> saved;
        std::map<int, std::string> dumps;
        for (const _NetConfig& config : configs) {
          if (giveUp()) return;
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
          if (found.best && !giveUp())
            found.withoutAsking = withoutAsking(found.best->config, giveUp);
        }
      }
    } catch (const std::exception&) {
      // Nothing known: nothing suggested.
      found.failed = true;
      found.settled = false;
      found.best.reset();
    }
    if (giveUp()) return;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [channel, found = std::move(found)]() mutable {
          if (channel->owner) channel->owner->lookEnded(std::move(found));
        },
        Qt::QueuedConnection);
  });
  thread_ = thread;
  connect(thread, &QThread::finished, thread, &QObject::deleteLater);
  thread->start();
}

void TNetworkRecogniser::switchStarted() {
  ++switches_;
  inSwitch_ = true;
  adoptUntil_.reset();
  candidate_.reset();
  withdraw();
}

void TNetworkRecogniser::switchEnded() {
  inSwitch_ = false;
  adoptUntil_ = Clock::now() + timing.afterSwitch;
  // What the switch made of the network is learnt once the machine's news of it has come.
  lookIn(std::chrono::milliseconds(TForm1::kSettleMs * 2));
}

void TNetworkRecogniser::withdraw() {
  for (const Suggestion& suggestion : suggestions_) CloseNotification(suggestion.id);
  suggestions_.clear();
}

void TNetworkRecogniser::lookEnded(Found found) {
  looking_ = false;
  ++looks_;
  const Clock::time_point now = Clock::now();
  history_ = std::move(found.history);
  const bool newer = std::exchange(lookAgain_, false);
  if (newer) start();
  lastSeen_ = found.settled ? found.identity : std::string();
  if (found.failed && !known_) {
    // The machine's network is known to be unknown.
    known_ = true;
    return;
  }
  // During a switch nothing is decided; whatever settles right after it is its own.
  const bool lockHeld = SwitchRunning();
  if (form_->busy() || lockHeld || found.switches != switches_) {
    if (lockHeld && !inSwitch_) switchStarted();
    // Another program's switch: the lock is watched for its end (the network is looked at then).
    if (lockHeld) lockWatch_.start(static_cast<int>(timing.retry.count()));
    if (!form_->busy() && !lockHeld && !newer) lookIn(std::chrono::milliseconds(0));
    return;
  }
  if (inSwitch_) switchEnded();
  if (press_) {
    // A suggestion's button pressed while this look ran: it acts if the network is still that.
    const Press press = *std::exchange(press_, std::nullopt);
    if (!newer) {
      pressed(press.config, press.identity);
    } else {
      press_ = press;
    }
  }
  // Off every network (the cable pulled, the Wi-Fi gone): no suggestion is true any more.
  if (found.nowhere && !found.failed) withdraw();
  if (!found.settled) {
    if (found.nowhere && !found.failed && !known_) known_ = true;  // nowhere at the start
    if (!found.failed && !found.nowhere && retries_ < timing.retries) {
      // A gateway that has not answered yet may answer soon, or a little later: the waits
      // double every second time.
      lookIn(timing.retry * (1 << (retries_ / 2)));
      ++retries_;
    }
    return;
  }
  retries_ = 0;
  const std::string& identity = found.identity;
  const bool afterSwitch = adoptUntil_ && now < *adoptUntil_;
  adoptUntil_.reset();
  if (!known_ || afterSwitch) {
    // The network at the start, or the one a switch has just made: learnt, nothing said.
    known_ = true;
    identity_ = identity;
    lastSettled_ = identity;
    candidate_.reset();
    return;
  }
  if (identity != lastSettled_) {
    lastSettled_ = identity;
    candidate_ = Candidate{identity, now};
    // What was suggested for another network is no longer true.
    std::erase_if(suggestions_, [&identity](const Suggestion& suggestion) {
      if (suggestion.identity == identity) return false;
      CloseNotification(suggestion.id);
      return true;
    });
    changes_.push_back(now);
    while (!changes_.empty() && now - changes_.front() > timing.flapWindow) changes_.pop_front();
    if (!flapping_ && static_cast<int>(changes_.size()) >= timing.flapChanges) {
      flapping_ = true;
      Notify(translated("网络变化频繁，暂不自动识别"), translated("网络稳定下来后再识别。"));
    }
  }
  if (flapping_) {
    const Clock::time_point quietAt =
        changes_.back() + std::chrono::duration_cast<Clock::duration>(timing.flapQuiet);
    if (now < quietAt) {
      lookIn(std::chrono::duration_cast<std::chrono::milliseconds>(quietAt - now) +
             std::chrono::milliseconds(1));
      return;
    }
    flapping_ = false;
    changes_.clear();
  }
  if (identity == identity_) {
    candidate_.reset();
    return;
  }
  if (newer) return;  // the look under way decides
  if (!candidate_ || candidate_->identity != identity) candidate_ = Candidate{identity, now};
  const Clock::time_point confirmedAt =
      candidate_->since + std::chrono::duration_cast<Clock::duration>(timing.confirm);
  if (now < confirmedAt) {
    lookIn(std::chrono::duration_cast<std::chrono::milliseconds>(confirmedAt - now) +
           std::chrono::milliseconds(1));
    return;
  }
  // Seen twice, apart: this network is decided on, once.
  identity_ = identity;
  candidate_.reset();
  decide(found);
}

void TNetworkRecogniser::decide(const Found& found) {
  if (!found.best) return;
  const _NetConfig& config = found.best->config;
  if (form_->activeNumbers().contains(config.id)) return;
  const bool quiet = form_->sinceManualSwitch() < kQuietAfterManualSwitch;
  const bool automatic = AutoSwitchOf(*form_->IniFile, config.id);
  const Clock::time_point now = Clock::now();
  while (!autoSwitches_.empty() && now - autoSwitches_.front() > std::chrono::hours(1))
    autoSwitches_.pop_front();
  const bool allowed = static_cast<int>(autoSwitches_.size()) < kAutoSwitchesPerHour;
  if (automatic && !quiet && allowed && found.withoutAsking) {
    autoSwitches_.push_back(now);
    autoSwitch(*found.best, found.dns);
    return;
  }
  suggest(config, found.identity, automatic && !found.withoutAsking);
}

void TNetworkRecogniser::suggest(const _NetConfig& config, const std::string& identity, bool asks) {
  withdraw();
  const QString title = fromCp936(config.title);
  const QString text = asks ? translated("已识别「%1」网络，切换？（需要授权）").arg(title)
                            : translated("已识别「%1」网络，切换？").arg(title);
  QPointer<TNetworkRecogniser> self(this);
  // Where no server runs, the box may be answered before NotifyWithAction returns.
  const NotificationId id =
      NotifyWithAction(text, QString(), translated("切换"), [self, config, identity] {
        if (self) self->pressed(config, identity);
      });
  suggestions_.push_back({id, identity});
}

void TNetworkRecogniser::pressed(const _NetConfig& config, const std::string& identity) {
  std::erase_if(suggestions_, [&identity](const Suggestion& suggestion) {
    return suggestion.identity == identity;
  });
  if (looking_) {
    // The machine is being looked at: the answer comes with what the look finds.
    press_ = Press{config, identity};
    return;
  }
  if (lastSeen_ != identity) {
    Notify(translated("网络已变化，未切换到「%1」").arg(fromCp936(config.title)), QString());
    return;
  }
  form_->switchTo(config, TForm1::Report::Notifications);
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
    Notify(translated("已自动切换到「%1」").arg(title), QString());
  } else if (verdict == TrialVerdict::Reverted) {
    Notify(translated("自动切换到「%1」后网络不通，已恢复切换前的网络配置").arg(title),
           QString::fromStdString(why));
  } else {
    Notify(translated("自动切换到「%1」不成功").arg(title),
           withDetails(refusalWords(messages), messageTail(withReason(messages, why))));
  }
}
