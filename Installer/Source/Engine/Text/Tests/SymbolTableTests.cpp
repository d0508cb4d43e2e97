#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Corvane/Sys/Module.h"
#include "Engine/LineTools.h"
#include "Engine/SymbolTable.h"
#include "TestSupport/TempDir.h"

namespace {

struct ExpandRow {
  const char* text;
  const char* base;          // SymbolTable, InstallerProductDefs, Symbols, WebDialog
  const char* localization;  // the three localization tables
  const char* productData;
};

// A defined as "x", Q defined as "{A}", E (the empty name) as "empty".
const ExpandRow kExpandRows[] = {
    {"{A} and {B}", "x and {B}", "x and <B>", "x and "},
    {"{Q}", "{A}", "{A}", "{A}"},
    {"{{A}}", "{{A}}", "<{A>}", "}"},
    {"before {A", "before {A", "before {A", "before {A"},
    {"{A} then {open", "x then {open", "x then {open", "x then {open"},
    {"} {A}", "} x", "} x", "} x"},
    {"a}b{A}", "a}bx", "a}bx", "a}bx"},
    {"{}", "empty", "empty", "empty"},
    {"{A}{A}{B}", "xx{B}", "xx<B>", "xx"},
    {"no references", "no references", "no references", "no references"},
    {"", "", "", ""},
    {"{DisplayProductName}", "{DisplayProductName}", "<DisplayProductName>", "Corvane Updater"},
    {"{a}", "{a}", "<a>", ""},  // names are case-sensitive
};

struct TableClass {
  const char* name;
  std::function<std::unique_ptr<SymbolTable>()> make;
  const char* ExpandRow::*expected;
};
// Test logs show the case by its name, not as bytes.
void PrintTo(const TableClass& c, std::ostream* os) { *os << c.name; }

const TableClass kClasses[] = {
    {"SymbolTable", [] { return std::make_unique<SymbolTable>(); }, &ExpandRow::base},
    {"LocalizationTable", [] { return std::make_unique<LocalizationTable>(); }, &ExpandRow::localization},
    {"InstallerLocalization", [] { return std::make_unique<InstallerLocalization>(); }, &ExpandRow::localization},
    {"PageLocalization", [] { return std::make_unique<PageLocalization>(); }, &ExpandRow::localization},
    {"PageVisuals", [] { return std::make_unique<PageVisuals>(); }, &ExpandRow::localization},
    {"InstallerProductData", [] { return std::make_unique<InstallerProductData>(); }, &ExpandRow::productData},
    {"InstallerProductDefs", [] { return std::make_unique<InstallerProductDefs>(); }, &ExpandRow::base},
    {"Symbols", [] { return std::make_unique<Symbols>(); }, &ExpandRow::base},
    {"WebDialog", [] { return std::make_unique<WebDialog>(); }, &ExpandRow::base},
};

class SymbolTableExpand : public testing::TestWithParam<TableClass> {};

TEST_P(SymbolTableExpand, TableOfReferences) {
  std::unique_ptr<SymbolTable> table = GetParam().make();
  table->SetLoaded("A", "x");
  table->Set("Q", "{A}");
  table->Set("", "empty");
  for (const ExpandRow& row : kExpandRows) {
    EXPECT_EQ(table->Expand(row.text), row.*GetParam().expected) << "text: " << row.text;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryClass, SymbolTableExpand, testing::ValuesIn(kClasses),
                         [](const testing::TestParamInfo<TableClass>& info) { return info.param.name; });

TEST(SymbolTable, ValuesAreNeverScannedAgain) {
  SymbolTable table;
  table.Set("A", "{B}");
  table.Set("B", "b");
  table.Set("L", "{");
  table.Set("R", "}");
  EXPECT_EQ(table.Expand("{A}{B}"), "{B}b");
  // A "{" produced by a value does not pair with a later "}".
  EXPECT_EQ(table.Expand("{L}B}"), "{B}");
  EXPECT_EQ(table.Expand("{L}{R}"), "{}");
}

TEST(SymbolTable, ManyReferencesInOneText) {
  SymbolTable table;
  table.Set("N", "n");
  std::string text, expected;
  for (int i = 0; i < 20000; ++i) {
    text += "{N}.";
    expected += "n.";
  }
  EXPECT_EQ(table.Expand(text), expected);
}

TEST(SymbolTable, RestoreLoadedDropsWhatSetMade) {
  Symbols table;
  table.SetLoaded("Loaded", "original");
  table.Set("Made", "by the script");
  table.Set("Loaded", "changed");
  EXPECT_EQ(table.Expand("{Loaded} {Made}"), "changed by the script");
  table.RestoreLoaded();
  EXPECT_FALSE(table.IsDefined("Made"));
  EXPECT_EQ(table.Expand("{Loaded} {Made}"), "original {Made}");
  table.Clear();
  EXPECT_FALSE(table.IsDefined("Loaded"));
  table.RestoreLoaded();
  EXPECT_FALSE(table.IsDefined("Loaded"));
}

TEST(SymbolTable, NamesCompareByteForByte) {
  SymbolTable table;
  table.Set("Name", "1");
  table.Set("name", "2");
  table.Set("N\xC3\xA4me", "3");
  EXPECT_EQ(table.Expand("{Name}{name}{N\xC3\xA4me}{NAME}"), "123{NAME}");
  EXPECT_EQ(table.Current().Size(), 3u);
}

TEST(SymbolTable, IterationFollowsInsertionWhateverTheHashes) {
  SymbolTable a, b;
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) names.push_back("k" + std::to_string(i * 7919 % 1000));
  for (const auto& n : names) a.Set(n, n);
  for (const auto& n : names) b.Set(n, n);
  ASSERT_EQ(a.Current().Size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(a.Current().Entries()[i].name, names[i]);
    EXPECT_EQ(b.Current().Entries()[i].name, names[i]);
  }
}

TEST(SymbolTable, TakesAUseOfItsModuleForItsLifetime) {
  uint16_t id = 0;
  auto uses = [&] {
    return Corvane::Using::FindId("SymbolTable", &id) ? Corvane::Using::Global().Record(id)->useCount : -1;
  };
  InstallerLocalization::Instance();  // keeps the module alive across the test
  const int32_t before = uses();
  {
    SymbolTable t;
    EXPECT_EQ(uses(), before + 1);
  }
  EXPECT_EQ(uses(), before);
}

// --- ReadTable ---------------------------------------------------------------

InstallerStatus Read(SymbolTable& table, const std::string& block) {
  LineReader reader;
  reader.AttachCopy(block);
  return table.ReadTable(reader);
}

TEST(SymbolTable, ReadTableBlock) {
  SymbolTable table;
  const InstallerStatus status = Read(table,
                                      "  Name   two words  \r\n"
                                      "# a comment line\r\n"
                                      "#Hidden value\n"
                                      "\r\n"
                                      "   \t  \n"
                                      "Bare\n"
                                      "Tabbed\t\tvalue\twith tab\r"
                                      "Last value without line end");
  EXPECT_EQ(status, InstallerStatus::Success());
  EXPECT_EQ(*table.Lookup("Name"), "two words  ");
  EXPECT_EQ(*table.Lookup("Bare"), "");
  EXPECT_EQ(*table.Lookup("Tabbed"), "value\twith tab");
  EXPECT_EQ(*table.Lookup("Last"), "value without line end");
  EXPECT_FALSE(table.IsDefined("#"));
  EXPECT_FALSE(table.IsDefined("#Hidden"));
  EXPECT_FALSE(table.IsDefined("#a"));
  EXPECT_EQ(table.Current().Size(), 4u);
  EXPECT_EQ(table.Loaded().Size(), 4u);
}

TEST(SymbolTable, RepeatedNameKeepsFirstValueAndWarnsQuotingIt) {
  SymbolTable table;
  const InstallerStatus status = Read(table, "Key first\nOther x\nKey second\nOther y\n");
  EXPECT_EQ(*table.Lookup("Key"), "first");
  EXPECT_EQ(*table.Lookup("Other"), "x");
  // The last warning wins.
  EXPECT_EQ(status, InstallerStatus::Warning(
                        "A symbol table contains multiple entries with the key \"Other\". (SymbolTable::ReadTable)"));
}

TEST(SymbolTable, ASecondFileIntoTheSameTableKeepsEarlierValues) {
  InstallerProductData table;
  EXPECT_EQ(Read(table, "DisplayProductName Velmora II\n"), InstallerStatus::Success());
  const InstallerStatus status = Read(table, "DisplayProductName Other\nNew yes\n");
  EXPECT_EQ(status.GetSeverity(), InstallerStatus::kWarning);
  EXPECT_NE(status.GetMessage().find("\"DisplayProductName\""), std::string::npos);
  EXPECT_EQ(table.Expand("{DisplayProductName}/{New}"), "Velmora II/yes");
}

// --- WriteEntries --------------------------------------------------------------

TEST(SymbolTable, EntryLinesAgainstGolden) {
  struct Row {
    std::string name, value, line;
  };
  const std::string name60(60, 'n');
  const std::string name49(49, 'm');
  const std::string name48(48, 'k');
  const Row rows[] = {
      {"Short", "value", "Short" + std::string(44, ' ') + " value"},
      {name48, "v", name48 + "  v"},
      {name49, "v", name49 + " v"},
      {name60, "v", name60 + " v"},
      {"Esc\"&", "<a href=\"x\">Tom's & Jerry's</a>",
       "Esc&quot;&amp;" + std::string(35, ' ') + " &lt;a href=&quot;x&quot;&gt;Tom's &amp; Jerry's&lt;/a&gt;"},
      {"Empty", "", "Empty" + std::string(44, ' ') + " "},
  };
  for (const Row& r : rows) EXPECT_EQ(SymbolTable::FormatEntryLine(r.name, r.value), r.line) << r.name;
}

TEST(SymbolTable, WriteEntriesToAFile) {
  TestSupport::TempDir dir;
  const std::string path = dir.Join("entries.txt");
  SymbolTable table;
  table.Set("First", "1");
  table.Set(std::string(60, 'L'), "long & <name>");
  table.Set("Third", std::string(5000, 'v'));  // longer than any formatted text
  {
    LineWriter writer;
    ASSERT_EQ(writer.Create(path), InstallerStatus::Success());
    EXPECT_EQ(table.WriteEntries(writer), InstallerStatus::Success());
    EXPECT_EQ(writer.Close(), InstallerStatus::Success());
  }
  const std::string expected = "First" + std::string(44, ' ') + " 1\r\n" + std::string(60, 'L') +
                               " long &amp; &lt;name&gt;\r\n" + "Third" + std::string(44, ' ') + " " +
                               std::string(5000, 'v') + "\r\n";
  EXPECT_EQ(dir.ReadFile("entries.txt"), expected);
}

// What WriteEntries writes, ReadTable reads back (names and values without
// characters that need escaping or leading blanks).
TEST(SymbolTable, WrittenEntriesReadBack) {
  TestSupport::TempDir dir;
  SymbolTable table;
  table.Set("Alpha", "one two  ");
  table.Set("Beta", "");
  table.Set(std::string(70, 'G'), "g");
  {
    LineWriter writer;
    ASSERT_EQ(writer.Create(dir.Join("t.txt")), InstallerStatus::Success());
    ASSERT_EQ(table.WriteEntries(writer), InstallerStatus::Success());
  }
  SymbolTable back;
  EXPECT_EQ(Read(back, dir.ReadFile("t.txt")), InstallerStatus::Success());
  ASSERT_EQ(back.Current().Size(), 3u);
  EXPECT_EQ(*back.Lookup("Alpha"), "one two  ");
  EXPECT_EQ(*back.Lookup("Beta"), "");
  EXPECT_EQ(*back.Lookup(std::string(70, 'G')), "g");
}

TEST(SymbolTable, ProductTitle) {
  InstallerProductData& data = InstallerProductData::Instance();
  data.Clear();
  EXPECT_EQ(GetProductTitle(), "Corvane Updater");
  data.SetLoaded("DisplayProductName", "Velmora II");
  EXPECT_EQ(GetProductTitle(), "Velmora II");
  data.Set("OverrideTitle", "Velmora II: {Edition}");
  EXPECT_EQ(GetProductTitle(), "Velmora II: {Edition}");
  data.Set("OverrideTitle", "");
  EXPECT_EQ(GetProductTitle(), "");
  data.Clear();
}

TEST(SymbolTable, ProcessWideTablesAreOneObjectEach) {
  EXPECT_EQ(&InstallerLocalization::Instance(), &InstallerLocalization::Instance());
  std::vector<const SymbolTable*> all = {&InstallerLocalization::Instance(),
                                         &PageLocalization::Instance(),
                                         &PageVisuals::Instance(),
                                         &InstallerProductData::Instance(),
                                         &InstallerProductDefs::Instance(),
                                         &Symbols::Instance(),
                                         &WebDialog::Instance()};
  for (size_t i = 0; i < all.size(); ++i)
    for (size_t j = i + 1; j < all.size(); ++j) EXPECT_NE(all[i], all[j]);
  EXPECT_EQ(PageVisuals::Instance().Expand("{Width}"), "<Width>");
  EXPECT_EQ(Symbols::Instance().Expand("{Width}"), "{Width}");
}

}  // namespace
