// SPDX-License-Identifier: GPL-3.0-or-later
// The DNS step: reading the servers that each interface has, and writing the servers that a
// configuration names, to the resolver file or through the resolver service, with a way back.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Model.h"
#include "Resolver.h"
#include "State.h"

namespace netsh {

using DnsServers = std::map<std::string, std::vector<std::string>>;

// Where the resolver's servers live: the file, or the resolver service behind its stub.
struct DnsSource {
  std::string path;
  bool stub = false;

  // The resolver file of this run and whether it links to the service's stub.
  static DnsSource current();
};

// The servers that a dump can list: addresses only, each once. A line that is no address is
// useless to the resolver, and a repeated server would be refused when the dump is applied.
std::vector<std::string> dumpableServers(const std::vector<std::string>& servers);

// The servers of every link now: per link from the resolver service, or the file's servers
// for each link (the file is machine-wide). Nothing, with the reason in *error, when unreadable.
std::optional<DnsServers> readDnsServers(const DnsSource& source, const KernelState& state,
                                         std::string* error);

// Writes the DNS servers of a configuration, remembering what it replaced so that a later
// failure can put it back.
class DnsChange {
 public:
  // `wanted` names the servers: with the file, every interface's, in order (an interface that is
  // not present may still give some, the file being machine-wide); with the service, per
  // interface.
  DnsChange(DnsSource source, NetConfig wanted)
      : source_(std::move(source)), wanted_(std::move(wanted)) {}

  // Whether apply() would change anything: the file's nameserver lines, or a link's servers
  // (a link given back to DHCP changes where its servers were set by hand, see
  // serversFromManager). True when what is there cannot be read, so that apply() says why.
  bool wouldChange();
  // Where the servers go.
  bool stub() const { return source_.stub; }
  const std::string& path() const { return source_.path; }
  // Takes the resolver file's lock ahead of a transaction's first change, when this change
  // writes the file, waiting a bounded time; an error text, empty when held or not needed.
  std::string lock(const std::function<bool()>& stop);
  // Lets go of it; apply() and undo() take it themselves when it is not held.
  void unlock() { lock_.reset(); }
  // Writes the servers; an error text, empty on success (on failure nothing is changed).
  std::string apply();
  // Puts back what apply() changed; an error text, empty when everything is back.
  std::string undo();
  // Whether apply() changed anything, even what it put back itself when it failed half-way or
  // what undo() put back since.
  bool changedAnything() const { return changed_; }

 private:
  std::string applyService(const NetConfig& config);
  // Reads the service's servers of every link and which of them are their manager's; false,
  // with the reason, when they cannot be read.
  bool readService(std::string* error);
  // Takes the file's lock into `own` unless the transaction holds it; an error text.
  std::string ownLockUnlessHeld(std::optional<ResolverLock>& own);
  // The servers of the file, in order, and whether any interface names static ones.
  std::vector<std::string> fileServers(bool* anyStatic) const;
  // Whether the interfaces give the file anything: static servers, search domains or options
  // (else it is left alone).
  bool writesFile() const;
  // The file's text with the servers, search domains and options that the interfaces give.
  std::string fileText(const std::string& old) const;
  void undoService();
  // Whether the service's servers of the link were its manager's before apply(); a link the
  // service does not list has none of its own.
  bool fromManager(const std::string& link) const;
  // The link's servers before apply().
  std::vector<std::string> oldServers(const std::string& link) const;

  DnsSource source_;
  NetConfig wanted_;
  std::optional<ResolverLock> lock_;
  std::optional<std::string> oldText_;  // the file before apply() wrote it
  std::string newText_;
  std::optional<DnsServers> oldLinks_;  // the service's servers before apply()
  std::set<std::string> fromManager_;   // the links of oldLinks_ whose servers were their manager's
  std::vector<std::string> changedLinks_;
  bool changed_ = false;
};

}  // namespace netsh
