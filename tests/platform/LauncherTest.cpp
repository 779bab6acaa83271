// SPDX-License-Identifier: GPL-3.0-or-later
// The launcher: how a child starts (signals, descriptors, no PATH) and what its Outcome says.
#include "platform/Launcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace {

using launch::Command;
using launch::Outcome;
using launch::Stream;

Command shell(const std::string& script) {
  Command command;
  command.program = "/bin/sh";
  command.arguments = {"sh", "-c", script};
  return command;
}

Command program(const char* path) {
  Command command;
  command.program = path;
  command.arguments = {"it"};
  return command;
}

// A signal set of /proc/self/status as the child sees it, without the real-time signals below
// SIGRTMIN that the C library keeps for itself (nobody can give them a default action).
unsigned long long childSignals(const char* field) {
  Command command = shell(std::string("sed -n 's/^") + field + ":\\t//p' /proc/self/status");
  command.output = Stream::pipe();
  std::string text;
  EXPECT_TRUE(launch::run(command, &text).succeeded());
  unsigned long long set = std::stoull(text, nullptr, 16);
  for (int reserved = 32; reserved < SIGRTMIN; ++reserved) set &= ~(1ull << (reserved - 1));
  return set;
}

TEST(Launcher, OutcomesSayWhatBecameOfTheChild) {
  const struct {
    const char* name;
    Command command;
    Outcome::State state;
    int codeOrError;
    const char* described;
  } cases[] = {
      {"success", shell("exit 0"), Outcome::State::Exited, 0, "it succeeded"},
      {"failure", shell("exit 3"), Outcome::State::Exited, 3, "it exited with status 3"},
      {"signal", shell("kill -KILL $$"), Outcome::State::Signalled, SIGKILL,
       "it was ended by signal 9 (Killed)"},
      {"missing", program("/nonexistent/netsh"), Outcome::State::NotStarted, ENOENT,
       "cannot run it: No such file or directory"},
      // A bare name is never searched for in PATH.
      {"bare name", program("sh"), Outcome::State::NotStarted, EINVAL,
       "cannot run it: Invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = launch::run(c.command);
    EXPECT_EQ(outcome.state, c.state);
    EXPECT_EQ(outcome.state == Outcome::State::NotStarted ? outcome.error : outcome.code,
              c.codeOrError);
    EXPECT_EQ(outcome.describe("it"), c.described);
    EXPECT_EQ(outcome.succeeded(), std::string(c.name) == "success");
  }
}

TEST(Launcher, ChildStartsWithCleanSignalsWhateverTheCallerHolds) {
  sigset_t blocked;
  sigset_t before;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGHUP);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
  struct sigaction ignore {};
  struct sigaction oldPipe {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &oldPipe), 0);

  EXPECT_EQ(childSignals("SigBlk"), 0u);
  EXPECT_EQ(childSignals("SigIgn"), 0u);

  sigaction(SIGPIPE, &oldPipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

TEST(Launcher, OnlyTheNamedDescriptorsReachTheChild) {
  // Fixed numbers: 20 and 21 are swapped on their way into the child (each is the other's target,
  // so placing one must not clobber the other); 9, left open across exec as a careless library
  // might, is not named and must not arrive.
  const int zero = open("/dev/zero", O_RDONLY | O_CLOEXEC);
  const int null = open("/dev/null", O_RDONLY);
  ASSERT_GE(zero, 0);
  ASSERT_GE(null, 0);
  ASSERT_EQ(dup3(zero, 20, O_CLOEXEC), 20);
  ASSERT_EQ(dup2(null, 21), 21);
  ASSERT_EQ(dup2(null, 9), 9);
  close(zero);
  close(null);
  // Listed from outside the shell, so that the listing opens nothing in it.
  Command command = shell("find /proc/$$/fd -mindepth 1 -printf '%f=%l\\n'");
  command.output = Stream::pipe();
  command.error = Stream::null();
  command.descriptors = {{21, 20}, {20, 21}};
  std::string listing;
  ASSERT_TRUE(launch::run(command, &listing).succeeded());
  for (int fd : {9, 20, 21}) close(fd);
  EXPECT_TRUE(listing.starts_with("0=/dev/null\n1=pipe:")) << listing;
  EXPECT_TRUE(listing.ends_with("\n2=/dev/null\n20=/dev/null\n21=/dev/zero\n")) << listing;
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 5) << listing;
}

TEST(Launcher, OutputWholeAndTheEndOfStandardError) {
  Command command = shell(
      "i=0; while [ $i -lt 3000 ]; do echo \"err $i\" >&2; echo \"out $i\"; i=$((i+1)); "
      "done; exit 4");
  command.output = Stream::pipe();
  command.error = Stream::pipe();
  std::string output;
  const Outcome outcome = launch::run(command, &output);
  EXPECT_EQ(outcome.state, Outcome::State::Exited);
  EXPECT_EQ(outcome.code, 4);
  EXPECT_TRUE(output.starts_with("out 0\nout 1\n"));
  EXPECT_TRUE(output.ends_with("out 2999\n"));
  EXPECT_LE(outcome.errorTail.size(), launch::kErrorTailLimit);
  EXPECT_TRUE(outcome.errorTail.starts_with("err "));
  EXPECT_TRUE(outcome.errorTail.ends_with("err 2999\n"));
}

TEST(Launcher, DeadlineAndGivingUpEndTheChild) {
  using namespace std::chrono_literals;
  // The child keeps its pipes open and never ends by itself.
  Command command = shell("exec sleep 600");
  command.error = Stream::pipe();
  const Outcome late = launch::run(command, nullptr, std::chrono::steady_clock::now() + 100ms);
  EXPECT_EQ(late.state, Outcome::State::TimedOut);

  int asked = 0;
  const Outcome stopped =
      launch::run(command, nullptr, std::nullopt, [&asked] { return ++asked > 2; });
  EXPECT_EQ(stopped.state, Outcome::State::Cancelled);
  EXPECT_EQ(asked, 3);
}

TEST(Launcher, AChildLeftRunningIsEndedWithItsObject) {
  pid_t pid;
  {
    launch::Child child(shell("exec sleep 600"));
    ASSERT_TRUE(child.started());
    pid = child.pid();
  }
  // Reaped: the process is gone altogether, not a zombie.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
