// SPDX-License-Identifier: GPL-3.0-or-later
// Small file helpers that work relative to an open directory, so that a path is resolved once and
// a directory swapped for a link afterwards cannot redirect what is read, written or removed.
// Shared by the catalogue and the network shell; no dependency beyond the C library.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "platform/LargeBuffers.h"

namespace files {

// A failed file operation; what() is the reason only (the caller puts the path in front).
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& reason, int code = 0)
      : std::runtime_error(reason), code_(code) {}
  // The errno behind it, or 0 for a reason of our own (not a regular file, too large).
  int code() const { return code_; }

 private:
  int code_;
};

// Throws Error with strerror(code) as the reason.
[[noreturn]] void throwSystem(int code);

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_;
};

// The limit that dumps, scripts and catalogues are read with: they are kilobytes, and anything
// this large is not one of them.
constexpr size_t kReadLimit = 16u << 20;

// Writes every byte, resuming after interruptions and short writes; false (errno set) on error.
bool writeAll(int fd, std::string_view bytes);

// Opens the directory `name` inside `dirFd` (AT_FDCWD for the current directory) without
// following a link; -1 with errno set when it is missing, a link (ELOOP) or not a directory.
UniqueFd openDirectory(int dirFd, const char* name);

// As openDirectory, creating the directory with `mode` first when it is missing.
UniqueFd makeDirectory(int dirFd, const char* name, mode_t mode);

// Opens `name` inside `dirFd` for reading. Refuses (Error) a link unless `followLinks`, and
// anything that is not a regular file, without ever blocking on it (a FIFO or device is refused at
// once).
UniqueFd openRegular(int dirFd, const char* name, bool followLinks = false);

// Reads the whole of an open regular file; Error "larger than N MiB" past `limit`.
std::string readAll(int fd, size_t limit = kReadLimit);
// readAll into a buffer of huge pages, for files that may be megabytes (a catalogue).
LargeString readAllLarge(int fd, size_t limit = kReadLimit);

// Reads an open regular file piece by piece through a small buffer, for files read once in one
// pass: take(text, last) gets what was read and not yet taken (`last`: the file ends there) and
// returns how much of it it took; the rest comes again with what follows. A piece grows past the
// buffer only when take leaves all of it. take returns kReadNoMore to end the reading there.
// Throws Error as readAll does.
constexpr size_t kReadNoMore = static_cast<size_t>(-1);
void readPieces(int fd, const std::function<size_t(std::string_view, bool)>& take,
                size_t limit = kReadLimit);

// openRegular and readAll together.
std::string readRegular(int dirFd, const char* name, size_t limit = kReadLimit,
                        bool followLinks = false);

// A replacement of the file `name` in directory `dirFd` that becomes visible whole or not at all:
// the bytes go to a new file in the same directory, which commit() renames over `name` (a link at
// `name` is replaced, never written through). Destroying an uncommitted replacement removes its
// file.
//
// The new file is unnamed until commit (O_TMPFILE) where the file system allows it, so a writer
// killed before then leaves nothing behind. Where it does not, or when `scratchName` is given, it
// is created under a name of its own: `scratchName` itself (after removing any leftover of that
// name; the caller must hold a lock that makes the name its own), else ".<name>.XXXXXX".
class Replacement {
 public:
  Replacement(int dirFd, std::string name, mode_t mode, std::string scratchName = {});
  ~Replacement();
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;

  // The new file, open for reading and writing.
  int fd() const { return file_.get(); }

  // Writes `bytes` at the current offset; Error on failure.
  void write(std::string_view bytes);

  // Makes the new file `name`: fsync'ed first when `durable`, and the directory after. Error on
  // failure (the old file is then untouched). The descriptor stays open for reading afterwards.
  void commit(bool durable = true);

  // commit, but only when `unchanged()`, asked at the last moment before the rename, is true;
  // false when it was not (nothing renamed; the replacement may be written and committed again).
  bool commitIf(const std::function<bool()>& unchanged, bool durable = true);

  // Makes the new file `name` for a file nobody reads by name while it is replaced (a batch file
  // run from its descriptor): the old file is unlinked and the new one linked in its place, so
  // the name is missing for a moment, and nothing is synced. Renaming over an existing file makes
  // ext4 write the new data out at once (its guard against empty files after a crash), which
  // costs far more than such a file's write. Falls back to commit(false) where that cannot be
  // done; Error on failure.
  void commitScratch();

 private:
  int dirFd_;
  std::string name_;
  std::string scratch_;  // the new file's name while uncommitted; empty while it is unnamed
  UniqueFd file_;
  bool committed_ = false;
};

// Replaces the content of an open file in place, for a file that cannot be renamed over (a bind
// mount). Never truncates first: one write puts the new bytes over the old ones, followed, when
// they are shorter, by blanks and a line end up to the old length, and only then is the file cut
// to the new length. A writer killed part-way leaves the old text or the new one (perhaps with one
// trailing blank line), never an empty or mixed file. Error on failure.
void rewriteInPlace(int fd, std::string_view bytes);

}  // namespace files
