// SPDX-License-Identifier: GPL-3.0-or-later
// TIniFile: our profile-file (INI) reader and writer, byte-exact and safe against torn writes and
// concurrent writers. Names are compared without regard to ASCII case, on code page 936 characters
// (the reading rules are in IniDocument.h).
//
// Reads use a parse of the file that is kept and reused while the file's identity (device, inode),
// size, modification and change times stay the same, so edits made by hand or by another process
// while the program runs are seen, and a write keeps permissions changed meanwhile. The object
// holds the file it parsed open, so its inode number cannot be reused by a later file and mistaken
// for it.
//
// Paths: the file's directory is opened without following a link (a directory that is a link is
// refused), and everything after is done relative to that open directory. The file itself may be
// a symbolic link only when the link belongs to the user running the program; it is then followed
// and stays a link (the file it points to is replaced). A link that belongs to anybody else is
// refused with an Exception, for reads and writes alike, and so is a path that exists but is not a
// regular file (a directory, a FIFO).
//
// Writes: an exclusive flock on the file's directory (every TIniFile of that directory serialises
// on it), a reread when the file changed, the edits, a new file in the same directory written and
// fsync'ed, renamed over the file (keeping its permission bits and, when allowed, its owner), the
// directory fsync'ed, the lock released. A reader therefore sees the old or the new file, never a
// part, and a writer killed part-way leaves the old file. The new file is written under the fixed
// name ".<name>.tmp", which the lock makes the writer's own, so a killed writer's leftover is
// replaced by the next one (never a scan for leftovers). Just before the rename the file is looked
// at once more: when somebody changed it meanwhile without taking the lock (an editor, sed -i),
// the edits are made again on the new text, so that change is not lost.
//
// A new file gets CR LF line ends; an existing one keeps its own. Bytes are never re-encoded. One
// object is not safe for use by several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/IniDocument.h"

// Tests only: `hook` runs during each write where another writer that takes no lock could strike:
// after the new text is ready, before the file is looked at for the last time, and between that
// last look and the rename. Empty: none.
enum class IniWriteMoment { BeforeLastLook, BeforeRename };
void setIniWriteHookForTesting(std::function<void(IniWriteMoment)> hook);

class TIniFile {
 public:
  // `openAs`, when given, is the path the file is opened by, while `fileName` is the name it is
  // shown by: a path relative to the working directory, which nobody can redirect by renaming
  // the directories above it, as they could an absolute one.
  explicit TIniFile(std::string fileName, std::string openAs = {});
  ~TIniFile();
  TIniFile(const TIniFile&) = delete;
  TIniFile& operator=(const TIniFile&) = delete;

  const std::string& FileName() const { return fileName_; }

  // The value of the first `key` of the first `section`, or `fallback` when either is absent.
  // A missing or unreadable file reads as empty.
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view fallback) const;

  // Makes every edit, in order, in one locked replacement of the file: a value replaces the first
  // occurrence of its key (or is added after the section's last key, or in a new section at the
  // end); no value removes the first occurrence (an absent key or file does nothing). The file
  // holds either all of them or none. Throws EIniFileException "Unable to write to <path>" when
  // the file cannot be written, and Exception (nothing written) when a section, key or value
  // holds CR or LF, which would break the file's lines.
  void Update(std::span<const IniEdit> edits);

  // The parsed file as it is now, for many reads of one state (a catalogue walk): one look at the
  // file instead of one per read. Throws as the reads do.
  std::shared_ptr<const IniDocument> Snapshot() const;

  // Reads the file as it is now through `scan`, in one pass that keeps none of it: for a large
  // file read once for a few keys. Reads what the other reads read (a parse of the same state
  // when one is at hand), and throws as they do.
  void Scan(IniScan& scan) const;

 private:
  struct Cache;
  struct Location;
  // Where the file stands now: its directory, opened, and its name there (after an own link).
  Location locate() const;
  const Cache& current() const;

  std::string fileName_;
  std::string openAs_;
  mutable std::unique_ptr<Cache> cache_;
};
