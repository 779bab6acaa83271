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
  Section* current = nullptr;  // null before the first section and inside a duplicate one
  size_t pos = 0;
  while (pos < text.size()) {
    Line line;
    line.start = pos;
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    line.length = end - pos;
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
    size_t bodyStart = line.start + static_cast<size_t>(body.data() - raw.data());
    const size_t index = lines_.size();
    if (body.empty()) {
      // blank line: Other
    } else if (body[0] == ';') {
      line.kind = Kind::Comment;
    } else if (body[0] == '[') {
      size_t close = findChar(body.substr(1), ']');
      if (close != std::string_view::npos) {
        std::string_view inner = body.substr(1, close);
        std::string_view nameView = trim(inner);
        line.kind = Kind::Section;
        line.nameStart = bodyStart + 1 + static_cast<size_t>(nameView.data() - inner.data());
        line.nameLength = nameView.size();
        auto [it, added] = sectionIndex_.try_emplace(foldName(nameView), sections_.size());
        if (added) {
          sections_.push_back(Section{index, {}, {}});
          current = &sections_.back();
        } else {
          current = nullptr;
        }
      }
    } else {
      size_t eq = findChar(body, '=');
      if (eq != std::string_view::npos) {
        std::string_view nameView = trim(body.substr(0, eq));
        if (!nameView.empty()) {
          line.kind = Kind::Key;
          line.nameStart = bodyStart + static_cast<size_t>(nameView.data() - body.data());
          line.nameLength = nameView.size();
          line.valueStart = bodyStart + eq + 1;
          if (current) {
            current->keyLines.push_back(index);
            current->firstKey.try_emplace(foldName(nameView), index);
          }
        }
      }
    }
    lines_.push_back(line);
  }
}

const IniDocument::Section* IniDocument::findSection(std::string_view section) const {
  auto it = sectionIndex_.find(foldName(section));
  return it == sectionIndex_.end() ? nullptr : &sections_[it->second];
}

std::optional<size_t> IniDocument::findKey(const Section& section, std::string_view key) const {
  auto it = section.firstKey.find(foldName(key));
  if (it == section.firstKey.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> IniDocument::value(std::string_view section,
                                              std::string_view key) const {
  const Section* s = findSection(section);
  if (!s) return std::nullopt;
  auto line = findKey(*s, key);
  if (!line) return std::nullopt;
  const Line& l = lines_[*line];
  std::string_view v =
      trim(std::string_view(content_).substr(l.valueStart, l.start + l.length - l.valueStart));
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
