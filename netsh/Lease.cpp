// SPDX-License-Identifier: GPL-3.0-or-later
#include "Lease.h"

namespace netsh {

bool leaveToDhcpClients(NetConfig& config, const KernelState& state,
                        const std::function<bool(const std::string&)>& skip) {
  bool any = false;
  for (auto& interface : config.interfaces) {
    if (!interface.dhcp4 || skip(interface.name)) continue;
    const auto* link = state.link(interface.name);
    // An interface missing from the state, or holding no lease, keeps its DNS.
    if (!link || !holdsLease(state, link->index)) continue;
    any = true;
    // Replaces the whole entry: servers, search domains and options read before are dropped.
    interface.dns = DnsConfig{true, {}, {}};
  }
  return any;
}

}  // namespace netsh
