// SPDX-License-Identifier: GPL-3.0-or-later
#include "catalogue/Common.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "platform/Files.h"
#include "platform/Modules.h"
#include "platform/SysUtils.h"

extern char** environ;

namespace {

std::string& directoryOverride() {
  static std::string directory;
  return directory;
}

// The descriptors the batch process gets besides the standard ones.
constexpr int kScriptFd = 3;  // the batch file as written, read by the shell as /dev/fd/3
constexpr int kLockFd = 4;    // RunOptions::heldLock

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

// The last `lines` non-empty lines of `text`, joined with "; ".
std::string lastLines(std::string_view text, std::size_t lines) {
  std::vector<std::string_view> found;
  while (!text.empty() && found.size() < lines) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    const auto start = text.find_last_of('\n');
    const auto line = start == std::string_view::npos ? text : text.substr(start + 1);
    if (!line.empty()) found.push_back(line);
    text.remove_suffix(line.size());
  }
  std::string joined;
  for (auto it = found.rbegin(); it != found.rend(); ++it) {
    if (!joined.empty()) joined += "; ";
    joined += *it;
  }
  return joined;
}

}  // namespace

launch::Outcome RunNetsh(const std::vector<std::string>& arguments, std::string* output,
                         int directory,
                         std::optional<std::chrono::steady_clock::time_point> deadline,
                         const std::function<bool()>& giveUp) {
  launch::Command netsh;
  const std::string where = netshDirectory();
  // An empty directory leaves a relative program, which the launcher refuses.
  netsh.program = where.empty() ? std::string() : where + "/netsh";
  netsh.arguments = {"netsh"};
  netsh.arguments.insert(netsh.arguments.end(), arguments.begin(), arguments.end());
  netsh.directory = directory;
  netsh.output = launch::Stream::pipe();
  netsh.error = launch::Stream::pipe();
  return launch::run(netsh, output, deadline, giveUp);
}

std::string NetshOutput(const std::vector<std::string>& arguments) {
  return *NetshOutput(arguments, nullptr);
}

std::optional<std::string> NetshOutput(const std::vector<std::string>& arguments,
                                       const std::function<bool()>& giveUp) {
  if (netshDirectory().empty()) {
    throw Exception("cannot tell where the network shell is installed");
  }
  std::string text;
  const launch::Outcome outcome = RunNetsh(arguments, &text, -1, std::nullopt, giveUp);
  if (outcome.succeeded()) return text;
  if (outcome.state == launch::Outcome::State::Cancelled) return std::nullopt;
  if (outcome.state == launch::Outcome::State::Exited) {
    std::string command = "netsh";
    for (const std::string& argument : arguments) command += " " + argument;
    const std::string reason = lastLines(outcome.errorTail, 3);
    throw Exception(command + " failed" + (reason.empty() ? "" : ": " + reason));
  }
  throw Exception(outcome.describe(netshDirectory() + "/netsh"));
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
  const auto fail = [&options](std::string why) {
    if (options.failure) *options.failure = std::move(why);
    return 0;
  };
  if (options.failure) options.failure->clear();

  // A ":" would split our directory into two PATH entries and could run some other netsh.
  const std::string directory = netshDirectory();
  if (directory.empty()) return fail("cannot tell where the network shell is installed");
  if (directory.find(':') != std::string::npos) {
    return fail("the network shell's directory " + directory + " has a \":\" in its name");
  }

  files::UniqueFd script;
  try {
    files::UniqueFd here = files::openDirectory(AT_FDCWD, ".");
    if (!here) files::throwSystem(errno);
    // Readable by others as before, writable by nobody else: the shell reads this very inode.
    files::Replacement batch(here.get(), name, 0644);
    batch.write(command);
    batch.commitScratch();
    script = files::UniqueFd(fcntl(batch.fd(), F_DUPFD_CLOEXEC, 0));
    if (!script) files::throwSystem(errno);
  } catch (const files::Error& error) {
    return fail("cannot write " + GetCurrentDir() + "/" + name + ": " + error.what());
  }

  // The interpreter is given by its full path and reads the script from the descriptor we wrote,
  // so neither is looked up by name.
  launch::Command shell;
  shell.program = "/bin/sh";
  shell.arguments = {"sh", "/dev/fd/" + std::to_string(kScriptFd)};
  shell.environment = childEnvironment(directory);
  shell.directory = options.workingDirectory;
  shell.descriptors.push_back({kScriptFd, script.get()});
  if (options.heldLock >= 0) shell.descriptors.push_back({kLockFd, options.heldLock});
  if (options.errorOutput) shell.error = launch::Stream::pipe();
  const launch::Outcome outcome = launch::run(shell);
  if (options.errorOutput) *options.errorOutput = outcome.errorTail;
  if (outcome.succeeded()) return 1;
  if (outcome.state == launch::Outcome::State::Exited) return 0;
  return fail(outcome.describe(std::string("the batch file ") + name));
}
