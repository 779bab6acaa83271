// The text of a profile (INI) file, parsed in one pass and indexed for lookups, with edits that
// return the new text. No file access: TIniFile reads and writes the bytes; tests feed strings.
//
// Reading rules: every line is trimmed of blanks and tabs; ";" at the start begins a comment;
// "[" opens a section header whose name runs to the first "]" (the rest of the line is ignored);
// any other line with "=" and a non-empty name before it is a key; everything else is kept but
// means nothing. Lines before the first section are ignored. CR LF, LF and lone CR all end a line.
// Names compare without regard to ASCII case, character by character in code page 936, so a trail
// byte that looks like "]" or a letter is never split off or folded. The first of duplicate
// sections and the first of duplicate keys win; a section's key listing holds every duplicate.
// A value is trimmed and loses one outer pair of matching quotes (" or ').
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class IniDocument {
 public:
  IniDocument() : IniDocument(std::string()) {}
  explicit IniDocument(std::string content);

  const std::string& content() const { return content_; }

  // The value of the first `key` of the first `section`, or nullopt when either is absent.
  std::optional<std::string> value(std::string_view section, std::string_view key) const;

  // The names of every key of the first `section`, duplicates included, in file order.
  std::vector<std::string> keys(std::string_view section) const;

  // The names of the sections, first occurrences only, in file order.
  std::vector<std::string> sections() const;

  // The text with the first `key` of the first `section` set to `value`: replaced in place, else
  // added after the section's last key, else added with a new section at the end. Names are written
  // trimmed; the value is written so that it reads back exactly (see encodeValue). The caller has
  // refused values holding CR or LF.
  std::string withValue(std::string_view section, std::string_view key,
                        std::string_view value) const;

  // The text without the first `key` of the first `section`; the same text when there is none.
  std::string withoutKey(std::string_view section, std::string_view key) const;

  // The line end that new lines get: the file's first one, CR LF for a file that has none.
  const std::string& lineEnd() const { return eol_; }

  // `value` as it is written after "=": wrapped in double quotes when it has blanks or tabs at
  // either end or starts and ends with the same quote character, since reading removes those.
  static std::string encodeValue(std::string_view value);

  // Name comparison key: ASCII letters lowered, code page 936 multi-byte characters untouched.
  static std::string foldName(std::string_view name);

 private:
  enum class Kind : uint8_t { Other, Comment, Section, Key };
  struct Line {
    size_t start = 0;
    uint32_t length = 0;  // without the line end
    uint8_t eolLength = 0;
    Kind kind = Kind::Other;
    uint32_t nameOffset = 0;  // section or key name, trimmed, from `start`
    uint32_t nameLength = 0;
    uint32_t valueOffset = 0;  // keys: the byte after "=", from `start`; the value runs to the end
    uint32_t section = 0;      // keys: index in sections_ (meaningful when indexed)
  };
  struct Section {
    size_t header = 0;
    std::vector<uint32_t> keyLines;
  };
  // One slot of the key index, an open-addressing table over (section, folded key name) holding
  // the first occurrence of each. Flat, so a load of many keys stays in few cache lines.
  struct KeySlot {
    uint32_t hash = 0;
    uint32_t line = kNoLine;
  };
  static constexpr uint32_t kNoLine = 0xFFFFFFFF;

  void parse();
  void buildKeyIndex();
  const Section* findSection(std::string_view section) const;
  // The first line of key `foldedKey` in section number `section`, or kNoLine.
  uint32_t findKey(size_t section, std::string_view foldedKey, uint32_t hash) const;
  std::optional<size_t> findKey(const Section& section, std::string_view key) const;
  std::string_view name(const Line& line) const {
    return std::string_view(content_).substr(line.start + line.nameOffset, line.nameLength);
  }
  std::string replaceLine(size_t line, std::string_view text) const;
  std::string insertAfterLine(size_t line, std::string_view text) const;

  std::string content_;
  std::string eol_ = "\r\n";
  std::vector<Line> lines_;
  std::vector<Section> sections_;                         // first occurrences only
  std::unordered_map<std::string, size_t> sectionIndex_;  // folded name -> sections_ index
  std::vector<KeySlot> keyIndex_;  // first occurrences; size a power of two, or empty
};
