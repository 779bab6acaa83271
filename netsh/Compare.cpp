// SPDX-License-Identifier: GPL-3.0-or-later
#include "Compare.h"

#include <algorithm>
#include <iterator>
#include <map>

namespace netsh {

namespace {

// Reduces interface and machine configurations to sorted lines of text and compares those lines,
// so that two configurations are equal when their texts match. The text builders write one setting
// each and leave out flags and optional values that are not set. changeOf first drops held lines
// of kinds that the wanted side does not mention, adds DNS where it is wanted, and passes both
// lists to differences. A property that no builder writes can never show up as a change, and the
// words written here must agree with the prefixes matched further down.
std::string addressText(const Address& address) {
  std::string text = "address " + address.prefix.toString();
  if (address.peer) text += " peer " + address.peer->toString();
  if (address.noPrefixRoute) text += " noprefixroute";
  if (address.noDad) text += " nodad";
  if (address.home) text += " home";
  if (address.deprecated) text += " deprecated";
  if (address.metric != 0) text += " metric " + std::to_string(address.metric);
  if (!address.label.empty()) text += " label " + address.label;
  if (address.broadcast) text += " broadcast " + address.broadcast->toString();
  return text;
}

// The text is the route's whole identity in a comparison: a route whose metric goes from 7 to 8
// comes out as one line removed and another added, not as an edit.
std::string routeText(const Route& route) {
  std::string text;
  if (route.type != RouteType::Unicast) text = routeTypeName(route.type) + std::string(" ");
  // The gateway is dereferenced unchecked here, so isGatewayLine() may hold only for a route that
  // has one; the other branch tests for it.
  text += route.isGatewayLine() ? "gateway " + route.gateway->toString()
                                : "route " + route.destination.toString() +
                                      (route.gateway ? " via " + route.gateway->toString() : "");
  // Written even when 0, unlike an address's metric, so a route line always states its metric.
  text += " metric " + std::to_string(route.metric);
  if (route.source) text += " src " + route.source->toString();
  if (route.onlink) text += " onlink";
  if (route.table != kMainTable) text += " table " + std::to_string(route.table);
  if (route.tos != 0) text += " tos " + std::to_string(route.tos);
  if (route.mtu != 0) text += " mtu " + std::to_string(route.mtu);
  if (route.advmss != 0) text += " advmss " + std::to_string(route.advmss);
  if (route.initcwnd != 0) text += " initcwnd " + std::to_string(route.initcwnd);
  if (route.preference != RoutePreference::Medium) {
    text += std::string(" pref ") + routePreferenceName(route.preference);
  }
  if (route.keepsProtocolTag()) text += " proto " + routeProtocolName(route.protocol);
  if (route.expires != 0) text += " expires";  // the seconds left count down
  // The route's own weight is written only beside further nexthops. These keep their given order,
  // so the same hops listed in another order read as a different route.
  if (!route.nexthops.empty()) {
    text += " weight " + std::to_string(route.weight);
    for (const auto& hop : route.nexthops) {
      text += " nexthop " + (hop.gateway ? hop.gateway->toString() : std::string("-")) +
              " weight " + std::to_string(hop.weight);
      if (!hop.interface.empty()) text += " dev " + hop.interface;
      if (hop.onlink) text += " onlink";
    }
  }
  return text;
}

// The family is part of the first word because a rule without from and to has no address to show
// it: priority 100 gives "rule priority 100" for IPv4 and "rule6 priority 100" otherwise.
std::string ruleText(const Rule& rule) {
  std::string text = std::string(rule.family == Family::V4 ? "rule" : "rule6") + " priority " +
                     std::to_string(rule.priority);
  if (rule.invert) text += " not";
  if (rule.from) text += " from " + rule.from->toString();
  if (rule.to) text += " to " + rule.to->toString();
  if (!rule.iif.empty()) text += " iif " + rule.iif;
  if (!rule.oif.empty()) text += " oif " + rule.oif;
  // Tests whether a mark is given, not its value, so a mark of 0 is still written. Both numbers
  // are decimal: mark 0x10 with mask 0xff gives "fwmark 16/255".
  if (rule.fwmark) {
    text += " fwmark " + std::to_string(*rule.fwmark) + "/" + std::to_string(rule.fwmask);
  }
  if (rule.tos != 0) text += " tos " + std::to_string(rule.tos);
  text += rule.action == Rule::Action::Table ? " table " + std::to_string(rule.table)
                                             : std::string(" ") + ruleActionName(rule.action);
  return text;
}

}  // namespace

std::vector<std::string> settingsOf(const InterfaceConfig& interface) {
  std::vector<std::string> settings;
  if (interface.dhcp4) settings.emplace_back("IPv4 from DHCP");
  // The first address of an IPv4 subnet becomes the kernel's primary one, which the others of
  // the subnet depend on: with several addresses in a subnet, which one comes first counts.
  std::map<IpPrefix, std::vector<const IpAddress*>> subnets;
  for (const auto& address : interface.addresses) {
    settings.push_back(addressText(address));
    if (address.prefix.family() == Family::V4) {
      subnets[IpPrefix{address.prefix.network(), address.prefix.length}].push_back(
          &address.prefix.address);
    }
  }
  for (const auto& [subnet, addresses] : subnets) {
    if (addresses.size() > 1)
      settings.push_back(std::string(kPrimaryOf) + subnet.toString() + ": " +
                         addresses.front()->toString());
  }
  for (const auto& route : interface.routes) settings.push_back(routeText(route));
  for (const auto& rule : interface.rules) settings.push_back(ruleText(rule));
  if (interface.mtu) settings.push_back("mtu " + std::to_string(*interface.mtu));
  if (interface.ipv6) {
    settings.emplace_back(interface.ipv6 == InterfaceConfig::Ipv6::Disabled ? "IPv6 disabled"
                          : interface.ipv6 == InterfaceConfig::Ipv6::Static
                              ? "IPv6 without router discovery"
                              : "IPv6 with router discovery");
  }
  // Must come after the primary lines are built, since sorting loses the order of the addresses.
  std::sort(settings.begin(), settings.end());
  return settings;
}

std::vector<std::string> machineSettingsOf(const NetConfig& config) {
  std::vector<std::string> settings;
  for (const auto& route : config.routes) settings.push_back(routeText(route));
  for (const auto& rule : config.rules) settings.push_back(ruleText(rule));
  std::sort(settings.begin(), settings.end());
  return settings;
}

namespace {

// " search a b options c" for what a DNS configuration gives beyond its servers.
std::string listsOf(const DnsConfig& dns) {
  std::string text;
  if (!dns.search.empty()) text += " search";
  for (const auto& domain : dns.search) text += " " + domain;
  if (!dns.options.empty()) text += " options";
  for (const auto& option : dns.options) text += " " + option;
  return text;
}

}  // namespace

// No value and "dns none" differ: the first leaves DNS out of the comparison, the second asks for
// an empty server list. Servers and search domains keep their order, so a reordered list is a
// change.
std::optional<std::string> dnsSettingOf(const InterfaceConfig& interface) {
  if (!interface.dns) return std::nullopt;
  // Servers listed beside the DHCP flag are not written; only search domains and options still
  // count.
  if (interface.dns->dhcp) return kDnsFromDhcp + listsOf(*interface.dns);
  if (interface.dns->servers.empty()) return "dns none" + listsOf(*interface.dns);
  std::string text = "dns";
  for (const auto& server : interface.dns->servers) text += " " + server;
  return text + listsOf(*interface.dns);
}

// With "mtu 1500" held and no MTU wanted, the held line is dropped and nothing is reported; with
// "mtu 1400" wanted it stays, giving 1500 removed and 1400 added. The trailing blank in each kind
// is part of the match, and "IPv4 from DHCP" is deliberately not among them, so DHCP that is no
// longer wanted shows as removed.
std::vector<std::string> asWantedSpeaks(std::vector<std::string> held,
                                        const std::vector<std::string>& wanted) {
  for (const std::string_view kind : {"mtu ", "IPv6 "}) {
    if (std::none_of(wanted.begin(), wanted.end(),
                     [&](const std::string& s) { return s.starts_with(kind); })) {
      std::erase_if(held, [&](const std::string& s) { return s.starts_with(kind); });
    }
  }
  return held;
}

namespace {

// The subnet a "primary of" setting speaks of, with the ": " after it; empty for others.
std::string_view primarySubnet(std::string_view setting) {
  if (!setting.starts_with(kPrimaryOf)) return {};
  return setting.substr(0, setting.find(": ") + 2);
}

// std::set_difference needs both ranges sorted, and changeOf appends the DNS line at the end, so
// the lists are sorted here whatever their callers did. Repeated lines are counted: one held and
// two wanted give one added.
SettingsChange differences(std::vector<std::string> before, std::vector<std::string> after) {
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  SettingsChange change;
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(),
                      std::back_inserter(change.removed));
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::back_inserter(change.added));
  return change;
}

}  // namespace

SettingsChange changeOf(const std::vector<std::string>& held,
                        const std::optional<std::string>& heldDns,
                        const std::vector<std::string>& wanted,
                        const std::optional<std::string>& wantedDns) {
  std::vector<std::string> after = wanted;
  std::vector<std::string> before = asWantedSpeaks(held, wanted);
  // The held DNS line enters only when DNS is wanted; otherwise it would be reported as removed
  // although applying does not touch it.
  if (wantedDns) {
    if (heldDns) before.push_back(*heldDns);
    after.push_back(*wantedDns);
  }
  // `before` is done with and moved, but `after` is copied because the filter below still searches
  // it.
  auto change = differences(std::move(before), after);
  // A primary that the configuration does not choose (its subnet keeps one address at most) is
  // no change of its own: the address itself is listed.
  std::erase_if(change.removed, [&](const std::string& setting) {
    const std::string_view subnet = primarySubnet(setting);
    return !subnet.empty() && std::none_of(after.begin(), after.end(),
                                           [&](const auto& s) { return s.starts_with(subnet); });
  });
  return change;
}

// Nothing is filtered here: each held route or rule that is not wanted counts as removed.
SettingsChange machineChangeOf(const std::vector<std::string>& held,
                               const std::vector<std::string>& wanted) {
  return differences(held, wanted);
}

// The arguments are not interchangeable: an MTU, IPv6 mode or DNS that only `held` gives is
// ignored, while one that only `wanted` gives is a difference.
bool sameConfiguration(const InterfaceConfig& held, const InterfaceConfig& wanted) {
  return changeOf(settingsOf(held), dnsSettingOf(held), settingsOf(wanted),
                  wanted.dns ? dnsSettingOf(wanted) : std::nullopt)
      .none();
}

}  // namespace netsh
