// SPDX-License-Identifier: GPL-3.0-or-later
// The shell's side of the split between NetworkManager and the kernel: which way each
// interface goes, the checks and messages that depend on it.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "Model.h"
#include "Parser.h"
#include "State.h"
#include "nm/Split.h"

namespace netsh::nm {

// The split of a dump's interfaces; should NetworkManager be unreachable, a warning on err and
// everything is the kernel's.
Split splitFor(const NetConfig& config, std::ostream& err);
// The same for the interfaces that single commands name.
Split splitFor(const std::vector<Command>& commands, std::ostream& err);
// The split of a script's interfaces; an unreachable NetworkManager is an error, since applying
// its interfaces behind its back is what must not happen.
Split splitFor(const NetConfig& config, std::vector<Diagnostic>& errors);

// The configuration without the interfaces that NetworkManager manages.
NetConfig withoutManaged(const NetConfig& config, const Split& split);

// What NetworkManager cannot hold of its interfaces, and DNS servers for the kernel's
// interfaces where NetworkManager writes the resolver file.
void checkManaged(const NetConfig& config, const Split& split, const std::string& resolver,
                  std::vector<Diagnostic>& errors);

// Why a kernel interface set to source=dhcp cannot be applied: no lease and no client of ours.
std::string noLeaseReason(const std::string& interface, const Split& split);

// "\"eth0\"", "\"eth0\" and \"eth1\"", ...
std::string namesOf(const NetConfig& config);

// Warns about kernel interfaces that the script sets static while a DHCP client holds a lease
// on them: the client would take the address back when it renews.
void warnDhcpClients(const NetConfig& kernelPart, const KernelState& state, std::ostream& err);

// The interface of a dump that carries the resolver file's machine-wide servers: one that the
// kernel runs (NetworkManager does not manage it), no DHCP client holds and that has static
// addresses, the one with the default route of the lowest metric first, else the first such by
// name. Without one: nothing where some interface holds a lease (the file's servers are then a
// client's), else the first interface that the kernel runs.
InterfaceConfig* resolverInterface(NetConfig& config, const Split& split);

// Where a script's machine-wide servers (a dump taken where the resolver file held them) go when
// NetworkManager writes the resolver file and the interface that lists them is not one of its
// own: to the managed interface of the script with the default route of the lowest metric, else
// the first managed one. Returns the interface they went to, or nothing when none is managed.
std::optional<std::string> moveMachineWideDns(NetConfig& config, const Split& split);

// Where the machine's routes through no interface and rules go when NetworkManager manages
// interfaces of the script: into the configuration (the connection) of the managed interface of
// the script with the best default route (as resolverInterface chooses), else the first managed
// one, beside what it lists already (the same route or rule once). Only the entries that the script
// writes move (those with a line); what the machine held before stays in the machine's lists.
// Returns that interface, or nothing (the lists untouched) when the script names no managed
// interface or writes no such entry. Called before the checks, so that what the connection cannot
// hold is refused naming the script's line.
std::optional<std::string> moveMachineWideToManaged(NetConfig& config, const Split& split);

}  // namespace netsh::nm
