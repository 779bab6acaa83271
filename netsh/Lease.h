// SPDX-License-Identifier: GPL-3.0-or-later
// What a DHCP client owns on an interface that the kernel runs, so that a dump leaves it to the
// client instead of pinning the network it was taken on.
#pragma once

#include <functional>
#include <string>

#include "Model.h"
#include "State.h"

namespace netsh {

// For each interface (but those `skip` names) that holds a DHCP lease (dhcp4, read without the
// client's addresses and routes): gives it "set dns source=dhcp". Returns whether any interface
// holds a lease (the resolver file's servers are then the client's too, and not to be pinned).
bool leaveToDhcpClients(NetConfig& config, const KernelState& state,
                        const std::function<bool(const std::string&)>& skip);

}  // namespace netsh
