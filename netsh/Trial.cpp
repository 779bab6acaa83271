// SPDX-License-Identifier: GPL-3.0-or-later
#include "Trial.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <ostream>

#include "platform/Files.h"

namespace netsh {
namespace {

// How much later than netsh NetworkManager puts the interfaces back by itself, should netsh be
// gone (killed) before it could.
constexpr int kOnItsOwnGraceSeconds = 10;
// How long a privileged netsh waits for the script of "exec -" (framed for "exec --try N -").
constexpr int kScriptSeconds = 10;

std::optional<int> wholeNumber(std::string_view text, int most) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 1 ||
      value > most) {
    return std::nullopt;
  }
  return value;
}

std::string trimmedLower(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
    line.remove_suffix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  std::string result(line);
  for (auto& c : result) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return result;
}

enum class Answer { Yes, Other, End, Timeout, Signal };

// Reads standard input until a whole line, its end, the deadline or a termination signal.
Answer readAnswer(std::chrono::steady_clock::time_point deadline, const TerminationHeld& held) {
  std::string line;
  for (;;) {
    if (held.arrived()) return Answer::Signal;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Answer::Timeout;
    // Short waits, so that a held signal is seen soon after it comes.
    pollfd input{STDIN_FILENO, POLLIN, 0};
    const int ready = poll(&input, 1, static_cast<int>(std::min<long>(left.count(), 100)));
    if (ready < 0 && errno != EINTR) return Answer::End;
    if (ready <= 0) continue;
    char c = 0;
    const ssize_t got = read(STDIN_FILENO, &c, 1);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return Answer::End;
    if (c != '\n') {
      if (line.size() < 256) line += c;
      continue;
    }
    return trimmedLower(line) == "yes" ? Answer::Yes : Answer::Other;
  }
}

void say(std::ostream& out, const std::string& line) {
  out << line << "\n";
  out.flush();
  out.clear();  // a reader that is gone does not change the outcome
}

}  // namespace

std::optional<int> trialSeconds(const std::string& word) {
  return wholeNumber(word, kMaxTrialSeconds);
}

void prepareForTrial() {
  std::signal(SIGHUP, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
}

namespace {

// Reads a script from our own unprivileged side (or the caller's), which sends it at once: every
// read waits up to one deadline, so that a privileged netsh never hangs on an input that does not
// come or never ends.
class BoundedInput {
 public:
  explicit BoundedInput(int fd)
      : fd_(fd),
        deadline_(std::chrono::steady_clock::now() + std::chrono::seconds(kScriptSeconds)) {}

  // Up to `size` bytes into `data`: how many, 0 at the end of the input. Throws files::Error.
  std::size_t read(char* data, std::size_t size) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline_ - std::chrono::steady_clock::now());
      pollfd in{fd_, POLLIN, 0};
      const int ready = poll(&in, 1, static_cast<int>(std::max<long>(left.count(), 0)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) files::throwSystem(errno);
      if (ready == 0) {
        throw files::Error("the script did not come within " + std::to_string(kScriptSeconds) +
                           " s");
      }
      const ssize_t got = ::read(fd_, data, size);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got < 0) files::throwSystem(errno);
      return static_cast<std::size_t>(got);
    }
  }

 private:
  int fd_;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace

std::string readFramedScript(int fd) {
  BoundedInput input(fd);
  std::string header;
  for (;;) {
    char c = 0;
    if (input.read(&c, 1) == 0) throw files::Error("the input ended before the script's length");
    if (c == '\n') break;
    if (header.size() > 16) break;
    header += c;
  }
  // One form of the length: decimal digits without a leading zero, and never an empty script.
  const auto length = header.starts_with('0')
                          ? std::nullopt
                          : wholeNumber(header, static_cast<int>(files::kReadLimit));
  if (!length) {
    throw files::Error("the input does not start with the script's length on a line (1 to " +
                       std::to_string(files::kReadLimit) +
                       " bytes, in decimal without leading zeros)");
  }
  std::string script(static_cast<std::size_t>(*length), '\0');
  std::size_t done = 0;
  while (done < script.size()) {
    const auto got = input.read(script.data() + done, script.size() - done);
    if (got == 0) throw files::Error("the input ended inside the script");
    done += got;
  }
  return script;
}

std::string readScriptWithin(int fd) {
  BoundedInput input(fd);
  std::string script;
  char buffer[16 * 1024];
  for (;;) {
    const auto got = input.read(buffer, sizeof buffer);
    if (got == 0) return script;
    if (script.size() + got > files::kReadLimit) {
      throw files::Error("the script is larger than " + std::to_string(files::kReadLimit) +
                         " bytes");
    }
    script.append(buffer, got);
  }
}

int awaitAnswer(Transaction& transaction, int seconds, std::ostream& out, std::ostream& err,
                const std::function<void()>& settled) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  const bool onItsOwn = transaction.revertOnItsOwn(seconds + kOnItsOwnGraceSeconds);
  say(out, std::string(trial::kApplied) + "; answer \"yes\" within " + std::to_string(seconds) +
               " s to keep it, or the previous configuration comes back" +
               (onItsOwn ? " (NetworkManager holds the way back)" : ""));
  const Answer answer = readAnswer(deadline, transaction.termination());
  // Whoever relays the answer learns that it has been taken.
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, STDIN_FILENO);
    close(null);
  }
  if (answer == Answer::Yes) {
    transaction.keep();
    if (settled) settled();
    say(out, std::string(trial::kKept));
    return 0;
  }
  const char* why = answer == Answer::Other     ? "the answer was not \"yes\""
                    : answer == Answer::End     ? "the input ended without \"yes\""
                    : answer == Answer::Timeout ? "no \"yes\" came in time"
                                                : "interrupted by a signal";
  const auto failures = transaction.revert();
  if (settled) settled();
  if (!failures.empty()) {
    err << "netsh: " << why << ", but the previous configuration could not all be put back:\n";
    for (const auto& failure : failures) err << "netsh: " << failure << "\n";
    say(out, trial::notKeptLine(why));
    return 1;
  }
  say(out, trial::revertedLine(why));
  return 1;
}

}  // namespace netsh
