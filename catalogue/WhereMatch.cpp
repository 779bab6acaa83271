// SPDX-License-Identifier: GPL-3.0-or-later
// Where's matching rules (see Where.h): a saved fingerprint against the current one. Nothing
// here asks the system, so that the rules can be tested and fuzzed on their own.
#include <algorithm>
#include <set>

#include "catalogue/Where.h"

namespace where {
namespace {

// How much each kind of evidence weighs in the order.
constexpr int kSameGatewayHardware = 100;
constexpr int kSameSsid = 80;
constexpr int kSameBssid = 10;
constexpr int kSameDhcpServer = 40;
constexpr int kSameSubnet = 20;
constexpr int kSameGatewayAddress = 10;

// The SSID as a line shows it: printable ASCII as it is, anything else as \xNN.
std::string shownSsid(const std::string& ssid) {
  return netsh::quotedField(ssid);
}

// The evidence of one configuration: what speaks for the saved network, each line once, or a
// contradiction.
struct Verdict {
  bool contradicted = false;
  // Whether something but a subnet speaks for it: a subnet may be the machine's own static
  // address, which it keeps wherever it is plugged in.
  bool named = false;
  int score = 0;
  std::vector<std::string> evidence;
  std::set<std::string, std::less<>> seen;

  void add(int weight, std::string line, bool names = true) {
    if (!seen.insert(line).second) return;
    score += weight;
    named = named || names;
    evidence.push_back(std::move(line));
  }
};

void compare(const LinkFingerprint& saved, const LinkFingerprint& now, Verdict& verdict) {
  // The gateway counts only when it answered this reading (the current lladdr): a gateway
  // that is silent, or whose entry is only the last network's, says nothing either way.
  const bool sameGateway = saved.gateway && now.gateway && *saved.gateway == *now.gateway;
  if (sameGateway && !now.lladdr.empty()) {
    if (saved.lladdr.empty()) {
      verdict.add(kSameGatewayAddress, "gateway " + now.gateway->toString());
    } else if (saved.lladdr != now.lladdr) {
      verdict.contradicted = true;
    } else {
      verdict.add(kSameGatewayHardware, "gateway " + now.gateway->toString() + " is at " +
                                            now.lladdr + " as when captured");
    }
  }
  if (saved.ssid && now.ssid) {
    if (*saved.ssid != *now.ssid) {
      verdict.contradicted = true;
    } else {
      verdict.add(kSameSsid, "SSID " + shownSsid(*now.ssid));
      if (!saved.bssid.empty() && saved.bssid == now.bssid)
        verdict.add(kSameBssid, "BSSID " + now.bssid + " as when captured");
    }
  }
  // A lease may outlive a re-plug (the DHCP client keeps it until it learns better): where the
  // link's gateway is silent now, nothing shows that the lease is this network's.
  const bool silentGateway = now.gateway && now.lladdr.empty();
  if (saved.dhcpServer && now.dhcpServer && *saved.dhcpServer == *now.dhcpServer && !silentGateway)
    verdict.add(kSameDhcpServer, "DHCP server " + now.dhcpServer->toString());
  if (saved.subnet && now.subnet && *saved.subnet == *now.subnet)
    verdict.add(kSameSubnet, "subnet " + now.subnet->toString(), false);
}

}  // namespace

std::vector<Match> matchNetwork(const std::vector<SavedNetwork>& configs,
                                const Fingerprint& current) {
  std::vector<Match> matches;
  for (const auto& saved : configs) {
    Verdict verdict;
    // One link per interface on either side (the first, as parseFingerprint keeps it), however
    // a fingerprint was made.
    std::set<std::string_view> compared;
    for (const auto& link : saved.fingerprint.links) {
      if (!compared.insert(link.interface).second) continue;
      if (const LinkFingerprint* now = current.link(link.interface)) compare(link, *now, verdict);
    }
    if (verdict.contradicted || !verdict.named) continue;
    Match match;
    match.config = saved.config;
    match.weak = saved.fromDump;
    match.score = verdict.score;
    match.evidence = std::move(verdict.evidence);
    if (match.weak) {
      // Only what the dump says, which the machine may hold without being on that network.
      match.score /= 2;
      match.evidence.push_back("(no fingerprint: subnet and gateway from the dump)");
    }
    matches.push_back(std::move(match));
  }
  std::stable_sort(matches.begin(), matches.end(),
                   [](const Match& a, const Match& b) { return a.score > b.score; });
  return matches;
}

}  // namespace where
