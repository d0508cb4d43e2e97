// The symbol-table data files read from archives, from disk and from
// memory, through the XML parser base.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Corvane/Sys/File.h"
#include "Engine/SymbolTable.h"
#include "Engine/SymbolTableParser.h"
#include "Engine/TQXArchive.h"
#include "TestSupport/FileLayers/FileLayers.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/Tqx/TqxBuilder.h"

namespace {

std::string Document(const std::string& root, const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<" + root + ">\n" + body + "</" + root + ">\n";
}

// A table block of `lines` lines "NameN value N" padded to about `bytes`.
std::string LargeBody(size_t bytes) {
  std::string body;
  // Stops after the line that reaches the limit, so the body may be longer than asked by part of a
  // line.
  for (size_t i = 0; body.size() < bytes; ++i)
    body += "Name" + std::to_string(i) + " value " + std::to_string(i) + "\n";
  return body;
}

// Gives each test a scratch "C:\" drive and an archive object. The localization and product tables
// are process-wide singletons, so what a test puts in them has to be removed again before the next
// one runs.
class DataFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // The expected messages are compared word for word, and these are the texts their {Name} parts
    // turn into: "{ContactTechSupport}" becomes "Call support.".
    InstallerLocalization& texts = InstallerLocalization::Instance();
    texts.Clear();
    texts.SetLoaded("ContactTechSupport", "Call support.");
    texts.SetLoaded("Error%dOpening%sInArchive%s", "Error %d opening %s in %s.");
    texts.SetLoaded("CouldntOpenFile%s", "Could not open %s.");
    texts.SetLoaded("Error%dGettingSizeOf%s", "Error %d getting the size of %s.");
    texts.SetLoaded("MediaError%dReading%sonDisk%s", "Media error %d reading %s on %s.");
  }
  void TearDown() override {
    InstallerLocalization::Instance().Clear();
    // InstallerFileFoundInTheLocaleFolderFirst sets a product code, which would change where later
    // tests look for files.
    InstallerProductDefs::Instance().Clear();
  }

  // Writes the files into "C:\data\test.tqx" and opens it.
  uint32_t OpenArchive(const std::vector<TestSupport::Tqx::BuildFile>& files) {
    TestSupport::WriteHostFile(root_.Host("data\\test.tqx"), TestSupport::Tqx::BuildArchive(files));
    // EXPECT, because ASSERT cannot be used in a function that returns a value. A failed open
    // marks the test as failed and still returns the handle.
    EXPECT_EQ(archive_.Open("C:\\data\\test.tqx", 1000, 0), InstallerStatus::Success());
    return archive_.GetHandle();
  }
  // Returns the path as the engine sees it, not the one on the host.
  std::string WriteDisk(const std::string& name, const std::string& contents) {
    TestSupport::WriteHostFile(root_.Host("disk\\" + name), contents);
    return "C:\\disk\\" + name;
  }

  // Members are destroyed in reverse order, so the archive goes first, while the folder with its
  // file still exists.
  TestSupport::ScopedDataRoot root_;
  TQXArchive archive_;
};

// One table of data files, each read from an archive and from disk.
TEST_F(DataFileTest, FilesRootsAndFaults) {
  struct Row {
    const char* label;
    std::string file;
    std::string contents;
    std::string root;  // expected root element
    InstallerStatus::Severity severity;
    std::string message;  // expected text ("" for none)
    std::vector<std::pair<std::string, std::string>> entries;
    size_t size = SIZE_MAX;  // expected table size (SIZE_MAX: entries.size())
  };
  // Put before a document that also has CR LF line ends; neither may show up in a name or value.
  const std::string bom = "\xEF\xBB\xBF";
  // With a wrong root or a nested element both StartElement and EndElement fail, and the later
  // message is the one expected. Nested tags do not split the block: "A 1<b>B 2</b>" is gathered
  // as "A 1B 2", so A gets the value "1B 2". Of a repeated name the first value stays. White space
  // after a value is part of it, as in "Tschüss  ". The external entity is not loaded and adds
  // nothing, which leaves A empty.
  const std::vector<Row> rows = {
      {"localization",
       "Localization.xml",
       Document("localization", "Hello Hallo\n# note\nBye   Tschüss  \n"),
       "localization",
       InstallerStatus::kSuccess,
       "",
       {{"Hello", "Hallo"}, {"Bye", "Tschüss  "}}},
      {"variant",
       "ProductVariant.xml",
       Document("product_data", "ProductName Game\n"),
       "product_data",
       InstallerStatus::kSuccess,
       "",
       {{"ProductName", "Game"}}},
      {"product data",
       "ProductData.xml",
       bom + Document("product_data", "SuggestedRAM 2048\r\nAutostartInstall\r\n"),
       "product_data",
       InstallerStatus::kSuccess,
       "",
       {{"SuggestedRAM", "2048"}, {"AutostartInstall", ""}}},
      {"page texts",
       "PageLocalization.xml",
       Document("localization", "Title &lt;b&gt;&amp;\n"),
       "localization",
       InstallerStatus::kSuccess,
       "",
       {{"Title", "<b>&"}}},
      {"page visuals",
       "PageVisuals.xml",
       Document("metrics", "Width 640\nHeight 480\n"),
       "metrics",
       InstallerStatus::kSuccess,
       "",
       {{"Width", "640"}, {"Height", "480"}}},
      {"wrong root",
       "PageVisuals.xml",
       Document("metrics", "Width 640\n"),
       "localization",
       InstallerStatus::kError,
       "Unknown element \"metrics\"! (SymbolTableParser::EndElement)",
       {}},
      {"nested element",
       "Localization.xml",
       "<localization>A 1<b>B 2</b></localization>",
       "localization",
       InstallerStatus::kError,
       "Unknown element \"b\"! (SymbolTableParser::EndElement)",
       {{"A", "1B 2"}}},
      {"repeated name",
       "Localization.xml",
       Document("localization", "X one\nX two\n"),
       "localization",
       InstallerStatus::kWarning,
       "A symbol table contains multiple entries with the key \"X\". (SymbolTable::ReadTable)",
       {{"X", "one"}}},
      {"empty file",
       "Localization.xml",
       "",
       "localization",
       InstallerStatus::kError,
       "Expat: no element found at line 1 of \"NAME\". Call support. (XMLParser::InternalLoad)",
       {}},
      {"unclosed",
       "Localization.xml",
       "<localization>\nA 1\n",
       "localization",
       InstallerStatus::kError,
       "Expat: no element found at line 3 of \"NAME\". Call support. (XMLParser::InternalLoad)",
       {{}},
       0},
      {"text outside the root",
       "Localization.xml",
       "<?xml version=\"1.0\"?>\n\n  <localization>K v</localization>\n",
       "localization",
       InstallerStatus::kSuccess,
       "",
       {{"K", "v"}}},
      {"external entity",
       "Localization.xml",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE localization [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>\n"
       "<localization>A &x;\n</localization>",
       "localization",
       InstallerStatus::kSuccess,
       "",
       {{"A", ""}}},
  };
  for (const Row& row : rows) {
    for (int source = 0; source < 2; ++source) {
      SCOPED_TRACE(std::string(row.label) + (source == 0 ? " (archive)" : " (disk)"));
      LocalizationTable table;
      table.SetLoaded("Old", "kept unless replaced");
      // Table and parser are new in each round: the parser keeps its status between loads from
      // disk, so one failing row would fail those after it.
      SymbolTableParser parser(table, row.root, true);
      InstallerStatus status;
      std::string name;
      if (source == 0) {
        // The archive may still be open from the row before, and OpenArchive writes the same file
        // again.
        archive_.Close();
        const uint32_t archive = OpenArchive({{"InstallCD\\Unpack\\" + row.file, row.contents}});
        // The load gets the bare file name and finds the folder itself, but messages show the full
        // path inside the archive.
        name = "InstallCD\\Unpack\\" + row.file;
        status = parser.LoadInstallerXML(archive, row.file, 0);
      } else {
        name = WriteDisk(row.file, row.contents);
        status = parser.LoadXMLFromFile(name);
      }
      EXPECT_EQ(status.GetSeverity(), row.severity) << status;
      std::string expected = row.message;
      // The message depends on the source: for the empty file on disk, NAME becomes
      // "C:\disk\Localization.xml".
      if (const size_t at = expected.find("NAME"); at != std::string::npos) expected.replace(at, 4, name);
      if (!expected.empty()) {
        EXPECT_EQ(status.GetMessage(), expected);
      }
      const size_t size = row.size == SIZE_MAX ? row.entries.size() : row.size;
      // The size shows entries that should not be there, which the lookups below would miss.
      EXPECT_EQ(table.Current().Size(), size);
      for (const auto& [key, value] : row.entries) {
        // The "unclosed" row's {{}} is one pair of empty strings, not an empty list, so there is
        // nothing to look up.
        if (key.empty()) continue;
        // ASSERT, since the next line dereferences the result.
        ASSERT_NE(table.Lookup(key), nullptr) << key;
        EXPECT_EQ(*table.Lookup(key), value);
      }
      EXPECT_FALSE(table.IsDefined("Old"));  // replace cleared it at Begin
    }
  }
}

// The load returns just the message of EndElement, so the one of StartElement has to be caught on
// its way.
TEST_F(DataFileTest, WrongRootReportsBothElements) {
  LocalizationTable table;
  table.SetLoaded("Old", "x");
  SymbolTableParser parser(table, "localization", false);
  struct Recorder : SymbolTableParser {
    using SymbolTableParser::SymbolTableParser;
    std::vector<std::string> seen;
    InstallerStatus StartElement(const XML_Char* name, const XML_Char** attributes) override {
      // Keeps the status of the real handler before the parser base merges it with later ones.
      InstallerStatus s = SymbolTableParser::StartElement(name, attributes);
      seen.push_back(s.GetMessage());
      return s;
    }
  } recorder(table, "localization", false);
  const std::string text = Document("metrics", "Width 640\n");
  EXPECT_EQ(recorder.LoadXMLFromMemory(text.data(), text.size()).GetSeverity(), InstallerStatus::kError);
  // The root is the document's one element.
  ASSERT_EQ(recorder.seen.size(), 1u);
  EXPECT_EQ(recorder.seen[0], "Unknown element \"metrics\"! (SymbolTableParser::StartElement)");
  EXPECT_EQ(table.Current().Size(), 1u);  // untouched without the replace flag
  EXPECT_TRUE(table.IsDefined("Old"));
}

// Files read in chunks of 131072 bytes: the counting layer sees one read
// per chunk, the last chunk marked final.
TEST_F(DataFileTest, ChunksOfLargeFiles) {
  const struct {
    // 300 * 1024 is 307200, two chunks and 45056 bytes. One byte over a chunk costs a second read,
    // while an exact multiple such as 262144 needs no extra, empty read because its last full
    // chunk is already marked final.
    size_t size;
    uint32_t reads;
  } rows[] = {{300 * 1024, 3}, {131072, 1}, {131073, 2}, {262144, 2}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.size);
    // The 256 bytes leave room for the 70 bytes around the body and for its last line, which may
    // run over.
    std::string body = LargeBody(row.size - 256);
    std::string text = Document("localization", body);
    // Pad with white space inside the root to the exact size.
    ASSERT_LT(text.size(), row.size);
    // The spaces go in front of the closing tag, after the last line break, so they form a blank
    // line and add no entry.
    text.insert(text.size() - std::string("</localization>\n").size(), row.size - text.size(), ' ');
    ASSERT_EQ(text.size(), row.size);
    const std::string path = WriteDisk("Large.xml", text);
    LocalizationTable table;
    SymbolTableParser parser(table, "localization", true);
    InstallerStatus status;
    uint32_t reads = 0;
    {
      // Lives for the load alone, so writing the file is not counted.
      TestSupport::CountingFileLayer counts;
      status = parser.LoadXMLFromFile(path);
      // Both kinds of read count, so the test does not depend on which one the library uses.
      reads = counts.Calls(Corvane::kFileOpRead) + counts.Calls(Corvane::kFileOpReadAt);
      EXPECT_EQ(counts.BytesRead(), row.size);
    }
    EXPECT_EQ(status, InstallerStatus::Success());
    EXPECT_EQ(reads, row.reads);
    EXPECT_TRUE(table.IsDefined("Name0"));
    // A line has at most 22 bytes at these sizes, so one entry per 40 bytes is a low limit that
    // still shows that all chunks reached the table.
    EXPECT_GT(table.Current().Size(), row.size / 40);
  }
}

TEST_F(DataFileTest, ShortReadIsAReadErrorNeverParsed) {
  // More than one chunk of 131072 bytes but less than two, so the second read is the last.
  const std::string path = WriteDisk("Localization.xml", Document("localization", LargeBody(200000)));
  LocalizationTable table;
  SymbolTableParser parser(table, "localization", true);
  InstallerStatus status;
  {
    // The archive library tries a failed read once more: the outer layer
    // fails the first attempt at the second chunk, the inner one the retry.
    TestSupport::FaultFileLayer inner;
    TestSupport::FaultFileLayer outer;
    // A read failed by the outer layer does not reach the inner one. The retry is therefore the
    // second read the inner layer sees, and both get the number 2.
    outer.FailNthRead(2);
    inner.FailNthRead(2);
    status = parser.LoadXMLFromFile(path);
  }
  // The error number is 0 because InternalLoad passes a fixed 0, not the code of the failed read.
  EXPECT_EQ(status, InstallerStatus::Error("Media error 0 reading C:\\disk\\Localization.xml on C:\\. Call support. "
                                           "(XMLParser::InternalLoad)"));
  // The first chunk was parsed, but the root element never ended: nothing
  // reached the table.
  EXPECT_EQ(table.Current().Size(), 0u);
}

// Both parsers would clear the table in Begin, so the old entry shows whether a load got that far.
TEST_F(DataFileTest, OptionalFileTheLookupCannotFind) {
  const uint32_t archive = OpenArchive({{"InstallCD\\Unpack\\Localization.xml", Document("localization", "A 1\n")}});
  LocalizationTable table;
  table.SetLoaded("Old", "x");
  SymbolTableParser optional(table, "metrics", true);
  // With the flag at 1 a file that is not found counts as success, and nothing is opened.
  EXPECT_EQ(optional.LoadInstallerXML(archive, "PageVisuals.xml", 1), InstallerStatus::Success());
  EXPECT_TRUE(table.IsDefined("Old"));  // Begin never ran
  SymbolTableParser required(table, "metrics", true);
  // With the flag at 0 the bare name is opened after all, which yields the error with the name in
  // it.
  const InstallerStatus status = required.LoadInstallerXML(archive, "PageVisuals.xml", 0);
  EXPECT_EQ(status, InstallerStatus::Error("Error 2 opening PageVisuals.xml in C:\\data\\test.tqx. Call support. "
                                           "(TQXFile::OpenFromArchive)"));
  EXPECT_TRUE(table.IsDefined("Old"));
}

TEST_F(DataFileTest, InstallerFileFoundInTheLocaleFolderFirst) {
  InstallerProductDefs::Instance().SetLoaded("ProductCode", "GAME");
  // Both files define the same name, so its value tells which of them was read.
  const uint32_t archive = OpenArchive({
      {"InstallCD\\GAME\\Localization.xml", Document("localization", "Where base\n")},
      {"InstallCD\\GAME\\Global\\Unpack\\Localization.xml", Document("localization", "Where global\n")},
  });
  LocalizationTable table;
  SymbolTableParser parser(table, "localization", true);
  EXPECT_EQ(parser.LoadInstallerXML(archive, "Localization.xml", 0), InstallerStatus::Success());
  EXPECT_EQ(*table.Lookup("Where"), "global");
}

TEST_F(DataFileTest, DiskFailures) {
  LocalizationTable table;
  SymbolTableParser parser(table, "localization", true);
  // The path is given with "/" but appears with "\" in the message.
  EXPECT_EQ(parser.LoadXMLFromFile("C:/disk/missing.xml"),
            InstallerStatus::Error("Could not open C:\\disk\\missing.xml. Call support. (InstallerFile::Open)"));
  // The failure stays in the parser: a second load with it does not parse.
  const std::string path = WriteDisk("Localization.xml", Document("localization", "A 1\n"));
  // The file is there and opens, but the status kept from the first load is still an error, and
  // LoadXMLFromFile returns before parsing.
  EXPECT_EQ(parser.LoadXMLFromFile(path).GetSeverity(), InstallerStatus::kError);
  EXPECT_FALSE(table.IsDefined("A"));
}

TEST_F(DataFileTest, MemoryBlocks) {
  LocalizationTable table;
  SymbolTableParser parser(table, "localization", false);
  const std::string text = Document("localization", "A 1\nB 2\n");
  EXPECT_EQ(parser.LoadXMLFromMemory(text.data(), text.size()), InstallerStatus::Success());
  EXPECT_EQ(*table.Lookup("B"), "2");
  // A new parser, so the status checked below comes from this load alone.
  SymbolTableParser broken(table, "localization", false);
  const std::string bad = "<localization>\n<a></b>";
  EXPECT_EQ(broken.LoadXMLFromMemory(bad.data(), bad.size()),
            InstallerStatus::Error("Expat: mismatched tag at line 2. Call support. (XMLParser::LoadXMLFromMemory)"));
}

// Nested entities that would expand to gigabytes: Expat's amplification
// limit stops the parse long before.
TEST_F(DataFileTest, BillionLaughsFails) {
  std::string text =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE localization [\n<!ENTITY a0 \"lollollollollollollollollol\">\n";
  for (int i = 1; i < 10; ++i) {
    text += "<!ENTITY a" + std::to_string(i) + " \"";
    // Every level holds ten references to the one below, so a9 stands for 10^9 copies of a0.
    for (int j = 0; j < 10; ++j) text += "&a" + std::to_string(i - 1) + ";";
    text += "\">\n";
  }
  text += "]>\n<localization>Laugh &a9;\n</localization>\n";
  const std::string path = WriteDisk("Localization.xml", text);
  LocalizationTable table;
  SymbolTableParser parser(table, "localization", true);
  const InstallerStatus status = parser.LoadXMLFromFile(path);
  EXPECT_EQ(status.GetSeverity(), InstallerStatus::kError);
  // A plain syntax error would be kError too; the text shows that the limit was the cause.
  EXPECT_NE(status.GetMessage().find("amplification"), std::string::npos) << status;
  // The parse stops before the root ends, so the gathered text is never read into the table.
  EXPECT_FALSE(table.IsDefined("Laugh"));
}

}  // namespace
