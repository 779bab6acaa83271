// SPDX-License-Identifier: GPL-3.0-or-later
// The profile-file rules on strings: what a text reads as, and the exact bytes an edit produces.
#include "platform/IniDocument.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Spells CR and LF out as \r and \n, so a wrong line end shows up as text in a failure message.
// Other bytes pass unchanged: "[S]" ended by CR LF, five bytes, becomes seven characters.
std::string visible(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// Describes one lookup in one text. The optional result keeps two outcomes apart: "k=" must read
// as an empty string, while a bare "k" line must read as absent.
struct ReadCase {
  const char* name;
  const char* text;
  const char* section;
  const char* key;
  std::optional<std::string> value;  // nullopt: absent
};

// Code page 936 names: 乚 = 81 5D (trail "]"), 乤 = 81 61 (trail "a"), 丄 = 81 41 (trail "A"),
// 昤 = 95 5C (trail "\").
const ReadCase kReadCases[] = {
    {"plain", "[S]\r\nk=v\r\n", "S", "k", "v"},
    {"names ignore ASCII case", "[sEcT]\nKeY=Value\n", "SECT", "key", "Value"},
    {"line, name and value trimmed", " \t[ S ] \t\n \t k \t = \t v  w \t\n", "S", "k", "v  w"},
    {"section name ends at first ]", "[S]x]\nk=v\n", "S", "k", "v"},
    {"rest of header line ignored", "[S] ; note = 1\nk=v\n", "S", "k", "v"},
    {"split at first =", "[S]\nk=a=b\n", "S", "k", "a=b"},
    {"empty value", "[S]\nk=\n", "S", "k", ""},
    {"quotes keep inner blanks", "[S]\nk=  \"  v  \"  \n", "S", "k", "  v  "},
    {"one outer pair removed", "[S]\nk=\"\"x\"\"\n", "S", "k", "\"x\""},
    {"single quotes removed", "[S]\nk='v'\n", "S", "k", "v"},
    {"mismatched quotes stay", "[S]\nk=\"v'\n", "S", "k", "\"v'"},
    {"lone quote stays", "[S]\nk=\"\n", "S", "k", "\""},
    {"empty quotes", "[S]\nk=''\n", "S", "k", ""},
    {"; comment at line start", "[S]\n;k=v\n", "S", "k", std::nullopt},
    {"; comment after blanks", "[S]\n  ;k=v\n", "S", "k", std::nullopt},
    {"; comment names no key", "[S]\n;k=v\n", "S", ";k", std::nullopt},
    {"header holding = names no key", "[S]\n[T=1]\nk=v\n", "S", "[T", std::nullopt},
    {"header holding = opens its section", "[S]\n[T=1]\nk=v\n", "T=1", "k", "v"},
    {"; inside value is text", "[S]\nk=v;w\n", "S", "k", "v;w"},
    {"# is not a comment", "[S]\n#k=v\n", "S", "#k", "v"},
    {"line without = is no key", "[S]\nk\n", "S", "k", std::nullopt},
    {"empty name is no key", "[S]\n=v\n", "S", "", std::nullopt},
    {"header without ] is no section", "[T]\n[S\nk=v\n", "S", "k", std::nullopt},
    {"text before first section ignored", "k=v\n[S]\n", "S", "k", std::nullopt},
    {"first duplicate key wins", "[S]\nk=1\nK=2\n", "S", "k", "1"},
    {"first duplicate section wins", "[S]\nk=1\n[s]\nk=2\nj=3\n", "S", "k", "1"},
    {"keys of a later duplicate section unseen", "[S]\nk=1\n[s]\nj=3\n", "S", "j", std::nullopt},
    {"absent section", "[S]\nk=1\n", "T", "k", std::nullopt},
    {"key in another section", "[S]\nk=1\n[T]\nj=2\n", "S", "j", std::nullopt},
    {"lone CR ends lines", "[S]\rk=v\rj=w", "S", "j", "w"},
    {"mixed line ends", "[S]\r\nk=v\nj=w\rl=x", "S", "l", "x"},
    {"last line without line end", "[S]\r\nk=v", "S", "k", "v"},
    {"bytes kept", "[S]\nk=\xb0\xec\xff\x80\n", "S", "k", "\xb0\xec\xff\x80"},
    {"trail ] inside section name", "[\x81\x5D]\nk=v\n", "\x81\x5D", "k", "v"},
    {"trail \\ inside section name", "[\x95\x5C]\nk=v\n", "\x95\x5C", "k", "v"},
    {"trail letter not folded", "[S]\n\x81\x61=v\n", "S", "\x81\x41", std::nullopt},
    {"trail letter matches itself", "[S]\n\x81\x61=v\n", "S", "\x81\x61", "v"},
    {"letter after a pair folded", "[S]\n\x81\x61K=v\n", "S", "\x81\x61k", "v"},
    {"query names trimmed", "[S]\nk=v\n", " S\t", " k ", "v"},
    // Lines longer than the 16 bytes looked at at once.
    {"= past 16 bytes", "[S]\r\na_name_past_sixteen_bytes = v\r\n", "S",
     "a_name_past_sixteen_bytes", "v"},
    {"the next line's = is not this line's", "[S]\nno_equals_sign_here\nk=v\n", "S",
     "no_equals_sign_here", std::nullopt},
    {"key after a line without =", "[S]\nno_equals_sign_here\nk=v\n", "S", "k", "v"},
    {"lone CR in a long text", "[S]\ra_name_past_sixteen_bytes=1\rj=2\rk=3", "S", "j", "2"},
    {"= inside a long value", "[S]\nk=0123456789abcdef=0123456789abcdef\n", "S", "k",
     "0123456789abcdef=0123456789abcdef"},
};

TEST(IniDocumentRead, FollowsTheProfileRules) {
  for (const auto& c : kReadCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IniDocument(c.text).value(c.section, c.key), c.value);
  }
}

TEST(IniDocumentRead, KeyListingHasEveryKeyOfTheFirstSectionInOrder) {
  // The adjacent literals join into the line "not a key". That line has no "=", "=4" has an empty
  // name and "; c" is a comment, so none of the three is listed; "k=0" stands ahead of the first
  // header and belongs to no section.
  IniDocument doc(
      "k=0\n[S]\n; c\nb = 1\na=2\nB=3\nnot a "
      "key\n=4\n[T]\nt=5\n[s]\nz=6\n[\x81\x5D]\n\x81\x61=7\n");
  // `b` and `B` match as names, yet both are listed, because a listing goes by lines where a
  // lookup stops at the first match. `z` is missing since "[s]" repeats a section opened earlier.
  EXPECT_EQ(doc.keys("s"), (std::vector<std::string>{"b", "a", "B"}));
  EXPECT_EQ(doc.keys("T"), (std::vector<std::string>{"t"}));
  EXPECT_EQ(doc.keys("\x81\x5D"), (std::vector<std::string>{"\x81\x61"}));
  EXPECT_TRUE(doc.keys("absent").empty());
  EXPECT_TRUE(IniDocument("").keys("S").empty());
}

TEST(IniDocumentRead, KeyListingHasNoSizeCap) {
  std::string text = "[S]\r\n";
  std::vector<std::string> expected;
  for (int i = 0; i < 5000; ++i) {  // about 40000 bytes of names
    expected.push_back("key" + std::to_string(i));
    text += expected.back() + "=v\r\n";
  }
  text += "[T]\r\nlong=" + std::string(5000, 'x') + "\r\n";
  IniDocument doc(text);
  EXPECT_EQ(doc.keys("S"), expected);
  EXPECT_EQ(doc.value("T", "long"), std::string(5000, 'x'));
}

enum class Op { Write, Delete };

struct EditCase {
  const char* name;
  std::string before;
  Op op;
  const char* section;
  const char* key;
  // Null in the Delete cases; the test passes it on just for a Write. A Write case needs a real
  // string here, "" for an empty value.
  const char* value;
  std::string after;
};

// The expected texts follow a few placement rules. A replaced line is rebuilt as name=value in the
// file's own spelling; a new key goes right below the section's last key, ahead of trailing
// comments and blanks; a new section goes at the end. Line ends copy the text's own, with CR LF
// for an empty text. After a section name ending in the lone lead byte 81 a space is written,
// since 81 and "]" would read as one character and the header would lose its bracket.
const EditCase kEditCases[] = {
    {"new file gets CR LF", "", Op::Write, "S", "k", "v", "[S]\r\nk=v\r\n"},
    {"LF file keeps LF", "[S]\nk=v\n", Op::Write, "S", "j", "w", "[S]\nk=v\nj=w\n"},
    {"CR file keeps CR", "[S]\rk=v\r", Op::Write, "T", "j", "w", "[S]\rk=v\r[T]\rj=w\r"},
    {"replace in place keeps file's spelling", "; top\r\n[S]\r\n  K = old \r\n; tail\r\n",
     Op::Write, "s", "k", "new", "; top\r\n[S]\r\nK=new\r\n; tail\r\n"},
    {"first duplicate replaced", "[S]\r\nk=1\r\nk=2\r\n[S]\r\nk=3\r\n", Op::Write, "S", "k", "9",
     "[S]\r\nk=9\r\nk=2\r\n[S]\r\nk=3\r\n"},
    {"new key after the section's last key", "[A]\r\nx=1\r\n; about A\r\n\r\n[B]\r\ny=2\r\n",
     Op::Write, "A", "z", "3", "[A]\r\nx=1\r\nz=3\r\n; about A\r\n\r\n[B]\r\ny=2\r\n"},
    {"new key in a section without keys", "[A]\r\n; c\r\n[B]\r\n", Op::Write, "A", "k", "v",
     "[A]\r\nk=v\r\n; c\r\n[B]\r\n"},
    {"new key into the first of duplicate sections", "[S]\r\na=1\r\n[T]\r\n[s]\r\nb=2\r\n",
     Op::Write, "S", "b", "3", "[S]\r\na=1\r\nb=3\r\n[T]\r\n[s]\r\nb=2\r\n"},
    {"new section at the end, no blank line", "[A]\r\nx=1\r\n\r\n; end\r\n", Op::Write, "B", "k",
     "v", "[A]\r\nx=1\r\n\r\n; end\r\n[B]\r\nk=v\r\n"},
    {"last line without line end", "[A]\r\nx=1", Op::Write, "A", "y", "2", "[A]\r\nx=1\r\ny=2\r\n"},
    {"new section after last line without line end", "[A]\nx=1", Op::Write, "B", "y", "2",
     "[A]\nx=1\n[B]\ny=2\n"},
    {"names written trimmed", "", Op::Write, " S\t", " k ", "v", "[S]\r\nk=v\r\n"},
    {"text before the first section kept", "k=0\r\n[S]\r\n", Op::Write, "S", "k", "1",
     "k=0\r\n[S]\r\nk=1\r\n"},
    {"value bytes kept", "", Op::Write, "S", "k", "\xb0\xec\xff\x80 x",
     "[S]\r\nk=\xb0\xec\xff\x80 x\r\n"},
    {"blank value quoted", "", Op::Write, "S", "k", "  ", "[S]\r\nk=\"  \"\r\n"},
    {"quoted value quoted again", "", Op::Write, "S", "k", "'x'", "[S]\r\nk=\"'x'\"\r\n"},
    {"trail ] section found", "[\x81\x5D]\r\nk=1\r\n", Op::Write, "\x81\x5D", "k", "2",
     "[\x81\x5D]\r\nk=2\r\n"},
    {"section ending in a lone lead byte keeps its header", "", Op::Write, "ab\x81", "k", "v",
     "[ab\x81 ]\r\nk=v\r\n"},
    {"trail letter section not folded", "[\x81\x61]\r\nk=1\r\n", Op::Write, "\x81\x41", "k", "2",
     "[\x81\x61]\r\nk=1\r\n[\x81\x41]\r\nk=2\r\n"},
    {"delete first duplicate", "[S]\r\nk=1\r\nk=2\r\n", Op::Delete, "s", "K", nullptr,
     "[S]\r\nk=2\r\n"},
    {"delete last key keeps header", "[S]\r\nk=1\r\n[T]\r\n", Op::Delete, "S", "k", nullptr,
     "[S]\r\n[T]\r\n"},
    {"delete last line without line end", "[S]\r\nj=0\r\nk=1", Op::Delete, "S", "k", nullptr,
     "[S]\r\nj=0\r\n"},
    {"delete absent key", "[S]\r\nk=1\r\n", Op::Delete, "S", "j", nullptr, "[S]\r\nk=1\r\n"},
    {"delete in absent section", "[S]\r\nk=1\r\n", Op::Delete, "T", "k", nullptr, "[S]\r\nk=1\r\n"},
    {"delete ignores keys before first section", "k=1\r\n[S]\r\n", Op::Delete, "S", "k", nullptr,
     "k=1\r\n[S]\r\n"},
};

TEST(IniDocumentWrite, ProducesExactBytes) {
  for (const auto& c : kEditCases) {
    SCOPED_TRACE(c.name);
    IniDocument doc(c.before);
    const IniDocument::Text after = c.op == Op::Write ? doc.withValue(c.section, c.key, c.value)
                                                      : doc.withoutKey(c.section, c.key);
    EXPECT_EQ(visible(after), visible(c.after));
  }
}

TEST(IniDocumentWrite, TrickyValuesReadBackExactly) {
  // Several of these would change if written bare: " lead" would lose its blank to trimming, and
  // "\"x\"" its quotes to the removal of one outer pair. Others, such as "\"x'" and "a=b;c",
  // merely look special. The last one has trail bytes that equal "]" and "a".
  const std::string values[] = {
      "",
      " ",
      "   ",
      "\t",
      " lead",
      "trail\t",
      "\"x\"",
      "'x'",
      "\"",
      "'",
      "\"x",
      "x\"",
      "\"\"",
      "''",
      "\" q \"",
      "a=b;c",
      "#x",
      ";x",
      "[x]",
      "\"x'",
      "  \"x\"  ",
      std::string(3000, 'y'),
      "\xb0\xec\xb9\xab\xca\xd2",
      "\x81\x5D\x81\x61",
  };
  // Three starting texts reach three kinds of edit: a section to create, a line to replace, and a
  // line to add to a section that holds another key.
  const char* starts[] = {"", "[S]\nk=old\n", "[S]\r\nother=1\r\n"};
  for (const char* start : starts) {
    for (const auto& v : values) {
      SCOPED_TRACE("value [" + v.substr(0, 20) + "] into [" + visible(start) + "]");
      // The edited text is parsed anew, so the value has to come from the written bytes and not
      // from the document that made the edit.
      IniDocument doc(IniDocument(start).withValue("S", "k", v));
      EXPECT_EQ(doc.value("S", "k"), v);
    }
  }
}

}  // namespace

namespace {

// A reproducible source of random picks and of profile texts made of given lines.
struct RandomProfiles {
  // The seed at first, then the whole state of the generator. Equal seeds and equal calls give
  // equal texts, so a failing round comes back on the next run; adding or removing a pick changes
  // the rounds after it.
  unsigned state;

  // Steps a linear congruential generator, relying on unsigned overflow to wrap. The low 16 bits
  // are dropped because they repeat with short periods. `n` is the divisor and must not be 0. With
  // a 32-bit `unsigned` and state 12345, the next state is 3554416254, which shifts down to 54236,
  // so `pick(3)` gives 2.
  size_t pick(size_t n) {
    state = state * 1103515245u + 12345u;
    return static_cast<size_t>((state >> 16) % n);
  }

  // Fewer than `lineCounts` lines taken from `parts`, all with the same kind of line end, and
  // sometimes one more without a line end at the very end.
  std::string text(const std::vector<std::string>& parts, size_t lineCounts) {
    static const std::vector<std::string> eols = {"\r\n", "\n", "\r"};
    std::string text;
    const std::string& eol = eols[pick(eols.size())];
    // The count is drawn once, from 0 to `lineCounts` - 1. With 8, a text has up to 7 ended lines
    // and perhaps an unended one; it can also be empty, which covers edits on an empty file.
    for (size_t lines = pick(lineCounts); lines > 0; --lines)
      text += parts[pick(parts.size())] + eol;
    if (pick(3) == 0) text += parts[pick(parts.size())];
    return text;
  }
};

// Random documents built from tricky lines, and random edits on them: an edit changes exactly
// the (section, key) it names and nothing any other lookup or listing sees.
TEST(IniDocumentWrite, RandomEditsChangeOnlyTheirKey) {
  // Mixes well-formed lines with ones that must be passed over: a header without "]", a name
  // without "=", an "=" without a name. The pairs 81 61 and 81 41 differ in a trail byte that
  // looks like one letter in two cases, so folding it would make an edit hit the wrong line.
  const std::vector<std::string> lineParts = {
      "[S]",        "[s]",           "[T] tail", "[\x81\x5D]", "[\x81\x61]",
      "[\x81\x41]", "k=v",           "K = w",    "k2=\"q\"",   "; c",
      "",           "junk",          "=x",       "\x81\x61=1", "\x81\x41=2",
      "[S",         "  k=  ' x '  ", "#k=3"};
  const std::vector<std::string> sections = {"S",        "s",        "T", "\x81\x5D",
                                             "\x81\x61", "\x81\x41", "U"};
  // `U` above and `new` here occur in none of the line parts, so picking them is sure to test an
  // absent section or key.
  const std::vector<std::string> keys = {"k", "K", "k2", "\x81\x61", "\x81\x41", "#k", "new"};
  const std::vector<std::string> values = {"", " ", "v", "\"x\"", "'x'", " a ", "\x81\x5D", "x=y"};

  RandomProfiles random{12345u};
  auto pick = [&random](size_t n) { return random.pick(n); };

  for (int round = 0; round < 3000; ++round) {
    const std::string text = random.text(lineParts, 8);

    const IniDocument before(text);
    const std::string& section = sections[pick(sections.size())];
    const std::string& key = keys[pick(keys.size())];
    const bool write = pick(2) == 0;
    const std::string& value = values[pick(values.size())];
    const IniDocument after(write ? before.withValue(section, key, value)
                                  : before.withoutKey(section, key));
    SCOPED_TRACE("[" + visible(text) + "] " + (write ? "write " : "delete ") + section + "/" + key);

    // A write to "s" may rightly change what "S" reads, so names are compared in folded form to
    // leave such pairs out. 81 61 and 81 41 stay distinct under folding, and an edit of one must
    // not show in the other.
    const std::string fs = IniDocument::foldName(section);
    const std::string fk = IniDocument::foldName(key);
    for (const auto& s : sections) {
      for (const auto& k : keys) {
        if (IniDocument::foldName(s) == fs && IniDocument::foldName(k) == fk) continue;
        ASSERT_EQ(after.value(s, k), before.value(s, k)) << s << "/" << k;
      }
      if (IniDocument::foldName(s) != fs) {
        ASSERT_EQ(after.keys(s), before.keys(s)) << s;
      }
    }
    // Works out the expected listing from the old one. `first` is the line that an edit replaces
    // or removes. With "k=v" and "K=w" in the section, deleting "K" takes out the "k" line and
    // must leave the list {"K"}.
    std::vector<std::string> listed = before.keys(section);
    auto first = std::find_if(listed.begin(), listed.end(),
                              [&](const std::string& n) { return IniDocument::foldName(n) == fk; });
    if (write) {
      ASSERT_EQ(after.value(section, key), value);
      // A new key goes after the section's last one, hence to the end of the list, in the spelling
      // asked for. A replaced key leaves the list alone, since the file's spelling stays.
      if (first == listed.end()) listed.push_back(key);
    } else if (first != listed.end()) {
      listed.erase(first);
    }
    ASSERT_EQ(after.keys(section), listed);
  }
}

}  // namespace

namespace {

// Random documents and random batches of edits: withEdits must leave exactly the text that the
// edits one after the other leave (each on a fresh parse of the previous text), whether it splices
// them in one pass (distinct sections, all present) or not; and a walk over a section's entries
// must read what keys() and value() read, before and after the key index is built.
TEST(IniDocumentWrite, BatchedEditsAndWalksMatchOneByOne) {
  const std::vector<std::string> lineParts = {
      "[S]",        "[s]",        "[T] tail",      "[\x81\x5D]", "[\x81\x61]", "k=v",
      "K = w",      "k2=\"q\"",   "; c",           "",           "junk",       "=x",
      "\x81\x61=1", "\x81\x41=2", "  k=  ' x '  ", "j=1",        "[U]"};
  const std::vector<std::string> sections = {"S", "s", "T", "\x81\x5D", "\x81\x61", "U", "V"};
  const std::vector<std::string> keys = {"k", "K", "k2", "\x81\x61", "\x81\x41", "j", "new"};
  const std::vector<std::string> values = {"", " v ", "v", "'x'", "\x81\x5D"};

  RandomProfiles random{424242u};
  auto pick = [&random](size_t n) { return random.pick(n); };
  int splicedBatches = 0;
  for (int round = 0; round < 4000; ++round) {
    const std::string text = random.text(lineParts, 10);

    std::vector<IniEdit> edits;
    std::vector<std::string> touched;
    // Tracks whether the batch meets the one-pass condition. It turns false at an edit whose
    // section is missing from the text or was touched before under the same folded name: edits to
    // "S" and "T" qualify if both exist, edits to "S" and "s" don't.
    bool distinctPresent = true;
    const IniDocument doc(text);
    const std::vector<std::string> present = doc.sections();
    for (size_t n = 1 + pick(4); n > 0; --n) {
      // Half of them in sections the text has, so that many batches can be spliced.
      const std::string& section = !present.empty() && pick(2) == 0
                                       ? present[pick(present.size())]
                                       : sections[pick(sections.size())];
      const std::string& key = keys[pick(keys.size())];
      // Stays empty for a deletion, about one edit in three. A set value is a view into `values`,
      // which outlives the batch.
      std::optional<std::string_view> value;
      if (pick(3) != 0) value = values[pick(values.size())];
      edits.push_back({section, key, value});
      const std::string folded = IniDocument::foldName(section);
      distinctPresent =
          distinctPresent && std::find(touched.begin(), touched.end(), folded) == touched.end() &&
          std::any_of(present.begin(), present.end(),
                      [&](const std::string& p) { return IniDocument::sameName(p, section); });
      touched.push_back(folded);
    }
    splicedBatches += distinctPresent;

    // The reference result takes the slow way: each edit works on the text left by the one before,
    // so a later edit of the same key sees the earlier one. The batch must give the same bytes.
    IniDocument::Text expected(text);
    for (const IniEdit& edit : edits) {
      const IniDocument step(expected);
      expected = edit.value ? step.withValue(edit.section, edit.key, *edit.value)
                            : step.withoutKey(edit.section, edit.key);
    }
    SCOPED_TRACE("[" + visible(text) + "] with " + std::to_string(edits.size()) + " edits");
    ASSERT_EQ(visible(doc.withEdits(edits)), visible(expected));

    // Walks, then lookups with the index that the walk built.
    for (const std::string& section : sections) {
      const std::vector<IniDocument::Entry> entries = doc.entries(section);
      const std::vector<std::string> names = doc.keys(section);
      ASSERT_EQ(entries.size(), names.size());
      for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(entries[i].name, names[i]);
        // An entry carries what a lookup by its name gives, also for a duplicate: with "k=v" and
        // then "K=w", both entries hold "v".
        EXPECT_EQ(std::string(entries[i].value), doc.value(section, names[i]).value());
      }
      std::vector<std::string> walked;
      doc.forEachKey(section, [&](std::string_view name) { walked.emplace_back(name); });
      EXPECT_EQ(walked, names);
    }
    const IniDocument fresh(text);  // no index yet: lookups scan
    for (const std::string& section : sections)
      for (const std::string& key : keys)
        ASSERT_EQ(fresh.value(section, key), doc.value(section, key)) << section << "/" << key;
  }
  // Keeps the test from passing without its point: if a change to the parts or picks made
  // qualifying batches rare among the 4000 rounds, the comparison would say little about splicing.
  EXPECT_GT(splicedBatches, 400);  // the one-pass path was taken often
}

TEST(IniDocumentRead, ManyLookupsGiveWhatTheFirstOnesGave) {
  // Past a few scans of the file the lookups go through an index; its answers must not differ,
  // duplicates and folded names included.
  std::string text = "[A]\r\n";
  // `i % 200` makes the names 0 to 99 occur twice: Key5 has 5 first and 205 later, and the lookups
  // must keep giving 5. No Key200 arises, so that name can serve as an absent one.
  for (int i = 0; i < 300; ++i)
    text += "Key" + std::to_string(i % 200) + "=" + std::to_string(i) + "\r\n";
  text += "[B]\r\n\x81\x61=x\r\n[a]\r\nkey1=shadowed\r\n";
  const IniDocument doc(text);
  // Three rounds of the same 203 lookups go well past the few scans, so the earliest questions are
  // asked again once the index answers.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 200; ++i)
      ASSERT_EQ(doc.value("a", "KEY" + std::to_string(i)), std::to_string(i)) << round;
    EXPECT_EQ(doc.value("A", "key200"), std::nullopt);
    EXPECT_EQ(doc.value("B", "\x81\x41"), std::nullopt);
    EXPECT_EQ(doc.value("b", "\x81\x61"), "x");
  }
}

TEST(IniDocumentRead, SameNameFoldsOnlyWholeAsciiLetters) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // The last case guards against folding by bit: "[" and "{" differ in the same bit, hex 20, as
  // "A" and "a", but are no letters. The lone lead byte 81 has no trail byte after it and must
  // still match itself.
  const Case cases[] = {
      {"Key", "kEY", true},
      {" k ", "k", true},
      {"k", "k2", false},
      {"\x81\x61", "\x81\x41", false},  // trail bytes kept
      {"\x81\x61K", "\x81\x61k", true},
      {"", "", true},
      {"\x81", "\x81", true},
      {"[", "{", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IniDocument::sameName(c.a, c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(IniDocument::sameName(c.a, c.b),
              IniDocument::foldName(c.a) == IniDocument::foldName(c.b));
  }
}

// What a scan of `text` fed `step` bytes at a time reads: (section, key, value) for every key of
// every first section, in file order.
std::vector<std::vector<std::string>> scanned(std::string_view text, size_t step) {
  std::vector<std::vector<std::string>> read;
  // Remembers the section offered last; the key callback takes the section of its key from here.
  std::string section;
  IniScan scan(
      [&section](std::string_view name) {
        section = name;
        return true;
      },
      [&](const IniScan::Key& key) {
        read.push_back({section, std::string(key.name), std::string(key.value())});
      });
  // Bytes the scan has not consumed yet. New bytes go behind them, so a line cut by the end of a
  // piece is offered again together with its continuation.
  std::string held;
  // Ends on the piece that reaches the end of the text, which `last` announces to the scan. An
  // empty text still makes one feed, with n = 0. `step` must not be 0, or the position would stand
  // still.
  for (size_t pos = 0;;) {
    const size_t n = std::min(step, text.size() - pos);
    held.append(text.substr(pos, n));
    pos += n;
    const bool last = pos == text.size();
    // feed() returns how many bytes it is done with, and these leave the front of `held`. After
    // the last piece nothing may remain, so a final line without a line end has to be consumed
    // too.
    held.erase(0, scan.feed(held, last));
    if (last) {
      EXPECT_EQ(held, "") << "left unread";
      break;
    }
  }
  return read;
}

TEST(IniScanRead, ReadsWhatAParseReadsInPiecesOfAnySize) {
  // Every rule of the read cases, and line ends cut between their CR and LF: the lines a scan
  // gives are the key lines of a parse, each value read from its own line.
  std::vector<std::string> texts;
  for (const auto& c : kReadCases) texts.emplace_back(c.text);
  // Puts CR LF, a lone CR and CR LF side by side, so that small steps cut between them in
  // different places. A quoted value, a trail byte that looks like "]", a repeated section and an
  // unended last line follow.
  texts.push_back("[S]\r\n\r\r\nk=\"a b\"\r\n[\x81\x5D]\r\n\x81\x61 = 1\r\n[s]\r\nj=2\r\n[T]\rt=3");
  for (const std::string& text : texts) {
    SCOPED_TRACE(visible(text));
    const IniDocument doc(text);
    std::vector<std::vector<std::string>> expected;
    for (const std::string& section : doc.sections()) {
      const std::vector<IniDocument::Entry> entries = doc.entries(section);
      const std::vector<std::string> keys = doc.keys(section);
      for (size_t i = 0; i < keys.size(); ++i) {
        // A duplicate's own value is not what a lookup gives: compare the first of each name.
        const bool first =
            std::none_of(keys.begin(), keys.begin() + static_cast<long>(i),
                         [&](const std::string& k) { return IniDocument::sameName(k, keys[i]); });
        // The "?" marks a later duplicate. Its entry repeats the first one's value while the scan
        // reads the line's own: for "k=1" and "K=2" the entry says "1" and the scan "2". Such a
        // key is compared by section and name alone.
        expected.push_back({section, keys[i], first ? std::string(entries[i].value) : "?"});
      }
    }
    // The small steps cut lines, two-byte characters and line ends apart; the last step is larger
    // than the text, so it goes over whole in a single feed.
    for (size_t step : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, text.size() + 1}) {
      SCOPED_TRACE(step);
      std::vector<std::vector<std::string>> read = scanned(text, step);
      ASSERT_EQ(read.size(), expected.size());
      for (size_t i = 0; i < read.size(); ++i) {
        if (expected[i][2] == "?") read[i][2] = "?";
        EXPECT_EQ(read[i], expected[i]) << i;
      }
    }
  }
}

TEST(IniScanRead, SectionsCanBeLeftUnread) {
  std::vector<std::string> sections;
  std::vector<std::string> keys;
  IniScan scan(
      [&sections](std::string_view name) {
        sections.emplace_back(name);
        return name == "want";
      },
      [&keys](const IniScan::Key& key) { keys.emplace_back(key.name); });
  scan.feed("[skip]\na=1\n[want]\nb=2\n[Want]\nc=3\n[skip]\nd=4\n[want]\ne=5\n", true);
  // Only first sections are offered; a later "want" of another spelling is a duplicate.
  EXPECT_EQ(sections, (std::vector<std::string>{"skip", "want"}));
  // Just `b` remains: `a` stands in a section the callback declined, and `c`, `d` and `e` stand
  // under repeated headers.
  EXPECT_EQ(keys, (std::vector<std::string>{"b"}));
}

TEST(IniDocumentWrite, ATextOfMegabytesIsEditedInPieces) {
  // Large enough for the text and its tables to live in huge pages: the edits splice the same
  // bytes as on a small text, and the pieces are stretches of the old text around the new lines.
  std::string text = "[GLOBAL]\r\ncount=1\r\n[A]\r\n";
  std::string expected = "[GLOBAL]\r\ncount=2\r\n[A]\r\n";
  for (int i = 0; i < 100000; ++i) {
    const std::string n = std::to_string(i);
    text += "k" + n + "=v" + n + "\r\n";
    expected += i == 5 ? "k5=x\r\n" : "k" + n + "=v" + n + "\r\n";
  }
  text += "[B]\r\n";
  expected += "[B]\r\n";
  for (int i = 0; i < 100000; ++i) {
    text += "b" + std::to_string(i) + "=w\r\n";
    expected += "b" + std::to_string(i) + "=w\r\n";
  }
  expected += "new=y\r\n";
  // The loops give about 2.47 million bytes, where the mark is 2097152. Shorter key lines could
  // fall below it, and the test would then cover a smaller text than it means to.
  ASSERT_GT(text.size(), size_t{2} << 20);
  const IniDocument doc(text);
  const IniEdit edits[] = {{"GLOBAL", "count", "2"}, {"A", "k5", "x"}, {"B", "new", "y"}};
  const IniPieces pieces = doc.editedPieces(edits);
  // Three new lines split the old text into at most four stretches, so 3 + 4 = 7 pieces bounds the
  // result. More would mean that unchanged text was cut up.
  EXPECT_LE(pieces.pieces().size(), 7u);
  EXPECT_TRUE(pieces == expected);
  EXPECT_FALSE(pieces == text);
  EXPECT_EQ(std::string_view(doc.withEdits(edits)), expected);
  // The edits leave `doc` on the old text: B still lists its 100000 keys, without `new`.
  EXPECT_EQ(doc.value("A", "k99999"), "v99999");
  EXPECT_EQ(doc.keys("B").size(), 100000u);
}

}  // namespace
