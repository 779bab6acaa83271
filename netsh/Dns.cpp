// SPDX-License-Identifier: GPL-3.0-or-later
#include "Dns.h"

#include <algorithm>

#include "Parser.h"
#include "Resolver.h"

namespace netsh {

// Reads and replaces DNS servers by one of two ways, chosen by the source's stub flag: link by
// link through the resolver service, or by rewriting one machine-wide file. wouldChange() and
// apply() make the same comparison, so the first foretells the second. apply() remembers what it
// replaced, as the file's old and new text or as the links it changed, and undo() works from that
// memory, so both must be called on the same object. A lock taken ahead with lock() serves both
// calls; otherwise each takes its own for the file.
DnsSource DnsSource::current() {
  DnsSource result;
  result.path = resolverPath();
  result.stub = isStubLink(result.path);
  return result;
}

// The first of several equal servers keeps its place, since a resolver file's order is the order
// in which servers are tried.
std::vector<std::string> dumpableServers(const std::vector<std::string>& servers) {
  std::vector<std::string> result;
  for (const auto& server : servers) {
    if (isValidDnsServer(server) &&
        std::find(result.begin(), result.end(), server) == result.end()) {
      result.push_back(server);
    }
  }
  return result;
}

std::optional<DnsServers> readDnsServers(const DnsSource& source, const KernelState& state,
                                         std::string* error) {
  if (source.stub) return ResolverService::linkServers(error);
  const auto text = readFile(source.path, error, true);
  if (!text) return std::nullopt;
  DnsServers result;
  // With no links the result is an empty map, which is not the failure that no value stands for.
  for (const auto& link : state.links) result[link.name] = nameservers(*text);
  return result;
}

// Merges the lists without repeats: one interface with A, B and the next with B, C give A, B, C.
// An empty result is ambiguous, so *anyStatic tells an interface that wants no servers from none
// naming any.
std::vector<std::string> DnsChange::fileServers(bool* anyStatic) const {
  std::vector<std::string> servers;
  *anyStatic = false;
  for (const auto& interface : wanted_.interfaces) {
    if (!interface.dns || interface.dns->dhcp) continue;
    *anyStatic = true;
    for (const auto& server : interface.dns->servers) {
      if (std::find(servers.begin(), servers.end(), server) == servers.end()) {
        servers.push_back(server);
      }
    }
  }
  return servers;
}

// An interface on DHCP still counts when it gives search domains or options, because these go into
// the file too.
bool DnsChange::writesFile() const {
  return std::any_of(wanted_.interfaces.begin(), wanted_.interfaces.end(), [](const auto& i) {
    return i.dns && (!i.dns->dhcp || !i.dns->search.empty() || !i.dns->options.empty());
  });
}

std::string DnsChange::fileText(const std::string& old) const {
  bool anyStatic = false;
  const auto servers = fileServers(&anyStatic);
  // With no static interface the file's nameservers stay. With one whose list is empty the rewrite
  // still runs, with no servers.
  std::string text = anyStatic ? rewriteNameservers(old, servers) : old;
  // Search domains and options are machine-wide too: those that the interfaces give, in order,
  // replace the file's; when none gives any, the file's stay.
  std::vector<std::string> search;
  std::vector<std::string> options;
  const auto addNew = [](std::vector<std::string>& list, const std::string& item) {
    if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
  };
  for (const auto& interface : wanted_.interfaces) {
    if (!interface.dns) continue;
    for (const auto& domain : interface.dns->search) addNew(search, domain);
    for (const auto& option : interface.dns->options) addNew(options, option);
  }
  if (!search.empty()) text = rewriteList(text, "search", search);
  if (!options.empty()) text = rewriteList(text, "options", options);
  return text;
}

bool DnsChange::wouldChange() {
  std::string error;
  // If this reading fails, oldLinks_ stays unset, so apply() tries again and can report the reason
  // that is dropped here.
  if (source_.stub) {
    // Read once: apply() starts from the same servers.
    if (!oldLinks_ && !readService(&error)) return true;
    return std::any_of(wanted_.interfaces.begin(), wanted_.interfaces.end(), [&](const auto& i) {
      if (!i.dns) return false;
      // Back to DHCP: a change only where the servers were set by hand.
      if (i.dns->dhcp) return !fromManager(i.name);
      // Compares order as well as content: the same two servers swapped count as a change.
      return oldServers(i.name) != i.dns->servers;
    });
  }
  if (!writesFile()) return false;
  const auto old = readFile(source_.path, &error, true);
  return !old || fileText(*old) != *old;
}

// Calling it again while the lock is held does nothing and succeeds.
std::string DnsChange::lock(const std::function<bool()>& stop) {
  if (source_.stub || !writesFile() || lock_) return {};
  lock_.emplace(source_.path, kResolverLockSeconds, stop);
  auto error = lock_->error();
  // A failed lock is dropped at once, because a set lock_ is taken elsewhere to mean that the lock
  // is held.
  if (!error.empty()) lock_.reset();
  return error;
}

// `own` belongs to the caller so that the lock lasts until the caller returns; a local here would
// let go of it too early.
std::string DnsChange::ownLockUnlessHeld(std::optional<ResolverLock>& own) {
  if (lock_) return {};
  own.emplace(source_.path);
  return own->error();
}

std::string DnsChange::apply() {
  if (source_.stub) return applyService(wanted_);
  if (!writesFile()) return {};
  std::optional<ResolverLock> own;
  // Taken before the file is read: the new text is built from the old, so a write by another
  // holder of the lock in between would be lost.
  if (auto error = ownLockUnlessHeld(own); !error.empty()) return error;
  std::string error;
  const auto old = readFile(source_.path, &error, true);
  if (!old) return error;
  auto text = fileText(*old);
  // Nothing is written or remembered when the text already fits, so a later undo() finds nothing
  // to put back.
  if (text == *old) return {};
  error = replaceFile(source_.path, text);
  if (!error.empty()) return error;
  // Recorded only once the file is replaced; after a failed write undo() must not believe that the
  // new text is there.
  changed_ = true;
  oldText_ = *old;
  newText_ = std::move(text);
  return {};
}

std::string DnsChange::undo() {
  if (source_.stub) {
    undoService();
    return {};
  }
  if (!oldText_) return {};
  std::optional<ResolverLock> own;
  if (auto error = ownLockUnlessHeld(own); !error.empty()) return error;
  // Only what this exec wrote is put back: a file changed since by someone else stays theirs.
  std::string error;
  const auto now = readFile(source_.path, &error, true);
  if (!now) return error;
  if (*now != newText_) return {};
  error = replaceFile(source_.path, *oldText_);
  // The old text is forgotten only on success, so a failed undo() can be called again.
  if (error.empty()) oldText_.reset();
  return error;
}

// Must run before any link is changed: whose servers they were is judged from the servers found
// now, and both applyService and undoService rely on that first answer.
bool DnsChange::readService(std::string* error) {
  oldLinks_ = ResolverService::linkServers(error);
  if (!oldLinks_) return false;
  fromManager_.clear();
  for (const auto& [link, servers] : *oldLinks_) {
    if (serversFromManager(link, servers)) fromManager_.insert(link);
  }
  return true;
}

bool DnsChange::fromManager(const std::string& link) const {
  // A link that the service does not list counts as its manager's, so giving it to DHCP is no
  // change, and undoing a change to it reverts the link instead of setting an empty list.
  return !oldLinks_ || !oldLinks_->count(link) || fromManager_.count(link) > 0;
}

std::vector<std::string> DnsChange::oldServers(const std::string& link) const {
  if (!oldLinks_) return {};
  const auto it = oldLinks_->find(link);
  return it == oldLinks_->end() ? std::vector<std::string>{} : it->second;
}

// The reading that wouldChange() made is used again if there is one. Links are changed one by one,
// so a failure at the third puts back the first two before the error is returned.
std::string DnsChange::applyService(const NetConfig& config) {
  std::string error;
  if (!oldLinks_ && !readService(&error)) return "cannot read the DNS servers: " + error;
  for (const auto& interface : config.interfaces) {
    if (!interface.dns) continue;
    // What a link holds already is not touched: servers of its manager's stay its manager's.
    if (interface.dns->dhcp ? fromManager(interface.name)
                            : oldServers(interface.name) == interface.dns->servers) {
      continue;
    }
    // Given back, the link takes its manager's servers again (networkd gives them at once).
    error = interface.dns->dhcp
                ? ResolverService::revert(interface.name)
                : ResolverService::setServers(interface.name, interface.dns->servers);
    if (!error.empty()) {
      undoService();
      return "cannot set the DNS servers of " + quote(interface.name) + ": " + error;
    }
    // Added only after the call succeeded, so undoService visits just the links that were really
    // changed.
    changedLinks_.push_back(interface.name);
    changed_ = true;
  }
  return {};
}

void DnsChange::undoService() {
  if (!oldLinks_) return;
  for (const auto& name : changedLinks_) {
    // Servers that were the manager's go back to it, not pinned by hand.
    if (fromManager(name)) {
      ResolverService::revert(name);
    } else {
      ResolverService::setServers(name, oldServers(name));
    }
  }
  // Emptied so that a second undo does not touch the links again; oldLinks_ is kept as the state
  // before the first change.
  changedLinks_.clear();
}

}  // namespace netsh
