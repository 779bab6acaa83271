#include "State.h"

#include <algorithm>
#include <map>
#include <tuple>

#include <linux/rtnetlink.h>

#include "Script.h"

namespace netsh {

const KernelLink* KernelState::link(const std::string& name) const {
  for (const auto& entry : links) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

const KernelLink* KernelState::link(int index) const {
  for (const auto& entry : links) {
    if (entry.index == index) return &entry;
  }
  return nullptr;
}

bool isManagedAddress(const KernelAddress& address, bool dhcp4) {
  if (address.scope != RT_SCOPE_UNIVERSE) return false;
  if (address.local.family() == Family::V6) return address.permanent;
  return address.permanent || !dhcp4;
}

bool isManagedRoute(const KernelRoute& route) {
  constexpr int kProtocolDhcp = 16;  // RTPROT_DHCP, missing from older headers
  return route.table == RT_TABLE_MAIN && route.type == RTN_UNICAST && route.nexthops == 1 &&
         route.tos == 0 && !route.foreignGateway && route.protocol != RTPROT_KERNEL &&
         route.protocol != RTPROT_REDIRECT && route.protocol != RTPROT_RA &&
         route.protocol != kProtocolDhcp;
}

namespace {

bool hasDhcpLease(const KernelState& state, int ifindex) {
  return std::any_of(state.addresses.begin(), state.addresses.end(), [&](const auto& address) {
    return address.ifindex == ifindex && address.local.family() == Family::V4 &&
           address.scope == RT_SCOPE_UNIVERSE && !address.permanent;
  });
}

// IPv4 addresses of one subnet: the kernel makes the first one primary.
using SubnetKey = std::tuple<IpAddress, int>;
SubnetKey subnetOf(const IpPrefix& prefix) {
  return {prefix.network(), prefix.length};
}

}  // namespace

InterfaceConfig interfaceFromState(const KernelState& state, const KernelLink& link) {
  InterfaceConfig result;
  result.name = link.name;
  result.dhcp4 = hasDhcpLease(state, link.index);

  std::vector<const KernelAddress*> v4;
  std::vector<const KernelAddress*> v6;
  for (const auto& address : state.addresses) {
    if (address.ifindex != link.index || !isManagedAddress(address, result.dhcp4)) continue;
    (address.local.family() == Family::V4 ? v4 : v6).push_back(&address);
  }
  // IPv4: each subnet's primary, then its secondaries by value; subnets by their primary.
  std::map<SubnetKey, std::vector<const KernelAddress*>> subnets;
  for (const auto* address : v4) subnets[subnetOf(address->local)].push_back(address);
  std::vector<std::vector<const KernelAddress*>> groups;
  for (auto& [key, members] : subnets) {
    std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
      return std::tuple(a->secondary, a->local) < std::tuple(b->secondary, b->local);
    });
    groups.push_back(members);
  }
  std::sort(groups.begin(), groups.end(),
            [](const auto& a, const auto& b) { return a.front()->local < b.front()->local; });
  for (const auto& group : groups) {
    for (const auto* address : group) result.addresses.push_back({address->local, {}});
  }
  std::sort(v6.begin(), v6.end(), [](const auto* a, const auto* b) { return a->local < b->local; });
  for (const auto* address : v6) result.addresses.push_back({address->local, {}});

  std::vector<Route> routes;
  for (const auto& route : state.routes) {
    if (route.ifindex != link.index || !isManagedRoute(route)) continue;
    routes.push_back(Route{route.destination, route.gateway, route.metric, {}});
  }
  // IPv4 default gateways first (by metric), then every other route by value.
  auto key = [](const Route& route) {
    const bool gatewayLine = route.family() == Family::V4 && route.isDefaultGateway();
    return std::tuple(!gatewayLine, gatewayLine ? route.metric : 0u, route.destination,
                      route.metric, route.gateway.value_or(IpAddress::any(route.family())));
  };
  std::sort(routes.begin(), routes.end(),
            [&](const Route& a, const Route& b) { return key(a) < key(b); });
  result.routes = std::move(routes);
  return result;
}

NetConfig configFromState(const KernelState& state) {
  std::vector<const KernelLink*> links;
  for (const auto& link : state.links) {
    if (!link.loopback) links.push_back(&link);
  }
  std::sort(links.begin(), links.end(),
            [](const auto* a, const auto* b) { return a->name < b->name; });
  NetConfig result;
  for (const auto* link : links) result.interfaces.push_back(interfaceFromState(state, *link));
  return result;
}

std::string Change::describe() const {
  std::string what;
  switch (kind) {
    case Kind::DeleteAddress:
      return "delete address " + prefix.toString() + " from " + quote(ifname);
    case Kind::AddAddress:
      return "add address " + prefix.toString() + " to " + quote(ifname);
    case Kind::DeleteRoute:
      what = "delete route ";
      break;
    case Kind::AddRoute:
      what = "add route ";
      break;
  }
  what += prefix.toString();
  if (gateway) what += " via " + gateway->toString();
  return what + " metric " + std::to_string(metric) + " on " + quote(ifname);
}

namespace {

Change deleteAddress(const KernelState& state, std::size_t index, const std::string& ifname) {
  const auto& address = state.addresses[index];
  Change change;
  change.kind = Change::Kind::DeleteAddress;
  change.ifindex = address.ifindex;
  change.ifname = ifname;
  change.prefix = address.local;
  change.stateIndex = index;
  return change;
}

Change addAddress(const Address& address, int ifindex, const std::string& ifname) {
  Change change;
  change.kind = Change::Kind::AddAddress;
  change.ifindex = ifindex;
  change.ifname = ifname;
  change.prefix = address.prefix;
  change.at = address.at;
  return change;
}

}  // namespace

std::vector<Change> planAddresses(const NetConfig& wanted, const KernelState& state) {
  std::vector<Change> secondaryDeletes;
  std::vector<Change> primaryDeletes;
  std::vector<Change> adds;
  for (const auto& interface : wanted.interfaces) {
    const auto* link = state.link(interface.name);
    if (!link) continue;  // checked before planning
    auto remove = [&](std::size_t index) {
      (state.addresses[index].secondary ? secondaryDeletes : primaryDeletes)
          .push_back(deleteAddress(state, index, link->name));
    };
    std::vector<std::size_t> current;
    for (std::size_t i = 0; i < state.addresses.size(); ++i) {
      if (state.addresses[i].ifindex == link->index &&
          isManagedAddress(state.addresses[i], interface.dhcp4)) {
        current.push_back(i);
      }
    }
    auto find = [&](const IpPrefix& prefix) -> const KernelAddress* {
      for (const auto i : current) {
        if (state.addresses[i].local == prefix) return &state.addresses[i];
      }
      return nullptr;
    };
    auto listed = [&](const IpPrefix& prefix) {
      return std::any_of(interface.addresses.begin(), interface.addresses.end(),
                         [&](const Address& a) { return a.prefix == prefix; });
    };

    // IPv6 has no primary address: delete what is not listed, add what is missing.
    for (const auto i : current) {
      if (state.addresses[i].local.family() == Family::V6 && !listed(state.addresses[i].local)) {
        remove(i);
      }
    }
    // IPv4, one subnet at a time.
    std::map<SubnetKey, std::vector<const Address*>> subnets;
    std::vector<SubnetKey> order;
    for (const auto* address : interface.addressesOf(Family::V4)) {
      auto& members = subnets[subnetOf(address->prefix)];
      if (members.empty()) order.push_back(subnetOf(address->prefix));
      members.push_back(address);
    }
    std::vector<SubnetKey> rebuilt;
    for (const auto& key : order) {
      const auto& members = subnets[key];
      const auto* first = find(members.front()->prefix);
      bool rebuild = false;
      if (first && first->secondary) {
        // Its primary is one we manage (else it could not be changed): it goes, and so must the
        // subnet, since the kernel drops or promotes the secondaries of a deleted primary.
        rebuild = std::any_of(current.begin(), current.end(), [&](std::size_t i) {
          const auto& a = state.addresses[i];
          return !a.secondary && subnetOf(a.local) == key;
        });
      } else if (!first) {
        rebuild = std::any_of(current.begin(), current.end(), [&](std::size_t i) {
          return subnetOf(state.addresses[i].local) == key;
        });
      }
      if (rebuild) rebuilt.push_back(key);
    }
    // A subnet whose managed primary is not listed loses its listed secondaries with it.
    for (const auto i : current) {
      const auto& a = state.addresses[i];
      if (a.local.family() != Family::V4 || a.secondary || listed(a.local)) continue;
      const auto key = subnetOf(a.local);
      if (subnets.count(key) && std::find(rebuilt.begin(), rebuilt.end(), key) == rebuilt.end()) {
        rebuilt.push_back(key);
      }
    }
    for (const auto i : current) {
      const auto& a = state.addresses[i];
      if (a.local.family() != Family::V4) continue;
      const bool inRebuilt =
          std::find(rebuilt.begin(), rebuilt.end(), subnetOf(a.local)) != rebuilt.end();
      if (inRebuilt || !listed(a.local)) remove(i);
    }
    for (const auto* address : interface.addressesOf(Family::V4)) {
      const bool inRebuilt =
          std::find(rebuilt.begin(), rebuilt.end(), subnetOf(address->prefix)) != rebuilt.end();
      if (inRebuilt || !find(address->prefix)) {
        adds.push_back(addAddress(*address, link->index, link->name));
      }
    }
    for (const auto* address : interface.addressesOf(Family::V6)) {
      if (!find(address->prefix)) adds.push_back(addAddress(*address, link->index, link->name));
    }
  }
  std::vector<Change> result = std::move(secondaryDeletes);
  result.insert(result.end(), primaryDeletes.begin(), primaryDeletes.end());
  result.insert(result.end(), adds.begin(), adds.end());
  return result;
}

std::vector<Change> planRoutes(const NetConfig& wanted, const KernelState& state) {
  std::vector<Change> deletes;
  std::vector<Change> direct;
  std::vector<Change> viaGateway;
  for (const auto& interface : wanted.interfaces) {
    const auto* link = state.link(interface.name);
    if (!link) continue;
    auto matches = [](const KernelRoute& have, const Route& want) {
      return have.destination == want.destination && have.gateway == want.gateway &&
             have.metric == want.metric;
    };
    for (std::size_t i = 0; i < state.routes.size(); ++i) {
      const auto& route = state.routes[i];
      if (route.ifindex != link->index || !isManagedRoute(route)) continue;
      if (std::none_of(interface.routes.begin(), interface.routes.end(),
                       [&](const Route& want) { return matches(route, want); })) {
        Change change;
        change.kind = Change::Kind::DeleteRoute;
        change.ifindex = link->index;
        change.ifname = link->name;
        change.prefix = route.destination;
        change.gateway = route.gateway;
        change.metric = route.metric;
        change.stateIndex = i;
        deletes.push_back(std::move(change));
      }
    }
    for (const auto& want : interface.routes) {
      const bool present =
          std::any_of(state.routes.begin(), state.routes.end(), [&](const KernelRoute& route) {
            return route.ifindex == link->index && isManagedRoute(route) && matches(route, want);
          });
      if (present) continue;
      Change change;
      change.kind = Change::Kind::AddRoute;
      change.ifindex = link->index;
      change.ifname = link->name;
      change.prefix = want.destination;
      change.gateway = want.gateway;
      change.metric = want.metric;
      change.at = want.at;
      (want.gateway ? viaGateway : direct).push_back(std::move(change));
    }
  }
  deletes.insert(deletes.end(), direct.begin(), direct.end());
  deletes.insert(deletes.end(), viaGateway.begin(), viaGateway.end());
  return deletes;
}

}  // namespace netsh
