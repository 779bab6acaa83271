// SPDX-License-Identifier: GPL-3.0-or-later
// Single reads and writes of a profile file, for tests and benchmarks that set a file up or look
// at it one key at a time. The program itself reads through snapshots and writes through
// TIniFile::Update.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/IniDocument.h"
#include "platform/IniFiles.h"
#include "platform/SysUtils.h"

inline void WriteString(TIniFile& ini, std::string_view section, std::string_view key,
                        std::string_view value) {
  const IniEdit edit{section, key, value};
  ini.Update({&edit, 1});
}

inline void WriteInteger(TIniFile& ini, std::string_view section, std::string_view key,
                         int value) {
  WriteString(ini, section, key, IntToStr(value));
}

inline void DeleteKey(TIniFile& ini, std::string_view section, std::string_view key) {
  const IniEdit edit{section, key, std::nullopt};
  ini.Update({&edit, 1});
}

inline int ReadInteger(const TIniFile& ini, std::string_view section, std::string_view key,
                       int fallback) {
  return StrToIntDef(ini.ReadString(section, key, ""), fallback);
}

// Every key of the first `section`, duplicates included, in file order.
inline std::vector<std::string> ReadSection(const TIniFile& ini, std::string_view section) {
  return ini.Snapshot()->keys(section);
}
