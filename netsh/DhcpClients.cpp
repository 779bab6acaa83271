// SPDX-License-Identifier: GPL-3.0-or-later
#include "DhcpClients.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "Networkd.h"
#include "State.h"

namespace netsh {
namespace {

// A small file of /proc, whole; empty when it cannot be read (the process went, or is not ours).
std::string readSmall(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  // The limit keeps a very long command line from being read without end: at full reads, sixteen
  // blocks of 4096 bytes reach 65536 and the loop stops. A failed read also ends it and leaves
  // what was read so far.
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0 && text.size() < 65536;) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
  return text;
}

// The words of a command line but the program's own name, each argument split at blanks too:
// a client that renames itself (dhcpcd: "dhcpcd: [manager] [ip4]") writes all of that into its
// first argument.
std::vector<std::string> wordsOf(const std::vector<std::string>& argv) {
  std::vector<std::string> words;
  for (const auto& argument : argv) {
    std::string_view rest = argument;
    while (!rest.empty()) {
      const auto end = rest.find(' ');
      // An empty piece comes from a leading blank or two in a row and is skipped. At the last word
      // no blank is found, and the rest is taken whole.
      if (end != 0) words.emplace_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  // Removed after splitting, so for "dhcpcd: [manager] [ip4]" only "dhcpcd:" goes and the two
  // bracketed words remain.
  if (!words.empty()) words.erase(words.begin());
  return words;
}

bool isLink(const std::vector<std::string>& links, std::string_view word) {
  return std::find(links.begin(), links.end(), word) != links.end();
}

}  // namespace

// The process name decides which client it is, and the arguments only tell which interfaces it
// serves. Nothing is returned for other programs or for a dhcpcd helper that names no interface.
// It reads no files, so it depends on its arguments alone.
std::optional<RunningClient> clientOf(const ProcessInfo& process,
                                      const std::vector<std::string>& links) {
  RunningClient found;
  const auto words = wordsOf(process.argv);
  const std::string_view comm = process.comm;
  if (comm == "dhclient" || comm == "dhcpcd") {
    found.client = comm == "dhclient" ? DhcpClient::Dhclient : DhcpClient::Dhcpcd;
    for (std::size_t i = 0; i < words.size(); ++i) {
      // Interfaces are the words that name one, not an option's value: file names of leases
      // and scripts are paths, never bare interface names.
      if (isLink(links, words[i]) && !(i > 0 && (words[i - 1] == "-e" || words[i - 1] == "-s")))
        found.interfaces.push_back(words[i]);
    }
    // dhcpcd's helpers name no interface either way; its manager says what it is.
    const bool manager = std::find(words.begin(), words.end(), "[manager]") != words.end() ||
                         std::find(words.begin(), words.end(), "[master]") != words.end();
    // With no interface named, dhclient serves them all, and so does dhcpcd if it calls itself
    // manager or master or has no word starting with a bracket. A dhcpcd whose words are only
    // something like "[other]" is a helper and is dropped below.
    found.everyInterface = found.interfaces.empty() &&
                           (comm == "dhclient" || manager ||
                            std::none_of(words.begin(), words.end(),
                                         [](const std::string& w) { return w.starts_with("["); }));
    if (found.interfaces.empty() && !found.everyInterface) return std::nullopt;
    return found;
  }
  if (comm == "udhcpc") {
    found.client = DhcpClient::Udhcpc;
    std::string interface = "eth0";  // busybox's default
    for (std::size_t i = 0; i < words.size(); ++i) {
      const std::string_view word = words[i];
      // The name is the next word, so the index moves past it. An option at the very end has no
      // name and leaves the default in place.
      if ((word == "-i" || word == "--interface") && i + 1 < words.size()) {
        interface = words[++i];
      } else if (word.starts_with("--interface=")) {
        // 12 is the length of "--interface=", so the rest is the name.
        interface = word.substr(12);
      } else if (word.starts_with("-i") && word.size() > 2 && word[2] != '-') {
        // Takes the joined form: "-ieth1" gives "eth1". If the option is repeated, the last one
        // wins.
        interface = word.substr(2);
      }
    }
    found.interfaces.push_back(interface);
    return found;
  }
  if (comm == "systemd-network") {  // comm is cut at 15 characters
    found.client = DhcpClient::Networkd;
    // Its command line names no interfaces, so it is taken to cover all of them here, and
    // dhcpClientOn narrows that down by lease file.
    found.everyInterface = true;
    return found;
  }
  return std::nullopt;
}

// The first call scans /proc and later calls return that same list, so the link names given count
// on the first call only. The reference stays valid until the program ends.
const std::vector<RunningClient>& runningDhcpClients(const std::vector<std::string>& links) {
  static const std::vector<RunningClient> clients = [&] {
    std::vector<RunningClient> result;
    struct stat ours {};
    // Without knowing its own network namespace the scan could not tell which clients matter, so
    // it finds none.
    if (stat("/proc/self/ns/net", &ours) != 0) return result;
    DIR* proc = opendir("/proc");
    if (!proc) return result;
    while (const dirent* entry = readdir(proc)) {
      const std::string_view name = entry->d_name;
      // Only the entries of /proc whose names are all digits are processes.
      if (name.empty() ||
          !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        continue;
      }
      const std::string base = "/proc/" + std::string(name);
      ProcessInfo process;
      process.comm = readSmall(base + "/comm");
      // The kernel ends this file with a newline, which would defeat the comparisons below.
      if (!process.comm.empty() && process.comm.back() == '\n') process.comm.pop_back();
      // Checked first, so the namespace and command line are read only for the few processes that
      // can be clients.
      if (process.comm != "dhclient" && process.comm != "dhcpcd" && process.comm != "udhcpc" &&
          process.comm != "systemd-network") {
        continue;
      }
      struct stat theirs {};
      // Inode and device together identify a namespace. A client in another one, such as a
      // container's, manages interfaces of its own even if their names are the same. A process
      // that has ended or cannot be examined is skipped too.
      if (stat((base + "/ns/net").c_str(), &theirs) != 0 || theirs.st_ino != ours.st_ino ||
          theirs.st_dev != ours.st_dev) {
        continue;
      }
      const auto line = readSmall(base + "/cmdline");
      // Arguments are separated by zero bytes: "udhcpc", "-i" and "eth1", each followed by one,
      // give three arguments. If the last has no zero byte, it runs to the end of the text. Empty
      // arguments are kept.
      for (std::size_t start = 0; start < line.size();) {
        auto end = line.find('\0', start);
        if (end == std::string::npos) end = line.size();
        process.argv.push_back(line.substr(start, end - start));
        start = end + 1;
      }
      if (auto client = clientOf(process, links)) result.push_back(std::move(*client));
    }
    closedir(proc);
    return result;
  }();
  return clients;
}

// Looks for an executable in the usual places once and remembers the answer for the life of the
// program.
bool udhcpcInstalled() {
  static const bool installed = [] {
    for (const char* path : {"/sbin/udhcpc", "/usr/sbin/udhcpc", "/bin/udhcpc", "/usr/bin/udhcpc"})
      if (access(path, X_OK) == 0) return true;
    return false;
  }();
  return installed;
}

std::optional<DhcpClient> dhcpClientOn(const KernelState& state, int ifindex) {
  const auto* link = state.link(ifindex);
  if (!link) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& each : state.links) names.push_back(each.name);
  // A client named for the interface counts before one that runs on every interface.
  std::optional<DhcpClient> everywhere;
  for (const auto& client : runningDhcpClients(names)) {
    if (std::find(client.interfaces.begin(), client.interfaces.end(), link->name) !=
        client.interfaces.end()) {
      return client.client;
    }
    if (!client.everyInterface) continue;
    if (client.client == DhcpClient::Networkd) {
      // systemd-networkd runs DHCP only where its configuration says, and keeps a lease file.
      struct stat info {};
      if (stat(("/run/systemd/netif/leases/" + std::to_string(ifindex)).c_str(), &info) == 0)
        everywhere = client.client;
    } else if (!everywhere) {
      everywhere = client.client;
    }
  }
  // networkd's own word, where this user cannot see its process's namespace.
  if (!everywhere) {
    if (const auto networkd = networkd::linkOf(ifindex);
        networkd && networkd->configured() && networkd->dhcp4Lease) {
      return DhcpClient::Networkd;
    }
  }
  return everywhere;
}

std::string clientName(DhcpClient client) {
  switch (client) {
    case DhcpClient::Dhclient:
      return "dhclient";
    case DhcpClient::Dhcpcd:
      return "dhcpcd";
    case DhcpClient::Udhcpc:
      return "udhcpc";
    case DhcpClient::Networkd:
      return "systemd-networkd";
  }
  return "a DHCP client";
}

std::string whatTheClientDoes(std::optional<DhcpClient> client, const std::string& interface,
                              std::uint32_t leaseSeconds) {
  const bool timed = leaseSeconds != 0xffffffffu;
  const std::string left = timed ? std::to_string(leaseSeconds) + " s" : std::string{};
  if (!client) {
    return "a DHCP client holds it and may take it back when it renews" +
           (timed ? " (the lease has " + left + " left)" : std::string{}) +
           ": stop that client for a lasting static configuration";
  }
  // What each client was seen to do, in a private namespace, after its interface was set
  // static under it.
  switch (*client) {
    case DhcpClient::Dhcpcd:
      return "dhcpcd runs on it and notices at once: within about 5 s it takes its lease back "
             "beside the static address and removes the default route set here; stop it "
             "(dhcpcd -x " +
             interface + ") for a static configuration";
    case DhcpClient::Dhclient:
      return "dhclient runs on it: at its next renewal (at half the lease time) it adds its "
             "address back beside the static one, and when the lease runs out" +
             (timed ? " (in " + left + ")" : std::string{}) +
             " it removes every IPv4 address of the interface; stop it (dhclient -x " + interface +
             ") for a lasting static configuration";
    case DhcpClient::Udhcpc:
      return "udhcpc runs on it: at its next renewal that is answered (within about one lease "
             "time) it replaces the static address with its lease, and the routes through the "
             "address go with it; stop it for a lasting static configuration";
    case DhcpClient::Networkd:
      // It renews without a word; once the lease runs out, and when it starts again, it sets
      // its lease again. On "networkctl reconfigure" it removes what it did not set itself.
      return "systemd-networkd runs DHCP on it: when the lease runs out" +
             (timed ? " (in " + left + ")" : std::string{}) +
             ", and when networkd starts again, it adds its address and routes back beside the "
             "static ones, and \"networkctl reconfigure " +
             interface +
             "\" takes the interface back at once, removing the static address and routes set "
             "here; leave the interface out of its .network file for a lasting static "
             "configuration";
  }
  return {};
}

}  // namespace netsh
