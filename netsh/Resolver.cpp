#include "Resolver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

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

// Runs the program with the arguments, no shell; returns its stdout, or nothing with a reason.
std::optional<std::string> runProgram(const std::vector<std::string>& args, std::string* error) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return std::nullopt;
  }
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    close(out[0]);
    close(out[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string output;
  char buffer[4096];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) output.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *error = args[0] + " " + args[args.size() > 2 ? 2 : 1] + " failed (exit status " +
             std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
    return std::nullopt;
  }
  return output;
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
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT && missingIsEmpty) return std::string();
    *error = systemError("cannot read", path, errno);
    return std::nullopt;
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = systemError("cannot read", path, errno);
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return text;
}

namespace {

// Writes all of `content` to `fd`, resuming after interruptions; false with errno set on failure.
bool writeAll(int fd, std::string_view content) {
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes `content` over the file at `path` in place; "" or the error. Only for a file that cannot
// be replaced by a rename.
std::string rewriteInPlace(const std::string& path, std::string_view content) {
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return systemError("cannot write", path, errno);
  if (!writeAll(fd, content)) {
    const int saved = errno;
    close(fd);
    return systemError("cannot write", path, saved);
  }
  if (fsync(fd) != 0 || close(fd) != 0) return systemError("cannot write", path, errno);
  return {};
}

}  // namespace

std::string replaceFile(const std::string& path, std::string_view content) {
  std::string target = path;
  struct stat st {};
  bool exists = false;
  if (lstat(path.c_str(), &st) == 0) {
    exists = true;
    if (S_ISLNK(st.st_mode)) {
      char resolved[PATH_MAX];
      if (!realpath(path.c_str(), resolved)) return systemError("cannot follow", path, errno);
      target = resolved;
    }
    if (stat(target.c_str(), &st) != 0) return systemError("cannot read", target, errno);
  }
  const auto slash = target.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : target.substr(0, slash);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string temporary = directory + "/." + base + ".netsh-XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return systemError("cannot create a temporary file in", directory, errno);
  auto fail = [&](const std::string& what) {
    const int saved = errno;
    close(fd);
    unlink(temporary.c_str());
    return systemError(what, temporary, saved);
  };
  const mode_t mode = exists ? (st.st_mode & 07777) : 0644;
  if (fchmod(fd, mode) != 0) return fail("cannot set the mode of");
  if (exists && fchown(fd, st.st_uid, st.st_gid) != 0) return fail("cannot set the owner of");
  if (!writeAll(fd, content) || fsync(fd) != 0) return fail("cannot write");
  if (close(fd) != 0) {
    const int saved = errno;
    unlink(temporary.c_str());
    return systemError("cannot write", temporary, saved);
  }
  if (rename(temporary.c_str(), target.c_str()) != 0) {
    const int saved = errno;
    unlink(temporary.c_str());
    // A file that is a mount point of its own (container runtimes bind-mount the resolver file)
    // cannot be renamed over; its content is rewritten in place instead.
    if (saved == EBUSY) return rewriteInPlace(target, content);
    return systemError("cannot replace", target, saved);
  }
  return {};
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

}  // namespace netsh
