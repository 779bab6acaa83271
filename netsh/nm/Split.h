// SPDX-License-Identifier: GPL-3.0-or-later
// Which interfaces of a dump or a script go through NetworkManager and which go to the kernel:
// per interface, NetworkManager when it runs and manages that interface.
#pragma once

#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Model.h"
#include "nm/Daemon.h"

namespace netsh::nm {

class Split {
 public:
  // Asks NetworkManager, when it may run at all, which of the interfaces it manages. Where it
  // should run but cannot be reached, *error says why and every interface goes to the kernel.
  static Split of(const std::vector<std::string>& interfaces, std::string* error);

  // Whether the interface goes through NetworkManager: it runs it with a connection of its own.
  bool managed(const std::string& interface) const { return role(interface) == Role::Managed; }
  Role role(const std::string& interface) const {
    const auto it = roles_.find(interface);
    return it == roles_.end() ? Role::Unknown : it->second;
  }
  bool anyManaged() const { return managedCount_ != 0; }
  // Whether NetworkManager runs and answered.
  bool reachable() const { return backend_ != nullptr; }
  // Whether NetworkManager writes the resolver file, which netsh then never writes.
  bool ownsResolver() const { return ownsResolver_; }
  // Only when reachable().
  Daemon& daemon() const { return *backend_; }

 private:
  std::unique_ptr<Daemon> backend_;
  std::map<std::string, Role> roles_;
  std::size_t managedCount_ = 0;
  bool ownsResolver_ = false;
};

// Before a switch is planned (exec, a single command): where a netsh killed outright left a trial
// unanswered, its interfaces are put back first (Daemon::settleLeftTrials), each line said on err.
// Costs a directory listing where no trial was left (netsh connects to NetworkManager only then).
void settleLeftTrials(std::ostream& err);

// How long exec waits for NetworkManager to have activated the interfaces again.
inline constexpr int kActivationTimeoutSeconds = 30;

}  // namespace netsh::nm
