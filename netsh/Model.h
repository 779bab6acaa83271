// The model of an interface's IP configuration, as a script describes it and as a dump prints it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// A route through one interface; a default gateway is a route to 0.0.0.0/0 or ::/0.
struct Route {
  IpPrefix destination;
  std::optional<IpAddress> gateway;
  std::uint32_t metric = 0;
  SourceRef at;
  std::optional<IpAddress> source{};  // the preferred source address (src=)
  bool onlink = false;                // the gateway is reached directly, in no subnet of the link

  Family family() const { return destination.family(); }
  bool isDefaultGateway() const { return destination.length == 0 && gateway.has_value(); }
  // Whether the route prints as a gateway line of "set address" rather than as "add route".
  bool isGatewayLine() const {
    return family() == Family::V4 && isDefaultGateway() && !source && !onlink;
  }
  // The same route of an interface: one interface holds at most one route per destination,
  // gateway and metric (other interfaces may hold the same one beside it).
  bool sameIdentity(const Route& other) const {
    return destination == other.destination && gateway == other.gateway && metric == other.metric;
  }
  // The same route in every respect that the dump keeps.
  bool sameAs(const Route& other) const {
    return sameIdentity(other) && source == other.source && onlink == other.onlink;
  }
};

struct Address {
  IpPrefix prefix;
  SourceRef at;
  std::optional<IpAddress> peer{};  // the other end of a point-to-point link (peer=)

  bool sameAs(const Address& other) const { return prefix == other.prefix && peer == other.peer; }
};

// The DNS servers that a script gives an interface.
struct DnsConfig {
  bool dhcp = false;
  std::vector<std::string> servers;  // addresses as written (a scope "%if" may follow)
  SourceRef at;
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

  std::vector<const Address*> addressesOf(Family family) const;
};

// The interfaces a script names, in the order of their first mention.
struct NetConfig {
  std::vector<InterfaceConfig> interfaces;
  // Interfaces a dump leaves to the programs that run them, each with why: "\"docker0\" (a
  // bridge)". Printed as one comment.
  std::vector<std::string> leftOut;
  // How the dump's DNS servers are to be read, printed as a comment (kMachineWideDnsNote).
  std::string dnsNote;

  InterfaceConfig* find(std::string_view name);
  const InterfaceConfig* find(std::string_view name) const;
};

// The comment of a dump taken where DNS servers live in the resolver file: its servers are the
// whole machine's, listed under one interface, and "set dns source=dhcp" leaves the file alone.
inline constexpr const char* kMachineWideDnsNote =
    "DNS: the resolver file's servers are machine-wide; exec writes them whatever interface "
    "names them";

// Whether a DNS server entry is a valid literal (IPv4, or IPv6 with an optional %scope).
bool isValidDnsServer(std::string_view text);

}  // namespace netsh
