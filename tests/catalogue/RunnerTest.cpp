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

TEST_F(RunnerTest, BatchFileThatCannotBeWrittenGivesZero) {
  const struct {
    const char* name;
    void (*prepare)(const fs::path& batch);
  } cases[] = {
      {"a directory in its place", [](const fs::path& batch) { fs::create_directory(batch); }},
      {"a full device behind it",
       [](const fs::path& batch) { fs::create_symlink("/dev/full", batch); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare(work_ / "setconfig.bat");
    EXPECT_EQ(RunScript("touch ran", 1), 0);
    EXPECT_FALSE(fs::exists(work_ / "ran"));
    fs::remove(work_ / "setconfig.bat");
  }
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
