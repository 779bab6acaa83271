// SPDX-License-Identifier: GPL-3.0-or-later
// The four things done with a configuration: capture, apply, locate (for viewing), delete.
//
// A record's fileName comes from the catalogue file, which people edit by hand. Only a bare file
// name (see isBareFileName) is ever put on a command line or used as a path: ApplyConfig and
// DumpFilePath throw Exception "Refusing dump file name ..." for any other, so the window's
// exception display shows why, and DeleteConfig then removes the catalogue entries only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "catalogue/Catalogue.h"
#include "platform/Files.h"

// Files on disk: config/ is opened once per action without following a link, and every file
// operation of the action is made relative to it. A capture's dump lands in a private staging
// directory first and is renamed into config/ only after the network shell succeeded; capture and
// delete each leave the catalogue and the dumps complete even when killed part-way (the next
// capture or delete settles what a killed one left).

// Why a capture or a switch failed, beyond what the network shell said: `failure`, when given,
// receives one line for a failure that is not the network shell's own (a directory or file that
// could not be used, named with the cause; a batch process that could not start or was ended by
// a signal), and is left empty when the network shell itself failed (its messages say why).

// Dumps the current network configuration into config/netconfig<n>.txt and files it under `title`.
// After the batch succeeded, "netsh interface ip show fingerprint" is run (without a batch) and
// its "# fingerprint" lines are appended to the dump: what identifies the networks the machine
// was on (see netsh/Fingerprint.h). A fingerprint that cannot be read leaves the dump as the
// batch wrote it and never fails the capture.
// Returns null when the capture failed (nothing filed, no dump left behind); `netshErrors`, when
// given, then holds the end of the network shell's standard error.
std::unique_ptr<_NetConfig> CaptureConfig(TIniFile& iniFile, const std::string& title,
                                          std::string* netshErrors = nullptr,
                                          std::string* failure = nullptr);

// Runs the configuration's dump through the network shell; true on success. `netshErrors`, when
// given, receives the end of the network shell's standard error (its reason, or its warnings).
// Throws Exception when the record's fileName is not a bare file name or names a link.
bool ApplyConfig(const _NetConfig& config, std::string* netshErrors = nullptr,
                 std::string* failure = nullptr);

// Checks the configuration's fileName as ApplyConfig does (Exception when refused) and takes the
// lock that makes switches one at a time; the lock is held while the result stays open (invalid
// when config/ is missing or read-only: nothing to lock, the switch then fails on its own).
files::UniqueFd LockForSwitch(const _NetConfig& config);

// The full path of the configuration's dump file. Throws Exception when the record's fileName is
// not a bare file name.
std::string DumpFilePath(const _NetConfig& config);

// The bytes of the configuration's dump. Throws EFOpenError "Cannot open file <path>" when it is
// missing or unreadable, with the reason appended when it is a link, not a regular file or larger
// than 16 MiB; Exception for a fileName that is not bare.
std::string ReadDump(const _NetConfig& config);

// Removes the configuration from the catalogue and its dump file from the disk; a fileName that is
// not a bare file name leaves every file but the catalogue untouched.
void DeleteConfig(TIniFile& iniFile, const _NetConfig& config);

// True when `fileName` is safe to use as a name inside config/, on a shell command line and in
// file operations: not empty, made only of ASCII letters, digits, ".", "_", "-" and bytes from
// 0x80 up (code page 936 characters whose trail byte is one of those), and not starting with "."
// or "-". Separators, blanks, shell and control characters are refused.
bool isBareFileName(std::string_view fileName);

// True when this process runs with privileges that others do not have: as root, set-user-ID or
// set-group-ID, or with any effective capability.
bool runsPrivileged();

// Refuses (Exception, one line naming the directory and why) to work privileged in a current
// directory, or with a config/, that other users can write: they could then choose what a
// privileged Lanvane runs or overwrites. Unprivileged, it does nothing.
void requireSafeWorkingDirectory();

// Whether switching to the configuration now would ask anybody, by the question the switch itself
// asks: the network shell plans the switch as it would make it ("netsh exec --plan
// config/FILE", see netsh(8)), so that only what really changes counts (an unmanaged interface
// that already holds its configuration needs no privilege), and answers for the part that
// changes: nothing to change, or NetworkManager's permission for its own interfaces, or polkit's
// for the pkexec that the kernel's part needs (never asking, never changing anything).
//   Nobody    a switch now asks nobody (an automatic switch may be made);
//   Password  NetworkManager or polkit would ask for a password;
//   Refused   NetworkManager or polkit would refuse;
//   Unknown   no answer: polkit or NetworkManager could not be asked, the dump is refused (as
//             the switch would refuse it), its file name is not bare or names a link, or the
//             network shell failed or took longer than 30 s.
// `why`, when given, receives the reason in one line (the network shell's words, which name who
// would ask or refuse). Throws nothing. It waits for the network shell (usually tens of
// milliseconds; polkit's answer may take longer): call it off the window's thread. `giveUp`,
// when given, is asked at least every 100 ms while it waits, and true ends the network shell
// (Unknown).
enum class Asking { Nobody, Password, Refused, Unknown };
Asking SwitchAsks(const _NetConfig& config, std::string* why = nullptr,
                  const std::function<bool()>& giveUp = nullptr);

// Whether a switch holds the switch lock (config/.lanvane) now: ours, or another program's such
// as lanvanectl's. Never waits.
bool SwitchRunning();
