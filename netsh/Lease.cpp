#include "Lease.h"

#include <linux/rtnetlink.h>

#include <algorithm>

namespace netsh {

bool leaveToDhcpClients(NetConfig& config, const KernelState& state,
                        const std::function<bool(const std::string&)>& skip) {
  bool any = false;
  for (auto& interface : config.interfaces) {
    if (!interface.dhcp4 || skip(interface.name)) continue;
    const auto* link = state.link(interface.name);
    if (!link) continue;
    std::vector<IpPrefix> leased;
    for (const auto& address : state.addresses) {
      if (address.ifindex == link->index && address.local.family() == Family::V4 &&
          address.scope == RT_SCOPE_UNIVERSE && !address.permanent) {
        leased.push_back(address.local);
      }
    }
    if (leased.empty()) continue;
    any = true;
    std::erase_if(interface.routes, [&](const Route& route) {
      return route.family() == Family::V4 && route.isDefaultGateway() &&
             std::any_of(leased.begin(), leased.end(), [&](const IpPrefix& subnet) {
               return IpPrefix{*route.gateway, subnet.length}.network() == subnet.network();
             });
    });
    interface.dns = DnsConfig{true, {}, {}};
  }
  return any;
}

}  // namespace netsh
