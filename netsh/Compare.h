// SPDX-License-Identifier: GPL-3.0-or-later
// An interface's configuration reduced to what applying it sets, one line per setting, so that
// what an interface holds and what a script wants compare as exec sees them: the order of lines,
// the spelling of a command and comments do not matter.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Model.h"

namespace netsh {

// Sorted, one setting each: "IPv4 from DHCP", "address 10.0.0.1/24",
// "primary of 10.0.0.0/24: 10.0.0.1" (for a subnet of several addresses, its first),
// "gateway 10.0.0.254 metric 0", "route 10.9.0.0/16 via 10.0.0.5 metric 7",
// "route 2001:db8::/64 metric 256".
// Past the address or route come its other properties ("address 10.0.0.1/24 noprefixroute",
// "route 10.9.0.0/16 via 10.0.0.5 metric 7 table 100"); then rules ("rule priority 100 from
// 10.0.0.0/8 table 100"), "mtu 1500" and "IPv6 with router discovery" where given.
std::vector<std::string> settingsOf(const InterfaceConfig& interface);
// The machine's routes through no interface and rules, sorted, in the same words.
std::vector<std::string> machineSettingsOf(const NetConfig& config);
inline constexpr std::string_view kPrimaryOf = "primary of ";

// "dns 192.0.2.53 2001:db8::53", "dns none" or "dns from DHCP", followed by " search a b" and
// " options c" where given; nothing when the configuration does not speak of DNS.
std::optional<std::string> dnsSettingOf(const InterfaceConfig& interface);
inline constexpr const char* kDnsFromDhcp = "dns from DHCP";

// What applying a configuration changes, in these words: the settings in effect that it takes
// away, and those it makes.
struct SettingsChange {
  std::vector<std::string> removed;
  std::vector<std::string> added;
  bool none() const { return removed.empty() && added.empty(); }
};

// The settings that an interface holds as a configuration that speaks of what `wanted` speaks
// of compares them: without the link's MTU or IPv6's mode where `wanted` says nothing of them
// (an interface always reads as holding both, and applying leaves them as they are).
std::vector<std::string> asWantedSpeaks(std::vector<std::string> held,
                                        const std::vector<std::string>& wanted);

// The one comparison of an interface: what applying `wanted` (settingsOf, and its DNS line
// where it names servers) changes on an interface that holds `held` (and uses `heldDns`).
// NetworkManager's exec, lanvanectl diff, status and the bold marking all decide with it.
SettingsChange changeOf(const std::vector<std::string>& held,
                        const std::optional<std::string>& heldDns,
                        const std::vector<std::string>& wanted,
                        const std::optional<std::string>& wantedDns);
// The same for the machine's routes through no interface and rules (machineSettingsOf).
SettingsChange machineChangeOf(const std::vector<std::string>& held,
                               const std::vector<std::string>& wanted);

// Whether an interface that holds `held` (as read) holds what `wanted` says: changeOf finds
// nothing to change.
bool sameConfiguration(const InterfaceConfig& held, const InterfaceConfig& wanted);

}  // namespace netsh
