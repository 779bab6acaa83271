// What this process may do: change the network, and read which files for its caller.
#pragma once

#include <string>

namespace netsh {

// True when the effective capabilities hold CAP_NET_ADMIN (as root normally has).
bool hasNetAdmin();

// The bytes of the script that the caller names, "-" for standard input. A path is opened with
// the file-system identity of the calling user (the real user; when the real user is root, the
// one that pkexec ran netsh for, from PKEXEC_UID), so that a privileged netsh never reads a file
// for someone who could not read it. Only a regular file is read,
// never waited on, and at most files::kReadLimit bytes. Throws files::Error with the reason.
std::string readScriptAsCaller(const std::string& path);

}  // namespace netsh
