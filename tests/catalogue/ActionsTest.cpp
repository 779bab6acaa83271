// SPDX-License-Identifier: GPL-3.0-or-later
// Capture, apply, locate and delete, against a stand-in network shell.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "TestSupport.h"
#include "catalogue/Actions.h"
#include "platform/SysUtils.h"

namespace {

using namespace testsupport;

const std::string kOffice = "\xB0\xEC\xB9\xAB\xCA\xD2";  // 办公室 in code page 936

class ActionsTest : public TempDirTest {
 protected:
  std::vector<_NetConfig> load() {
    TIniFile ini(CatalogueFilePath());
    std::vector<_NetConfig> configs;
    LoadCatalogue(ini, [&](std::unique_ptr<_NetConfig> c) { configs.push_back(*c); });
    return configs;
  }

  std::string read(std::string_view section, std::string_view key) {
    return TIniFile(CatalogueFilePath()).ReadString(section, key, "<absent>");
  }
};

TEST_F(ActionsTest, FirstCaptureCreatesConfigDumpsAndFilesNumberZero) {
  TIniFile ini(CatalogueFilePath());
  std::unique_ptr<_NetConfig> config = CaptureConfig(ini, kOffice);
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->id, 0);
  EXPECT_EQ(config->fileName, "netconfig0.txt");
  EXPECT_EQ(config->title, kOffice);

  EXPECT_EQ(readFile("getconfig.bat"), "netsh interface ip dump > config/netconfig0.txt");
  EXPECT_EQ(readFile("config/netconfig0.txt"), kDump);
  // The shell runs in a private staging room, so the redirection never lands in config/ itself.
  // The stand-in knows no fingerprint: the dump stays as the batch wrote it.
  const std::string room = (work_ / "config/.lanvane/capture").string();
  EXPECT_EQ(netshLog(),
            room + "|interface ip dump\n" + room + "|interface ip show fingerprint\n");
  EXPECT_EQ(read("GLOBAL", "count"), "1");
  EXPECT_EQ(read("CONFFILELIST", "0"), "netconfig0.txt");
  EXPECT_EQ(read("CONFTITLELIST", "0"), kOffice);
}

TEST_F(ActionsTest, CaptureAppendsOnlyTheFingerprintsCommentLinesToTheDump) {
  // A network shell whose fingerprint output holds, beside two good lines, a command, a line
  // with a control byte and a line cut short: only the good lines may join the dump.
  const std::string good = "# fingerprint interface=\"eth0\" subnet=10.1.0.0/24 gateway=10.1.0.1\n"
                           "# fingerprint interface=\"wlan0\" ssid=\"caf\\xc3\\xa9\"\n";
  useNetsh("case \"$*\" in\n"
           "  'interface ip dump') printf 'pushd interface ip\\npopd' ;;\n"
           "  'interface ip show fingerprint') printf '%s' '" + good +
           "set address name=\"eth0\" source=dhcp\n# fingerprint interface=\"x\"\t\n"
           "# fingerprint interface=\"cut\"' ;;\n"
           "  *) exit 1 ;;\n"
           "esac\n");
  TIniFile ini(CatalogueFilePath());
  ASSERT_NE(CaptureConfig(ini, kOffice), nullptr);
  // The batch's dump had no line end at its end: the fingerprint starts on a line of its own.
  EXPECT_EQ(readFile("config/netconfig0.txt"), "pushd interface ip\npopd\n" + good);
}

TEST_F(ActionsTest, CapturesWithTheSameTitleTakeConsecutiveNumbers) {
  TIniFile ini(CatalogueFilePath());
  const std::string blanks = "   ";  // kept as typed
  ASSERT_NE(CaptureConfig(ini, blanks), nullptr);
  ASSERT_NE(CaptureConfig(ini, blanks), nullptr);
  const std::vector<_NetConfig> configs = load();
  ASSERT_EQ(configs.size(), 2u);
  EXPECT_EQ(configs[0].id, 0);
  EXPECT_EQ(configs[1].id, 1);
  EXPECT_EQ(configs[1].fileName, "netconfig1.txt");
  EXPECT_EQ(configs[0].title, blanks);
  EXPECT_EQ(configs[1].title, blanks);
  EXPECT_EQ(read("GLOBAL", "count"), "2");
}

TEST_F(ActionsTest, DeleteRemovesEntriesAndDumpAndItsNumberIsNotReused) {
  TIniFile ini(CatalogueFilePath());
  const auto first = CaptureConfig(ini, "a");
  const auto second = CaptureConfig(ini, "b");
  ASSERT_TRUE(first && second);

  DeleteConfig(ini, *second);
  EXPECT_FALSE(fs::exists("config/netconfig1.txt"));
  EXPECT_EQ(read("CONFFILELIST", "1"), "<absent>");
  EXPECT_EQ(read("CONFTITLELIST", "1"), "<absent>");
  EXPECT_EQ(read("GLOBAL", "count"), "2");

  // A dump already removed by hand does not stop the deletion.
  fs::remove("config/netconfig0.txt");
  DeleteConfig(ini, *first);
  EXPECT_TRUE(load().empty());

  const auto third = CaptureConfig(ini, "c");
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third->id, 2);
}

TEST_F(ActionsTest, HandEditedCatalogueNeverLosesAFiledDump) {
  const struct {
    const char* name;
    std::string ini;
    int expectedNumber;
    const char* filedDump;
  } cases[] = {
      {"key 07", "[GLOBAL]\r\ncount=0\r\n[CONFFILELIST]\r\n07=netconfig7.txt\r\n", 8,
       "netconfig7.txt"},
      {"counter lower than a filed number",
       "[GLOBAL]\r\ncount=1\r\n[CONFFILELIST]\r\n0=netconfig0.txt\r\n3=netconfig3.txt\r\n", 4,
       "netconfig3.txt"},
      {"an unfiled dump under the next number", "[GLOBAL]\r\ncount=2\r\n", 3, "netconfig2.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("config");
    fs::create_directory("config");
    writeFile("config/config.ini", c.ini);
    writeFile(fs::path("config") / c.filedDump, "saved earlier");

    TIniFile ini(CatalogueFilePath());
    const auto config = CaptureConfig(ini, "new");
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->id, c.expectedNumber);
    EXPECT_EQ(readFile(fs::path("config") / c.filedDump), "saved earlier");
    EXPECT_EQ(read("GLOBAL", "count"), std::to_string(c.expectedNumber + 1));
  }
}

TEST_F(ActionsTest, HandEditedKeyLoadsByValueButIsRemovedUnderItsNumber) {
  fs::create_directory("config");
  writeFile("config/config.ini",
            "[GLOBAL]\r\ncount=8\r\n[CONFFILELIST]\r\n07=netconfig7.txt\r\n"
            "[CONFTITLELIST]\r\n07=old\r\n");
  const std::vector<_NetConfig> configs = load();
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0].id, 7);
  EXPECT_EQ(configs[0].title, "old");

  // Removal uses the key as the program writes it, "7", so the entries under "07" stay.
  TIniFile ini(CatalogueFilePath());
  DeleteConfig(ini, configs[0]);
  EXPECT_EQ(read("CONFFILELIST", "07"), "netconfig7.txt");
}

TEST_F(ActionsTest, FailedCaptureFilesNothingAndLeavesNoDump) {
  const std::string catalogue =
      "[GLOBAL]\r\ncount=2\r\n[CONFFILELIST]\r\n1=netconfig1.txt\r\n[CONFTITLELIST]\r\n1=t\r\n";
  const struct {
    const char* name;
    bool failingNetsh;
    std::optional<std::string> ini;
    bool configIsAFile;
  } cases[] = {
      {"network shell fails, fresh directory", true, std::nullopt, false},
      {"network shell fails, existing catalogue", true, catalogue, false},
      {"config is a plain file", false, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("config");
    fs::remove("getconfig.bat");
    useNetsh(c.failingNetsh ? failingNetsh(bin_) : workingNetsh(bin_));
    if (c.configIsAFile) writeFile("config", "not a directory");
    if (c.ini) {
      fs::create_directory("config");
      writeFile("config/config.ini", *c.ini);
    }
    const auto before = snapshot(work_);

    TIniFile ini(CatalogueFilePath());
    EXPECT_EQ(CaptureConfig(ini, "t"), nullptr);

    auto after = snapshot(work_);
    EXPECT_EQ(after.erase("getconfig.bat"), c.configIsAFile ? 0u : 1u);  // nothing runs then
    EXPECT_EQ(after, before);
  }
}

// Links in Lanvane's private room: a stale one where a note goes is cleared by the capture that
// takes its number; a link in place of the room itself is refused by name, before anything runs.
TEST_F(ActionsTest, LinksInThePrivateRoomAreClearedOrRefused) {
  TIniFile ini(CatalogueFilePath());
  ASSERT_NE(CaptureConfig(ini, "a"), nullptr);
  fs::create_symlink("/nonexistent/elsewhere", "config/.lanvane/dump.1");
  fs::create_symlink("/nonexistent/elsewhere", "config/.lanvane/dump.7");
  ASSERT_NE(CaptureConfig(ini, "b"), nullptr);
  EXPECT_FALSE(fs::is_symlink("config/.lanvane/dump.1"));
  EXPECT_FALSE(fs::is_symlink("config/.lanvane/dump.7"));
  EXPECT_EQ(read("CONFFILELIST", "1"), "netconfig1.txt");

  fs::rename("config/.lanvane", "elsewhere");
  fs::create_directory_symlink(work_ / "elsewhere", "config/.lanvane");
  fs::remove("getconfig.bat");
  try {
    CaptureConfig(ini, "c");
    ADD_FAILURE() << "a link in place of config/.lanvane was followed";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()),
              (work_ / "config/.lanvane").string() + " is a symbolic link; it is not followed");
  }
  EXPECT_FALSE(fs::exists("getconfig.bat"));
  EXPECT_EQ(read("CONFFILELIST", "2"), "<absent>");
}

// A title that cannot be filed is refused before the network shell runs, so no unfiled dump is
// left for the next capture to overwrite.
TEST_F(ActionsTest, TitleWithLineBreakIsRefusedBeforeTheDump) {
  for (const char* title : {"two\nlines", "cr\r"}) {
    SCOPED_TRACE(testing::PrintToString(title));
    TIniFile ini(CatalogueFilePath());
    EXPECT_THROW(CaptureConfig(ini, title), Exception);
    EXPECT_FALSE(fs::exists("config/netconfig0.txt"));
    EXPECT_EQ(netshLog(), "");
    EXPECT_EQ(read("GLOBAL", "count"), "<absent>");
  }
}

TEST_F(ActionsTest, ApplyRunsTheDumpAndReportsTheNetworkShellsFailure) {
  TIniFile ini(CatalogueFilePath());
  const auto config = CaptureConfig(ini, "a");
  ASSERT_NE(config, nullptr);

  EXPECT_TRUE(ApplyConfig(*config));
  EXPECT_EQ(readFile("setconfig.bat"), "netsh exec config/netconfig0.txt");
  EXPECT_NE(netshLog().find(work_.string() + "|exec config/netconfig0.txt\n"), std::string::npos);

  fs::remove("config/netconfig0.txt");
  EXPECT_FALSE(ApplyConfig(*config));

  writeFile("config/netconfig0.txt", kDump);
  useNetsh(failingNetsh(bin_));
  EXPECT_FALSE(ApplyConfig(*config));
}

TEST_F(ActionsTest, DumpFilePathIsUnderTheCurrentDirectorysConfig) {
  EXPECT_EQ(DumpFilePath({3, "netconfig3.txt", "t"}),
            fs::current_path().string() + "/config/netconfig3.txt");
}

TEST_F(ActionsTest, BareFileNamesAreAppliedAndLocated) {
  fs::create_directory("config");
  for (const std::string name : {"netconfig12.txt", "netconfig-5.txt", "my_dump.v2.txt",
                                 "\xB0\xEC\xB9\xAB.txt" /* 办公.txt */}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(isBareFileName(name));
    writeFile(fs::path("config") / name, kDump);
    EXPECT_TRUE(ApplyConfig({1, name, "t"}));
    EXPECT_EQ(readFile("setconfig.bat"), "netsh exec config/" + name);
    EXPECT_EQ(DumpFilePath({1, name, "t"}), fs::current_path().string() + "/config/" + name);
  }
}

TEST_F(ActionsTest, FileNameThatIsNotBareNeverReachesShellOrFiles) {
  const std::string names[] = {
      "",
      "../victim",
      "sub/victim",
      "/victim",
      "-victim",
      ".",
      "..",
      ".victim",
      " victim",
      "vic tim",
      "victim\t",
      "victim\n",
      "a;touch pwned",
      "$(touch pwned)",
      "`touch pwned`",
      "a|touch pwned",
      "a&&touch pwned",
      "victim>pwned",
      "vic*",
      "vic?im",
      "~",
      "vic\\tim",
      std::string("vic\0tim", 7),
      "\x81\x5C"
      "victim",  // a code page 936 character whose trail byte is "\"
  };
  fs::create_directories("config/sub");
  for (const char* victim : {"victim", "config/victim", "config/sub/victim", "config/-victim",
                             "config/.victim", "config/ victim", "config/vic tim"}) {
    writeFile(victim, "keep me");
  }

  for (const std::string& name : names) {
    SCOPED_TRACE(testing::PrintToString(name));
    EXPECT_FALSE(isBareFileName(name));
    writeFile("config/config.ini",
              "[GLOBAL]\r\ncount=4\r\n[CONFFILELIST]\r\n3=x\r\n[CONFTITLELIST]\r\n3=t\r\n");
    TIniFile ini(CatalogueFilePath());
    const _NetConfig config{3, name, "t"};
    const auto before = snapshot(work_);

    try {
      ApplyConfig(config);
      ADD_FAILURE() << "ApplyConfig did not refuse";
    } catch (const Exception& e) {
      EXPECT_NE(std::string(e.what()).find("not a bare file name"), std::string::npos) << e.what();
    }
    EXPECT_THROW(DumpFilePath(config), Exception);
    EXPECT_EQ(snapshot(work_), before);

    DeleteConfig(ini, config);
    auto after = snapshot(work_);
    EXPECT_EQ(read("CONFFILELIST", "3"), "<absent>");
    EXPECT_EQ(read("CONFTITLELIST", "3"), "<absent>");
    after.erase("config/config.ini");
    auto unchanged = before;
    unchanged.erase("config/config.ini");
    EXPECT_EQ(after, unchanged);
  }
  EXPECT_EQ(netshLog(), "");
  EXPECT_FALSE(fs::exists("setconfig.bat"));
}

// A hand edit that files the catalogue's own name as a dump: applying, viewing and deleting that
// record must not run or remove the catalogue.
TEST_F(ActionsTest, DumpNamedLikeTheCatalogueIsNeverRunOrDeleted) {
  fs::create_directory("config");
  writeFile("config/config.ini",
            "[GLOBAL]\r\ncount=4\r\n[CONFFILELIST]\r\n2=netconfig2.txt\r\n3=config.ini\r\n"
            "[CONFTITLELIST]\r\n2=kept\r\n3=t\r\n");
  TIniFile ini(CatalogueFilePath());
  const _NetConfig config{3, "config.ini", "t"};
  EXPECT_THROW(ApplyConfig(config), Exception);
  EXPECT_THROW(DumpFilePath(config), Exception);
  DeleteConfig(ini, config);
  ASSERT_TRUE(fs::exists("config/config.ini"));
  EXPECT_EQ(read("CONFFILELIST", "3"), "<absent>");
  EXPECT_EQ(read("CONFTITLELIST", "2"), "kept");
  EXPECT_EQ(netshLog(), "");
}

}  // namespace

namespace {

using namespace testsupport;

class ActionsKillTest : public TempDirTest {};

// A capture killed while its network shell still runs: the shell keeps the capture's lock, so the
// next capture waits for it, takes the same number, and files its own dump, never the killed one's
// bytes; nothing is left behind.
TEST_F(ActionsKillTest, AKilledCaptureLeavesNothingAndNeverLendsItsBytes) {
  const fs::path slow = bin_ / "slow";
  writeFile(slow, "");
  useNetsh("if [ -e '" + slow.string() + "' ]; then rm -f '" + slow.string() +
           "'; printf 'killed capture, part one\\n'; sleep 1; printf 'part two\\n'; exit 0; fi\n"
           "printf 'second capture\\n'\n");
  const pid_t child = fork();
  if (child == 0) {
    TIniFile ini(CatalogueFilePath());
    CaptureConfig(ini, "killed");
    _exit(0);
  }
  // Kill it once its network shell has started.
  for (int i = 0; i < 500 && fs::exists(slow); ++i) usleep(2000);
  usleep(100000);
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);

  TIniFile ini(CatalogueFilePath());
  const auto started = std::chrono::steady_clock::now();
  const auto config = CaptureConfig(ini, "second");
  ASSERT_NE(config, nullptr);
  // It waited for the killed capture's shell (about a second) before taking its number.
  EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  EXPECT_EQ(config->id, 0);
  EXPECT_EQ(readFile("config/netconfig0.txt"), "second capture\n");
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator("config"))
    if (!entry.is_directory()) left.push_back(entry.path().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"config/config.ini", "config/netconfig0.txt"}));
}

// A capture or delete killed between moving its dump and filing the change leaves a locked note;
// the next writer settles it: the dump stays exactly when its number is filed.
TEST_F(ActionsKillTest, TheNextWriterSettlesADumpLeftInFlux) {
  TIniFile ini(CatalogueFilePath());
  ASSERT_NE(CaptureConfig(ini, "kept"), nullptr);  // 0, filed: its note must not remove it
  // As a capture killed after the rename (3, unfiled) and a delete killed before its catalogue
  // update (0, still filed) leave them.
  writeFile("config/netconfig3.txt", "unfiled");
  writeFile("config/.lanvane/dump.3", "netconfig3.txt");
  writeFile("config/.lanvane/dump.0", "netconfig0.txt");
  ASSERT_NE(CaptureConfig(ini, "next"), nullptr);
  EXPECT_FALSE(fs::exists("config/netconfig3.txt"));
  EXPECT_TRUE(fs::exists("config/netconfig0.txt"));
  EXPECT_FALSE(fs::exists("config/.lanvane/dump.3") || fs::exists("config/.lanvane/dump.0"));
}

}  // namespace
