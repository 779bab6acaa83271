// SPDX-License-Identifier: GPL-3.0-or-later
// Recognising the network the machine is on: when it changes (another gateway, another link-layer
// address behind it, another Wi-Fi network), the saved configuration captured on it is suggested,
// or, where the user turned 自动切换 on for it, switched to on trial and kept only when the network
// then works.
//
// One decision per network, once it has settled: every gateway answered in the very look (its
// link-layer address confirmed), and a second look a little later finds the same network. Nothing
// is decided while a switch runs (ours, the user's, or lanvanectl's: the switch lock is held), and
// the network found right after one is the switch's own, learnt without a word. A network that
// keeps changing is told once and left alone until it has been quiet for a while. Suggestions are
// withdrawn when they stop being true: on another network, when a switch starts, on quitting.
#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/Catalogue.h"
#include "catalogue/Where.h"
#include "platform/ui/Notify.h"

class TForm1;
class QThread;

namespace recognise {

// What tells one network from another: per interface, the gateway and the link-layer address
// behind it, and the Wi-Fi network. (Not the addresses: a switch of our own changes those on the
// same network.) Empty where nothing says which network it is.
std::string identityOf(const where::Fingerprint& fingerprint);

// Whether a live fingerprint says for sure where the machine is: some link has a gateway whose
// link-layer address was confirmed in this reading, or a Wi-Fi network, and no link has a
// gateway that did not answer.
bool settled(const where::Fingerprint& fingerprint);

// What a look remembers of one link, to tell a lease of the link's current carrier-up from one
// it held before.
struct LinkMemory {
  std::optional<unsigned> carrierUps;
  std::optional<long long> leaseStart;
  bool present = false;  // in that look's fingerprint
  // The start of a lease found older than the carrier-up it was seen after, while it is held.
  std::optional<long long> oldLease;
  bool operator==(const LinkMemory&) const = default;
};
struct LinkHistory {
  std::map<std::string, LinkMemory> links;
  std::optional<long long> lookedAt;  // when that look began, in seconds since the epoch
};

// A DHCP server counts only when its lease is from the link's current carrier-up: drops from
// `fingerprint` the DHCP server of each link whose carrier came up since the look `before` (its
// count changed, or it was not there) while its lease began before that (the same lease, or one
// older than that look), and of each link still holding such a lease. Returns what the next look
// compares with; `now` in seconds since the epoch.
LinkHistory discountOldLeases(where::Fingerprint& fingerprint, const LinkHistory& before,
                              long long now);

}  // namespace recognise

class TNetworkRecogniser : public QObject {
  Q_OBJECT
 public:
  explicit TNetworkRecogniser(TForm1* form);
  // Gives up the look under way (its network shell is ended) without waiting for it, and
  // withdraws the suggestions still up.
  ~TNetworkRecogniser() override;

  // The machine changed: looks at the network it is on, off the window thread (once the look
  // under way has ended, when one is). What it finds comes back as a suggestion or an automatic
  // switch. The first look only learns where the machine is.
  void look();
  // Whether the recogniser is at rest: a look has ended, and none is under way or due (a look
  // again at a network that has not settled, to see a new one once more, or once another
  // program's switch has ended).
  bool looked() const;
  // How many looks have ended so far.
  int looks() const { return looks_; }

  // No automatic switch for this long after a switch the user made.
  static constexpr std::chrono::minutes kQuietAfterManualSwitch{5};
  // The trial an automatic switch runs under: long enough for the check after it.
  static constexpr int kTrialSeconds = 60;
  // At most this many automatic switches within any hour; beyond it, suggestions. (And at most
  // one per visit of a network: one decision per network.)
  static constexpr int kAutoSwitchesPerHour = 4;

  // How long the recogniser waits for what (tests shorten some).
  struct Timing {
    // A new network is decided on once a look at least this much after the first finds it again.
    std::chrono::milliseconds confirm{2000};
    // A network that has not settled is looked at again after this, at most `retries` times
    // after a change, the wait doubling every second time (1, 1, 2, 2, 4, 4, 8, 8 s: 30 s).
    std::chrono::milliseconds retry{1000};
    int retries = 8;
    // The network keeps changing when it changed `flapChanges` times within `flapWindow`: that is
    // told once, and nothing is decided until it has not changed for `flapQuiet`.
    int flapChanges = 4;
    std::chrono::milliseconds flapWindow{60000};
    std::chrono::milliseconds flapQuiet{30000};
    // The first network that settles within this long after a switch is the switch's own.
    std::chrono::milliseconds afterSwitch{20000};
  };
  Timing timing;

  // What decides whether the network works after an automatic switch (where::networkWorks;
  // tests put their own).
  std::function<bool(const where::Fingerprint& expected,
                     const std::vector<where::IpAddress>& dnsServers, std::string* why)>
      check;
  // Whether switching to the configuration would need nobody's password (tests put their own);
  // asked off the window thread, for the best match of a new network only.
  // `giveUp` true ends the question (quitting).
  std::function<bool(const _NetConfig&, const std::function<bool()>& giveUp)> switchesWithoutAsking;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Channel;
  // What a look found.
  struct Found {
    bool givenUp = false;
    bool failed = false;   // the network shell could not tell
    bool nowhere = false;  // no link says where the machine is
    bool settled = false;
    std::string identity;  // when settled
    std::optional<where::SavedNetwork> best;
    std::vector<where::IpAddress> dns;  // the best one's DNS servers
    bool withoutAsking = false;         // switching would ask nobody for a password
    recognise::LinkHistory history;
    unsigned switches = 0;  // switches_ when it began
  };
  struct Suggestion {
    NotificationId id;
    std::string identity;
  };
  struct Press {
    _NetConfig config;
    std::string identity;
  };

  void start();
  void lookIn(std::chrono::milliseconds delay);
  void lookEnded(Found found);
  void decide(const Found& found);
  void suggest(const _NetConfig& config, const std::string& identity, bool asks);
  void pressed(const _NetConfig& config, const std::string& identity);
  void autoSwitch(const where::SavedNetwork& network, const std::vector<where::IpAddress>& dns);
  // A switch runs (ours, the user's or another program's): suggestions go, nothing is decided.
  void switchStarted();
  void switchEnded();
  void withdraw();
  // Gives up the look and withdraws the suggestions, waiting a moment for the bus: quitting.
  void quit();

  TForm1* form_;
  std::shared_ptr<Channel> channel_;
  QPointer<QThread> thread_;
  bool looking_ = false;
  bool lookAgain_ = false;
  int looks_ = 0;
  QTimer again_;
  QTimer lockWatch_;  // while another program's switch holds the switch lock
  int retries_ = 0;

  bool known_ = false;       // the network at the start was learnt
  std::string identity_;     // the network decided on (or learnt) last
  std::string lastSettled_;  // the latest settled network seen
  std::string lastSeen_;     // the latest look's network; empty when it had not settled
  struct Candidate {
    std::string identity;
    std::chrono::steady_clock::time_point since;
  };
  std::optional<Candidate> candidate_;  // a new network seen, waiting to be seen again
  std::deque<std::chrono::steady_clock::time_point> changes_;
  bool flapping_ = false;
  std::deque<std::chrono::steady_clock::time_point> autoSwitches_;
  recognise::LinkHistory history_;

  bool wasBusy_ = false;
  bool inSwitch_ = false;
  unsigned switches_ = 0;  // switches seen starting
  std::optional<std::chrono::steady_clock::time_point> adoptUntil_;

  std::vector<Suggestion> suggestions_;
  std::optional<Press> press_;
  bool quit_ = false;
};
