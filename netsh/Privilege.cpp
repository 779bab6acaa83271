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
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <string_view>
#include <vector>

#include "platform/Files.h"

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
      if (count >= 0) {
        oldGroups_.resize(static_cast<std::size_t>(count));
        getgroups(count, oldGroups_.data());
      }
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

namespace {

// Passes our standard input on to `to` until it ends or nobody reads `to` any more.
void relayInput(int to) {
  char buffer[512];
  for (;;) {
    // No events asked of the pipe: poll reports POLLERR on it once its reader is gone.
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {to, 0, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || !files::writeAll(to, std::string_view(buffer, static_cast<std::size_t>(got))))
      return;
  }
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
  const std::string seconds = trial ? std::to_string(*trial) : std::string();
  const pid_t child = fork();
  if (child < 0) {
    err << "netsh: cannot start pkexec: " << std::strerror(errno) << "\n";
    return 1;
  }
  if (child == 0) {
    if (dup2(input.get(), STDIN_FILENO) < 0) _exit(127);
    if (trial) {
      execl(pkexec.c_str(), "pkexec", "--keep-cwd", self, "exec", "--try", seconds.c_str(), "-",
            static_cast<char*>(nullptr));
    } else {
      execl(pkexec.c_str(), "pkexec", "--keep-cwd", self, "exec", "-", static_cast<char*>(nullptr));
    }
    _exit(127);
  }
  input.reset();
  if (feed) {
    // pkexec may refuse before reading anything: the script then finds no reader.
    if (files::writeAll(feed.get(), framed)) relayInput(feed.get());
    feed.reset();
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) {
    err << "netsh: the privileged netsh ended abnormally\n";
    return 1;
  }
  // pkexec's own codes: 126 the dialog was dismissed, 127 not authorized (or no agent to ask).
  switch (WEXITSTATUS(status)) {
    case 126:
      err << "netsh: not authorized to change the network (the authentication was dismissed); "
             "nothing was changed\n";
      return 1;
    case 127:
      err << "netsh: not authorized to change the network (polkit refused, or no "
             "authentication agent could ask); nothing was changed\n";
      return 1;
    default:
      return WEXITSTATUS(status);
  }
}

}  // namespace netsh
