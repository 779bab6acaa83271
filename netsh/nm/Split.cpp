// SPDX-License-Identifier: GPL-3.0-or-later
#include "nm/Split.h"

#include <dirent.h>
#include <unistd.h>

#include <ostream>
#include <string_view>

namespace netsh::nm {

// Sorts interfaces by asking one Daemon for the role of each name. With no names, no runtime
// directory or no connection, roles_ stays empty, so managed() is false for every interface.
Split Split::of(const std::vector<std::string>& interfaces, std::string* error) {
  Split split;
  if (interfaces.empty() || !mayBeRunning()) return split;
  split.backend_ = connect(error);
  if (!split.backend_) return split;
  for (const auto& name : interfaces) {
    // A repeated name is asked about once, so eth0 listed twice raises managedCount_ by at most
    // one.
    if (split.roles_.count(name)) continue;
    const auto role = split.backend_->role(name);
    split.roles_[name] = role;
    if (role == Role::Managed) ++split.managedCount_;
  }
  // Asked even when no interface is managed, because the answer also limits DNS settings on kernel
  // interfaces.
  split.ownsResolver_ = split.backend_->runsResolver();
  return split;
}

namespace {

// Whether root's directory holds a record of a checkpoint that netsh made (see Client.cpp).
bool trialsMayBeLeft() {
  if (geteuid() != 0) return false;
  DIR* directory = opendir("/run/lanvane");
  if (!directory) return false;
  bool found = false;
  while (const dirent* entry = readdir(directory)) {
    if (std::string_view(entry->d_name).starts_with("nm-checkpoint-")) found = true;
  }
  closedir(directory);
  return found;
}

}  // namespace

void settleLeftTrials(std::ostream& err) {
  if (!trialsMayBeLeft() || !mayBeRunning()) return;
  std::string error;
  // This connection ends with the function; Split::of makes its own.
  const auto daemon = connect(&error);
  if (!daemon) return;  // the split that follows says why
  for (const auto& line : daemon->settleLeftTrials()) err << "netsh: " << line << "\n";
}

}  // namespace netsh::nm
