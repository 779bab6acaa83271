// Whether this process may change the network.
#pragma once

namespace netsh {

// True when the effective capabilities hold CAP_NET_ADMIN (as root normally has).
bool hasNetAdmin();

}  // namespace netsh
