// SPDX-License-Identifier: GPL-3.0-or-later
// The catalogue of saved configurations, filed in config/config.ini under the current directory:
// "GLOBAL" count, "CONFFILELIST" number=dump file, "CONFTITLELIST" number=title, and
// "AUTOSWITCH" number=1 for each configuration that may be switched to by itself (自动切换) when
// the machine is on its network; readers that know nothing of that section skip it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/IniFiles.h"

// One saved configuration. Strings are code page 936 bytes.
struct _NetConfig {
  int id = 0;
  std::string fileName;  // bare name of the dump file inside config/
  std::string title;     // the user's name for it, also the list caption
};

// The catalogue file's path: the current directory followed by "/config/config.ini".
std::string CatalogueFilePath();
// The path the catalogue is opened by (TIniFile's openAs): relative to the working directory,
// which nobody can redirect by renaming the directories above it.
inline constexpr const char* kCatalogueOpenPath = "config/config.ini";

class IniDocument;

// One filed configuration as a walk sees it: views into the catalogue's text.
struct ConfigView {
  int id = 0;
  std::string_view fileName;
  std::string_view title;
};

// Calls `visit` with every configuration filed in `catalogue` (a snapshot of the catalogue file),
// in the order of the keys of "CONFFILELIST", reading exactly what LoadCatalogue reads. Throws
// EConvertError for a key that is not a valid integer.
void WalkCatalogue(const IniDocument& catalogue,
                   const std::function<void(const ConfigView&)>& visit);

// Hands every filed configuration to `sink`, in the order of the keys of "CONFFILELIST".
// Throws EConvertError for a key that is not a valid integer.
void LoadCatalogue(const TIniFile& iniFile,
                   const std::function<void(std::unique_ptr<_NetConfig>)>& sink);

// The first configuration filed under number `id`, in the order LoadCatalogue hands them out
// (keys that read as the same number, "7" and "007", find the first of them); nullopt when none
// is. Throws EConvertError for a key that is not a valid integer, as LoadCatalogue does. Reads the
// file in one pass through a small buffer, keeping only the record: neither parsed nor indexed.
// Without `withTitle` the record's title is left empty and the pass ends with the file list (a
// switch or a dump needs only the file).
std::optional<_NetConfig> FindConfig(const TIniFile& iniFile, int id, bool withTitle = true);

// The number the next capture takes: "count" of "GLOBAL" ("0x" read as "$", anything unreadable as
// 0), raised past every number filed in either list so that none is handed out twice. Throws
// Exception when that number would be the largest integer (the counter could not follow it).
int NextConfigNumber(const TIniFile& iniFile);

// Throws Exception when the record could not be filed: a line break in its title or file name,
// or no number left after it.
void requireFileable(const TIniFile& iniFile, const _NetConfig& config);

// Files a newly captured configuration: count := id + 1, then its dump file, then its title, in
// one locked update of the file (all three or none).
// Throws EIniFileException when a write fails; throws Exception before any write when the title or
// file name holds a line break or id is the largest integer.
void AddConfig(TIniFile& iniFile, const _NetConfig& config);

// Removes the configuration's two entries (and its automatic-switch setting) in one locked
// update; "count" is not touched.
void RemoveConfig(TIniFile& iniFile, const _NetConfig& config);

// Whether configuration `id` may be switched to automatically: "AUTOSWITCH" `id`=1 (anything
// else, or nothing, is off).
bool AutoSwitchOf(const TIniFile& iniFile, int id);

// Turns the automatic switch to configuration `id` on ("AUTOSWITCH" `id`=1) or off (the key
// removed), in one locked update. Throws EIniFileException when the write fails.
void SetAutoSwitch(TIniFile& iniFile, int id, bool on);
