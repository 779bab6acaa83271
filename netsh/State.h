// The machine's IP state as the kernel reports it (plain data), what of it the shell manages,
// and the plan of changes that turns it into a wanted configuration.
#pragma once

#include <cstdint>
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
  std::string kind;  // IFLA_INFO_KIND: "bridge", "veth", "tun"...; empty for a physical device
  int master = 0;    // the bridge or bond this interface is a port of (IFLA_MASTER), 0 if none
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

  Route toRoute() const;
};

struct KernelState {
  std::vector<KernelLink> links;
  std::vector<KernelAddress> addresses;  // in the kernel's order
  std::vector<KernelRoute> routes;       // of every table but the local one
  // The interfaces udhcpc runs on, once looked for (lookForUdhcpc): finding it reads /proc,
  // which is done only where its answer counts.
  std::set<int> udhcpcLinks;
  bool udhcpcLooked = false;

  const KernelLink* link(const std::string& name) const;
  const KernelLink* link(int index) const;
};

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
// Routes the shell lists and replaces: the main table's unicast routes, except those that the
// kernel, router advertisements or a DHCP client made. An IPv6 route with several nexthops is
// managed nexthop by nexthop, as the kernel keeps them (each is a route of its own there, which
// the kernel groups when destination and metric agree); an IPv4 one cannot be made that way and
// is left alone (the dump says so).
bool isManagedRoute(const KernelRoute& route);
// An IPv4 route with several nexthops that would be managed but for them.
bool isUnmanagedMultipath(const KernelRoute& route);

// The configuration of every interface but loopback, in a canonical order (interfaces by name,
// IPv4 subnets with their primary address first, everything else by value). No DNS.
NetConfig configFromState(const KernelState& state);
// The configuration of one interface, in the same canonical order.
InterfaceConfig interfaceFromState(const KernelState& state, const KernelLink& link);

// The machine's routes through no interface (blackhole, unreachable, prohibit, throw) and its
// rules, as a script lists them, into `config` (its routes and rules, replaced).
void machineFromState(const KernelState& state, NetConfig& config);

// One change to make, with the script line it serves (for adds) so that a refusal is reported
// where it stands.
struct Change {
  enum class Kind : std::uint8_t { DeleteAddress, AddAddress, DeleteRoute, AddRoute };
  Kind kind = Kind::AddAddress;
  int ifindex = 0;
  std::string ifname;
  IpPrefix prefix;  // the address or the route's destination
  std::optional<IpAddress> gateway;
  std::uint32_t metric = 0;
  std::optional<IpAddress> source;  // routes: the preferred source
  bool onlink = false;              // routes: the gateway is on the link
  std::optional<IpAddress> peer;    // addresses: the point-to-point peer
  std::size_t stateIndex = 0;       // deletes: the entry in KernelState::addresses or ::routes
  SourceRef at;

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

}  // namespace netsh
