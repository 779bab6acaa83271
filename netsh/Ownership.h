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
//
// The machine-wide part (rules, routes through no interface) has owners too (MachineOwners):
// a routing table whose routes go only through interfaces that configurations leave out is the
// table of the program that runs them, and so are the rules that look it up and its routes of
// every type; rules that select by firewall mark, or say more than a script can, are a
// program's; a protocol tag past "static" names the program that made a rule or route. Lines
// "include table N", "exclude table N", "include rule N" and "exclude rule N" (a rule's
// priority) of the same file decide first.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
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

  // What the file says of a routing table, or of the rules of a priority: true for "include"
  // (the configurations'), false for "exclude" (another program's), nothing where it is silent.
  std::optional<bool> table(std::uint32_t number) const;
  std::optional<bool> rulePriority(std::uint32_t priority) const;
  // The file's lines about tables and rules, as written ("include rule 1001").
  std::vector<std::string> machineLines() const;

 private:
  struct Line {
    enum class Kind : std::uint8_t { Interface, Table, Rule };
    Kind kind = Kind::Interface;
    bool include = false;
    std::string pattern;     // Interface
    std::uint32_t number{};  // Table, Rule
  };
  std::optional<bool> numbered(Line::Kind kind, std::uint32_t number) const;
  std::string file_;
  std::vector<Line> lines_;
};

// Which of the machine's rules and routes through no interface belong to other programs, as
// the machine is now. Each test gives why ("looks up table 52, whose routes go through
// "tailscale0"", "selects by firewall mark"...), nothing when configurations hold it.
class MachineOwners {
 public:
  MachineOwners() = default;  // nothing is another program's
  // `leftOut` tells the interfaces (by name) that configurations leave out.
  MachineOwners(const Ownership& rule, const KernelState& state,
                const std::function<bool(const std::string&)>& leftOut);

  // A rule as a script writes it, and as the kernel holds it (which may also say more than a
  // script can, or carry another program's protocol tag).
  std::optional<std::string> rule(const Rule& rule) const;
  std::optional<std::string> rule(const KernelRule& rule) const;
  // A route through no interface (another type than unicast), written or held.
  std::optional<std::string> route(const Route& route) const;
  std::optional<std::string> route(const KernelRoute& route) const;
  // Why a routing table's rules and routes through no interface are a program's ("table 52,
  // whose routes go through \"tailscale0\""); nothing when they are the configurations'.
  std::optional<std::string> table(std::uint32_t number) const;
  // The routing tables that their routes make programs', each with the interfaces its routes go
  // through
  // ("\"wg0\""), for a dump's comment.
  const std::map<std::uint32_t, std::string>& tables() const { return tables_; }

  // The comment line that lets a reader of the dump (lanvanectl status and diff) judge a saved
  // dump's rules and routes as exec would here: "# Owners: tables=52,51820; include rule 1001";
  // empty when the rule has nothing beyond what every rule says by itself.
  std::string dumpLine() const;
  // The judgement of a dump that carries such a line (without one: what a rule says by itself).
  // Interfaces are not known there: a rule naming one is judged by its other parts.
  static MachineOwners fromDump(std::string_view text);

 private:
  Ownership rule_;
  std::function<bool(const std::string&)> leftOut_;
  std::map<std::uint32_t, std::string> tables_;  // see tables()
};

// "a bridge", "a WireGuard tunnel", ... for the kernel's kind of an interface.
std::string describeKind(const std::string& kind);

}  // namespace netsh
