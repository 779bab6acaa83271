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
std::vector<std::string> settingsOf(const InterfaceConfig& interface);
inline constexpr std::string_view kPrimaryOf = "primary of ";

// "dns 192.0.2.53 2001:db8::53", "dns none" or "dns from DHCP"; nothing when the configuration
// does not speak of DNS.
std::optional<std::string> dnsSettingOf(const InterfaceConfig& interface);
inline constexpr const char* kDnsFromDhcp = "dns from DHCP";

// Whether an interface that holds `held` (as read) holds what `wanted` says: the same settings,
// and the same DNS servers where `wanted` names them.
bool sameConfiguration(const InterfaceConfig& held, const InterfaceConfig& wanted);

}  // namespace netsh
