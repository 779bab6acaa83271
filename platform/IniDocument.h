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
    size_t length = 0;  // without the line end
    uint8_t eolLength = 0;
    Kind kind = Kind::Other;
    size_t nameStart = 0;  // section or key name, trimmed
    size_t nameLength = 0;
    size_t valueStart = 0;  // keys: the byte after "=" (the value runs to the line's end)
  };
  struct Section {
    size_t header = 0;
    std::vector<size_t> keyLines;
    std::unordered_map<std::string, size_t> firstKey;  // folded name -> line
  };

  void parse();
  const Section* findSection(std::string_view section) const;
  std::optional<size_t> findKey(const Section& section, std::string_view key) const;
  std::string_view name(const Line& line) const {
    return std::string_view(content_).substr(line.nameStart, line.nameLength);
  }
  std::string replaceLine(size_t line, std::string_view text) const;
  std::string insertAfterLine(size_t line, std::string_view text) const;

  std::string content_;
  std::string eol_ = "\r\n";
  std::vector<Line> lines_;
  std::vector<Section> sections_;                         // first occurrences only
  std::unordered_map<std::string, size_t> sectionIndex_;  // folded name -> sections_ index
};
