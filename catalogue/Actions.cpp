// SPDX-License-Identifier: GPL-3.0-or-later
#include "catalogue/Actions.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "catalogue/Common.h"
#include "netsh/Fingerprint.h"
#include "platform/Files.h"
#include "platform/Launcher.h"
#include "platform/SysUtils.h"

namespace {

constexpr std::string_view kConfigDir = "config";

// Inside config/: Lanvane's own room, private to the user who runs it. It holds
//  - capture/, the directory a capture's shell runs in: the dump's redirection lands in its
//    config/ and is renamed into the real config/ only after the network shell succeeded. A lock
//    on capture/ is held for the whole capture by the capture and by every process it started;
//  - dump.N, one per dump that a capture or a delete is changing: locked by its writer, it holds
//    the dump's file name. Whoever finds one unlocked knows its writer died and settles it.
// Its lock serialises switches.
constexpr char kStaging[] = ".lanvane";
constexpr char kCaptureRoom[] = "capture";
constexpr char kIntentPrefix[] = "dump.";

// The name as it can be shown on one line: control bytes written as \xNN.
std::string printable(std::string_view text) {
  std::string shown;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      shown += escaped;
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown;
}

// The catalogue lives beside the dumps; a record naming it must never get it run or deleted.
constexpr std::string_view kCatalogueName = "config.ini";

bool isDumpFileName(std::string_view fileName) {
  return isBareFileName(fileName) && fileName != kCatalogueName;
}

void requireBareFileName(const _NetConfig& config) {
  if (isDumpFileName(config.fileName)) return;
  throw Exception("Refusing dump file name \"" + printable(config.fileName) +
                  "\" of configuration " + IntToStr(config.id) + " in " + CatalogueFilePath() +
                  (isBareFileName(config.fileName) ? ": it names the catalogue itself"
                                                   : ": not a bare file name"));
}

std::string configPath() {
  std::string dir = GetCurrentDir();
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  return dir + "/" + std::string(kConfigDir);
}

// Throws when `name` in `dir` is a symbolic link (`shown` names it): Lanvane never follows one
// out of config/.
// Leaves errno as it was, for the caller's own failure.
void refuseLink(int dir, const char* name, const std::string& shown) {
  const int error = errno;
  struct stat st;
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    throw Exception(shown + " is a symbolic link; it is not followed");
  }
  errno = error;
}

// config/ under the current directory, opened without following a link (created first when
// `create`). Invalid when it is missing or not a directory; Exception when it is a link.
files::UniqueFd openConfigDirectory(bool create) {
  const std::string name(kConfigDir);
  files::UniqueFd dir = create ? files::makeDirectory(AT_FDCWD, name.c_str(), 0777)
                               : files::openDirectory(AT_FDCWD, name.c_str());
  if (!dir) refuseLink(AT_FDCWD, name.c_str(), configPath());
  return dir;
}

void lock(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) throw Exception(std::string("Cannot lock: ") + std::strerror(errno));
  }
}

// Our room inside config/, made when missing; invalid when it cannot be (a read-only config/).
// Refused when it is anybody else's or others may write it, since what it holds decides what
// becomes a filed dump.
files::UniqueFd openStaging(int config) {
  files::UniqueFd staging = files::makeDirectory(config, kStaging, 0700);
  if (!staging) {
    refuseLink(config, kStaging, configPath() + "/" + kStaging);
    return staging;
  }
  struct stat st;
  if (::fstat(staging.get(), &st) != 0) {
    throw Exception("Cannot open " + configPath() + "/" + kStaging + ": " + std::strerror(errno));
  }
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw Exception(configPath() + "/" + kStaging +
                    " belongs to another user or others may write it; remove it");
  }
  return staging;
}

// Takes the lock of the intent file `name` in `staging`: waiting for it when `wait`, else giving
// up (invalid result) when it is held or missing. Creates the file when `create`. The lock is only
// good while the locked file still stands under its name, since a settler may remove it.
files::UniqueFd lockIntent(int staging, const std::string& name, bool create, bool wait) {
  for (;;) {
    const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0);
    files::UniqueFd fd(::openat(staging, name.c_str(), flags, 0600));
    if (!fd) {
      if (errno == EINTR) continue;
      // A link in our own room names nothing of ours (a note is a plain file): it goes.
      if (errno == ELOOP && ::unlinkat(staging, name.c_str(), 0) == 0) continue;
      if (!create) return fd;
      throw Exception("Cannot create " + configPath() + "/" + kStaging + "/" + name + ": " +
                      std::strerror(errno));
    }
    int locked;
    while ((locked = ::flock(fd.get(), wait ? LOCK_EX : LOCK_EX | LOCK_NB)) != 0 &&
           errno == EINTR) {
    }
    if (locked != 0) return files::UniqueFd();
    struct stat held;
    struct stat named;
    if (::fstat(fd.get(), &held) == 0 &&
        ::fstatat(staging, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
      return fd;
    }
    if (!create) return files::UniqueFd();
  }
}

// A dump in flux: while it lives, dump.N in the staging room names the dump and is locked.
class Intent {
 public:
  Intent(int staging, const _NetConfig& config)
      : staging_(staging), name_(kIntentPrefix + IntToStr(config.id)) {
    fd_ = lockIntent(staging_, name_, true, true);
    if (::ftruncate(fd_.get(), 0) != 0 || !files::writeAll(fd_.get(), config.fileName)) {
      throw Exception("Cannot write " + configPath() + "/" + kStaging + "/" + name_ + ": " +
                      std::strerror(errno));
    }
  }
  ~Intent() { ::unlinkat(staging_, name_.c_str(), 0); }
  Intent(const Intent&) = delete;
  Intent& operator=(const Intent&) = delete;

 private:
  int staging_;
  std::string name_;
  files::UniqueFd fd_;
};

// Settles what writers that died part-way left: a dump in flux stays only when its number is filed
// with that dump (a capture that filed it, a delete that did not get to remove it).
void settleAbandoned(const TIniFile& iniFile, int config, int staging) {
  DIR* listing = ::fdopendir(::fcntl(staging, F_DUPFD_CLOEXEC, 0));
  if (!listing) return;
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(listing)) {
    if (std::strncmp(entry->d_name, kIntentPrefix, sizeof kIntentPrefix - 1) == 0)
      names.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  for (const std::string& name : names) {
    files::UniqueFd held = lockIntent(staging, name, false, false);
    if (!held) continue;  // its writer is still at work
    std::string fileName;
    try {
      fileName = files::readAll(held.get(), 4096);
    } catch (const files::Error&) {
    }
    const std::string key = name.substr(sizeof kIntentPrefix - 1);
    if (isDumpFileName(fileName) && iniFile.ReadString("CONFFILELIST", key, "") != fileName) {
      ::unlinkat(config, fileName.c_str(), 0);
    }
    ::unlinkat(staging, name.c_str(), 0);
  }
}

// How long a capture waits for the fingerprint: the network shell waits at most
// netsh::kGatewayResolveLimit (1.2 s) for each gateway that has to be found afresh, and asks
// NetworkManager where it runs.
constexpr std::chrono::seconds kFingerprintLimit{10};

// The fingerprint lines of what "netsh interface ip show fingerprint" printed: only whole lines
// of printable ASCII that start with the tag, so that nothing but comments joins the dump.
std::string fingerprintLines(std::string_view printed) {
  std::string kept;
  size_t start = 0;
  while (start < printed.size()) {
    const size_t end = printed.find('\n', start);
    if (end == printed.npos) break;  // a line cut short is not kept
    const std::string_view line = printed.substr(start, end - start);
    start = end + 1;
    const bool printable = std::all_of(line.begin(), line.end(), [](char c) {
      return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F;
    });
    if (printable && line.starts_with(netsh::kFingerprintTag)) {
      kept += line;
      kept += '\n';
    }
  }
  return kept;
}

// Appends the fingerprint of the networks the machine is on to the staged dump `name` in
// `landing`, read by the network shell run from `room`. A fingerprint that cannot be read leaves
// the dump as the batch wrote it.
void appendFingerprint(int room, int landing, const std::string& name) {
  std::string printed;
  const launch::Outcome outcome =
      RunNetsh({"interface", "ip", "show", "fingerprint"}, &printed, room,
               std::chrono::steady_clock::now() + kFingerprintLimit);
  if (!outcome.succeeded()) return;
  // What only a live reading means (the carrier's count, the lease's start) is not kept.
  auto fingerprint = netsh::parseFingerprint(fingerprintLines(printed));
  if (!fingerprint) return;
  for (auto& link : fingerprint->links) {
    link.carrierUps.reset();
    link.leaseStart.reset();
  }
  const std::string lines = netsh::formatFingerprint(*fingerprint);
  if (lines.empty()) return;
  files::UniqueFd dump(::openat(landing, name.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
  if (!dump) return;
  struct stat st;
  if (::fstat(dump.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  char last = '\n';
  if (st.st_size > 0 && ::pread(dump.get(), &last, 1, st.st_size - 1) != 1) return;
  // The dump stays whole: when a write fails part-way, it is cut back to what the batch wrote.
  if (!files::writeAll(dump.get(), (last == '\n' ? "" : "\n") + lines)) {
    (void)!::ftruncate(dump.get(), st.st_size);
  }
}

// Empties the directory `dir` (one level: what a dump's redirection can leave).
void clearDirectory(int dir) {
  DIR* listing = ::fdopendir(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!listing) return;
  while (dirent* entry = ::readdir(listing)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      ::unlinkat(dir, entry->d_name, 0);
  }
  ::closedir(listing);
}

}  // namespace

bool runsPrivileged() {
  if (::geteuid() == 0 || ::getuid() != ::geteuid() || ::getgid() != ::getegid()) return true;
  // File capabilities or an inherited ambient set: "CapEff:" is hexadecimal, all zeros without.
  FILE* status = std::fopen("/proc/self/status", "re");
  if (!status) return false;
  char line[256];
  bool privileged = false;
  while (std::fgets(line, sizeof line, status)) {
    if (std::strncmp(line, "CapEff:", 7) == 0) {
      privileged = std::strtoull(line + 7, nullptr, 16) != 0;
      break;
    }
  }
  std::fclose(status);
  return privileged;
}

void requireSafeWorkingDirectory() {
  if (!runsPrivileged()) return;
  auto check = [](int dir, const std::string& path) {
    struct stat st;
    if (::fstat(dir, &st) != 0) return;
    std::string why;
    if ((st.st_mode & S_IWOTH) != 0) {
      why = "any user may write it";
    } else if ((st.st_mode & S_IWGRP) != 0) {
      why = "its group may write it";
    } else if (st.st_uid != ::geteuid() && st.st_uid != 0) {
      why = "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    }
    if (!why.empty()) {
      throw Exception("Refusing to run privileged in " + path + ": " + why +
                      ", so others could choose what runs as this user; use a directory only "
                      "you can write");
    }
  };
  files::UniqueFd here = files::openDirectory(AT_FDCWD, ".");
  if (here) check(here.get(), GetCurrentDir());
  files::UniqueFd config = openConfigDirectory(false);
  if (config) check(config.get(), configPath());

  // The directories above it too, as sshd's StrictModes does for a home directory: whoever may
  // rename one of them could put a directory of theirs where this one was named. Each belongs to
  // root or the caller, and nobody else may write it, unless it is sticky (/tmp), where others
  // may not rename what is not theirs.
  std::string path = GetCurrentDir();
  files::UniqueFd dir = std::move(here);
  while (dir) {
    files::UniqueFd parent(::openat(dir.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat below;
    struct stat st;
    if (!parent || ::fstat(dir.get(), &below) != 0 || ::fstat(parent.get(), &st) != 0) break;
    if (st.st_dev == below.st_dev && st.st_ino == below.st_ino) break;  // the root
    const size_t slash = path.find_last_of('/', path.size() > 1 ? path.size() - 2 : 0);
    path = slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
    std::string why;
    if (st.st_uid != 0 && st.st_uid != ::getuid()) {
      why = "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
      why = (st.st_mode & S_IWOTH) != 0 ? "any user may write it" : "its group may write it";
    }
    if (!why.empty()) {
      throw Exception("Refusing to run privileged in " + GetCurrentDir() +
                      ": the directory above it, " + path + ", " + why +
                      ", so others could put another directory in its place; use a directory "
                      "whose parents only root or you can write");
    }
    dir = std::move(parent);
  }
}

bool isBareFileName(std::string_view fileName) {
  if (fileName.empty() || fileName.front() == '.' || fileName.front() == '-') return false;
  for (unsigned char c : fileName) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-' || c >= 0x80;
    if (!allowed) return false;
  }
  return true;
}

std::unique_ptr<_NetConfig> CaptureConfig(TIniFile& iniFile, const std::string& title,
                                          std::string* netshErrors, std::string* failure) {
  if (failure) failure->clear();
  // A directory that cannot be used fails the capture, naming it and why.
  const auto unusable = [failure](const std::string& path) -> std::unique_ptr<_NetConfig> {
    if (failure) *failure = "cannot use " + path + ": " + std::strerror(errno);
    return nullptr;
  };
  const std::string staged = configPath() + "/" + kStaging;
  // A config/ that cannot be made (a plain file in its place) is a failed capture.
  files::UniqueFd config = openConfigDirectory(true);
  if (!config) return unusable(configPath());
  files::UniqueFd staging = openStaging(config.get());
  if (!staging) return unusable(staged);
  files::UniqueFd room = files::makeDirectory(staging.get(), kCaptureRoom, 0700);
  if (!room) return unusable(staged + "/" + kCaptureRoom);
  // Held until the capture is filed, and by the batch process and all it starts, so that another
  // capture cannot take the same number meanwhile, nor start while a killed capture's network
  // shell is still writing.
  lock(room.get());
  settleAbandoned(iniFile, config.get(), staging.get());
  files::UniqueFd landing = files::makeDirectory(room.get(), "config", 0700);
  if (!landing) return unusable(staged + "/" + kCaptureRoom + "/config");
  clearDirectory(landing.get());  // what killed captures left

  // A dump already standing under the number's name is never replaced: its entry may have been
  // undone by an editor that rewrote the catalogue without the lock, and it is somebody's data.
  int number = NextConfigNumber(iniFile);
  struct stat st;
  while (number < INT_MAX &&
         ::fstatat(config.get(), ("netconfig" + IntToStr(number) + ".txt").c_str(), &st,
                   AT_SYMLINK_NOFOLLOW) == 0) {
    ++number;
  }
  auto record = std::make_unique<_NetConfig>();
  record->id = number;
  record->fileName = "netconfig" + IntToStr(number) + ".txt";
  record->title = title;
  // A record that could not be filed is refused before the network shell runs.
  requireFileable(iniFile, *record);

  RunOptions options;
  options.workingDirectory = room.get();
  options.heldLock = room.get();
  options.errorOutput = netshErrors;
  options.failure = failure;
  if (RunScript("netsh interface ip dump > config/" + record->fileName, 0, options) == 0) {
    ::unlinkat(landing.get(), record->fileName.c_str(), 0);
    return nullptr;
  }
  appendFingerprint(room.get(), landing.get(), record->fileName);
  Intent intent(staging.get(), *record);
  if (::renameat(landing.get(), record->fileName.c_str(), config.get(), record->fileName.c_str()) !=
      0) {
    if (failure) {
      *failure = "cannot file the dump as " + configPath() + "/" + record->fileName + ": " +
                 std::strerror(errno);
    }
    return nullptr;
  }
  AddConfig(iniFile, *record);
  return record;
}

files::UniqueFd LockForSwitch(const _NetConfig& config) {
  requireBareFileName(config);
  files::UniqueFd dir = openConfigDirectory(false);
  if (dir) refuseLink(dir.get(), config.fileName.c_str(), DumpFilePath(config));
  files::UniqueFd staging = dir ? openStaging(dir.get()) : files::UniqueFd();
  if (staging) lock(staging.get());
  return staging;
}

bool ApplyConfig(const _NetConfig& config, std::string* netshErrors, std::string* failure) {
  if (failure) failure->clear();
  // One switch at a time: the lock lasts as long as the network shell does.
  files::UniqueFd staging = LockForSwitch(config);
  if (!staging && !openConfigDirectory(false)) {
    // Without config/ there is no dump to switch to.
    if (failure) *failure = "cannot use " + configPath() + ": " + std::strerror(errno);
    return false;
  }
  RunOptions options;
  options.heldLock = staging ? staging.get() : -1;
  options.errorOutput = netshErrors;
  options.failure = failure;
  return RunScript("netsh exec config/" + config.fileName, 1, options) != 0;
}

std::string DumpFilePath(const _NetConfig& config) {
  requireBareFileName(config);
  return configPath() + "/" + config.fileName;
}

std::string ReadDump(const _NetConfig& config) {
  const std::string path = DumpFilePath(config);
  files::UniqueFd dir = openConfigDirectory(false);
  if (!dir) throw EFOpenError("Cannot open file " + path);
  try {
    return files::readRegular(dir.get(), config.fileName.c_str());
  } catch (const files::Error& e) {
    if (e.code() == ENOENT) throw EFOpenError("Cannot open file " + path);
    throw EFOpenError("Cannot open file " + path + ": it " + e.what());
  }
}

void DeleteConfig(TIniFile& iniFile, const _NetConfig& config) {
  files::UniqueFd dir =
      isDumpFileName(config.fileName) ? openConfigDirectory(false) : files::UniqueFd();
  if (!dir) {
    RemoveConfig(iniFile, config);
    return;
  }
  files::UniqueFd staging = openStaging(dir.get());
  std::optional<Intent> intent;
  if (staging) {
    settleAbandoned(iniFile, dir.get(), staging.get());
    intent.emplace(staging.get(), config);
  }
  RemoveConfig(iniFile, config);
  // A dump that is already gone or cannot be removed does not stop the deletion.
  ::unlinkat(dir.get(), config.fileName.c_str(), 0);
}

namespace {

// How long the plan may take: NetworkManager's state, and polkit's answer (see
// netsh::kPolkitAnswerSeconds).
constexpr std::chrono::seconds kPlanLimit{30};

// The last non-empty line of `text`.
std::string_view lastLine(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  const size_t start = text.find_last_of('\n');
  return start == std::string_view::npos ? text : text.substr(start + 1);
}

}  // namespace

Asking SwitchAsks(const _NetConfig& config, std::string* why, const std::function<bool()>& giveUp) {
  std::string reason;
  Asking asking = Asking::Unknown;
  try {
    // The dump as the switch names it, refused where the switch refuses it.
    requireBareFileName(config);
    files::UniqueFd dir = openConfigDirectory(false);
    if (dir) refuseLink(dir.get(), config.fileName.c_str(), DumpFilePath(config));
    if (netshDirectory().empty())
      throw Exception("cannot tell where the network shell is installed");
    std::string printed;
    const launch::Outcome outcome =
        RunNetsh({"exec", "--plan", "config/" + config.fileName}, &printed, -1,
                 std::chrono::steady_clock::now() + kPlanLimit, giveUp);
    if (!outcome.succeeded()) {
      const std::string_view said = lastLine(outcome.errorTail);
      reason = outcome.state == launch::Outcome::State::Exited && !said.empty()
                   ? "netsh exec --plan config/" + config.fileName + " failed: " + std::string(said)
                   : outcome.describe("netsh");
    } else {
      // "asks: WORD[ (WHO)]: why"
      constexpr std::string_view kFront = "asks: ";
      const std::string_view line = lastLine(printed);
      if (!line.starts_with(kFront)) {
        reason = "netsh exec --plan gave no answer";
      } else {
        const std::string_view rest = line.substr(kFront.size());
        const std::string_view word = rest.substr(0, rest.find_first_of(" :"));
        const size_t colon = rest.find(": ");
        reason = colon == std::string_view::npos ? std::string(rest)
                                                 : std::string(rest.substr(colon + 2));
        asking = word == "nobody"     ? Asking::Nobody
                 : word == "password" ? Asking::Password
                 : word == "refused"  ? Asking::Refused
                                      : Asking::Unknown;
      }
    }
  } catch (const std::exception& error) {
    reason = error.what();
    asking = Asking::Unknown;
  }
  if (why) *why = std::move(reason);
  return asking;
}

bool SwitchRunning() {
  const std::string path = std::string(kConfigDir) + "/" + kStaging;
  files::UniqueFd lock(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!lock) return false;
  // Taken shared and let go at once (closing): it fails only while a switch holds it.
  return ::flock(lock.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}
