// SPDX-License-Identifier: GPL-3.0-or-later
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
constexpr std::string_view kAutoSwitch = "AUTOSWITCH";

bool hasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != text.npos;
}

// Whether `key` is a positive decimal written plainly that is sure to be an integer: one to nine
// digits, no leading zero.
bool isPlainPositive(std::string_view key) {
  return !key.empty() && key.size() <= 9 && key.front() != '0' &&
         std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The highest number filed under `section`, or INT64_MIN when none is; keys that are not numbers
// are skipped (loading reports them). Plain positive keys, as captures file them, are compared by
// their digits and only the highest of them is converted.
std::int64_t highestFiledNumber(const IniDocument& catalogue, std::string_view section) {
  std::int64_t highest = INT64_MIN;
  std::string_view highestPlain;
  catalogue.forEachKey(section, [&](std::string_view key) {
    if (isPlainPositive(key)) {
      if (key.size() > highestPlain.size() ||
          (key.size() == highestPlain.size() && key > highestPlain))
        highestPlain = key;
    } else if (const std::optional<int> number = TryStrToInt(key)) {
      highest = std::max<std::int64_t>(highest, *number);
    }
  });
  if (const std::optional<int> number = TryStrToInt(highestPlain))
    highest = std::max<std::int64_t>(highest, *number);
  return highest;
}

// The numbers of `keys` when every key is a number written plainly ("0", "17", "-4": no "+", no
// leading zero, no blank, no hexadecimal) and each is greater than the one before; empty
// otherwise (and for no keys). Plain spellings are one per number, so such keys never share a
// name, and equal numbers are equal names.
std::vector<int> plainAscendingNumbers(const IniDocument::OwnEntries& keys) {
  std::vector<int> numbers;
  numbers.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    std::string_view digits = keys.nameAt(i);
    const bool negative = !digits.empty() && digits.front() == '-';
    if (negative) digits.remove_prefix(1);
    if (digits.empty() || digits.size() > 10 || (digits.front() == '0' && digits.size() > 1) ||
        (negative && digits == "0"))
      return {};
    std::int64_t n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return {};
      n = n * 10 + (c - '0');
    }
    if (negative) n = -n;
    if (n < INT_MIN || n > INT_MAX || (!numbers.empty() && n <= numbers.back())) return {};
    numbers.push_back(static_cast<int>(n));
  }
  return numbers;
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
  const IniDocument::OwnEntries files = catalogue.ownEntries(kFileList);
  const IniDocument::OwnEntries titles = catalogue.ownEntries(kTitleList);
  const std::vector<int> fileNumbers = plainAscendingNumbers(files);
  const std::vector<int> titleNumbers =
      fileNumbers.empty() ? std::vector<int>() : plainAscendingNumbers(titles);
  if (!fileNumbers.empty() && (titles.empty() || !titleNumbers.empty())) {
    // Both lists are plain numbers in ascending order, as captures file them: no name is there
    // twice, so each key's own value is the one a lookup gives, and a title is found by number
    // in one merge of the two lists.
    size_t t = 0;
    for (size_t i = 0; i < files.size(); ++i) {
      while (t < titles.size() && titleNumbers[t] < fileNumbers[i]) ++t;
      ConfigView config;
      config.id = fileNumbers[i];
      config.fileName = files[i].value;
      config.title = t < titles.size() && titleNumbers[t] == fileNumbers[i]
                         ? titles[t].value
                         : std::string_view("none");
      visit(config);
    }
    return;
  }
  // Anything else (duplicates, other spellings, a hand-made order): every value through the first
  // of its name.
  const std::vector<IniDocument::Entry> firstTitles = catalogue.entries(kTitleList);
  size_t i = 0;
  catalogue.forEachEntry(kFileList, [&](const IniDocument::Entry& file) {
    ConfigView config;
    config.id = StrToInt(file.name);
    config.fileName = file.value;
    // The lists are filed side by side, so the title is nearly always at the same place; the
    // entry there reads as the first of its name, as a lookup would.
    if (i < firstTitles.size() && IniDocument::sameName(firstTitles[i].name, file.name)) {
      config.title = firstTitles[i].value;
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

std::optional<_NetConfig> FindConfig(const TIniFile& iniFile, int id, bool withTitle) {
  // One pass over the file that keeps only what may be the record: a catalogue of 100,000
  // configurations is neither held nor indexed to find one of them. The pass ends as soon as the
  // rest cannot change the answer (first sections and first keys win).
  struct Key {
    std::string name;
    std::string value;
  };
  enum class In { Other, Files, Titles } in = In::Other;
  bool filesRead = false;
  bool titlesRead = false;
  std::optional<Key> file;
  // The titles that may be the record's, first of each name: the title list may come first, so
  // they are kept until the record's key is known. Only a key that reads as the same number can
  // be the same name (folding the case of its letters changes no number).
  std::vector<Key> titles;
  bool titleFound = false;  // the record's title, met after its key
  const std::string idText = IntToStr(id);
  // Nothing left to read: the file list is done and the title not wanted, found, or its list done.
  auto done = [&] { return filesRead && (!withTitle || titleFound || titlesRead); };
  IniScan* scanning = nullptr;
  IniScan scan(
      [&](std::string_view section) {
        filesRead = filesRead || in == In::Files;
        titlesRead = titlesRead || in == In::Titles;
        if (done()) {
          scanning->stop();
          return false;
        }
        in = IniDocument::sameName(section, kFileList)    ? In::Files
             : IniDocument::sameName(section, kTitleList) ? In::Titles
                                                          : In::Other;
        return in != In::Other;
      },
      [&](const IniScan::Key& key) {
        if (in == In::Files) {
          // Every key is read, as a load would: a key that is no number fails the same way
          // wherever it is. A plain key is a number and is this one only when spelled as this
          // one is.
          const bool match =
              isPlainPositive(key.name) ? key.name == idText : StrToInt(key.name) == id;
          if (match && !file) file = Key{std::string(key.name), std::string(key.value())};
          return;
        }
        if (!withTitle) return;
        if (file) {
          // The record's key is known: only its first title counts.
          if (key.name.size() == file->name.size() && IniDocument::sameName(key.name, file->name)) {
            titles.push_back(Key{std::string(key.name), std::string(key.value())});
            titleFound = true;
            if (done()) scanning->stop();
          }
          return;
        }
        if (TryStrToInt(key.name) != id) return;
        for (const Key& title : titles)
          if (IniDocument::sameName(title.name, key.name)) return;
        titles.push_back(Key{std::string(key.name), std::string(key.value())});
      });
  scanning = &scan;
  iniFile.Scan(scan);
  if (!file) return std::nullopt;
  _NetConfig config;
  config.id = id;
  config.fileName = std::move(file->value);
  if (withTitle) config.title = "none";
  for (Key& title : titles) {
    if (IniDocument::sameName(title.name, file->name)) {
      config.title = std::move(title.value);
      break;
    }
  }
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
      {kAutoSwitch, key, std::nullopt},
  };
  iniFile.Update(edits);
}

bool AutoSwitchOf(const TIniFile& iniFile, int id) {
  return iniFile.ReadString(kAutoSwitch, IntToStr(id), "0") == "1";
}

void SetAutoSwitch(TIniFile& iniFile, int id, bool on) {
  const std::string key = IntToStr(id);
  const IniEdit edits[] = {
      {kAutoSwitch, key, on ? std::optional<std::string_view>("1") : std::nullopt}};
  iniFile.Update(edits);
}
