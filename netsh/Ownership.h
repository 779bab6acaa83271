// SPDX-License-Identifier: GPL-3.0-or-later
// Which interfaces a configuration holds: those the user configures (physical Ethernet and
// Wi-Fi, what NetworkManager runs with a connection of its own...), not those that other
// software makes and runs (container and VM bridges with their ports, VPN tunnels). A dump
// leaves the others out and names them in a comment; exec never touches them.
//
// The rule, in order:
//   1. The first line of the interfaces file (/etc/lanvane/interfaces) whose pattern matches
//      the name decides: "include PATTERN" or "exclude PATTERN" (shell patterns: eth*, wl?0).
//   2. The loopback interface and ports of a bridge or bond (the kernel names their master)
//      are left out.
//   3. An interface that a network manager configures is held, whatever it is: NetworkManager
//      with a connection of its own (the role), systemd-networkd from a .network file
//      (KernelLink::networkdFile, from its state files).
//   4. Otherwise (no manager runs it, NetworkManager leaves it unmanaged or only watches what
//      someone else set up) its kind decides: physical devices (no kind), veth ends outside a
//      bridge (a container's or namespace's way out), VLANs, bonds, macvlan/ipvlan and dummy
//      interfaces are held; bridges, tun/tap, WireGuard and other tunnels, VRFs and every other
//      kind are left to the program that made them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "State.h"
#include "nm/Daemon.h"

namespace netsh {

class Ownership {
 public:
  // The rule with the interfaces file: /etc/lanvane/interfaces, or $NETSH_INTERFACES when set
  // and netsh runs without raised privileges. A missing file is no file; an unreadable or
  // malformed one is a warning in *warning, and the rule holds without it.
  static Ownership load(std::string* warning);
  // The rule with these lines of the file's syntax (for tests); *warning as for load().
  static Ownership fromText(const std::string& text, const std::string& file, std::string* warning);

  // Why configurations leave the interface to another program ("a bridge", "a port of
  // "docker0""...); nothing when they hold it. `role` is NetworkManager's; systemd-networkd's
  // comes with the link.
  std::optional<std::string> leftOut(const KernelLink& link, const KernelState& state,
                                     nm::Role role) const;

  // The file that overrides the rule (for messages).
  const std::string& file() const { return file_; }

 private:
  struct Line {
    bool include = false;
    std::string pattern;
  };
  std::string file_;
  std::vector<Line> lines_;
};

// "a bridge", "a WireGuard tunnel", ... for the kernel's kind of an interface.
std::string describeKind(const std::string& kind);

}  // namespace netsh
