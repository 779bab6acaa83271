// SPDX-License-Identifier: GPL-3.0-or-later
// A switch on trial against a stand-in network shell that speaks the trial's protocol, and the
// decision of when the window switches on trial.
#include <sys/file.h>

#include <string>

#include "TestSupport.h"
#include "catalogue/Actions.h"
#include "catalogue/Trial.h"
#include "platform/SysUtils.h"

namespace {

using namespace testsupport;

// Says "applied", takes one line, keeps on "yes"; logs its arguments and the answer it got.
// "refuse" in its directory makes it fail before applying; "vanish" makes it exit after
// "applied" without a verdict.
const std::string kTrialNetsh = R"(here=$(dirname "$0")
echo "$*" >> "$here/netsh.log"
[ -e "$here/refuse" ] && { echo 'config/netconfig0.txt:2: bad mask' >&2; exit 1; }
echo 'applied; answer "yes" within 9 s to keep it'
[ -e "$here/vanish" ] && exit 2
read -r answer || answer='(end)'
echo "$answer" > "$here/answer"
[ "$answer" = yes ] && { echo kept; exit 0; }
echo 'netsh: putting it back' >&2
echo 'reverted: the answer was not "yes"; the previous configuration is back'
exit 1
)";

class TrialTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    useNetsh(kTrialNetsh);
    fs::create_directory(work_ / "config");
    writeFile(work_ / "config/netconfig0.txt", "pushd interface ip\npopd\n");
    config_.id = 0;
    config_.fileName = "netconfig0.txt";
    config_.title = "office";
  }

  // Whether another switch could start now.
  bool switchLockFree() const {
    // The lock sits on a directory, hence O_DIRECTORY. If it cannot be opened, the answer is
    // false, just as when somebody holds the lock.
    const int fd = open((work_ / "config/.lanvane").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // An flock belongs to the open file description, so this separate open conflicts even with a
    // lock taken in the same process. LOCK_NB makes it fail at once instead of waiting.
    const bool free = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) close(fd);
    return free;
  }

  _NetConfig config_;
};

TEST_F(TrialTest, TheAnswerDecidesAndTheSwitchLockIsHeldUntilThen) {
  enum class Ending { Keep, AnswerNo, Revert, Destroy };
  // "(end)" is what the shell writes when its read meets the end of input, so the last two cases
  // expect the input to close without a line being sent.
  const struct {
    Ending ending;
    const char* answerSeen;
    TrialVerdict verdict;
  } cases[] = {
      {Ending::Keep, "yes\n", TrialVerdict::Kept},
      {Ending::AnswerNo, "no\n", TrialVerdict::Reverted},
      {Ending::Revert, "(end)\n", TrialVerdict::Reverted},
      {Ending::Destroy, "(end)\n", TrialVerdict::Failed},  // verdict unused
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answerSeen);
    // An answer left by the case before would otherwise satisfy the check below.
    fs::remove(bin_ / "answer");
    std::string errors;
    {
      // The block ends the trial's life before the checks after it, which for Destroy is the only
      // thing that ends the trial.
      TrialSwitch trial(config_, 9, &errors);
      ASSERT_TRUE(trial.applied());
      EXPECT_FALSE(trial.decidedAlready());
      EXPECT_FALSE(switchLockFree()) << "a second switch must wait for this one";
      switch (c.ending) {
        case Ending::Keep:
          EXPECT_EQ(trial.keep(), c.verdict);
          break;
        case Ending::AnswerNo:
          EXPECT_EQ(trial.answer("no"), c.verdict);
          break;
        case Ending::Revert:
          EXPECT_EQ(trial.revert(), c.verdict);
          break;
        case Ending::Destroy:
          break;
      }
    }
    EXPECT_TRUE(switchLockFree());
    EXPECT_EQ(readFile(bin_ / "answer"), c.answerSeen);
    // Only the shell's stderr lands in errors; its "reverted:" line goes to stdout and must not
    // show up here.
    if (c.verdict == TrialVerdict::Reverted) {
      EXPECT_EQ(errors, "netsh: putting it back\n");
    }
  }
  EXPECT_EQ(readFile(bin_ / "netsh.log"),
            "exec --try 9 config/netconfig0.txt\nexec --try 9 config/netconfig0.txt\n"
            "exec --try 9 config/netconfig0.txt\nexec --try 9 config/netconfig0.txt\n");
}

TEST_F(TrialTest, ARefusalOrAShellThatVanishesIsAFailure) {
  std::string errors;
  writeFile(bin_ / "refuse", "");
  {
    TrialSwitch trial(config_, 5, &errors);
    EXPECT_FALSE(trial.applied());
    EXPECT_EQ(trial.verdict(), TrialVerdict::Failed);
    EXPECT_EQ(errors, "config/netconfig0.txt:2: bad mask\n");
  }
  // The shell looks for "refuse" before "vanish", so the first marker has to go for the second to
  // take effect.
  fs::remove(bin_ / "refuse");
  writeFile(bin_ / "vanish", "");
  TrialSwitch trial(config_, 5, &errors);
  // "applied" was printed before the shell exited, so the loss shows only once keep() wants a
  // verdict.
  EXPECT_TRUE(trial.applied());
  EXPECT_EQ(trial.keep(), TrialVerdict::Failed) << "no verdict is no success";
}

TEST_F(TrialTest, ARefusedDumpNameStartsNothing) {
  config_.fileName = "../x";
  // The inner parentheses keep the macro from splitting its arguments at the comma between the
  // braces.
  EXPECT_THROW((TrialSwitch{config_, 5}), Exception);
  // The shell logs its arguments before anything else, so an empty log shows it never ran.
  EXPECT_EQ(netshLog(), "");
}

TEST(RemoteSession, TellsWhenTheUserSitsElsewhere) {
  const struct {
    const char* ssh;
    const char* xrdp;
    const char* display;
    bool remote;
  } cases[] = {
      {nullptr, nullptr, nullptr, false},
      {nullptr, nullptr, ":0", false},
      {nullptr, nullptr, ":1.0", false},
      {nullptr, nullptr, "unix:0", false},
      {nullptr, nullptr, "localhost:10.0", false},
      {nullptr, nullptr, "here:0", false},  // this machine's own name
      {nullptr, nullptr, "/tmp/launch-x/org.x:0", false},
      {nullptr, nullptr, "192.0.2.7:0", true},
      {nullptr, nullptr, "desk.example:0.0", true},
      {nullptr, nullptr, "[2001:db8::7]:0", true},
      {"", "", ":0", false},  // set but empty: nothing
      {"192.0.2.7 50022 192.0.2.1 22", nullptr, ":0", true},
      {nullptr, "1", nullptr, true},
  };
  for (const auto& c : cases) {
    // The last argument is this machine's own name, which makes "here:0" local while
    // "desk.example:0.0" is remote.
    EXPECT_EQ(RemoteSession(c.ssh, c.xrdp, c.display, "here"), c.remote)
        << (c.ssh ? c.ssh : "-") << " | " << (c.xrdp ? c.xrdp : "-") << " | "
        << (c.display ? c.display : "-");
  }
}

}  // namespace
