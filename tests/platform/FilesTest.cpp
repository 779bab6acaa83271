// SPDX-License-Identifier: GPL-3.0-or-later
// The file helpers on a scratch directory: what is refused when read, and what a replacement
// leaves behind when it succeeds, fails or is abandoned.
#include "platform/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

namespace {

// Runs the file helpers against a real directory under /tmp that is made anew for each FilesTest
// case. The cases set up files, links and directories by path, then call the helpers, mostly with
// dirFd_ and a bare name. Afterwards get() shows the content and names() the full set of entries,
// so a leftover scratch file fails a test just as wrong bytes do. The buffer test at the end
// stands apart and uses no directory.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char templ[] = "/tmp/lanvane-files-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    dirFd_ = files::openDirectory(AT_FDCWD, dir_.c_str());
    ASSERT_TRUE(dirFd_);
  }
  void TearDown() override {
    // With an error code argument remove_all reports a file system error there instead of throwing
    // out of the teardown.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void put(const std::string& name, const std::string& bytes) const {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes it,
    // so the bytes can be read by the next line of a test.
    std::ofstream(path(name), std::ios::binary) << bytes;
  }
  std::string get(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::set<std::string> names() const {
    std::set<std::string> out;
    if (DIR* d = opendir(dir_.c_str())) {
      while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        // Only the two standard entries are dropped. Other names with a leading dot stay in, which
        // is how a forgotten .config.ini.tmp would be noticed.
        if (n != "." && n != "..") out.insert(n);
      }
      closedir(d);
    }
    return out;
  }
  // The reason readRegular gives for `name`, or "" when it reads.
  std::string refusal(const char* name, size_t limit = files::kReadLimit) const {
    try {
      files::readRegular(dirFd_.get(), name, limit);
      return "";
    } catch (const files::Error& e) {
      return e.what();
    }
  }

  std::string dir_;
  files::UniqueFd dirFd_;
};

TEST_F(FilesTest, ReadingRefusesAnythingButARegularFileAtOnce) {
  put("dump.txt", "interface ip\r\n");
  put("big.txt", std::string(2048, 'x'));
  ASSERT_EQ(symlink("dump.txt", path("link.txt").c_str()), 0);
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);  // a writer never comes: must not block
  ASSERT_EQ(mkdir(path("sub").c_str(), 0700), 0);

  struct Case {
    const char* name;
    size_t limit;
    const char* reason;
  };
  // The limit is inclusive: 2048 bytes pass with a limit of 2048 and fail with 2047. The message
  // states the limit in whole MiB, so 2047 bytes show as 0.
  const Case cases[] = {
      {"dump.txt", files::kReadLimit, ""},
      {"big.txt", 2048, ""},
      {"big.txt", 2047, "is larger than 0 MiB"},
      {"link.txt", files::kReadLimit, "is a symbolic link, which is not followed"},
      {"fifo", files::kReadLimit, "is not a regular file"},
      {"sub", files::kReadLimit, "is a directory, not a regular file"},
      {"missing", files::kReadLimit, "No such file or directory"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.name, c.limit), c.reason) << c.name;
  EXPECT_EQ(files::readRegular(dirFd_.get(), "dump.txt"), "interface ip\r\n");
  // The same link that was refused above is read when the last argument is true.
  EXPECT_EQ(files::readRegular(dirFd_.get(), "link.txt", files::kReadLimit, true),
            "interface ip\r\n");
}

TEST_F(FilesTest, ADeviceIsRefusedAndAnEndlessReadStopsAtTheLimit) {
  files::UniqueFd root = files::openDirectory(AT_FDCWD, "/dev");
  ASSERT_TRUE(root);
  EXPECT_THROW(files::readRegular(root.get(), "zero"), files::Error);
  // Opening the device directly goes around the file type check in readRegular, so here the limit
  // in readAll is the only thing that ends the read.
  files::UniqueFd zero(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
  try {
    files::readAll(zero.get(), 1 << 20);
    FAIL() << "read past the limit";
  } catch (const files::Error& e) {
    EXPECT_STREQ(e.what(), "is larger than 1 MiB");
  }
}

TEST_F(FilesTest, OpeningADirectoryNeverFollowsALink) {
  ASSERT_EQ(mkdir(path("real").c_str(), 0700), 0);
  ASSERT_EQ(symlink("real", path("config").c_str()), 0);
  EXPECT_FALSE(files::openDirectory(dirFd_.get(), "config"));
  // errno belongs to the failed open just above, so no other call may come between them. Either
  // code is accepted for a link where a directory was wanted.
  EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << errno;
  // The name is already taken by the link, and makeDirectory must not hand back a descriptor for
  // the directory it points to.
  EXPECT_FALSE(files::makeDirectory(dirFd_.get(), "config", 0700));
  files::UniqueFd made = files::makeDirectory(dirFd_.get(), "fresh", 0700);
  EXPECT_TRUE(made);
  EXPECT_TRUE(names().count("fresh"));
}

// Both ways of committing: the atomic rename, and the scratch file's unlink and link.
const std::pair<const char*, void (*)(files::Replacement&)> kCommits[] = {
    {"commit", [](files::Replacement& file) { file.commit(); }},
    {"commitScratch", [](files::Replacement& file) { file.commitScratch(); }},
};

TEST_F(FilesTest, ACommittedReplacementReplacesALinkAndNeverWritesThroughIt) {
  for (const auto& [name, commit] : kCommits) {
    SCOPED_TRACE(name);
    put("victim", "precious");
    put("other", "also precious");
    ASSERT_EQ(symlink("victim", path("getconfig.bat").c_str()), 0);
    // A hard link shares its inode with "other", so writing into the existing file would change
    // both names.
    ASSERT_EQ(link(path("other").c_str(), path("setconfig.bat").c_str()), 0);
    for (const char* batch : {"getconfig.bat", "setconfig.bat"}) {
      files::Replacement file(dirFd_.get(), batch, 0644);
      file.write("netsh interface ip dump");
      commit(file);
    }
    for (const char* batch : {"getconfig.bat", "setconfig.bat"}) {
      struct stat st;
      // lstat looks at the entry itself; stat would follow a link that was still there and report
      // a regular file.
      ASSERT_EQ(lstat(path(batch).c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      // A count of one shows that the name now has an inode of its own, no longer the one shared
      // with "other".
      EXPECT_EQ(st.st_nlink, 1u);
      EXPECT_EQ(get(batch), "netsh interface ip dump");
    }
    EXPECT_EQ(get("victim"), "precious");
    EXPECT_EQ(get("other"), "also precious");
    EXPECT_EQ(names(),
              (std::set<std::string>{"getconfig.bat", "setconfig.bat", "victim", "other"}));
    // The directory is emptied so that the second way of committing starts from the same state;
    // otherwise symlink would fail on the existing name. names() returns a finished set, so
    // unlinking during the loop does not disturb it.
    for (const std::string& left : names()) ASSERT_EQ(unlink(path(left).c_str()), 0);
  }
}

TEST_F(FilesTest, ADirectoryInTheWayFailsTheCommitAndStays) {
  for (const auto& [name, commit] : kCommits) {
    SCOPED_TRACE(name);
    ASSERT_EQ(mkdir(path("setconfig.bat").c_str(), 0700), 0);
    // The file inside makes the directory non-empty, so it cannot be removed by a plain rmdir, and
    // its content shows later that nothing was touched.
    put("setconfig.bat/inside", "kept");
    {
      // The inner block destroys the replacement before names() is checked, so the scratch file of
      // a failed commit must be gone by then.
      files::Replacement file(dirFd_.get(), "setconfig.bat", 0644);
      file.write("netsh exec config/netconfig0.txt");
      EXPECT_THROW(commit(file), files::Error);
    }
    EXPECT_EQ(get("setconfig.bat/inside"), "kept");
    EXPECT_EQ(names(), std::set<std::string>{"setconfig.bat"});
    ASSERT_EQ(unlink(path("setconfig.bat/inside").c_str()), 0);
    ASSERT_EQ(rmdir(path("setconfig.bat").c_str()), 0);
  }
}

TEST_F(FilesTest, AnAbandonedReplacementLeavesTheOldFileAndNoScratch) {
  put("config.ini", "old");
  for (const std::string scratch : {"", ".config.ini.tmp"}) {
    {
      // There is no commit here: leaving the block has to discard the new text, with either
      // scratch argument.
      files::Replacement file(dirFd_.get(), "config.ini", 0644, scratch);
      file.write("new");
    }
    EXPECT_EQ(get("config.ini"), "old");
    EXPECT_EQ(names(), std::set<std::string>{"config.ini"}) << "scratch '" << scratch << "'";
  }
}

TEST_F(FilesTest, AScratchNameReplacesADeadWritersLeftoverButNotItsLinkTarget) {
  put("config.ini", "old");
  put("victim", "precious");
  // The leftover is a link on purpose: opening it for writing in the usual way would follow it and
  // put "new" into victim.
  ASSERT_EQ(symlink("victim", path(".config.ini.tmp").c_str()), 0);
  files::Replacement file(dirFd_.get(), "config.ini", 0644, ".config.ini.tmp");
  file.write("new");
  file.commit();
  EXPECT_EQ(get("config.ini"), "new");
  EXPECT_EQ(get("victim"), "precious");
  // The replacement object is still alive here, so the commit itself must have used up the scratch
  // name.
  EXPECT_EQ(names(), (std::set<std::string>{"config.ini", "victim"}));
}

TEST_F(FilesTest, RewritingInPlaceLeavesExactlyTheNewText) {
  // The old texts are longer than, shorter than and empty against the new 20 bytes. The first has
  // 40, so without cutting the file its second line would remain.
  for (const std::string before : {"nameserver 10.0.0.1\nnameserver 10.0.0.2\n", "x", ""}) {
    put("resolv.conf", before);
    files::UniqueFd fd(::open(path("resolv.conf").c_str(), O_RDWR | O_CLOEXEC));
    files::rewriteInPlace(fd.get(), "nameserver 10.9.9.9\n");
    EXPECT_EQ(get("resolv.conf"), "nameserver 10.9.9.9\n") << "from '" << before << "'";
  }
}

}  // namespace

namespace {

TEST(LargeBuffers, GrowAcrossTheHugePageSizeKeepingTheirBytes) {
  // A text grown byte by byte from ordinary memory into mappings of its own and back: every
  // allocation is given back through the path it came from (the sanitizers would see a
  // mismatch), and a large one starts on a 2 MiB boundary.
  files::LargeString text;
  // Nothing is reserved up front, so the string has to reallocate many times on its way to 5 MiB.
  for (size_t i = 0; i < (size_t{5} << 20); ++i) text.push_back(static_cast<char>('a' + i % 26));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(text.data()) % files::kHugePage, 0u);
  // A step of 4093 is not a divisor of the page size, so the samples fall at shifting offsets
  // within the pages.
  for (size_t i = 0; i < text.size(); i += 4093) ASSERT_EQ(text[i], 'a' + i % 26) << i;
  files::LargeString copy = text;
  // resize alone changes only the length; shrink_to_fit is what asks for the large block to be
  // exchanged for a small one.
  text.resize(100);
  text.shrink_to_fit();
  EXPECT_EQ(copy.size(), size_t{5} << 20);
  EXPECT_EQ(std::string_view(copy).substr(0, 100), std::string_view(text));

  // The shifts apply from left to right: 3 MiB divided by 8 gives 393216 elements of eight bytes,
  // which is more than one 2 MiB page.
  files::LargeVector<uint64_t> numbers(size_t{3} << 20 >> 3, 7);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(numbers.data()) % files::kHugePage, 0u);
  numbers.back() = 9;
  EXPECT_EQ(numbers.front() + numbers.back(), 16u);
}

}  // namespace
