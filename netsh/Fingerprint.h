// SPDX-License-Identifier: GPL-3.0-or-later
// What identifies the network that each interface is on: its subnet, its gateway and the
// gateway's link-layer address, the Wi-Fi network (SSID, BSSID) and the DHCP server that leased
// its address. A capture keeps it as comment lines after the dump, which the script's parser
// skips, so that the dump reads and applies as it always did:
//
//   # fingerprint interface="eth0" subnet=10.1.0.0/24 gateway=10.1.0.1 lladdr=00:11:22:33:44:55
//     ssid="office" bssid=aa:bb:cc:dd:ee:ff dhcpserver=10.1.0.1      (one line)
//
// A live reading (show fingerprint) also gives carrierups=N (how often the carrier came up) and
// leased=T (when the lease began, seconds since the epoch); a capture keeps neither. Each field
// but interface= is left out when unknown. Quoted values escape '"', '\' and every
// byte outside printable ASCII as \xNN, so the line stays ASCII whatever an SSID holds.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Model.h"

namespace netsh {

struct LinkFingerprint {
  std::string interface;
  std::optional<IpPrefix> subnet;  // the network of its first IPv4 address
  std::optional<IpAddress> gateway;
  std::string lladdr;               // the gateway's, "00:11:22:33:44:55"; empty when unknown
  std::optional<std::string> ssid;  // raw bytes; nothing when not on Wi-Fi
  std::string bssid;                // lower case; empty when unknown
  std::optional<IpAddress> dhcpServer;
  // Read live only ("show fingerprint"), never kept by a capture: how many times the link's
  // carrier has come up (the kernel's count), and when its current DHCP lease began (seconds
  // since the epoch), where the DHCP client tells. Fields carrierups= and leased=.
  std::optional<unsigned> carrierUps;
  std::optional<long long> leaseStart;

  bool operator==(const LinkFingerprint&) const = default;
};

struct Fingerprint {
  std::vector<LinkFingerprint> links;

  bool empty() const { return links.empty(); }
  const LinkFingerprint* link(std::string_view interface) const;
  bool operator==(const Fingerprint&) const = default;
};

inline constexpr std::string_view kFingerprintTag = "# fingerprint ";

// `bytes` in double quotes as a fingerprint line holds them: '"', '\' and every byte outside
// printable ASCII as \xNN.
std::string quotedField(std::string_view bytes);

// One "# fingerprint ..." line per interface, each ending in "\n".
std::string formatFingerprint(const Fingerprint& fingerprint);

// The fingerprint lines of a dump (or of show fingerprint's output); other lines are skipped,
// and so are fingerprint lines that do not read (a field that does not, alone, is left out).
// One link per interface: its first line that reads, whatever lines repeat it later. Nothing
// when the text holds no fingerprint line at all.
std::optional<Fingerprint> parseFingerprint(std::string_view text);

// The last lease that a dhclient lease file holds for `interface` and `address` that names its
// DHCP server: the server identifier, and when the lease began (its "expire" less its
// "dhcp-lease-time", nothing where either is missing).
struct DhclientLease {
  std::optional<IpAddress> server;
  std::optional<long long> start;
};
DhclientLease dhclientLease(std::string_view leases, const std::string& interface,
                            const IpAddress& address);
// Its server alone.
std::optional<IpAddress> dhclientServer(std::string_view leases, const std::string& interface,
                                        const IpAddress& address);

// How long show fingerprint waits for each gateway to answer where its neighbour entry is not
// reachable; after that its link-layer address is unknown (left out). Measured over a veth into
// a namespace: a live gateway answers in 0.25 ms (median of 20, fresh entry) and a stale entry
// is confirmed by our ARP request in 0.8 ms; when the first request goes unanswered, the kernel
// (retrans_time, 1 s) and we ask again, and the answer came at 1.00 s. Wi-Fi adds some
// milliseconds, and up to a few hundred where a station sleeps between beacons. 1.2 s covers one
// lost request or answer with that margin; a gateway silent longer is taken as silent, so that a
// capture on an isolated network or beside a dead gateway waits no more than this per gateway.
inline constexpr std::chrono::milliseconds kGatewayResolveLimit{1200};

class Kernel;

// The fingerprint of the machine's interfaces that say where it is and hold an IPv4 address or a
// gateway: up with carrier (IFF_LOWER_UP), of an uplink's kind (physical, veth, VLAN, bond,
// macvlan/ipvlan; not a bridge, tunnel, tun/tap, WireGuard, VRF or dummy), not left to another
// program (Ownership), and, where NetworkManager or systemd-networkd runs, one that it runs (where
// neither runs, every such link). Read from the kernel's state, the neighbour table (the
// gateway's link-layer address only when its entry is reachable by this reading: resolved
// afresh, a stale entry confirmed, for at most `resolveLimit`), NetworkManager (Wi-Fi and its
// DHCP options, where it runs the interface) and the DHCP clients' lease files.
Fingerprint readFingerprint(Kernel& kernel, std::chrono::milliseconds resolveLimit);

}  // namespace netsh
