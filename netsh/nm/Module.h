// SPDX-License-Identifier: GPL-3.0-or-later
// The entry point of the NetworkManager module (netsh-nm.so), shared by the loader and the module.
#pragma once

#include <string>

#include "nm/Daemon.h"

namespace netsh::nm {

inline constexpr const char* kModuleFile = "netsh-nm.so";
inline constexpr const char* kConnectSymbol = "netsh_nm_connect";

// A new Daemon when NetworkManager owns its name on the system bus; nullptr otherwise, with
// *error set when something failed rather than NetworkManager being absent. Throws nothing.
using ConnectFunction = Daemon* (*)(std::string* error);

}  // namespace netsh::nm
