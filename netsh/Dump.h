// SPDX-License-Identifier: GPL-3.0-or-later
// The dump: a script in the network shell's "interface ip" syntax that recreates a configuration.
#pragma once

#include <string>

#include "Model.h"

namespace netsh {

// Prints the configuration as a script, in the order given (interfaceFromState gives a canonical
// one, so the same state always prints the same bytes). DNS lines appear for interfaces whose
// `dns` is set.
std::string formatDump(const NetConfig& config);

}  // namespace netsh
