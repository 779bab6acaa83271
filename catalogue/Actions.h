// The four things done with a configuration: capture, apply, locate (for viewing), delete.
//
// A record's fileName comes from the catalogue file, which people edit by hand. Only a bare file
// name (see isBareFileName) is ever put on a command line or used as a path: ApplyConfig and
// DumpFilePath throw Exception "Refusing dump file name ..." for any other, so the window's
// exception display shows why, and DeleteConfig then removes the catalogue entries only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "catalogue/Catalogue.h"

// Dumps the current network configuration into config/netconfig<n>.txt and files it under `title`.
// Returns null when the network shell failed (nothing filed, no dump left behind).
std::unique_ptr<_NetConfig> CaptureConfig(TIniFile& iniFile, const std::string& title);

// Runs the configuration's dump through the network shell; true on success. Throws Exception when
// the record's fileName is not a bare file name.
bool ApplyConfig(const _NetConfig& config);

// The full path of the configuration's dump file. Throws Exception when the record's fileName is
// not a bare file name.
std::string DumpFilePath(const _NetConfig& config);

// Removes the configuration from the catalogue and its dump file from the disk; a fileName that is
// not a bare file name leaves every file but the catalogue untouched.
void DeleteConfig(TIniFile& iniFile, const _NetConfig& config);

// True when `fileName` is safe to use as a name inside config/, on a shell command line and in
// file operations: not empty, made only of ASCII letters, digits, ".", "_", "-" and bytes from
// 0x80 up (code page 936 characters whose trail byte is one of those), and not starting with "."
// or "-". Separators, blanks, shell and control characters are refused.
bool isBareFileName(std::string_view fileName);
