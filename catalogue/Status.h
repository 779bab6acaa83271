// SPDX-License-Identifier: GPL-3.0-or-later
// Which saved configurations are in effect, and what applying one would change.
//
// A saved configuration is in effect when applying it would change nothing: every interface its
// dump names that is here holds exactly the addresses, gateways and routes listed there (both
// families; addresses and routes a DHCP client holds belong to that client), with the listed DNS
// servers (or DHCP's) when the dump gives any. Interfaces the dump does not name do not count, as
// applying leaves them alone; nor do those it names that are not here (or that other programs
// run), as applying leaves them out, but for the servers they give a machine-wide resolver file.
// A dump none of whose interfaces is here is never in effect: applying it fails. Both sides are
// read with the network shell's own parser, so comments, line ends, the order of lines and the
// spelling of a command (mask= or a prefix length) do not matter.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "catalogue/Catalogue.h"

namespace netsh {
struct NetConfig;
class MachineOwners;
}  // namespace netsh

namespace status {

using Digest = std::array<std::uint8_t, 16>;  // XXH3, 128 bits

// One interface of a dump, reduced to what applying the dump sets there.
struct InterfaceSettings {
  std::string name;
  // Sorted, one setting each (netsh::settingsOf): "IPv4 from DHCP", "address 10.0.0.1/24",
  // "gateway 10.0.0.254 metric 0", "route 10.9.0.0/16 via 10.0.0.5 metric 7"...
  std::vector<std::string> settings;
  // "dns 192.0.2.53 2001:db8::53", "dns none" or "dns from DHCP"; nothing when the dump leaves
  // the servers alone (it names none here).
  std::optional<std::string> dns;
};

// A dump in the form compared: its interfaces in the order it names them, and why it cannot be
// applied as it stands ("FILE:LINE: reason", empty when it can).
struct NormalisedDump {
  std::vector<InterfaceSettings> interfaces;
  // The dump says its servers are the machine-wide resolver file's (netsh's note): "set dns
  // source=dhcp" then leaves the file alone.
  bool machineWideDns = false;
  // The machine's routes through no interface and rules (netsh::machineSettingsOf), when the
  // dump describes the whole machine (it resets some interface, as every dump does).
  std::optional<std::vector<std::string>> machine;
  // The same rules and routes as written, and who owns what on the machine the dump was taken
  // on (its "# Owners:" line): a saved dump's rules and routes that other programs own here are
  // left alone by exec, and so do not count against the current dump (see CurrentConfig).
  std::shared_ptr<const netsh::NetConfig> machineParts;
  std::shared_ptr<const netsh::MachineOwners> owners;
  std::vector<std::string> errors;
};

// Reads a dump; `file` names it in errors.
NormalisedDump normaliseDump(std::string_view text, const std::string& file);

// The digests of a saved dump, one per interface it names; `valid` is false when the dump
// cannot be applied as it stands (it is then never in effect).
struct DumpDigests {
  struct Interface {
    std::string name;
    Digest digest;
    std::optional<std::string> dns;  // for an interface that is not present (see CurrentConfig)
  };
  bool valid = false;
  std::vector<Interface> interfaces;
  std::optional<std::vector<std::string>> machine;  // as in NormalisedDump
  std::shared_ptr<const netsh::NetConfig> machineParts;
};

DumpDigests digestsOf(const NormalisedDump& dump);

// What applying a saved dump would change on one interface it names.
struct InterfaceChanges {
  std::string name;
  // No such interface here (or one that other programs run, which a dump leaves out): applying
  // leaves it out; only its DNS servers may still go to a machine-wide resolver file.
  bool missing = false;
  std::vector<std::string> removed;  // settings in effect that applying takes away
  std::vector<std::string> added;    // settings applying makes
  bool machine = false;              // the machine's routes through no interface and rules
};

// The machine's configuration now, from a fresh dump.
class CurrentConfig {
 public:
  explicit CurrentConfig(NormalisedDump current);

  // True when applying the dump with these digests would change nothing: some interface it
  // names is here, each of those holds what the dump says, and the servers it gives interfaces
  // that are not here are those of the machine-wide resolver file (where there is one).
  bool inEffect(const DumpDigests& saved) const;

  // What applying `saved` would change, interface by interface in the dump's order; only the
  // interfaces that would change, and those that are not here, are listed.
  std::vector<InterfaceChanges> changes(const NormalisedDump& saved) const;
  // Whether any interface that `saved` names is here (else applying it fails).
  bool anyPresent(const NormalisedDump& saved) const;

 private:
  struct DigestHash {
    std::size_t operator()(const Digest& digest) const;
  };
  // Whether the servers that a dump gives an interface that is not here would change the
  // machine-wide resolver file's (exec still writes them there).
  bool changesMachineDns(const std::optional<std::string>& dns) const;
  // The servers the resolver uses for `name` now, when the dump tells them.
  const std::optional<std::string>& dnsOf(const InterfaceSettings& interface) const;

  // The machine's routes through no interface and rules now.
  const std::vector<std::string>& machine() const;
  // What of a saved dump's machine-wide part exec would make here: all but what other programs
  // own, as the current dump's owners say.
  std::optional<std::vector<std::string>> machineOf(
      const std::optional<std::vector<std::string>>& settings,
      const std::shared_ptr<const netsh::NetConfig>& parts) const;

  NormalisedDump current_;
  std::optional<std::string> machineDns_;  // the servers of a machine-wide resolver file
  bool fileDns_ = false;                   // DNS lives in such a file here
  std::unordered_set<Digest, DigestHash> digests_;
  std::unordered_set<std::string> names_;
};

// What applying `saved` would change, in one short line for a tooltip: the first interface that
// would change, its first setting taken away and its first one made, and how many more there are
// ("eth0: - address 10.0.0.4/24, + address 10.0.0.5/24, and 2 more"). Empty when nothing would
// change.
std::string differenceLine(const CurrentConfig& current, const NormalisedDump& saved);

// Digests of saved dumps, each computed once and kept for as long as its file stays the same
// (device, inode, size, modification and change times). Safe to share between threads.
class DigestCache {
 public:
  // The digests of the dump at `path`; nullopt when it cannot be read.
  std::optional<DumpDigests> digests(const std::string& path);
  // Files read and hashed so far (for tests and benchmarks).
  std::size_t reads() const;

 private:
  struct Stamp {
    off_t size = 0;
    std::int64_t modified = 0;
    std::int64_t changed = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct Entry {
    Stamp stamp;
    DumpDigests digests;
  };
  mutable std::mutex mutex_;
  std::map<std::tuple<dev_t, ino_t>, Entry> entries_;
  std::size_t reads_ = 0;
};

// Runs "netsh interface ip dump" (the netsh beside the program, see netshDirectory()) directly,
// without a shell and without touching any batch file, and returns what it printed. Throws
// Exception with netsh's own reason when it cannot be started or fails.
std::string freshDump();

// The configurations among `configs` that are in effect on the machine described by `current`;
// a record whose dump cannot be read or applied is never in effect.
std::vector<_NetConfig> configsInEffect(const std::vector<_NetConfig>& configs,
                                        const CurrentConfig& current, DigestCache& cache);

}  // namespace status
