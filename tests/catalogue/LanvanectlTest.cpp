// SPDX-License-Identifier: GPL-3.0-or-later
// lanvanectl end to end: a copy of the program beside a stand-in netsh, run in a temporary
// working directory elsewhere.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "TestSupport.h"
#include "catalogue/Actions.h"
#include "catalogue/Catalogue.h"
#include "support/IniCalls.h"

extern char** environ;

namespace {

using namespace testsupport;

// The status stays -1 when the program could not be started or was ended by a signal. A real exit
// status lies between 0 and 255, so -1 cannot pass for an expected one.
struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

class LanvanectlTest : public TempDirTest {
 protected:
  // The base set-up has to come first, because the copies go into bin_, which it provides. The
  // collation module is placed beside the program, where lanvanectl looks for it, and a test can
  // delete its own copy without touching the build's.
  void SetUp() override {
    TempDirTest::SetUp();
    fs::copy_file(LANVANECTL_PATH, bin_ / "lanvanectl");
    fs::copy_file(COLLATION_MODULE_PATH, bin_ / "lanvane-collation.so");
  }

  // A started copy of lanvanectl and where its output goes.
  struct Started {
    // A pid of -1 means no child is running. finish() tests for it because waitpid() given -1
    // would wait for any child at all.
    pid_t pid = -1;
    std::string outPath;
    std::string errPath;
    // False when the caller chose where stdout goes. finish() then leaves Result::out empty
    // instead of reading that path back, which matters for /dev/full: reading it yields zero bytes
    // without end.
    bool keepOut = true;
  };

  // Starts the copy with `args` under `locale`, its output in files named after `tag`; stdout goes
  // to `stdoutPath` instead when given.
  Started start(std::vector<std::string> args, const std::string& locale = "C.UTF-8",
                const char* stdoutPath = nullptr, const std::string& tag = "") {
    Started started;
    // The files go directly under root_ and not into work_, whose snapshots some tests compare
    // before and after a run. Runs that overlap need different tags, since each start truncates
    // the files it names.
    started.outPath = stdoutPath ? stdoutPath : (root_ / ("out" + tag)).string();
    started.errPath = (root_ / ("err" + tag)).string();
    started.keepOut = stdoutPath == nullptr;
    const std::string program = (bin_ / "lanvanectl").string();
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view v = *e;
      // Drops the locale settings of whoever runs the tests, including LANGUAGE, which the "LANG"
      // prefix also covers. Only the LC_ALL added below then decides the encoding; PATH and the
      // rest are passed on.
      if (!v.starts_with("LC_") && !v.starts_with("LANG")) env.emplace_back(v);
    }
    env.push_back("LC_ALL=" + locale);
    std::vector<char*> envp;
    // The pointers refer into the strings held by env, so env must be complete before this loop: a
    // later push_back could move the strings and leave envp dangling. The same holds for args and
    // argv below.
    for (std::string& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    // By convention argv[0] is the program's name. With empty args the child still gets this one
    // entry, which is how the "no command" case is produced.
    args.insert(args.begin(), "lanvanectl");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child applies these actions in the order they were added. An empty stdin makes an
    // unexpected read end at once instead of waiting on the terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // O_TRUNC matters because successive untagged runs reuse the same file; without it a short
    // output would keep the tail of a longer earlier one.
    posix_spawn_file_actions_addopen(&actions, 1, started.outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, started.errPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int spawned =
        posix_spawn(&started.pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself instead of setting errno, hence
    // strerror(spawned). After a failure the content of pid is unspecified, so it is put back to
    // -1 for finish().
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start lanvanectl: " << std::strerror(spawned);
      started.pid = -1;
    }
    return started;
  }

  // Waits for a started copy and collects its exit status and output.
  Result finish(const Started& started) {
    Result result;
    // start() has already recorded the failure, so the default Result is enough here.
    if (started.pid < 0) return result;
    int status = 0;
    // A signal can interrupt the wait. Without the retry, status would still be 0, which decodes
    // as a normal exit with status 0, and the output might be read before the child had finished
    // writing it.
    while (waitpid(started.pid, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status)) << "lanvanectl did not exit normally";
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = started.keepOut ? readFile(started.outPath).value_or("") : "";
    result.err = readFile(started.errPath).value_or("");
    return result;
  }

  Result run(std::vector<std::string> args, const std::string& locale = "C.UTF-8",
             const char* stdoutPath = nullptr) {
    // finish() waits for the child before returning, so consecutive calls can share the untagged
    // output files. Tests that need two copies alive at once call start() and finish() themselves.
    return finish(start(std::move(args), locale, stdoutPath));
  }

  void writeCatalogue(const std::string& text) {
    // When config is already a directory this does nothing, so a test can call the function again
    // in a loop to put a fresh catalogue in place.
    fs::create_directory("config");
    writeFile("config/config.ini", text);
  }

  // Checks a failure: the status, nothing on stdout, one "lanvanectl: " line holding `fragment`.
  static void expectFailure(const Result& r, int status, const std::string& fragment) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("lanvanectl: ")) << r.err;
    // The first newline must also be the last character: "lanvanectl: x\n" has 14 characters and
    // its newline at index 13. For an empty stderr both sides wrap to the same huge value and
    // compare equal, so it is the prefix check above that rejects silence.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_NE(r.err.find(fragment), std::string::npos) << r.err;
  }
};

TEST_F(LanvanectlTest, CaptureListShowApplyDeleteEndToEnd) {
  // Titles typed in UTF-8: 家, 办公室.
  const char* titles[] = {"\xE5\xAE\xB6", "abc", "\xE5\x8A\x9E\xE5\x85\xAC\xE5\xAE\xA4", "Abc",
                          "abc"};
  // The directory starts without a catalogue, so the numbers run from 0 in the order of capture
  // and title i gets number i. The second "abc" becomes configuration 4 instead of replacing 1,
  // and the later steps rely on these numbers.
  for (int i = 0; i < 5; ++i) {
    const Result r = run({"capture", titles[i]});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::to_string(i) + "\n");
  }
  // Filed as code page 936.
  EXPECT_EQ(TIniFile(CatalogueFilePath()).ReadString("CONFTITLELIST", "0", ""), "\xBC\xD2");

  // The window's order: a < A, Latin before Han in pinyin order, equal titles in file order.
  Result r = run({"list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "1\tabc\tnetconfig1.txt\n"
            "4\tabc\tnetconfig4.txt\n"
            "3\tAbc\tnetconfig3.txt\n"
            "2\t\xE5\x8A\x9E\xE5\x85\xAC\xE5\xAE\xA4\tnetconfig2.txt\n"
            "0\t\xE5\xAE\xB6\tnetconfig0.txt\n");
  EXPECT_EQ(r.err, "");

  r = run({"show", "2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kDump);

  r = run({"apply", "2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // The log line holds the directory netsh ran in, a bar and its arguments, so this checks the
  // working directory as well as the file. It searches instead of comparing the whole log because
  // earlier commands in this test may have logged calls too.
  EXPECT_NE(netshLog().find(work_.string() + "|exec config/netconfig2.txt\n"), std::string::npos);

  r = run({"delete", "0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists("config/netconfig0.txt"));
  r = run({"list"});
  // Searching for the bare "0\t" is enough because the numbers here stop at 4; with a
  // configuration 10 in the list it would match that row too.
  EXPECT_EQ(r.out.find("0\t"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2\t"), std::string::npos) << r.out;
}

TEST_F(LanvanectlTest, EveryFailureIsOneLineWithItsExitStatus) {
  // Each entry is broken in its own way: 5 names a file that does not exist, 6 a path that leaves
  // config/, 7 a FIFO and 8 a symbolic link. Number 9 is left out so that it can serve as the
  // unknown one.
  writeCatalogue(
      "[GLOBAL]\r\ncount=7\r\n[CONFFILELIST]\r\n5=netconfig5.txt\r\n6=../x\r\n"
      "7=netconfig7.txt\r\n8=netconfig8.txt\r\n"
      "[CONFTITLELIST]\r\n5=five\r\n6=six\r\n7=fifo\r\n8=link\r\n");
  // A FIFO with no writer would hang a reader that waits; a link would lead out of config/.
  ASSERT_EQ(mkfifo("config/netconfig7.txt", 0600), 0);
  // The link's target is a readable dump, so following the link would succeed. The failures
  // expected for configuration 8 can therefore come only from refusing the link itself.
  writeFile(root_ / "outside", "set address name=\"eth0\" source=dhcp\n");
  fs::create_symlink(root_ / "outside", "config/netconfig8.txt");
  const struct {
    std::vector<std::string> args;
    // In this table 2 stands for a command line that is wrong in itself, such as a missing
    // argument or a malformed number like "007", and 1 for a well-formed request that cannot be
    // carried out, such as an unknown configuration or an unusable title.
    int status;
    std::string fragment;
  } cases[] = {
      {{}, 2, "no command"},
      {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
      {{"list", "x"}, 2, "list takes no argument"},
      {{"capture"}, 2, "capture takes one argument"},
      {{"capture", "a", "b"}, 2, "capture takes one argument"},
      {{"apply"}, 2, "apply takes one argument"},
      {{"apply", ""}, 2, "'' is not a configuration number"},
      {{"apply", "-007"}, 2, "'-007' is not a configuration number"},
      {{"show", "0x5"}, 2, "'0x5' is not a configuration number"},
      {{"delete", "5 "}, 2, "'5 ' is not a configuration number"},
      {{"show", "-0"}, 2, "'-0' is not a configuration number"},
      {{"show", "007"}, 2, "'007' is not a configuration number"},
      {{"show", "+1"}, 2, "'+1' is not a configuration number"},
      {{"delete", "99999999999"}, 2, "not a configuration number"},
      {{"--help", "x"}, 2, "--help takes no argument"},
      {{"where", "x"}, 2, "where takes no argument"},
      {{"auto"}, 2, "auto takes a configuration number, then on or off"},
      {{"auto", "5", "on", "x"}, 2, "auto takes a configuration number, then on or off"},
      {{"auto", "5", "On"}, 2, "auto takes \"on\" or \"off\", not 'On'"},
      {{"auto", "x", "on"}, 2, "'x' is not a configuration number"},
      {{"auto", "9", "on"}, 1, "no configuration 9 in " + CatalogueFilePath()},
      {{"apply", "9"}, 1, "no configuration 9 in " + CatalogueFilePath()},
      {{"show", "5"},
       1,
       "Cannot open file " + fs::current_path().string() + "/config/netconfig5.txt"},
      {{"show", "7"}, 1, "netconfig7.txt: it is not a regular file"},
      {{"show", "8"}, 1, "netconfig8.txt: it is a symbolic link, which is not followed"},
      {{"apply", "8"}, 1, "netconfig8.txt is a symbolic link; it is not followed"},
      {{"apply", "6"}, 1, "\"../x\" of configuration 6"},
      {{"show", "6"}, 1, "not a bare file name"},
      {{"capture", ""}, 1, "the title is empty"},
      {{"capture", "a\tb"}, 1, "control character"},
      {{"capture", "a\x1b[0m"}, 1, "control character"},
      {{"capture", "\xFF\xFE"}, 1, "not valid text in the terminal's encoding"},
  };
  // Taken after the FIFO and the link are in place and compared once after the loop, so a change
  // made by any one of the refused commands shows up.
  const auto before = snapshot(work_);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    expectFailure(run(c.args), c.status, c.fragment);
  }
  EXPECT_EQ(snapshot(work_), before);
  EXPECT_EQ(netshLog(), "");
}

// apply names a configuration by its number or, when the argument is not digits, by the one title
// that matches it exactly (as typed in the terminal's encoding).
TEST_F(LanvanectlTest, ApplyTakesAUniqueTitle) {
  // 办公室 filed as code page 936; "home" twice, filed out of numeric order; a title of digits.
  writeCatalogue(
      "[CONFFILELIST]\r\n0=netconfig0.txt\r\n2=netconfig2.txt\r\n1=netconfig1.txt\r\n"
      "3=netconfig3.txt\r\n4=netconfig4.txt\r\n5=netconfig5.txt\r\n12=netconfig12.txt\r\n"
      "[CONFTITLELIST]\r\n0=office\r\n2=home\r\n1=home\r\n3=\xB0\xEC\xB9\xAB\xCA\xD2\r\n"
      "4=12\r\n5=home 2\r\n12=twelve\r\n");
  // Every listed configuration gets a dump, so the outcome of a case depends on how its argument
  // is resolved and not on a missing file.
  for (const char* file : {"0", "1", "2", "3", "4", "5", "12"}) {
    writeFile(std::string("config/netconfig") + file + ".txt", kDump);
  }
  // The numbers are expected in ascending order although the catalogue files 2 before 1. "home 2"
  // belongs to configuration 5 and must not be counted, since only whole titles match.
  const std::string ambiguous = "title \"home\" is ambiguous: configurations 1, 2";
  const struct {
    std::vector<std::string> args;
    // The last case asks for the same title as the second, but under "C", where its UTF-8 bytes
    // cannot be decoded. It must fail on the encoding although configuration 3 carries that title.
    const char* locale;
    int status;
    std::string applied;  // the dump exec was given; else what the failure says
  } cases[] = {
      {{"apply", "office"}, "C.UTF-8", 0, "netconfig0.txt"},
      {{"apply", "\xE5\x8A\x9E\xE5\x85\xAC\xE5\xAE\xA4"}, "C.UTF-8", 0, "netconfig3.txt"},
      {{"apply", "home 2"}, "C.UTF-8", 0, "netconfig5.txt"},
      // Digits are a number even where a title reads the same.
      {{"apply", "12"}, "C.UTF-8", 0, "netconfig12.txt"},
      {{"apply", "home"}, "C.UTF-8", 1, ambiguous},
      {{"apply", "--try", "5", "home"}, "C.UTF-8", 1, ambiguous},
      {{"apply", "Office"}, "C.UTF-8", 1, "no configuration titled \"Office\""},
      {{"apply", "--try", "5", "offic"}, "C.UTF-8", 1, "no configuration titled \"offic\""},
      {{"apply", "twelve!"}, "C.UTF-8", 1, "no configuration titled \"twelve!\""},
      {{"apply", "a\tb"}, "C.UTF-8", 1, "no configuration titled \"a\\tb\""},
      {{"apply", "\xE5\x8A\x9E\xE5\x85\xAC\xE5\xAE\xA4"},
       "C",
       1,
       "the title is not valid text in the terminal's encoding (ANSI_X3.4-1968; set LANG or "
       "LC_ALL, e.g. C.UTF-8)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Starts each case with no log, so the exact comparison below also proves that netsh was
    // called once and no more. Removing a log that does not exist is not an error.
    fs::remove(bin_ / "netsh.log");
    const Result r = run(c.args, c.locale);
    if (c.status == 0) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(netshLog(), work_.string() + "|exec config/" + c.applied + "\n");
    } else {
      expectFailure(r, c.status, c.applied);
      // Stricter than expectFailure(), which accepts the text anywhere in the line: a message
      // ending in "configurations 1, 2, 5" would contain the expected fragment but fail here.
      EXPECT_TRUE(r.err.ends_with(": " + c.applied + "\n")) << r.err;
      EXPECT_EQ(netshLog(), "");
    }
  }
}

TEST_F(LanvanectlTest, AutoSwitchIsTurnedOnAndOffAndWhereNeedsTheFingerprint) {
  writeCatalogue("[CONFFILELIST]\r\n5=netconfig5.txt\r\n[CONFTITLELIST]\r\n5=five\r\n");
  // The steps share one catalogue and each depends on the state left by the one before, so their
  // order matters. The first shows that a configuration with no recorded switch counts as off, and
  // the repeated "on" that setting the same value twice is accepted.
  const struct {
    std::vector<std::string> args;
    std::string out;
  } steps[] = {
      {{"auto", "5"}, "off\n"},  {{"auto", "5", "on"}, ""},  {{"auto", "5"}, "on\n"},
      {{"auto", "5", "on"}, ""}, {{"auto", "5", "off"}, ""}, {{"auto", "5"}, "off\n"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(testing::PrintToString(step.args));
    const Result r = run(step.args);
    EXPECT_EQ(r.status, 0) << r.err;
    // Asking for the switch prints its state; setting it succeeds silently.
    EXPECT_EQ(r.out, step.out);
  }
  // The stand-in network shell knows no fingerprint: where cannot tell, and says so.
  expectFailure(run({"where"}), 1, "netsh interface ip show fingerprint failed");
}

TEST_F(LanvanectlTest, NetworkShellFailureIsReported) {
  writeCatalogue("[GLOBAL]\r\ncount=1\r\n[CONFFILELIST]\r\n0=netconfig0.txt\r\n");
  writeFile("config/netconfig0.txt", kDump);
  useNetsh(failingNetsh(bin_));
  // Covers config/ only, because capture also uses getconfig.bat in the working directory itself.
  // The comparison below requires that a failed capture leaves neither a new dump nor a changed
  // config.ini.
  const auto before = snapshot(work_ / "config");

  Result r = run({"capture", "t"});
  EXPECT_EQ(r.status, 1);
  // The network shell's own message comes first, then ours.
  EXPECT_NE(r.err.find("lanvanectl: capture failed"), std::string::npos) << r.err;
  EXPECT_EQ(snapshot(work_ / "config"), before);

  r = run({"apply", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("lanvanectl: configuration 0 was not applied"), std::string::npos) << r.err;
}

TEST_F(LanvanectlTest, KeyThatIsNotANumberFailsNamingTheCatalogue) {
  writeCatalogue("[CONFFILELIST]\r\nabc=netconfig0.txt\r\n");
  // One key that is not a number makes the whole list fail; the entry is not skipped quietly.
  expectFailure(run({"list"}), 1, CatalogueFilePath() + ": 'abc' is not a valid integer value");
}

TEST_F(LanvanectlTest, TitlesFollowTheTerminalsEncoding) {
  const struct {
    const char* locale;
    const char* listed;
    // The exit status expected when a Chinese title is captured. Under "C" its bytes are not valid
    // ASCII, so the capture is refused with 1. Listing is more lenient: there a stored character
    // the terminal cannot show becomes "?".
    int chineseCaptureStatus;
  } cases[] = {
      {"C.UTF-8", "1\ta\\033[31mb\tnetconfig1.txt\n0\t\xE5\xAE\xB6x\tnetconfig0.txt\n", 0},
      {"C", "1\ta\\033[31mb\tnetconfig1.txt\n0\t?x\tnetconfig0.txt\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    // 家x and a title with an escape sequence, filed as code page 936.
    writeCatalogue(
        "[CONFFILELIST]\r\n0=netconfig0.txt\r\n1=netconfig1.txt\r\n"
        "[CONFTITLELIST]\r\n0=\xBC\xD2x\r\n1=a\x1b[31mb\r\n");
    const Result listed = run({"list"}, c.locale);
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, c.listed);
    EXPECT_EQ(run({"capture", "\xE4\xB8\xAD"}, c.locale).status, c.chineseCaptureStatus);
    // A plain ASCII title is accepted under both locales, so the refusal above is due to the
    // characters and not to the locale alone.
    EXPECT_EQ(run({"capture", "plain"}, c.locale).status, 0);
  }
}

// Titles as a list shows them, in a UTF-8 terminal and an ASCII one: characters of one and of four
// bytes, and bytes that start nothing valid, each in the company of others.
TEST_F(LanvanectlTest, ListShowsEveryKindOfTitleCharacter) {
  const struct {
    const char* name;
    // The bytes go into config.ini as they stand. The override's literal is split before "cd"
    // because a hex escape takes in every hex digit that follows, and "\x31cd" would be read as
    // one escape.
    const char* title;  // code page 936
    // A byte that starts no valid character becomes U+FFFD (EF BF BD), and what follows is kept.
    // In "\x81\x7Fz", DEL cannot complete the pair, so the title shows as the replacement
    // character, then \177, then z.
    const char* utf8;
    const char* ascii;
  } cases[] = {
      {"two-byte characters", "\xBC\xD2\xBC\xD2 x", "\xE5\xAE\xB6\xE5\xAE\xB6 x", "?? x"},
      {"a trail byte that is ASCII", "\x81\x5D]", "\xE4\xB9\x9A]", "?]"},
      {"a four-byte character", "\xBC\xD2\x81\x30\x84\x36!", "\xE5\xAE\xB6\xC2\xA5!", "?\?!"},
      {"the euro sign", "\x80 1", "\xE2\x82\xAC 1", "? 1"},
      {"a lead byte before DEL", "\x81\x7Fz", "\xEF\xBF\xBD\\177z", "?\\177z"},
      {"a lead byte at the end", "ab\xB0", "ab\xEF\xBF\xBD", "ab?"},
      // Escaped as "ls -b" does: nothing that moves or reorders the rows around it is printed.
      {"a control character after a pair", "\xBC\xD2\x07", "\xE5\xAE\xB6\\a", "?\\a"},
      {"right-to-left override",
       "ab\x81\x36\xA7\x31"
       "cd",
       "ab\\342\\200\\256cd", "ab\\342\\200\\256cd"},
      {"a line separator and an escape", "a\x81\x36\xA6\x35\x1b[2Jb", "a\\342\\200\\250\\033[2Jb",
       "a\\342\\200\\250\\033[2Jb"},
      {"a backslash", "a\\b", "a\\\\b", "a\\\\b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeCatalogue(std::string("[CONFFILELIST]\r\n0=netconfig0.txt\r\n[CONFTITLELIST]\r\n0=") +
                   c.title + "\r\n");
    for (const auto& [locale, shown] : {std::pair{"C.UTF-8", c.utf8}, std::pair{"C", c.ascii}}) {
      const Result listed = run({"list"}, locale);
      EXPECT_EQ(listed.status, 0) << listed.err;
      EXPECT_EQ(listed.out, std::string("0\t") + shown + "\tnetconfig0.txt\n") << locale;
    }
  }
}

TEST_F(LanvanectlTest, HelpAndUnwritableOutput) {
  const Result help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: lanvanectl")) << help.out;
  EXPECT_EQ(help.err, "");

  writeCatalogue("[CONFFILELIST]\r\n0=netconfig0.txt\r\n[CONFTITLELIST]\r\n0=t\r\n");
  // Every write to /dev/full fails for lack of space. So small an output may sit in a buffer until
  // it is flushed, so the program has to notice a failure as late as that and still exit with 1.
  expectFailure(run({"list"}, "C.UTF-8", "/dev/full"), 1, "cannot write the output");
}

// The commands that sort load the collation module first; the others never look for it.
TEST_F(LanvanectlTest, OnlyTheCommandsThatSortNeedTheCollationModule) {
  writeCatalogue("[CONFFILELIST]\r\n0=netconfig0.txt\r\n[CONFTITLELIST]\r\n0=t\r\n");
  writeFile("config/netconfig0.txt", kDump);
  fs::remove(bin_ / "lanvane-collation.so");
  for (const char* command : {"list", "status"}) {
    SCOPED_TRACE(command);
    expectFailure(run({command}), 1,
                  "cannot load the collation module: " + (bin_ / "lanvane-collation.so").string());
  }
  // Both commands must give up before netsh is run at all.
  EXPECT_EQ(netshLog(), "");

  // With the module still missing, show and --help have to work in full.
  const Result shown = run({"show", "0"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, kDump);
  const Result help = run({"--help"});
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_TRUE(help.out.starts_with("Usage: lanvanectl")) << help.out;
}

TEST_F(LanvanectlTest, SimultaneousCapturesTakeDistinctNumbers) {
  // Each dump takes a while, so that the two captures overlap.
  useNetsh("sleep 0.3\nprintf 'dump by %s' \"$$\"\n");
  // Both copies are started before either is waited for; two calls of run() would put them one
  // after the other. The tags keep their output files apart.
  const Started first = start({"capture", "first"}, "C.UTF-8", nullptr, "1");
  const Started second = start({"capture", "second"}, "C.UTF-8", nullptr, "2");
  const Result a = finish(first);
  const Result b = finish(second);
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(b.status, 0) << b.err;
  // Either copy may get number 0, so only the difference is checked, not which title got which
  // number.
  EXPECT_NE(a.out, b.out);

  TIniFile ini(CatalogueFilePath());
  EXPECT_EQ(ReadSection(ini, "CONFFILELIST"), (std::vector<std::string>{"0", "1"}));
  // If one capture overwrote the other's update of config.ini, the count would be 1 and a key
  // would be missing above.
  EXPECT_EQ(ini.ReadString("GLOBAL", "count", ""), "2");
  const auto dump0 = readFile("config/netconfig0.txt");
  const auto dump1 = readFile("config/netconfig1.txt");
  // Stops the test here if a dump is missing, because dereferencing an empty optional below would
  // be undefined.
  ASSERT_TRUE(dump0 && dump1);
  EXPECT_NE(*dump0, *dump1);
}

}  // namespace

namespace {

// Root (as these tests run here and in CI) in a place that others can write: refused before
// anything is read, written or run.
TEST_F(LanvanectlTest, FailuresBeforeTheNetworkShellRunsNameThePathAndTheCause) {
  const std::string here = fs::current_path().string();
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* inTheWay;  // made a directory; "config" is made a plain file
    std::string fragment;
  } cases[] = {
      {"capture, config/ a file",
       {"capture", "t"},
       "config",
       "capture failed: cannot use " + here + "/config: Not a directory"},
      {"capture, getconfig.bat a directory",
       {"capture", "t"},
       "getconfig.bat",
       "capture failed: cannot write " + here + "/getconfig.bat: Is a directory"},
      {"apply, setconfig.bat a directory",
       {"apply", "0"},
       "setconfig.bat",
       "configuration 0 was not applied: cannot write " + here + "/setconfig.bat: Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left. After the first one, for example, "config" is a plain
    // file, and writeCatalogue() could not create its directory.
    fs::remove_all("config");
    fs::remove_all("getconfig.bat");
    fs::remove_all("setconfig.bat");
    // Both sides are C strings, so without the string_view the comparison would be between
    // pointers and not text.
    if (std::string_view(c.inTheWay) == "config") {
      writeFile("config", "");
    } else {
      writeCatalogue("[GLOBAL]\r\ncount=1\r\n[CONFFILELIST]\r\n0=netconfig0.txt\r\n");
      writeFile("config/netconfig0.txt", kDump);
      // A directory in the way stops the write even for root, whom permission bits would not hold
      // back.
      fs::create_directory(c.inTheWay);
    }
    expectFailure(run(c.args), 1, c.fragment);
  }
  EXPECT_EQ(netshLog(), "");
}

TEST_F(LanvanectlTest, PrivilegedRunInADirectoryOthersCanWriteIsRefused) {
  // The set-up needs root as well: only a privileged process can give a directory to another user.
  if (!runsPrivileged()) GTEST_SKIP() << "needs root: the refusal only applies to privileged runs";
  writeCatalogue("[GLOBAL]\r\ncount=1\r\n[CONFFILELIST]\r\n0=netconfig0.txt\r\n");
  const std::string here = fs::current_path().string();
  const struct {
    const char* name;
    const char* directory;
    // 01777 is the mode usual for /tmp. The sticky bit keeps users from deleting each other's
    // files but not from creating new ones, so the directory is still refused.
    mode_t mode;
    uid_t owner;
    std::string fragment;
  } cases[] = {
      {"world-writable directory", ".", 0777, 0, here + ": any user may write it"},
      {"sticky world-writable directory", ".", 01777, 0, here + ": any user may write it"},
      {"another user's directory", ".", 0755, 12345, here + ": it belongs to another user"},
      {"group-writable config", "config", 0775, 0, here + "/config: its group may write it"},
  };
  const auto before = snapshot(work_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(chown(c.directory, c.owner, 0), 0);
    ASSERT_EQ(chmod(c.directory, c.mode), 0);
    // One command that only reads, one that adds a configuration and one that changes the network:
    // the refusal has to cover them all.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"list"}, {"capture", "x"}, {"apply", "0"}}) {
      expectFailure(run(args), 1, "Refusing to run privileged in " + c.fragment);
    }
    // Puts owner and mode back, so that the next case is refused for its own reason and not for
    // one left over from this case.
    ASSERT_EQ(chown(c.directory, 0, 0), 0);
    ASSERT_EQ(chmod(c.directory, 0755), 0);
  }
  EXPECT_EQ(snapshot(work_), before);
  EXPECT_FALSE(fs::exists("getconfig.bat") || fs::exists("setconfig.bat"));
  EXPECT_EQ(netshLog(), "");
}

}  // namespace
