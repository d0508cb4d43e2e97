/*
 * Checks the line-based text helpers: LineWriter, LineReader and KeywordTable. Writer tests count
 * the writes that reach the disk and compare the finished file, because the point of the buffer is
 * when data goes out as well as what goes out. Reader tests work on memory and need no drive. They
 * pin down how line ends, blanks and zero bytes move the read position, which ReadToken and
 * ReadLine share.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Corvane/Sys/File.h"
#include "Engine/LineTools.h"
#include "FileFixture.h"
#include "TestSupport/FileLayers/FileLayers.h"

namespace {

using Corvane::kFileOpWrite;
using Corvane::kFileOpWriteAt;

class LineWriterTest : public WrapperTest {};

// Adds up both kinds of write call, so the counts hold whichever of the two the writer uses.
uint32_t Writes(const TestSupport::CountingFileLayer& counts) {
  return counts.Calls(kFileOpWrite) + counts.Calls(kFileOpWriteAt);
}

TEST_F(LineWriterTest, BufferFlushesAt4096BytesInOneWrite) {
  LineWriter writer;
  ASSERT_EQ(writer.Create("C:\\out.txt"), InstallerStatus::Success());
  TestSupport::CountingFileLayer counts;
  // 4000 + 95 = 4095 bytes stay in the buffer, one short of the limit. The single byte that
  // follows makes 4096 and sends everything out in one write.
  EXPECT_EQ(writer.Write(std::string(4000, 'a')), InstallerStatus::Success());
  EXPECT_EQ(writer.Write(std::string(95, 'b')), InstallerStatus::Success());
  EXPECT_EQ(writer.Buffered(), 4095u);
  EXPECT_EQ(Writes(counts), 0u);
  EXPECT_EQ(writer.Write("c"), InstallerStatus::Success());
  EXPECT_EQ(Writes(counts), 1u);
  EXPECT_EQ(counts.BytesWritten(), 4096u);
  EXPECT_EQ(writer.Buffered(), 0u);
  // A longer text goes whole, in one write.
  EXPECT_EQ(writer.WriteLine(std::string(10000, 'd')), InstallerStatus::Success());
  // WriteLine added CR LF to the 10000 characters, so 10002 bytes went out, and not in pieces of
  // 4096.
  EXPECT_EQ(Writes(counts), 2u);
  EXPECT_EQ(counts.BytesWritten(), 4096u + 10002u);
  // Six bytes with the line end, which wait in the buffer until Close writes them as the third
  // write.
  EXPECT_EQ(writer.WriteLine("tail"), InstallerStatus::Success());
  EXPECT_EQ(Writes(counts), 2u);
  EXPECT_EQ(writer.Close(), InstallerStatus::Success());
  EXPECT_EQ(Writes(counts), 3u);
  EXPECT_EQ(ReadBack("out.txt"),
            std::string(4000, 'a') + std::string(95, 'b') + "c" + std::string(10000, 'd') + "\r\ntail\r\n");
}

TEST_F(LineWriterTest, OpenForAppendWritesAtTheEnd) {
  Write("log.txt", "first\r\n");
  {
    // This writer is not closed explicitly. Its destructor must write the buffered line, or
    // "second" would be absent from the final contents.
    LineWriter writer;
    ASSERT_EQ(writer.OpenForAppend("C:/log.txt"), InstallerStatus::Success());
    EXPECT_EQ(writer.WriteLine("second"), InstallerStatus::Success());
  }
  {
    LineWriter writer;
    ASSERT_EQ(writer.OpenForAppend("C:/log.txt"), InstallerStatus::Success());
    EXPECT_EQ(writer.WriteLine("third"), InstallerStatus::Success());
    EXPECT_EQ(writer.Close(), InstallerStatus::Success());
  }
  EXPECT_EQ(ReadBack("log.txt"), "first\r\nsecond\r\nthird\r\n");
  LineWriter missing;
  EXPECT_EQ(missing.OpenForAppend("C:/none.txt"),
            InstallerStatus::Error("Could not open C:\\none.txt. Call support. (InstallerFile::Open)"));
}

TEST_F(LineWriterTest, ClosedWriterKeepsBytesOnFlushAndReportsThemLostOnClose) {
  LineWriter writer;
  EXPECT_EQ(writer.WriteLine("kept"), InstallerStatus::Success());
  // Passing the 4096-byte limit without a file is no error: the buffer grows to 6 + 5000 = 5006
  // bytes, and an explicit Flush keeps them too.
  EXPECT_EQ(writer.Write(std::string(5000, 'x')), InstallerStatus::Success());  // nothing to flush into
  EXPECT_EQ(writer.Flush(), InstallerStatus::Success());
  EXPECT_EQ(writer.Buffered(), 5006u);
  // Bytes kept by a flush reach a file created later.
  ASSERT_EQ(writer.Create("C:\\late.txt"), InstallerStatus::Success());
  EXPECT_EQ(writer.Close(), InstallerStatus::Success());
  EXPECT_EQ(ReadBack("late.txt"), "kept\r\n" + std::string(5000, 'x'));

  LineWriter lost;
  EXPECT_EQ(lost.WriteLine("never written"), InstallerStatus::Success());
  // Close(status) overwrites the earlier warning, because unwritten bytes are being dropped. The
  // buffer is emptied as well, so a second Close has nothing to report.
  InstallerStatus status = InstallerStatus::Warning("before");
  lost.Close(status);
  EXPECT_EQ(status, InstallerStatus::Error("No file is open. Call support. (LineWriter::Close)"));
  EXPECT_EQ(lost.Buffered(), 0u);
  EXPECT_EQ(lost.Close(), InstallerStatus::Success());  // nothing left to lose
}

TEST_F(LineWriterTest, FailedWritesEmptyTheBufferAndCloseReportsThem) {
  LineWriter writer;
  ASSERT_EQ(writer.Create("C:\\fail.txt"), InstallerStatus::Success());
  // Succeeds because the line is just buffered. The write error can surface no earlier than Close,
  // so callers must look at the status of Close.
  EXPECT_EQ(writer.WriteLine("line"), InstallerStatus::Success());
  TestSupport::FaultFileLayer faults;
  faults.FailNthWrite(1);
  EXPECT_EQ(writer.Close(),
            InstallerStatus::Error("Error writing C:\\fail.txt on C:\\. Call support. (InstallerFile::Overwrite)"));
  // Even a failed close leaves the writer closed and empty: the bytes are not kept for another
  // try.
  EXPECT_EQ(writer.Buffered(), 0u);
  EXPECT_FALSE(writer.IsOpen());
}

// CR LF counts as one line end, and a lone CR or LF as one each. So "\r\r\n" is two ends with an
// empty line between them, and "\n\r" is also two. A line end at the very end of the text does not
// start another, empty line.
TEST(LineReader, LineEndMixes) {
  struct Row {
    std::string text;
    std::vector<std::string> lines;
  };
  const Row rows[] = {
      {"a\r\nb\rc\nd", {"a", "b", "c", "d"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\r\nb", {"a", "", "b"}},
      {"a\n\r", {"a", ""}},
      {"trailing  \r\n", {"trailing  "}},
      {"\r\n", {""}},
      {"", {}},
      {std::string("nul\0inside\nx", 12), {std::string("nul\0inside", 10), "x"}},
  };
  for (const Row& r : rows) {
    LineReader reader;
    reader.AttachCopy(r.text);
    // The limit of ten lines in the loop below keeps a reader that fails to advance from hanging
    // the test.
    std::vector<std::string> lines;
    while (!reader.AtEnd() && lines.size() < 10) lines.push_back(reader.ReadLine());
    EXPECT_EQ(lines, r.lines) << r.text;
    EXPECT_TRUE(reader.AtEnd());
  }
}

// Blanks behind a token are skipped, line ends are not: "name\t \tvalue" stops at 4 + 3 = 7, but
// "name\r\nnext" stays at 4, so ReadLine can still see the end of the line. Vertical tab and form
// feed end a token without being skipped, while a zero byte is passed over like a blank.
TEST(LineReader, TokenCases) {
  struct Row {
    std::string text;
    std::string token;
    size_t position;  // after the token and the blanks behind it
  };
  const Row rows[] = {
      {"  x", "", 2},  // blanks first: an empty token, then the blanks are skipped
      {"name value", "name", 5},
      {"name\t \tvalue", "name", 7},
      {"name\r\nnext", "name", 4},
      {"name\vx", "name", 4},
      {"name\fx", "name", 4},
      {std::string("na\0me", 5), "na", 3},
      {"n\xC3\xA4me rest", "n\xC3\xA4me", 6},  // bytes above 0x7F are never white space
      {"\xA0x", "\xA0x", 2},
      {"", "", 0},
      {"alone", "alone", 5},
  };
  for (const Row& r : rows) {
    LineReader reader;
    reader.AttachCopy(r.text);
    EXPECT_EQ(reader.ReadToken(), r.token) << r.text;
    EXPECT_EQ(reader.Position(), r.position) << r.text;
  }
}

TEST(LineReader, AttachReadsTheCallersBytes) {
  const char text[] = "k v\n";
  LineReader reader;
  EXPECT_EQ(reader.Attach(text, 4), InstallerStatus::Success());
  EXPECT_EQ(reader.ReadToken(), "k");
  // ReadToken has already skipped the blank, so the rest of the line starts directly at "v".
  EXPECT_EQ(reader.ReadLine(), "v");
  EXPECT_TRUE(reader.AtEnd());
  // A null pointer is treated as empty text whatever length is given. Reading past the end then
  // returns empty strings and does not fail.
  EXPECT_EQ(reader.Attach(nullptr, 10), InstallerStatus::Success());
  EXPECT_TRUE(reader.AtEnd());
  EXPECT_EQ(reader.ReadToken(), "");
  EXPECT_EQ(reader.ReadLine(), "");
}

TEST(KeywordTable, CaseSensitiveAndFirstValueKept) {
  // The entry with the null name ends the list, so "after" is not added. The second "replace" is
  // dropped in favour of the first, which leaves two entries.
  KeywordTable table{{"replace", 1}, {"skip", 2}, {"replace", 3}, {nullptr, 9}, {"after", 4}};
  uint32_t value = 77;
  EXPECT_TRUE(table.Lookup("replace", value));
  EXPECT_EQ(value, 1u);
  // Reset so that the failed lookups can be shown to leave the output untouched.
  value = 77;
  EXPECT_FALSE(table.Lookup("Replace", value));
  EXPECT_FALSE(table.Lookup("REPLACE", value));
  EXPECT_FALSE(table.Lookup("after", value));  // the null name ended the list
  EXPECT_EQ(value, 77u);
  table.Add("skip", 5);
  EXPECT_TRUE(table.Lookup("skip", value));
  EXPECT_EQ(value, 2u);
  EXPECT_EQ(table.Size(), 2u);
  KeywordTable many;
  // Adds enough names to make the table grow well past its small start, then samples every 97th to
  // see that growth loses or mixes up no value.
  for (uint32_t i = 0; i < 5000; ++i) many.Add("k" + std::to_string(i), i);
  for (uint32_t i = 0; i < 5000; i += 97) {
    ASSERT_TRUE(many.Lookup("k" + std::to_string(i), value));
    EXPECT_EQ(value, i);
  }
}

}  // namespace
