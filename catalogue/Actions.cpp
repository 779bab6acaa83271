#include "catalogue/Actions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "catalogue/Common.h"
#include "platform/SysUtils.h"

namespace {

constexpr std::string_view kConfigDir = "config";

bool directoryExists(const char* path) {
  struct stat info;
  return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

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

}  // namespace

bool isBareFileName(std::string_view fileName) {
  if (fileName.empty() || fileName.front() == '.' || fileName.front() == '-') return false;
  for (unsigned char c : fileName) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-' || c >= 0x80;
    if (!allowed) return false;
  }
  return true;
}

std::unique_ptr<_NetConfig> CaptureConfig(TIniFile& iniFile, const std::string& title) {
  // Held until the capture is filed, so that a capture in another process cannot take the same
  // number in the meantime and dump over this one.
  BatchFile batch(0);
  if (!batch.ok()) return nullptr;

  const std::string dir(kConfigDir);
  // A failed creation shows up as the dump's redirection failing, which the runner reports.
  if (!directoryExists(dir.c_str())) mkdir(dir.c_str(), 0777);

  const int number = NextConfigNumber(iniFile);
  auto config = std::make_unique<_NetConfig>();
  config->id = number;
  config->fileName = "netconfig" + IntToStr(number) + ".txt";
  config->title = title;
  // A record that could not be filed is refused before the network shell leaves a dump behind.
  requireFileable(iniFile, *config);
  if (batch.run("netsh interface ip dump > config/" + config->fileName) == 0) {
    // The redirection created or truncated the dump before the network shell failed.
    unlink((dir + "/" + config->fileName).c_str());
    return nullptr;
  }
  AddConfig(iniFile, *config);
  return config;
}

bool ApplyConfig(const _NetConfig& config) {
  requireBareFileName(config);
  return RunScript("netsh exec config/" + config.fileName, 1) != 0;
}

std::string DumpFilePath(const _NetConfig& config) {
  requireBareFileName(config);
  std::string dir = GetCurrentDir();
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  return dir + "/" + std::string(kConfigDir) + "/" + config.fileName;
}

void DeleteConfig(TIniFile& iniFile, const _NetConfig& config) {
  RemoveConfig(iniFile, config);
  if (!isDumpFileName(config.fileName)) return;
  // A dump that is already gone or cannot be removed does not stop the deletion.
  unlink(DumpFilePath(config).c_str());
}
