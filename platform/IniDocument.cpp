#include "platform/IniDocument.h"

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

}  // namespace

IniDocument::IniDocument(std::string content) : content_(std::move(content)) {
  parse();
}

std::string IniDocument::foldName(std::string_view name) {
  std::string folded(trim(name));
  for (size_t i = 0; i < folded.size();) {
    size_t n = charLength(folded, i);
    if (n == 1 && folded[i] >= 'A' && folded[i] <= 'Z')
      folded[i] = static_cast<char>(folded[i] + 32);
    i += n;
  }
  return folded;
}

void IniDocument::parse() {
  const std::string_view text(content_);
  bool eolSeen = false;
  bool inSection = false;  // false before the first section and inside a duplicate one
  size_t pos = 0;
  while (pos < text.size()) {
    Line line;
    line.start = pos;
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    line.length = static_cast<uint32_t>(end - pos);
    if (end < text.size())
      line.eolLength =
          (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1;
    if (line.eolLength && !eolSeen) {
      eol_ = std::string(text.substr(end, line.eolLength));
      eolSeen = true;
    }
    pos = end + line.eolLength;

    std::string_view raw = text.substr(line.start, line.length);
    std::string_view body = trim(raw);
    auto offsetOf = [&](std::string_view part) {
      return static_cast<uint32_t>(part.data() - raw.data());
    };
    const auto index = static_cast<uint32_t>(lines_.size());
    if (body.empty()) {
      // blank line: Other
    } else if (body[0] == ';') {
      line.kind = Kind::Comment;
    } else if (body[0] == '[') {
      size_t close = findChar(body.substr(1), ']');
      if (close != std::string_view::npos) {
        std::string_view nameView = trim(body.substr(1, close));
        line.kind = Kind::Section;
        line.nameOffset = offsetOf(nameView);
        line.nameLength = static_cast<uint32_t>(nameView.size());
        auto [it, added] = sectionIndex_.try_emplace(foldName(nameView), sections_.size());
        inSection = added;
        if (added) sections_.push_back(Section{index, {}});
      }
    } else {
      size_t eq = findChar(body, '=');
      if (eq != std::string_view::npos) {
        std::string_view nameView = trim(body.substr(0, eq));
        if (!nameView.empty()) {
          line.kind = Kind::Key;
          line.nameOffset = offsetOf(nameView);
          line.nameLength = static_cast<uint32_t>(nameView.size());
          line.valueOffset = offsetOf(body.substr(eq + 1));
          if (inSection) {
            line.section = static_cast<uint32_t>(sections_.size() - 1);
            sections_.back().keyLines.push_back(index);
          }
        }
      }
    }
    lines_.push_back(line);
  }
  buildKeyIndex();
}

namespace {

// FNV-1a over the folded name, seeded with the section number.
uint32_t keyHash(size_t section, std::string_view folded) {
  uint64_t h = 14695981039346656037ull ^ section;
  for (char c : folded) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return static_cast<uint32_t>(h ^ (h >> 32));
}

// Whether `raw` folds to `folded`, without building the folded copy.
bool foldsTo(std::string_view raw, std::string_view folded) {
  if (raw.size() != folded.size()) return false;
  for (size_t i = 0; i < raw.size();) {
    size_t n = charLength(raw, i);
    char c = raw[i];
    if (n == 1 && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != folded[i]) return false;
    for (size_t k = 1; k < n; ++k)
      if (raw[i + k] != folded[i + k]) return false;
    i += n;
  }
  return true;
}

}  // namespace

void IniDocument::buildKeyIndex() {
  size_t keys = 0;
  for (const Section& s : sections_) keys += s.keyLines.size();
  if (keys == 0) return;
  size_t capacity = 16;
  while (capacity < keys * 2) capacity *= 2;
  keyIndex_.assign(capacity, KeySlot{});
  std::string folded;
  for (size_t section = 0; section < sections_.size(); ++section) {
    for (uint32_t line : sections_[section].keyLines) {
      folded = foldName(name(lines_[line]));
      const uint32_t hash = keyHash(section, folded);
      if (findKey(section, folded, hash) != kNoLine) continue;  // a later duplicate
      size_t slot = hash & (capacity - 1);
      while (keyIndex_[slot].line != kNoLine) slot = (slot + 1) & (capacity - 1);
      keyIndex_[slot] = KeySlot{hash, line};
    }
  }
}

const IniDocument::Section* IniDocument::findSection(std::string_view section) const {
  auto it = sectionIndex_.find(foldName(section));
  return it == sectionIndex_.end() ? nullptr : &sections_[it->second];
}

uint32_t IniDocument::findKey(size_t section, std::string_view foldedKey, uint32_t hash) const {
  if (keyIndex_.empty()) return kNoLine;
  const size_t mask = keyIndex_.size() - 1;
  for (size_t slot = hash & mask; keyIndex_[slot].line != kNoLine; slot = (slot + 1) & mask) {
    const KeySlot& k = keyIndex_[slot];
    if (k.hash == hash && lines_[k.line].section == section &&
        foldsTo(name(lines_[k.line]), foldedKey))
      return k.line;
  }
  return kNoLine;
}

std::optional<size_t> IniDocument::findKey(const Section& section, std::string_view key) const {
  const auto number = static_cast<size_t>(&section - sections_.data());
  const std::string folded = foldName(key);
  uint32_t line = findKey(number, folded, keyHash(number, folded));
  if (line == kNoLine) return std::nullopt;
  return line;
}

std::optional<std::string> IniDocument::value(std::string_view section,
                                              std::string_view key) const {
  const Section* s = findSection(section);
  if (!s) return std::nullopt;
  auto line = findKey(*s, key);
  if (!line) return std::nullopt;
  const Line& l = lines_[*line];
  std::string_view v =
      trim(std::string_view(content_).substr(l.start + l.valueOffset, l.length - l.valueOffset));
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    v = v.substr(1, v.size() - 2);
  return std::string(v);
}

std::vector<std::string> IniDocument::keys(std::string_view section) const {
  std::vector<std::string> names;
  if (const Section* s = findSection(section)) {
    names.reserve(s->keyLines.size());
    for (size_t line : s->keyLines) names.emplace_back(name(lines_[line]));
  }
  return names;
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

std::string IniDocument::replaceLine(size_t line, std::string_view text) const {
  const Line& l = lines_[line];
  std::string out;
  out.reserve(content_.size() + text.size());
  out.append(content_, 0, l.start);
  out += text;
  out.append(content_, l.start + l.length);
  return out;
}

std::string IniDocument::insertAfterLine(size_t line, std::string_view text) const {
  const Line& l = lines_[line];
  size_t at = l.start + l.length + l.eolLength;
  std::string out;
  out.reserve(content_.size() + text.size() + 2 * eol_.size());
  out.append(content_, 0, at);
  if (l.eolLength == 0) out += eol_;  // the file's last line had no line end
  out += text;
  out += eol_;
  out.append(content_, at);
  return out;
}

std::string IniDocument::withValue(std::string_view section, std::string_view key,
                                   std::string_view value) const {
  const Section* s = findSection(section);
  if (!s) {
    std::string out = content_;
    if (!lines_.empty() && lines_.back().eolLength == 0) out += eol_;
    out += '[';
    out += trim(section);
    // A lone lead byte at the end would take the "]" as its trail byte and the header would be
    // lost; a blank between them is trimmed off again when the header is read.
    if (endsInLoneLeadByte(trim(section))) out += ' ';
    out += ']';
    out += eol_;
    out += trim(key);
    out += '=';
    out += encodeValue(value);
    out += eol_;
    return out;
  }
  if (auto line = findKey(*s, key)) {
    std::string text(name(lines_[*line]));
    text += '=';
    text += encodeValue(value);
    return replaceLine(*line, text);
  }
  std::string text(trim(key));
  text += '=';
  text += encodeValue(value);
  return insertAfterLine(s->keyLines.empty() ? s->header : s->keyLines.back(), text);
}

std::string IniDocument::withoutKey(std::string_view section, std::string_view key) const {
  const Section* s = findSection(section);
  if (!s) return content_;
  auto line = findKey(*s, key);
  if (!line) return content_;
  const Line& l = lines_[*line];
  std::string out;
  out.reserve(content_.size());
  out.append(content_, 0, l.start);
  out.append(content_, l.start + l.length + l.eolLength);
  return out;
}
