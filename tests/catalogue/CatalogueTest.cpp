// SPDX-License-Identifier: GPL-3.0-or-later
// The catalogue on config/config.ini: loading, numbering, filing and removing.
#include <algorithm>
#include <climits>
#include <optional>
#include <vector>

#include "TestSupport.h"
#include "support/IniCalls.h"
#include "catalogue/Catalogue.h"
#include "platform/IniDocument.h"
#include "platform/SysUtils.h"

namespace {

using namespace testsupport;

// Written as escaped bytes, so that titles are compared byte for byte in the catalogue's own
// encoding, whatever the encoding of this source.
const std::string kOffice = "\xB0\xEC\xB9\xAB\xCA\xD2";  // 办公室 in code page 936
const std::string kHome = "\xBC\xD2";                    // 家

// Both helpers work on the relative path config/config.ini, so each test depends on the current
// directory being its own temporary one. A test that changes directory, as the renaming test does,
// moves the catalogue with it.
class CatalogueTest : public TempDirTest {
 protected:
  // Replaces the whole catalogue. create_directory accepts a directory that is already there, so a
  // loop over cases can call this again without clearing config first.
  void writeCatalogue(const std::string& text) {
    fs::create_directory("config");
    writeFile("config/config.ini", text);
  }

  // Collects the records in the order LoadCatalogue hands them over. If the load throws, the
  // records gathered so far are lost with the vector, which is why the test of a bad key passes a
  // callback of its own.
  std::vector<_NetConfig> load(const TIniFile& ini) {
    std::vector<_NetConfig> configs;
    LoadCatalogue(ini, [&](std::unique_ptr<_NetConfig> c) { configs.push_back(*c); });
    return configs;
  }
};

TEST_F(CatalogueTest, FilePathIsUnderTheCurrentDirectory) {
  EXPECT_EQ(CatalogueFilePath(), fs::current_path().string() + "/config/config.ini");
}

// The catalogue is opened relative to the working directory: renaming a directory above it and
// putting another in its place (what whoever may write a parent could do) redirects nothing.
TEST_F(CatalogueTest, RenamingADirectoryAboveRedirectsNothing) {
  // The working directory is put two levels below root_, so that there is a parent, home, that can
  // be renamed while the catalogue is in use.
  fs::create_directories(root_ / "home/work/config");
  fs::current_path(root_ / "home/work");
  // Two paths are given: the full one is the name reported by FileName(), the second is the one
  // opened. With the full path alone, the accesses after the rename would reach the decoy.
  TIniFile ini(CatalogueFilePath(), kCatalogueOpenPath);
  WriteString(ini, "GLOBAL", "count", "1");
  fs::rename(root_ / "home", root_ / "moved");
  fs::create_directories(root_ / "home/work/config");
  // The decoy holds a different count, 9, so a read or a write that went to the wrong file shows
  // in the values below.
  writeFile(root_ / "home/work/config/config.ini", "[GLOBAL]\r\ncount=9\r\n");
  EXPECT_EQ(ini.ReadString("GLOBAL", "count", ""), "1");
  WriteString(ini, "GLOBAL", "count", "2");
  EXPECT_EQ(readFile(root_ / "moved/work/config/config.ini"), "[GLOBAL]\r\ncount=2\r\n");
  EXPECT_EQ(readFile(root_ / "home/work/config/config.ini"), "[GLOBAL]\r\ncount=9\r\n");
  // The reported name stays as it was given, although that path now leads to the decoy; it serves
  // for display, not for finding the file in use.
  EXPECT_EQ(ini.FileName(), (root_ / "home/work/config/config.ini").string());
}

// The result is the larger of the counter and the highest filed number plus one, with an
// unreadable counter taken as 0. Counter 1 with keys 0, 4 and 2 gives 5; counter 9 with key 3
// stays 9. Keys of both lists count, and there is no floor at zero: counter -9 with key -5 gives
// -4.
TEST_F(CatalogueTest, NextNumberReadsTheCounterButPassesEveryFiledNumber) {
  const struct {
    const char* name;
    std::string ini;  // empty: no file at all
    int expected;
  } cases[] = {
      {"no file", "", 0},
      {"no counter", "[GLOBAL]\r\n", 0},
      {"decimal", "[GLOBAL]\r\ncount=5\r\n", 5},
      {"0x prefix", "[GLOBAL]\r\ncount=0x1f\r\n", 31},
      {"0X prefix", "[GLOBAL]\r\ncount=0X10\r\n", 16},
      {"dollar prefix", "[GLOBAL]\r\ncount=$A\r\n", 10},
      {"bare 0x is not a number", "[GLOBAL]\r\ncount=0x\r\n", 0},
      {"not a number", "[GLOBAL]\r\ncount=abc\r\n", 0},
      {"negative", "[GLOBAL]\r\ncount=-3\r\n", -3},
      {"counter above filed numbers", "[GLOBAL]\r\ncount=9\r\n[CONFFILELIST]\r\n3=a\r\n", 9},
      {"counter below a filed number",
       "[GLOBAL]\r\ncount=1\r\n[CONFFILELIST]\r\n0=a\r\n4=b\r\n2=c\r\n", 5},
      {"no counter, filed numbers", "[CONFFILELIST]\r\n0=a\r\n1=b\r\n", 2},
      {"hand-written key 07", "[GLOBAL]\r\ncount=0\r\n[CONFFILELIST]\r\n07=a\r\n", 8},
      {"a longer key that is no integer", "[CONFFILELIST]\r\n5=a\r\n99999999999=b\r\n12=c\r\n", 13},
      {"number filed only as a title", "[GLOBAL]\r\ncount=1\r\n[CONFTITLELIST]\r\n6=t\r\n", 7},
      {"key that is not a number is skipped", "[GLOBAL]\r\ncount=2\r\n[CONFFILELIST]\r\nabc=x\r\n",
       2},
      {"negative counter below a negative key",
       "[GLOBAL]\r\ncount=-9\r\n[CONFFILELIST]\r\n-5=a\r\n", -4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the case with no file would read the catalogue of the case before it. It also
    // leaves that case without a config directory, which the numbering must bear.
    fs::remove_all("config");
    if (!c.ini.empty()) writeCatalogue(c.ini);
    TIniFile ini(CatalogueFilePath());
    EXPECT_EQ(NextConfigNumber(ini), c.expected);
  }
}

// Filing number n stores n + 1 as the counter, so INT_MAX (2147483647) cannot be filed. The first
// text reaches that limit through the counter; in the second the filed key is INT_MAX already, and
// the number after it does not fit an int.
TEST_F(CatalogueTest, NoNumberIsHandedOutWhenTheCounterWouldOverflow) {
  for (const char* text : {"[GLOBAL]\r\ncount=2147483647\r\n",
                           "[GLOBAL]\r\ncount=0\r\n[CONFFILELIST]\r\n2147483647=a\r\n"}) {
    SCOPED_TRACE(text);
    writeCatalogue(text);
    TIniFile ini(CatalogueFilePath());
    EXPECT_THROW(NextConfigNumber(ini), Exception);
    // AddConfig has to refuse by itself too, because a caller may bring a number that did not come
    // from NextConfigNumber. The file is then compared whole, to show that the refusal came before
    // any write.
    EXPECT_THROW(AddConfig(ini, {INT_MAX, "netconfig2147483647.txt", "t"}), Exception);
    EXPECT_EQ(readFile("config/config.ini"), text);
  }
}

// Key order means the order of the lines in the file list, not numeric order: 3, 7, 1, 5, 8. A key
// without a title line reads "none", while "5=" is present and gives an empty title. An empty file
// name, as in "8=", still makes a record.
TEST_F(CatalogueTest, LoadsInKeyOrderWithDefaultsOnlyForAbsentKeys) {
  writeCatalogue(
      "[GLOBAL]\r\ncount=9\r\n"
      "[CONFFILELIST]\r\n3=netconfig3.txt\r\n07=netconfig7.txt\r\n1=netconfig1.txt\r\n"
      "5=netconfig5.txt\r\n8=\r\n"
      "[CONFTITLELIST]\r\n3=" +
      kOffice + "\r\n07=" + kHome + "\r\n5=\r\n8=" + kHome + "\r\n");
  TIniFile ini(CatalogueFilePath());
  const std::vector<_NetConfig> configs = load(ini);
  // Fatal on purpose: the loop below indexes expected by the position in configs, so a longer list
  // would read past its end.
  ASSERT_EQ(configs.size(), 5u);
  const struct {
    int id;
    const char* fileName;
    std::string title;
  } expected[] = {
      {3, "netconfig3.txt", kOffice},
      {7, "netconfig7.txt", kHome},
      {1, "netconfig1.txt", "none"},
      {5, "netconfig5.txt", ""},
      {8, "", kHome},
  };
  for (size_t i = 0; i < configs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(configs[i].id, expected[i].id);
    EXPECT_EQ(configs[i].fileName, expected[i].fileName);
    EXPECT_EQ(configs[i].title, expected[i].title);
  }
}

TEST_F(CatalogueTest, LoadAndFindAgreeWithFirstMatchLookupsOnHandEditedLists) {
  // Duplicates, folded spellings and titles out of step with the files: every record reads what a
  // lookup of its key reads (the first of duplicates), and finding a number gives the first
  // record loaded under it.
  writeCatalogue(
      "[CONFFILELIST]\r\n1=a.txt\r\n2=b.txt\r\n007=c.txt\r\n2=dup.txt\r\n7=d.txt\r\n"
      "$10=e.txt\r\n-4=f.txt\r\n"
      "[CONFTITLELIST]\r\n1=one\r\n2=two\r\n7=seven\r\n2=second two\r\n007=oh-oh-seven\r\n"
      "$10=sixteen\r\n[conftitlelist]\r\n-4=hidden\r\n");
  // Titles are matched by the spelling of the key, ids by its value: 007 and 7 are both number 7
  // but have titles of their own. The second "2" line repeats b.txt, since a lookup of "2" stops
  // at the first. "$10" is hexadecimal, 16. The title of -4 stands in a second section of the same
  // name in other case, which lookups do not reach, so it reads "none".
  TIniFile ini(CatalogueFilePath());
  const std::vector<_NetConfig> configs = load(ini);
  const struct {
    int id;
    const char* fileName;
    const char* title;
  } expected[] = {
      {1, "a.txt", "one"},   {2, "b.txt", "two"},   {7, "c.txt", "oh-oh-seven"},
      {2, "b.txt", "two"},   {7, "d.txt", "seven"}, {16, "e.txt", "sixteen"},
      {-4, "f.txt", "none"},
  };
  ASSERT_EQ(configs.size(), std::size(expected));
  for (size_t i = 0; i < configs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(configs[i].id, expected[i].id);
    EXPECT_EQ(configs[i].fileName, expected[i].fileName);
    EXPECT_EQ(configs[i].title, expected[i].title);
  }
  // Numbers 2 and 7 have two records each, so these show that the first is taken. 0, 3 and 10 are
  // not filed and must give no record; 10 also shows that "$10" is not read as decimal.
  for (int id : {1, 2, 7, 16, -4, 0, 3, 10}) {
    SCOPED_TRACE(id);
    const std::optional<_NetConfig> found = FindConfig(ini, id);
    auto first = std::find_if(configs.begin(), configs.end(),
                              [id](const _NetConfig& c) { return c.id == id; });
    ASSERT_EQ(found.has_value(), first != configs.end());
    if (!found) continue;
    EXPECT_EQ(found->fileName, first->fileName);
    EXPECT_EQ(found->title, first->title);
  }
}

TEST_F(CatalogueTest, ListsOfPlainAscendingNumbersReadAsLookupsRead) {
  // Captures file plain numbers in ascending order, and a walk of such lists merges them by
  // number; its records must be what the lookups give (which never take that way), also when a
  // title is missing, extra, or the titles come first, and at once when a list is not such a one.
  const struct {
    const char* name;
    std::string ini;
    std::vector<std::string> titles;  // of the records, in file order
  } cases[] = {
      {"in step",
       "[CONFFILELIST]\r\n0=a\r\n1=b\r\n[CONFTITLELIST]\r\n0=zero\r\n1=one\r\n",
       {"zero", "one"}},
      {"titles missing and extra",
       "[CONFFILELIST]\r\n-4=a\r\n1=b\r\n5=c\r\n9=d\r\n"
       "[CONFTITLELIST]\r\n-5=x\r\n1=one\r\n3=three\r\n9=nine\r\n12=y\r\n",
       {"none", "one", "none", "nine"}},
      {"titles first",
       "[CONFTITLELIST]\r\n2=two\r\n[CONFFILELIST]\r\n1=a\r\n2=b\r\n",
       {"none", "two"}},
      {"no titles", "[CONFFILELIST]\r\n1=a\r\n2=b\r\n", {"none", "none"}},
      {"titles not ascending",
       "[CONFFILELIST]\r\n1=a\r\n2=b\r\n[CONFTITLELIST]\r\n2=two\r\n1=one\r\n",
       {"one", "two"}},
      {"a title spelled otherwise",
       "[CONFFILELIST]\r\n1=a\r\n2=b\r\n[CONFTITLELIST]\r\n01=one\r\n2=two\r\n",
       {"none", "two"}},
      {"files not ascending",
       "[CONFFILELIST]\r\n2=b\r\n1=a\r\n[CONFTITLELIST]\r\n1=one\r\n2=two\r\n",
       {"two", "one"}},
      {"a title key that is not a number",
       "[CONFFILELIST]\r\n1=a\r\n[CONFTITLELIST]\r\nx=?\r\n1=one\r\n",
       {"one"}},
  };
  // In each case the loaded titles are checked against literals and then against FindConfig. The
  // numbers within a case are distinct, so the record found for an id must be the very one loaded
  // at that position.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeCatalogue(c.ini);
    TIniFile ini(CatalogueFilePath());
    const std::vector<_NetConfig> configs = load(ini);
    ASSERT_EQ(configs.size(), c.titles.size());
    for (size_t i = 0; i < configs.size(); ++i) {
      EXPECT_EQ(configs[i].title, c.titles[i]) << i;
      const std::optional<_NetConfig> found = FindConfig(ini, configs[i].id);
      ASSERT_TRUE(found.has_value()) << i;
      EXPECT_EQ(found->fileName, configs[i].fileName) << i;
      EXPECT_EQ(found->title, configs[i].title) << i;
      // Without the title the lookup stops after the file list, with the same file.
      const std::optional<_NetConfig> file = FindConfig(ini, configs[i].id, false);
      ASSERT_TRUE(file.has_value()) << i;
      EXPECT_EQ(file->fileName, configs[i].fileName) << i;
      EXPECT_EQ(file->title, "") << i;
    }
  }
}

TEST_F(CatalogueTest, AWalksViewsLastAsLongAsItsSnapshot) {
  // Titles out of step with the files are looked up; their views must point into the snapshot,
  // not into something the next lookup reuses.
  writeCatalogue(
      "[CONFFILELIST]\r\n1=a.txt\r\n2=b.txt\r\n3=c.txt\r\n4=d.txt\r\n"
      "[CONFTITLELIST]\r\n4=four\r\n3=three\r\n2=two\r\n1=one\r\n");
  TIniFile ini(CatalogueFilePath());
  // Holding this pointer keeps the document alive, and the views gathered below refer to its text.
  // They may not be used after it is released.
  const std::shared_ptr<const IniDocument> snapshot = ini.Snapshot();
  std::vector<ConfigView> views;
  WalkCatalogue(*snapshot, [&views](const ConfigView& view) { views.push_back(view); });
  // Loading between the walk and the comparison makes further lookups, so a view into a reused
  // buffer would have changed by the time it is read.
  const std::vector<_NetConfig> loaded = load(ini);
  ASSERT_EQ(views.size(), loaded.size());
  for (size_t i = 0; i < views.size(); ++i) {
    EXPECT_EQ(views[i].id, loaded[i].id);
    EXPECT_EQ(views[i].fileName, loaded[i].fileName);
    EXPECT_EQ(views[i].title, loaded[i].title);
  }
  // Ties the result to a known title; the loop alone would pass if the walk and the load were
  // wrong in the same way.
  EXPECT_EQ(loaded[0].title, "one");
}

TEST_F(CatalogueTest, FindingFailsOnAKeyThatIsNotANumberWhereverItStands) {
  // As a load does: the bad key after the wanted one still fails the lookup.
  writeCatalogue("[CONFFILELIST]\r\n0=a\r\n2=c\r\nabc=b\r\n");
  TIniFile ini(CatalogueFilePath());
  try {
    FindConfig(ini, 0);
    FAIL() << "no EConvertError";
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'abc' is not a valid integer value");
  }
}

TEST_F(CatalogueTest, KeyThatIsNotANumberStopsLoadingWithConversionError) {
  writeCatalogue("[CONFFILELIST]\r\n0=a\r\nabc=b\r\n2=c\r\n");
  TIniFile ini(CatalogueFilePath());
  // Declared outside the try block, so the ids delivered before the exception can still be
  // examined.
  std::vector<int> seen;
  try {
    LoadCatalogue(ini, [&](std::unique_ptr<_NetConfig> c) { seen.push_back(c->id); });
    FAIL() << "no EConvertError";
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'abc' is not a valid integer value");
  }
  // Records are handed over as they are read: 0 has reached the callback before "abc" throws, and
  // 2 is not reached. A caller must therefore expect a partial list when a load fails.
  EXPECT_EQ(seen, std::vector<int>{0});
}

TEST_F(CatalogueTest, AddFilesCounterThenEntriesAndRemoveLeavesCounter) {
  fs::create_directory("config");
  TIniFile ini(CatalogueFilePath());
  AddConfig(ini, {0, "netconfig0.txt", kOffice});
  AddConfig(ini, {1, "netconfig1.txt", kHome});
  // Compared as a whole file to pin the order of the sections as well as the values. The counter
  // is the last filed number plus one: filing 0 stores 1, then filing 1 stores 2.
  EXPECT_EQ(readFile("config/config.ini"),
            "[GLOBAL]\r\ncount=2\r\n"
            "[CONFFILELIST]\r\n0=netconfig0.txt\r\n1=netconfig1.txt\r\n"
            "[CONFTITLELIST]\r\n0=" +
                kOffice + "\r\n1=" + kHome + "\r\n");

  RemoveConfig(ini, {1, "netconfig1.txt", kHome});
  // Removing a number that was not filed changes nothing and does not throw. The count stays 2
  // after both removals, so the freed number 1 is not handed out again.
  RemoveConfig(ini, {4, "absent", "absent"});
  EXPECT_EQ(readFile("config/config.ini"),
            "[GLOBAL]\r\ncount=2\r\n[CONFFILELIST]\r\n0=netconfig0.txt\r\n"
            "[CONFTITLELIST]\r\n0=" +
                kOffice + "\r\n");
}

// A line break would split the title's entry across two lines of the INI file. The check has to
// come before the counter is written, or the count would already have gone from 3 to 4 with no
// configuration filed under 3.
TEST_F(CatalogueTest, LineBreakInTitleIsRefusedBeforeAnyWrite) {
  const std::string before = "[GLOBAL]\r\ncount=3\r\n";
  for (const char* title : {"two\nlines", "two\rlines"}) {
    SCOPED_TRACE(title);
    writeCatalogue(before);
    TIniFile ini(CatalogueFilePath());
    EXPECT_THROW(AddConfig(ini, {3, "netconfig3.txt", title}), Exception);
    EXPECT_EQ(readFile("config/config.ini"), before);
  }
}

}  // namespace
