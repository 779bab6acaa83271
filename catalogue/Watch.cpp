// SPDX-License-Identifier: GPL-3.0-or-later
#include "catalogue/Watch.h"

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "Resolver.h"
#include "platform/SysUtils.h"

namespace status {
namespace {

// A name appearing or going in a directory, or the directory itself going.
constexpr unsigned kNameEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
// A file written (in place, or closed after writing) or going away.
constexpr unsigned kFileEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
// The catalogue directory: its files written, added, removed or renamed, and itself going.
constexpr unsigned kDirectoryEvents = kNameEvents | IN_MODIFY | IN_CLOSE_WRITE;
// Symbolic links followed on the way to the resolver file, at most (as the kernel does).
constexpr int kMaxLinks = 40;

std::pair<std::string, std::string> splitPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string absolute(const std::string& path) {
  if (path.starts_with('/')) return withoutTrailingSlashes(path);
  const std::string here = GetCurrentDir();
  return withoutTrailingSlashes((here == "/" ? "" : here) + "/" + path);
}

// Whether one link message is a wireless extensions event (scans and the like, which change no
// setting but come through the link group).
bool isWirelessEvent(const nlmsghdr* message) {
  if (message->nlmsg_type != RTM_NEWLINK) return false;
  const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(message));
  int length = static_cast<int>(message->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof *info));
  for (const rtattr* attribute = IFLA_RTA(info); RTA_OK(attribute, length);
       attribute = RTA_NEXT(attribute, length)) {
    if (attribute->rta_type == IFLA_WIRELESS) return true;
  }
  return false;
}

// Whether a datagram from the route groups tells of anything but wireless events.
bool changesSettings(const char* bytes, ssize_t size) {
  int length = static_cast<int>(size);
  for (auto* message = reinterpret_cast<const nlmsghdr*>(bytes); NLMSG_OK(message, length);
       message = NLMSG_NEXT(message, length)) {
    if (message->nlmsg_type == NLMSG_NOOP || message->nlmsg_type == NLMSG_DONE) continue;
    if (!isWirelessEvent(message)) return true;
  }
  return false;
}

files::UniqueFd routeSocket() {
  files::UniqueFd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return fd;
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups =
      RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return files::UniqueFd();
  }
  // The rule groups lie beyond the old 32-bit mask's names.
  for (const int group : {RTNLGRP_IPV4_RULE, RTNLGRP_IPV6_RULE}) {
    setsockopt(fd.get(), SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group);
  }
  return fd;
}

}  // namespace

Watch::Watch(std::string configDirectory)
    : resolverPath_(absolute(netsh::resolverPath())),
      configDirectory_(absolute(configDirectory)),
      epoll_(epoll_create1(EPOLL_CLOEXEC)),
      netlink_(routeSocket()),
      resolver_{files::UniqueFd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), {}},
      catalogue_{files::UniqueFd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), {}} {
  if (!epoll_) throw Exception(std::string("cannot watch for changes: ") + std::strerror(errno));
  if (resolver_.inotify) watchResolver();
  if (catalogue_.inotify) watchCatalogue();
  bool any = false;
  for (const int fd : {netlink_.get(), resolver_.inotify.get(), catalogue_.inotify.get()}) {
    if (fd < 0) continue;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) == 0) any = true;
  }
  if (!any) {
    throw Exception(std::string("cannot watch the network or the catalogue: ") +
                    std::strerror(errno));
  }
}

Watch::~Watch() = default;

int Watch::fd() const {
  return epoll_.get();
}

Watch::Changes Watch::take() {
  Changes changes;
  if (netlink_) changes.machine = drainNetlink();
  changes.machine =
      drainAndFollow(resolver_, resolverPath_, &Watch::watchResolver) || changes.machine;
  changes.catalogue = drainAndFollow(catalogue_, configDirectory_, &Watch::watchCatalogue);
  return changes;
}

bool Watch::drainAndFollow(PathWatch& watch, const std::string& path, void (Watch::*rewatch)()) {
  if (!watch.inotify) return false;
  bool changed = false;
  // A step on the way to the path made or removed moves the watches; what comes meanwhile is
  // read with the new ones in place (the old ones' last events name descriptors no longer
  // listed, and are passed over). Bounded: a path that keeps changing is followed further at the
  // next take().
  for (int round = 0; round < 4; ++round) {
    const Drained drained = drainInotify(watch);
    changed = changed || drained.changed;
    if (!drained.rebuild) break;
    (this->*rewatch)();
    // A directory on the way appeared: the path may have come with it, too soon to be seen.
    struct stat info {};
    changed = changed || (drained.ancestor && stat(path.c_str(), &info) == 0);
  }
  return changed;
}

bool Watch::drainNetlink() {
  bool changed = false;
  alignas(nlmsghdr) std::array<char, 32768> buffer;
  for (;;) {
    const ssize_t got = recv(netlink_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got > 0) {
      changed = changed || changesSettings(buffer.data(), got);
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else if (got < 0 && errno == ENOBUFS) {
      changed = true;  // events were lost: anything may have changed
    } else {
      return changed;  // EAGAIN: read dry
    }
  }
}

void Watch::clear(PathWatch& watch) {
  for (const auto& entry : watch.entries) inotify_rm_watch(watch.inotify.get(), entry.wd);
  watch.entries.clear();
}

bool Watch::watchName(PathWatch& watch, const std::string& path, unsigned mask, bool ancestor) {
  if (path == "/") return false;
  const auto [directory, name] = splitPath(path);
  const int wd = inotify_add_watch(watch.inotify.get(), directory.c_str(),
                                   mask | IN_ONLYDIR | IN_MASK_ADD | IN_DELETE_SELF | IN_MOVE_SELF);
  if (wd >= 0) {
    watch.entries.push_back({wd, name, mask, ancestor});
    return false;
  }
  // Not there yet: the nearest directory that is tells when the next step appears.
  if (errno == ENOENT || errno == ENOTDIR) watchName(watch, directory, kNameEvents, true);
  return true;
}

void Watch::watchResolver() {
  // An event may already be queued for the watches dropped: it names a descriptor no longer
  // listed, and is passed over.
  clear(resolver_);
  std::string path = resolverPath_;
  for (int links = 0; links <= kMaxLinks; ++links) {
    // Its directory: the file written, replaced, removed or made a link elsewhere.
    if (watchName(resolver_, path, kNameEvents | IN_CLOSE_WRITE | IN_MODIFY)) return;
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) return;
    if (!S_ISLNK(info.st_mode)) {
      // The file itself too: a file bound over it (a bind mount) reports its writes only here.
      const int wd = inotify_add_watch(resolver_.inotify.get(), path.c_str(), kFileEvents);
      if (wd >= 0) resolver_.entries.push_back({wd, "", kFileEvents, false});
      return;
    }
    std::string target(static_cast<size_t>(info.st_size > 0 ? info.st_size : 4096) + 1, '\0');
    const ssize_t length = readlink(path.c_str(), target.data(), target.size());
    if (length < 0 || static_cast<size_t>(length) >= target.size()) return;
    target.resize(static_cast<size_t>(length));
    if (!target.starts_with('/')) {
      const std::string directory = splitPath(path).first;
      target = (directory == "/" ? "" : directory) + "/" + target;
    }
    path = withoutTrailingSlashes(target);
  }
}

void Watch::watchCatalogue() {
  clear(catalogue_);
  // The directory that holds it, for the catalogue directory made, removed or renamed.
  if (watchName(catalogue_, configDirectory_, kNameEvents)) return;
  const int wd = inotify_add_watch(catalogue_.inotify.get(), configDirectory_.c_str(),
                                   kDirectoryEvents | IN_ONLYDIR);
  if (wd >= 0) catalogue_.entries.push_back({wd, "", kDirectoryEvents, false});
}

Watch::Drained Watch::drainInotify(PathWatch& watch) {
  Drained drained;
  alignas(inotify_event) std::array<char, 16384> buffer;
  for (;;) {
    const ssize_t got = read(watch.inotify.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return drained;
    for (ssize_t offset = 0; offset < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) {
        drained.changed = drained.rebuild = true;
        continue;
      }
      const std::string_view name = event->len ? std::string_view(event->name) : "";
      // A watched directory or file going counts for every path that passes through it.
      const bool self = event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED);
      for (const auto& entry : watch.entries) {
        if (entry.wd != event->wd) continue;
        if (!self && !(event->mask & entry.mask)) continue;
        if (entry.name.empty()) {
          // The file, or the catalogue directory and anything in it.
          drained.changed = true;
          drained.rebuild = drained.rebuild || self;
        } else if (self || name == entry.name) {
          // A step on the way appeared or went (or was written, for the last step).
          drained.changed = drained.changed || !entry.ancestor;
          drained.ancestor = drained.ancestor || entry.ancestor;
          drained.rebuild = drained.rebuild || self || (event->mask & kNameEvents);
        }
      }
    }
  }
}

}  // namespace status
