// RunScript: runs one command line through a batch file in the current directory.
#pragma once

#include <spawn.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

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
  // When set, receives the end of the batch process's standard error (at most kErrorOutputLimit
  // bytes, cut at a line start), which then does not reach ours.
  std::string* errorOutput = nullptr;
};

constexpr size_t kErrorOutputLimit = 4096;

// Appends `more` to `kept` and keeps only its last kErrorOutputLimit bytes, starting at a line
// when it had to cut.
void appendBounded(std::string& kept, std::string_view more);

// RunScript with the surroundings given in `options`.
int RunScript(std::string command, int forApply, const RunOptions& options);

// posix_spawn's file actions and attributes for one start of a child, made and destroyed together.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;

  SpawnSetup();
  ~SpawnSetup();
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // The child starts with no signal blocked and SIGPIPE, and `alsoDefault`, back to their default
  // (the parent may block or ignore them); false on any failure.
  bool cleanSignals(std::initializer_list<int> alsoDefault = {});
  // cleanSignals, and no terminal input: standard input from /dev/null.
  bool prepare();
};

// The directory put first on the batch process's PATH, so that its "netsh" is ours. By default it
// is found from the running executable's own path (never from the environment): its private
// ../libexec/lanvane when that holds an executable netsh (an installed copy, also one under a
// DESTDIR), else the executable's own directory (build/bin/); empty when the executable's path
// cannot be read.
std::string netshDirectory();

// Points the runner at another directory's netsh (tests use a stand-in); empty restores the
// default.
void setNetshDirectory(std::string directory);
