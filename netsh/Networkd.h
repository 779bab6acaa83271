// SPDX-License-Identifier: GPL-3.0-or-later
// systemd-networkd as a manager of interfaces, beside NetworkManager: which links it configures
// from a .network file, and whether it runs router discovery there. networkd runs router
// discovery and DHCPv6 in user space (it keeps the kernel's accept_ra at 0), so the kernel's
// setting says nothing of its intent: the .network file does.
//
// What networkd tells is read from its state files, /run/systemd/netif/links/IFINDEX (KEY=VALUE
// lines: ADMIN_STATE, NETWORK_FILE, NETWORK_FILE_DROPINS, DHCP_LEASE...), and only where a
// networkd process runs in this network namespace: /run may be shared with another namespace,
// whose interface indexes mean other interfaces.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace netsh::networkd {

struct Link {
  std::string adminState;            // ADMIN_STATE: "configured", "configuring", "unmanaged"...
  std::string networkFile;           // NETWORK_FILE: the .network file that configures it
  std::vector<std::string> dropIns;  // NETWORK_FILE_DROPINS, in networkd's order
  bool dhcp4Lease = false;           // DHCP_LEASE: networkd holds a DHCPv4 lease there

  // Whether networkd configures the link from a .network file (also while it is at it, or
  // after it failed half-way): the link is then a configured interface, networkd's.
  bool configured() const;
};

// A link's state file.
Link parseLinkState(std::string_view text);

// What a .network file and its drop-ins (their texts, in networkd's order, the later ones
// overriding) say of router discovery: [Network] IPv6AcceptRA=, and LinkLocalAddressing=
// (without an IPv6 link-local address, networkd runs none). Nothing where they say nothing.
std::optional<bool> acceptRaOf(const std::vector<std::string>& texts);

// Whether networkd runs router discovery on the link: what its .network file says, or
// networkd's default, on unless the interface forwards IPv6.
bool runsRouterDiscovery(std::optional<bool> fileSays, bool forwardsIpv6);

// Whether a networkd process runs in this network namespace.
bool runs();

// The link of this index as networkd of this network namespace has it; nothing where networkd
// does not run here or knows no such link. The state is read when asked.
std::optional<Link> linkOf(int ifindex);

// Whether networkd runs router discovery on the link (configured()) of this name: its .network
// file and drop-ins read, and the interface's IPv6 forwarding.
bool routerDiscoveryOn(const Link& link, const std::string& name);

}  // namespace netsh::networkd
