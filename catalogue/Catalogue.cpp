#include "catalogue/Catalogue.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/IniDocument.h"
#include "platform/SysUtils.h"

namespace {

constexpr std::string_view kGlobal = "GLOBAL";
constexpr std::string_view kCount = "count";
constexpr std::string_view kFileList = "CONFFILELIST";
constexpr std::string_view kTitleList = "CONFTITLELIST";

bool hasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != text.npos;
}

// The highest number filed under `section`, or INT64_MIN when none is; keys that are not numbers
// are skipped (loading reports them).
std::int64_t highestFiledNumber(const IniDocument& catalogue, std::string_view section) {
  std::int64_t highest = INT64_MIN;
  catalogue.forEachKey(section, [&highest](std::string_view key) {
    try {
      highest = std::max<std::int64_t>(highest, StrToInt(key));
    } catch (const EConvertError&) {
    }
  });
  return highest;
}

[[noreturn]] void throwNoNumberLeft(const TIniFile& iniFile) {
  throw Exception("No configuration number is left in " + iniFile.FileName() + ": number " +
                  IntToStr(INT_MAX) + " is taken");
}

}  // namespace

std::string CatalogueFilePath() {
  std::string dir = GetCurrentDir();
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  return dir + "/config/config.ini";
}

void WalkCatalogue(const IniDocument& catalogue,
                   const std::function<void(const ConfigView&)>& visit) {
  const std::vector<IniDocument::Entry> titles = catalogue.entries(kTitleList);
  size_t i = 0;
  catalogue.forEachEntry(kFileList, [&](const IniDocument::Entry& file) {
    ConfigView config;
    config.id = StrToInt(file.name);
    config.fileName = file.value;
    // The lists are filed side by side, so the title is nearly always at the same place; the
    // entry there reads as the first of its name, as a lookup would.
    if (i < titles.size() && IniDocument::sameName(titles[i].name, file.name)) {
      config.title = titles[i].value;
    } else {
      config.title = catalogue.valueView(kTitleList, file.name).value_or("none");
    }
    ++i;
    visit(config);
  });
}

void LoadCatalogue(const TIniFile& iniFile,
                   const std::function<void(std::unique_ptr<_NetConfig>)>& sink) {
  // One state of the file for the whole walk.
  const std::shared_ptr<const IniDocument> catalogue = iniFile.Snapshot();
  WalkCatalogue(*catalogue, [&sink](const ConfigView& view) {
    auto config = std::make_unique<_NetConfig>();
    config->id = view.id;
    config->fileName = view.fileName;
    config->title = view.title;
    sink(std::move(config));
  });
}

std::optional<_NetConfig> FindConfig(const TIniFile& iniFile, int id) {
  const std::shared_ptr<const IniDocument> catalogue = iniFile.Snapshot();
  std::optional<std::string_view> found;
  // Every key is read, as a load would: a key that is no number fails the same way wherever it is.
  catalogue->forEachKey(kFileList, [&](std::string_view key) {
    if (StrToInt(key) == id && !found) found = key;
  });
  if (!found) return std::nullopt;
  _NetConfig config;
  config.id = id;
  config.fileName = catalogue->value(kFileList, *found).value_or("none");
  config.title = catalogue->value(kTitleList, *found).value_or("none");
  return config;
}

int NextConfigNumber(const TIniFile& iniFile) {
  const std::shared_ptr<const IniDocument> catalogue = iniFile.Snapshot();
  std::string count = catalogue->value(kGlobal, kCount).value_or("");
  if (count.size() > 2 && count[0] == '0' && (count[1] == 'x' || count[1] == 'X')) {
    count.replace(0, 2, "$");
  }
  // A hand-edited counter may lag behind the filed numbers; handing one of those out again would
  // overwrite a saved configuration, so the next number also passes every filed one.
  std::int64_t next = StrToIntDef(count, 0);
  const std::int64_t highest = std::max(highestFiledNumber(*catalogue, kFileList),
                                        highestFiledNumber(*catalogue, kTitleList));
  if (highest != INT64_MIN) next = std::max(next, highest + 1);
  // The counter is written as next + 1 after the capture, so INT_MAX itself cannot be handed out.
  if (next >= INT_MAX) throwNoNumberLeft(iniFile);
  return static_cast<int>(next);
}

void requireFileable(const TIniFile& iniFile, const _NetConfig& config) {
  if (config.id == INT_MAX) throwNoNumberLeft(iniFile);
  if (hasLineBreak(config.title) || hasLineBreak(config.fileName)) {
    throw Exception("Cannot file configuration " + IntToStr(config.id) + " in " +
                    iniFile.FileName() + ": its title or file name holds a line break");
  }
}

void AddConfig(TIniFile& iniFile, const _NetConfig& config) {
  // Checked before the first write so that a refused value never leaves a half-filed record.
  requireFileable(iniFile, config);
  const std::string key = IntToStr(config.id);
  const std::string count = IntToStr(config.id + 1);
  const IniEdit edits[] = {
      {kGlobal, kCount, count},
      {kFileList, key, config.fileName},
      {kTitleList, key, config.title},
  };
  iniFile.Update(edits);
}

void RemoveConfig(TIniFile& iniFile, const _NetConfig& config) {
  const std::string key = IntToStr(config.id);
  const IniEdit edits[] = {
      {kFileList, key, std::nullopt},
      {kTitleList, key, std::nullopt},
  };
  iniFile.Update(edits);
}
