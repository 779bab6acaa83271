// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace launch {

namespace {

using Clock = std::chrono::steady_clock;

// How often a wait looks at the caller's giveUp().
constexpr int kGiveUpIntervalMs = 100;

// posix_spawn's file actions and attributes, made and destroyed together.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Reads what `fd` has now without waiting; false (and `fd` closed) once it has ended.
bool drain(files::UniqueFd& fd, const std::function<void(std::string_view)>& take) {
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got > 0) {
      take(std::string_view(buffer, static_cast<size_t>(got)));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    fd.reset();
    return false;
  }
}

// A pipe whose end `ours` is for reading (or writing, when `ourEndWrites`) and never blocks when
// read; both ends close on exec.
bool makePipe(files::UniqueFd& ours, files::UniqueFd& theirs, bool ourEndWrites) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  ours = files::UniqueFd(ends[ourEndWrites ? 1 : 0]);
  theirs = files::UniqueFd(ends[ourEndWrites ? 0 : 1]);
  if (!ourEndWrites) ::fcntl(ours.get(), F_SETFL, ::fcntl(ours.get(), F_GETFL) | O_NONBLOCK);
  return true;
}

}  // namespace

void appendBounded(std::string& kept, std::string_view more, size_t limit) {
  kept.append(more);
  if (kept.size() <= limit) return;
  size_t cut = kept.size() - limit;
  const size_t line = kept.find('\n', cut);
  if (line != std::string::npos && line + 1 < kept.size()) cut = line + 1;
  kept.erase(0, cut);
}

std::string Outcome::describe(std::string_view name) const {
  const std::string who(name);
  switch (state) {
    case State::NotStarted:
      return "cannot run " + who + ": " + std::strerror(error);
    case State::Exited:
      return code == 0 ? who + " succeeded" : who + " exited with status " + std::to_string(code);
    case State::Signalled:
      return who + " was ended by signal " + std::to_string(code) + " (" + ::strsignal(code) + ")";
    case State::TimedOut:
      return who + " did not finish in time";
    case State::Cancelled:
      return who + " was stopped";
  }
  return who;
}

Child::Child(const Command& command) {
  if (command.program.empty() || command.program.front() != '/' || command.arguments.empty()) {
    outcome_.error = EINVAL;
    return;
  }
  // What goes where in the child: {its number, our descriptor, or -1 for /dev/null}. Standard
  // streams that are inherited are simply left in place.
  struct Placed {
    int target;
    int source;
  };
  std::vector<Placed> placed;
  files::UniqueFd theirIn, theirOut, theirErr;
  const auto place = [&](int target, const Stream& stream, files::UniqueFd& ours,
                         files::UniqueFd& theirs, bool ourEndWrites) {
    switch (stream.kind()) {
      case Stream::Kind::Inherit:
        return true;
      case Stream::Kind::Null:
        placed.push_back({target, -1});
        return true;
      case Stream::Kind::Descriptor:
        placed.push_back({target, stream.fd()});
        return stream.fd() >= 0;
      case Stream::Kind::Pipe:
        if (!makePipe(ours, theirs, ourEndWrites)) return false;
        placed.push_back({target, theirs.get()});
        return true;
    }
    return false;
  };
  if (!place(STDIN_FILENO, command.input, input_, theirIn, true) ||
      !place(STDOUT_FILENO, command.output, output_, theirOut, false) ||
      !place(STDERR_FILENO, command.error, error_, theirErr, false)) {
    outcome_.error = errno != 0 ? errno : EBADF;
    return;
  }
  for (const auto& [target, source] : command.descriptors) {
    if (target <= STDERR_FILENO || source < 0) {
      outcome_.error = EBADF;
      return;
    }
    placed.push_back({target, source});
  }
  int highest = STDERR_FILENO;
  for (const Placed& p : placed) highest = std::max(highest, p.target);

  // Each source is first copied above every number being placed, so that placing one can never
  // overwrite another that is still to come; the copies close on exec.
  std::vector<files::UniqueFd> copies;
  SpawnSetup setup;
  // Into its directory first, while the descriptor is still the one the caller named.
  if (command.directory >= 0) {
    if (const int failed =
            posix_spawn_file_actions_addfchdir_np(&setup.actions, command.directory)) {
      outcome_.error = failed;
      return;
    }
  }
  for (const Placed& p : placed) {
    int failed;
    if (p.source < 0) {
      const int mode = p.target == STDIN_FILENO ? O_RDONLY : O_WRONLY;
      failed = posix_spawn_file_actions_addopen(&setup.actions, p.target, "/dev/null", mode, 0);
    } else {
      copies.emplace_back(::fcntl(p.source, F_DUPFD_CLOEXEC, highest + 1));
      if (!copies.back()) {
        outcome_.error = errno;
        return;
      }
      failed = posix_spawn_file_actions_adddup2(&setup.actions, copies.back().get(), p.target);
    }
    if (failed != 0) {
      outcome_.error = failed;
      return;
    }
  }
  // Nothing else of ours: descriptors that some library opened without close-on-exec included,
  // below the highest number placed as above it.
  for (int fd = STDERR_FILENO + 1; fd < highest; ++fd) {
    const bool isPlaced =
        std::any_of(placed.begin(), placed.end(), [fd](const Placed& p) { return p.target == fd; });
    if (!isPlaced) posix_spawn_file_actions_addclose(&setup.actions, fd);
  }
  if (const int failed = posix_spawn_file_actions_addclosefrom_np(&setup.actions, highest + 1)) {
    outcome_.error = failed;
    return;
  }
  // The caller may block or ignore signals (netsh holds the termination signals while it works,
  // a shell may ignore SIGPIPE); the child starts clean.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  int failed = posix_spawnattr_setsigmask(&setup.attributes, &none);
  if (failed == 0) failed = posix_spawnattr_setsigdefault(&setup.attributes, &all);
  if (failed == 0) {
    failed =
        posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (failed != 0) {
    outcome_.error = failed;
    return;
  }

  std::vector<char*> argv;
  argv.reserve(command.arguments.size() + 1);
  for (const std::string& argument : command.arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (command.environment) {
    envp.reserve(command.environment->size() + 1);
    for (const std::string& variable : *command.environment)
      envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
  }
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, command.program.c_str(), &setup.actions, &setup.attributes,
                                  argv.data(), command.environment ? envp.data() : environ);
  if (spawned != 0) {
    outcome_.error = spawned;
    input_.reset();
    output_.reset();
    error_.reset();
    return;
  }
  pid_ = pid;
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

bool Child::readError(std::string* fresh) {
  if (!error_) return false;
  return drain(error_, [this, fresh](std::string_view more) {
    appendBounded(outcome_.errorTail, more);
    if (fresh) fresh->append(more.data(), more.size());
  });
}

bool Child::readOutput(std::string& into, std::chrono::milliseconds timeout) {
  const size_t before = into.size();
  while (output_) {
    pollfd fds[2] = {{output_.get(), POLLIN, 0}, {error_ ? error_.get() : -1, POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeout.count() < 0 ? -1 : static_cast<int>(timeout.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      output_.reset();
      break;
    }
    if (fds[1].revents != 0) readError();
    if (fds[0].revents != 0) {
      drain(output_, [&into](std::string_view more) { into.append(more.data(), more.size()); });
    }
    // Waiting without a limit goes on until output comes: standard error alone does not count.
    if (timeout.count() >= 0 || into.size() != before) break;
  }
  return static_cast<bool>(output_);
}

Outcome Child::finish(std::string* output,
                      std::optional<std::chrono::steady_clock::time_point> deadline,
                      const std::function<bool()>& giveUp) {
  if (pid_ <= 0) return outcome_;
  if (reaped_) return outcome_;
  input_.reset();
  // Waiting on the process itself too, when the wait may have to end it: its pipes may stay open
  // in something it started.
  files::UniqueFd process;
  if (deadline || giveUp)
    process = files::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  bool exited = false;
  Outcome::State stoppedAs = Outcome::State::Exited;
  std::string dropped;
  while (output_ || error_ || ((deadline || giveUp) && !exited)) {
    int timeout = -1;
    if (giveUp) timeout = kGiveUpIntervalMs;
    if (deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        stoppedAs = Outcome::State::TimedOut;
        break;
      }
      timeout = timeout < 0 ? static_cast<int>(std::min<long long>(left, 1 << 30))
                            : std::min<int>(timeout, static_cast<int>(left));
    }
    if (giveUp && giveUp()) {
      stoppedAs = Outcome::State::Cancelled;
      break;
    }
    pollfd fds[3] = {{output_ ? output_.get() : -1, POLLIN, 0},
                     {error_ ? error_.get() : -1, POLLIN, 0},
                     {process && !exited ? process.get() : -1, POLLIN, 0}};
    const int ready = ::poll(fds, 3, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) {
      std::string& into = output ? *output : dropped;
      drain(output_, [&into](std::string_view more) { into.append(more.data(), more.size()); });
      if (!output) dropped.clear();
    }
    if (fds[1].revents != 0) readError();
    if (fds[2].revents != 0) exited = true;
    // Without a way to watch the process, its pipes ending is its end.
    if ((deadline || giveUp) && !process && !output_ && !error_) break;
  }
  if (stoppedAs != Outcome::State::Exited) ::kill(pid_, SIGKILL);
  return reap(stoppedAs);
}

Outcome Child::reap(Outcome::State stoppedAs) {
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid_, &status, 0);
  } while (waited < 0 && errno == EINTR);
  reaped_ = true;
  output_.reset();
  // What it said last, when the pipe is still open (something it started holds it).
  readError();
  error_.reset();
  if (stoppedAs != Outcome::State::Exited) {
    outcome_.state = stoppedAs;
  } else if (waited != pid_) {
    outcome_.state = Outcome::State::NotStarted;
    outcome_.error = errno;
  } else if (WIFSIGNALED(status)) {
    outcome_.state = Outcome::State::Signalled;
    outcome_.code = WTERMSIG(status);
  } else {
    outcome_.state = Outcome::State::Exited;
    outcome_.code = WEXITSTATUS(status);
  }
  return outcome_;
}

Outcome run(const Command& command, std::string* output,
            std::optional<std::chrono::steady_clock::time_point> deadline,
            const std::function<bool()>& giveUp) {
  Child child(command);
  if (!child.started()) return child.outcome();
  return child.finish(output, deadline, giveUp);
}

}  // namespace launch
