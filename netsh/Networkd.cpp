// SPDX-License-Identifier: GPL-3.0-or-later
#include "Networkd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "platform/Files.h"

namespace netsh::networkd {
namespace {

// Works out from systemd's per-link state files, and the .network files they name, whether
// networkd manages an interface and runs router discovery on it. linkOf first makes sure that a
// networkd shares this network namespace, then parses the state file of the index into a Link;
// routerDiscoveryOn takes such a Link, reads its main file and then its drop-ins, and settles the
// answer with the interface's forwarding setting. The parsers work on plain text and touch no
// files. A file that cannot be read counts as saying nothing, and only the namespace check is
// remembered between calls.
constexpr const char* kLinks = "/run/systemd/netif/links";
constexpr std::size_t kSmall = 1 << 20;  // no state or .network file comes near

// The result is a view into the caller's text, valid only as long as that text lives.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// Calls take(line) for each line of the text.
template <typename F>
void forEachLine(std::string_view text, F&& take) {
  while (!text.empty()) {
    // Without a newline, end is npos and substr takes the whole rest. "a\nb" gives "a" and "b";
    // "a\n" gives just "a", since nothing is left after it.
    const auto end = text.find('\n');
    take(trim(text.substr(0, end)));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// systemd's booleans; nothing for anything else.
std::optional<bool> boolean(std::string_view word) {
  static constexpr std::string_view kYes[] = {"1", "yes", "y", "true", "t", "on"};
  static constexpr std::string_view kNo[] = {"0", "no", "n", "false", "f", "off"};
  std::string lower(word);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  if (std::find(std::begin(kYes), std::end(kYes), lower) != std::end(kYes)) return true;
  if (std::find(std::begin(kNo), std::end(kNo), lower) != std::end(kNo)) return false;
  return std::nullopt;
}

std::optional<std::string> readSmall(const std::string& path) {
  try {
    // .network files may be links (to a shared file, or /dev/null to mask one: not regular,
    // then they say nothing).
    return files::readRegular(AT_FDCWD, path.c_str(), kSmall, true);
  } catch (const files::Error&) {
    return std::nullopt;
  }
}

// Returns empty text on failure, so callers cannot tell an unreadable file from an empty one.
std::string readProc(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  std::string text;
  try {
    text = files::readAll(fd, kSmall);
  } catch (const files::Error&) {
    text.clear();
  }
  close(fd);
  return text;
}

// The interface names of a network namespace, as /proc/PID/net/dev lists them.
std::set<std::string> interfaceNames(const std::string& process) {
  std::set<std::string> names;
  forEachLine(readProc("/proc/" + process + "/net/dev"), [&](std::string_view line) {
    // The two heading lines of the table hold no colon and so drop out; "  eth0: 1234 ..." gives
    // "eth0".
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) names.emplace(trim(line.substr(0, colon)));
  });
  return names;
}

// Whether a networkd process runs in this network namespace: by the namespace itself where this
// user may look at it, else by the interfaces it sees (those of this namespace, all of them).
bool runsHere() {
  // The scan of /proc runs once, on the first call; its answer then holds for the life of this
  // process, even if networkd starts or stops later.
  static const bool here = [] {
    struct stat info {};
    if (stat(kLinks, &info) != 0) return false;  // no networkd: nothing more to pay
    struct stat ours {};
    if (stat("/proc/self/ns/net", &ours) != 0) return false;
    DIR* proc = opendir("/proc");
    if (!proc) return false;
    bool found = false;
    std::optional<std::set<std::string>> ourNames;
    while (const dirent* entry = readdir(proc)) {
      const std::string name = entry->d_name;
      if (name.empty() ||
          !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        continue;
      }
      // comm is cut at 15 characters.
      if (readProc("/proc/" + name + "/comm") != "systemd-network\n") continue;
      struct stat theirs {};
      if (stat(("/proc/" + name + "/ns/net").c_str(), &theirs) == 0) {
        // An inode number is unique only within its device, so both must match for it to be the
        // same namespace.
        if (theirs.st_ino == ours.st_ino && theirs.st_dev == ours.st_dev) found = true;
      } else if (errno == EACCES || errno == EPERM) {
        // Our own names are read at most once, and only if a namespace could not be looked at.
        // Other errors, such as a process that has just exited, leave it uncounted.
        if (!ourNames) ourNames = interfaceNames("self");
        if (interfaceNames(name) == *ourNames) found = true;
      }
      if (found) break;
    }
    closedir(proc);
    return found;
  }();
  return here;
}

}  // namespace

bool runs() {
  return runsHere();
}

bool Link::configured() const {
  // States are excluded rather than listed as accepted, so "configuring", "failed" or an unknown
  // state counts once a file is named.
  return !networkFile.empty() && adminState != "unmanaged" && adminState != "linger" &&
         adminState != "pending" && adminState != "initialized";
}

Link parseLinkState(std::string_view text) {
  Link link;
  forEachLine(text, [&](std::string_view line) {
    const auto equals = line.find('=');
    if (line.empty() || line.front() == '#' || equals == std::string_view::npos) return;
    const auto key = line.substr(0, equals);
    auto value = line.substr(equals + 1);
    // The size test keeps a lone quote from being taken as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    if (key == "ADMIN_STATE") {
      link.adminState = value;
    } else if (key == "NETWORK_FILE") {
      link.networkFile = value;
    } else if (key == "NETWORK_FILE_DROPINS") {
      link.dropIns.clear();
      while (!value.empty()) {
        const auto blank = value.find(' ');
        // A blank at position 0 is a leading or doubled space and adds no entry: "a  b" gives "a"
        // and "b".
        if (blank != 0) link.dropIns.emplace_back(value.substr(0, blank));
        if (blank == std::string_view::npos) break;
        value.remove_prefix(blank + 1);
      }
    } else if (key == "DHCP_LEASE") {
      link.dhcp4Lease = !value.empty();
    }
  });
  return link;
}

std::optional<bool> acceptRaOf(const std::vector<std::string>& texts) {
  std::optional<bool> acceptRa;
  bool noLinkLocal6 = false;  // LinkLocalAddressing= gives IPv6 none
  for (const auto& text : texts) {
    // Reset for each text, so a drop-in must open its own [Network] section; the two results above
    // carry over, which lets later texts override earlier ones.
    bool inNetwork = false;
    forEachLine(text, [&](std::string_view line) {
      if (line.empty() || line.front() == '#' || line.front() == ';') return;
      if (line.front() == '[') {
        inNetwork = line == "[Network]";
        return;
      }
      const auto equals = line.find('=');
      if (!inNetwork || equals == std::string_view::npos) return;
      const auto key = trim(line.substr(0, equals));
      const auto value = trim(line.substr(equals + 1));
      if (key == "IPv6AcceptRA") {
        acceptRa = value.empty() ? std::nullopt : boolean(value);  // empty: back to the default
      } else if (key == "LinkLocalAddressing") {
        // Assigned, not accumulated: a later "ipv6" or "yes" undoes an earlier "no". "ipv6" is no
        // boolean, and nothing compares unequal to false.
        noLinkLocal6 = value == "ipv4" || boolean(value) == false;
      }
    });
  }
  // Takes precedence even over an explicit IPv6AcceptRA=yes.
  if (noLinkLocal6) return false;
  return acceptRa;
}

bool runsRouterDiscovery(std::optional<bool> fileSays, bool forwardsIpv6) {
  return fileSays.value_or(!forwardsIpv6);
}

std::optional<Link> linkOf(int ifindex) {
  if (ifindex <= 0 || !runsHere()) return std::nullopt;
  const auto text = readSmall(std::string(kLinks) + "/" + std::to_string(ifindex));
  if (!text) return std::nullopt;
  return parseLinkState(*text);
}

bool routerDiscoveryOn(const Link& link, const std::string& name) {
  std::vector<std::string> texts;
  if (auto text = readSmall(link.networkFile)) texts.push_back(std::move(*text));
  for (const auto& path : link.dropIns) {
    if (auto text = readSmall(path)) texts.push_back(std::move(*text));
  }
  bool forwards = false;
  // The name becomes one component of a path, so a name that would lead to another directory is
  // not looked up and counts as not forwarding.
  if (!name.empty() && name.find('/') == std::string::npos && name != "." && name != "..") {
    forwards = readProc("/proc/sys/net/ipv6/conf/" + name + "/forwarding").starts_with("1");
  }
  return runsRouterDiscovery(acceptRaOf(texts), forwards);
}

}  // namespace netsh::networkd
