// SPDX-License-Identifier: GPL-3.0-or-later
// The model of an interface's IP configuration, as a script describes it and as a dump prints it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace netsh {

// Where an entry came from: a script file and its 1-based line, or the command line (line 0).
struct SourceRef {
  std::string file;
  int line = 0;

  // "FILE:LINE" or just "FILE" when there is no line.
  std::string toString() const;
};

// One problem found while checking a script, printed as "FILE:LINE: reason".
struct Diagnostic {
  SourceRef at;
  std::string reason;

  std::string toString() const;
};

enum class Family : std::uint8_t { V4, V6 };

// A part of a value kept apart from it (one pointer inline), for a large part that few values
// have: a script's commands and a plan's changes are many, and most of them are plain. Copies
// copy the part; reading an empty box gives the part's default.
template <typename T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(T value) : value_(std::make_unique<T>(std::move(value))) {}  // NOLINT: a value boxes
  Boxed(const Boxed& other) : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& other) {
    if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  ~Boxed() = default;

  const T& operator*() const { return value_ ? *value_ : empty(); }
  const T* operator->() const { return &**this; }
  // The part, made (as its default) when there is none yet.
  T& edit() {
    if (!value_) value_ = std::make_unique<T>();
    return *value_;
  }

 private:
  static const T& empty() {
    static const T value{};
    return value;
  }
  std::unique_ptr<T> value_;
};

// An IPv4 or IPv6 address, kept as raw bytes so that it compares and sorts by value.
struct IpAddress {
  Family family = Family::V4;
  std::array<std::uint8_t, 16> bytes{};

  // The address, or nothing when text is not a literal of either family.
  static std::optional<IpAddress> parse(std::string_view text);
  // An all-zero address of the family.
  static IpAddress any(Family family);
  std::size_t size() const { return family == Family::V4 ? 4 : 16; }
  int maxPrefix() const { return family == Family::V4 ? 32 : 128; }
  bool isAny() const;
  // Canonical text (inet_ntop).
  std::string toString() const;
  auto operator<=>(const IpAddress&) const = default;
};

// An address with a prefix length: an interface address or a route destination.
struct IpPrefix {
  IpAddress address;
  int length = 0;

  // "a.b.c.d/n" or "x::y/n"; nothing when malformed or the length is out of range.
  static std::optional<IpPrefix> parse(std::string_view text);
  Family family() const { return address.family; }
  // The address with every bit past the prefix cleared.
  IpAddress network() const;
  bool hasHostBits() const { return network() != address; }
  std::string toString() const;
  auto operator<=>(const IpPrefix&) const = default;
};

// The prefix length of a contiguous IPv4 mask, or nothing for a malformed or non-contiguous one.
std::optional<int> maskToPrefix(std::string_view mask);
// The dotted IPv4 mask of a prefix length (0..32).
std::string prefixToMask(int length);

// What a route does with the packets it matches (the kernel's route types that a script can
// make): unicast routes go through an interface; the others need none.
enum class RouteType : std::uint8_t { Unicast, Blackhole, Unreachable, Prohibit, Throw };
// The dump's word for a type ("unicast", "blackhole"...), and back.
const char* routeTypeName(RouteType type);
std::optional<RouteType> routeTypeNamed(std::string_view word);

// An IPv6 route's preference among routers (RFC 4191), as the kernel keeps it.
enum class RoutePreference : std::uint8_t { Medium, Low, High };
const char* routePreferenceName(RoutePreference preference);
std::optional<RoutePreference> routePreferenceNamed(std::string_view word);

// The routing protocol tags that a script may give a route (proto=): "static" (4) or a number
// from 5 to 255 but 9 and 16; never those of the routes that netsh leaves to others (redirect 1,
// kernel 2, ra 9, dhcp 16), nor boot (3), the tag of DHCP clients' routes and of "ip route add":
// a route that netsh made must never pass for a client's, so boot routes are written static.
inline constexpr std::uint8_t kProtocolBoot = 3;
inline constexpr std::uint8_t kProtocolStatic = 4;
std::string routeProtocolName(std::uint8_t protocol);
std::optional<std::uint8_t> routeProtocolNamed(std::string_view word);

// The main routing table, where a route goes unless it names another.
inline constexpr std::uint32_t kMainTable = 254;

// One more nexthop of a multipath route: the route's own interface and gateway are its first.
struct NextHop {
  std::string interface;  // empty: the route's own interface
  std::optional<IpAddress> gateway;
  std::uint32_t weight = 1;
  bool onlink = false;

  auto operator<=>(const NextHop&) const = default;
};

// A route through one interface (or, for a route of another type than unicast, through none);
// a default gateway is a route to 0.0.0.0/0 or ::/0.
struct Route {
  IpPrefix destination;
  std::optional<IpAddress> gateway;
  std::uint32_t metric = 0;
  SourceRef at;
  std::optional<IpAddress> source{};  // the preferred source address (src=)
  bool onlink = false;                // the gateway is reached directly, in no subnet of the link
  RouteType type = RouteType::Unicast;
  std::uint32_t table = kMainTable;
  std::uint8_t tos = 0;
  // Per-route limits; 0: the kernel's own.
  std::uint32_t mtu = 0;
  std::uint32_t advmss = 0;
  std::uint32_t initcwnd = 0;
  RoutePreference preference = RoutePreference::Medium;  // IPv6
  std::uint32_t weight = 1;         // the first nexthop's, when there are several
  std::vector<NextHop> nexthops{};  // the other nexthops of a multipath route
  // The routing protocol tag (proto=): 0 where the script does not say, which netsh writes as
  // static, as it always did; boot and static compare alike (see kProtocolBoot).
  std::uint8_t protocol = 0;
  std::uint32_t expires = 0;  // seconds left of an IPv6 route's lifetime (validlifetime=); 0: none

  Family family() const { return destination.family(); }
  // Whether the dump keeps the tag (proto=): any but none, boot and static.
  bool keepsProtocolTag() const {
    return protocol != 0 && protocol != kProtocolBoot && protocol != kProtocolStatic;
  }
  // The tag as compared: the kept one, else 0 (none, boot and static are alike).
  std::uint8_t keptProtocol() const { return keepsProtocolTag() ? protocol : 0; }
  bool isDefaultGateway() const { return destination.length == 0 && gateway.has_value(); }
  // Whether the route prints as a gateway line of "set address" rather than as "add route".
  bool isGatewayLine() const {
    return family() == Family::V4 && isDefaultGateway() && !source && !onlink &&
           type == RouteType::Unicast && table == kMainTable && tos == 0 && mtu == 0 &&
           advmss == 0 && initcwnd == 0 && nexthops.empty() && !keepsProtocolTag();
  }
  // The same route of an interface: one interface holds at most one route per table,
  // destination, type of service, gateway and metric (other interfaces may hold the same one
  // beside it).
  bool sameIdentity(const Route& other) const {
    return destination == other.destination && gateway == other.gateway && metric == other.metric &&
           table == other.table && tos == other.tos &&
           (type == RouteType::Unicast) == (other.type == RouteType::Unicast);
  }
  // The same route in every respect that the dump keeps.
  bool sameAs(const Route& other) const {
    return sameIdentity(other) && source == other.source && onlink == other.onlink &&
           sameExtras(other);
  }
  // The same type, limits, preference, nexthops, kept protocol tag and lifetime or none (the
  // seconds left count down).
  bool sameExtras(const Route& other) const {
    return type == other.type && mtu == other.mtu && advmss == other.advmss &&
           initcwnd == other.initcwnd && preference == other.preference && weight == other.weight &&
           nexthops == other.nexthops && keptProtocol() == other.keptProtocol() &&
           (expires != 0) == (other.expires != 0);
  }
};

struct Address {
  IpPrefix prefix;
  SourceRef at;
  std::optional<IpAddress> peer{};  // the other end of a point-to-point link (peer=)
  bool noPrefixRoute = false;       // the kernel makes no route to the subnet
  bool noDad = false;               // IPv6: no duplicate address detection
  bool home = false;                // IPv6: a mobile node's home address
  bool deprecated = false;          // preferred lifetime 0: never chosen as a source
  std::uint32_t metric = 0;         // the subnet route's metric; 0: the kernel's own
  std::string label{};              // IPv4: the address's label (eth0:1); empty: the interface's
  std::optional<IpAddress> broadcast{};  // IPv4: the broadcast address, when one is set

  bool sameAs(const Address& other) const {
    return prefix == other.prefix && peer == other.peer && noPrefixRoute == other.noPrefixRoute &&
           noDad == other.noDad && home == other.home && deprecated == other.deprecated &&
           metric == other.metric && label == other.label && broadcast == other.broadcast;
  }
};

// A policy routing rule ("ip rule"): which table, or which refusal, decides for the packets it
// matches. Rules are the machine's, not an interface's.
struct Rule {
  enum class Action : std::uint8_t { Table, Blackhole, Unreachable, Prohibit };
  Family family = Family::V4;
  std::uint32_t priority = 0;
  bool invert = false;  // "not": the rule takes the packets that do not match
  std::optional<IpPrefix> from;
  std::optional<IpPrefix> to;
  std::string iif;  // incoming interface; empty: any
  std::string oif;  // outgoing interface; empty: any
  std::optional<std::uint32_t> fwmark;
  std::uint32_t fwmask = 0xffffffffu;
  std::uint8_t tos = 0;
  Action action = Action::Table;
  std::uint32_t table = kMainTable;
  SourceRef at;

  // Everything but where it was written.
  bool sameAs(const Rule& other) const {
    return std::tie(family, priority, invert, from, to, iif, oif, fwmark, fwmask, tos, action,
                    table) == std::tie(other.family, other.priority, other.invert, other.from,
                                       other.to, other.iif, other.oif, other.fwmark, other.fwmask,
                                       other.tos, other.action, other.table);
  }
};
const char* ruleActionName(Rule::Action action);
// The kernel's number of a rule's action (FR_ACT_*), and the action of such a number when a
// script can say it.
std::uint8_t kernelRuleAction(Rule::Action action);
std::optional<Rule::Action> ruleActionOfKernel(unsigned action);

// The DNS servers that a script gives an interface.
struct DnsConfig {
  bool dhcp = false;
  std::vector<std::string> servers;  // addresses as written (a scope "%if" may follow)
  SourceRef at;
  std::vector<std::string> search{};   // search domains (search=), in order
  std::vector<std::string> options{};  // resolver options (options=): "edns0", "ndots:2"...
};

// The full IP configuration of one interface.
struct InterfaceConfig {
  std::string name;
  SourceRef at;                    // first line that names it
  bool dhcp4 = false;              // IPv4 addresses come from a DHCP client
  SourceRef dhcpAt;                // the line that said source=dhcp
  std::vector<Address> addresses;  // both families, in the order given
  std::vector<Route> routes;       // both families, in the order given
  std::optional<DnsConfig> dns;    // nothing when the script does not speak of DNS here
  std::vector<std::string> notes;  // what the dump cannot restore, printed as comments
  // Whether the script resets the interface ("set address ... source="): then the interface gets
  // exactly what the script lists; otherwise it keeps what the script does not name.
  bool reset = false;
  std::optional<std::uint32_t> mtu;  // the link's MTU; nothing: left as it is
  // IPv6: whether router advertisements configure the interface (routes, SLAAC addresses);
  // disabled IPv6 has none at all. Nothing: left as it is.
  enum class Ipv6 : std::uint8_t { Static, RouterDiscovery, Disabled };
  std::optional<Ipv6> ipv6;
  // Rules that the interface's configuration holds (a NetworkManager connection's routing
  // rules); its routes may likewise hold ones of another type than unicast. On the kernel path
  // they are the machine's.
  std::vector<Rule> rules;

  std::vector<const Address*> addressesOf(Family family) const;
};

// The interfaces a script names, in the order of their first mention.
struct NetConfig {
  std::vector<InterfaceConfig> interfaces;
  // Interfaces a dump leaves to the programs that run them, each with why: "\"docker0\" (a
  // bridge)". Printed as one comment.
  std::vector<std::string> leftOut;
  // The machine's rules and routes through no interface that other programs own (a tunnel's
  // table and rules), each with why: "table 52 (routes through \"tailscale0\")". One comment.
  std::vector<std::string> othersHold;
  // The judgement behind it, for readers of the dump (MachineOwners::dumpLine); empty: none.
  std::string ownersLine;
  // How the dump's DNS servers are to be read, printed as a comment (kMachineWideDnsNote).
  std::string dnsNote;
  // Routes through no interface (blackhole, unreachable, prohibit, throw) and policy rules: the
  // machine's. A script that resets any interface describes the whole machine, and these replace
  // the machine's (other programs' aside); otherwise they are added to it.
  std::vector<Route> routes;
  std::vector<Rule> rules;
  bool reset = false;  // some interface is reset (InterfaceConfig::reset)

  InterfaceConfig* find(std::string_view name);
  const InterfaceConfig* find(std::string_view name) const;
};

// The comment of a dump taken where DNS servers live in the resolver file: its servers are the
// whole machine's, listed under one interface, and "set dns source=dhcp" leaves the file alone.
inline constexpr const char* kMachineWideDnsNote =
    "DNS: the resolver file's servers are machine-wide; exec writes them whatever interface "
    "names them";

// Whether a script carries the comment kMachineWideDnsNote (on a line of its own).
bool hasMachineWideDnsNote(std::string_view text);

// Adds the item (an Address, Route or Rule) unless the list has the same one (sameAs) already;
// whether it was added.
template <typename T>
bool addOnce(std::vector<T>& list, const T& item) {
  for (const auto& listed : list) {
    if (listed.sameAs(item)) return false;
  }
  list.push_back(item);
  return true;
}

// Whether a DNS server entry is a valid literal (IPv4, or IPv6 with an optional %scope).
bool isValidDnsServer(std::string_view text);

}  // namespace netsh
