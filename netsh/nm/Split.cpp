// SPDX-License-Identifier: GPL-3.0-or-later
#include "nm/Split.h"

namespace netsh::nm {

// Asks the daemon once per distinct name, then about the resolver file; with no names or no
// connection it returns early with no roles, so managed() is false throughout.
Split Split::of(const std::vector<std::string>& interfaces, std::string* error) {
  Split split;
  if (interfaces.empty() || !mayBeRunning()) return split;
  split.backend_ = connect(error);
  if (!split.backend_) return split;
  for (const auto& name : interfaces) {
    if (split.roles_.count(name)) continue;
    const auto role = split.backend_->role(name);
    split.roles_[name] = role;
    if (role == Role::Managed) ++split.managedCount_;
  }
  split.ownsResolver_ = split.backend_->runsResolver();
  return split;
}

}  // namespace netsh::nm
