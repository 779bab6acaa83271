// RunScript: runs one command line through a batch file in the current directory.
#pragma once

#include <string>

// Writes `command` (its exact bytes, no line end) into "setconfig.bat" when `forApply` is non-zero,
// else "getconfig.bat", runs it with /bin/sh in the current directory and waits for it. Returns 1
// when the batch process ran and exited with status 0, else 0.
int RunScript(std::string command, int forApply);

// The directory put first on the batch process's PATH, so that its "netsh" is ours: by default
// the directory of the running executable; empty when that cannot be found.
std::string netshDirectory();

// Points the runner at another directory's netsh (tests use a stand-in); empty restores the
// default.
void setNetshDirectory(std::string directory);
