// SPDX-License-Identifier: GPL-3.0-or-later
// RunScript: runs one command line through a batch file in the current directory.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Launcher.h"

// Writes `command` (its exact bytes, no line end) into "setconfig.bat" when `forApply` is non-zero,
// else "getconfig.bat", in the current directory, runs it with /bin/sh and waits for it. Returns 1
// when the batch process ran and exited with status 0, else 0.
//
// The batch file is written as a new file renamed into place (a link in its place is replaced,
// never written through), and the shell reads the very file that was written, through the
// descriptor it was written with: a name that another user swaps or rewrites afterwards changes
// nothing about what runs.
int RunScript(std::string command, int forApply);

// How a batch process is run, beyond its command.
struct RunOptions {
  // An open directory that the batch process starts in; -1 for the current directory.
  int workingDirectory = -1;
  // A descriptor (holding a lock) that the batch process and every process it starts keep open,
  // so that the lock lasts until the last of them is gone even when the caller dies first.
  int heldLock = -1;
  // When set, receives the end of the batch process's standard error (at most
  // launch::kErrorTailLimit bytes, cut at a line start), which then does not reach ours.
  std::string* errorOutput = nullptr;
  // When set and the run fails for a reason that is not the batch process's own, receives it in
  // one line: the batch file that could not be written (its path and the cause), the shell that
  // could not be started, or the signal that ended it. Left empty when the batch process exited
  // with a failure of its own (its messages say why).
  std::string* failure = nullptr;
};

// RunScript with the surroundings given in `options`.
int RunScript(std::string command, int forApply, const RunOptions& options);

// The directory put first on the batch process's PATH, so that its "netsh" is ours. By default it
// is found from the running executable's own path (never from the environment): its private
// ../libexec/lanvane when that holds an executable netsh (an installed copy, also one under a
// DESTDIR), else the executable's own directory (build/bin/); empty when the executable's path
// cannot be read.
std::string netshDirectory();

// Runs the netsh of netshDirectory() (never one found on PATH) directly, without a shell or a
// batch file: `arguments` after its name, standard error kept, standard output into `output`
// (dropped when null); in `directory` (an open one; -1: ours), ended past `deadline`, or as soon
// as `giveUp` (asked at least every 100 ms) says so.
launch::Outcome RunNetsh(const std::vector<std::string>& arguments, std::string* output,
                         int directory = -1,
                         std::optional<std::chrono::steady_clock::time_point> deadline = {},
                         const std::function<bool()>& giveUp = nullptr);

// What RunNetsh printed when it succeeded. Throws Exception with netsh's own reason ("netsh
// ARGUMENTS failed: its last lines") when it failed, or with why it could not run.
std::string NetshOutput(const std::vector<std::string>& arguments);
// The same, ended as soon as `giveUp` (asked at least every 100 ms) says so: then nothing.
std::optional<std::string> NetshOutput(const std::vector<std::string>& arguments,
                                       const std::function<bool()>& giveUp);

// Points the runner at another directory's netsh (tests use a stand-in); empty restores the
// default.
void setNetshDirectory(std::string directory);
