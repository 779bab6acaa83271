// The four things done with a configuration: capture, apply, locate (for viewing), delete.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "catalogue/Catalogue.h"

// Dumps the current network configuration into config/netconfig<n>.txt and files it under `title`.
// Returns null when the network shell failed (nothing filed, no dump left behind).
std::unique_ptr<_NetConfig> CaptureConfig(TIniFile& iniFile, const std::string& title);

// Runs the configuration's dump through the network shell; true on success.
bool ApplyConfig(const _NetConfig& config);

// The full path of the configuration's dump file.
std::string DumpFilePath(const _NetConfig& config);

// Removes the configuration from the catalogue and its dump file from the disk.
void DeleteConfig(TIniFile& iniFile, const _NetConfig& config);
