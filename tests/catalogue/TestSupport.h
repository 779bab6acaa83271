// SPDX-License-Identifier: GPL-3.0-or-later
// Shared by the catalogue tests: a fresh temporary working directory per test, file helpers and
// stand-in network shells.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "catalogue/Common.h"

extern char** environ;

namespace testsupport {

namespace fs = std::filesystem;

inline std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

inline void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

inline void writeScript(const fs::path& path, const std::string& body) {
  writeFile(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

// Every regular file below `root` with its bytes, for checking that nothing was touched.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), root).string()] = readFile(entry.path()).value_or("");
    }
  }
  return files;
}

// Runs `argv` (looked up on PATH) with `extra` added to the environment, no input, its output and
// errors appended to `log`; the exit status, or -1 when it did not run or exit.
inline int runProgram(std::vector<std::string> argv, const std::vector<std::string>& extra,
                      const fs::path& log) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());
  std::vector<char*> envp;
  for (std::string& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the shell script `script` as root in private network and mount namespaces, so that it may
// change the network and bind `resolvConf` over the resolver file; ROOT, WORK, CTL (lanvanectl)
// and NETSH_RESOLV_CONF are set for it, and its output goes to `log`. The exit status.
inline int runNamespaceScript(const fs::path& root, const fs::path& work, const std::string& script,
                              const std::string& resolvConf, const std::string& lanvanectl,
                              const fs::path& log) {
  writeFile(root / "resolv.conf", resolvConf);
  writeFile(root / "script.sh", script);
  return runProgram(
      {"unshare", "-n", "-m", "--propagation", "private", "/bin/sh", (root / "script.sh").string()},
      {"ROOT=" + root.string(), "WORK=" + work.string(), "CTL=" + lanvanectl,
       "NETSH_RESOLV_CONF=" + (root / "resolv.conf").string()},
      log);
}

// The dump that the stand-in network shell writes.
inline const std::string kDump =
    "pushd interface ip\nset address name=\"eth0\" source=dhcp\npopd\n";

// A stand-in netsh: "interface ip dump" prints kDump, "exec FILE" succeeds when FILE exists;
// each call is logged as "<working dir>|<arguments>" in netsh.log beside it.
inline std::string workingNetsh(const fs::path& dir) {
  return "echo \"$PWD|$*\" >> '" + (dir / "netsh.log").string() +
         "'\n"
         "case \"$*\" in\n"
         "  'interface ip dump') printf '%s' '" +
         kDump +
         "'; exit 0 ;;\n"
         "  exec\\ *) [ -f \"$2\" ] && exit 0; echo \"netsh: cannot open $2\" >&2; exit 1 ;;\n"
         "esac\n"
         "exit 1\n";
}

// A stand-in netsh that writes part of a dump and fails.
inline std::string failingNetsh(const fs::path& dir) {
  return "echo \"$PWD|$*\" >> '" + (dir / "netsh.log").string() +
         "'\nprintf 'pushd interface ip\\n'\necho 'netsh: failed' >&2\nexit 1\n";
}

// Runs each test in a fresh directory: <root>/work is the current directory, <root>/bin holds the
// stand-in netsh that the runner is pointed at.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "lanvane-catalogue-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    work_ = root_ / "work";
    bin_ = root_ / "bin";
    fs::create_directory(work_);
    fs::create_directory(bin_);
    previous_ = fs::current_path();
    fs::current_path(work_);
    useNetsh(workingNetsh(bin_));
  }

  void TearDown() override {
    setNetshDirectory("");
    fs::current_path(previous_);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Installs `script` as the stand-in netsh and points the runner at it.
  void useNetsh(const std::string& script) {
    writeScript(bin_ / "netsh", script);
    setNetshDirectory(bin_.string());
  }

  // The stand-in's calls, one "<working dir>|<arguments>" line each; empty when never called.
  std::string netshLog() const { return readFile(bin_ / "netsh.log").value_or(""); }

  fs::path root_;
  fs::path work_;
  fs::path bin_;
  fs::path previous_;
};

}  // namespace testsupport
