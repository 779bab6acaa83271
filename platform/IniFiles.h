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
// Writes: an exclusive flock on the file's directory (no companion lock file is left behind; every
// TIniFile of that directory serialises on it), a reread when the file changed, the edit, a
// temporary file in the same directory written and fsync'ed, renamed over the file (keeping its
// permission bits and, when allowed, its owner), the directory fsync'ed, the lock released. A
// reader therefore sees the old or the new file, never a part. A symbolic link stays a link: the
// file it points to is replaced. A new file gets CR LF line ends; an existing one keeps its own.
// Bytes are never re-encoded. One object is not safe for use by several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class IniDocument;

class TIniFile {
 public:
  explicit TIniFile(std::string fileName);
  ~TIniFile();
  TIniFile(const TIniFile&) = delete;
  TIniFile& operator=(const TIniFile&) = delete;

  const std::string& FileName() const { return fileName_; }

  // The value of the first `key` of the first `section`, or `fallback` when either is absent.
  // A missing or unreadable file reads as empty.
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view fallback) const;

  // ReadString converted with StrToIntDef.
  int ReadInteger(std::string_view section, std::string_view key, int fallback) const;

  // The names of every key of the first `section`, duplicates included, in file order.
  std::vector<std::string> ReadSection(std::string_view section) const;

  // Writes the value (replacing the first occurrence of the key, or adding it after the section's
  // last key, or adding the section at the end). Throws EIniFileException "Unable to write to
  // <path>" when the file cannot be written, and Exception (nothing written) when the section, key
  // or value holds CR or LF, which would break the file's lines.
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, int value);

  // Removes the first occurrence of the key; an absent key or file does nothing.
  void DeleteKey(std::string_view section, std::string_view key);

 private:
  struct Cache;
  const Cache& current() const;
  // Under the directory lock: applies `edit` to the file's current text and replaces the file
  // with the result (nothing is written when the text stays the same).
  void update(const std::function<std::string(const IniDocument&)>& edit);

  std::string fileName_;
  mutable std::unique_ptr<Cache> cache_;
};
