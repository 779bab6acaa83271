#include "State.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include <linux/rtnetlink.h>

#include "DhcpClients.h"
#include "Parser.h"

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

void markLeases(KernelState& state) {
  for (auto& address : state.addresses) {
    address.leased = address.local.family() == Family::V4 && address.scope == RT_SCOPE_UNIVERSE &&
                     (!address.permanent || state.udhcpcLinks.count(address.ifindex) != 0);
  }
}

void lookForUdhcpc(KernelState& state) {
  if (state.udhcpcLooked) return;
  state.udhcpcLooked = true;
  if (!udhcpcInstalled()) return;
  for (const auto& link : state.links) {
    if (dhcpClientOn(state, link.index) == DhcpClient::Udhcpc) state.udhcpcLinks.insert(link.index);
  }
  markLeases(state);
}

bool holdsLease(const KernelState& state, int ifindex) {
  return std::any_of(state.addresses.begin(), state.addresses.end(), [&](const auto& address) {
    return address.ifindex == ifindex && address.leased;
  });
}

std::vector<IpPrefix> leasedPrefixes(const KernelState& state, int ifindex) {
  std::vector<IpPrefix> result;
  for (const auto& address : state.addresses) {
    if (address.ifindex == ifindex && address.leased) result.push_back(address.local);
  }
  return result;
}

bool isClientRoute(const KernelRoute& route, const std::vector<IpPrefix>& leased) {
  constexpr int kProtocolDhcp = 16;  // RTPROT_DHCP, missing from older headers
  if (leased.empty() || route.destination.family() != Family::V4) return false;
  if (route.protocol == kProtocolDhcp) return true;
  if (route.protocol != RTPROT_BOOT) return false;
  return std::any_of(leased.begin(), leased.end(), [&](const IpPrefix& lease) {
    return (route.source && *route.source == lease.address) ||
           (route.gateway && route.gateway->family == Family::V4 &&
            IpPrefix{*route.gateway, lease.length}.network() == lease.network());
  });
}

bool isManagedAddress(const KernelAddress& address, bool dhcp4) {
  if (address.scope != RT_SCOPE_UNIVERSE) return false;
  if (address.local.family() == Family::V6) return address.permanent;
  return !address.leased || !dhcp4;
}

namespace {

bool isManagedMainRoute(const KernelRoute& route) {
  constexpr int kProtocolDhcp = 16;  // RTPROT_DHCP, missing from older headers
  return route.table == RT_TABLE_MAIN && route.type == RTN_UNICAST && route.tos == 0 &&
         !route.foreignGateway && route.protocol != RTPROT_KERNEL &&
         route.protocol != RTPROT_REDIRECT && route.protocol != RTPROT_RA &&
         route.protocol != kProtocolDhcp;
}

}  // namespace

bool isManagedRoute(const KernelRoute& route) {
  return isManagedMainRoute(route) &&
         (route.nexthops == 1 || route.destination.family() == Family::V6);
}

bool isUnmanagedMultipath(const KernelRoute& route) {
  return isManagedMainRoute(route) && route.nexthops > 1 &&
         route.destination.family() == Family::V4;
}

Route KernelRoute::toRoute() const {
  Route result{destination, gateway, metric, {}};
  result.table = static_cast<std::uint32_t>(table);
  result.tos = static_cast<std::uint8_t>(tos);
  result.source = source;
  result.onlink = onlink;
  return result;
}

namespace {

// IPv4 addresses of one subnet: the kernel makes the first one primary.
using SubnetKey = std::tuple<IpAddress, int>;
SubnetKey subnetOf(const IpPrefix& prefix) {
  return {prefix.network(), prefix.length};
}

// The comment that tells a dump's reader about an IPv4 multipath route (its nexthops, in the
// kernel's order), which the dump cannot restore.
std::string multipathNote(const KernelState& state, std::vector<const KernelRoute*> hops) {
  std::sort(hops.begin(), hops.end(),
            [](const auto* a, const auto* b) { return a->nexthop < b->nexthop; });
  std::string text = "multipath route " + hops.front()->destination.toString() + " metric " +
                     std::to_string(hops.front()->metric) + " (";
  for (const auto* hop : hops) {
    const auto* link = state.link(hop->ifindex);
    if (hop != hops.front()) text += ", ";
    if (hop->gateway) text += "via " + hop->gateway->toString() + " ";
    text += "dev " + (link ? quote(link->name) : std::to_string(hop->ifindex));
  }
  return text + ") is left out: netsh cannot make it, and exec leaves it in place";
}

}  // namespace

InterfaceConfig interfaceFromState(const KernelState& state, const KernelLink& link) {
  InterfaceConfig result;
  result.name = link.name;
  result.dhcp4 = holdsLease(state, link.index);
  // The routes of the client that holds the lease are its own, as its addresses are.
  const auto leased = result.dhcp4 ? leasedPrefixes(state, link.index) : std::vector<IpPrefix>{};

  // Each address with what it sorts by, worked out once.
  struct Keyed {
    SubnetKey subnet;  // IPv4 only
    std::tuple<bool, IpPrefix, IpAddress> key;
    const KernelAddress* address;
  };
  std::vector<Keyed> v4;
  std::vector<Keyed> v6;
  v4.reserve(state.addresses.size());
  for (const auto& address : state.addresses) {
    if (address.ifindex != link.index || !isManagedAddress(address, result.dhcp4)) continue;
    const bool isV4 = address.local.family() == Family::V4;
    (isV4 ? v4 : v6)
        .push_back({isV4 ? subnetOf(address.local) : SubnetKey{},
                    {address.secondary, address.local,
                     address.peer.value_or(IpAddress::any(address.local.family()))},
                    &address});
  }
  result.addresses.reserve(v4.size() + v6.size());
  // IPv4: each subnet's primary, then its secondaries by value; subnets by their primary.
  std::sort(v4.begin(), v4.end(), [](const Keyed& a, const Keyed& b) {
    return std::tie(a.subnet, a.key) < std::tie(b.subnet, b.key);
  });
  std::vector<std::pair<std::size_t, std::size_t>> groups;  // [first, last) in v4, by subnet
  for (std::size_t i = 0; i < v4.size(); ++i) {
    if (i == 0 || v4[i].subnet != v4[i - 1].subnet) groups.emplace_back(i, i);
    groups.back().second = i + 1;
  }
  std::stable_sort(groups.begin(), groups.end(), [&](const auto& a, const auto& b) {
    return std::get<1>(v4[a.first].key) < std::get<1>(v4[b.first].key);
  });
  for (const auto& [first, last] : groups) {
    for (auto i = first; i < last; ++i) {
      result.addresses.push_back({v4[i].address->local, {}, v4[i].address->peer});
    }
  }
  std::sort(v6.begin(), v6.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
  for (const auto& entry : v6) {
    result.addresses.push_back({entry.address->local, {}, entry.address->peer});
  }

  // IPv4 default gateways first (by metric), then every other route by value; each route with
  // what it sorts by, worked out once.
  using RouteKey =
      std::tuple<bool, std::uint32_t, IpPrefix, std::uint32_t, IpAddress, IpAddress, bool>;
  std::vector<std::pair<RouteKey, const KernelRoute*>> routes;
  routes.reserve(state.routes.size());
  // The nexthops of each IPv4 multipath route, and whether one of them is this interface's.
  using MultipathKey = std::tuple<int, IpPrefix, std::uint32_t, int, int>;
  std::map<MultipathKey, std::pair<std::vector<const KernelRoute*>, bool>> multipaths;
  for (const auto& route : state.routes) {
    if (route.ifindex == link.index && isManagedRoute(route) && !isClientRoute(route, leased)) {
      const auto none = IpAddress::any(route.destination.family());
      const bool gatewayLine = route.toRoute().isGatewayLine();
      routes.emplace_back(
          RouteKey{!gatewayLine, gatewayLine ? route.metric : 0u, route.destination, route.metric,
                   route.gateway.value_or(none), route.source.value_or(none), route.onlink},
          &route);
    }
    if (isUnmanagedMultipath(route)) {
      auto& [hops, here] =
          multipaths[{route.table, route.destination, route.metric, route.tos, route.protocol}];
      hops.push_back(&route);
      here = here || route.ifindex == link.index;
    }
  }
  std::vector<std::string> notes;
  for (const auto& [key, multipath] : multipaths) {
    if (multipath.second) notes.push_back(multipathNote(state, multipath.first));
  }
  std::sort(routes.begin(), routes.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  result.routes.reserve(routes.size());
  for (const auto& [key, route] : routes) result.routes.push_back(route->toRoute());
  result.notes = std::move(notes);
  return result;
}

void machineFromState(const KernelState& state, NetConfig& config) {
  config.routes.clear();
  config.rules.clear();
  for (const auto& route : state.routes) {
    if (route.type == RTN_UNICAST || route.protocol == RTPROT_KERNEL) continue;
    std::optional<RouteType> type;
    switch (route.type) {
      case RTN_BLACKHOLE:
        type = RouteType::Blackhole;
        break;
      case RTN_UNREACHABLE:
        type = RouteType::Unreachable;
        break;
      case RTN_PROHIBIT:
        type = RouteType::Prohibit;
        break;
      case RTN_THROW:
        type = RouteType::Throw;
        break;
      default:
        break;
    }
    if (!type) continue;
    Route result = route.toRoute();
    result.type = *type;
    config.routes.push_back(std::move(result));
  }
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
      return "delete address " + prefix.toString() + (peer ? " peer " + peer->toString() : "") +
             " from " + quote(ifname);
    case Kind::AddAddress:
      return "add address " + prefix.toString() + (peer ? " peer " + peer->toString() : "") +
             " to " + quote(ifname);
    case Kind::DeleteRoute:
      what = "delete route ";
      break;
    case Kind::AddRoute:
      what = "add route ";
      break;
  }
  what += prefix.toString();
  if (gateway) what += " via " + gateway->toString();
  if (onlink) what += " onlink";
  if (source) what += " src " + source->toString();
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
  change.peer = address.peer;
  change.stateIndex = index;
  return change;
}

Change addAddress(const Address& address, int ifindex, const std::string& ifname) {
  Change change;
  change.kind = Change::Kind::AddAddress;
  change.ifindex = ifindex;
  change.ifname = ifname;
  change.prefix = address.prefix;
  change.peer = address.peer;
  change.at = address.at;
  return change;
}

using AddressKey = std::tuple<IpPrefix, std::optional<IpAddress>>;
using RouteKey =
    std::tuple<IpPrefix, std::optional<IpAddress>, std::uint32_t, std::optional<IpAddress>, bool>;

RouteKey routeKey(const Route& route) {
  return {route.destination, route.gateway, route.metric, route.source, route.onlink};
}

// The entries of the state that belong to each interface, so that planning reads the state once.
template <typename Entry>
std::map<int, std::vector<std::size_t>> byInterface(const std::vector<Entry>& entries) {
  std::map<int, std::vector<std::size_t>> result;
  for (std::size_t i = 0; i < entries.size(); ++i) result[entries[i].ifindex].push_back(i);
  return result;
}

std::vector<const InterfaceConfig*> interfacesOf(const NetConfig& config) {
  std::vector<const InterfaceConfig*> result;
  for (const auto& interface : config.interfaces) result.push_back(&interface);
  return result;
}

}  // namespace

std::vector<Change> planAddresses(const NetConfig& wanted, const KernelState& state) {
  return planAddresses(interfacesOf(wanted), state);
}

std::vector<Change> planRoutes(const NetConfig& wanted, const KernelState& state) {
  return planRoutes(interfacesOf(wanted), state);
}

std::vector<Change> planAddresses(const std::vector<const InterfaceConfig*>& wanted,
                                  const KernelState& state) {
  std::vector<Change> secondaryDeletes;
  std::vector<Change> primaryDeletes;
  std::vector<Change> adds;
  const auto perInterface = byInterface(state.addresses);
  for (const auto* each : wanted) {
    const auto& interface = *each;
    const auto* link = state.link(interface.name);
    if (!link) continue;  // checked before planning
    auto remove = [&](std::size_t index) {
      (state.addresses[index].secondary ? secondaryDeletes : primaryDeletes)
          .push_back(deleteAddress(state, index, link->name));
    };
    std::vector<std::size_t> current;
    std::map<AddressKey, const KernelAddress*> held;
    if (const auto it = perInterface.find(link->index); it != perInterface.end()) {
      for (const auto i : it->second) {
        const auto& address = state.addresses[i];
        if (!isManagedAddress(address, interface.dhcp4)) continue;
        current.push_back(i);
        held.emplace(AddressKey{address.local, address.peer}, &address);
      }
    }
    std::set<AddressKey> listedKeys;
    for (const auto& address : interface.addresses) {
      listedKeys.emplace(address.prefix, address.peer);
    }
    auto find = [&](const Address& address) -> const KernelAddress* {
      const auto it = held.find({address.prefix, address.peer});
      return it == held.end() ? nullptr : it->second;
    };
    auto listed = [&](const KernelAddress& address) {
      return listedKeys.count({address.local, address.peer}) != 0;
    };

    // IPv6 has no primary address: delete what is not listed, add what is missing.
    for (const auto i : current) {
      if (state.addresses[i].local.family() == Family::V6 && !listed(state.addresses[i])) {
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
    // What the interface holds now, per subnet: whether it has a primary, and any address.
    std::set<SubnetKey> heldSubnets;
    std::set<SubnetKey> heldPrimaries;
    for (const auto i : current) {
      const auto& a = state.addresses[i];
      if (a.local.family() != Family::V4) continue;
      heldSubnets.insert(subnetOf(a.local));
      if (!a.secondary) heldPrimaries.insert(subnetOf(a.local));
    }
    std::set<SubnetKey> rebuilt;
    for (const auto& key : order) {
      const auto* first = find(*subnets[key].front());
      // A listed first address held as a secondary: its primary is one we manage (else it could
      // not be changed), and it goes, and so must the subnet, since the kernel drops or promotes
      // the secondaries of a deleted primary. A first address not held yet joins a subnet the
      // interface already has only by rebuilding it.
      if ((first && first->secondary && heldPrimaries.count(key)) ||
          (!first && heldSubnets.count(key))) {
        rebuilt.insert(key);
      }
    }
    // A listed address that a DHCP client holds with a lifetime, where the script says static:
    // it is made again without one (the kernel drops it when the lease runs out), with its
    // subnet.
    if (!interface.dhcp4) {
      for (const auto i : current) {
        const auto& a = state.addresses[i];
        if (a.leased && !a.permanent && listed(a)) rebuilt.insert(subnetOf(a.local));
      }
    }
    // A subnet whose managed primary is not listed loses its listed secondaries with it.
    for (const auto i : current) {
      const auto& a = state.addresses[i];
      if (a.local.family() != Family::V4 || a.secondary || listed(a)) continue;
      if (subnets.count(subnetOf(a.local))) rebuilt.insert(subnetOf(a.local));
    }
    for (const auto i : current) {
      const auto& a = state.addresses[i];
      if (a.local.family() != Family::V4) continue;
      if (rebuilt.count(subnetOf(a.local)) || !listed(a)) remove(i);
    }
    for (const auto* address : interface.addressesOf(Family::V4)) {
      if (rebuilt.count(subnetOf(address->prefix)) || !find(*address)) {
        adds.push_back(addAddress(*address, link->index, link->name));
      }
    }
    for (const auto* address : interface.addressesOf(Family::V6)) {
      if (!find(*address)) adds.push_back(addAddress(*address, link->index, link->name));
    }
  }
  std::vector<Change> result = std::move(secondaryDeletes);
  result.insert(result.end(), primaryDeletes.begin(), primaryDeletes.end());
  result.insert(result.end(), adds.begin(), adds.end());
  return result;
}

std::vector<Change> planRoutes(const std::vector<const InterfaceConfig*>& wanted,
                               const KernelState& state) {
  std::vector<Change> deletes;
  std::vector<Change> direct;
  std::vector<Change> viaGateway;
  const auto perInterface = byInterface(state.routes);
  for (const auto* each : wanted) {
    const auto& interface = *each;
    const auto* link = state.link(interface.name);
    if (!link) continue;
    std::set<RouteKey> wantedKeys;
    for (const auto& want : interface.routes) wantedKeys.insert(routeKey(want));
    std::set<RouteKey> heldKeys;
    // Where the script leaves the interface to its DHCP client, the client's routes stay.
    const auto leased =
        interface.dhcp4 ? leasedPrefixes(state, link->index) : std::vector<IpPrefix>{};
    if (const auto it = perInterface.find(link->index); it != perInterface.end()) {
      for (const auto i : it->second) {
        const auto& route = state.routes[i];
        if (!isManagedRoute(route)) continue;
        const auto key = routeKey(route.toRoute());
        heldKeys.insert(key);
        if (wantedKeys.count(key) || isClientRoute(route, leased)) continue;
        Change change;
        change.kind = Change::Kind::DeleteRoute;
        change.ifindex = link->index;
        change.ifname = link->name;
        change.prefix = route.destination;
        change.gateway = route.gateway;
        change.metric = route.metric;
        change.source = route.source;
        change.onlink = route.onlink;
        change.stateIndex = i;
        deletes.push_back(std::move(change));
      }
    }
    for (const auto& want : interface.routes) {
      if (heldKeys.count(routeKey(want))) continue;
      Change change;
      change.kind = Change::Kind::AddRoute;
      change.ifindex = link->index;
      change.ifname = link->name;
      change.prefix = want.destination;
      change.gateway = want.gateway;
      change.metric = want.metric;
      change.source = want.source;
      change.onlink = want.onlink;
      change.at = want.at;
      (want.gateway ? viaGateway : direct).push_back(std::move(change));
    }
  }
  deletes.insert(deletes.end(), direct.begin(), direct.end());
  deletes.insert(deletes.end(), viaGateway.begin(), viaGateway.end());
  return deletes;
}

}  // namespace netsh
