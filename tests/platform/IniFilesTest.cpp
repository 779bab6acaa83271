// SPDX-License-Identifier: GPL-3.0-or-later
// TIniFile on real files: bytes on disk, failures, hand edits, and concurrent processes.
#include "platform/IniFiles.h"
#include "support/IniCalls.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/SysUtils.h"

namespace {

// Takes no lock, just as an outside program would. A file that can't be opened comes back as an
// empty string, the same as a file with no bytes.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates and rewrites in place, so an existing file keeps its permissions, which is how the
// tests imitate an editor. The stream closes on return, so the bytes are there for the next read.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Lists dot files too, so a leftover ".config.ini.tmp" shows up in the checks for stray files.
// readdir promises no order, which doesn't matter here because callers compare with a single name.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
        names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

// Runs `body` in a child process; the child's exit status is 0 when body returned true.
pid_t spawn(const std::function<bool()>& body) {
  // The child is a copy of the test process, so an EXPECT failing in it would go unseen by the
  // parent. The body reports through its return value instead, and a thrown exception counts as
  // false.
  pid_t pid = fork();
  if (pid == 0) {
    bool ok = false;
    try {
      ok = body();
    } catch (...) {
    }
    // _exit leaves at once, without going back into the test and its TearDown, so the child
    // doesn't remove the directory that the parent still uses.
    _exit(ok ? 0 : 1);
  }
  return pid;
}

// Waits until the child ends. A child killed by a signal gives -1, so a crash is told apart from a
// true body (0) and a false one (1).
int exitStatus(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gives each test a fresh directory and the path of a config.ini that doesn't exist yet, so a test
// that needs a file creates it first. With nothing else in the directory, a listing shows a
// scratch file that a write left behind.
class IniFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp puts the unique name into this very buffer, so it must be a writable array and is
    // copied to `dir_` after the call.
    char templ[] = "/tmp/lanvane-ini-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    path_ = dir_ + "/config.ini";
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string dir_;
  std::string path_;
};

TEST_F(IniFileTest, TwoCapturesInAFreshDirectoryGiveTheCatalogueBytes) {
  TIniFile ini(path_);
  EXPECT_EQ(ReadInteger(ini, "GLOBAL", "count", 0), 0);
  EXPECT_TRUE(ReadSection(ini, "CONFFILELIST").empty());
  EXPECT_FALSE(exists(path_));  // reading creates nothing

  const char* titles[] = {"\xb0\xec\xb9\xab\xca\xd2", "\xbc\xd2"};  // 办公室, 家
  // The first pass creates the three sections in the order of these calls, which fixes their order
  // in the file. The second replaces the count where it stands and puts each `1` line below its
  // `0` line.
  for (int id = 0; id < 2; ++id) {
    WriteInteger(ini, "GLOBAL", "count", id + 1);
    WriteString(ini, "CONFFILELIST", IntToStr(id), "netconfig" + IntToStr(id) + ".txt");
    WriteString(ini, "CONFTITLELIST", IntToStr(id), titles[id]);
  }
  EXPECT_EQ(readFile(path_),
            "[GLOBAL]\r\ncount=2\r\n"
            "[CONFFILELIST]\r\n0=netconfig0.txt\r\n1=netconfig1.txt\r\n"
            "[CONFTITLELIST]\r\n0=\xb0\xec\xb9\xab\xca\xd2\r\n1=\xbc\xd2\r\n");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"config.ini"});  // no temporary left

  TIniFile fresh(path_);
  EXPECT_EQ(ReadSection(fresh, "conffilelist"), (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(fresh.ReadString("CONFTITLELIST", "1", "none"), titles[1]);
  EXPECT_EQ(fresh.ReadString("CONFTITLELIST", "2", "none"), "none");
}

TEST_F(IniFileTest, ExistingFileKeepsLineEndsCommentsAndForeignLines) {
  const std::string before =
      "; written by hand\n"
      "stray line\n"
      "[CONFFILELIST]\n"
      "07 = netconfig7.txt\n"
      "07=shadowed\n"
      "\n"
      "# not a comment, not a key\n"
      "[CONFTITLELIST]\n"
      "07=\"  padded  \"\n";
  writeFile(path_, before);
  TIniFile ini(path_);
  EXPECT_EQ(ini.ReadString("CONFFILELIST", "07", ""), "netconfig7.txt");
  EXPECT_EQ(ini.ReadString("CONFTITLELIST", "07", ""), "  padded  ");

  // The first `07` is rewritten without the blanks around "=" and the shadowed one stays. `8` goes
  // below the last key rather than after the blank line, and the missing GLOBAL section goes to
  // the end, with the LF that the file uses.
  WriteString(ini, "CONFFILELIST", "07", "netconfig07.txt");
  WriteString(ini, "CONFFILELIST", "8", "netconfig8.txt");
  WriteString(ini, "GLOBAL", "count", "9");
  DeleteKey(ini, "CONFTITLELIST", "07");
  DeleteKey(ini, "CONFTITLELIST", "07");  // now absent: nothing happens
  EXPECT_EQ(readFile(path_),
            "; written by hand\n"
            "stray line\n"
            "[CONFFILELIST]\n"
            "07=netconfig07.txt\n"
            "07=shadowed\n"
            "8=netconfig8.txt\n"
            "\n"
            "# not a comment, not a key\n"
            "[CONFTITLELIST]\n"
            "[GLOBAL]\n"
            "count=9\n");
}

TEST_F(IniFileTest, Cp936NamesAreMatchedOnCharacters) {
  // 乚 = 81 5D ends in "]", 乤 = 81 61 ends in "a", 丄 = 81 41 ends in "A".
  writeFile(path_, "[\x81\x5D]\r\n\x81\x61=1\r\n");
  TIniFile ini(path_);
  EXPECT_EQ(ini.ReadString("\x81\x5D", "\x81\x61", ""), "1");
  EXPECT_EQ(ini.ReadString("\x81\x5D", "\x81\x41", "absent"), "absent");
  // The names differ in their trail bytes, 41 and 61, so the first write adds a line and the
  // second replaces the existing one. Folding them together would let one overwrite the other.
  WriteString(ini, "\x81\x5D", "\x81\x41", "2");
  WriteString(ini, "\x81\x5D", "\x81\x61", "3");
  EXPECT_EQ(readFile(path_), "[\x81\x5D]\r\n\x81\x61=3\r\n\x81\x41=2\r\n");
}

TEST_F(IniFileTest, TrickyValuesSurviveTheFile) {
  const std::string values[] = {"   ",
                                " lead",
                                "trail\t",
                                "\"x\"",
                                "'x'",
                                "\"",
                                "\"x",
                                "",
                                "a=b;c",
                                "''",
                                std::string(5000, 'z')};
  TIniFile writer(path_);
  for (size_t i = 0; i < std::size(values); ++i)
    WriteString(writer, "CONFTITLELIST", IntToStr(static_cast<int>(i)), values[i]);
  // Reading through both objects checks the bytes on disk as well as what the writer answers after
  // its own writes.
  TIniFile reader(path_);
  for (size_t i = 0; i < std::size(values); ++i) {
    SCOPED_TRACE("value " + std::to_string(i));
    EXPECT_EQ(reader.ReadString("CONFTITLELIST", IntToStr(static_cast<int>(i)), "none"), values[i]);
    EXPECT_EQ(writer.ReadString("CONFTITLELIST", IntToStr(static_cast<int>(i)), "none"), values[i]);
  }
}

TEST_F(IniFileTest, LineBreaksAreRefusedAndNothingIsWritten) {
  writeFile(path_, "[S]\r\nk=1\r\n");
  TIniFile ini(path_);
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  };
  // The breaks appear in the value, the key and the section, as CR, LF or both. Written as it
  // stands, the third value would end its line after "x" and open a section T.
  const Case cases[] = {{"S", "k", "a\rb"},
                        {"S", "k", "a\nb"},
                        {"S", "new", "x\r\n[T]"},
                        {"S", "k\n", "v"},
                        {"S\r", "k", "v"}};
  for (const auto& c : cases) {
    // A refusal must come as an Exception that isn't an EIniFileException, the type that other
    // tests expect when the write itself fails. That handler stands first, so such a report counts
    // as a failure here.
    try {
      WriteString(ini, c.section, c.key, c.value);
      ADD_FAILURE() << "accepted a line break";
    } catch (const EIniFileException&) {
      ADD_FAILURE() << "reported as a failed write";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Unable to write to " + path_ + ": ", 0), 0u)
          << e.what();
      EXPECT_NE(std::string(e.what()).find("line break"), std::string::npos);
    }
  }
  EXPECT_EQ(readFile(path_), "[S]\r\nk=1\r\n");
}

TEST_F(IniFileTest, MissingDirectoryIsAFailedWrite) {
  const std::string path = dir_ + "/config/config.ini";
  TIniFile ini(path);
  EXPECT_EQ(ini.ReadString("GLOBAL", "count", "d"), "d");
  try {
    WriteInteger(ini, "GLOBAL", "count", 1);
    FAIL() << "write into a missing directory succeeded";
  } catch (const EIniFileException& e) {
    EXPECT_STREQ(e.what(), ("Unable to write to " + path).c_str());
  }
  DeleteKey(ini, "GLOBAL", "count");  // nothing to delete: no failure
  EXPECT_FALSE(exists(dir_ + "/config"));

  // A file name that is a directory cannot be replaced either.
  ASSERT_EQ(mkdir(path_.c_str(), 0755), 0);
  TIniFile onDirectory(path_);
  EXPECT_THROW(WriteString(onDirectory, "S", "k", "v"), EIniFileException);
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"config.ini"});
}

TEST_F(IniFileTest, DeletingFromAMissingFileCreatesNothing) {
  TIniFile ini(path_);
  DeleteKey(ini, "CONFFILELIST", "3");
  EXPECT_FALSE(exists(path_));
}

TEST_F(IniFileTest, HandEditsAreSeenAndKeptByLaterWrites) {
  TIniFile ini(path_);
  WriteInteger(ini, "GLOBAL", "count", 2);
  EXPECT_EQ(ReadInteger(ini, "GLOBAL", "count", 0), 2);

  // Edited in place, as an editor that truncates and rewrites does.
  writeFile(path_, "[GLOBAL]\r\ncount=17\r\n; note\r\n");
  EXPECT_EQ(ReadInteger(ini, "GLOBAL", "count", 0), 17);

  WriteString(ini, "CONFFILELIST", "0", "netconfig0.txt");
  EXPECT_EQ(readFile(path_),
            "[GLOBAL]\r\ncount=17\r\n; note\r\n[CONFFILELIST]\r\n0=netconfig0.txt\r\n");

  // Replaced by another file, as an editor that saves through a new file does.
  writeFile(dir_ + "/other", "[GLOBAL]\ncount=5\n");
  // rename puts a different file under the same path, so watching the old file alone would miss
  // the change. After the unlink further down, the read must fall back to its default, -1.
  ASSERT_EQ(rename((dir_ + "/other").c_str(), path_.c_str()), 0);
  EXPECT_EQ(ReadInteger(ini, "GLOBAL", "count", 0), 5);
  EXPECT_TRUE(ReadSection(ini, "CONFFILELIST").empty());

  ASSERT_EQ(unlink(path_.c_str()), 0);
  EXPECT_EQ(ReadInteger(ini, "GLOBAL", "count", -1), -1);
}

TEST_F(IniFileTest, WriteKeepsPermissions) {
  writeFile(path_, "[S]\r\n");
  ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
  TIniFile ini(path_);
  WriteString(ini, "S", "k", "v");
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // Changed by hand while the object holds the file: the next write keeps the new permissions.
  ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
  // The second write must take the mode from the file as it is now; repeating the 0640 seen at the
  // first write would undo the change.
  WriteString(ini, "S", "k", "w");
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(IniFileTest, AFileWeMayNotReadOrWriteIsNeverReplaced) {
  struct Case {
    mode_t mode;
    const char* reads;  // what k reads as
  };
  // Mode 0200 can't be read, so `k` falls back to the default; 0444 can be read but not written.
  // The child may write to the directory, so a rename alone would get past the file's own mode,
  // and the write has to refuse by itself.
  const Case cases[] = {{0200, "unread"}, {0444, "1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    writeFile(path_, "[S]\r\nk=1\r\n");
    // Runs in a child because giving up root can't be undone in the same process. The order
    // matters: the files change owner while that is still allowed, and setgid comes ahead of
    // setuid, which takes away the right to it.
    pid_t pid = spawn([this, c] {
      // As root, permissions are not checked: become an ordinary user for this.
      if (geteuid() == 0 &&
          (chown(dir_.c_str(), 65534, 65534) != 0 || chown(path_.c_str(), 65534, 65534) != 0 ||
           setgid(65534) != 0 || setuid(65534) != 0))
        return false;
      if (chmod(path_.c_str(), c.mode) != 0) return false;
      TIniFile ini(path_);
      if (ini.ReadString("S", "k", "unread") != c.reads) return false;
      try {
        WriteString(ini, "S", "j", "2");
        return false;
      } catch (const EIniFileException& e) {
        if (std::string(e.what()) != "Unable to write to " + path_) return false;
      }
      // Removing a key that a readable file does not hold changes nothing, so it cannot fail.
      if (c.mode == 0444) {
        try {
          DeleteKey(ini, "S", "absent");
        } catch (const EIniFileException&) {
          return false;
        }
      }
      return true;
    });
    EXPECT_EQ(exitStatus(pid), 0);
    ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
    EXPECT_EQ(readFile(path_), "[S]\r\nk=1\r\n");
  }
}

TEST_F(IniFileTest, WriteThroughASymbolicLinkKeepsTheLink) {
  ASSERT_EQ(mkdir((dir_ + "/real").c_str(), 0755), 0);
  const std::string real = dir_ + "/real/config.ini";
  writeFile(real, "[S]\r\nk=1\r\n");
  // The target is relative and is resolved from the link's own directory. lstat below looks at the
  // link itself, where stat would follow it and hide that a plain file had taken its place.
  ASSERT_EQ(symlink("real/config.ini", path_.c_str()), 0);
  TIniFile ini(path_);
  WriteString(ini, "S", "k", "2");
  struct stat st;
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(readFile(real), "[S]\r\nk=2\r\n");
  EXPECT_EQ(entries(dir_ + "/real"), std::vector<std::string>{"config.ini"});
}

// Only the user's own link is followed; anybody else's could point a privileged write anywhere.
TEST_F(IniFileTest, ALinkOfAnotherUserIsRefusedAndNeverWrittenThrough) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the link another owner";
  writeFile(dir_ + "/victim", "[S]\r\nk=1\r\n");
  ASSERT_EQ(symlink("victim", path_.c_str()), 0);
  // lchown changes the owner of the link, not of the file it names, so the link's owner is the one
  // thing that can cause the refusal.
  ASSERT_EQ(lchown(path_.c_str(), 12345, 12345), 0);
  TIniFile ini(path_);
  try {
    ini.ReadString("S", "k", "");
    FAIL() << "read through another user's link";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("belongs to another user (uid 12345)"), std::string::npos)
        << e.what();
  }
  EXPECT_THROW(WriteString(ini, "S", "k", "2"), EIniFileException);
  EXPECT_EQ(readFile(dir_ + "/victim"), "[S]\r\nk=1\r\n");
}

TEST_F(IniFileTest, APathThatIsNotARegularFileIsAnErrorNotAnEmptyFile) {
  // Both kinds exist at the path but hold no profile text. Taking them for a missing file would
  // hand out defaults, so reading, scanning and writing must each throw.
  for (const char* kind : {"directory", "fifo"}) {
    SCOPED_TRACE(kind);
    if (std::string(kind) == "directory") {
      ASSERT_EQ(mkdir(path_.c_str(), 0755), 0);
    } else {
      ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);  // no writer: a read that waited would hang
    }
    TIniFile ini(path_);
    EXPECT_THROW(ReadSection(ini, "CONFFILELIST"), Exception);
    EXPECT_THROW(WriteString(ini, "S", "k", "v"), EIniFileException);
    IniScan scan([](std::string_view) { return true; }, [](const IniScan::Key&) {});
    EXPECT_THROW(ini.Scan(scan), Exception);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // A directory that is a link is never gone through.
  ASSERT_EQ(mkdir((dir_ + "/real").c_str(), 0755), 0);
  writeFile(dir_ + "/real/config.ini", "[S]\r\nk=1\r\n");
  ASSERT_EQ(symlink("real", (dir_ + "/config").c_str()), 0);
  // Here the link is a directory on the way to the file, and even the user's own is refused,
  // unlike a link that is the file name itself.
  TIniFile through(dir_ + "/config/config.ini");
  EXPECT_THROW(through.ReadString("S", "k", ""), Exception);
  EXPECT_THROW(WriteString(through, "S", "k", "2"), EIniFileException);
  EXPECT_EQ(readFile(dir_ + "/real/config.ini"), "[S]\r\nk=1\r\n");
}

TEST_F(IniFileTest, AScanReadsWhatASnapshotReadsPieceByPiece) {
  // Many pieces of the reading buffer, a line cut at each of their ends, and one line longer than
  // the buffer; then the same through a parse the object already holds.
  std::string text = "[S]\r\n";
  for (int i = 0; i < 30000; ++i)
    text += "k" + std::to_string(i) + "=" + std::to_string(i) + "\r\n";
  text += "[T]\r\nlong=" + std::string(200000, 'x') + "\r\nafter=1";
  writeFile(path_, text);
  TIniFile ini(path_);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> read;
    IniScan scan(
        [&read](std::string_view section) {
          read.emplace_back(section);
          return true;
        },
        [&read](const IniScan::Key& key) {
          read.push_back(std::string(key.name) + "=" + std::string(key.value()));
        });
    ini.Scan(scan);
    const std::shared_ptr<const IniDocument> snapshot = ini.Snapshot();  // held from now on
    std::vector<std::string> expected;
    for (const std::string& section : snapshot->sections()) {
      expected.push_back(section);
      for (const IniDocument::Entry& entry : snapshot->entries(section))
        expected.push_back(std::string(entry.name) + "=" + std::string(entry.value));
    }
    // Two headers, 30000 keys in S and 2 in T make 30004 items. The count is asserted first, so a
    // wrong one stops the test before the long lists are compared.
    ASSERT_EQ(read.size(), 2 + 30000u + 2);  // two headers, their keys
    EXPECT_EQ(read, expected);
  }
  // Past the reading limit: refused, as the other reads refuse it.
  writeFile(path_, "[S]\r\nk=" + std::string((16 << 20) + 1, 'x') + "\r\n");
  TIniFile large(path_);
  IniScan none([](std::string_view) { return true; }, [](const IniScan::Key&) {});
  EXPECT_THROW(large.Scan(none), Exception);
}

// A writer that takes no lock (an editor, sed -i, an append) changes the file while a write is
// under way: its change must survive, and the write is made on top of it.
TEST_F(IniFileTest, AChangeMadeBehindTheLockIsKeptAndTheEditRedone) {
  const struct {
    const char* name;
    std::function<void(const std::string&)> edit;
    const char* expected;
  } cases[] = {
      {"replaced through a new file",
       [](const std::string& path) {
         writeFile(path + ".new", "[GLOBAL]\r\ncount=9\r\n[HAND]\r\nx=1\r\n");
         rename((path + ".new").c_str(), path.c_str());
       },
       "[GLOBAL]\r\ncount=9\r\n[HAND]\r\nx=1\r\n[CONFFILELIST]\r\n0=netconfig0.txt\r\n"},
      {"appended in place",
       [](const std::string& path) {
         std::ofstream(path, std::ios::binary | std::ios::app) << "[HAND]\r\nx=1\r\n";
       },
       "[GLOBAL]\r\ncount=1\r\n[HAND]\r\nx=1\r\n[CONFFILELIST]\r\n0=netconfig0.txt\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(path_, "[GLOBAL]\r\ncount=1\r\n");
    TIniFile ini(path_);
    int struck = 0;
    setIniWriteHookForTesting([&](IniWriteMoment moment) {
      // Counts the last looks and strikes at the first, since `struck++ == 0` holds once. The
      // write sees the change, starts over on the new content and looks again undisturbed, which
      // makes two.
      if (moment == IniWriteMoment::BeforeLastLook && struck++ == 0) c.edit(path_);
    });
    WriteString(ini, "CONFFILELIST", "0", "netconfig0.txt");
    // Clears the hook before the locals it refers to go out of scope; otherwise later writes would
    // still call it.
    setIniWriteHookForTesting({});
    EXPECT_EQ(struck, 2);  // the first attempt saw the change and was made again
    EXPECT_EQ(readFile(path_), c.expected);
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"config.ini"});
  }
}

// An append that lands after the last look, in the file about to be replaced, is carried over.
TEST_F(IniFileTest, AnAppendBetweenTheLastLookAndTheRenameIsCarriedOver) {
  writeFile(path_, "[GLOBAL]\r\ncount=1\r\n");
  TIniFile ini(path_);
  bool appended = false;
  setIniWriteHookForTesting([&](IniWriteMoment moment) {
    // Acts once, after the last look, when the write no longer starts over. The appended lines
    // land in the old file, so the write has to bring them across behind its new text or they
    // would go with that file.
    if (moment != IniWriteMoment::BeforeRename || appended) return;
    appended = true;
    std::ofstream(path_, std::ios::binary | std::ios::app) << "[HAND]\r\nx=1\r\n";
  });
  WriteString(ini, "GLOBAL", "count", "2");
  setIniWriteHookForTesting({});
  EXPECT_EQ(readFile(path_), "[GLOBAL]\r\ncount=2\r\n[HAND]\r\nx=1\r\n");
  EXPECT_EQ(ini.ReadString("HAND", "x", ""), "1");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"config.ini"});
}

TEST_F(IniFileTest, SeveralEditsAreOneReplacementAndADeadWritersScratchIsReplaced) {
  // The scratch file has a fixed name, so a leftover from a dead writer sits where the next write
  // wants its own. The write must take it over and leave nothing behind.
  writeFile(dir_ + "/.config.ini.tmp", "left by a killed writer");
  TIniFile ini(path_);
  int replacements = 0;
  setIniWriteHookForTesting(
      [&](IniWriteMoment moment) { replacements += moment == IniWriteMoment::BeforeRename; });
  // nullopt asks for a deletion; key 9 isn't there, so that edit changes nothing. The sections in
  // the result follow the order of the edits.
  const IniEdit edits[] = {
      {"GLOBAL", "count", "1"},
      {"CONFFILELIST", "0", "netconfig0.txt"},
      {"CONFTITLELIST", "0", "t"},
      {"CONFTITLELIST", "9", std::nullopt},
  };
  ini.Update(edits);
  setIniWriteHookForTesting({});
  EXPECT_EQ(replacements, 1);
  EXPECT_EQ(readFile(path_),
            "[GLOBAL]\r\ncount=1\r\n[CONFFILELIST]\r\n0=netconfig0.txt\r\n"
            "[CONFTITLELIST]\r\n0=t\r\n");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"config.ini"});

  // A line break anywhere refuses the whole update before anything is written.
  const IniEdit broken[] = {{"GLOBAL", "count", "2"}, {"CONFTITLELIST", "1", "a\nb"}};
  EXPECT_THROW(ini.Update(broken), Exception);
  EXPECT_EQ(ini.ReadString("GLOBAL", "count", ""), "1");
}

TEST_F(IniFileTest, TwoProcessesWritingDifferentKeysLoseNothing) {
  constexpr int kWrites = 150;
  // Makes the body for one process; the prefix keeps the two sets of keys apart, a0 to a149 and b0
  // to b149. Each write has to start from the file as the other process left it: built on an older
  // copy, it would drop the other's latest keys.
  auto writer = [this](const char* prefix) {
    return [this, prefix] {
      TIniFile ini(path_);
      for (int i = 0; i < kWrites; ++i) {
        WriteString(ini, "CONFFILELIST", prefix + IntToStr(i), "v" + IntToStr(i));
        // A read between writes fills the cache that the other process then makes stale.
        if (ini.ReadString("CONFFILELIST", prefix + IntToStr(i), "") != "v" + IntToStr(i))
          return false;
      }
      return true;
    };
  };
  pid_t a = spawn(writer("a"));
  pid_t b = spawn(writer("b"));
  EXPECT_EQ(exitStatus(a), 0);
  EXPECT_EQ(exitStatus(b), 0);

  TIniFile ini(path_);
  EXPECT_EQ(ReadSection(ini, "CONFFILELIST").size(), 2u * kWrites);
  for (int i = 0; i < kWrites; ++i) {
    EXPECT_EQ(ini.ReadString("CONFFILELIST", "a" + IntToStr(i), ""), "v" + IntToStr(i));
    EXPECT_EQ(ini.ReadString("CONFFILELIST", "b" + IntToStr(i), ""), "v" + IntToStr(i));
  }
}

TEST_F(IniFileTest, AReaderNeverSeesAPartialFile) {
  // The lengths differ, so a file cut short, or a shorter text laid over a longer one, matches
  // neither whole image.
  const std::string big(256 * 1024, 'a');
  const std::string other(200 * 1024, 'b');
  const std::string fileA = "[S]\r\nv=" + big + "\r\n";
  const std::string fileB = "[S]\r\nv=" + other + "\r\n";
  {
    // Puts a complete file in place before the reader starts, since a missing file would read as
    // empty and count as torn.
    TIniFile once(path_);
    WriteString(once, "S", "v", big);
  }

  const std::string done = dir_ + "/done";
  pid_t writerPid = spawn([&] {
    TIniFile ini(path_);
    // Alternates the two values, the shorter at i = 0 and the longer at i = 59, so each write
    // changes the content. The `done` file written afterwards tells the parent's loop to stop.
    for (int i = 0; i < 60; ++i) WriteString(ini, "S", "v", i % 2 ? big : other);
    writeFile(done, "1");
    return true;
  });
  int reads = 0;
  int torn = 0;
  while (!exists(done)) {
    // Reads the bytes directly, without TIniFile, so a whole file can't be owed to a lock on the
    // reading side; the write has to put the new file in place in a single step.
    std::string seen = readFile(path_);
    ++reads;
    if (seen != fileA && seen != fileB) ++torn;
  }
  EXPECT_EQ(exitStatus(writerPid), 0);
  // With no reads at all, the check on torn ones would pass without testing anything.
  EXPECT_GT(reads, 0);
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
}

}  // namespace
