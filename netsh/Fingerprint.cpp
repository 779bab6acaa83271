// SPDX-License-Identifier: GPL-3.0-or-later
#include "Fingerprint.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "Kernel.h"
#include "Neighbours.h"
#include "State.h"
#include "nm/Daemon.h"
#include "platform/Files.h"

namespace netsh {
namespace {

// Lease files are small; anything larger is not one.
constexpr std::size_t kLeaseFileLimit = 1u << 20;

}  // namespace

// Quotes, backslashes, control bytes and everything outside ASCII become \xHH, so that a network
// name, which may hold any bytes, cannot end its field or its line. A newline becomes \x0a.
// fieldsOf() reverses this.
std::string quotedField(std::string_view bytes) {
  std::string text = "\"";
  // Unsigned, so that bytes from 0x80 up compare as 128 to 255 and print as two digits, not as a
  // sign-extended number.
  for (const unsigned char c : bytes) {
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x7F) {
      // Backslash, x, two digits and the closing zero byte make 5.
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      text += escape;
    } else {
      text += static_cast<char>(c);
    }
  }
  return text + "\"";
}

namespace {

// Takes both cases, since a fingerprint may have been typed by hand; -1 marks any other character.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The fields of one fingerprint line after its tag: name=value or name="quoted", separated by
// blanks; nothing when the line does not read.
std::optional<std::map<std::string, std::string>> fieldsOf(std::string_view line) {
  std::map<std::string, std::string> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
      ++i;
      continue;
    }
    // A word with no equals sign after it makes the whole line unreadable, not just that field.
    const std::size_t equals = line.find('=', i);
    if (equals == line.npos) return std::nullopt;
    std::string name(line.substr(i, equals - i));
    std::string value;
    i = equals + 1;
    if (i < line.size() && line[i] == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        const char c = line[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c != '\\') {
          value += c;
          continue;
        }
        // `i` stands just after the backslash, so x and two digits must still fit. No other escape
        // is known, as quotedField() writes none. For \x41 the digits give 4 * 16 + 1 = 65, the
        // letter A.
        if (i + 3 > line.size() || line[i] != 'x') return std::nullopt;
        const int high = hexDigit(line[i + 1]);
        const int low = hexDigit(line[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        value += static_cast<char>(high * 16 + low);
        i += 3;
      }
      // A line cut off inside quotes is refused, so that half a name is not taken for a whole one.
      if (!closed) return std::nullopt;
    } else {
      const std::size_t end = line.find_first_of(" \t\r", i);
      value = std::string(line.substr(i, end == line.npos ? line.npos : end - i));
      i = end == line.npos ? line.size() : end;
    }
    // When a name is repeated, the last value wins.
    fields[std::move(name)] = std::move(value);
  }
  return fields;
}

bool isLinkLayerAddress(std::string_view text) {
  // A number n of two-digit groups with colons between them takes 3n - 1 characters: six groups
  // are 17, and 17 + 1 divides by 3. The number of groups is left open, as not every link type
  // uses six.
  if (text.size() < 2 || (text.size() + 1) % 3 != 0) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Positions 2, 5, 8 and so on hold the colons, all others a hex digit.
    if (i % 3 == 2 ? text[i] != ':' : hexDigit(text[i]) < 0) return false;
  }
  return true;
}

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

// The DHCP server of the last lease in a dhclient lease file for `interface` that leased
// `address`: its "option dhcp-server-identifier".
std::optional<IpAddress> dhclientServer(std::string_view leases, const std::string& interface,
                                        const IpAddress& address) {
  // dhclient appends new leases at the end, so the search runs on after a match and a later one
  // replaces it.
  std::optional<IpAddress> server;
  std::size_t at = 0;
  while ((at = leases.find("lease {", at)) != leases.npos) {
    const std::size_t end = leases.find('}', at);
    // A last block without its closing brace is read up to the end of the text.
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
    // The file holds the interface name in quotes, so eth1 does not match a lease for eth10.
    if (value("interface ") != "\"" + interface + "\"") continue;
    if (IpAddress::parse(value("fixed-address ")) != address) continue;
    // A matching lease that names no server leaves the one found earlier in place.
    if (auto found = IpAddress::parse(value("option dhcp-server-identifier "))) server = found;
  }
  return server;
}

// The pointer leads into `links` and holds only until that list changes; nullptr when the
// interface is not in it.
const LinkFingerprint* Fingerprint::link(std::string_view interface) const {
  const auto it = std::find_if(links.begin(), links.end(),
                               [&](const LinkFingerprint& l) { return l.interface == interface; });
  return it == links.end() ? nullptr : &*it;
}

std::string formatFingerprint(const Fingerprint& fingerprint) {
  std::string text;
  for (const auto& link : fingerprint.links) {
    text += std::string(kFingerprintTag) + "interface=" + quotedField(link.interface);
    if (link.subnet) text += " subnet=" + link.subnet->toString();
    if (link.gateway) text += " gateway=" + link.gateway->toString();
    if (!link.lladdr.empty()) text += " lladdr=" + link.lladdr;
    // An ssid that is present but empty is still written, as that differs from having none. It is
    // quoted like the interface name because it can hold blanks.
    if (link.ssid) text += " ssid=" + quotedField(*link.ssid);
    if (!link.bssid.empty()) text += " bssid=" + link.bssid;
    if (link.dhcpServer) text += " dhcpserver=" + link.dhcpServer->toString();
    text += "\n";
  }
  return text;
}

// Returns nullopt only when no line carries the tag; tagged lines that cannot be used give an
// empty fingerprint instead.
std::optional<Fingerprint> parseFingerprint(std::string_view text) {
  std::optional<Fingerprint> fingerprint;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == text.npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const std::size_t first = line.find_first_not_of(" \t");
    // Other lines are skipped, so the fingerprint may stand among other text, and blanks before
    // the tag are allowed.
    if (first == line.npos || !line.substr(first).starts_with(kFingerprintTag)) continue;
    if (!fingerprint) fingerprint.emplace();
    const auto fields = fieldsOf(line.substr(first + kFingerprintTag.size()));
    if (!fields) continue;
    const auto field = [&](const char* name) -> const std::string* {
      const auto it = fields->find(name);
      return it == fields->end() ? nullptr : &it->second;
    };
    const std::string* interface = field("interface");
    if (!interface || interface->empty()) continue;
    LinkFingerprint link;
    link.interface = *interface;
    if (const auto* subnet = field("subnet")) link.subnet = IpPrefix::parse(*subnet);
    if (link.subnet) link.subnet->address = link.subnet->network();
    if (const auto* gateway = field("gateway")) link.gateway = IpAddress::parse(*gateway);
    // A malformed address is dropped while the rest of the line still counts.
    if (const auto* lladdr = field("lladdr"); lladdr && isLinkLayerAddress(*lladdr))
      link.lladdr = lowered(*lladdr);
    if (const auto* ssid = field("ssid")) link.ssid = *ssid;
    if (const auto* bssid = field("bssid"); bssid && isLinkLayerAddress(*bssid))
      link.bssid = lowered(*bssid);
    if (const auto* server = field("dhcpserver")) link.dhcpServer = IpAddress::parse(*server);
    fingerprint->links.push_back(std::move(link));
  }
  return fingerprint;
}

Fingerprint readFingerprint(Kernel& kernel, std::chrono::milliseconds resolveLimit) {
  const KernelState& state = kernel.read(Kernel::kLinks | Kernel::kAddresses | Kernel::kRoutes);
  std::unique_ptr<nm::Daemon> daemon;
  // The daemon is an optional source: when it cannot be reached the reason is discarded, `daemon`
  // stays null and the other sources are used.
  if (nm::mayBeRunning()) {
    std::string ignored;
    daemon = nm::connect(&ignored);
  }
  std::vector<const KernelLink*> links;
  for (const auto& link : state.links) {
    if (!link.loopback && link.up) links.push_back(&link);
  }
  // Sorted by name, so that the result does not depend on the order in which the kernel lists its
  // links.
  std::sort(links.begin(), links.end(),
            [](const auto* a, const auto* b) { return a->name < b->name; });
  Fingerprint fingerprint;
  for (const KernelLink* link : links) {
    LinkFingerprint entry;
    entry.interface = link->name;
    std::optional<IpAddress> local;
    // The first primary IPv4 address of scope 0 stands for the interface. `local` keeps the full
    // address for matching leases, while the subnet keeps only the network part.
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
      // With equal metrics the route listed first stays.
      if (!best || route.metric < best->metric) best = &route;
    }
    if (best) entry.gateway = best->gateway;
    if (entry.gateway) {
      // The limit applies to each interface with a gateway, so several silent gateways can add up
      // their waits.
      const Neighbour gateway = resolveNeighbour(link->index, *entry.gateway, resolveLimit);
      entry.lladdr = gateway.lladdr;
    }
    if (daemon) {
      const nm::Attachment attachment = daemon->attachment(link->name);
      entry.ssid = attachment.ssid;
      entry.bssid = lowered(attachment.bssid);
      entry.dhcpServer = IpAddress::parse(attachment.dhcpServer);
    }
    // Only asked when the daemon gave no usable server. The address is needed to choose the lease,
    // so that one left from another network is not taken.
    if (!entry.dhcpServer && local) {
      for (const std::string& file : dhclientLeaseFiles(link->name)) {
        if (const auto leases = readSmallFile(file)) {
          entry.dhcpServer = dhclientServer(*leases, link->name, *local);
          if (entry.dhcpServer) break;
        }
      }
    }
    if (!entry.dhcpServer) {
      // systemd-networkd's lease of the interface.
      if (const auto lease =
              readSmallFile("/run/systemd/netif/leases/" + std::to_string(link->index))) {
        // The newline in front ties the key to the start of a line, so a longer key that ends the
        // same way does not match.
        const std::size_t at = lease->find("\nSERVER_ADDRESS=");
        if (at != lease->npos) {
          // The newline and the 15 characters of the key make 16.
          const std::size_t start = at + 16;
          entry.dhcpServer = IpAddress::parse(
              std::string_view(*lease).substr(start, lease->find('\n', start) - start));
        }
      }
    }
    // An interface that is up but has no subnet, gateway or ssid says nothing about the network it
    // is on and is left out.
    if (entry.subnet || entry.gateway || entry.ssid) fingerprint.links.push_back(std::move(entry));
  }
  return fingerprint;
}

}  // namespace netsh
