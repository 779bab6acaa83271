// SPDX-License-Identifier: GPL-3.0-or-later
// The DHCP clients that run on the kernel's interfaces: which program holds which interface,
// and what it does when someone else changes that interface under it. netsh runs no client of
// its own; it keeps out of their way where a script leaves an interface to DHCP, and says what
// will happen where a script takes one from them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace netsh {

struct KernelState;

enum class DhcpClient : std::uint8_t { Dhclient, Dhcpcd, Udhcpc, Networkd };

// A client process of this network namespace, and the interfaces it runs on.
struct RunningClient {
  DhcpClient client = DhcpClient::Dhclient;
  std::vector<std::string> interfaces;
  bool everyInterface = false;  // started without naming one (dhcpcd's manager, a bare dhclient)
};

// The clients from their command lines in /proc, read once per process; only those of this
// process's network namespace count (an interface of the same name elsewhere is another one).
// `links` are the interface names here: a command line's words are matched against them.
const std::vector<RunningClient>& runningDhcpClients(const std::vector<std::string>& links);

// Finds the clients in command lines (argv words, comm names), for tests and for the scan.
struct ProcessInfo {
  std::string comm;
  std::vector<std::string> argv;
};
std::optional<RunningClient> clientOf(const ProcessInfo& process,
                                      const std::vector<std::string>& links);

// Whether udhcpc is installed (its usual places): only then is /proc read to find whether it
// runs, which costs some microseconds per process of the machine.
bool udhcpcInstalled();

// The client that runs on the interface, if any (systemd-networkd by its lease file).
std::optional<DhcpClient> dhcpClientOn(const KernelState& state, int ifindex);

// The program's name as people know it.
std::string clientName(DhcpClient client);

// What the client running on `interface` does with a static configuration put over its lease,
// in words, as seen on each client: "dhcpcd ... within about 5 s it takes its lease back".
// `leaseSeconds` is what is left of the lease's lifetime (0xffffffff: none told).
std::string whatTheClientDoes(std::optional<DhcpClient> client, const std::string& interface,
                              std::uint32_t leaseSeconds);

}  // namespace netsh
