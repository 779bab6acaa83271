// TIniFile: our profile-file (INI) reader and writer, byte-exact and safe against torn writes and
// concurrent writers. Names are compared without regard to ASCII case, on code page 936 characters.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
  // last key, or adding the section at the end). Throws EIniFileException "Unable to write to <path>"
  // when the file cannot be written, and Exception when the value holds CR or LF.
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, int value);

  // Removes the first occurrence of the key; an absent key or file does nothing.
  void DeleteKey(std::string_view section, std::string_view key);

 private:
  struct Cache;
  const Cache& current() const;

  std::string fileName_;
  mutable std::unique_ptr<Cache> cache_;
};
