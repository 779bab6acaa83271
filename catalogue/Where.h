// SPDX-License-Identifier: GPL-3.0-or-later
// Which saved configurations belong to the network the machine is on, and whether the network
// works after a switch.
//
// A configuration is matched interface by interface (same name) on what its capture recorded
// (see netsh/Fingerprint.h) against what the interfaces see now, which has only the interfaces
// that say where the machine is (no bridge, tunnel or interface its manager leaves alone, none
// without carrier). Evidence for it, strongest first: the gateway's address answering now from
// the same link-layer address; the same SSID (and BSSID); the same DHCP server; the same subnet;
// the same gateway address answering now where the capture did not record its hardware. A
// gateway that does not answer this reading is neither evidence nor contradiction, and its
// link's DHCP server is not counted either (a lease may outlive a re-plug). A subnet
// alone names nothing (a static address stays wherever the machine is plugged in). A
// configuration that something contradicts is never matched: its gateway's address answers now
// from another link-layer address, or the interface is on another SSID. Each piece of evidence
// counts, and is shown, once, whatever a dump repeats. A dump captured before fingerprints
// existed gives its static addresses' subnets and its gateways, weaker evidence.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/Catalogue.h"
#include "netsh/Fingerprint.h"

namespace where {

using netsh::Fingerprint;
using netsh::IpAddress;
using netsh::LinkFingerprint;

// A saved configuration with what identifies the network it was captured on.
struct SavedNetwork {
  _NetConfig config;
  Fingerprint fingerprint;
  // True when the fingerprint was made from the dump's own lines (it has no fingerprint lines):
  // only subnets and gateways.
  bool fromDump = false;
};

// The saved network of a configuration whose dump is `dump`: its fingerprint lines, or else the
// subnets of its static IPv4 addresses and its IPv4 gateways, interface by interface.
SavedNetwork savedNetworkOf(const _NetConfig& config, std::string_view dump);

struct Match {
  _NetConfig config;
  // What speaks for it, one line each, as shown under the configuration: "gateway 10.1.0.1 is
  // at 00:11:22:33:44:55 as when captured", "SSID \"office\"", "subnet 10.1.0.0/24"...
  std::vector<std::string> evidence;
  int score = 0;      // how strong the evidence is, for the order
  bool weak = false;  // matched on what its dump says, not on a fingerprint
};

// The configurations that belong to the network described by `current`, best first (ties in
// the order given); those without evidence, and those something contradicts, are left out.
std::vector<Match> matchNetwork(const std::vector<SavedNetwork>& configs,
                                const Fingerprint& current);

// The fingerprint of the machine now: "netsh interface ip show fingerprint" of the netsh beside
// the program, started directly. Throws Exception with its reason when it cannot be read.
Fingerprint currentFingerprint();

// How long networkWorks waits unless told otherwise.
inline constexpr std::chrono::seconds kCheckLimit{10};

// After a switch: whether the network `expected` describes works, within `limit` in all. Every
// interface of `expected` that has a gateway must have it answer (its neighbour entry becomes
// reachable after a datagram is sent to it, from the link-layer address recorded when there is
// one), and one of `dnsServers` must answer a DNS query sent to it directly (any well-formed
// reply to ours, over UDP). No servers: only the gateways count. On false, `why` (when given)
// says in one line what failed.
bool networkWorks(const Fingerprint& expected, const std::vector<IpAddress>& dnsServers,
                  std::chrono::seconds limit, std::string* why);

// Whether a DNS server answers a query for the root's NS records, sent to it over UDP (to
// `port`, 53 but in tests) with a random ID, within `limit`: a reply with our ID and our
// question, whatever its answer (a refusal is an answer too); other datagrams are ignored.
bool dnsAnswers(const IpAddress& server, std::chrono::milliseconds limit, std::string* why,
                std::uint16_t port = 53);

}  // namespace where
