// SPDX-License-Identifier: GPL-3.0-or-later
#include "catalogue/Trial.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "catalogue/Actions.h"
#include "catalogue/Common.h"
#include "platform/SysUtils.h"

namespace {

// The lock's number in the network shell, which keeps it until the trial is over.
constexpr int kLockFd = 3;

}  // namespace

// The lock is taken before the shell starts, and the constructor then blocks until the shell's
// first line. If that line does not say the switch was applied, finish() runs here: the object
// still constructs, applied() is false and every later answer returns Failed.
TrialSwitch::TrialSwitch(const _NetConfig& config, int seconds, std::string* netshErrors)
    : seconds_(seconds), errors_(netshErrors), lock_(LockForSwitch(config)) {
  const std::string directory = netshDirectory();
  if (directory.empty()) throw Exception("Cannot tell where the network shell is installed");

  // The answer goes through a socket, so that writing it to a shell that is already gone fails
  // instead of raising SIGPIPE here.
  int answer[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, answer) != 0) {
    throw Exception(std::string("Cannot start the network shell: socketpair: ") +
                    std::strerror(errno));
  }
  in_ = files::UniqueFd(answer[0]);
  // This copy of the child's end closes when the constructor returns. While it stayed open here, a
  // send to a shell that has exited would still succeed.
  const files::UniqueFd childIn(answer[1]);

  launch::Command shell;
  shell.program = directory + "/netsh";
  shell.arguments = {"netsh", "exec", "--try", std::to_string(seconds),
                     "config/" + config.fileName};
  shell.input = launch::Stream::descriptor(childIn.get());
  shell.output = launch::Stream::pipe();
  if (errors_) {
    errors_->clear();
    shell.error = launch::Stream::pipe();
  }
  if (lock_) shell.descriptors.push_back({kLockFd, lock_.get()});
  child_ = std::make_unique<launch::Child>(shell);
  if (!child_->started()) {
    throw Exception("Cannot start the network shell: " + child_->outcome().describe(shell.program));
  }

  std::string first;
  // The line must be whole: output that ends before its newline does not count as applied, even
  // with the right opening word.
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

int TrialSwitch::verdictDescriptor() const {
  return child_->output();
}

bool TrialSwitch::readLine(std::string& line) {
  for (;;) {
    const size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      keepErrors();
      return true;
    }
    // The end of the output is reported only once no newline is buffered, so whole lines already
    // read are handed out first. An unfinished tail then comes out once, with false.
    if (!child_->readOutput(pending_, std::chrono::milliseconds(-1)) &&
        pending_.find('\n') == std::string::npos) {
      line = std::exchange(pending_, {});
      keepErrors();
      return false;
    }
  }
}

void TrialSwitch::keepErrors() {
  if (errors_) *errors_ = child_->errorTail();
}

// Nothing is consumed, so the verdict stays readable for finish(). Buffered bytes, a closed output
// or a hangup all count as decided; a poll that fails does not.
bool TrialSwitch::decidedAlready() {
  if (done_) return true;
  if (!pending_.empty() || child_->output() < 0) return true;
  pollfd fd{child_->output(), POLLIN, 0};
  return poll(&fd, 1, 0) > 0;
}

TrialVerdict TrialSwitch::answer(std::string_view line) {
  if (done_) return result_;
  // Only the first line is sent, ended by exactly one newline: "yes\nno" and "yes" both go out as
  // "yes\n".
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
  // The input stays open during this wait, since closing it would revert at once.
  return finish();
}

TrialVerdict TrialSwitch::finish() {
  if (done_) return result_;
  std::string line;
  while (true) {
    const bool whole = readLine(line);
    // Blank lines are skipped, so lastLine_ keeps the last words that say something.
    if (!line.empty()) lastLine_ = line;
    if (!whole) break;
  }
  in_.reset();
  // Whatever it still says on standard error belongs to the story.
  const launch::Outcome outcome = child_->finish();
  keepErrors();
  lock_.reset();
  done_ = true;
  // Kept needs the exact word and a successful exit; "kept" with a failing exit is Failed.
  // Reverted matches by prefix, as a reason follows it, and ignores the exit status.
  if (applied_ && outcome.succeeded() && lastLine_ == netsh::trial::kKept) {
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
  // The last colon is the separator because an IPv6 host has its own: "[::1]:0" gives "[::1]",
  // then "::1", which is local. ":0" gives an empty host, also local.
  const size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = host.substr(0, colon);
  if (host.ends_with(":")) host.remove_suffix(1);  // "HOST::DISPLAY", DECnet
  if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
  if (const size_t slash = host.find('/'); slash != std::string_view::npos) {
    if (slash == 0) return false;
    host = host.substr(0, slash);
  }
  // The comparison is exact, so another spelling of this machine's name counts as remote.
  return !(host.empty() || host == "unix" || host == "localhost" || host == "127.0.0.1" ||
           host == "::1" || host == hostName);
}

bool RemoteSession() {
  char name[256] = {};
  // The spare last byte keeps a truncated name terminated. An empty name matches no further
  // display, as an empty host is already local.
  if (gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
  return RemoteSession(std::getenv("SSH_CONNECTION"), std::getenv("XRDP_SESSION"),
                       std::getenv("DISPLAY"), name);
}
