/*
 * Runs the text functions, the memory and hexadecimal helpers and the counted strings on literal
 * inputs. Searches are checked against offsets into the searched text, which fixes where a match
 * lies as well as that there is one. Null is treated differently by each group, and the tests pin
 * this down: comparisons sort it before text, equality refuses it and searches return null. The
 * SharedString test balances its counts by hand with Release.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "Corvane/Sys/Memory.h"
#include "Corvane/Sys/SharedString.h"
#include "Corvane/Sys/String.h"

using namespace Corvane;

TEST(Text, CopyAndAppend) {
  char buf[8];
  // The size includes the terminator, so 4 leaves room for three characters, and the return value
  // counts what was written.
  EXPECT_EQ(String::Copy(buf, "abcdef", 4), 3u);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(String::Copy(buf, nullptr, 8), 0u);
  EXPECT_STREQ(buf, "");
  // The marker shows that with size 0 not even a terminator is written.
  buf[0] = 'q';
  EXPECT_EQ(String::Copy(buf, "x", 0), 0u);
  EXPECT_EQ(buf[0], 'q');
  EXPECT_EQ(String::Copy(nullptr, "x", 4), 0u);

  String::Copy(buf, "ab", sizeof buf);
  // Eight bytes hold seven characters, so five of the eight new ones fit behind "ab". The result
  // is the new total length.
  EXPECT_EQ(String::Append(buf, "cdefghij", sizeof buf), 7u);
  EXPECT_STREQ(buf, "abcdefg");
  EXPECT_EQ(String::Append(buf, nullptr, sizeof buf), 7u);
  // This array has no terminator. Append then returns the size itself and writes nothing.
  char full[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(String::Append(full, "x", 4), 4u);
  EXPECT_EQ(full[3], 'd');
}

TEST(Text, PackIntoTwoPasses) {
  const char* texts[] = {"one", nullptr, "three"};
  size_t offset = 0;
  // The first pass has no block and just adds up sizes: 4 for "one", nothing for null and 6 for
  // "three", 10 in total.
  for (const char* t : texts) String::PackInto(nullptr, &offset, t);
  EXPECT_EQ(offset, 10u);
  std::string block(offset, '#');
  // The second pass must start again from 0, or it would write behind the block.
  offset = 0;
  const char* a = String::PackInto(block.data(), &offset, texts[0]);
  EXPECT_EQ(String::PackInto(block.data(), &offset, texts[1]), nullptr);
  const char* c = String::PackInto(block.data(), &offset, texts[2]);
  EXPECT_STREQ(a, "one");
  EXPECT_STREQ(c, "three");
  EXPECT_EQ(c, block.data() + 4);
  // Without a block the text pointer itself comes back. Comparing with a std::string compares
  // contents.
  EXPECT_EQ(String::PackInto(nullptr, &offset, "x"), std::string("x"));
}

TEST(Text, DuplicateThroughCoreAllocator) {
  char* d = String::Duplicate("hello");
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d, "hello");
  EXPECT_EQ(Memory::GetSize(d), 6u);
  Memory::Free(d, 0, __FILE__, __LINE__, "test");
  EXPECT_EQ(String::Duplicate(nullptr, __FILE__, __LINE__), nullptr);
}

TEST(Text, CompareFamily) {
  const char* s = "same";
  EXPECT_EQ(String::Compare(s, s), 0);
  EXPECT_EQ(String::Compare(nullptr, "a"), -1);
  EXPECT_EQ(String::Compare("a", nullptr), 1);
  EXPECT_EQ(String::Compare(nullptr, nullptr), 0);
  EXPECT_EQ(String::Compare("a", "\xE9"), -1);  // unsigned bytes
  EXPECT_EQ(String::Compare("b", "a"), 1);
  EXPECT_LT(String::CompareN("abcX", "abcY", 4), 0);
  EXPECT_EQ(String::CompareN("abcX", "abcY", 3), 0);
  EXPECT_EQ(String::CompareNoCase("HeLLo", "hello"), 0);
  EXPECT_LT(String::CompareNoCase("apple", "BANANA"), 0);
  EXPECT_EQ(String::CompareNoCaseN("ABCx", "abcy", 3), 0);
  EXPECT_TRUE(String::Equal("a", "a"));
  // Unlike Compare, which calls two nulls equal, the Equal functions are false as soon as one side
  // is null.
  EXPECT_FALSE(String::Equal(nullptr, nullptr));
  EXPECT_TRUE(String::EqualN("abc", "abd", 2));
  EXPECT_TRUE(String::EqualNoCase("Path\\File", "PATH\\file"));
  EXPECT_FALSE(String::EqualNoCase("a", nullptr));
  EXPECT_TRUE(String::EqualNoCaseN("BootStrap123", "bootstrapXYZ", 9));
  char t[] = "MiXeD-1";
  String::ToLowerInPlace(t);
  EXPECT_STREQ(t, "mixed-1");
  String::ToUpperInPlace(t);
  EXPECT_STREQ(t, "MIXED-1");
  String::ToUpperInPlace(nullptr);
}

TEST(Text, Orderings) {
  CStringLess cl;
  // A sorted container needs false for equal keys, otherwise it could not recognise them as the
  // same.
  EXPECT_FALSE(cl("a", "a"));
  EXPECT_TRUE(cl(nullptr, "a"));
  EXPECT_TRUE(cl("a", "b"));
  StringLess sl;
  EXPECT_TRUE(sl(std::string("a"), std::string("b")));
  StringLessNoCase nl;
  EXPECT_FALSE(nl("ABC", "abc"));
  EXPECT_TRUE(nl("abc", "ABD"));
  EXPECT_TRUE(nl(nullptr, "a"));
  EXPECT_TRUE(nl("dir", "DIR\\file"));  // a folder before its contents
  StringLessNoCase::Reversed rl;
  EXPECT_TRUE(rl("b", "A"));
  std::map<std::string, int, StringLessNoCase> m;
  m["Foo"] = 1;
  // The map treats two keys as one when neither sorts before the other, so "FOO" finds "Foo".
  EXPECT_EQ(m.count("FOO"), 1u);
}

TEST(Text, Searching) {
  const char* t = "a/b/c";
  EXPECT_EQ(String::FindCharN(t, '/', 5), t + 1);
  EXPECT_EQ(String::FindCharN(t, '/', 1), nullptr);
  EXPECT_EQ(String::FindCharN(t, 0, 5), nullptr);
  EXPECT_EQ(String::FindCharN(nullptr, 'a', 5), nullptr);
  EXPECT_EQ(String::FindLastChar(t, '/', 100), t + 3);
  // A limit of 3 covers indexes 0 to 2, so the slash at index 3 is not seen.
  EXPECT_EQ(String::FindLastChar(t, '/', 3), t + 1);
  const char* h = "Hello World";
  EXPECT_EQ(String::FindSubstringBounded(h, "World", 11), h + 6);
  EXPECT_EQ(String::FindSubstringBounded(h, "World", 10), nullptr);  // must lie wholly within
  EXPECT_EQ(String::FindSubstringBounded(h, "world", 11), nullptr);
  // This search ignores case, while FindSubstringBounded above does not.
  EXPECT_EQ(String::FindSubstring(h, "WORLD", 11), h + 6);
  EXPECT_EQ(String::FindSubstringAlt(h, "o w", 11), h + 4);
  EXPECT_EQ(String::FindSubstring(nullptr, "a", 5), nullptr);
  EXPECT_EQ(String::FindSubstring(h, nullptr, 5), nullptr);
  const char* w = "ab\tc d";
  EXPECT_EQ(String::FindWhitespaceN(10, w), w + 2);
  EXPECT_EQ(String::FindWhitespaceN(2, w), nullptr);
  EXPECT_EQ(String::FindWhitespaceN(0, w), nullptr);
  EXPECT_EQ(String::FindWhitespaceN(5, ""), nullptr);
}

TEST(Text, WildcardMatch) {
  // The pattern must cover the whole text, and a backslash makes the next character literal. The
  // row "abcbc" needs a retry: the star first takes nothing, "bc" matches too early, and the star
  // has to grow until "bc" falls on the end.
  const struct {
    const char* text;
    const char* pattern;
    bool match;
  } cases[] = {
      {"file.txt", "*.txt", true},
      {"file.txt", "*.TXT", true},
      {"file.txt", "f??e.*", true},
      {"file.txt", "f?e.*", false},
      {"file.txt", "***", true},
      {"", "*", true},
      {"", "?", false},
      {"abc", "a*b*c", true},
      {"abcbc", "a*bc", true},
      {"a*c", "a\\*c", true},
      {"abc", "a\\*c", false},
      {"a?c", "a\\?c", true},
      {"a\\b", "a\\\\b", true},
      {"data/x.bin", "DATA/*", true},
      {"abc", "abcd", false},
      {"abcd", "abc", false},
      {"mississippi", "*sip*", true},
      {"x", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(String::WildcardMatch(c.text, c.pattern), c.match) << c.text << " ~ " << c.pattern;
  }
  EXPECT_FALSE(String::WildcardMatch(nullptr, "*"));
}

TEST(Text, MemAndHex) {
  char b[8] = "abcdefg";
  // Five bytes move one place up within the same array. A plain forward copy would read bytes it
  // had just overwritten and repeat the 'a'.
  MemCopy(b + 1, b, 5);  // overlapping
  EXPECT_STREQ(b, "aabcdeg");
  MemFill(b, 3, 'z');
  EXPECT_STREQ(b, "zzzcdeg");
  // Only the low four bits count: 0x1A leaves 10, which is 'A'.
  EXPECT_EQ(HexDigit(0x1A), 'A');
  EXPECT_EQ(HexDigit(7), '7');
  EXPECT_EQ(HexValue('f'), 15);
  EXPECT_EQ(HexValue('F'), 15);
  EXPECT_EQ(HexValue('9'), 9);
  EXPECT_EQ(HexValue('g'), 0);
  // Where char is signed this value is negative, so it has to become an unsigned byte before it
  // can index a table.
  EXPECT_EQ(HexValue('\xff'), 0);
}

TEST(SharedString, OwnedAndBorrowed) {
  SharedString a = SharedString::FromText("key");
  EXPECT_TRUE(a.IsOwned());
  EXPECT_EQ(a.RefCount(), 1u);
  // Copy shares the same text and raises the count, so each copy needs its own Release.
  SharedString b = SharedString::Copy(a);
  EXPECT_EQ(a.RefCount(), 2u);
  EXPECT_EQ(a.CStr(), b.CStr());
  b.Release();
  EXPECT_EQ(a.RefCount(), 1u);
  std::string caller = "key";
  // A borrowed string points at the caller's characters, so the caller's string must outlive it
  // and its copies.
  SharedString borrowed = SharedString::BorrowString(caller);
  EXPECT_FALSE(borrowed.IsOwned());
  EXPECT_EQ(borrowed.CStr(), caller.c_str());
  EXPECT_TRUE(borrowed == a);
  SharedString bc = SharedString::Copy(borrowed);
  EXPECT_FALSE(bc.IsOwned());
  bc.Release();
  borrowed.Release();
  a.Release();
  SharedString e = SharedString::FromText(nullptr);
  EXPECT_STREQ(e.CStr(), "");
  EXPECT_TRUE(e.IsOwned());
  e.Release();

  std::map<SharedStringRef, int> table;
  table[SharedStringRef("beta")] = 2;
  table[SharedStringRef("alpha")] = 1;
  // Keys are compared by text, so a borrowed key finds the entry stored under another one.
  EXPECT_EQ(table.at(SharedStringRef::Borrow("beta")), 2);
  EXPECT_EQ(table.begin()->first.CStr(), std::string("alpha"));
}
