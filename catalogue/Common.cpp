#include "catalogue/Common.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>
#include <vector>

#include "platform/Files.h"
#include "platform/Modules.h"

extern char** environ;

namespace {

std::string& directoryOverride() {
  static std::string directory;
  return directory;
}

// The descriptors the batch process gets besides the standard ones.
constexpr int kScriptFd = 3;  // the batch file as written, read by the shell as /dev/fd/3
constexpr int kLockFd = 4;    // RunOptions::heldLock

// A close-on-exec duplicate numbered above the fixed ones, so that placing it cannot clobber
// another descriptor that is still to be placed.
files::UniqueFd highDuplicate(int fd) {
  return files::UniqueFd(fcntl(fd, F_DUPFD_CLOEXEC, 10));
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

}  // namespace

SpawnSetup::SpawnSetup() {
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
}

SpawnSetup::~SpawnSetup() {
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
}

bool SpawnSetup::cleanSignals(std::initializer_list<int> alsoDefault) {
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  for (int signal : alsoDefault) sigaddset(&defaults, signal);
  return posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
         posix_spawnattr_setsigdefault(&attributes, &defaults) == 0 &&
         posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
}

bool SpawnSetup::prepare() {
  return posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
         cleanSignals();
}

void appendBounded(std::string& kept, std::string_view more) {
  kept.append(more);
  if (kept.size() <= kErrorOutputLimit) return;
  size_t cut = kept.size() - kErrorOutputLimit;
  const size_t line = kept.find('\n', cut);
  if (line != std::string::npos && line + 1 < kept.size()) cut = line + 1;
  kept.erase(0, cut);
}

std::string netshDirectory() {
  if (!directoryOverride().empty()) return directoryOverride();
  return modules::privateDirectory();
}

void setNetshDirectory(std::string directory) {
  directoryOverride() = std::move(directory);
}

int RunScript(std::string command, int forApply) {
  return RunScript(std::move(command), forApply, RunOptions{});
}

int RunScript(std::string command, int forApply, const RunOptions& options) {
  const char* const name = forApply != 0 ? "setconfig.bat" : "getconfig.bat";

  // A ":" would split our directory into two PATH entries and could run some other netsh.
  const std::string directory = netshDirectory();
  if (directory.empty() || directory.find(':') != std::string::npos) return 0;

  files::UniqueFd script;
  try {
    files::UniqueFd here = files::openDirectory(AT_FDCWD, ".");
    if (!here) return 0;
    // Readable by others as before, writable by nobody else: the shell reads this very inode.
    files::Replacement batch(here.get(), name, 0644);
    batch.write(command);
    batch.commitScratch();
    script = highDuplicate(batch.fd());
  } catch (const files::Error&) {
    return 0;
  }
  if (!script) return 0;
  files::UniqueFd lock;
  if (options.heldLock >= 0 && !(lock = highDuplicate(options.heldLock))) return 0;

  int pipeFds[2] = {-1, -1};
  if (options.errorOutput && pipe2(pipeFds, O_CLOEXEC) != 0) return 0;
  files::UniqueFd errorRead(pipeFds[0]);
  files::UniqueFd errorWrite(pipeFds[1]);

  std::vector<std::string> env = childEnvironment(directory);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (std::string& variable : env) envp.push_back(variable.data());
  envp.push_back(nullptr);

  // The interpreter is given by its full path and reads the script from the descriptor we wrote,
  // so neither is looked up by name.
  std::string shell = "sh";
  std::string scriptPath = "/dev/fd/" + std::to_string(kScriptFd);
  char* argv[] = {shell.data(), scriptPath.data(), nullptr};

  SpawnSetup setup;
  if (!setup.prepare()) return 0;
  if (posix_spawn_file_actions_adddup2(&setup.actions, script.get(), kScriptFd) != 0) return 0;
  if (lock && posix_spawn_file_actions_adddup2(&setup.actions, lock.get(), kLockFd) != 0) return 0;
  if (errorWrite &&
      posix_spawn_file_actions_adddup2(&setup.actions, errorWrite.get(), STDERR_FILENO) != 0) {
    return 0;
  }
  if (options.workingDirectory >= 0 &&
      posix_spawn_file_actions_addfchdir_np(&setup.actions, options.workingDirectory) != 0) {
    return 0;
  }
  pid_t pid;
  if (posix_spawn(&pid, "/bin/sh", &setup.actions, &setup.attributes, argv, envp.data()) != 0) {
    return 0;
  }
  errorWrite.reset();

  if (errorRead) {
    std::string& kept = *options.errorOutput;
    kept.clear();
    char buffer[4096];
    for (;;) {
      const ssize_t got = read(errorRead.get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      appendBounded(kept, std::string_view(buffer, static_cast<size_t>(got)));
    }
  }
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited != pid) return 0;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
}
