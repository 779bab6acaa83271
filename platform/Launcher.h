// SPDX-License-Identifier: GPL-3.0-or-later
// The one way Lanvane starts another program: the batch runner, the trial, the status dump, the
// resolver service's tool and pkexec all come through here.
//
// Every child starts the same way: from a full path (never looked up in PATH), with no signal
// blocked and every signal at its default action, with exactly the descriptors its command names
// (standard input from /dev/null unless told otherwise; nothing else of ours leaks in), and with
// the end of its standard error kept when it is collected. What became of it is a typed Outcome:
// not started and why, or its exit status, or the signal that ended it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Files.h"

namespace launch {

// How much of a child's standard error is kept: its last bytes, cut at a line start.
inline constexpr size_t kErrorTailLimit = 4096;

// Appends `more` to `kept` and keeps only its last `limit` bytes, starting at a line when it had
// to cut.
void appendBounded(std::string& kept, std::string_view more, size_t limit = kErrorTailLimit);

// Where one of a child's standard streams comes from or goes to.
class Stream {
 public:
  enum class Kind { Null, Inherit, Pipe, Descriptor };
  // /dev/null.
  static Stream null() { return Stream(Kind::Null); }
  // The same descriptor as ours.
  static Stream inherit() { return Stream(Kind::Inherit); }
  // A pipe whose other end is ours (Child::input/output/error).
  static Stream pipe() { return Stream(Kind::Pipe); }
  // A descriptor of ours (duplicated; the caller keeps its own).
  static Stream descriptor(int fd) { return Stream(Kind::Descriptor, fd); }

  Kind kind() const { return kind_; }
  int fd() const { return fd_; }

 private:
  explicit Stream(Kind kind, int fd = -1) : kind_(kind), fd_(fd) {}
  Kind kind_;
  int fd_;
};

struct Command {
  // The program's full path.
  std::string program;
  // Its arguments, argv[0] first.
  std::vector<std::string> arguments;
  // Its environment, one "NAME=value" each; unset: ours.
  std::optional<std::vector<std::string>> environment;
  // An open directory that it starts in; -1: ours.
  int directory = -1;
  Stream input = Stream::null();
  Stream output = Stream::inherit();
  Stream error = Stream::inherit();
  // Further descriptors: {its number in the child (above 2), our descriptor}.
  std::vector<std::pair<int, int>> descriptors;
};

// What became of a child.
struct Outcome {
  enum class State {
    NotStarted,  // `error` says why
    Exited,      // with `code`
    Signalled,   // by signal `code`
    TimedOut,    // ended by us: its time ran out
    Cancelled,   // ended by us: the caller gave up on it
  };
  State state = State::NotStarted;
  int error = 0;  // NotStarted: the errno
  int code = 0;   // Exited: the exit status; Signalled: the signal
  // The end of its standard error, when that was collected.
  std::string errorTail;

  bool succeeded() const { return state == State::Exited && code == 0; }
  // One line in plain words, naming the program as `name`: "cannot run NAME: No such
  // file or directory", "NAME exited with status 3", "NAME was ended by signal 9 (Killed)"...
  std::string describe(std::string_view name) const;
};

// A started child. Destroying one that has not been waited for ends it (SIGKILL) and reaps it, so
// no child outlives the object by accident and none is left a zombie.
class Child {
 public:
  // Starts the command; started() says whether it did, outcome() why not.
  explicit Child(const Command& command);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Our ends of the pipes asked for (-1 when none, or once closed).
  int input() const { return input_.get(); }
  int output() const { return output_.get(); }
  int error() const { return error_.get(); }
  // Closes our end of its input: it reads the end of the file.
  void closeInput() { input_.reset(); }

  // Reads whatever its standard error has now, without waiting, into the kept tail (and, whole,
  // onto `fresh` when given). False once the error pipe has ended (or was never asked for).
  bool readError(std::string* fresh = nullptr);
  // Waits up to `timeout` (forever when negative) for output and reads what came of it into
  // `into`, keeping its standard error meanwhile. False once its output has ended.
  bool readOutput(std::string& into, std::chrono::milliseconds timeout);

  // Reads its output (into `output` when given, else it is dropped) and its error until both
  // end, then waits for it. With a `deadline`, the child is ended when it runs past it
  // (TimedOut); `giveUp`, asked at least every 100 ms, ends it when true (Cancelled).
  Outcome finish(std::string* output = nullptr,
                 std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
                 const std::function<bool()>& giveUp = nullptr);

  // The end of its standard error read so far.
  const std::string& errorTail() const { return outcome_.errorTail; }
  // Why it did not start, or, after finish(), how it ended.
  const Outcome& outcome() const { return outcome_; }

 private:
  Outcome reap(Outcome::State stoppedAs);

  pid_t pid_ = -1;
  bool reaped_ = false;
  files::UniqueFd input_;
  files::UniqueFd output_;
  files::UniqueFd error_;
  Outcome outcome_;
};

// Starts the command and finishes it: its output into `output` when given.
Outcome run(const Command& command, std::string* output = nullptr,
            std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
            const std::function<bool()>& giveUp = nullptr);

}  // namespace launch
