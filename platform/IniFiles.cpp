#include "platform/IniFiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <utility>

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

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The current signature of `path`; not present when it is missing or not a regular file.
Signature statPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return Signature::of(st);
}

// Reads the whole open file; false on a read error.
bool readAll(int fd, size_t sizeHint, std::string& out) {
  out.clear();
  out.resize(sizeHint + 1);
  size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  out.resize(used);
  return true;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The file that a write replaces: for a symbolic link, the file it points to, so that the link
// stays a link; otherwise the path itself.
std::string replacedPath(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return path;  // a dangling link is replaced by the file
  std::string out = resolved;
  std::free(resolved);
  return out;
}

bool hasLineBreak(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace

struct TIniFile::Cache {
  Signature signature;
  Fd file;  // the parsed file, held open so that its inode number is not reused meanwhile
  IniDocument document;
  bool unreadable = false;  // the file is there but could not be read: reads as empty, no writes
};

TIniFile::TIniFile(std::string fileName) : fileName_(std::move(fileName)) {}

TIniFile::~TIniFile() = default;

const TIniFile::Cache& TIniFile::current() const {
  Signature now = statPath(fileName_);
  if (cache_ && cache_->signature == now) return *cache_;

  auto fresh = std::make_unique<Cache>();
  Fd fd(now.present ? ::open(fileName_.c_str(), O_RDONLY | O_CLOEXEC) : -1);
  struct stat st;
  std::string text;
  if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    // The signature of what was opened, not of the earlier stat, in case the file was replaced.
    fresh->signature = Signature::of(st);
    if (readAll(fd.get(), static_cast<size_t>(st.st_size), text))
      fresh->document = IniDocument(std::move(text));
    else
      fresh->unreadable = true;
    fresh->file = std::move(fd);
  } else {
    // Missing or unreadable: reads as empty until its signature changes.
    fresh->signature = now;
    fresh->unreadable = now.present && errno != ENOENT;
  }
  cache_ = std::move(fresh);
  return *cache_;
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 std::string_view fallback) const {
  auto value = current().document.value(section, key);
  return value ? std::move(*value) : std::string(fallback);
}

int TIniFile::ReadInteger(std::string_view section, std::string_view key, int fallback) const {
  return StrToIntDef(ReadString(section, key, ""), fallback);
}

std::vector<std::string> TIniFile::ReadSection(std::string_view section) const {
  return current().document.keys(section);
}

void TIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  const char* what = hasLineBreak(section) ? "section name"
                     : hasLineBreak(key)   ? "key name"
                     : hasLineBreak(value) ? "value"
                                           : nullptr;
  if (what)
    throw Exception("Unable to write to " + fileName_ + ": the " + what + " of [" +
                    std::string(section) + "] " + std::string(key) +
                    " holds a line break, which a profile file cannot store");
  update([&](const IniDocument& document) { return document.withValue(section, key, value); });
}

void TIniFile::WriteInteger(std::string_view section, std::string_view key, int value) {
  WriteString(section, key, IntToStr(value));
}

void TIniFile::DeleteKey(std::string_view section, std::string_view key) {
  update([&](const IniDocument& document) { return document.withoutKey(section, key); });
}

void TIniFile::update(const std::function<std::string(const IniDocument&)>& edit) {
  const EIniFileException failure("Unable to write to " + fileName_);
  const std::string target = replacedPath(fileName_);
  const std::string directory = directoryOf(target);
  Fd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    // Without its directory the file is absent, and an edit that leaves an absent file empty
    // (deleting a key) has nothing to do.
    if ((errno == ENOENT || errno == ENOTDIR) && edit(IniDocument()).empty()) return;
    throw failure;
  }
  // The lock goes with the directory descriptor when `dir` closes. A file system that cannot lock
  // a directory (some network ones) gets writes that are still atomic, only not serialised.
  while (::flock(dir.get(), LOCK_EX) != 0 && errno == EINTR) {
  }

  const Cache& now = current();
  // Replacing a file we could not read would throw its contents away, and one we may not write
  // was made read-only by its owner: the rename would get past both. An edit that changes
  // nothing (removing an absent key) writes nothing and so cannot fail.
  if (now.unreadable) throw failure;
  std::string next = edit(now.document);
  if (next == now.document.content()) return;
  if (now.signature.present && ::access(target.c_str(), W_OK) != 0) throw failure;

  static std::atomic<unsigned> counter{0};
  const size_t slash = target.rfind('/');
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string temporary;
  Fd out;
  for (int attempt = 0; attempt < 100 && out.get() < 0; ++attempt) {
    temporary = directory + "/." + base + "." + std::to_string(::getpid()) + "." +
                std::to_string(counter++) + ".tmp";
    // 0666 so that a new file gets the usual permissions under the process's umask.
    out = Fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (out.get() < 0 && errno != EEXIST) break;
  }
  if (out.get() < 0) throw failure;

  bool written = true;
  if (now.signature.present) {
    // Keeping the owner needs privileges we may not have; the file stays ours then. The mode
    // comes after, since a change of owner clears set-id bits.
    [[maybe_unused]] int owned = ::fchown(out.get(), now.signature.owner, now.signature.group);
    written = ::fchmod(out.get(), now.signature.mode & 07777) == 0;
  }
  written = written && writeAll(out.get(), next) && ::fsync(out.get()) == 0 &&
            ::rename(temporary.c_str(), target.c_str()) == 0;
  if (!written) {
    ::unlink(temporary.c_str());
    throw failure;
  }
  ::fsync(dir.get());  // makes the rename durable; the new text is already complete on disk

  // Taken after the rename, which moves the file's change time.
  struct stat st;
  if (::fstat(out.get(), &st) != 0) {
    cache_.reset();  // the next read parses the file again
    return;
  }
  auto fresh = std::make_unique<Cache>();
  fresh->signature = Signature::of(st);
  fresh->file = std::move(out);
  fresh->document = IniDocument(std::move(next));
  cache_ = std::move(fresh);
}
