// SPDX-License-Identifier: GPL-3.0-or-later
// The machine's IP state as the kernel reports it (plain data), what of it the shell manages,
// and the plan of changes that turns it into a wanted configuration.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Model.h"

namespace netsh {

struct KernelLink {
  int index = 0;
  std::string name;
  bool loopback = false;
  std::string kind;      // IFLA_INFO_KIND: "bridge", "veth", "tun"...; empty for a physical device
  int master = 0;        // the bridge or bond this interface is a port of (IFLA_MASTER), 0 if none
  bool up = false;       // IFF_UP
  bool lowerUp = false;  // IFF_LOWER_UP: the link has carrier (a cable, an association, a peer)
  std::optional<std::uint32_t> carrierUps{};  // IFLA_CARRIER_UP_COUNT, where the kernel tells
  std::uint32_t mtu = 0;
  // IPv6 settings of the interface (/proc/sys/net/ipv6/conf/NAME, of the namespace that read
  // them); -1 where there are none (no IPv6, or not read).
  int acceptRa = -1;
  int autoconf = -1;
  int disableIpv6 = -1;
  // systemd-networkd: the .network file it configures the interface from; empty where it does
  // not (see Networkd.h).
  std::string networkdFile{};
  // Where a daemon runs router discovery and DHCPv6 itself, in user space (systemd-networkd,
  // which keeps accept_ra at 0): whether it runs router discovery there. Nothing where the
  // kernel's accept_ra decides. The addresses and routes it gets that way are the daemon's.
  std::optional<bool> userSpaceRa{};

  // Router discovery on, off (as the daemon that runs it has it, else as the kernel's
  // accept_ra), or IPv6 disabled; nothing where the kernel has no IPv6 settings.
  std::optional<InterfaceConfig::Ipv6> ipv6() const;
};

struct KernelAddress {
  int ifindex = 0;
  IpPrefix local;
  bool permanent = true;   // no lifetime: set by hand, not by a DHCP client or autoconfiguration
  bool secondary = false;  // IPv4: another address of the same subnet came first
  int scope = 0;           // RT_SCOPE_*
  std::optional<IpAddress> peer{};  // a point-to-point address's other end
  std::uint32_t validSeconds = 0;   // what is left of a lifetime (0xffffffff: forever)
  // IPv4, global, and a DHCP client's: it has a lifetime, or a client that sets its addresses
  // without one (udhcpc) runs on the interface. Marked when the state is read.
  bool leased = false;
  bool noPrefixRoute = false;            // IFA_F_NOPREFIXROUTE
  bool noDad = false;                    // IFA_F_NODAD
  bool home = false;                     // IFA_F_HOMEADDRESS
  bool deprecated = false;               // a permanent address with preferred lifetime 0
  std::uint32_t metric = 0;              // IFA_RT_PRIORITY
  std::string label{};                   // IPv4: IFA_LABEL where it is not the interface's name
  std::optional<IpAddress> broadcast{};  // IPv4: IFA_BROADCAST

  // The address as a script lists it.
  Address toAddress() const;
};

// One nexthop of a kernel route: a route with several nexthops (multipath) is read as one entry
// per nexthop, in a row, sharing everything but the nexthop's own fields.
struct KernelRoute {
  int ifindex = 0;  // this nexthop's interface
  IpPrefix destination;
  std::optional<IpAddress> gateway;
  std::uint32_t metric = 0;
  int table = 254;
  int protocol = 0;
  int type = 1;
  int tos = 0;
  int nexthops = 1;                   // how many nexthops the kernel's route has
  bool foreignGateway = false;        // a gateway of the other family (RTA_VIA)
  std::optional<IpAddress> source{};  // RTA_PREFSRC
  bool onlink = false;                // RTNH_F_ONLINK
  int nexthop = 0;                    // which of the route's nexthops this entry is
  std::uint32_t weight = 1;           // this nexthop's weight (rtnh_hops + 1)
  std::uint32_t mtu = 0;              // RTA_METRICS: RTAX_MTU, RTAX_ADVMSS, RTAX_INITCWND
  std::uint32_t advmss = 0;
  std::uint32_t initcwnd = 0;
  RoutePreference preference = RoutePreference::Medium;  // RTA_PREF (IPv6)
  std::uint32_t expires = 0;  // seconds left of an IPv6 route's lifetime (RTA_CACHEINFO); 0: none

  // This entry alone as a route (one nexthop; see routeAt for a whole IPv4 multipath route).
  Route toRoute() const;
};

// A policy routing rule, from RTM_NEWRULE.
struct KernelRule {
  Rule rule;
  int protocol = 0;  // FRA_PROTOCOL; -1 when the kernel did not say
  // Whether the rule says only what a script can say: no goto, no suppression, no UID range,
  // ports, IP protocol, realms or tunnel id, no l3mdev. Other rules are left alone.
  bool plain = true;
};

struct KernelState {
  std::vector<KernelLink> links;
  std::vector<KernelAddress> addresses;  // in the kernel's order
  std::vector<KernelRoute> routes;       // of every table but the local one
  std::vector<KernelRule> rules;         // both families
  // The interfaces udhcpc runs on, once looked for (lookForUdhcpc): finding it reads /proc,
  // which is done only where its answer counts.
  std::set<int> udhcpcLinks;
  bool udhcpcLooked = false;

  const KernelLink* link(const std::string& name) const;
  const KernelLink* link(int index) const;
};

// Whether a DHCP client may hold the address: a global IPv4 one. It holds it when it has a
// lifetime, or when udhcpc (which sets none) runs on its interface.
bool mayBeLeased(const KernelAddress& address);
// Marks the addresses that DHCP clients hold (KernelAddress::leased): those with a lifetime,
// and the IPv4 addresses of the interfaces udhcpc runs on, when it has been looked for.
void markLeases(KernelState& state);
// Looks for udhcpc (once; only where it is installed), then marks the leases again.
void lookForUdhcpc(KernelState& state);
// Whether the interface holds a DHCP lease.
bool holdsLease(const KernelState& state, int ifindex);
// Whether a route belongs to the DHCP client of an interface that holds a lease: the client
// gave it the protocol "dhcp", or (as dhclient's and udhcpc's scripts do, with a plain
// "ip route add") the protocol "boot" and a gateway inside a leased subnet or a leased address
// as its source. `leased` are the interface's leased addresses.
bool isClientRoute(const KernelRoute& route, const std::vector<IpPrefix>& leased);
// The leased addresses of an interface.
std::vector<IpPrefix> leasedPrefixes(const KernelState& state, int ifindex);

// Addresses the shell lists and replaces: global ones set by hand. With dhcp4 the IPv4 addresses
// that a DHCP client holds (they carry a lifetime) belong to that client and are left alone.
bool isManagedAddress(const KernelAddress& address, bool dhcp4);
// Routes the shell lists and replaces as an interface's: unicast routes of every table but the
// local one, except those that the kernel, router advertisements or a DHCP client made. An IPv6
// route with several nexthops is managed nexthop by nexthop, as the kernel keeps them (each is a
// route of its own there, which the kernel groups when destination and metric agree); an IPv4
// one is one route, which belongs to the interface of its first nexthop: only that entry
// (nexthop 0) counts.
bool isManagedRoute(const KernelRoute& route);
// The route that starts at state.routes[index]: an IPv4 multipath route with all its nexthops
// (the entries that follow), any other one as it is. Nexthops through the route's own interface
// name none.
Route routeAt(const KernelState& state, std::size_t index);
// Routes of another type than unicast (blackhole, unreachable, prohibit, throw) that the shell
// lists and replaces as the machine's: all but the kernel's own.
bool isManagedTypedRoute(const KernelRoute& route);
// The kernel's own rules (lookup local, main and default), which every namespace has.
bool isDefaultRule(const KernelRule& rule);
// Addresses and routes that router advertisements gave an interface: IPv6 global addresses
// with a lifetime (SLAAC), routes of protocol "ra".
bool isRouterDiscoveryAddress(const KernelAddress& address);
bool isRouterDiscoveryRoute(const KernelRoute& route);

// The configuration of one interface, in a canonical order (IPv4 subnets with their primary
// address first, everything else by value). No DNS.
InterfaceConfig interfaceFromState(const KernelState& state, const KernelLink& link);

// What of the machine-wide part the shell leaves alone: what other programs own (`owners`: a
// tunnel's rules and table, rules that name an interface they run, see MachineOwners), and
// (later) what a NetworkManager connection holds.
class MachineOwners;
struct LeaveAlone {
  std::function<bool(const std::string&)> interface;  // empty: none
  std::function<bool(const Rule&)> rule;              // empty: none
  std::function<bool(const Route&)> route;            // empty: none
  std::shared_ptr<const MachineOwners> owners;        // empty: rules naming `interface` only

  bool operator()(const Rule& rule) const;
  bool operator()(const Route& route) const;
  // As the kernel holds them: also a rule that says more than a script can, and a protocol tag
  // of another program.
  bool operator()(const KernelRule& rule) const;
  bool operator()(const KernelRoute& route) const;
  // Whether other programs own it (not counting what NetworkManager's connections hold).
  bool othersOwn(const Rule& rule) const;
  bool othersOwn(const Route& route) const;
};

// The machine's routes through no interface (blackhole, unreachable, prohibit, throw) and its
// rules, as a script lists them, into `config` (its routes and rules, replaced). The shell holds
// every typed route but the kernel's own and every plain rule but the kernel's defaults: they
// are what someone set on purpose (ip route, ip rule, a script), and a profile that describes
// the machine has to bring them back. What `leave` names stays with whoever made it; with
// `othersHold`, the programs' part is listed there, each with why (for a dump's comment).
void machineFromState(const KernelState& state, NetConfig& config, const LeaveAlone& leave = {},
                      std::vector<std::string>* othersHold = nullptr);

// One change to make, with the script line it serves (for adds) so that a refusal is reported
// where it stands.
struct Change {
  enum class Kind : std::uint8_t {
    DeleteAddress,
    AddAddress,
    DeleteRoute,
    AddRoute,
    RenewPrefixRoute,  // an address's subnet route, which went, back as the kernel makes it
    SetMtu,
    SetIpv6,  // the interface's IPv6 settings (sysctl)
    DeleteRule,
    AddRule,
  };
  Kind kind = Kind::AddAddress;
  int ifindex = 0;
  std::string ifname;
  IpPrefix prefix;  // the address or the route's destination
  std::optional<IpAddress> gateway;
  std::uint32_t metric = 0;
  std::optional<IpAddress> source;  // routes: the preferred source
  bool onlink = false;              // routes: the gateway is on the link
  std::optional<IpAddress> peer;    // addresses: the point-to-point peer
  std::size_t stateIndex = 0;       // deletes: the entry in KernelState::addresses, ::routes or
                                    // ::rules
  SourceRef at;
  Boxed<Address> address;        // AddAddress, RenewPrefixRoute: the whole address
  Boxed<Route> route;            // AddRoute: the whole route (nexthops by name)
  Boxed<Rule> rule;              // AddRule, DeleteRule
  std::uint32_t mtu = 0;         // SetMtu
  InterfaceConfig::Ipv6 ipv6{};  // SetIpv6

  // "add address 10.0.0.1/24 to "eth0"" and the like.
  std::string describe() const;
};

// Address changes that make each named interface hold exactly its listed addresses: deletes
// first (secondaries before primaries), then adds. An IPv4 subnet whose first listed address
// would not end up primary is rebuilt, so that the kernel's choice of primary follows the script.
std::vector<Change> planAddresses(const std::vector<const InterfaceConfig*>& wanted,
                                  const KernelState& state);
std::vector<Change> planAddresses(const NetConfig& wanted, const KernelState& state);
// Route changes for the named interfaces: deletes, then adds (routes without gateway first).
std::vector<Change> planRoutes(const std::vector<const InterfaceConfig*>& wanted,
                               const KernelState& state);
std::vector<Change> planRoutes(const NetConfig& wanted, const KernelState& state);
// Link settings for the named interfaces: MTU and IPv6 mode, first the ones that take
// something away (IPv6 off), so that they come before addresses.
std::vector<Change> planLinks(const std::vector<const InterfaceConfig*>& wanted,
                              const KernelState& state);
// Subnet routes of listed addresses that went (see Change::Kind::RenewPrefixRoute).
std::vector<Change> planPrefixRoutes(const std::vector<const InterfaceConfig*>& wanted,
                                     const KernelState& state);
// Everything that the interfaces need, in the order the kernel backend makes it: links,
// addresses, prefix routes, routes (the backend plans routes again after the addresses).
std::vector<Change> planInterfaces(const std::vector<const InterfaceConfig*>& wanted,
                                   const KernelState& state);

// The machine-wide part: `wanted` holds every rule and typed route the machine is to have
// (its routes and rules; the interfaces' own are the machine's too, see machineWanted). Deletes
// of what is held but not wanted, then adds; what `leave` names, and the kernel's own, stay.
std::vector<Change> planMachine(const NetConfig& wanted, const KernelState& state,
                                const LeaveAlone& leave);
// What the machine-wide part is to hold after exec, as a dump lists it: `wanted`'s routes of
// another type than unicast and its rules, each once, normalised as the kernel keeps them,
// without what `leave` names. planMachine makes the machine hold exactly this; exec decides
// whether it changes anything by comparing it with machineFromState (machineChangeOf), the
// comparison that lanvanectl diff and status make over a dump.
NetConfig machineToHold(const NetConfig& wanted, const LeaveAlone& leave);
// The machine-wide part of a configuration on the kernel path: its routes and rules with those
// that its interfaces hold (rules, routes of another type than unicast); `take` chooses the
// interfaces whose part counts (NetworkManager's connections keep theirs).
NetConfig machineWanted(const NetConfig& config,
                        const std::function<bool(const InterfaceConfig&)>& take);

}  // namespace netsh
