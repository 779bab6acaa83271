// RunScript: runs one command line through a batch file in the current directory.
#pragma once

#include <string>
#include <string_view>

// Writes `command` (its exact bytes, no line end) into "setconfig.bat" when `forApply` is non-zero,
// else "getconfig.bat", runs it with /bin/sh in the current directory and waits for it. Returns 1
// when the batch process ran and exited with status 0, else 0. Runs of the same kind in other
// processes wait for each other (see BatchFile).
int RunScript(std::string command, int forApply);

// One of the two batch files, opened (created when missing) and locked exclusively for as long as
// the object lives, so that a batch file is never rewritten under another process's run, and a
// caller can hold it across a whole capture (number, dump, filing).
class BatchFile {
 public:
  // "setconfig.bat" when `forApply` is non-zero, else "getconfig.bat"; waits for the lock.
  explicit BatchFile(int forApply);
  ~BatchFile();
  BatchFile(const BatchFile&) = delete;
  BatchFile& operator=(const BatchFile&) = delete;

  // False when the file could not be opened or locked; run() then gives 0.
  bool ok() const { return fd_ >= 0; }

  // Replaces the file's content with `command` and runs it as RunScript does; 1 or 0 likewise.
  int run(std::string_view command);

 private:
  const char* name_;
  int fd_;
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
