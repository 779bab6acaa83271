// SPDX-License-Identifier: GPL-3.0-or-later
// The resolver file (/etc/resolv.conf): reading its servers, rewriting only its nameserver
// lines, replacing it atomically; and the resolver service whose stub (127.0.0.53) it may link to.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Files.h"

namespace netsh {

// The resolver file's path: $NETSH_RESOLV_CONF when set and not empty, else /etc/resolv.conf.
std::string resolverPath();

// The servers of the "nameserver" lines, in order.
std::vector<std::string> nameservers(std::string_view text);

// The text with its nameserver lines given the servers in order, each in the place of an old
// one; servers beyond the old lines follow the last of them (or the end), old lines beyond the
// servers go. Every other line is kept as it was, where it was.
std::string rewriteNameservers(std::string_view text, const std::vector<std::string>& servers);

// The search domains of the file (its last "search" or "domain" line) and its options (every
// "options" line's), in order.
std::vector<std::string> searchDomains(std::string_view text);
std::vector<std::string> resolverOptions(std::string_view text);

// The text with the lines of a keyword ("search", which "domain" lines count as, or "options")
// made one line of the words, in the place of the first; none when there are no words. Every
// other line is kept as it was.
std::string rewriteList(std::string_view text, std::string_view keyword,
                        const std::vector<std::string>& words);

// Whether the file is a symbolic link whose servers are the resolver service's stub.
bool isStubLink(const std::string& path);

// Replaces the file's content through a new file beside it, renamed over it, with the old
// file's mode and owner. A symbolic link is followed to the file it names, which is replaced in
// its own directory, so the link stays. A file that is a mount point of its own is rewritten in
// place, never truncated first. Returns an error text, empty on success.
std::string replaceFile(const std::string& path, std::string_view content);

// How long exec waits for another exec to be done with the resolver file.
inline constexpr int kResolverLockSeconds = 10;

// An exclusive lock (flock) that execs share while they read, rewrite and replace the resolver
// file, so that two execs at once never lose an update. A netsh running as root locks a file of
// its own, /run/lanvane/resolver.lock, in a directory only root may open (no other user can
// take that lock and stall a switch); others lock the directory of the file the path names.
// Waits at most `seconds`, and gives up at once when `stop` says so.
class ResolverLock {
 public:
  explicit ResolverLock(const std::string& path, int seconds = kResolverLockSeconds,
                        const std::function<bool()>& stop = {});
  // Why the lock could not be taken; empty when it is held.
  const std::string& error() const { return error_; }

 private:
  files::UniqueFd fd_;
  std::string error_;
};

// Reads a whole regular file (links followed, at most 16 MiB); nothing (with the reason in
// *error) when it cannot be read. A missing file reads as empty when missingIsEmpty.
std::optional<std::string> readFile(const std::string& path, std::string* error,
                                    bool missingIsEmpty = false);

// The resolver service's control program, talked to when the resolver file is its stub.
class ResolverService {
 public:
  // The program's path, or empty when it is not installed.
  static std::string program();
  // The servers of every link as the service reports them ("Link 2 (eth0): a b"), by name.
  static std::optional<std::map<std::string, std::vector<std::string>>> linkServers(
      std::string* error);
  // Sets a link's servers (an empty list clears them); error text, empty on success.
  static std::string setServers(const std::string& link, const std::vector<std::string>& servers);
  // Gives a link back to its network manager's servers (DHCP); error text, empty on success.
  static std::string revert(const std::string& link);
};

// Whether the servers that the service holds for a link are its manager's, not set by hand
// ("resolvectl dns"). On a link that systemd-networkd runs (`linkState`, its state file of the
// link, names a .network file) they are when they are exactly those of its DHCP lease (`lease`,
// the lease file that the state file names; a hand-set list, even an empty one, shows only
// there: networkd's state file lists whatever the link holds). On any other link the service
// holds servers only where someone set them over its bus, so they are its manager's when there
// are none.
bool serversFromManager(const std::vector<std::string>& servers,
                        const std::optional<std::string>& linkState,
                        const std::optional<std::string>& lease);

// The same for a link of this network namespace by name, from networkd's files under
// /run/systemd/netif.
bool serversFromManager(const std::string& link, const std::vector<std::string>& servers);

}  // namespace netsh
