// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/IniDocument.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view s) {
  size_t first = 0;
  while (first < s.size() && isBlank(s[first])) ++first;
  size_t last = s.size();
  while (last > first && isBlank(s[last - 1])) --last;
  return s.substr(first, last - first);
}

bool inRange(char c, unsigned lo, unsigned hi) {
  auto b = static_cast<unsigned char>(c);
  return b >= lo && b <= hi;
}

// Length in bytes of the code page 936 (GB18030) character at s[i]: 1, 2 or 4. A lead byte
// without a valid trail counts alone, so a broken sequence never swallows an ASCII delimiter.
size_t charLength(std::string_view s, size_t i) {
  if (!inRange(s[i], 0x81, 0xFE) || i + 1 >= s.size()) return 1;
  char t = s[i + 1];
  if (inRange(t, 0x40, 0x7E) || inRange(t, 0x80, 0xFE)) return 2;
  if (inRange(t, 0x30, 0x39) && i + 3 < s.size() && inRange(s[i + 2], 0x81, 0xFE) &&
      inRange(s[i + 3], 0x30, 0x39))
    return 4;
  return 1;
}

// True when the last character of `s` is a lead byte standing alone.
bool endsInLoneLeadByte(std::string_view s) {
  size_t last = 0;
  size_t length = 0;
  for (size_t i = 0; i < s.size(); i += length) {
    length = charLength(s, i);
    last = i;
  }
  return length == 1 && inRange(s[last], 0x81, 0xFE);
}

// Position of the first character `c` (ASCII) in s, stepping over multi-byte characters.
size_t findChar(std::string_view s, char c) {
  for (size_t i = 0; i < s.size(); i += charLength(s, i))
    if (s[i] == c) return i;
  return std::string_view::npos;
}

char lowered(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// FNV-1a over the folded name, seeded with the section number; folds as it goes.
uint32_t keyHash(uint32_t section, std::string_view name) {
  uint64_t h = 14695981039346656037ull ^ section;
  for (size_t i = 0; i < name.size();) {
    const size_t n = charLength(name, i);
    h ^= static_cast<unsigned char>(n == 1 ? lowered(name[i]) : name[i]);
    h *= 1099511628211ull;
    for (size_t k = 1; k < n; ++k) {
      h ^= static_cast<unsigned char>(name[i + k]);
      h *= 1099511628211ull;
    }
    i += n;
  }
  return static_cast<uint32_t>(h ^ (h >> 32));
}

// sameName on names already trimmed.
bool sameTrimmedName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size();) {
    // Folding changes no lead byte and no trail byte, so equal names split alike.
    const size_t n = charLength(a, i);
    if (n != charLength(b, i)) return false;
    if (n == 1 ? lowered(a[i]) != lowered(b[i]) : std::memcmp(&a[i], &b[i], n) != 0) return false;
    i += n;
  }
  return true;
}

// The bytes a line's scan stops at: its end and "=".
constexpr std::array<bool, 256> kLineStop = [] {
  std::array<bool, 256> stop{};
  stop['\n'] = stop['\r'] = stop['='] = true;
  return stop;
}();

// The end of the line that starts at `start` (its first CR or LF, or `size`), setting `eq` to
// the offset of its first "=" from start. "=", CR and LF are never the trail byte of a code page
// 936 character, so no stepping over characters is needed; 16 bytes are looked at at once.
size_t lineEnd(const char* data, size_t start, size_t size, size_t& eq) {
  size_t i = start;
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i equals = _mm_set1_epi8('=');
  for (; i + 16 <= size; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const auto ends = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, lf), _mm_cmpeq_epi8(bytes, cr))));
    if (eq == std::string_view::npos) {
      const auto eqs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, equals)));
      // An "=" past the line's end belongs to the next line.
      if (eqs != 0 && (ends == 0 || std::countr_zero(eqs) < std::countr_zero(ends)))
        eq = i + static_cast<size_t>(std::countr_zero(eqs)) - start;
    }
    if (ends != 0) return i + static_cast<size_t>(std::countr_zero(ends));
  }
#endif
  for (; i < size; ++i) {
    const char c = data[i];
    if (!kLineStop[static_cast<unsigned char>(c)]) continue;
    if (c != '=') return i;
    if (eq == std::string_view::npos) eq = i - start;
  }
  return size;
}

// Calls f(start, end, eq, eolLength) for each line of `text` (when f returns a bool, false ends
// the walk before that line, which is not counted as read): [start, end) without its line end,
// eq the offset of its first "=" from start (npos when none), eolLength 0 for a last line without
// one. Returns where the lines it gave end. Unless `last`, a line that runs to the end of `text`
// (or ends in a CR that may be followed by LF) is not given: it is not known to be complete.
template <typename F>
size_t forEachLine(std::string_view text, bool last, F&& f) {
  const char* const data = text.data();
  const size_t size = text.size();
  size_t pos = 0;
  while (pos < size) {
    const size_t start = pos;
    size_t eq = std::string_view::npos;
    const size_t end = lineEnd(data, start, size, eq);
    size_t eol = 0;
    if (end < size) {
      const bool crlf = data[end] == '\r' && end + 1 < size && data[end + 1] == '\n';
      if (!last && data[end] == '\r' && end + 1 == size) break;
      eol = crlf ? 2 : 1;
    } else if (!last) {
      break;
    }
    pos = end + eol;
    if constexpr (std::is_same_v<decltype(f(start, end, eq, eol)), bool>) {
      if (!f(start, end, eq, eol)) return start;
    } else {
      f(start, end, eq, eol);
    }
  }
  return pos;
}

// How reading sees one line (without its line end; `eq` the offset of its first "=" or npos):
// a section header, a key, or nothing (blank, comment, anything else).
struct LineReading {
  enum Kind { Nothing, Header, Key } kind = Nothing;
  std::string_view name;  // trimmed
};

// The general rules, for any line.
LineReading readAnyLine(std::string_view raw, size_t eq) {
  size_t first = 0;
  while (first < raw.size() && isBlank(raw[first])) ++first;
  if (first == raw.size() || raw[first] == ';') return {};
  if (raw[first] == '[') {
    const std::string_view body = trim(raw);
    const size_t close = findChar(body.substr(1), ']');
    if (close == std::string_view::npos) return {};
    return {LineReading::Header, trim(body.substr(1, close))};
  }
  if (eq == std::string_view::npos) return {};
  const std::string_view name = trim(raw.substr(first, eq - first));
  if (name.empty()) return {};
  return {LineReading::Key, name};
}

// How reading sees a line. Most lines are keys in the usual form, "name=value" with nothing to
// trim around the name: their name is taken as it stands, which is what the general rules give.
inline LineReading readLine(std::string_view raw, size_t eq) {
  if (eq != std::string_view::npos && eq > 0) {
    const char first = raw.front();
    if (!isBlank(first) && first != '[' && first != ';' && !isBlank(raw[eq - 1]))
      return {LineReading::Key, raw.substr(0, eq)};
  }
  return readAnyLine(raw, eq);
}

// The value of key line `raw` whose trimmed name is `name` (a view into raw): after the "=" that
// ends the name (blanks may stand between them), trimmed, without one outer pair of quotes.
std::string_view valueAfter(std::string_view raw, std::string_view name) {
  const size_t eq = raw.find('=', static_cast<size_t>(name.data() - raw.data()) + name.size());
  std::string_view v = trim(raw.substr(eq + 1));
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    v = v.substr(1, v.size() - 2);
  return v;
}

}  // namespace

// Every key of the first sections, by (section, folded name): an open-addressing table holding
// the first occurrence of each, and for every key line the first line of its name.
class IniDocument::KeyIndex {
 public:
  explicit KeyIndex(const IniDocument& doc) : doc_(doc) {
    size_t capacity = 16;
    while (capacity < doc.keyCount_ * 2) capacity *= 2;
    slots_.assign(capacity, Slot{});
    first_.assign(doc.lines_.size(), kNoLine);
    for (uint32_t section = 0; section < doc.sections_.size(); ++section) {
      const Section& s = doc.sections_[section];
      for (uint32_t line = s.firstKey(); line < s.endKey(); ++line) {
        const std::string_view name = doc.name(doc.lines_[line]);
        const uint32_t hash = keyHash(section, name);
        size_t slot = probe(s, name, hash);
        if (slots_[slot].line == kNoLine) slots_[slot] = Slot{hash, line};
        first_[line] = slots_[slot].line;
      }
    }
  }

  // The first line of trimmed `key` in `section`, or kNoLine.
  uint32_t find(uint32_t section, std::string_view key) const {
    return slots_[probe(doc_.sections_[section], key, keyHash(section, key))].line;
  }

  // The first line with the name of key line `line`.
  uint32_t first(uint32_t line) const { return first_[line]; }

 private:
  struct Slot {
    uint32_t hash = 0;
    uint32_t line = kNoLine;
  };

  // The slot that holds the name, or the empty slot where it would go.
  size_t probe(const Section& section, std::string_view name, uint32_t hash) const {
    const size_t mask = slots_.size() - 1;
    size_t slot = hash & mask;
    for (; slots_[slot].line != kNoLine; slot = (slot + 1) & mask) {
      const Slot& s = slots_[slot];
      if (s.hash == hash && s.line >= section.firstKey() && s.line < section.endKey() &&
          sameTrimmedName(doc_.name(doc_.lines_[s.line]), name))
        break;
    }
    return slot;
  }

  const IniDocument& doc_;
  files::LargeVector<Slot> slots_;  // size a power of two, at least twice the keys
  files::LargeVector<uint32_t> first_;
};

IniDocument::IniDocument(Text content) : content_(std::move(content)) {
  parse();
}

IniDocument::~IniDocument() {
  delete index_.load();
}

IniDocument::IniDocument(IniDocument&& other) noexcept {
  *this = std::move(other);
}

IniDocument& IniDocument::operator=(IniDocument&& other) noexcept {
  if (this == &other) return *this;
  content_ = std::move(other.content_);
  eol_ = std::move(other.eol_);
  endsOpen_ = other.endsOpen_;
  keyCount_ = other.keyCount_;
  lines_ = std::move(other.lines_);
  sections_ = std::move(other.sections_);
  sectionIndex_ = std::move(other.sectionIndex_);
  // The index refers to its document, so it stays behind and is made again when needed.
  delete index_.exchange(nullptr);
  delete other.index_.exchange(nullptr);
  scanned_ = 0;
  other.scanned_ = 0;
  other.content_.clear();
  other.lines_.clear();
  other.sections_.clear();
  other.sectionIndex_.clear();
  other.keyCount_ = 0;
  other.endsOpen_ = false;
  return *this;
}

std::string IniDocument::foldName(std::string_view name) {
  std::string folded(trim(name));
  for (size_t i = 0; i < folded.size();) {
    size_t n = charLength(folded, i);
    if (n == 1) folded[i] = lowered(folded[i]);
    i += n;
  }
  return folded;
}

bool IniDocument::sameName(std::string_view a, std::string_view b) {
  return sameTrimmedName(trim(a), trim(b));
}

void IniDocument::parse() {
  const size_t size = content_.size();
  if (size > UINT32_MAX) throw std::length_error("profile text of 4 GiB or more");
  const char* const text = content_.data();
  // A kept line takes at least three bytes ("k=" or "[]" and a line end, or the last line), so
  // this is never outgrown; the pages of the part left unused are never touched.
  lines_.reserve(size / 3 + 1);
  bool eolSeen = false;
  bool inSection = false;  // false before the first section and inside a duplicate one
  forEachLine(content_, true, [&](size_t start, size_t end, size_t eq, size_t eol) {
    if (eol != 0 && !eolSeen) {
      eol_.assign(text + end, eol);
      eolSeen = true;
    }
    const std::string_view raw(text + start, end - start);
    const LineReading reading = readLine(raw, eq);
    if (reading.kind == LineReading::Nothing) return;
    if (reading.kind == LineReading::Header) {
      auto [it, added] = sectionIndex_.try_emplace(foldName(reading.name), sections_.size());
      inSection = added;
      if (!added) return;
      sections_.push_back(Section{static_cast<uint32_t>(lines_.size()), 0});
    } else {
      if (!inSection) return;
      ++sections_.back().keyCount;
      ++keyCount_;
    }
    Line line;
    line.start = static_cast<uint32_t>(start);
    line.length = static_cast<uint32_t>(raw.size());
    line.nameOffset = static_cast<uint32_t>(reading.name.data() - raw.data());
    line.nameLength = static_cast<uint32_t>(reading.name.size());
    lines_.push_back(line);
  });
  endsOpen_ = size > 0 && text[size - 1] != '\n' && text[size - 1] != '\r';
}

IniScan::IniScan(std::function<bool(std::string_view)> section, std::function<void(const Key&)> key)
    : section_(std::move(section)), key_(std::move(key)) {}

std::string_view IniScan::Key::value() const {
  return valueAfter(line, name);
}

size_t IniScan::feed(std::string_view piece, bool last) {
  if (stopped_) return 0;
  return forEachLine(piece, last, [&](size_t start, size_t end, size_t eq, size_t) {
    if (stopped_) return false;
    const std::string_view raw = piece.substr(start, end - start);
    if (!wanted_) {
      // Outside the wanted sections only a header matters.
      const size_t at = raw.find_first_not_of(" \t");
      if (at == std::string_view::npos || raw[at] != '[') return true;
    }
    const LineReading reading = readLine(raw, eq);
    if (reading.kind == LineReading::Key && wanted_) {
      key_(Key{reading.name, raw});
    } else if (reading.kind == LineReading::Header) {
      // Only the first section of a name is read, as a parse reads it.
      wanted_ = seen_.insert(IniDocument::foldName(reading.name)).second && section_(reading.name);
    }
    return true;
  });
}

const IniDocument::KeyIndex* IniDocument::keyIndex(bool needed) const {
  if (const KeyIndex* built = index_.load(std::memory_order_acquire)) return built;
  if (!needed && scanned_.load(std::memory_order_relaxed) <= 2 * keyCount_) return nullptr;
  auto fresh = std::make_unique<KeyIndex>(*this);
  const KeyIndex* expected = nullptr;
  if (index_.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel))
    return fresh.release();
  return expected;  // another thread was quicker
}

const IniDocument::Section* IniDocument::findSection(std::string_view section) const {
  auto it = sectionIndex_.find(foldName(section));
  return it == sectionIndex_.end() ? nullptr : &sections_[it->second];
}

uint32_t IniDocument::findKey(uint32_t section, std::string_view key) const {
  key = trim(key);
  if (const KeyIndex* index = keyIndex(false)) return index->find(section, key);
  const Section& s = sections_[section];
  size_t looked = 0;
  uint32_t found = kNoLine;
  for (uint32_t line = s.firstKey(); line < s.endKey(); ++line) {
    ++looked;
    if (sameTrimmedName(name(lines_[line]), key)) {
      found = line;
      break;
    }
  }
  scanned_.fetch_add(looked, std::memory_order_relaxed);
  return found;
}

std::string_view IniDocument::valueOf(const Line& line) const {
  const std::string_view raw = std::string_view(content_).substr(line.start, line.length);
  return valueAfter(raw, raw.substr(line.nameOffset, line.nameLength));
}

size_t IniDocument::eolLength(const Line& line) const {
  const size_t at = size_t{line.start} + line.length;
  if (at >= content_.size()) return 0;
  return content_[at] == '\r' && at + 1 < content_.size() && content_[at + 1] == '\n' ? 2 : 1;
}

std::optional<std::string_view> IniDocument::valueView(std::string_view section,
                                                       std::string_view key) const {
  const Section* s = findSection(section);
  if (!s) return std::nullopt;
  const uint32_t line = findKey(static_cast<uint32_t>(s - sections_.data()), key);
  if (line == kNoLine) return std::nullopt;
  return valueOf(lines_[line]);
}

std::optional<std::string> IniDocument::value(std::string_view section,
                                              std::string_view key) const {
  if (std::optional<std::string_view> found = valueView(section, key)) return std::string(*found);
  return std::nullopt;
}

std::vector<std::string> IniDocument::keys(std::string_view section) const {
  std::vector<std::string> names;
  if (const Section* s = findSection(section)) {
    names.reserve(s->keyCount);
    for (uint32_t line = s->firstKey(); line < s->endKey(); ++line)
      names.emplace_back(name(lines_[line]));
  }
  return names;
}

std::vector<IniDocument::Entry> IniDocument::entries(std::string_view section) const {
  std::vector<Entry> found;
  const Section* s = findSection(section);
  if (!s || s->keyCount == 0) return found;
  const KeyIndex* index = keyIndex(true);
  found.reserve(s->keyCount);
  for (uint32_t line = s->firstKey(); line < s->endKey(); ++line)
    found.push_back(entryAt(line, *index));
  return found;
}

IniDocument::OwnEntries IniDocument::ownEntries(std::string_view section) const {
  const Section* s = findSection(section);
  return s ? OwnEntries(this, s->firstKey(), s->keyCount) : OwnEntries(this, 0, 0);
}

IniDocument::Entry IniDocument::entryAt(uint32_t line, const KeyIndex& index) const {
  return Entry{name(lines_[line]), valueOf(lines_[index.first(line)])};
}

std::vector<std::string> IniDocument::sections() const {
  std::vector<std::string> names;
  names.reserve(sections_.size());
  for (const Section& s : sections_) names.emplace_back(name(lines_[s.header]));
  return names;
}

std::string IniDocument::encodeValue(std::string_view value) {
  bool blankEnd = !value.empty() && (isBlank(value.front()) || isBlank(value.back()));
  bool quoted = value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                value.back() == value.front();
  if (!blankEnd && !quoted) return std::string(value);
  std::string wrapped;
  wrapped.reserve(value.size() + 2);
  wrapped += '"';
  wrapped += value;
  wrapped += '"';
  return wrapped;
}

std::string IniDocument::keyLine(std::string_view key, std::string_view value) const {
  std::string text(key);
  text += '=';
  text += encodeValue(value);
  return text;
}

IniDocument::Text IniDocument::withEdit(const IniEdit& edit) const {
  return edit.value ? withValue(edit.section, edit.key, *edit.value)
                    : withoutKey(edit.section, edit.key);
}

IniDocument::Text IniDocument::withValue(std::string_view section, std::string_view key,
                                         std::string_view value) const {
  const Section* s = findSection(section);
  if (!s) {
    Text out;
    out.reserve(content_.size() + section.size() + key.size() + value.size() + 16);
    out = content_;
    if (endsOpen_) out += eol_;
    out += '[';
    out += trim(section);
    // A lone lead byte at the end would take the "]" as its trail byte and the header would be
    // lost; a blank between them is trimmed off again when the header is read.
    if (endsInLoneLeadByte(trim(section))) out += ' ';
    out += ']';
    out += eol_;
    out += keyLine(trim(key), value);
    out += eol_;
    return out;
  }
  const IniEdit edit{section, key, value};
  return spliced({&edit, 1})->joined();
}

IniDocument::Text IniDocument::withoutKey(std::string_view section, std::string_view key) const {
  if (!findSection(section)) return content_;
  const IniEdit edit{section, key, std::nullopt};
  return spliced({&edit, 1})->joined();
}

std::optional<IniPieces> IniDocument::spliced(std::span<const IniEdit> edits) const {
  // One change of the text: `removed` bytes at `at` give way to `text`.
  struct Splice {
    size_t at;
    size_t removed;
    std::string text;
  };
  std::vector<Splice> splices;
  std::vector<uint32_t> touched;
  for (const IniEdit& edit : edits) {
    const Section* s = findSection(edit.section);
    if (!s) return std::nullopt;
    const auto number = static_cast<uint32_t>(s - sections_.data());
    // A second edit of a section would have to see the first one's result.
    if (std::find(touched.begin(), touched.end(), number) != touched.end()) return std::nullopt;
    touched.push_back(number);
    const uint32_t found = findKey(number, edit.key);
    if (found != kNoLine) {
      const Line& l = lines_[found];
      if (edit.value)
        splices.push_back({l.start, l.length, keyLine(name(l), *edit.value)});
      else
        splices.push_back({l.start, l.length + eolLength(l), {}});
    } else if (edit.value) {
      const Line& after = lines_[s->lastKeyOrHeader()];
      const size_t afterEol = eolLength(after);
      std::string text;
      if (afterEol == 0) text = eol_;  // the file's last line had no line end
      text += keyLine(trim(edit.key), *edit.value);
      text += eol_;
      splices.push_back({after.start + after.length + afterEol, 0, std::move(text)});
    }
  }
  // Sections own disjoint lines, and a line is added right after a line of its own section, so
  // no two splices overlap or meet.
  std::sort(splices.begin(), splices.end(),
            [](const Splice& a, const Splice& b) { return a.at < b.at; });
  IniPieces out;
  size_t copied = 0;
  for (Splice& s : splices) {
    out.appendView(std::string_view(content_).substr(copied, s.at - copied));
    out.appendOwn(Text(std::move(s.text)));
    copied = s.at + s.removed;
  }
  out.appendView(std::string_view(content_).substr(copied));
  return out;
}

IniPieces IniDocument::editedPieces(std::span<const IniEdit> edits) const {
  if (std::optional<IniPieces> out = spliced(edits)) return std::move(*out);
  IniPieces out;
  out.appendOwn(withEdits(edits));
  return out;
}

void IniPieces::appendView(std::string_view text) {
  if (text.empty()) return;
  pieces_.push_back(text);
  size_ += text.size();
}

void IniPieces::appendOwn(IniDocument::Text text) {
  if (text.empty()) return;
  own_.push_back(std::move(text));
  appendView(own_.back());
}

bool IniPieces::operator==(std::string_view text) const {
  if (text.size() != size_) return false;
  size_t at = 0;
  for (std::string_view piece : pieces_) {
    if (text.compare(at, piece.size(), piece) != 0) return false;
    at += piece.size();
  }
  return true;
}

IniDocument::Text IniPieces::joined() const {
  IniDocument::Text text;
  text.reserve(size_);
  for (std::string_view piece : pieces_) text += piece;
  return text;
}

IniDocument::Text IniDocument::withEdits(std::span<const IniEdit> edits) const {
  if (std::optional<IniPieces> out = spliced(edits)) return out->joined();
  // Each edit works on the text the previous one left.
  Text text = content_;
  std::optional<IniDocument> between;
  for (size_t i = 0; i < edits.size(); ++i) {
    text = (between ? *between : *this).withEdit(edits[i]);
    if (i + 1 < edits.size()) between.emplace(Text(text));
  }
  return text;
}
