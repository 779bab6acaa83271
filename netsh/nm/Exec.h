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

// The first interface of a dump that NetworkManager does not manage.
InterfaceConfig* firstKernelInterface(NetConfig& config, const Split& split);

}  // namespace netsh::nm
