#include "catalogue/Trial.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "catalogue/Actions.h"
#include "catalogue/Common.h"
#include "platform/SysUtils.h"

extern char** environ;

namespace {

// The lock's number in the network shell, which keeps it until the trial is over.
constexpr int kLockFd = 3;

[[noreturn]] void fail(const std::string& what, int error) {
  throw Exception("Cannot start the network shell: " + what + ": " + std::strerror(error));
}

}  // namespace

TrialSwitch::TrialSwitch(const _NetConfig& config, int seconds, std::string* netshErrors)
    : seconds_(seconds), errors_(netshErrors), lock_(LockForSwitch(config)) {
  const std::string directory = netshDirectory();
  if (directory.empty()) throw Exception("Cannot tell where the network shell is installed");
  std::string program = directory + "/netsh";

  // The answer goes through a socket, so that writing it to a shell that is already gone fails
  // instead of raising SIGPIPE here.
  int answer[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, answer) != 0) fail("socketpair", errno);
  in_ = files::UniqueFd(answer[0]);
  files::UniqueFd childIn(answer[1]);
  int output[2];
  if (pipe2(output, O_CLOEXEC) != 0) fail("pipe", errno);
  out_ = files::UniqueFd(output[0]);
  files::UniqueFd childOut(output[1]);
  files::UniqueFd childErr;
  if (errors_) {
    errors_->clear();
    int error[2];
    if (pipe2(error, O_CLOEXEC) != 0) fail("pipe", errno);
    err_ = files::UniqueFd(error[0]);
    childErr = files::UniqueFd(error[1]);
  }

  // The window may run with signals blocked or ignored; the shell starts clean.
  SpawnSetup setup;
  if (!setup.cleanSignals({SIGHUP})) fail("posix_spawn", EINVAL);
  posix_spawn_file_actions_adddup2(&setup.actions, childIn.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, childOut.get(), STDOUT_FILENO);
  if (childErr) posix_spawn_file_actions_adddup2(&setup.actions, childErr.get(), STDERR_FILENO);
  if (lock_) posix_spawn_file_actions_adddup2(&setup.actions, lock_.get(), kLockFd);
  std::string words[] = {"netsh", "exec", "--try", std::to_string(seconds),
                         "config/" + config.fileName};
  char* argv[] = {words[0].data(), words[1].data(), words[2].data(),
                  words[3].data(), words[4].data(), nullptr};
  const int spawned =
      posix_spawn(&pid_, program.c_str(), &setup.actions, &setup.attributes, argv, environ);
  if (spawned != 0) fail(program, spawned);

  childIn.reset();
  childOut.reset();
  childErr.reset();
  std::string first;
  if (readLine(first) && first.starts_with(netsh::trial::kApplied)) {
    applied_ = true;
  } else {
    if (!first.empty()) lastLine_ = first;
    finish();
  }
}

TrialSwitch::~TrialSwitch() {
  if (!done_) revert();
}

bool TrialSwitch::readLine(std::string& line) {
  for (;;) {
    const size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return true;
    }
    if (!out_) {
      line = std::exchange(pending_, {});
      return false;
    }
    pollfd fds[2] = {{out_.get(), POLLIN, 0}, {err_ ? err_.get() : -1, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      out_.reset();
      continue;
    }
    char buffer[4096];
    if (fds[1].revents != 0) {
      const ssize_t got = read(err_.get(), buffer, sizeof buffer);
      if (got > 0) {
        appendBounded(*errors_, std::string_view(buffer, static_cast<size_t>(got)));
      } else if (got == 0 || errno != EINTR) {
        err_.reset();
      }
    }
    if (fds[0].revents != 0) {
      const ssize_t got = read(out_.get(), buffer, sizeof buffer);
      if (got > 0) {
        pending_.append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        out_.reset();
      }
    }
  }
}

bool TrialSwitch::decidedAlready() {
  if (done_) return true;
  if (!pending_.empty() || !out_) return true;
  pollfd fd{out_.get(), POLLIN, 0};
  return poll(&fd, 1, 0) > 0;
}

TrialVerdict TrialSwitch::answer(std::string_view line) {
  if (done_) return result_;
  const std::string text = std::string(line.substr(0, line.find('\n'))) + "\n";
  // A shell that has decided already is gone from the other end: the send fails, harmlessly.
  (void)send(in_.get(), text.data(), text.size(), MSG_NOSIGNAL);
  in_.reset();
  return finish();
}

TrialVerdict TrialSwitch::revert() {
  if (done_) return result_;
  in_.reset();  // the end of the input: the shell puts the previous configuration back at once
  return finish();
}

TrialVerdict TrialSwitch::verdict() {
  return finish();
}

TrialVerdict TrialSwitch::finish() {
  if (done_) return result_;
  std::string line;
  while (true) {
    const bool whole = readLine(line);
    if (!line.empty()) lastLine_ = line;
    if (!whole) break;
  }
  // Whatever it still says on standard error belongs to the story.
  while (err_) {
    char buffer[4096];
    const ssize_t got = read(err_.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    appendBounded(*errors_, std::string_view(buffer, static_cast<size_t>(got)));
  }
  err_.reset();
  in_.reset();
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid_, &status, 0);
  } while (waited < 0 && errno == EINTR);
  lock_.reset();
  done_ = true;
  const bool succeeded = waited == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (applied_ && succeeded && lastLine_ == netsh::trial::kKept) {
    result_ = TrialVerdict::Kept;
  } else if (applied_ && lastLine_.starts_with(netsh::trial::kReverted)) {
    result_ = TrialVerdict::Reverted;
  } else {
    result_ = TrialVerdict::Failed;
  }
  return result_;
}

bool RemoteSession(const char* sshConnection, const char* xrdpSession, const char* display,
                   std::string_view hostName) {
  if ((sshConnection && *sshConnection) || (xrdpSession && *xrdpSession)) return true;
  if (!display || !*display) return false;
  // [HOST[/unix]]:DISPLAY[.SCREEN]; a path before the colon is a local socket.
  std::string_view host(display);
  const size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = host.substr(0, colon);
  if (host.ends_with(":")) host.remove_suffix(1);  // "HOST::DISPLAY", DECnet
  if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
  if (const size_t slash = host.find('/'); slash != std::string_view::npos) {
    if (slash == 0) return false;
    host = host.substr(0, slash);
  }
  return !(host.empty() || host == "unix" || host == "localhost" || host == "127.0.0.1" ||
           host == "::1" || host == hostName);
}

bool RemoteSession() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
  return RemoteSession(std::getenv("SSH_CONNECTION"), std::getenv("XRDP_SESSION"),
                       std::getenv("DISPLAY"), name);
}
