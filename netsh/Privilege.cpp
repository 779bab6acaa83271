// SPDX-License-Identifier: GPL-3.0-or-later
#include "Privilege.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <string_view>
#include <vector>

#include "RefusalWords.h"
#include "platform/Files.h"
#include "platform/Launcher.h"

namespace netsh {

bool hasNetAdmin() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_TO_INDEX(CAP_NET_ADMIN)].effective & CAP_TO_MASK(CAP_NET_ADMIN)) != 0;
}

namespace {

std::optional<unsigned> idFrom(const char* variable) {
  const char* text = std::getenv(variable);
  if (!text || !*text) return std::nullopt;
  unsigned value = 0;
  const auto end = text + std::strlen(text);
  const auto [last, error] = std::from_chars(text, end, value);
  if (error != std::errc() || last != end) return std::nullopt;
  return value;
}

// Who runs netsh: the real user, or, when that is root, the user that pkexec (which runs its
// command as real root) says it runs for. Only root can set that variable for a root netsh, and
// then it only narrows what netsh reads. sudo is left as it is: its rules chose to make the
// caller root, reading included.
struct Caller {
  uid_t uid = 0;
  gid_t gid = 0;
  bool onBehalf = false;  // from PKEXEC_UID: the supplementary groups change too
  std::vector<gid_t> groups;
};

Caller caller() {
  Caller result{getuid(), getgid(), false, {}};
  if (result.uid != 0) return result;
  const auto uid = idFrom("PKEXEC_UID");
  if (!uid || *uid == 0) return result;
  result.uid = *uid;
  result.onBehalf = true;
  const passwd* user = getpwuid(*uid);
  result.gid = user ? user->pw_gid : static_cast<gid_t>(*uid);
  result.groups.push_back(result.gid);
  if (user) {
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (getgrouplist(user->pw_name, result.gid, groups.data(), &count) < 0) {
      groups.resize(static_cast<std::size_t>(count));
      getgrouplist(user->pw_name, result.gid, groups.data(), &count);
    }
    groups.resize(static_cast<std::size_t>(std::max(count, 0)));
    result.groups = groups;
  }
  return result;
}

// Takes the caller's file-system identity for the lifetime of the object: fsuid and fsgid, and
// for a caller on whose behalf root runs, the caller's groups. Taking a non-root fsuid drops the
// file capabilities (CAP_DAC_OVERRIDE...) until the old one is back.
class CallerIdentity {
 public:
  explicit CallerIdentity(const Caller& caller) {
    if (caller.onBehalf) {
      const int count = getgroups(0, nullptr);
      if (count < 0) files::throwSystem(errno);
      oldGroups_.resize(static_cast<std::size_t>(count));
      const int got = getgroups(count, oldGroups_.data());
      if (got < 0) files::throwSystem(errno);
      oldGroups_.resize(static_cast<std::size_t>(got));
      if (setgroups(caller.groups.size(), caller.groups.data()) != 0) {
        files::throwSystem(errno);
      }
      groupsChanged_ = true;
    }
    oldGid_ = static_cast<gid_t>(setfsgid(caller.gid));
    oldUid_ = static_cast<uid_t>(setfsuid(caller.uid));
    if (static_cast<uid_t>(setfsuid(caller.uid)) != caller.uid ||
        static_cast<gid_t>(setfsgid(caller.gid)) != caller.gid) {
      restore();
      throw files::Error("cannot take the file-system identity of the calling user");
    }
  }
  ~CallerIdentity() { restore(); }
  CallerIdentity(const CallerIdentity&) = delete;
  CallerIdentity& operator=(const CallerIdentity&) = delete;

 private:
  void restore() {
    setfsuid(oldUid_);
    setfsgid(oldGid_);
    if (groupsChanged_) setgroups(oldGroups_.size(), oldGroups_.data());
    groupsChanged_ = false;
  }

  uid_t oldUid_ = 0;
  gid_t oldGid_ = 0;
  std::vector<gid_t> oldGroups_;
  bool groupsChanged_ = false;
};

}  // namespace

std::string readScriptAsCaller(const std::string& path) {
  if (path == "-") return files::readAll(STDIN_FILENO, files::kReadLimit);
  files::UniqueFd file;
  {
    const CallerIdentity identity(caller());
    file = files::openRegular(AT_FDCWD, path.c_str(), true);
  }
  return files::readAll(file.get(), files::kReadLimit);
}

std::optional<std::string> runsForAnotherUser() {
  if (getuid() != 0) return std::nullopt;
  if (idFrom("PKEXEC_UID").value_or(0) != 0) return "pkexec";
  if (idFrom("SUDO_UID").value_or(0) != 0) {
    char self[PATH_MAX];
    if (realpath("/proc/self/exe", self) &&
        std::string_view(self).ends_with("/libexec/lanvane/netsh")) {
      return "sudo";
    }
  }
  return std::nullopt;
}

std::string keepOnlyWhatAChangeNeeds() {
  constexpr int kKept[] = {CAP_NET_ADMIN, CAP_CHOWN};
  const auto kept = [&](int capability) {
    return std::find(std::begin(kKept), std::end(kKept), capability) != std::end(kKept);
  };
  // Every capability the running kernel knows, which may be more than these headers name.
  for (int capability = 0; capability < 64; ++capability) {
    if (kept(capability)) continue;
    if (prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0 && errno != EINVAL) {
      return std::string("cannot drop capabilities: ") + std::strerror(errno);
    }
  }
  prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  for (int capability : kKept) {
    data[CAP_TO_INDEX(capability)].permitted |= CAP_TO_MASK(capability);
    data[CAP_TO_INDEX(capability)].effective |= CAP_TO_MASK(capability);
  }
  if (syscall(SYS_capset, &header, data) != 0) {
    return std::string("cannot drop capabilities: ") + std::strerror(errno);
  }
  return {};
}

std::string pkexecPath() {
  // Fixed places, not $PATH: what gets the user's password must be the system's pkexec.
  for (const char* path : {"/usr/bin/pkexec", "/bin/pkexec"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return {};
}

std::string pkcheckPath() {
  // As pkexec: the system's own, from a fixed place.
  for (const char* path : {"/usr/bin/pkcheck", "/bin/pkcheck"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return {};
}

PolkitVerdict askPolkit(const std::string& pkcheck) {
  PolkitVerdict verdict;
  if (pkcheck.empty()) {
    verdict.detail = "pkcheck is not installed";
    return verdict;
  }
  launch::Command command;
  command.program = pkcheck;
  command.arguments = {"pkcheck", "--action-id", kExecAction, "--process",
                       std::to_string(getpid())};
  // What it says (its details on standard output, its reason on standard error) is read here.
  command.output = launch::Stream::pipe();
  command.error = launch::Stream::pipe();
  std::string said;
  const launch::Outcome outcome =
      launch::run(command, &said,
                  std::chrono::steady_clock::now() + std::chrono::seconds(kPolkitAnswerSeconds));
  if (outcome.state == launch::Outcome::State::Exited) {
    switch (outcome.code) {
      case 0:
        verdict.answer = PolkitAnswer::Yes;
        return verdict;
      case 1:
        verdict.answer = PolkitAnswer::No;
        return verdict;
      case 2:
        verdict.answer = PolkitAnswer::Challenge;
        return verdict;
      default:
        break;
    }
  }
  // Its own reason, when it gave one: the last line it wrote to standard error.
  std::string_view tail = outcome.errorTail;
  while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.remove_suffix(1);
  if (const auto line = tail.find_last_of('\n'); line != std::string_view::npos) {
    tail.remove_prefix(line + 1);
  }
  verdict.detail = outcome.state == launch::Outcome::State::Exited && !tail.empty()
                       ? "pkcheck: " + std::string(tail)
                       : outcome.describe("pkcheck");
  return verdict;
}

namespace {

// What pkexec's standard error is held to until it is known whose it is.
constexpr size_t kHeldErrorLimit = 64 * 1024;

// Stands between pkexec and our own standard streams while it runs.
//  - Its standard error is held until it is known whose words they are: pkexec's own when it
//    ends refusing (126, 127), the privileged netsh's otherwise. The privileged netsh's output
//    (inherited: it must reach our reader even should this process die) shows that it runs; from
//    then on, or from its first line that netsh itself writes, what it says is passed on at once.
//  - For a trial, the framed script goes to its input first, then our standard input as the
//    answer, until that ends or nobody reads it any more.
class Relay {
 public:
  Relay(launch::Child& child, std::ostream& err, std::string framed, files::UniqueFd feed)
      : child_(child), err_(err), pending_(std::move(framed)), feed_(std::move(feed)) {
    if (feed_) ::fcntl(feed_.get(), F_SETFL, ::fcntl(feed_.get(), F_GETFL) | O_NONBLOCK);
  }

  // Runs until pkexec's standard error ends; the held words, when any are left.
  std::string run() {
    while (child_.error() >= 0) {
      const bool relaying = feed_ && pending_.empty() && stdinOpen_;
      pollfd fds[3] = {
          {child_.error(), POLLIN, 0},
          // Asked for nothing once the script is written: poll reports POLLERR when the reader
          // is gone.
          {feed_ ? feed_.get() : -1, static_cast<short>(pending_.empty() ? 0 : POLLOUT), 0},
          {relaying ? STDIN_FILENO : -1, POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents != 0) takeError();
      if (fds[1].revents & (POLLERR | POLLHUP)) {
        feed_.reset();
      } else if (fds[1].revents & POLLOUT) {
        writePending();
      }
      if (fds[2].revents != 0) passInput();
    }
    feed_.reset();
    return std::exchange(held_, {});
  }

 private:
  void takeError() {
    std::string more;
    child_.readError(&more);
    if (live_) {
      err_ << more << std::flush;
      return;
    }
    launch::appendBounded(held_, more, kHeldErrorLimit);
    // pkexec's own words never start so: from here on the privileged netsh speaks.
    if (held_.starts_with("netsh") || held_.find("\nnetsh") != std::string::npos) {
      err_ << held_ << std::flush;
      held_.clear();
      live_ = true;
    }
  }

  void writePending() {
    const ssize_t wrote = ::write(feed_.get(), pending_.data(), pending_.size());
    if (wrote > 0) {
      pending_.erase(0, static_cast<size_t>(wrote));
    } else if (wrote < 0 && errno != EINTR && errno != EAGAIN) {
      feed_.reset();
    }
  }

  void passInput() {
    char buffer[512];
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) return;
    if (got <= 0) {
      // The end of the answer: the privileged side decides.
      stdinOpen_ = false;
      feed_.reset();
      return;
    }
    pending_.assign(buffer, static_cast<size_t>(got));
    writePending();
  }

  launch::Child& child_;
  std::ostream& err_;
  std::string pending_;  // still to be written to the feed
  files::UniqueFd feed_;
  std::string held_;
  bool live_ = false;
  bool stdinOpen_ = true;
};

// pkexec's refusals (it exits 126 when the dialog was dismissed, 127 when polkit said no or no
// agent could ask) in one line; nothing for any other status, which is the privileged netsh's.
std::string refusalLine(int status, std::string_view pkexecSaid) {
  std::string why;
  if (status == 126) {
    why = refusal::kDismissed;
  } else if (status == 127 && pkexecSaid.find("authentication agent") != std::string_view::npos) {
    why = std::string(refusal::kNoAgent) +
          " (one comes with the desktop session; on a text console, run netsh from a terminal "
          "that polkit can use)";
  } else if (status == 127) {
    why = refusal::kRefused;
  } else {
    return {};
  }
  return std::string(refusal::kFront) + why + std::string(refusal::kBack) + "\n";
}

}  // namespace

int execPrivileged(const std::string& file, std::optional<int> trial, std::ostream& err,
                   const std::string& pkexec) {
  if (pkexec.empty()) {
    err << "netsh: changing interfaces that NetworkManager does not manage needs root, and "
           "pkexec is not installed; nothing was changed\n";
    return 1;
  }
  char self[PATH_MAX];
  if (!realpath("/proc/self/exe", self)) {
    err << "netsh: cannot tell where netsh is installed: " << std::strerror(errno) << "\n";
    return 1;
  }
  files::UniqueFd script(open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!script) {
    err << "netsh: cannot open " << file << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  // A trial's script goes through a pipe, framed, with the answer after it.
  std::string framed;
  files::UniqueFd input;
  files::UniqueFd feed;
  if (trial) {
    try {
      const std::string bytes = files::readAll(script.get(), files::kReadLimit);
      framed = std::to_string(bytes.size()) + "\n" + bytes;
    } catch (const files::Error& error) {
      err << "netsh: cannot read " << file << ": " << error.what() << "\n";
      return 1;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
      err << "netsh: cannot make a pipe: " << std::strerror(errno) << "\n";
      return 1;
    }
    input = files::UniqueFd(ends[0]);
    feed = files::UniqueFd(ends[1]);
  } else {
    input = std::move(script);
  }

  launch::Command command;
  command.program = pkexec;
  command.arguments = {"pkexec", "--keep-cwd", self, "exec"};
  if (trial) {
    command.arguments.push_back("--try");
    command.arguments.push_back(std::to_string(*trial));
  }
  command.arguments.push_back("-");
  command.input = launch::Stream::descriptor(input.get());
  command.error = launch::Stream::pipe();
  launch::Child child(command);
  if (!child.started()) {
    err << "netsh: " << child.outcome().describe(pkexec) << "; nothing was changed\n";
    return 1;
  }
  input.reset();
  const std::string held = Relay(child, err, std::move(framed), std::move(feed)).run();
  const launch::Outcome outcome = child.finish();
  if (outcome.state != launch::Outcome::State::Exited) {
    err << held << "netsh: the privileged netsh ended abnormally (" << outcome.describe("it")
        << ")\n";
    return 1;
  }
  if (const std::string words = refusalLine(outcome.code, held); !words.empty()) {
    err << words;
    return 1;
  }
  err << held;
  return outcome.code;
}

}  // namespace netsh
