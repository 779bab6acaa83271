// SPDX-License-Identifier: GPL-3.0-or-later
// RunScript: the batch files' bytes, the result, and the batch process's surroundings.
#include <cstdlib>

#include "TestSupport.h"
#include "catalogue/Common.h"

namespace {

using namespace testsupport;

class RunnerTest : public TempDirTest {};

TEST_F(RunnerTest, BatchFilesHoldTheExactCommandAndStay) {
  // Code page 936 bytes (办) must reach the shell untouched; no line end is added.
  const std::string capture = "printf '%s' '\xB0\xEC' > captured";
  const std::string apply = "printf applied > applied";
  EXPECT_EQ(RunScript(capture, 0), 1);
  EXPECT_EQ(RunScript(apply, 7), 1);  // any non-zero flag selects the apply file

  EXPECT_EQ(readFile("getconfig.bat"), capture);
  EXPECT_EQ(readFile("setconfig.bat"), apply);
  EXPECT_EQ(readFile("captured"), "\xB0\xEC");
  EXPECT_EQ(readFile("applied"), "applied");

  // A shorter command truncates the old one.
  EXPECT_EQ(RunScript("true", 0), 1);
  EXPECT_EQ(readFile("getconfig.bat"), "true");
  EXPECT_EQ(readFile("setconfig.bat"), apply);
}

TEST_F(RunnerTest, ResultIsOneOnlyForExitStatusZero) {
  const struct {
    const char* command;
    int expected;
  } cases[] = {
      {"exit 0", 1},
      {"", 1},
      {"exit 1", 0},
      {"exit 255", 0},
      {"no-such-command-lanvane", 0},
      {"kill -TERM $$", 0},
      {"kill -KILL $$", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(RunScript(c.command, 0), c.expected);
    EXPECT_EQ(RunScript(c.command, 1), c.expected);
  }
}

TEST_F(RunnerTest, BatchRunsOurNetshInTheCurrentDirectoryWithoutInput) {
  useNetsh("printf '%s' \"$PATH\" > path\nreadlink /proc/$$/fd/0 > stdin\n");
  ASSERT_EQ(RunScript("netsh", 1), 1);
  const char* inherited = std::getenv("PATH");
  EXPECT_EQ(readFile(work_ / "path"), bin_.string() + ":" + (inherited ? inherited : ""));
  EXPECT_EQ(readFile(work_ / "stdin"), "/dev/null\n");
}

TEST_F(RunnerTest, BatchFileThatCannotBeReplacedGivesZero) {
  fs::create_directory(work_ / "setconfig.bat");
  EXPECT_EQ(RunScript("touch ran", 1), 0);
  EXPECT_FALSE(fs::exists(work_ / "ran"));
}

// Pre-placed links never get written through: the batch file replaces them.
TEST_F(RunnerTest, ALinkInPlaceOfTheBatchFileIsReplacedNotFollowed) {
  writeFile(root_ / "victim", "precious");
  fs::create_symlink(root_ / "victim", work_ / "getconfig.bat");
  fs::create_symlink("/dev/full", work_ / "setconfig.bat");
  EXPECT_EQ(RunScript("touch captured", 0), 1);
  EXPECT_EQ(RunScript("touch applied", 1), 1);
  EXPECT_TRUE(fs::exists(work_ / "captured") && fs::exists(work_ / "applied"));
  EXPECT_EQ(readFile(root_ / "victim"), "precious");
  EXPECT_FALSE(fs::is_symlink(work_ / "getconfig.bat"));
  EXPECT_EQ(readFile(work_ / "getconfig.bat"), "touch captured");
  EXPECT_EQ(readFile(work_ / "setconfig.bat"), "touch applied");
}

TEST_F(RunnerTest, ErrorOutputIsCollectedAndBounded) {
  std::string errors;
  RunOptions options;
  options.errorOutput = &errors;
  EXPECT_EQ(RunScript("echo first >&2; echo 'netsh: line 3: bad' >&2; exit 1", 1, options), 0);
  EXPECT_EQ(errors, "first\nnetsh: line 3: bad\n");

  // Far more than the bound: the end is kept, starting at a line.
  EXPECT_EQ(RunScript("i=0; while [ $i -lt 2000 ]; do echo \"line $i\" >&2; i=$((i+1)); done", 0,
                      options),
            1);
  EXPECT_LE(errors.size(), launch::kErrorTailLimit);
  EXPECT_TRUE(errors.starts_with("line "));
  EXPECT_TRUE(errors.ends_with("line 1999\n"));
}

TEST_F(RunnerTest, NetshDirectoryThatWouldSplitPathIsNotRun) {
  // "a:b" on PATH would mean the directories "a" and "b".
  const fs::path odd = root_ / "odd:dir";
  fs::create_directory(odd);
  writeScript(odd / "netsh", "touch ran\n");
  setNetshDirectory(odd.string());
  EXPECT_EQ(RunScript("netsh", 0), 0);
  EXPECT_FALSE(fs::exists(work_ / "ran"));
}

}  // namespace
