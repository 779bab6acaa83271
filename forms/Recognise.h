// SPDX-License-Identifier: GPL-3.0-or-later
// Recognising the network the machine is on: when it changes (another gateway, another link-layer
// address behind it, another Wi-Fi network), the saved configuration captured on it is suggested,
// or, where the user turned 自动切换 on for it, switched to on trial and kept only when the network
// then works.
#pragma once

#include <QObject>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/Catalogue.h"
#include "catalogue/Where.h"

class TForm1;

class TNetworkRecogniser : public QObject {
  Q_OBJECT
 public:
  explicit TNetworkRecogniser(TForm1* form);

  // Looks at the network the machine is on, off the window thread; what it finds comes back as a
  // suggestion or an automatic switch. The first look only learns where the machine is.
  void look();
  // Whether a look has ended yet (the machine's network is known, or known to be unknown).
  bool looked() const { return looked_ && !looking_; }

  // No automatic switch for this long after a switch the user made.
  static constexpr std::chrono::minutes kQuietAfterManualSwitch{5};
  // The trial an automatic switch runs under: long enough for the check after it.
  static constexpr int kTrialSeconds = 60;

  // What decides whether the network works after an automatic switch (where::networkWorks;
  // tests put their own).
  std::function<bool(const where::Fingerprint& expected,
                     const std::vector<where::IpAddress>& dnsServers, std::string* why)>
      check;
  // Whether a switch would need nobody's password (tests put their own); asked off the window
  // thread.
  std::function<bool()> switchesWithoutAsking;

 private:
  // What a look found: the network's identity, and the best saved configuration for it.
  struct Found {
    std::string identity;
    std::optional<where::SavedNetwork> best;
    std::vector<where::IpAddress> dns;  // the best one's DNS servers
    bool withoutAsking = false;         // switching would ask nobody for a password
  };
  void decide(Found found);
  void autoSwitch(const where::SavedNetwork& network, const std::vector<where::IpAddress>& dns);

  TForm1* form_;
  std::string identity_;  // the network the machine was last seen on
  bool looked_ = false;
  bool looking_ = false;
  bool lookAgain_ = false;
};

// Whether this program may switch without anybody being asked for a password: NetworkManager
// (where it runs) lets it change system connections outright, and so does polkit for netsh's own
// action, unless this process can change the network itself.
bool SwitchesWithoutAsking();
