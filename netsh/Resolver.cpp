// SPDX-License-Identifier: GPL-3.0-or-later
#include "Resolver.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/Files.h"
#include "platform/Launcher.h"

namespace netsh {
namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

// The server of a "nameserver" line, or empty when the line is something else.
std::string_view serverOf(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && isBlank(line[i])) ++i;
  constexpr std::string_view keyword = "nameserver";
  if (line.substr(i, keyword.size()) != keyword) return {};
  i += keyword.size();
  if (i >= line.size() || !isBlank(line[i])) return {};
  while (i < line.size() && isBlank(line[i])) ++i;
  std::size_t end = i;
  while (end < line.size() && !isBlank(line[end]) && line[end] != '\r' && line[end] != '#' &&
         line[end] != ';') {
    ++end;
  }
  return line.substr(i, end - i);
}

// Whether the line is a nameserver line, well-formed or not (those are the lines rewritten).
bool isNameserverLine(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && isBlank(line[i])) ++i;
  constexpr std::string_view keyword = "nameserver";
  return line.substr(i, keyword.size()) == keyword &&
         (i + keyword.size() == line.size() || isBlank(line[i + keyword.size()]) ||
          line[i + keyword.size()] == '\r');
}

// The words after a keyword that starts the line ("search a b" -> {"a", "b"}); nothing when the
// line is something else.
std::optional<std::vector<std::string>> wordsAfter(std::string_view line,
                                                   std::string_view keyword) {
  std::size_t i = 0;
  while (i < line.size() && isBlank(line[i])) ++i;
  if (line.substr(i, keyword.size()) != keyword) return std::nullopt;
  i += keyword.size();
  if (i < line.size() && !isBlank(line[i]) && line[i] != '\r') return std::nullopt;
  std::vector<std::string> words;
  while (i < line.size()) {
    while (i < line.size() && isBlank(line[i])) ++i;
    std::size_t end = i;
    while (end < line.size() && !isBlank(line[end]) && line[end] != '\r' && line[end] != '#' &&
           line[end] != ';') {
      ++end;
    }
    if (end == i) break;
    words.emplace_back(line.substr(i, end - i));
    i = end;
  }
  return words;
}

template <typename F>
// Calls f(line, endedWithNewline) for every line of the text.
void forEachLine(std::string_view text, F&& f) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    f(text.substr(start, end - start), !last);
    start = end + 1;
  }
}

std::string systemError(const std::string& what, const std::string& path, int error) {
  return what + " " + path + ": " + std::strerror(error);
}

// How long the resolver's control program may take: it answers at once, or it hangs on a
// service that does not answer, and then exec fails (and puts everything back) instead of waiting.
constexpr int kProgramTimeoutMs = 10000;

// Whether a termination signal waits: exec holds them while it works (see Transaction.cpp), so
// a wait for the program watches for them and gives up at once.
bool terminationPending() {
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
    if (sigismember(&pending, signal) == 1) return true;
  }
  return false;
}

// Runs the program with the arguments, with a time limit; returns its stdout, or nothing with a
// reason. A termination signal that arrives meanwhile ends the program and the wait.
std::optional<std::string> runProgram(const std::vector<std::string>& args, std::string* error) {
  launch::Command command;
  command.program = args[0];
  command.arguments = args;
  command.output = launch::Stream::pipe();
  command.error = launch::Stream::pipe();
  std::string output;
  const launch::Outcome outcome =
      launch::run(command, &output,
                  std::chrono::steady_clock::now() + std::chrono::milliseconds(kProgramTimeoutMs),
                  terminationPending);
  if (outcome.succeeded()) return output;
  const std::string what = args[0] + " " + args[args.size() > 2 ? 2 : 1];
  switch (outcome.state) {
    case launch::Outcome::State::Cancelled:
      *error = what + " was stopped: interrupted by a signal";
      break;
    case launch::Outcome::State::TimedOut:
      *error =
          what + " did not answer within " + std::to_string(kProgramTimeoutMs / 1000) + " seconds";
      break;
    case launch::Outcome::State::Exited: {
      // Its own last words say why.
      std::string_view said = outcome.errorTail;
      while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.remove_suffix(1);
      if (const size_t line = said.rfind('\n'); line != std::string_view::npos) {
        said.remove_prefix(line + 1);
      }
      *error = what + " failed (exit status " + std::to_string(outcome.code) + ")" +
               (said.empty() ? "" : ": " + std::string(said));
      break;
    }
    default:
      *error = outcome.describe(what);
  }
  return std::nullopt;
}

}  // namespace

std::string resolverPath() {
  // secure_getenv: when netsh is given capabilities (setcap) for an ordinary user, that user's
  // environment must not choose which file it writes.
  const char* path = secure_getenv("NETSH_RESOLV_CONF");
  return path && *path ? path : "/etc/resolv.conf";
}

std::vector<std::string> nameservers(std::string_view text) {
  std::vector<std::string> result;
  forEachLine(text, [&](std::string_view line, bool) {
    const auto server = serverOf(line);
    if (!server.empty()) result.emplace_back(server);
  });
  return result;
}

std::string rewriteNameservers(std::string_view text, const std::vector<std::string>& servers) {
  std::size_t lastServerLine = 0;
  std::size_t count = 0;
  forEachLine(text, [&](std::string_view line, bool) {
    ++count;
    if (isNameserverLine(line)) lastServerLine = count;
  });
  std::string result;
  std::size_t next = 0;
  std::size_t number = 0;
  auto rest = [&]() {
    for (; next < servers.size(); ++next) result += "nameserver " + servers[next] + "\n";
  };
  forEachLine(text, [&](std::string_view line, bool hadNewline) {
    ++number;
    if (isNameserverLine(line)) {
      // Each old server line takes the next server, in place; the last one takes the rest.
      if (next < servers.size()) result += "nameserver " + servers[next++] + "\n";
      if (number == lastServerLine) rest();
      return;
    }
    result += line;
    if (hadNewline) result += '\n';
  });
  if (lastServerLine == 0) {
    if (!result.empty() && result.back() != '\n') result += '\n';
    rest();
  }
  return result;
}

std::vector<std::string> searchDomains(std::string_view text) {
  std::vector<std::string> result;
  forEachLine(text, [&](std::string_view line, bool) {
    // The last "search" (or older "domain") line is the one the resolver uses.
    if (auto words = wordsAfter(line, "search")) result = std::move(*words);
    if (auto words = wordsAfter(line, "domain")) result = std::move(*words);
  });
  return result;
}

std::vector<std::string> resolverOptions(std::string_view text) {
  std::vector<std::string> result;
  forEachLine(text, [&](std::string_view line, bool) {
    if (auto words = wordsAfter(line, "options")) {
      result.insert(result.end(), words->begin(), words->end());
    }
  });
  return result;
}

std::string rewriteList(std::string_view text, std::string_view keyword,
                        const std::vector<std::string>& words) {
  std::string wanted(keyword);
  for (const auto& word : words) wanted += " " + word;
  wanted += '\n';
  std::string result;
  bool written = false;
  forEachLine(text, [&](std::string_view line, bool hadNewline) {
    const bool same = wordsAfter(line, keyword).has_value() ||
                      (keyword == "search" && wordsAfter(line, "domain").has_value());
    if (same) {
      if (!written && !words.empty()) result += wanted;
      written = true;
      return;
    }
    result += line;
    if (hadNewline) result += '\n';
  });
  if (!written && !words.empty()) {
    if (!result.empty() && result.back() != '\n') result += '\n';
    result += wanted;
  }
  return result;
}

bool isStubLink(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  std::string error;
  const auto text = readFile(path, &error);
  if (!text) return false;
  for (const auto& server : nameservers(*text)) {
    if (server == "127.0.0.53" || server == "127.0.0.54") return true;
  }
  return false;
}

std::optional<std::string> readFile(const std::string& path, std::string* error,
                                    bool missingIsEmpty) {
  try {
    return files::readRegular(AT_FDCWD, path.c_str(), files::kReadLimit, true);
  } catch (const files::Error& failure) {
    if (failure.code() == ENOENT && missingIsEmpty) return std::string();
    *error = "cannot read " + path + ": " + failure.what();
    return std::nullopt;
  }
}

namespace {

// The file that the path names, links followed, split into its directory and name.
struct Target {
  std::string directory;
  std::string name;
};

std::optional<Target> resolveTarget(const std::string& path, std::string* error) {
  std::string target = path;
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved)) {
      *error = systemError("cannot follow", path, errno);
      return std::nullopt;
    }
    target = resolved;
  }
  const auto slash = target.rfind('/');
  if (slash == std::string::npos) return Target{".", target};
  return Target{slash == 0 ? "/" : target.substr(0, slash), target.substr(slash + 1)};
}

}  // namespace

std::string replaceFile(const std::string& path, std::string_view content) {
  std::string error;
  const auto target = resolveTarget(path, &error);
  if (!target) return error;
  const auto directory = files::openDirectory(AT_FDCWD, target->directory.c_str());
  if (!directory) return systemError("cannot open", target->directory, errno);
  struct stat st {};
  const bool exists = fstatat(directory.get(), target->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  const std::string full = target->directory + "/" + target->name;
  try {
    files::Replacement replacement(directory.get(), target->name, 0600);
    if (fchmod(replacement.fd(), exists ? (st.st_mode & 07777) : 0644) != 0) {
      return systemError("cannot set the mode of a new", full, errno);
    }
    if (exists && fchown(replacement.fd(), st.st_uid, st.st_gid) != 0) {
      return systemError("cannot set the owner of a new", full, errno);
    }
    replacement.write(content);
    try {
      replacement.commit();
    } catch (const files::Error& failure) {
      if (failure.code() != EBUSY) throw;
      // A file that is a mount point of its own (container runtimes bind-mount the resolver
      // file) cannot be renamed over; its content is rewritten in place instead.
      files::UniqueFd file(
          openat(directory.get(), target->name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!file) return systemError("cannot write", full, errno);
      files::rewriteInPlace(file.get(), content);
    }
  } catch (const files::Error& failure) {
    return "cannot replace " + full + ": " + failure.what();
  }
  return {};
}

namespace {

// The directory of root's locks: made 0700 when missing; refused unless it is a directory of
// root's that nobody else may write (a link or another user's directory in its place would let
// that user hold the lock).
files::UniqueFd rootLockDirectory(std::string* error) {
  constexpr const char* kDirectory = "/run/lanvane";
  if (mkdir(kDirectory, 0700) != 0 && errno != EEXIST) {
    *error = systemError("cannot make", kDirectory, errno);
    return files::UniqueFd{};
  }
  files::UniqueFd directory = files::openDirectory(AT_FDCWD, kDirectory);
  struct stat st {};
  if (!directory || fstat(directory.get(), &st) != 0) {
    *error = systemError("cannot open", kDirectory, errno);
    return files::UniqueFd{};
  }
  if (st.st_uid != 0 || (st.st_mode & 077) != 0) {
    *error = std::string(kDirectory) + " is not a directory of root's that only root may open";
    return files::UniqueFd{};
  }
  return directory;
}

}  // namespace

ResolverLock::ResolverLock(const std::string& path, int seconds,
                           const std::function<bool()>& stop) {
  std::string error;
  std::string what;
  if (geteuid() == 0) {
    const auto directory = rootLockDirectory(&error);
    if (!directory) {
      error_ = error;
      return;
    }
    what = "/run/lanvane/resolver.lock";
    fd_.reset(openat(directory.get(), "resolver.lock",
                     O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  } else {
    const auto target = resolveTarget(path, &error);
    if (!target) {
      error_ = error;
      return;
    }
    what = target->directory;
    fd_ = files::openDirectory(AT_FDCWD, target->directory.c_str());
  }
  if (!fd_) {
    error_ = systemError("cannot open", what, errno);
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      error_ = systemError("cannot lock", what, errno);
      break;
    }
    if (stop && stop()) {
      error_ = "interrupted by a signal while waiting for the lock on " + what;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      error_ =
          "another process has held the lock on " + what + " for " + std::to_string(seconds) + " s";
      break;
    }
    usleep(20 * 1000);
  }
  if (!error_.empty()) fd_.reset();
}

std::string ResolverService::program() {
  for (const char* candidate : {"/usr/bin/resolvectl", "/bin/resolvectl"}) {
    if (access(candidate, X_OK) == 0) return candidate;
  }
  return {};
}

std::optional<std::map<std::string, std::vector<std::string>>> ResolverService::linkServers(
    std::string* error) {
  const auto tool = program();
  if (tool.empty()) {
    *error = "resolvectl is not installed";
    return std::nullopt;
  }
  const auto output = runProgram({tool, "dns"}, error);
  if (!output) return std::nullopt;
  std::map<std::string, std::vector<std::string>> result;
  std::istringstream lines(*output);
  std::string line;
  while (std::getline(lines, line)) {
    // "Link 2 (eth0): 192.0.2.1 2001:db8::1"; the "Global:" line is not a link's.
    if (line.rfind("Link ", 0) != 0) continue;
    const auto open = line.find(" (");
    const auto close = line.find("):", open == std::string::npos ? 0 : open);
    if (open == std::string::npos || close == std::string::npos) continue;
    auto& servers = result[line.substr(open + 2, close - open - 2)];
    std::istringstream words(line.substr(close + 2));
    std::string server;
    while (words >> server) servers.push_back(server);
  }
  return result;
}

std::string ResolverService::setServers(const std::string& link,
                                        const std::vector<std::string>& servers) {
  const auto tool = program();
  if (tool.empty()) return "resolvectl is not installed";
  // "--" first: an interface may be named "-x", which must not read as an option.
  std::vector<std::string> args{tool, "--", "dns", link};
  if (servers.empty()) args.emplace_back("");
  args.insert(args.end(), servers.begin(), servers.end());
  std::string error;
  return runProgram(args, &error) ? std::string() : error;
}

std::string ResolverService::revert(const std::string& link) {
  const auto tool = program();
  if (tool.empty()) return "resolvectl is not installed";
  std::string error;
  return runProgram({tool, "--", "revert", link}, &error) ? std::string() : error;
}

namespace {

// The words of a networkd state file's "KEY=a b c" line; nothing when there is no such line.
std::optional<std::vector<std::string>> stateWords(std::string_view text, std::string_view key) {
  std::optional<std::vector<std::string>> result;
  forEachLine(text, [&](std::string_view line, bool) {
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != '=') {
      return;
    }
    std::vector<std::string> words;
    std::istringstream split{std::string(line.substr(key.size() + 1))};
    for (std::string word; split >> word;) words.push_back(word);
    result = std::move(words);
  });
  return result;
}

}  // namespace

bool serversFromManager(const std::vector<std::string>& servers,
                        const std::optional<std::string>& linkState,
                        const std::optional<std::string>& lease) {
  const auto network = linkState ? stateWords(*linkState, "NETWORK_FILE") : std::nullopt;
  if (!network || network->empty()) return servers.empty();
  if (!lease) return servers.empty();
  return servers == stateWords(*lease, "DNS").value_or(std::vector<std::string>{});
}

bool serversFromManager(const std::string& link, const std::vector<std::string>& servers) {
  const unsigned index = if_nametoindex(link.c_str());
  if (index == 0) return servers.empty();
  std::string error;
  const auto linkState =
      readFile("/run/systemd/netif/links/" + std::to_string(index), &error, false);
  std::optional<std::string> lease;
  if (linkState) {
    // The lease file that networkd names, only under its own directory.
    const auto named = stateWords(*linkState, "DHCP_LEASE");
    const std::string directory = "/run/systemd/netif/leases/";
    if (named && named->size() == 1 && named->front().rfind(directory, 0) == 0 &&
        named->front().find('/', directory.size()) == std::string::npos) {
      lease = readFile(named->front(), &error, false);
    }
  }
  return serversFromManager(servers, linkState, lease);
}

}  // namespace netsh
