// SPDX-License-Identifier: GPL-3.0-or-later
// What this process may do: change the network, and read which files for its caller; and
// getting the right to change it when it may not.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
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

// Whom a root netsh runs for: "pkexec" when pkexec started it for another user (PKEXEC_UID),
// "sudo" when sudo did (SUDO_UID) and it is the installed netsh (.../libexec/lanvane/netsh);
// nothing otherwise. Such a netsh reads its script from standard input only, never by name.
std::optional<std::string> runsForAnotherUser();

// Drops every capability but what a change needs (CAP_NET_ADMIN; CAP_CHOWN, which gives a new
// resolver file its old owner), from the bounding set too, so that no program started later
// (resolvectl) gets the others back. An error text, empty on success.
std::string keepOnlyWhatAChangeNeeds();

// pkexec's path, or empty when it is not installed.
std::string pkexecPath();

// The polkit action that pkexec asks about when it runs netsh (packaging/polkit).
inline constexpr const char* kExecAction = "org.lanvane.netsh.exec";

// pkcheck's path, or empty when it is not installed.
std::string pkcheckPath();

// polkit's word on kExecAction for this process, asked without letting it ask anybody
// ("pkcheck --action-id ACTION --process PID"): Yes, Challenge when it would ask for a password
// (pkcheck's status 2: authentication is needed, which only interaction could give), No when it
// refuses (status 1), Unknown when it cannot be asked (no pkcheck, no polkitd, an error, no answer
// within kPolkitAnswerSeconds), with pkcheck's last line or why in `detail`. pkcheck's output is
// read, never passed on. `pkcheck` is the program that answers (tests give a stand-in).
enum class PolkitAnswer : std::uint8_t { Yes, Challenge, No, Unknown };
struct PolkitVerdict {
  PolkitAnswer answer = PolkitAnswer::Unknown;
  std::string detail;
};
inline constexpr int kPolkitAnswerSeconds = 10;
PolkitVerdict askPolkit(const std::string& pkcheck = pkcheckPath());

// Runs "pkexec --keep-cwd NETSH exec -" (NETSH: this executable's absolute path) with the
// script on standard input, from a file opened here, as the calling user, so that the
// privileged side never opens a path the user chose. Returns netsh's exit status; when polkit
// refuses, or no agent can ask, or pkexec is missing, says so in one line on err and returns 1.
// With `trial`, runs "exec --try SECONDS -" instead: the script goes first, framed with its
// length, and then our standard input is passed on as the answer until the privileged netsh has
// taken it. The privileged side holds the way back; should this process die, its input ends and
// the previous configuration comes back.
// `pkexec` is the program that runs netsh privileged (tests give a stand-in).
int execPrivileged(const std::string& file, std::optional<int> trial, std::ostream& err,
                   const std::string& pkexec = pkexecPath());

}  // namespace netsh
