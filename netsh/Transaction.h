// Applying a checked configuration all or nothing: each interface through its backend, then
// DNS; a refusal, a change the kernel did not keep or a termination signal puts everything back.
#pragma once

#include <functional>
#include <iosfwd>

#include "Backend.h"
#include "Dns.h"
#include "Model.h"

namespace netsh {

// Applies the configuration: the interfaces through the backend that `choose` gives each (the
// same backend gets all of its interfaces at once), then the DNS servers. Termination signals
// are held meanwhile and checked between steps, after DNS too. On failure it reports the
// reason at its script line, puts everything back and says whether that worked. Returns the
// exit status.
int applyConfig(const NetConfig& config,
                const std::function<Backend&(const InterfaceConfig&)>& choose, DnsChange& dns,
                std::ostream& err);

}  // namespace netsh
