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

// Whether an interface that holds `held` (as read) holds what `wanted` says: the same settings,
// and the same DNS servers where `wanted` names them.
bool sameConfiguration(const InterfaceConfig& held, const InterfaceConfig& wanted);

}  // namespace netsh
