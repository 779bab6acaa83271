// SPDX-License-Identifier: GPL-3.0-or-later
#include "Watchdog.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "Resolver.h"
#include "TrialWords.h"
#include "platform/Files.h"

namespace netsh {
namespace {

// Splits a trial between two processes joined by a pipe. The constructor reads the resolver text
// and forks; the child blocks in watch() while the parent keeps only the write end. One kDismissed
// byte from dismiss() makes the child exit quietly, whereas end of file makes it restore the
// snapshot, then the resolver file. The destructor also dismisses, so ordinary unwinding restores
// nothing.
constexpr char kDismissed = 'd';

void say(int fd, const std::string& line) {
  files::writeAll(fd, line + "\n");
}

// The watchdog itself: waits for a word on `pipe`; without one, puts everything back.
[[noreturn]] void watch(int pipe, const Kernel::Snapshot& snapshot, const std::string& resolver,
                        const std::optional<std::string>& resolverText) {
  char word = 0;
  ssize_t got;
  while ((got = read(pipe, &word, 1)) < 0 && errno == EINTR) {
  }
  // At end of file got is 0, so this test fails and the restore below runs.
  if (got == 1 && word == kDismissed) _exit(0);
  // netsh is gone without settling the trial.
  std::vector<std::string> failures;
  // A kernel failure is only recorded, so the resolver file still gets its turn.
  try {
    Kernel kernel;
    failures = kernel.restore(snapshot);
  } catch (const std::exception& error) {
    failures.push_back(error.what());
  }
  if (resolverText) {
    const ResolverLock lock(resolver);
    std::string error = lock.error();
    if (error.empty()) {
      const auto now = readFile(resolver, &error, true);
      if (now && *now != *resolverText) error = replaceFile(resolver, *resolverText);
    }
    if (!error.empty()) failures.push_back(error);
  }
  const std::string why = "netsh ended before the trial did";
  if (failures.empty()) {
    say(STDOUT_FILENO, trial::revertedLine(why));
  } else {
    for (const auto& failure : failures) say(STDERR_FILENO, "netsh: " + failure);
    say(STDOUT_FILENO, trial::notKeptLine(why));
  }
  // _exit skips exit handlers and the stdio buffers copied by fork, which would otherwise be
  // flushed twice.
  _exit(failures.empty() ? 0 : 1);
}

}  // namespace

Watchdog::Watchdog(std::shared_ptr<const Kernel::Snapshot> snapshot, const std::string& resolver) {
  std::optional<std::string> resolverText;
  if (!resolver.empty()) {
    std::string error;
    resolverText = readFile(resolver, &error, true);
  }
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    throw KernelError(std::string("cannot start the trial's watchdog: ") + std::strerror(errno),
                      errno);
  }
  pid_ = fork();
  if (pid_ < 0) {
    // Saved first, since close() may overwrite errno.
    const int error = errno;
    close(ends[0]);
    close(ends[1]);
    throw KernelError(std::string("cannot start the trial's watchdog: ") + std::strerror(error),
                      error);
  }
  if (pid_ == 0) {
    // Out of netsh's session and process group, and holding nothing of netsh's but its output:
    // not the answer's input (whoever relays it must see it taken when netsh goes), not a lock.
    setsid();
    signal(SIGHUP, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    if (dup2(ends[0], 3) < 0) _exit(1);
    // With ends {5, 6}, dup2 puts 5 on 3 and this closes 4 and up, including 6. A write end left
    // open here would keep read() from ever seeing the end.
    syscall(SYS_close_range, 4u, ~0u, 0u);
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) dup2(null, STDIN_FILENO);
    watch(3, *snapshot, resolver, resolverText);
  }
  close(ends[0]);
  pipe_ = ends[1];
}

void Watchdog::dismiss() {
  // Makes a second call, such as the destructor's, harmless.
  if (pipe_ < 0) return;
  const char word = kDismissed;
  // The word must precede close(), which alone would start a restore.
  while (write(pipe_, &word, 1) < 0 && errno == EINTR) {
  }
  close(pipe_);
  pipe_ = -1;
  int status = 0;
  // Reaps the child, leaving no zombie.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

Watchdog::~Watchdog() {
  dismiss();
}

}  // namespace netsh
