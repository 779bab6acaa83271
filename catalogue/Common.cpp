#include "catalogue/Common.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

std::string& directoryOverride() {
  static std::string directory;
  return directory;
}

// Writes every byte, resuming after interruptions and short writes; false on any error.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

// Creates or truncates `path`, writes `bytes` into it and closes it; false when any step fails.
bool writeBatchFile(const char* path, std::string_view bytes) {
  int fd;
  do {
    fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  bool ok = writeAll(fd, bytes);
  // A failed close can mean the bytes never reached the file (EINTR still closes on Linux).
  if (close(fd) != 0 && errno != EINTR) ok = false;
  return ok;
}

// The inherited environment with `directory` put in front of PATH.
std::vector<std::string> childEnvironment(const std::string& directory) {
  std::vector<std::string> env;
  bool pathSet = false;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view variable = *entry;
    if (variable.starts_with("PATH=")) {
      if (pathSet) continue;
      pathSet = true;
      // An empty entry would mean the current directory, so none is added for an empty PATH.
      const std::string_view inherited = variable.substr(5);
      env.push_back("PATH=" + directory + (inherited.empty() ? "" : ":") + std::string(inherited));
    } else {
      env.emplace_back(variable);
    }
  }
  if (!pathSet) {
    // With no PATH the shell would search its default one; keep that behind our directory.
    std::string fallback(confstr(_CS_PATH, nullptr, 0), '\0');
    if (!fallback.empty()) {
      confstr(_CS_PATH, fallback.data(), fallback.size());
      fallback.pop_back();
    }
    env.push_back("PATH=" + directory + (fallback.empty() ? "" : ":" + fallback));
  }
  return env;
}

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

  // No terminal input, no blocked signals, SIGPIPE back to its default; false on any failure.
  bool prepare() {
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    return posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) ==
               0 &&
           posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
           posix_spawnattr_setsigdefault(&attributes, &defaults) == 0 &&
           posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) ==
               0;
  }
};

}  // namespace

std::string netshDirectory() {
  if (!directoryOverride().empty()) return directoryOverride();
  // Taken from the kernel's record of the running executable, never from the environment, so a
  // privileged run cannot be pointed at another netsh. The link is canonical (no symbolic links,
  // no "." or ".."), so dropping its last components gives the real parent directories.
  char buffer[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof buffer) return {};
  const std::string path(buffer, static_cast<size_t>(length));
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  const std::string own = path.substr(0, slash);  // empty for the root directory
  // Installed (PREFIX/bin/lanvane): netsh lives in the private PREFIX/libexec/lanvane.
  const size_t up = own.rfind('/');
  const std::string installed =
      own.substr(0, up == std::string::npos ? 0 : up) + "/libexec/lanvane";
  if (access((installed + "/netsh").c_str(), X_OK) == 0) return installed;
  // The build tree (build/bin/): netsh sits beside the program.
  return own.empty() ? "/" : own;
}

void setNetshDirectory(std::string directory) {
  directoryOverride() = std::move(directory);
}

BatchFile::BatchFile(int forApply)
    : name_(forApply != 0 ? "setconfig.bat" : "getconfig.bat"), fd_(-1) {
  int fd;
  do {
    fd = open(name_, O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return;
  int locked;
  do {
    locked = flock(fd, LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    close(fd);
    return;
  }
  fd_ = fd;
}

BatchFile::~BatchFile() {
  if (fd_ >= 0) close(fd_);
}

int BatchFile::run(std::string_view command) {
  // Written through a descriptor of its own and closed before the run; fd_ only holds the lock.
  if (fd_ < 0 || !writeBatchFile(name_, command)) return 0;

  // A ":" would split our directory into two PATH entries and could run some other netsh.
  const std::string directory = netshDirectory();
  if (directory.empty() || directory.find(':') != std::string::npos) return 0;

  std::vector<std::string> env = childEnvironment(directory);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (std::string& variable : env) envp.push_back(variable.data());
  envp.push_back(nullptr);

  // Named by its path and run by an interpreter given by its full path, so neither is looked up.
  std::string script = std::string("./") + name_;
  std::string shell = "sh";
  char* argv[] = {shell.data(), script.data(), nullptr};

  SpawnSetup setup;
  if (!setup.prepare()) return 0;
  pid_t pid;
  if (posix_spawn(&pid, "/bin/sh", &setup.actions, &setup.attributes, argv, envp.data()) != 0) {
    return 0;
  }
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited != pid) return 0;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
}

int RunScript(std::string command, int forApply) {
  return BatchFile(forApply).run(command);
}
