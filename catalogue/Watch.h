// SPDX-License-Identifier: GPL-3.0-or-later
// What the configurations in effect depend on, watched without polling: a program that shows them
// sleeps until the machine or the catalogue changes.
#pragma once

#include <string>
#include <vector>

#include "platform/Files.h"

namespace status {

// Watches what the configurations in effect depend on, without polling: the machine's links,
// addresses, routes and rules (a netlink socket on the route groups), the resolver file
// (/etc/resolv.conf, or $NETSH_RESOLV_CONF as netsh reads it: inotify on its directory so that a
// replaced file or a changed symlink target is seen), and the catalogue directory (config/ under
// the working directory: config.ini written by another process, dumps added or removed).
class Watch {
 public:
  // Throws Exception (platform/SysUtils.h) when nothing at all can be watched.
  explicit Watch(std::string configDirectory = "config");
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // One descriptor (epoll) that becomes readable when something changed; for poll() or a
  // QSocketNotifier.
  int fd() const;

  struct Changes {
    bool machine = false;    // links, addresses, routes, rules, the resolver file
    bool catalogue = false;  // config/ or its files
    bool any() const { return machine || catalogue; }
  };
  // Reads every pending event without blocking, and says what changed since the last take().
  Changes take();

 private:
  // One inotify descriptor and the watches that lead to one path: the directory that holds it
  // (or, while that is missing, the nearest one there is, for the next step of the way), and,
  // for the resolver file, each link on the way to the file and the file itself.
  struct PathWatch {
    files::UniqueFd inotify;
    struct Entry {
      int wd = -1;
      std::string name;  // the name looked for in that directory; empty: any event (the file)
      unsigned mask = 0;
      bool ancestor = false;  // a directory above a missing one, for the next step only
    };
    std::vector<Entry> entries;
  };

  // (Re)makes the watches for the resolver file, following its symbolic links.
  void watchResolver();
  // (Re)makes the watches for the catalogue directory and the directory that holds it.
  void watchCatalogue();
  // Reads the netlink socket dry; true when anything came (or was lost).
  bool drainNetlink();
  struct Drained {
    bool changed = false;   // an event concerned the path
    bool rebuild = false;   // a step on the way to it appeared or went
    bool ancestor = false;  // a directory appeared above a missing one
  };
  // Reads an inotify descriptor dry.
  static Drained drainInotify(PathWatch& watch);
  // Reads it dry and follows the path (`rewatch`) as long as steps on its way move; true when
  // anything concerned the path.
  bool drainAndFollow(PathWatch& watch, const std::string& path, void (Watch::*rewatch)());
  // Drops the watches of `watch` (the descriptor stays).
  static void clear(PathWatch& watch);
  // Watches the directory that holds `path` for its name, or the nearest existing ancestor for
  // the next component; false when the directory itself is there (so `path` may be looked at).
  static bool watchName(PathWatch& watch, const std::string& path, unsigned mask,
                        bool ancestor = false);

  std::string resolverPath_;
  std::string configDirectory_;  // absolute
  files::UniqueFd epoll_;
  files::UniqueFd netlink_;
  PathWatch resolver_;
  PathWatch catalogue_;
};

}  // namespace status
