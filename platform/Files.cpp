// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>

namespace files {

// Wraps POSIX descriptor calls into helpers that resume after interruptions and, for the most
// part, turn a failed call into an Error carrying its errno. Opening goes through UniqueFd, so a
// throw on the way out closes what was opened. The readers share one size limit check, and both
// whole-file readers run the same template. Replacement fills a new file first and gives it the
// target name last; its scratch name and committed flag tell the destructor whether a leftover
// must be removed. rewriteInPlace works on the open file itself instead.
void throwSystem(int code) {
  throw Error(std::strerror(code), code);
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so EIO is put there to keep the promise that false
    // comes with a reason.
    if (written <= 0) {
      if (written == 0) errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

UniqueFd openDirectory(int dirFd, const char* name) {
  int fd;
  do {
    fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

UniqueFd makeDirectory(int dirFd, const char* name, mode_t mode) {
  UniqueFd dir = openDirectory(dirFd, name);
  // Only a missing name leads to creation; a link or a plain file comes back as an empty
  // descriptor with the errno of the open.
  if (dir || errno != ENOENT) return dir;
  // EEXIST means another process created the name in between. The second open then decides whether
  // it is a real directory.
  if (::mkdirat(dirFd, name, mode) != 0 && errno != EEXIST) return UniqueFd();
  return openDirectory(dirFd, name);
}

UniqueFd openRegular(int dirFd, const char* name, bool followLinks) {
  // O_NONBLOCK so that opening a FIFO or a device returns at once; it means nothing for a regular
  // file's reads.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (followLinks ? 0 : O_NOFOLLOW);
  int fd;
  do {
    fd = ::openat(dirFd, name, flags, 0);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ELOOP && !followLinks) throw Error("is a symbolic link, which is not followed");
    throwSystem(errno);
  }
  UniqueFd file(fd);
  struct stat st;
  // The check is made on the open descriptor, not on the name, so it describes the very file that
  // will be read even if the name is changed meanwhile.
  if (::fstat(fd, &st) != 0) throwSystem(errno);
  if (!S_ISREG(st.st_mode)) {
    throw Error(S_ISDIR(st.st_mode) ? "is a directory, not a regular file"
                                    : "is not a regular file");
  }
  return file;
}

namespace {

Error tooLarge(size_t limit) {
  return Error("is larger than " + std::to_string(limit >> 20) + " MiB");
}

}  // namespace

template <typename String>
String readAllAs(int fd, size_t limit) {
  struct stat st;
  size_t expected = 0;
  // The reported size is only a first guess. If fstat fails or gives 0, the buffer starts at one
  // byte and grows as data arrives.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) expected = static_cast<size_t>(st.st_size);
  if (expected > limit) throw tooLarge(limit);
  String out;
  out.reserve(expected + 1);
  // The spare byte lets the end be seen without growing: a 100-byte file gets 101 bytes, the first
  // read can fill 100 and the next returns 0.
  out.resize(expected + 1);
  size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      if (out.size() > limit) throw tooLarge(limit);
      // Growth stops one byte past the limit, enough to notice a file that is too long. With a
      // limit of 16 and no size known, the buffer goes 1, 2, 4, 8, 16, 17.
      out.resize(std::min(out.size() * 2, limit + 1));
    }
    const ssize_t got = ::read(fd, out.data() + used, out.size() - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throwSystem(errno);
    if (got == 0) break;
    used += static_cast<size_t>(got);
    if (used > limit) throw tooLarge(limit);
  }
  out.resize(used);
  return out;
}

std::string readAll(int fd, size_t limit) {
  return readAllAs<std::string>(fd, limit);
}

LargeString readAllLarge(int fd, size_t limit) {
  return readAllAs<LargeString>(fd, limit);
}

void readPieces(int fd, const std::function<size_t(std::string_view, bool)>& take, size_t limit) {
  std::string buffer(size_t{64} << 10, '\0');
  size_t held = 0;  // read and not yet taken, at the front of the buffer
  size_t total = 0;
  for (;;) {
    if (held == buffer.size()) buffer.resize(buffer.size() * 2);
    const ssize_t got = ::read(fd, buffer.data() + held, buffer.size() - held);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throwSystem(errno);
    total += static_cast<size_t>(got);
    // The limit counts all bytes read so far, not just those held in the buffer.
    if (total > limit) throw tooLarge(limit);
    held += static_cast<size_t>(got);
    // At the end of the file take is called once more with last set, even when nothing is held.
    // Otherwise its result must not exceed the held bytes, or the subtraction below would wrap.
    const size_t taken = take(std::string_view(buffer.data(), held), got == 0);
    if (got == 0 || taken == kReadNoMore) return;
    std::memmove(buffer.data(), buffer.data() + taken, held - taken);
    held -= taken;
  }
}

std::string readRegular(int dirFd, const char* name, size_t limit, bool followLinks) {
  UniqueFd file = openRegular(dirFd, name, followLinks);
  return readAll(file.get(), limit);
}

namespace {

std::string randomSuffix() {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string suffix(8, '\0');
  // The subtraction leaves out the literal's closing NUL, which would cut the file name short.
  for (char& c : suffix) c = kAlphabet[engine() % (sizeof kAlphabet - 1)];
  return suffix;
}

// Creates `name` in `dirFd` as a new file (never an existing one, never through a link).
int createExclusive(int dirFd, const std::string& name, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

Replacement::Replacement(int dirFd, std::string name, mode_t mode, std::string scratchName)
    : dirFd_(dirFd), name_(std::move(name)) {
  if (!scratchName.empty()) {
    // The caller's lock makes this name ours: whatever stands there is a dead writer's leftover.
    if (::unlinkat(dirFd_, scratchName.c_str(), 0) != 0 && errno != ENOENT) throwSystem(errno);
    const int fd = createExclusive(dirFd_, scratchName, mode);
    if (fd < 0) throwSystem(errno);
    file_.reset(fd);
    scratch_ = std::move(scratchName);
    return;
  }
  int fd;
  do {
    // Any failure here falls through to a named file, whose own creation reports an error that
    // matters.
    fd = ::openat(dirFd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) {
    file_.reset(fd);
    return;
  }
  for (int attempt = 0; attempt < 100 && !file_; ++attempt) {
    std::string candidate = "." + name_ + "." + randomSuffix();
    fd = createExclusive(dirFd_, candidate, mode);
    if (fd >= 0) {
      file_.reset(fd);
      scratch_ = std::move(candidate);
    } else if (errno != EEXIST) {
      throwSystem(errno);
    }
  }
  if (!file_) throwSystem(EEXIST);
}

Replacement::~Replacement() {
  if (!committed_ && !scratch_.empty()) ::unlinkat(dirFd_, scratch_.c_str(), 0);
}

void Replacement::write(std::string_view bytes) {
  if (!writeAll(file_.get(), bytes)) throwSystem(errno);
}

void Replacement::commit(bool durable) {
  // An empty function stands for no condition, so commitIf goes straight to the rename.
  commitIf({}, durable);
}

bool Replacement::commitIf(const std::function<bool()>& unchanged, bool durable) {
  // The data is synced before the rename, so that after a crash the name does not lead to content
  // that never reached the disk.
  if (durable && ::fsync(file_.get()) != 0) throwSystem(errno);
  if (scratch_.empty()) {
    // An unnamed file gets a name of its own first: linkat cannot replace an existing name.
    const std::string self = "/proc/self/fd/" + std::to_string(file_.get());
    for (int attempt = 0; attempt < 100 && scratch_.empty(); ++attempt) {
      std::string candidate = "." + name_ + "." + randomSuffix();
      if (::linkat(AT_FDCWD, self.c_str(), dirFd_, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        scratch_ = std::move(candidate);
      } else if (errno != EEXIST) {
        throwSystem(errno);
      }
    }
    if (scratch_.empty()) throwSystem(EEXIST);
  }
  // On false the scratch name is kept: a later commit skips the linking, and the destructor
  // removes the file if none follows.
  if (unchanged && !unchanged()) return false;
  if (::renameat(dirFd_, scratch_.c_str(), dirFd_, name_.c_str()) != 0) throwSystem(errno);
  // From here the scratch name no longer belongs to this object, and the destructor must not
  // unlink it.
  committed_ = true;
  // The rename is durable once the directory is; the new text is already complete on disk.
  if (durable) ::fsync(dirFd_);
  return true;
}

void Replacement::commitScratch() {
  if (scratch_.empty()) {
    const std::string self = "/proc/self/fd/" + std::to_string(file_.get());
    // Each round removes what holds the name and links again; several are allowed because another
    // process may recreate the name in between.
    for (int attempt = 0; attempt < 10; ++attempt) {
      if (::linkat(AT_FDCWD, self.c_str(), dirFd_, name_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        committed_ = true;
        return;
      }
      if (errno != EEXIST) break;
      // Whatever stands there (a file, a link: never what it points to) goes; a directory or a
      // name we may not remove stays, and the rename below reports it.
      if (::unlinkat(dirFd_, name_.c_str(), 0) != 0 && errno != ENOENT) break;
    }
  }
  commit(false);
}

void rewriteInPlace(int fd, std::string_view bytes) {
  struct stat st;
  if (::fstat(fd, &st) != 0) throwSystem(errno);
  std::string text(bytes);
  const size_t old = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  if (old > text.size()) {
    // With 10 old bytes and 6 new ones, three blanks and a line end make up 10, so the one write
    // covers all the old text.
    text.append(old - text.size() - 1, ' ');
    text.push_back('\n');
  }
  size_t done = 0;
  while (done < text.size()) {
    // Writing at explicit offsets makes the descriptor's current position irrelevant and leaves it
    // unmoved.
    const ssize_t written =
        ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) throwSystem(written == 0 ? EIO : errno);
    done += static_cast<size_t>(written);
  }
  // The cut uses the length of the caller's bytes, not of the padded copy, which drops the filler.
  if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) throwSystem(errno);
  if (::fsync(fd) != 0) throwSystem(errno);
}

}  // namespace files
