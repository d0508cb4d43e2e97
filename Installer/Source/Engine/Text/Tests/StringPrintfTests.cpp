#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "Engine/StringPrintf.h"

namespace {

enum class Color : uint8_t { kRed = 7 };

TEST(StringPrintf, ArgumentKindsAgainstConversions) {
  const int64_t big = INT64_MIN;
  const uint64_t huge = UINT64_MAX;
  const std::string text = "text";
  const std::string_view view = std::string_view("viewed-part").substr(0, 6);
  const std::u16string wide = u"\u00E9t\u00E9";
  struct Row {
    std::string got;
    const char* expected;
  };
  const Row rows[] = {
      {StringPrintf("%d %i %u", -1, -2, 3u), "-1 -2 3"},
      {StringPrintf("%u", -1), "4294967295"},  // 32 bits, as printf reads them
      {StringPrintf("%d", 4294967295u), "-1"},
      {StringPrintf("%d", big), "-9223372036854775808"},  // 64 bits whatever the length modifier
      {StringPrintf("%lld|%I64u|%llx", big, huge, huge), "-9223372036854775808|18446744073709551615|ffffffffffffffff"},
      {StringPrintf("%u", huge), "18446744073709551615"},
      {StringPrintf("%x %X %o %#x", 255, 255, 8, 255), "ff FF 10 0xff"},
      {StringPrintf("%D %O %U", -5, 8, 9), "-5 10 9"},
      {StringPrintf("%5d|%-5d|%05d|%+d|% d", 42, 42, 42, 42, 42), "   42|42   |00042|+42| 42"},
      {StringPrintf("%c%c", 'o', 'k'), "ok"},
      {StringPrintf("%c", 0), ""},
      {StringPrintf("%C", char16_t{0x20AC}), "\xE2\x82\xAC"},
      {StringPrintf("%d %u", true, static_cast<unsigned char>(200)), "1 200"},
      {StringPrintf("%d", Color::kRed), "7"},
      {StringPrintf("%.2f %e %g", 3.14159, 1500.0, 0.5f), "3.14 1.500000e+03 0.5"},
      {StringPrintf("%8.3f|%-8.1f|", 2.5, 2.5), "   2.500|2.5     |"},
      {StringPrintf("%s %s %s", "lit", text, view), "lit text viewed"},
      {StringPrintf("%s|%S", wide, u"w"), "\xC3\xA9t\xC3\xA9|w"},
      {StringPrintf("[%6s][%-6s][%.2s]", "ab", "ab", "abc"), "[    ab][ab    ][ab]"},
      {StringPrintf("%s", static_cast<const char*>(nullptr)), "(null)"},
      {StringPrintf("%s", std::string("a\0b", 3)), "a"},  // a text ends at its NUL
      {StringPrintf("%.1s", "\xC3\xA9x"), ""},            // precision never splits a character
      {StringPrintf("no conversions"), "no conversions"},
      {StringPrintf("%%"), "%"},
      {StringPrintf("%"), "%"},
      {StringPrintf("%5"), "%5"},
      {StringPrintf("abc\0def"), "abc"},
      {StringPrintf("%d", 1.5), "%d"},
      {StringPrintf("%f", 2), "%f"},
      {StringPrintf("%s", 3), "%s"},
      {StringPrintf("%d", "x"), "%d"},
      {StringPrintf("%p", 5), "%p"},
      {StringPrintf("%n", 5), "%n"},
      {StringPrintf("%p", nullptr), "0000000000000000"},
      {StringPrintf("%3$s %1$s", "a", "b"), "%3$s a"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.got, r.expected);
  int object = 0;
  EXPECT_EQ(StringPrintf("%p", &object).size(), 16u);
}

TEST(StringPrintf, HugeWidthsAndPrecisionsStayWithinTheCut) {
  EXPECT_EQ(StringPrintf("%99999999999999d", 1), std::string(4095, ' '));
  EXPECT_EQ(StringPrintf("%-5000d|", 1), "1" + std::string(4094, ' '));
  EXPECT_EQ(StringPrintf("%.5000d", 7), std::string(4095, '0'));
  const std::string f = StringPrintf("%.5000f", 1e308);
  EXPECT_EQ(f.size(), 4095u);
  EXPECT_EQ(f.substr(0, 2), "10");
  EXPECT_EQ(StringPrintf("%5000s", "x"), std::string(4095, ' '));
  EXPECT_EQ(StringPrintf("%4100.4100s|", "abc"), std::string(4095, ' '));
}

TEST(StringPrintf, CutAtCharacterTable) {
  struct Row {
    std::string text;
    size_t limit;
    size_t size;
  };
  const Row rows[] = {
      {"abc", 5, 3},
      {"abcdef", 3, 3},
      {"ab\xC3\xA9", 3, 2},
      {"ab\xC3\xA9", 4, 4},
      {"a\xE2\x82\xAC", 2, 1},
      {"a\xE2\x82\xAC", 3, 1},
      {"a\xE2\x82\xAC", 4, 4},
      {"\xF0\x9F\x98\x80z", 3, 0},
      {"\x80\x80\x80\x80\x80", 2, 2},
      {"ab\xC3"
       "c",
       3, 3},  // a lead byte without its continuation is kept as it is
  };
  for (const Row& r : rows) {
    std::string t = r.text;
    CutAtCharacter(t, r.limit);
    EXPECT_EQ(t.size(), r.size) << r.text << " at " << r.limit;
  }
}

}  // namespace
