// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/IniFiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "platform/Files.h"
#include "platform/IniDocument.h"
#include "platform/SysUtils.h"

namespace {

// What tells one state of the file from another without reading it.
struct Signature {
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};  // also moves on chmod and chown, and cannot be set back by hand
  mode_t mode = 0;
  uid_t owner = 0;
  gid_t group = 0;

  static Signature of(const struct stat& st) {
    return {true,       st.st_dev,  st.st_ino, st.st_size, st.st_mtim,
            st.st_ctim, st.st_mode, st.st_uid, st.st_gid};
  }
  bool operator==(const Signature& o) const {
    return present == o.present && device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
           changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
  }
};

std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool hasLineBreak(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

// The file's signature as it stands by name in `dir`; not present when it is missing.
Signature statAt(int dir, const std::string& name) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  return Signature::of(st);
}

// What was appended to the open file `fd` past its first `size` bytes; empty when nothing was (or
// when it shrank, which is no append).
std::string appendedSince(int fd, off_t size) {
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size <= size) return {};
  std::string tail(static_cast<size_t>(st.st_size - size), '\0');
  size_t done = 0;
  while (done < tail.size()) {
    const ssize_t got =
        ::pread(fd, tail.data() + done, tail.size() - done, size + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  tail.resize(done);
  return tail;
}

std::function<void(IniWriteMoment)>& writeHook() {
  static std::function<void(IniWriteMoment)> hook;
  return hook;
}

}  // namespace

void setIniWriteHookForTesting(std::function<void(IniWriteMoment)> hook) {
  writeHook() = std::move(hook);
}

struct TIniFile::Location {
  files::UniqueFd dir;  // invalid when the directory is missing
  std::string name;
  bool throughLink = false;  // an own link was followed to get here
  bool dangling = false;     // the name is an own link to nothing: the file is absent
};

struct TIniFile::Cache {
  Signature signature;
  files::UniqueFd file;  // the parsed file, held open so that its inode number is not reused
  // Parsed on first use: a write leaves its own text here unparsed (`written`, pieces of the text
  // it edited, which they keep alive), since a program that writes and ends (lanvanectl) would
  // otherwise put the new text together and parse it once more for nothing.
  mutable std::shared_ptr<const IniDocument> document = std::make_shared<IniDocument>();
  mutable IniPieces written;
  const IniDocument& parsed() const {
    if (!document) {
      document = std::make_shared<IniDocument>(written.joined());
      written = IniPieces();
    }
    return *document;
  }
  bool unreadable = false;  // the file is there but could not be read: reads as empty, no writes
};

TIniFile::TIniFile(std::string fileName, std::string openAs)
    : fileName_(std::move(fileName)), openAs_(openAs.empty() ? fileName_ : std::move(openAs)) {}

TIniFile::~TIniFile() = default;

TIniFile::Location TIniFile::locate() const {
  const std::string directory = directoryOf(openAs_);
  Location where;
  where.name = baseOf(openAs_);
  // O_NOFOLLOW refuses a link in the last place only; the places above it are their owners'.
  where.dir.reset(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!where.dir) {
    struct stat st;
    if (errno != ENOENT && ::lstat(directory.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      throw Exception(directory +
                      " is a symbolic link; the catalogue's directory is never "
                      "reached through one");
    }
    return where;
  }
  struct stat st;
  if (::fstatat(where.dir.get(), where.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISLNK(st.st_mode)) {
    return where;
  }
  // The one link that is followed: the user's own, pointing their catalogue somewhere else.
  if (st.st_uid != ::geteuid()) {
    throw Exception(fileName_ + " is a symbolic link that belongs to another user (uid " +
                    std::to_string(st.st_uid) + "); it is not followed");
  }
  const std::string through = "/proc/self/fd/" + std::to_string(where.dir.get()) + "/" + where.name;
  char* resolved = ::realpath(through.c_str(), nullptr);
  if (!resolved) {
    where.dangling = true;  // reads as absent; a write replaces the link by the file
    return where;
  }
  const std::string target = resolved;
  std::free(resolved);
  Location followed;
  followed.dir.reset(::open(directoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!followed.dir) return where;
  followed.name = baseOf(target);
  followed.throughLink = true;
  return followed;
}

const TIniFile::Cache& TIniFile::current() const {
  const Location where = locate();
  const Signature now =
      where.dir && !where.dangling ? statAt(where.dir.get(), where.name) : Signature{};
  if (cache_ && cache_->signature == now) return *cache_;

  auto fresh = std::make_unique<Cache>();
  fresh->signature = now;
  if (now.present) {
    try {
      fresh->file = files::openRegular(where.dir.get(), where.name.c_str());
      struct stat st;
      // The signature of what was opened, not of the look before, in case it was replaced.
      if (::fstat(fresh->file.get(), &st) == 0) fresh->signature = Signature::of(st);
      fresh->document = std::make_shared<IniDocument>(files::readAllLarge(fresh->file.get()));
    } catch (const files::Error& e) {
      // A file we may not read reads as empty (and is never replaced); anything that is not a
      // file at all is an error, not an empty catalogue.
      if (e.code() != EACCES && e.code() != EPERM) throw Exception(fileName_ + " " + e.what());
      fresh->unreadable = true;
    }
  }
  cache_ = std::move(fresh);
  return *cache_;
}

std::shared_ptr<const IniDocument> TIniFile::Snapshot() const {
  const Cache& now = current();
  now.parsed();
  return now.document;
}

void TIniFile::Scan(IniScan& scan) const {
  const Location where = locate();
  const Signature now =
      where.dir && !where.dangling ? statAt(where.dir.get(), where.name) : Signature{};
  if (cache_ && cache_->signature == now) {
    scan.feed(cache_->parsed().content(), true);
    return;
  }
  if (!now.present) return;
  try {
    const files::UniqueFd file = files::openRegular(where.dir.get(), where.name.c_str());
    files::readPieces(file.get(), [&scan](std::string_view text, bool last) {
      const size_t read = scan.feed(text, last);
      return scan.stopped() ? files::kReadNoMore : read;
    });
  } catch (const files::Error& e) {
    // As for the other reads: a file we may not read reads as empty.
    if (e.code() != EACCES && e.code() != EPERM) throw Exception(fileName_ + " " + e.what());
  }
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 std::string_view fallback) const {
  auto value = current().parsed().value(section, key);
  return value ? std::move(*value) : std::string(fallback);
}

void TIniFile::Update(std::span<const IniEdit> edits) {
  for (const IniEdit& edit : edits) {
    if (!edit.value) continue;
    const char* what = hasLineBreak(edit.section)  ? "section name"
                       : hasLineBreak(edit.key)    ? "key name"
                       : hasLineBreak(*edit.value) ? "value"
                                                   : nullptr;
    if (what) {
      throw Exception("Unable to write to " + fileName_ + ": the " + what + " of [" +
                      std::string(edit.section) + "] " + std::string(edit.key) +
                      " holds a line break, which a profile file cannot store");
    }
  }
  auto apply = [&edits](const IniDocument& from) { return from.editedPieces(edits); };

  const EIniFileException failure("Unable to write to " + fileName_);
  // A refused path (a link of somebody else's, something that is not a file) is a failed write
  // that says why.
  auto refused = [this](const Exception& e) {
    return EIniFileException("Unable to write to " + fileName_ + ": " + e.what());
  };
  Location where;
  try {
    where = locate();
  } catch (const Exception& e) {
    throw refused(e);
  }
  if (!where.dir) {
    // Without its directory the file is absent, and edits that leave an absent file empty
    // (deleting keys) have nothing to do.
    if (apply(IniDocument()).size() == 0) return;
    throw failure;
  }
  // The lock goes with the directory descriptor. A file system that cannot lock a directory (some
  // network ones) gets writes that are still atomic, only not serialised, and never shares the
  // fixed scratch name.
  int locked;
  while ((locked = ::flock(where.dir.get(), LOCK_EX)) != 0 && errno == EINTR) {
  }
  const std::string scratch = locked == 0 && !where.throughLink ? "." + where.name + ".tmp" : "";

  for (int attempt = 0; attempt < 100; ++attempt) {
    const Cache* cached = nullptr;
    try {
      cached = &current();
    } catch (const Exception& e) {
      throw refused(e);
    }
    const Cache& now = *cached;
    // Replacing a file we could not read would throw its contents away, and one we may not write
    // was made read-only by its owner: the rename would get past both. Edits that change nothing
    // (removing an absent key) write nothing and so cannot fail.
    if (now.unreadable) throw failure;
    // The new text as pieces of the old one and the edited lines: a catalogue of megabytes is
    // written out without being put together first.
    IniPieces next = apply(now.parsed());
    next.keepAlive(now.document);
    if (next == now.parsed().content()) return;
    if (now.signature.present && ::faccessat(where.dir.get(), where.name.c_str(), W_OK, 0) != 0)
      throw failure;

    try {
      // 0666 so that a new file gets the usual permissions under the process's umask.
      auto replacement = [&] {
        auto file =
            std::make_unique<files::Replacement>(where.dir.get(), where.name, 0666, scratch);
        if (now.signature.present) {
          // Keeping the owner needs privileges we may not have; the file stays ours then. The
          // mode comes after, since a change of owner clears set-id bits.
          [[maybe_unused]] int owned =
              ::fchown(file->fd(), now.signature.owner, now.signature.group);
          if (::fchmod(file->fd(), now.signature.mode & 07777) != 0) throw failure;
        }
        return file;
      };
      auto file = replacement();
      for (std::string_view piece : next.pieces()) file->write(piece);
      if (writeHook()) writeHook()(IniWriteMoment::BeforeLastLook);
      const Signature read = now.signature;
      const bool replaced = file->commitIf([&] {
        const bool unchanged = statAt(where.dir.get(), where.name) == read;
        if (writeHook()) writeHook()(IniWriteMoment::BeforeRename);
        return unchanged;
      });
      if (!replaced) continue;  // changed behind the lock: edit the new text instead

      // An append that reached the old file after that last look went into the file just
      // replaced: carry it over, the same way.
      std::string late = read.present ? appendedSince(now.file.get(), read.size) : "";
      struct stat st;
      if (!late.empty() && ::fstat(file->fd(), &st) == 0) {
        const Signature ours = Signature::of(st);
        auto again = replacement();
        next.appendOwn(IniDocument::Text(late));
        for (std::string_view piece : next.pieces()) again->write(piece);
        if (again->commitIf([&] { return statAt(where.dir.get(), where.name) == ours; }))
          file = std::move(again);
      }

      // Taken after the rename, which moves the file's change time.
      auto fresh = std::make_unique<Cache>();
      if (::fstat(file->fd(), &st) != 0) {
        cache_.reset();  // the next read parses the file again
        return;
      }
      fresh->signature = Signature::of(st);
      fresh->file.reset(::fcntl(file->fd(), F_DUPFD_CLOEXEC, 0));
      fresh->document.reset();
      fresh->written = std::move(next);
      cache_ = std::move(fresh);
      return;
    } catch (const files::Error&) {
      throw failure;
    }
  }
  throw failure;  // somebody keeps rewriting it faster than we can
}
