// Whether this process may change the network, and getting the right to when it may not.
#pragma once

#include <iosfwd>
#include <string>

namespace netsh {

// True when the effective capabilities hold CAP_NET_ADMIN (as root normally has).
bool hasNetAdmin();

// pkexec's path, or empty when it is not installed.
std::string pkexecPath();

// Runs "pkexec --keep-cwd NETSH exec -" (NETSH: this executable's absolute path) with the
// script on standard input, from a file opened here, as the calling user, so that the
// privileged side never opens a path the user chose. Returns netsh's exit status; when polkit
// refuses, or no agent can ask, or pkexec is missing, says so in one line on err and returns 1.
int execPrivileged(const std::string& file, std::ostream& err);

}  // namespace netsh
