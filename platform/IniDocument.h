// SPDX-License-Identifier: GPL-3.0-or-later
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
//
// Texts of 4 GiB or more are refused (std::length_error); TIniFile reads at most 16 MiB.
//
// Cost: parsing keeps only section headers and key lines. Key lookups scan their section until
// the scans have cost about as much as an index of every key would, and then build that index
// once; a document that is read a few times (a capture) never builds it, a catalogue walk does.
// Every const member may be called from several threads at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/LargeBuffers.h"

// One change of a profile file: sets `value`, or removes the key when there is none.
struct IniEdit {
  std::string_view section;
  std::string_view key;
  std::optional<std::string_view> value;
};

class IniPieces;

class IniDocument {
 public:
  // The text, held in huge pages when it is large.
  using Text = files::LargeString;

  IniDocument() : IniDocument(Text()) {}
  explicit IniDocument(Text content);
  explicit IniDocument(std::string_view content) : IniDocument(Text(content)) {}
  explicit IniDocument(const char* content) : IniDocument(std::string_view(content)) {}
  ~IniDocument();
  IniDocument(IniDocument&& other) noexcept;
  IniDocument& operator=(IniDocument&& other) noexcept;
  IniDocument(const IniDocument&) = delete;
  IniDocument& operator=(const IniDocument&) = delete;

  std::string_view content() const { return content_; }

  // The value of the first `key` of the first `section`, or nullopt when either is absent.
  std::optional<std::string> value(std::string_view section, std::string_view key) const;

  // value() as a view into content().
  std::optional<std::string_view> valueView(std::string_view section, std::string_view key) const;

  // The names of every key of the first `section`, duplicates included, in file order.
  std::vector<std::string> keys(std::string_view section) const;

  // One key of a section as a walk sees it: its name as written, and the value that value()
  // gives for that name (the first duplicate's). Both point into content().
  struct Entry {
    std::string_view name;
    std::string_view value;
  };
  // Every key of the first `section`, duplicates included, in file order: keys() and value()
  // together, for walks over many keys.
  std::vector<Entry> entries(std::string_view section) const;

  // Every key of the first `section` with the value on its own line, in file order, read in
  // place (no index, no list): what entries() gives when no two keys of the section share a name.
  // Valid while the document lives.
  class OwnEntries {
   public:
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    Entry operator[](size_t i) const { return doc_->ownEntry(first_ + static_cast<uint32_t>(i)); }
    // The name of entry `i` alone.
    std::string_view nameAt(size_t i) const {
      return doc_->name(doc_->lines_[first_ + static_cast<uint32_t>(i)]);
    }

   private:
    friend class IniDocument;
    OwnEntries(const IniDocument* doc, uint32_t first, size_t count)
        : doc_(doc), first_(first), count_(count) {}
    const IniDocument* doc_;
    uint32_t first_;
    size_t count_;
  };
  OwnEntries ownEntries(std::string_view section) const;

  // Calls f(entry) with what entries() holds, one entry at a time, without the list.
  template <typename F>
  void forEachEntry(std::string_view section, F&& f) const {
    const Section* s = findSection(section);
    if (!s || s->keyCount == 0) return;
    const KeyIndex* index = keyIndex(true);
    for (uint32_t line = s->firstKey(); line < s->endKey(); ++line) f(entryAt(line, *index));
  }

  // Calls f(name) with the name of every key of the first `section` (duplicates included), in
  // file order, without copying them or indexing the document.
  template <typename F>
  void forEachKey(std::string_view section, F&& f) const {
    if (const Section* s = findSection(section))
      for (uint32_t line = s->firstKey(); line < s->endKey(); ++line) f(name(lines_[line]));
  }

  // The names of the sections, first occurrences only, in file order.
  std::vector<std::string> sections() const;

  // The text with the first `key` of the first `section` set to `value`: replaced in place, else
  // added after the section's last key, else added with a new section at the end. Names are written
  // trimmed; the value is written so that it reads back exactly (see encodeValue). The caller has
  // refused values holding CR or LF.
  Text withValue(std::string_view section, std::string_view key, std::string_view value) const;

  // The text without the first `key` of the first `section`; the same text when there is none.
  Text withoutKey(std::string_view section, std::string_view key) const;

  // The text after every edit, in order, exactly as withValue and withoutKey one after the other
  // would leave it. Edits of different sections that are all present are spliced into the text in
  // one pass; anything else is done edit by edit.
  Text withEdits(std::span<const IniEdit> edits) const;

  // withEdits as pieces: stretches of this document's text (valid while it lives) and the new
  // lines, for writing out a large text without first putting it together.
  IniPieces editedPieces(std::span<const IniEdit> edits) const;

  // The line end that new lines get: the file's first one, CR LF for a file that has none.
  const std::string& lineEnd() const { return eol_; }

  // `value` as it is written after "=": wrapped in double quotes when it has blanks or tabs at
  // either end or starts and ends with the same quote character, since reading removes those.
  static std::string encodeValue(std::string_view value);

  // Name comparison key: ASCII letters lowered, code page 936 multi-byte characters untouched.
  static std::string foldName(std::string_view name);

  // Whether two names are the same name (foldName(a) == foldName(b)), without copying either.
  static bool sameName(std::string_view a, std::string_view b);

 private:
  // Only the headers of first sections and the key lines inside them are kept, in file order, so
  // a section's keys are the lines right after its header. 16 bytes a line: a catalogue of
  // 100,000 configurations parses into a few megabytes.
  struct Line {
    uint32_t start = 0;
    uint32_t length = 0;      // without the line end
    uint32_t nameOffset = 0;  // section or key name, trimmed, from `start`
    uint32_t nameLength = 0;
  };
  struct Section {
    uint32_t header = 0;  // in lines_; its keys follow it
    uint32_t keyCount = 0;
    uint32_t firstKey() const { return header + 1; }
    uint32_t endKey() const { return header + 1 + keyCount; }
    uint32_t lastKeyOrHeader() const { return header + keyCount; }
  };
  class KeyIndex;
  static constexpr uint32_t kNoLine = 0xFFFFFFFF;

  void parse();
  const Section* findSection(std::string_view section) const;
  // The line of the first `key` of section number `section`, or kNoLine.
  uint32_t findKey(uint32_t section, std::string_view key) const;
  // The index, built on first use; null while lookups are cheaper without one, unless `needed`.
  const KeyIndex* keyIndex(bool needed) const;
  std::string_view name(const Line& line) const {
    return std::string_view(content_).substr(line.start + line.nameOffset, line.nameLength);
  }
  std::string_view valueOf(const Line& line) const;
  Entry entryAt(uint32_t line, const KeyIndex& index) const;
  Entry ownEntry(uint32_t line) const { return Entry{name(lines_[line]), valueOf(lines_[line])}; }
  // Length of the line end after `line`: 2 for CR LF, 0 after the file's last line without one.
  size_t eolLength(const Line& line) const;
  // Where the splices of withEdits go: the edits of distinct present sections, one pass.
  std::optional<IniPieces> spliced(std::span<const IniEdit> edits) const;
  Text withEdit(const IniEdit& edit) const;
  std::string keyLine(std::string_view key, std::string_view value) const;

  Text content_;
  std::string eol_ = "\r\n";
  bool endsOpen_ = false;  // the last line has no line end
  size_t keyCount_ = 0;
  files::LargeVector<Line> lines_;
  std::vector<Section> sections_;                         // first occurrences only
  std::unordered_map<std::string, size_t> sectionIndex_;  // folded name -> sections_ index
  mutable std::atomic<const KeyIndex*> index_{nullptr};
  mutable std::atomic<size_t> scanned_{0};  // key lines looked at by lookups without the index
};

// Reads a profile text piece by piece exactly as IniDocument parses it, keeping none of it: one
// pass over a large file for a few keys costs no memory for the file and no index.
class IniScan {
 public:
  // One key line as the scan gives it: the key's name, trimmed, and its line.
  struct Key {
    std::string_view name;
    std::string_view line;
    // The value on this line, as IniDocument::value reads it (read only when asked for).
    std::string_view value() const;
  };

  // `section(name)` is called for the header of every first section of a name and answers whether
  // that section's keys are wanted; `key` is called for every key of a wanted section, duplicates
  // included, in file order.
  IniScan(std::function<bool(std::string_view)> section, std::function<void(const Key&)> key);

  // Reads the complete lines of `piece` and returns their length; the rest (a line not yet known
  // to be complete) must be fed again, followed by what comes after it. `last`: the text ends
  // with this piece, so its last line is complete.
  size_t feed(std::string_view piece, bool last);

  // Ends the scan: called from `section` or `key` when the rest of the text cannot matter, it
  // makes feed return after the current line, and nothing more is read.
  void stop() { stopped_ = true; }
  bool stopped() const { return stopped_; }

 private:
  std::function<bool(std::string_view)> section_;
  std::function<void(const Key&)> key_;
  std::unordered_set<std::string> seen_;  // folded names of the sections met
  bool wanted_ = false;
  bool stopped_ = false;
};

// A text made of pieces, in order: views of text kept elsewhere and text of its own.
class IniPieces {
 public:
  IniPieces() = default;
  IniPieces(IniPieces&&) = default;
  IniPieces& operator=(IniPieces&&) = default;
  IniPieces(const IniPieces&) = delete;  // the pieces may point into its own text
  IniPieces& operator=(const IniPieces&) = delete;

  // Adds text that stays where it is for as long as the pieces are used.
  void appendView(std::string_view text);
  // Adds text the pieces keep themselves.
  void appendOwn(IniDocument::Text text);
  // Keeps `owner` (what the views point into) alive with the pieces.
  void keepAlive(std::shared_ptr<const void> owner) { owner_ = std::move(owner); }

  const std::vector<std::string_view>& pieces() const { return pieces_; }
  size_t size() const { return size_; }
  bool operator==(std::string_view text) const;
  IniDocument::Text joined() const;

 private:
  std::shared_ptr<const void> owner_;
  std::deque<IniDocument::Text> own_;  // never moved once added, so views of it stay valid
  std::vector<std::string_view> pieces_;
  size_t size_ = 0;
};
