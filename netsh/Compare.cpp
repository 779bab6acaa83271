// SPDX-License-Identifier: GPL-3.0-or-later
#include "Compare.h"

#include <algorithm>
#include <map>

namespace netsh {

std::vector<std::string> settingsOf(const InterfaceConfig& interface) {
  std::vector<std::string> settings;
  if (interface.dhcp4) settings.emplace_back("IPv4 from DHCP");
  // The first address of an IPv4 subnet becomes the kernel's primary one, which the others of
  // the subnet depend on: with several addresses in a subnet, which one comes first counts.
  std::map<IpPrefix, std::vector<const IpAddress*>> subnets;
  for (const auto& address : interface.addresses) {
    settings.push_back("address " + address.prefix.toString() +
                       (address.peer ? " peer " + address.peer->toString() : ""));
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
  for (const auto& route : interface.routes) {
    std::string text = route.family() == Family::V4 && route.isDefaultGateway()
                           ? "gateway " + route.gateway->toString()
                           : "route " + route.destination.toString() +
                                 (route.gateway ? " via " + route.gateway->toString() : "");
    settings.push_back(text + " metric " + std::to_string(route.metric) +
                       (route.source ? " src " + route.source->toString() : "") +
                       (route.onlink ? " onlink" : ""));
  }
  std::sort(settings.begin(), settings.end());
  return settings;
}

std::optional<std::string> dnsSettingOf(const InterfaceConfig& interface) {
  if (!interface.dns) return std::nullopt;
  if (interface.dns->dhcp) return kDnsFromDhcp;
  if (interface.dns->servers.empty()) return "dns none";
  std::string text = "dns";
  for (const auto& server : interface.dns->servers) text += " " + server;
  return text;
}

bool sameConfiguration(const InterfaceConfig& held, const InterfaceConfig& wanted) {
  if (settingsOf(held) != settingsOf(wanted)) return false;
  return !wanted.dns || dnsSettingOf(held) == dnsSettingOf(wanted);
}

}  // namespace netsh
