/*
 * Checks the token format in both directions, then the file operations in a temporary folder. The
 * token tests feed the output of Quote to LineTokens and try inputs it must refuse; the file tests
 * look at the folder afterwards to see what a call really left there.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "Platform/StateFiles/StateFiles.h"
#include "TestSupport/TempDir.h"

using namespace Platform::StateFiles;

TEST(StateFiles, QuotedTextsRoundTrip) {
  const std::string texts[] = {
      "",
      "plain",
      "with \"quotes\"",
      "back\\slash\\",
      "tab\tnew\nline\r",
      std::string("nul\0byte", 8),
      "\x7F",
      "caf\xC3\xA9 \xF0\x9F\x8E\xAE",
      "   spaces   ",
  };
  for (const auto& t : texts) {
    const std::string q = Quote(t);
    // No control byte may survive quoting, or a newline in a text would split the store's line.
    for (char c : q) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << q;
    // The extra word shows that Quoted takes its own token and nothing more.
    const std::string line = q + " next";
    LineTokens tokens(line);
    std::string back;
    ASSERT_TRUE(tokens.Quoted(&back)) << q;
    EXPECT_EQ(back, t);
    std::string_view word;
    ASSERT_TRUE(tokens.Word(&word));
    EXPECT_EQ(word, "next");
    EXPECT_TRUE(tokens.AtEnd());
  }
}

TEST(StateFiles, MalformedTokensAreRefused) {
  // In order: no closing quote, an unknown escape, one hexadecimal digit where two are needed,
  // text right after the closing quote, a raw control byte, and no quotes at all.
  const char* bad[] = {"\"open", "\"bad \\q escape\"", "\"short \\x4\"", "\"glued\"word", "\"raw \x01 byte\"", "word"};
  for (const char* b : bad) {
    LineTokens tokens(b);
    std::string text;
    EXPECT_FALSE(tokens.Quoted(&text)) << b;
  }
  // The values stand on both sides of the 32-bit limit: 4294967295 fits, one more does not. In
  // "12a" the a is a hexadecimal digit but not a decimal one.
  struct Number {
    const char* text;
    bool ok;
    uint32_t value;
  } numbers[] = {{"0", true, 0},
                 {"42", true, 42},
                 {"0x1F", true, 31},
                 {"4294967295", true, 0xFFFFFFFF},
                 {"4294967296", false, 0},
                 {"0x", false, 0},
                 {"12a", false, 0},
                 {"-1", false, 0},
                 {"0xFFFFFFFF", true, 0xFFFFFFFF}};
  for (const auto& n : numbers) {
    LineTokens tokens(n.text);
    uint32_t v = 7;
    EXPECT_EQ(tokens.Number(&v), n.ok) << n.text;
    if (n.ok) {
      EXPECT_EQ(v, n.value) << n.text;
    }
  }
  std::string bytes;
  // Upper-case digits are read, though ToHex writes lower case.
  EXPECT_TRUE(FromHex("00ff7A", &bytes));
  EXPECT_EQ(bytes, std::string("\x00\xff\x7a", 3));
  EXPECT_FALSE(FromHex("abc", &bytes));
  EXPECT_FALSE(FromHex("zz", &bytes));
  EXPECT_EQ(ToHex(reinterpret_cast<const uint8_t*>("\x00\xff\x7a"), 3), "00ff7a");
}

TEST(StateFiles, ReplaceWholeSwapsTheFileOrLeavesItAlone) {
  TestSupport::TempDir dir;
  const std::string path = dir.Join("store.txt");
  ASSERT_TRUE(ReplaceWhole(path, "first\n"));
  EXPECT_EQ(dir.ReadFile("store.txt"), "first\n");
  ASSERT_TRUE(ReplaceWhole(path, "second\n"));
  EXPECT_EQ(dir.ReadFile("store.txt"), "second\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  // A temporary name that cannot be written: the store keeps its old text.
  std::filesystem::create_directory(path + ".tmp");
  EXPECT_FALSE(ReplaceWhole(path, "third\n"));
  EXPECT_EQ(dir.ReadFile("store.txt"), "second\n");

  std::string text;
  EXPECT_EQ(ReadWhole(path, &text, 100), ReadResult::Ok);
  EXPECT_EQ(text, "second\n");
  // The file holds 7 bytes, so a limit of 3 refuses it.
  EXPECT_EQ(ReadWhole(path, &text, 3), ReadResult::TooLarge);
  EXPECT_EQ(ReadWhole(dir.Join("missing"), &text, 100), ReadResult::Missing);
  // The folder opens for reading but is not a regular file.
  EXPECT_EQ(ReadWhole(dir.Path(), &text, 100), ReadResult::Failed);
}

TEST(StateFiles, AppendAddsAtTheEnd) {
  TestSupport::TempDir dir;
  const std::string path = dir.Join("log.txt");
  ASSERT_TRUE(Append(path, "a\n"));
  ASSERT_TRUE(Append(path, "b\n"));
  EXPECT_EQ(dir.ReadFile("log.txt"), "a\nb\n");
  // Locking creates a file beside the log and leaves the log itself alone.
  ExclusiveLock lock(path);
  EXPECT_TRUE(lock.Held());
  EXPECT_TRUE(EnsureFolder(dir.Join("x/y/z")));
  EXPECT_TRUE(std::filesystem::is_directory(dir.Join("x/y/z")));
}
