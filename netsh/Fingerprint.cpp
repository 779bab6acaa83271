// SPDX-License-Identifier: GPL-3.0-or-later
#include "Fingerprint.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

#include "Kernel.h"
#include "Neighbours.h"
#include "Networkd.h"
#include "Ownership.h"
#include "State.h"
#include "nm/Daemon.h"
#include "platform/Files.h"

namespace netsh {
namespace {

// Lease files are small; anything larger is not one.
constexpr std::size_t kLeaseFileLimit = 1u << 20;

}  // namespace

namespace {

// Changes ASCII letters only, whatever the locale, so that addresses written in either case
// compare equal as text.
std::string lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

// The words of a process's command line; empty when it cannot be read.
std::vector<std::string> commandLine(int proc, const char* pid) {
  std::vector<std::string> words;
  // The process directory is opened first and its file through it: should the process end and its
  // number be given to another, the read fails instead of showing the other's command line.
  files::UniqueFd dir(::openat(proc, pid, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return words;
  files::UniqueFd file(::openat(dir.get(), "cmdline", O_RDONLY | O_CLOEXEC));
  if (!file) return words;
  std::string text;
  try {
    text = files::readAll(file.get(), 65536);
  } catch (const files::Error&) {
    return words;
  }
  std::size_t start = 0;
  // Each word ends with a zero byte, the last one too, so "dhclient\0eth0\0" gives two words and
  // no empty third. An empty argument in the middle is kept.
  while (start < text.size()) {
    const std::size_t end = text.find('\0', start);
    words.push_back(text.substr(start, end == text.npos ? text.npos : end - start));
    if (end == text.npos) break;
    start = end + 1;
  }
  return words;
}

std::string namespaceOf(const std::string& path) {
  char target[128];
  const ssize_t size = ::readlink(path.c_str(), target, sizeof target);
  // readlink adds no closing zero byte, so the length it returns has to be used. A failure gives
  // an empty string.
  return size > 0 ? std::string(target, static_cast<std::size_t>(size)) : std::string();
}

// The lease files that dhclient keeps for `interface`: the one named after -lf by a dhclient of
// this network namespace that root started on it, then the usual places.
std::vector<std::string> dhclientLeaseFiles(const std::string& interface) {
  std::vector<std::string> files;
  const std::string here = namespaceOf("/proc/self/ns/net");
  files::UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // closedir() also closes the descriptor that the listing was made from, so it gets a duplicate;
  // `proc` stays open for the calls in the loop.
  DIR* listing = proc ? ::fdopendir(::fcntl(proc.get(), F_DUPFD_CLOEXEC, 0)) : nullptr;
  while (listing) {
    const dirent* entry = ::readdir(listing);
    if (!entry) break;
    // Process directories are named by number; everything else in /proc is passed over.
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    struct stat st;
    // Root's own: only root decides where its lease file is.
    if (::fstatat(proc.get(), entry->d_name, &st, 0) != 0 || st.st_uid != 0) continue;
    const std::vector<std::string> words = commandLine(proc.get(), entry->d_name);
    if (words.empty()) continue;
    const std::string& program = words.front();
    if (program != "dhclient" && !program.ends_with("/dhclient")) continue;
    // A dhclient started without naming the interface adds no file here; the usual places below
    // still cover it.
    if (std::find(words.begin() + 1, words.end(), interface) == words.end()) continue;
    if (namespaceOf("/proc/" + std::string(entry->d_name) + "/ns/net") != here) continue;
    for (std::size_t i = 1; i + 1 < words.size(); ++i) {
      // Only absolute paths count, since a relative one would start from the other process's
      // working directory and not from ours.
      if (words[i] == "-lf" && words[i + 1].starts_with("/")) files.push_back(words[i + 1]);
    }
  }
  if (listing) ::closedir(listing);
  // The order matters: readFingerprint() stops at the first file that yields a server.
  files.push_back("/var/lib/dhcp/dhclient." + interface + ".leases");
  files.push_back("/var/lib/dhcp/dhclient.leases");
  return files;
}

std::optional<std::string> readSmallFile(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link; the file
  // then counts as unreadable.
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  try {
    return files::readAll(fd.get(), kLeaseFileLimit);
  } catch (const files::Error&) {
    return std::nullopt;
  }
}

}  // namespace

namespace {

// A dhclient lease time: "W YYYY/MM/DD HH:MM:SS" (UTC) or "epoch SECONDS"; nothing otherwise.
std::optional<long long> dhclientTime(std::string_view text) {
  const std::string value(text);
  long long seconds = 0;
  int used = 0;
  if (std::sscanf(value.c_str(), "epoch %lld%n", &seconds, &used) == 1 &&
      static_cast<std::size_t>(used) == value.size())
    return seconds;
  std::tm time{};
  int weekday = 0;
  if (std::sscanf(value.c_str(), "%d %d/%d/%d %d:%d:%d%n", &weekday, &time.tm_year, &time.tm_mon,
                  &time.tm_mday, &time.tm_hour, &time.tm_min, &time.tm_sec, &used) != 7 ||
      static_cast<std::size_t>(used) != value.size())
    return std::nullopt;
  time.tm_year -= 1900;
  time.tm_mon -= 1;
  const time_t made = ::timegm(&time);
  if (made == static_cast<time_t>(-1)) return std::nullopt;
  return static_cast<long long>(made);
}

}  // namespace

// The last lease in a dhclient lease file for `interface` that leased `address`: its "option
// dhcp-server-identifier", and its "expire" less its "option dhcp-lease-time".
DhclientLease dhclientLease(std::string_view leases, const std::string& interface,
                            const IpAddress& address) {
  DhclientLease result;
  std::size_t at = 0;
  while ((at = leases.find("lease {", at)) != leases.npos) {
    const std::size_t end = leases.find('}', at);
    const std::string_view lease = leases.substr(at, end == leases.npos ? leases.npos : end - at);
    at = end == leases.npos ? leases.size() : end;
    const auto value = [&](std::string_view key) -> std::string_view {
      const std::size_t found = lease.find(key);
      if (found == lease.npos) return {};
      const std::size_t start = found + key.size();
      const std::size_t stop = lease.find(';', start);
      if (stop == lease.npos) return {};
      return lease.substr(start, stop - start);
    };
    if (value("interface ") != "\"" + interface + "\"") continue;
    if (IpAddress::parse(value("fixed-address ")) != address) continue;
    DhclientLease last;
    last.server = IpAddress::parse(value("option dhcp-server-identifier "));
    const auto expire = dhclientTime(value("expire "));
    const std::string length(value("option dhcp-lease-time "));
    char* stop = nullptr;
    const long long seconds = std::strtoll(length.c_str(), &stop, 10);
    if (expire && !length.empty() && *stop == 0 && seconds > 0 && *expire > seconds)
      last.start = *expire - seconds;
    if (last.server) result = last;
  }
  return result;
}

std::optional<IpAddress> dhclientServer(std::string_view leases, const std::string& interface,
                                        const IpAddress& address) {
  return dhclientLease(leases, interface, address).server;
}

namespace {

// The kinds of interface that connect the machine to a network (no kind: a physical device).
// A veth end stands for a container's or namespace's way out; a bridge, a tunnel (tun/tap,
// WireGuard, ipip, gre, sit, vxlan...), a VRF or a dummy says nothing of where the machine is.
constexpr std::array<std::string_view, 6> kUplinkKinds = {"",     "veth",    "vlan",
                                                          "bond", "macvlan", "ipvlan"};

// Whether the link says where the machine is: up with carrier, an uplink's kind, not left to
// another program (see Ownership), and, where NetworkManager or systemd-networkd runs, one that
// it runs (NetworkManager also when it only watches what was set up by hand).
bool saysWhere(const KernelLink& link, const KernelState& state, const Ownership& ownership,
               nm::Daemon* daemon, bool networkdRuns) {
  if (link.loopback || !link.up || !link.lowerUp) return false;
  if (std::find(kUplinkKinds.begin(), kUplinkKinds.end(), link.kind) == kUplinkKinds.end())
    return false;
  const nm::Role role = daemon ? daemon->role(link.name) : nm::Role::Unknown;
  if (ownership.leftOut(link, state, role)) return false;
  if (!daemon && !networkdRuns) return true;  // nobody manages interfaces: the kernel's own
  return (daemon && (role == nm::Role::Managed || role == nm::Role::External)) ||
         (networkdRuns && !link.networkdFile.empty());
}

// The file's contents and when it was last written; nothing when it cannot be read.
std::optional<std::pair<std::string, long long>> readSmallFileWithTime(const std::string& path) {
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  try {
    return std::pair(files::readAll(fd.get(), kLeaseFileLimit),
                     static_cast<long long>(st.st_mtime));
  } catch (const files::Error&) {
    return std::nullopt;
  }
}

}  // namespace

Fingerprint readFingerprint(Kernel& kernel, std::chrono::milliseconds resolveLimit) {
  const KernelState& state = kernel.read(Kernel::kLinks | Kernel::kAddresses | Kernel::kRoutes);
  std::unique_ptr<nm::Daemon> daemon;
  if (nm::mayBeRunning()) {
    std::string ignored;
    daemon = nm::connect(&ignored);
  }
  std::string ignored;
  const Ownership ownership = Ownership::load(&ignored);
  const bool networkdRuns = networkd::runs();
  std::vector<const KernelLink*> links;
  for (const auto& link : state.links) {
    if (saysWhere(link, state, ownership, daemon.get(), networkdRuns)) links.push_back(&link);
  }
  std::sort(links.begin(), links.end(),
            [](const auto* a, const auto* b) { return a->name < b->name; });
  Fingerprint fingerprint;
  for (const KernelLink* link : links) {
    LinkFingerprint entry;
    entry.interface = link->name;
    entry.carrierUps = link->carrierUps;
    std::optional<IpAddress> local;
    for (const auto& address : state.addresses) {
      if (address.ifindex != link->index || address.local.family() != Family::V4 ||
          address.scope != 0 || address.secondary)
        continue;
      local = address.local.address;
      entry.subnet = IpPrefix{address.local.network(), address.local.length};
      break;
    }
    // The default route of the main table through this interface with the lowest metric.
    const KernelRoute* best = nullptr;
    for (const auto& route : state.routes) {
      if (route.ifindex != link->index || route.table != 254 || route.type != 1 ||
          route.destination.family() != Family::V4 || route.destination.length != 0 ||
          !route.gateway || route.foreignGateway)
        continue;
      if (!best || route.metric < best->metric) best = &route;
    }
    if (best) entry.gateway = best->gateway;
    if (entry.gateway) {
      // Only an address the gateway answered from by this reading: a stale entry may be the
      // last network's, a failed one says nothing.
      const Neighbour gateway = resolveNeighbour(link->index, *entry.gateway, resolveLimit);
      if (gateway.state == Neighbour::State::Reachable) entry.lladdr = gateway.lladdr;
    }
    if (daemon) {
      const nm::Attachment attachment = daemon->attachment(link->name);
      entry.ssid = attachment.ssid;
      entry.bssid = lowered(attachment.bssid);
      entry.dhcpServer = IpAddress::parse(attachment.dhcpServer);
      if (entry.dhcpServer) entry.leaseStart = attachment.leaseStart;
    }
    if (!entry.dhcpServer && local) {
      for (const std::string& file : dhclientLeaseFiles(link->name)) {
        if (const auto leases = readSmallFile(file)) {
          const DhclientLease lease = dhclientLease(*leases, link->name, *local);
          entry.dhcpServer = lease.server;
          entry.leaseStart = lease.start;
          if (entry.dhcpServer) break;
        }
      }
    }
    if (!entry.dhcpServer) {
      // systemd-networkd's lease of the interface, written when the lease was granted.
      if (const auto lease =
              readSmallFileWithTime("/run/systemd/netif/leases/" + std::to_string(link->index))) {
        const std::string& text = lease->first;
        const std::size_t at = text.find("\nSERVER_ADDRESS=");
        if (at != text.npos) {
          const std::size_t start = at + 16;
          entry.dhcpServer = IpAddress::parse(
              std::string_view(text).substr(start, text.find('\n', start) - start));
          if (entry.dhcpServer) entry.leaseStart = lease->second;
        }
      }
    }
    if (entry.subnet || entry.gateway || entry.ssid) fingerprint.links.push_back(std::move(entry));
  }
  return fingerprint;
}

}  // namespace netsh
