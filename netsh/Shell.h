// SPDX-License-Identifier: GPL-3.0-or-later
// The network shell's command line: dump, exec, single commands and help.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace netsh {

// The help text printed by "netsh -h".
extern const char* const kUsage;

// Runs the words given after "netsh"; writes results to out and messages to err; returns the
// exit status (0 on success).
int runShell(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace netsh
