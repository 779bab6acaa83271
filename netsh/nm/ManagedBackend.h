// SPDX-License-Identifier: GPL-3.0-or-later
// The interfaces that NetworkManager manages as a backend of the transaction: read from the
// settings NetworkManager applied, changed through it.
#pragma once

#include <memory>

#include "../Backend.h"
#include "nm/Split.h"

namespace netsh::nm {

// A backend over the split's NetworkManager (which must be reachable). Its changes are let go
// (NetworkManager's checkpoint released) when it is destroyed without a rollback.
std::unique_ptr<netsh::Backend> makeManagedBackend(const Split& split);

}  // namespace netsh::nm
