// SPDX-License-Identifier: GPL-3.0-or-later
#include "State.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include <linux/rtnetlink.h>

#include "DhcpClients.h"
#include "Ownership.h"
#include "Parser.h"

namespace netsh {

// Scans in order and returns the first match as a pointer into links, so it holds only while that
// list is left unchanged. No match gives null, which callers must test: the plan functions skip
// such an interface.
const KernelLink* KernelState::link(const std::string& name) const {
  for (const auto& entry : links) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// The same scan by kernel index. Addresses and routes carry only an index, so this is the way from
// one of them back to a link and its name.
const KernelLink* KernelState::link(int index) const {
  for (const auto& entry : links) {
    if (entry.index == index) return &entry;
  }
  return nullptr;
}

// Only a global IPv4 address can count as a lease here. Link-local and host addresses stay out,
// and IPv6 is judged by its lifetime elsewhere.
bool mayBeLeased(const KernelAddress& address) {
  return address.local.family() == Family::V4 && address.scope == RT_SCOPE_UNIVERSE;
}

// A lifetime marks an address as leased; on a link where udhcpc was found, a permanent address
// counts as well. Each flag is worked out afresh and not added to, so this can run again after
// udhcpcLinks has grown. holdsLease, leasedPrefixes and isManagedAddress read the flag and depend
// on this having run.
void markLeases(KernelState& state) {
  for (auto& address : state.addresses) {
    address.leased = mayBeLeased(address) &&
                     (!address.permanent || state.udhcpcLinks.count(address.ifindex) != 0);
  }
}

void lookForUdhcpc(KernelState& state) {
  if (state.udhcpcLooked) return;
  // Set before the installed check, so that a machine without udhcpc is remembered too and later
  // calls return at once.
  state.udhcpcLooked = true;
  if (!udhcpcInstalled()) return;
  for (const auto& link : state.links) {
    if (dhcpClientOn(state, link.index) == DhcpClient::Udhcpc) state.udhcpcLinks.insert(link.index);
  }
  // The flags may have been set while udhcpcLinks was still empty; without this second pass,
  // permanent addresses on the links just found would go on counting as static.
  markLeases(state);
}

bool holdsLease(const KernelState& state, int ifindex) {
  return std::any_of(state.addresses.begin(), state.addresses.end(), [&](const auto& address) {
    return address.ifindex == ifindex && address.leased;
  });
}

// The prefixes keep their lengths because isClientRoute needs them to work out the subnet of each
// lease.
std::vector<IpPrefix> leasedPrefixes(const KernelState& state, int ifindex) {
  std::vector<IpPrefix> result;
  for (const auto& address : state.addresses) {
    if (address.ifindex == ifindex && address.leased) result.push_back(address.local);
  }
  return result;
}

// Decides by protocol first, then by a tie to a lease. For a lease of host 10 in a /24, a boot
// route through host 1 of that /24 matches, as the gateway cut to 24 bits gives the lease's
// network. A boot route through a gateway in another subnet does not, unless its source is host
// 10.
bool isClientRoute(const KernelRoute& route, const std::vector<IpPrefix>& leased) {
  constexpr int kProtocolDhcp = 16;  // RTPROT_DHCP, missing from older headers
  // With no leases nothing is a client's route, whatever its protocol says. Callers use this: they
  // pass an empty list where DHCP is off for the interface.
  if (leased.empty() || route.destination.family() != Family::V4) return false;
  if (route.protocol == kProtocolDhcp) return true;
  // The ip tool writes this protocol when none is named, so it does not prove that a client made
  // the route. Hence the further test of source and gateway.
  if (route.protocol != RTPROT_BOOT) return false;
  return std::any_of(leased.begin(), leased.end(), [&](const IpPrefix& lease) {
    return (route.source && *route.source == lease.address) ||
           (route.gateway && route.gateway->family == Family::V4 &&
            IpPrefix{*route.gateway, lease.length}.network() == lease.network());
  });
}

// Says whether an address is ours to list and change. IPv6 addresses with a lifetime are left to
// router discovery. A leased IPv4 address is left to the client only while dhcp4 is true; with
// dhcp4 false it becomes ours, which lets planAddresses delete it or make it static.
bool isManagedAddress(const KernelAddress& address, bool dhcp4) {
  if (address.scope != RT_SCOPE_UNIVERSE) return false;
  if (address.local.family() == Family::V6) return address.permanent;
  return !address.leased || !dhcp4;
}

std::optional<InterfaceConfig::Ipv6> KernelLink::ipv6() const {
  if (disableIpv6 > 0) return InterfaceConfig::Ipv6::Disabled;
  if (userSpaceRa) {
    return *userSpaceRa ? InterfaceConfig::Ipv6::RouterDiscovery : InterfaceConfig::Ipv6::Static;
  }
  if (acceptRa < 0) return std::nullopt;
  return acceptRa == 0 ? InterfaceConfig::Ipv6::Static : InterfaceConfig::Ipv6::RouterDiscovery;
}

// Carries over what a script can say of an address. Whether it is secondary, permanent or leased
// is not part of the result, so planAddresses looks at those on the KernelAddress itself.
Address KernelAddress::toAddress() const {
  Address result{local, {}, peer};
  result.noPrefixRoute = noPrefixRoute;
  result.noDad = noDad;
  result.home = home;
  result.deprecated = deprecated;
  result.metric = metric;
  result.label = label;
  result.broadcast = broadcast;
  return result;
}

namespace {

constexpr int kProtocolDhcp = 16;  // RTPROT_DHCP, missing from older headers

// Routes that other programs made: the kernel, router advertisements, ICMP redirects, DHCP.
bool madeByOthers(const KernelRoute& route) {
  return route.protocol == RTPROT_KERNEL || route.protocol == RTPROT_REDIRECT ||
         route.protocol == RTPROT_RA || route.protocol == kProtocolDhcp;
}

// Types with no counterpart, such as local, broadcast and multicast, give no value.
// isManagedTypedRoute relies on that to keep them out of lists and plans.
std::optional<RouteType> routeTypeOf(int type) {
  switch (type) {
    case RTN_UNICAST:
      return RouteType::Unicast;
    case RTN_BLACKHOLE:
      return RouteType::Blackhole;
    case RTN_UNREACHABLE:
      return RouteType::Unreachable;
    case RTN_PROHIBIT:
      return RouteType::Prohibit;
    case RTN_THROW:
      return RouteType::Throw;
    default:
      return std::nullopt;
  }
}

}  // namespace

// The local table is the kernel's own. For IPv4, each nexthop of a multipath route is an entry of
// its own, and only the one numbered 0 stands for the route: with three nexthops, entries 1 and 2
// fail here and routeAt collects them. IPv6 entries are taken one by one, whatever their number.
bool isManagedRoute(const KernelRoute& route) {
  return route.table != RT_TABLE_LOCAL && route.type == RTN_UNICAST && !route.foreignGateway &&
         !madeByOthers(route) && (route.destination.family() == Family::V6 || route.nexthop == 0);
}

// The counterpart of isManagedRoute for blackhole, unreachable, prohibit and throw routes. The two
// cannot both hold for one route, since one asks for unicast and the other for anything else. Only
// the kernel's protocol is excluded here, not the wider set of madeByOthers.
bool isManagedTypedRoute(const KernelRoute& route) {
  return route.table != RT_TABLE_LOCAL && route.type != RTN_UNICAST &&
         routeTypeOf(route.type).has_value() && route.protocol != RTPROT_KERNEL;
}

bool isDefaultRule(const KernelRule& rule) {
  if (rule.protocol == RTPROT_KERNEL) return true;
  // Also what looks like them, made again by hand ("ip rule flush" takes the main and default
  // lookups too), or where the kernel does not say who made a rule: taking one away would cut
  // the machine off.
  const auto& r = rule.rule;
  // A single selector, an inversion or another action is enough to make it a rule of the user's
  // own.
  const bool plainLookup = !r.invert && !r.from && !r.to && r.iif.empty() && r.oif.empty() &&
                           !r.fwmark && r.tos == 0 && r.action == Rule::Action::Table;
  // Priority and table must fit together: 32766 with the main table is a default rule, while 32766
  // with table 100 is not, and can be listed and deleted.
  return plainLookup && ((r.priority == 0 && r.table == RT_TABLE_LOCAL) ||
                         (r.priority == 32766 && r.table == RT_TABLE_MAIN) ||
                         (r.priority == 32767 && r.table == RT_TABLE_DEFAULT));
}

// For a global IPv6 address this is the exact opposite of isManagedAddress. planAddresses tests
// both on the same address and counts on this, so that one address is not deleted twice.
bool isRouterDiscoveryAddress(const KernelAddress& address) {
  return address.local.family() == Family::V6 && address.scope == RT_SCOPE_UNIVERSE &&
         !address.permanent;
}

// isManagedRoute rejects these by their protocol, so planRoutes has to ask for them separately
// when router discovery is turned off.
bool isRouterDiscoveryRoute(const KernelRoute& route) {
  return route.destination.family() == Family::V6 && route.protocol == RTPROT_RA;
}

bool LeaveAlone::othersOwn(const Rule& candidate) const {
  if (owners) return owners->rule(candidate).has_value();
  return interface && ((!candidate.iif.empty() && interface(candidate.iif)) ||
                       (!candidate.oif.empty() && interface(candidate.oif)));
}

bool LeaveAlone::othersOwn(const Route& candidate) const {
  return owners && owners->route(candidate).has_value();
}

bool LeaveAlone::operator()(const Rule& candidate) const {
  return othersOwn(candidate) || (rule && rule(candidate));
}

bool LeaveAlone::operator()(const Route& candidate) const {
  return othersOwn(candidate) || (route && route(candidate));
}

bool LeaveAlone::operator()(const KernelRule& candidate) const {
  if (owners ? owners->rule(candidate).has_value() : !candidate.plain) return true;
  return (*this)(candidate.rule);
}

bool LeaveAlone::operator()(const KernelRoute& candidate) const {
  if (owners && owners->route(candidate)) return true;
  return (*this)(candidate.toRoute());
}

Route KernelRoute::toRoute() const {
  Route result{destination, gateway, metric, {}};
  result.type = routeTypeOf(type).value_or(RouteType::Unicast);
  result.table = static_cast<std::uint32_t>(table);
  result.tos = static_cast<std::uint8_t>(tos);
  result.source = source;
  result.onlink = onlink;
  result.mtu = mtu;
  result.advmss = advmss;
  result.initcwnd = initcwnd;
  result.preference = preference;
  result.protocol = static_cast<std::uint8_t>(protocol);
  result.expires = expires;
  if (destination.family() == Family::V4) result.weight = weight;
  return result;
}

// Gives the whole route that starts at index, which must be a valid position in state.routes and,
// for IPv4 multipath, that of nexthop 0. An IPv6 route or one with a single nexthop is just
// converted.
Route routeAt(const KernelState& state, std::size_t index) {
  const auto& first = state.routes[index];
  auto result = first.toRoute();
  if (first.destination.family() != Family::V4 || first.nexthops < 2) return result;
  // The further nexthops follow the first as read (one message gives them all); should they not,
  // they are looked for by the route they belong to.
  const auto sameRoute = [&](const KernelRoute& other, int nexthop) {
    return other.nexthop == nexthop && other.nexthops == first.nexthops &&
           other.table == first.table && other.destination == first.destination &&
           other.metric == first.metric && other.tos == first.tos &&
           other.protocol == first.protocol && other.type == first.type;
  };
  // Nexthop n is expected n places after the first: for a route at 5 with three nexthops, at 6 and
  // 7. The place is checked before use, and only when it holds something else is the whole state
  // searched.
  for (int n = 1; n < first.nexthops; ++n) {
    auto i = index + static_cast<std::size_t>(n);
    if (i >= state.routes.size() || !sameRoute(state.routes[i], n)) {
      const auto it = std::find_if(state.routes.begin(), state.routes.end(),
                                   [&](const KernelRoute& other) { return sameRoute(other, n); });
      // A nexthop found nowhere is left out, so the result can have fewer than the kernel counted.
      if (it == state.routes.end()) continue;
      i = static_cast<std::size_t>(it - state.routes.begin());
    }
    const auto& hop = state.routes[i];
    NextHop next;
    // An interface is named only where it differs from the route's own. normalized clears such
    // names on the script's side, so both forms compare as equal.
    if (hop.ifindex != first.ifindex) {
      const auto* link = state.link(hop.ifindex);
      // A nexthop through a link that is not in the state is named by its number.
      next.interface = link ? link->name : std::to_string(hop.ifindex);
    }
    next.gateway = hop.gateway;
    next.weight = hop.weight;
    next.onlink = hop.onlink;
    result.nexthops.push_back(std::move(next));
  }
  return result;
}

namespace {

// IPv4 addresses of one subnet: the kernel makes the first one primary.
using SubnetKey = std::tuple<IpAddress, int>;
// The length is part of the key: hosts 10 and 20 of one /24 share a subnet, but the same hosts
// written as /25 form another, with a primary of its own.
SubnetKey subnetOf(const IpPrefix& prefix) {
  return {prefix.network(), prefix.length};
}

}  // namespace

// Builds the interface's part of a script from what the kernel holds. It filters addresses and
// routes down to the managed ones and sorts them by value, so that the order in which the kernel
// lists them hardly shows in the result. The leased flags must be up to date, because DHCP is
// recognised by them alone.
InterfaceConfig interfaceFromState(const KernelState& state, const KernelLink& link) {
  InterfaceConfig result;
  result.name = link.name;
  // Must be known before the addresses are read, as isManagedAddress depends on it: with DHCP on,
  // the leased addresses are left out and only this flag stands for them.
  result.dhcp4 = holdsLease(state, link.index);
  // Zero means that the MTU is not known, and the setting stays out.
  if (link.mtu != 0) result.mtu = link.mtu;
  result.ipv6 = link.ipv6();
  // The routes of the client that holds the lease are its own, as its addresses are.
  const auto leased = result.dhcp4 ? leasedPrefixes(state, link.index) : std::vector<IpPrefix>{};

  // Each address with what it sorts by, worked out once.
  struct Keyed {
    SubnetKey subnet;  // IPv4 only
    // The secondary flag comes first, and false sorts before true, so a primary leads its subnet
    // even when its value is higher than that of a secondary.
    std::tuple<bool, IpPrefix, IpAddress> key;
    // Points into state.addresses; sorting moves these small records and not the addresses.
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
  // With five sorted addresses, three of them in the first subnet, the groups are (0, 3) and (3,
  // 5).
  std::vector<std::pair<std::size_t, std::size_t>> groups;  // [first, last) in v4, by subnet
  for (std::size_t i = 0; i < v4.size(); ++i) {
    if (i == 0 || v4[i].subnet != v4[i - 1].subnet) groups.emplace_back(i, i);
    groups.back().second = i + 1;
  }
  // Moves whole subnets, comparing the first address of each, so a primary is not parted from its
  // secondaries. That order matters when the script is run: the first address added to a subnet
  // becomes its primary.
  std::stable_sort(groups.begin(), groups.end(), [&](const auto& a, const auto& b) {
    return std::get<1>(v4[a.first].key) < std::get<1>(v4[b.first].key);
  });
  // A label is written only where it is not the interface's own name.
  auto listed = [&](const KernelAddress& address) {
    auto entry = address.toAddress();
    if (entry.label == link.name) entry.label.clear();
    return entry;
  };
  for (const auto& [first, last] : groups) {
    for (auto i = first; i < last; ++i) result.addresses.push_back(listed(*v4[i].address));
  }
  std::sort(v6.begin(), v6.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
  for (const auto& entry : v6) result.addresses.push_back(listed(*entry.address));

  // IPv4 default gateways first (by metric), then every other route by value; each route with
  // what it sorts by, worked out once.
  using RouteKey = std::tuple<bool, std::uint32_t, std::uint32_t, IpPrefix, std::uint32_t,
                              std::uint8_t, IpAddress, IpAddress, bool>;
  std::vector<std::pair<RouteKey, Route>> routes;
  for (std::size_t i = 0; i < state.routes.size(); ++i) {
    const auto& route = state.routes[i];
    // A multipath IPv4 route is listed once, under the interface of its first nexthop, because its
    // further entries fail isManagedRoute.
    if (route.ifindex != link.index || !isManagedRoute(route) || isClientRoute(route, leased)) {
      continue;
    }
    auto entry = routeAt(state, i);
    const auto none = IpAddress::any(route.destination.family());
    // A default gateway puts its metric near the front of the key, while other routes have 0 there
    // and compare their metric only after table and destination. Gateways with metrics 100 and 200
    // thus sort as (false, 100) and (false, 200), ahead of everything that starts with true.
    const bool gatewayLine = entry.isGatewayLine();
    // The key can still read entry although it is moved in the same call: std::move only casts,
    // and the contents leave entry when the pair is built, after the key is complete.
    routes.emplace_back(
        RouteKey{!gatewayLine, gatewayLine ? route.metric : 0u, entry.table, route.destination,
                 route.metric, entry.tos, route.gateway.value_or(none), route.source.value_or(none),
                 route.onlink},
        std::move(entry));
  }
  // Compares the keys alone. Routes with equal keys stay in the order in which the kernel gave
  // them.
  std::stable_sort(routes.begin(), routes.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  result.routes.reserve(routes.size());
  for (auto& [key, route] : routes) result.routes.push_back(std::move(route));
  return result;
}

void machineFromState(const KernelState& state, NetConfig& config, const LeaveAlone& leave,
                      std::vector<std::string>* othersHold) {
  config.routes.clear();
  config.rules.clear();
  for (const auto& route : state.routes) {
    if (!isManagedTypedRoute(route) || leave(route)) continue;
    config.routes.push_back(route.toRoute());
  }
  for (const auto& rule : state.rules) {
    if (isDefaultRule(rule) || leave(rule)) continue;
    config.rules.push_back(rule.rule);
  }
  std::stable_sort(config.rules.begin(), config.rules.end(), [](const Rule& a, const Rule& b) {
    return std::tie(a.family, a.priority) < std::tie(b.family, b.priority);
  });
  if (!othersHold || !leave.owners) return;
  // The programs' tables, then each of their rules and routes that no table names, once for
  // both families where both have it: "rule 5210 (selects by firewall mark)".
  const auto& owners = *leave.owners;
  for (const auto& [table, why] : owners.tables()) {
    if (owners.table(table))
      othersHold->push_back("table " + std::to_string(table) + " (routes through " + why + ")");
  }
  std::vector<std::string> more;
  const auto add = [&](std::string entry) {
    if (std::find(more.begin(), more.end(), entry) == more.end()) more.push_back(std::move(entry));
  };
  // Rules by priority; "rule 5210" where both families have one for the same reason.
  std::map<std::pair<std::uint32_t, std::string>, std::set<Family>> rules;
  for (const auto& rule : state.rules) {
    if (isDefaultRule(rule)) continue;
    if (const auto why = owners.rule(rule))
      rules[{rule.rule.priority, *why}].insert(rule.rule.family);
  }
  for (const auto& [key, families] : rules) {
    const char* family = families.size() == 2              ? ""
                         : families.count(Family::V4) != 0 ? "IPv4 "
                                                           : "IPv6 ";
    add(family + std::string("rule ") + std::to_string(key.first) + " (" + key.second + ")");
  }
  for (const auto& route : state.routes) {
    if (!isManagedTypedRoute(route) ||
        owners.tables().count(static_cast<std::uint32_t>(route.table)))
      continue;
    if (const auto why = owners.route(route)) {
      add(std::string(routeTypeName(route.toRoute().type)) + " " + route.destination.toString() +
          (route.table != RT_TABLE_MAIN ? " table " + std::to_string(route.table) : "") + " (" +
          *why + ")");
    }
  }
  othersHold->insert(othersHold->end(), more.begin(), more.end());
}

// Address, link and rule changes return from within the switch; the two route kinds only choose
// their verb there and share the text below. A rule change must have rule set and a route change
// must have route set, as both are read without a test. ruleChange and routeChange see to that.
std::string Change::describe() const {
  // Empty for the machine's own routes, which planMachine makes without an interface name.
  const auto on = [&] { return ifname.empty() ? std::string() : " on " + quote(ifname); };
  std::string what;
  switch (kind) {
    case Kind::DeleteAddress:
      return "delete address " + prefix.toString() + (peer ? " peer " + peer->toString() : "") +
             " from " + quote(ifname);
    case Kind::AddAddress:
      return "add address " + prefix.toString() + (peer ? " peer " + peer->toString() : "") +
             " to " + quote(ifname);
    case Kind::RenewPrefixRoute:
      return "make the subnet route of " + prefix.toString() + on() + " again";
    case Kind::SetMtu:
      return "set the MTU of " + quote(ifname) + " to " + std::to_string(mtu);
    case Kind::SetIpv6:
      switch (ipv6) {
        case InterfaceConfig::Ipv6::Static:
          return "turn router discovery off on " + quote(ifname);
        case InterfaceConfig::Ipv6::RouterDiscovery:
          return "turn router discovery on on " + quote(ifname);
        case InterfaceConfig::Ipv6::Disabled:
          return "disable IPv6 on " + quote(ifname);
      }
      return "set IPv6 on " + quote(ifname);
    case Kind::DeleteRule:
    case Kind::AddRule: {
      const auto& r = *rule;
      what = kind == Kind::AddRule ? "add rule " : "delete rule ";
      what += std::to_string(r.priority);
      if (r.invert) what += " not";
      if (r.from) what += " from " + r.from->toString();
      if (r.to) what += " to " + r.to->toString();
      if (!r.iif.empty()) what += " iif " + quote(r.iif);
      if (!r.oif.empty()) what += " oif " + quote(r.oif);
      if (r.fwmark) what += " fwmark " + std::to_string(*r.fwmark);
      if (r.tos != 0) what += " tos " + std::to_string(r.tos);
      what += r.action == Rule::Action::Table ? " table " + std::to_string(r.table)
                                              : std::string(" ") + ruleActionName(r.action);
      return what + (r.family == Family::V6 ? " (IPv6)" : "");
    }
    case Kind::DeleteRoute:
      what = "delete route ";
      break;
    case Kind::AddRoute:
      what = "add route ";
      break;
  }
  // The full route supplies what the change has no field of its own for: type, nexthops, table and
  // tos.
  const auto& whole = *route;
  if (whole.type != RouteType::Unicast) what += std::string(routeTypeName(whole.type)) + " ";
  what += prefix.toString();
  if (gateway) what += " via " + gateway->toString();
  if (onlink) what += " onlink";
  if (source) what += " src " + source->toString();
  for (const auto& hop : whole.nexthops) {
    what += " nexthop";
    if (hop.gateway) what += " via " + hop.gateway->toString();
    if (!hop.interface.empty()) what += " on " + quote(hop.interface);
  }
  if (whole.table != kMainTable) what += " table " + std::to_string(whole.table);
  if (whole.tos != 0) what += " tos " + std::to_string(whole.tos);
  // The metric is printed even when it is 0, unlike table and tos, which appear only when they are
  // not the usual ones.
  return what + " metric " + std::to_string(metric) + on();
}

namespace {

// Has no place in the script to point to, as it comes from the kernel's side. stateIndex refers to
// state.addresses of this very state and means nothing for one read later.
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

// The whole address goes along beside prefix and peer, since flags, metric, label and broadcast
// are needed to make it as the script says.
Change addAddress(const Address& address, int ifindex, const std::string& ifname) {
  Change change;
  change.kind = Change::Kind::AddAddress;
  change.ifindex = ifindex;
  change.ifname = ifname;
  change.prefix = address.prefix;
  change.peer = address.peer;
  change.at = address.at;
  change.address = address;
  return change;
}

// Serves both adding and deleting. A caller that deletes sets stateIndex afterwards, because a
// Route does not know its place in the state.
Change routeChange(Change::Kind kind, const Route& route, int ifindex, const std::string& ifname) {
  Change change;
  change.kind = kind;
  change.ifindex = ifindex;
  change.ifname = ifname;
  change.prefix = route.destination;
  change.gateway = route.gateway;
  change.metric = route.metric;
  change.source = route.source;
  change.onlink = route.onlink;
  change.at = route.at;
  change.route = route;
  return change;
}

// Leaves the interface fields alone: a rule belongs to the machine, even when it names an
// interface in iif or oif.
Change ruleChange(Change::Kind kind, const Rule& rule) {
  Change change;
  change.kind = kind;
  change.at = rule.at;
  change.rule = rule;
  return change;
}

// An address as the kernel of this interface holds it: the interface's own label is none.
Address normalized(Address address, const std::string& ifname) {
  if (address.label == ifname) address.label.clear();
  return address;
}

// A route as the kernel holds it: IPv6 makes metric 0 the user's default, 1024; a nexthop
// through the route's own interface names none.
Route normalized(Route route, const std::string& ifname) {
  constexpr std::uint32_t kIpv6UserMetric = 1024;
  // A script route without a metric would otherwise differ for good from the 1024 the kernel
  // reports, and each run would delete and add it again.
  if (route.family() == Family::V6 && route.metric == 0) route.metric = kIpv6UserMetric;
  if (route.family() == Family::V6) route.weight = 1;
  for (auto& hop : route.nexthops) {
    if (hop.interface == ifname) hop.interface.clear();
  }
  return route;
}

using AddressKey = std::tuple<IpPrefix, std::optional<IpAddress>>;
// What tells routes apart before their details: see Route::sameIdentity.
using RouteKey = std::tuple<IpPrefix, std::optional<IpAddress>, std::uint32_t, std::uint32_t,
                            std::uint8_t, bool>;

// The key only narrows the search. Its last part tells unicast from the rest, so a blackhole and a
// prohibit route to the same destination share a key, and sameAs has to tell them apart.
RouteKey routeKey(const Route& route) {
  return {route.destination, route.gateway, route.metric,
          route.table,       route.tos,     route.type == RouteType::Unicast};
}

// Routes to find by their identity, then compared whole.
class RouteSet {
 public:
  // A route written twice is kept once, in its first form, so it is not added twice and its place
  // in the script is that of the first.
  void add(const Route& route) {
    auto& same = routes_[routeKey(route)];
    for (const auto& held : same) {
      if (held.route.sameAs(route)) return;
    }
    same.push_back({route, false});
  }
  // Marks the route as found; false when it is not in the set.
  bool take(const Route& route) {
    const auto it = routes_.find(routeKey(route));
    if (it == routes_.end()) return false;
    for (auto& held : it->second) {
      if (held.route.sameAs(route)) {
        // A route already taken is found again and gives true again, so a second equal kernel
        // route is kept as well. planMachine treats rules differently: there, each wanted rule
        // answers for one only.
        held.taken = true;
        return true;
      }
    }
    // The identity matches but a detail such as the MTU differs. The caller then deletes the
    // kernel's route, and the wanted one, still not taken, is handed out by forEachLeft to be
    // added.
    return false;
  }
  // The routes never taken, in the order of their identity.
  template <typename F>
  void forEachLeft(F&& f) const {
    for (const auto& [key, same] : routes_) {
      for (const auto& held : same) {
        if (!held.taken) f(held.route);
      }
    }
  }

 private:
  struct Entry {
    Route route;
    bool taken;
  };
  std::map<RouteKey, std::vector<Entry>> routes_;
};

// The entries of the state that belong to each interface, so that planning reads the state once.
template <typename Entry>
std::map<int, std::vector<std::size_t>> byInterface(const std::vector<Entry>& entries) {
  std::map<int, std::vector<std::size_t>> result;
  // Stores positions and not pointers, because a delete has to carry its position as stateIndex.
  // They stay in ascending order; an interface without entries is missing from the map, so callers
  // use find.
  for (std::size_t i = 0; i < entries.size(); ++i) result[entries[i].ifindex].push_back(i);
  return result;
}

std::vector<const InterfaceConfig*> interfacesOf(const NetConfig& config) {
  std::vector<const InterfaceConfig*> result;
  // Points into config, which must outlive the list.
  for (const auto& interface : config.interfaces) result.push_back(&interface);
  return result;
}

// Whether the script turns the kernel's router discovery off on the interface: then what it
// gave goes. Where a daemon runs router discovery (KernelLink::userSpaceRa), what it got is its
// own, and the daemon's setting is not the script's to change (see planLinks).
bool staticIpv6(const InterfaceConfig& interface, const KernelLink& link) {
  return interface.ipv6 == InterfaceConfig::Ipv6::Static && !link.userSpaceRa;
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
        if (staticIpv6(interface, *link) && isRouterDiscoveryAddress(address)) remove(i);
        if (!isManagedAddress(address, interface.dhcp4)) continue;
        current.push_back(i);
        held.emplace(AddressKey{address.local, address.peer}, &address);
      }
    }
    // The listed addresses, as the kernel would hold them.
    std::map<AddressKey, Address> listedAddresses;
    for (const auto& address : interface.addresses) {
      listedAddresses.emplace(AddressKey{address.prefix, address.peer},
                              normalized(address, link->name));
    }
    // An address counts as held only with everything the script says of it (flags, metric,
    // label, broadcast, lifetime); one that differs goes and comes again.
    auto find = [&](const Address& address) -> const KernelAddress* {
      const auto it = held.find({address.prefix, address.peer});
      if (it == held.end() || !normalized(it->second->toAddress(), link->name)
                                   .sameAs(normalized(address, link->name))) {
        return nullptr;
      }
      return it->second;
    };
    auto listed = [&](const KernelAddress& address) {
      const auto it = listedAddresses.find({address.local, address.peer});
      return it != listedAddresses.end() &&
             normalized(address.toAddress(), link->name).sameAs(it->second);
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
    // The interface's unicast routes; those of another type are the machine's (planMachine).
    RouteSet wantedRoutes;
    for (const auto& want : interface.routes) {
      if (want.type == RouteType::Unicast) wantedRoutes.add(normalized(want, link->name));
    }
    // Where the script leaves the interface to its DHCP client, the client's routes stay.
    const auto leased =
        interface.dhcp4 ? leasedPrefixes(state, link->index) : std::vector<IpPrefix>{};
    if (const auto it = perInterface.find(link->index); it != perInterface.end()) {
      for (const auto i : it->second) {
        const auto& route = state.routes[i];
        const bool byRouter = staticIpv6(interface, *link) && isRouterDiscoveryRoute(route);
        if (!byRouter && (!isManagedRoute(route) || isClientRoute(route, leased))) continue;
        const auto held = routeAt(state, i);
        if (!byRouter && wantedRoutes.take(held)) continue;
        auto change = routeChange(Change::Kind::DeleteRoute, held, link->index, link->name);
        change.stateIndex = i;
        deletes.push_back(std::move(change));
      }
    }
    wantedRoutes.forEachLeft([&](const Route& want) {
      (want.gateway ? viaGateway : direct)
          .push_back(routeChange(Change::Kind::AddRoute, want, link->index, link->name));
    });
  }
  // The adds in the script's order (the set keeps them by identity).
  auto scriptOrder = [](std::vector<Change>& changes) {
    std::stable_sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) {
      return std::tie(a.at.file, a.at.line) < std::tie(b.at.file, b.at.line);
    });
  };
  scriptOrder(direct);
  scriptOrder(viaGateway);
  deletes.insert(deletes.end(), direct.begin(), direct.end());
  deletes.insert(deletes.end(), viaGateway.begin(), viaGateway.end());
  return deletes;
}

std::vector<Change> planLinks(const std::vector<const InterfaceConfig*>& wanted,
                              const KernelState& state) {
  std::vector<Change> result;
  for (const auto* interface : wanted) {
    const auto* link = state.link(interface->name);
    if (!link || link->loopback) continue;
    // Router discovery that a daemon runs is left to it (exec says so: see
    // Session::warnOfDaemonsRouterDiscovery); turning IPv6 off or on is the kernel's.
    const bool daemons = link->userSpaceRa && link->disableIpv6 <= 0 &&
                         interface->ipv6 != InterfaceConfig::Ipv6::Disabled;
    if (interface->ipv6 && link->ipv6() && *interface->ipv6 != *link->ipv6() && !daemons) {
      Change change;
      change.kind = Change::Kind::SetIpv6;
      change.ifindex = link->index;
      change.ifname = link->name;
      change.ipv6 = *interface->ipv6;
      change.at = interface->at;
      result.push_back(std::move(change));
    }
    if (interface->mtu && *interface->mtu != link->mtu) {
      Change change;
      change.kind = Change::Kind::SetMtu;
      change.ifindex = link->index;
      change.ifname = link->name;
      change.mtu = *interface->mtu;
      change.at = interface->at;
      result.push_back(std::move(change));
    }
  }
  return result;
}

// Looks for addresses that are held just as the script wants them but whose subnet route, made by
// the kernel, has gone. Addresses that planAddresses adds or remakes are passed over, since their
// route comes with them.
std::vector<Change> planPrefixRoutes(const std::vector<const InterfaceConfig*>& wanted,
                                     const KernelState& state) {
  constexpr std::uint32_t kIpv6AddressMetric = 256;  // IP6_RT_PRIO_ADDRCONF
  std::vector<Change> result;
  // The addresses and the kernel's subnet routes of each interface, to look up by value.
  std::map<std::pair<int, IpPrefix>, const KernelAddress*> addresses;
  for (const auto& address : state.addresses) {
    // Addresses with a peer are skipped on the wanted side too, so leaving them out here keeps one
    // without a peer from being confused with one that has it.
    if (!address.peer) addresses.emplace(std::pair(address.ifindex, address.local), &address);
  }
  std::set<std::tuple<int, IpPrefix, std::uint32_t>> subnetRoutes;
  for (const auto& route : state.routes) {
    // Only what the kernel itself made in the main table counts; a route to the same subnet added
    // by hand does not stand in for it.
    if (route.table == RT_TABLE_MAIN && route.type == RTN_UNICAST && !route.gateway &&
        route.protocol == RTPROT_KERNEL) {
      subnetRoutes.emplace(route.ifindex, route.destination, route.metric);
    }
  }
  for (const auto* interface : wanted) {
    const auto* link = state.link(interface->name);
    // A link that is down has no subnet routes, IPv4 or IPv6, until it comes up.
    if (!link || !link->up) continue;
    for (const auto& want : interface->addresses) {
      if (want.noPrefixRoute || want.peer) continue;
      const bool v4 = want.prefix.family() == Family::V4;
      // IPv4 makes no route for a /32, and one per subnet, the primary's.
      if (v4 && want.prefix.length == 32) continue;
      const auto it = addresses.find({link->index, want.prefix});
      if (it == addresses.end()) continue;  // added with its route
      const auto& held = *it->second;
      if ((v4 && held.secondary) || !isManagedAddress(held, interface->dhcp4) ||
          !normalized(held.toAddress(), link->name).sameAs(normalized(want, link->name))) {
        continue;  // made again, with its route
      }
      // The metric the kernel's route should have. IPv4 takes it as written, 0 included. For IPv6,
      // 50 stays 50, while 0 becomes 256, and without that step an IPv6 route that is present
      // would look missing.
      const auto metric = v4 || want.metric != 0 ? want.metric : kIpv6AddressMetric;
      // The route leads to the network and not to the host: for host 10 of a /24 the search is for
      // host 0 with length 24.
      if (subnetRoutes.count(
              {link->index, IpPrefix{want.prefix.network(), want.prefix.length}, metric})) {
        continue;
      }
      Change change;
      change.kind = Change::Kind::RenewPrefixRoute;
      change.ifindex = link->index;
      change.ifname = link->name;
      // Keeps the full address and not the network, so that the change still says which address
      // the route belongs to.
      change.prefix = want.prefix;
      change.address = want;
      change.at = want.at;
      result.push_back(std::move(change));
    }
  }
  return result;
}

// Links come first, since IPv6 must be on before an IPv6 address can be added; routes come last,
// as their gateways and sources rest on the addresses. All parts are planned from the same state,
// so none of them sees what an earlier one will change.
std::vector<Change> planInterfaces(const std::vector<const InterfaceConfig*>& wanted,
                                   const KernelState& state) {
  auto result = planLinks(wanted, state);
  for (auto&& part :
       {planAddresses(wanted, state), planPrefixRoutes(wanted, state), planRoutes(wanted, state)}) {
    result.insert(result.end(), part.begin(), part.end());
  }
  return result;
}

NetConfig machineToHold(const NetConfig& wanted, const LeaveAlone& leave) {
  NetConfig result;
  for (const auto& route : wanted.routes) {
    if (route.type != RouteType::Unicast && !leave(route))
      addOnce(result.routes, normalized(route, {}));
  }
  for (const auto& rule : wanted.rules) {
    if (!leave(rule)) addOnce(result.rules, rule);
  }
  return result;
}

std::vector<Change> planMachine(const NetConfig& wanted, const KernelState& state,
                                const LeaveAlone& leave) {
  const auto hold = machineToHold(wanted, leave);
  std::vector<Change> deletes;
  std::vector<Change> adds;
  // Routes through no interface.
  RouteSet routes;
  for (const auto& route : hold.routes) routes.add(route);
  for (std::size_t i = 0; i < state.routes.size(); ++i) {
    const auto& route = state.routes[i];
    if (!isManagedTypedRoute(route) || leave(route)) continue;
    const auto held = route.toRoute();
    if (routes.take(held)) continue;
    auto change = routeChange(Change::Kind::DeleteRoute, held, route.ifindex, {});
    change.stateIndex = i;
    deletes.push_back(std::move(change));
  }
  routes.forEachLeft([&](const Route& route) {
    adds.push_back(routeChange(Change::Kind::AddRoute, route, 0, {}));
  });
  // Rules.
  std::vector<std::pair<const Rule*, bool>> rules;  // each wanted one, and whether held
  for (const auto& rule : hold.rules) rules.emplace_back(&rule, false);
  for (std::size_t i = 0; i < state.rules.size(); ++i) {
    const auto& rule = state.rules[i];
    if (isDefaultRule(rule) || leave(rule)) continue;
    const auto it = std::find_if(rules.begin(), rules.end(), [&](const auto& entry) {
      return !entry.second && entry.first->sameAs(rule.rule);
    });
    if (it != rules.end()) {
      it->second = true;
      continue;
    }
    auto change = ruleChange(Change::Kind::DeleteRule, rule.rule);
    change.stateIndex = i;
    deletes.push_back(std::move(change));
  }
  for (const auto& [rule, held] : rules) {
    if (!held) adds.push_back(ruleChange(Change::Kind::AddRule, *rule));
  }
  std::stable_sort(adds.begin(), adds.end(), [](const Change& a, const Change& b) {
    return std::tie(a.at.file, a.at.line) < std::tie(b.at.file, b.at.line);
  });
  deletes.insert(deletes.end(), adds.begin(), adds.end());
  return deletes;
}

// Gathers the input for planMachine: the script's own routes and rules, then those written under
// its interfaces. The result has no interfaces.
NetConfig machineWanted(const NetConfig& config,
                        const std::function<bool(const InterfaceConfig&)>& take) {
  NetConfig result;
  result.reset = config.reset;
  result.routes = config.routes;
  result.rules = config.rules;
  for (const auto& interface : config.interfaces) {
    // Without a callback every interface is taken; with one, the refused interfaces add neither
    // routes nor rules.
    if (take && !take(interface)) continue;
    for (const auto& route : interface.routes) {
      // Unicast routes stay behind, since planRoutes handles them with their interface.
      if (route.type != RouteType::Unicast) result.routes.push_back(route);
    }
    result.rules.insert(result.rules.end(), interface.rules.begin(), interface.rules.end());
  }
  return result;
}

}  // namespace netsh
