#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Engine/TextUtil.h"

namespace {

TEST(TextUtil, GetFieldTable) {
  struct Row {
    const char* text;
    char separator;
    size_t index;
    const char* expected;
  };
  const Row rows[] = {
      {"a,b,,c", ',', 0, "a"},
      {"a,b,,c", ',', 1, "b"},
      {"a,b,,c", ',', 2, ""},
      {"a,b,,c", ',', 3, "c"},
      {"a,b,,c", ',', 4, ""},
      {"", ',', 0, ""},
      {",x", ',', 0, ""},
      {",x", ',', 1, "x"},
      {"x,", ',', 1, ""},
      {"file:label:path", ':', 2, "path"},
      {"no separator", ':', 0, "no separator"},
      {"no separator", ':', 1, ""},
  };
  for (const Row& r : rows) EXPECT_EQ(GetField(r.text, r.separator, r.index), r.expected) << r.text << " " << r.index;
}

TEST(TextUtil, SplitStringTable) {
  struct Row {
    const char* text;
    std::vector<std::string> pieces;
  };
  const Row rows[] = {
      {",a,,b,", {"a", "b"}}, {"", {}}, {",,,", {}}, {"one", {"one"}}, {"x,y", {"x", "y"}}, {" a , b ", {" a ", " b "}},
  };
  for (const Row& r : rows) {
    std::vector<std::string> out;
    EXPECT_EQ(SplitString(r.text, ',', out), r.pieces.size());
    EXPECT_EQ(out, r.pieces) << r.text;
  }
  std::vector<std::string> appended = {"kept"};
  EXPECT_EQ(SplitString("n1,n2", ',', appended), 3u);
  EXPECT_EQ(appended.front(), "kept");
}

TEST(TextUtil, XmlEscapeTable) {
  struct Row {
    const char* text;
    const char* expected;
  };
  const Row rows[] = {
      {"plain", "plain"}, {"\"q\"", "&quot;q&quot;"}, {"a&b", "a&amp;b"}, {"<tag>", "&lt;tag&gt;"},
      {"it's", "it's"},   {"&amp;", "&amp;amp;"},     {"", ""},           {"\xC3\xA9<", "\xC3\xA9&lt;"},
  };
  for (const Row& r : rows) EXPECT_EQ(XmlEscape(r.text), r.expected);
  EXPECT_EQ(XmlEscape(XmlEscape("&")), "&amp;amp;");
  // What XML cannot hold becomes U+FFFD; tab, LF, CR and valid UTF-8 stay.
  const Row replaced[] = {
      {"a\x01"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\t\n\r", "\t\n\r"},
      {"\x7F", "\xEF\xBF\xBD"},
      {"\xC3", "\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xEF\xBF\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x8E\xAE", "\xF0\x9F\x8E\xAE"},
  };
  for (const Row& r : replaced) EXPECT_EQ(XmlEscape(r.text), r.expected) << r.text;
}

TEST(TextUtil, TextFunctions) {
  EXPECT_EQ(ReplaceChar("a-b-c", '-', '+'), "a+b+c");
  EXPECT_EQ(ToNativePath("C:/Games/Velmora/x.tqx"), "C:\\Games\\Velmora\\x.tqx");
  EXPECT_EQ(GetParentFolder("C:/Games\\Velmora/x.tqx"), "C:\\Games\\Velmora\\");
  EXPECT_EQ(GetParentFolder("x.tqx"), "");
  EXPECT_EQ(GetParentFolder("C:\\"), "C:\\");
  EXPECT_EQ(StripTrailingChar("path\\\\\\", '\\'), "path");
  EXPECT_EQ(StripTrailingChar("aaa", 'a'), "");
  EXPECT_EQ(StripTrailingSeparators("C:\\Games/\\/"), "C:\\Games");
  EXPECT_EQ(EnsureTrailingChar("C:\\Games", '\\'), "C:\\Games\\");
  EXPECT_EQ(EnsureTrailingChar("C:\\Games\\", '\\'), "C:\\Games\\");
  EXPECT_EQ(EnsureTrailingChar("", '\\'), "\\");
  EXPECT_EQ(ToUpper("abc\xC3\xA9z9"), "ABC\xC3\xA9Z9");
  EXPECT_EQ(RemoveChar("\"quoted\" \"args\"", '"'), "quoted args");
  EXPECT_EQ(ReplaceAll("aaaa", "aa", "b"), "bb");
  EXPECT_EQ(ReplaceAll("abcabc", "bc", ""), "aa");
  EXPECT_EQ(ReplaceAll("abc", "", "x"), "abc");
  EXPECT_EQ(ReplaceAll("a.b.c", ".", "::"), "a::b::c");
}

TEST(TextUtil, VolumeRoots) {
  EXPECT_EQ(GetVolumeRoot("C:\\Games\\x"), "C:\\");
  EXPECT_EQ(GetVolumeRoot("D:/Games/x"), "D:\\");
  EXPECT_EQ(GetVolumeRoot("C:"), "C:");
  EXPECT_EQ(GetVolumeRoot("relative\\x"), "<unknown>");
  EXPECT_EQ(GetVolumeRoot(""), "<unknown>");
  EXPECT_EQ(GetVolumeRoot("\\\\server\\share\\x"), "\\\\server\\share\\");
}

TEST(TextUtil, WideConversions) {
  const std::string utf8 = "Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80";
  const std::u16string wide = u"Gr\u00FC\u00DF \u20AC \U0001F600";
  EXPECT_EQ(Utf8ToWide(utf8), wide);
  EXPECT_EQ(WideToUtf8(wide), utf8);
  EXPECT_EQ(Utf8CStrToWide(utf8.c_str()), wide);
  EXPECT_EQ(WideCStrToUtf8(wide.c_str()), utf8);
  EXPECT_EQ(Utf8ToWide(""), u"");
  EXPECT_EQ(WideToUtf8(u""), "");
  EXPECT_EQ(Utf8CStrToWide(nullptr), u"");
  EXPECT_EQ(WideCStrToUtf8(nullptr), "");
  EXPECT_EQ(Utf8ToWide("a\xFF"
                       "b"),
            u"a\uFFFDb");
  const std::string longText(3000, 'x');
  EXPECT_EQ(WideToUtf8(Utf8ToWide(longText)), longText);
}

}  // namespace
