/*
 * Runs the path helpers on literal inputs that mix both slash styles, null pointers and buffers at
 * or below the needed size. The buffer checks reuse small local arrays, so a later expectation
 * also shows that the earlier contents were replaced. When a result does not fit, copying,
 * combining and splitting must report failure and leave an empty string, while adding a trailing
 * separator must leave the path as it was. The tests share no data, so their order does not
 * matter.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Corvane/Sys/Path.h"

using namespace Corvane;

TEST(Path, FindParts) {
  EXPECT_STREQ(Path::FindFileName("C:\\dir/file.txt"), "file.txt");
  EXPECT_STREQ(Path::FindFileName("file"), "file");
  EXPECT_STREQ(Path::FindFileName("dir/"), "");
  EXPECT_STREQ(Path::FindFileName(nullptr), "");
  const char* p = "a.b/c";
  // The dot in "a.b" belongs to the directory, so it does not start an extension. With no dot
  // after the slash the result is the terminator at index 5, a pointer into the input and not
  // null.
  EXPECT_EQ(Path::FindExtension(p), p + 5);
  EXPECT_STREQ(Path::FindExtension("dir/file.tar.gz"), "gz");
  EXPECT_STREQ(Path::FindExtension(nullptr), "");
  const char* s = "C:\\a/b\\c";
  // The separators of this string sit at indexes 2, 4 and 6. The second argument limits how many
  // characters are looked at: 2 covers just "C:" and finds nothing, and 5 makes index 4 the last
  // separator.
  EXPECT_EQ(Path::FindFirstSeparatorN(s, 100), s + 2);
  EXPECT_EQ(Path::FindFirstSeparatorN(s, 2), nullptr);
  EXPECT_EQ(Path::FindLastSeparator(s, 100), s + 6);
  EXPECT_EQ(Path::FindLastSeparator(s, 5), s + 4);
  EXPECT_EQ(Path::FindLastSeparator(nullptr, 5), nullptr);
  EXPECT_EQ(Path::FindLastBackslash(s), s + 6);
  EXPECT_EQ(Path::FindLastBackslash("a/b"), nullptr);
  // Both kinds occur here and the one that comes first wins. With no separator to go by, the
  // answer is a backslash.
  EXPECT_EQ(Path::GuessSeparator("D:/x\\y"), '/');
  EXPECT_EQ(Path::GuessSeparator("name"), '\\');
  EXPECT_EQ(Path::GuessSeparator(nullptr), '\\');
}

TEST(Path, AddTrailingSeparator) {
  char b[16];
  std::strcpy(b, "D:/dir");
  // Separator 0 lets the function choose from the path itself, here the slash after "D:".
  EXPECT_TRUE(Path::AddTrailingSeparator(b, 0, sizeof b));
  EXPECT_STREQ(b, "D:/dir/");
  std::strcpy(b, "D:\\dir/");
  // A trailing separator of the other kind is replaced, so the path does not end in two.
  EXPECT_TRUE(Path::AddTrailingSeparator(b, '\\', sizeof b));
  EXPECT_STREQ(b, "D:\\dir\\");
  b[0] = 0;
  EXPECT_TRUE(Path::AddTrailingSeparator(b, 0, sizeof b));
  EXPECT_STREQ(b, "\\");
  std::strcpy(b, "dir\\");
  EXPECT_TRUE(Path::AddTrailingSeparator(b, 0, sizeof b));
  EXPECT_STREQ(b, "dir\\");
  // No room: the path stays whole instead of losing its last character.
  std::strcpy(b, "abcd");
  // Four characters, the separator and the terminator need 6 bytes, so 5 fails and 6 succeeds.
  EXPECT_FALSE(Path::AddTrailingSeparator(b, 0, 5));
  EXPECT_STREQ(b, "abcd");
  EXPECT_TRUE(Path::AddTrailingSeparator(b, 0, 6));
  EXPECT_STREQ(b, "abcd\\");
  EXPECT_FALSE(Path::AddTrailingSeparator(b, 0, 1));
  EXPECT_FALSE(Path::AddTrailingSeparator(nullptr, 0, 10));
}

TEST(Path, SeparatorCopies) {
  char b[16];
  EXPECT_TRUE(Path::CopyWithBackslashes(b, "a/b\\c/", sizeof b));
  EXPECT_STREQ(b, "a\\b\\c\\");
  EXPECT_TRUE(Path::CopyWithForwardSlashes(b, "a/b\\c", sizeof b));
  EXPECT_STREQ(b, "a/b/c");
  EXPECT_TRUE(Path::CopyWithForwardSlashes(b, nullptr, sizeof b));
  EXPECT_STREQ(b, "");
  // Failure empties the buffer, because a path cut at 7 characters could name something else.
  EXPECT_FALSE(Path::CopyWithBackslashes(b, "C:/too/long/path", 8));
  EXPECT_STREQ(b, "");
  // The Convert functions take the source first and return the destination, or null on failure,
  // unlike the Copy functions above.
  EXPECT_EQ(Path::ConvertToBackslashes("x/y", b, sizeof b), b);
  EXPECT_STREQ(b, "x\\y");
  EXPECT_EQ(Path::ConvertToForwardSlashes("x\\y", b, sizeof b), b);
  EXPECT_STREQ(b, "x/y");
  EXPECT_EQ(Path::ConvertToForwardSlashes("x\\yyyy", b, 4), nullptr);
  EXPECT_STREQ(b, "");

  // The first separator of the source sets the style for the whole result.
  EXPECT_EQ(Path::CopyUniformSeparators(b, "C:/a\\b/c", sizeof b), b);
  EXPECT_STREQ(b, "C:/a/b/c");
  EXPECT_EQ(Path::CopyUniformSeparators(b, "C:\\a/b", sizeof b), b);
  EXPECT_STREQ(b, "C:\\a\\b");
  EXPECT_EQ(Path::CopyUniformSeparators(b, nullptr, sizeof b), b);
  EXPECT_STREQ(b, "");
  EXPECT_EQ(Path::CopyUniformSeparators(nullptr, "x", 4), nullptr);
  EXPECT_EQ(Path::CopyUniformSeparators(b, "x", 0), nullptr);
  // One byte has room for the terminator only, so the copy fails but can still leave an empty
  // string.
  EXPECT_EQ(Path::CopyUniformSeparators(b, "abc", 1), nullptr);
  EXPECT_STREQ(b, "");

  char shortPath[Path::kShortPathSize];
  EXPECT_TRUE(Path::CopyToForwardSlashesShort(shortPath, "C:\\Games\\x"));
  EXPECT_STREQ(shortPath, "C:/Games/x");
  std::string longPath(300, 'a');
  EXPECT_FALSE(Path::CopyToForwardSlashesShort(shortPath, longPath.c_str()));
  EXPECT_STREQ(shortPath, "");
}

TEST(Path, Combine) {
  // Each row must end up with a single separator between the parts. Leading separators of the name
  // are dropped, and its inner ones take the style of the directory. An empty or null directory
  // adds no separator, while a null name still gives the directory a trailing one.
  const struct {
    const char* dir;
    const char* name;
    const char* expected;
  } cases[] = {
      {"C:\\Games", "data\\x.tqx", "C:\\Games\\data\\x.tqx"},
      {"C:\\Games\\", "\\\\data/x.tqx", "C:\\Games\\data\\x.tqx"},
      {"C:/Games", "data\\x", "C:/Games/data/x"},
      {"C:", "x", "C:\\x"},
      {"", "/abs/name", "abs/name"},
      {nullptr, "n", "n"},
      {"dir", nullptr, "dir\\"},
  };
  for (const auto& c : cases) {
    char b[64];
    EXPECT_TRUE(Path::Combine(b, sizeof b, c.dir, c.name)) << c.expected;
    EXPECT_STREQ(b, c.expected);
  }
  char b[12];
  EXPECT_TRUE(Path::Combine(b, sizeof b, "C:\\a", "bcdef"));  // exactly 11 characters
  EXPECT_STREQ(b, "C:\\a\\bcdef");
  // Four characters, the separator and seven more make 12, which leaves no byte for the
  // terminator.
  EXPECT_FALSE(Path::Combine(b, sizeof b, "C:\\a", "bcdefgh"));
  EXPECT_STREQ(b, "");
  // In place: the directory is the destination.
  char inPlace[32] = "C:/base";
  EXPECT_TRUE(Path::Combine(inPlace, sizeof inPlace, inPlace, "f"));
  EXPECT_STREQ(inPlace, "C:/base/f");
  EXPECT_FALSE(Path::Combine(nullptr, 10, "a", "b"));

  std::string out;
  std::string longDir(400, 'd');
  // The string version has no fixed buffer: 400 + 1 + 4 characters must come through whole.
  EXPECT_TRUE(Path::JoinToString(out, longDir, "name"));
  EXPECT_EQ(out, longDir + "\\name");
  EXPECT_EQ(Path::Join("C:/x", "y"), "C:/x/y");
}

TEST(Path, Split) {
  char dir[16], name[16];
  // The separator stays with the directory, so directory and name put together give the input
  // again.
  EXPECT_TRUE(Path::Split("C:\\dir/file.txt", dir, sizeof dir, name, sizeof name));
  EXPECT_STREQ(dir, "C:\\dir/");
  EXPECT_STREQ(name, "file.txt");
  EXPECT_TRUE(Path::Split("file", dir, sizeof dir, name, sizeof name));
  EXPECT_STREQ(dir, "");
  EXPECT_STREQ(name, "file");
  EXPECT_TRUE(Path::Split(nullptr, dir, sizeof dir, name, sizeof name));
  EXPECT_STREQ(dir, "");
  EXPECT_STREQ(name, "");
  EXPECT_TRUE(Path::Split("a/b", nullptr, 0, name, sizeof name));
  EXPECT_STREQ(name, "b");
  // The directory does not fit in 8 bytes. The name would fit but is emptied too, so a caller
  // never sees half a result.
  EXPECT_FALSE(Path::Split("C:\\a-long-folder\\f", dir, 8, name, sizeof name));
  EXPECT_STREQ(dir, "");
  EXPECT_STREQ(name, "");
}
