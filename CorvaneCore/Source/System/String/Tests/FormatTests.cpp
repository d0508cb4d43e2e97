/*
 * Checks the formatter against fixed results and against the C library. The helper F runs VFormat
 * on a 256-byte buffer and returns the text, so many cases compare one string, while the tests of
 * cut output call Format directly and the callback test reads what Capture stored. Refused formats
 * are expected to give empty text. The last two tests build directives and argument orders and
 * require the same output as snprintf.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "Corvane/Sys/String.h"

using namespace Corvane;

namespace {
// The '#' filling makes a misplaced terminator show: strlen would then disagree with the returned
// count. Expected results must stay under 256 characters.
std::string F(const char* format, ...) {
  char buf[256];
  std::memset(buf, '#', sizeof buf);
  va_list args;
  va_start(args, format);
  const size_t n = String::VFormat(buf, sizeof buf, format, args);
  va_end(args);
  EXPECT_EQ(n, std::strlen(buf));
  return buf;
}

int g_seen = 0;
std::string g_text;
// Returns a running count, so the test can see that the callback's result is handed back.
int Capture(const char* text) {
  g_text = text;
  return ++g_seen;
}
}  // namespace

TEST(Format, OrdinaryConversions) {
  EXPECT_EQ(F("%d|%5d|%-4d|%05d|%+d", 7, 42, 3, -12, 9), "7|   42|3   |-0012|+9");
  EXPECT_EQ(F("%u %x %X %o %#x", 4000000000u, 255, 255, 8, 16), "4000000000 ff FF 10 0x10");
  EXPECT_EQ(F("%s-%.2s-%6s", "abc", "xyz", "r"), "abc-xy-     r");
  EXPECT_EQ(F("%c%c", 'o', 'k'), "ok");
  EXPECT_EQ(F("%.3f %e %g %G", 3.14159, 1.5, 0.5, 1e20), "3.142 1.500000e+00 0.5 1E+20");
  EXPECT_EQ(F("100%% sure"), "100% sure");
  EXPECT_EQ(F("no conversions"), "no conversions");
  EXPECT_EQ(F("%s", static_cast<const char*>(nullptr)), "(null)");
}

TEST(Format, NumberedArguments) {
  EXPECT_EQ(F("%2$s-%1$d", 7, "x"), "x-7");
  EXPECT_EQ(F("%1$s %1$s %2$d", "a", 5), "a a 5");
  EXPECT_EQ(F("%2$s %s %1$d", 1, "b", "c"), "b c 1");  // counting continues after N
  EXPECT_EQ(F("%1$d %1$s", 1), "");                    // clashing classes
  EXPECT_EQ(F("%2$d", 1, 2), "");                      // argument 1 never referred to
  // 0 and 65 lie just outside the valid numbers 1 to 64.
  EXPECT_EQ(F("%0$d", 1), "");
  EXPECT_EQ(F("%65$d", 1), "");
}

TEST(Format, SixtyFourBitAndPlatformForms) {
  const long long big = 0x123456789ALL;
  EXPECT_EQ(F("%lld", big), "78187493530");
  EXPECT_EQ(F("%I64d", big), "78187493530");
  EXPECT_EQ(F("%I64x|%llu", big, 18446744073709551615ull), "123456789a|18446744073709551615");
  // 64-bit then 32-bit: each read at its own size.
  EXPECT_EQ(F("%lld %d %lld", 1ll << 40, 5, -1ll), "1099511627776 5 -1");
  // The platform spellings act as d, o and u, so 8 prints as octal 10.
  EXPECT_EQ(F("%D %O %U", -3, 8, 3000000000u), "-3 10 3000000000");
  int x = 0;
  const uintptr_t addr = reinterpret_cast<uintptr_t>(&x);
  char expected[32];
  // The address can differ from run to run, so the expected sixteen digits are built here.
  std::snprintf(expected, sizeof expected, "%016llX", static_cast<unsigned long long>(addr));
  EXPECT_EQ(F("%p", &x), expected);
  EXPECT_EQ(F("%P", &x), expected);
  EXPECT_EQ(F("%p", nullptr), "0000000000000000");
  // Pointer arguments stay whole among 32-bit ones.
  EXPECT_EQ(F("%d %s %d", 1, "mid", 2), "1 mid 2");
  EXPECT_EQ(F("%S|%C", u"w\u00E9", static_cast<int>(u'\u20AC')), "w\xC3\xA9|\xE2\x82\xAC");
}

TEST(Format, RejectedForms) {
  // Refused at several stages: '*', 'h' and a lone 'l' arrive as unknown conversions, as does the
  // second '.' in "%5.5.5d". 99999999 breaks the width limit, and the last entry has precision 0
  // but is too long.
  const char* bad[] = {"%*d",
                       "%hd",
                       "%Lf",
                       "%ld",
                       "%n",
                       "%zu",
                       "%lls",
                       "%1$",
                       "%",
                       "%5.5.5d",
                       "%q",
                       "%99999999d",
                       "%.0000000000000000000000000000000000000000000000000000000000000000000000d"};
  // The arguments are never read, since parsing fails first.
  for (const char* f : bad) EXPECT_EQ(F(f, 1, 2), "") << f;
  std::string many;
  for (int i = 0; i < 65; ++i) many += "%%";
  EXPECT_EQ(F(many.c_str()), "");
  // 64 directives are the most that fit, "%%" included.
  std::string sixtyFour;
  for (int i = 0; i < 64; ++i) sixtyFour += "%%";
  EXPECT_EQ(F(sixtyFour.c_str()), std::string(64, '%'));
}

TEST(Format, BoundedOutput) {
  char b[8];
  EXPECT_EQ(String::Format(b, sizeof b, "%s", "abcdefghij"), 7u);
  EXPECT_STREQ(b, "abcdefg");
  // Two letters and five digits fill the seven usable bytes; the rest is dropped.
  EXPECT_EQ(String::Format(b, sizeof b, "ab%dcd%s", 12345, "zz"), 7u);
  EXPECT_STREQ(b, "ab12345");
  EXPECT_EQ(String::Format(b, 1, "x"), 0u);
  EXPECT_STREQ(b, "");
  // With size 0 not even the terminator may be written.
  b[0] = 'q';
  EXPECT_EQ(String::Format(b, 0, "x"), 0u);
  EXPECT_EQ(b[0], 'q');
  EXPECT_EQ(String::Format(nullptr, 10, "x"), 0u);
  EXPECT_EQ(String::Format(b, sizeof b, nullptr), 0u);
  EXPECT_STREQ(b, "");
}

TEST(Format, ToCallback) {
  g_seen = 0;
  EXPECT_EQ(String::FormatToCallback(&Capture, "%s=%d", "n", 4), 1);
  EXPECT_EQ(g_text, "n=4");
  // A null format still calls the callback, with empty text.
  EXPECT_EQ(String::FormatToCallback(&Capture, nullptr), 2);
  EXPECT_EQ(g_text, "");
  std::string longText(5000, 'y');
  String::FormatToCallback(&Capture, "%s", longText.c_str());
  EXPECT_EQ(g_text.size(), 4095u);
}

TEST(Format, MatchesCLibraryOnRandomOrdinaryDirectives) {
  std::mt19937 rng(5);
  const char convs[] = "diuxXoceEfgGs";
  for (int round = 0; round < 3000; ++round) {
    const char conv = convs[rng() % (sizeof convs - 1)];
    std::string directive = "%";
    // Flags are limited by conversion because C leaves some pairs undefined, such as '#' with d or
    // '0' with s; the comparison would then prove nothing.
    const char* flags = (conv == 's' || conv == 'c') ? "- " : (conv == 'd' || conv == 'i') ? "-+ 0" : "-+ #0";
    for (const char* f = flags; *f; ++f) {
      if (rng() % 3 == 0) directive += *f;
    }
    if (rng() % 2) directive += std::to_string(rng() % 20);
    // A precision with c is undefined in C as well.
    if (conv != 'c' && rng() % 2) directive += "." + std::to_string(rng() % 12);
    directive += conv;
    const std::string format = "<" + directive + ">";
    char ours[128], theirs[128];
    const int iv = static_cast<int>(rng());
    const double dv = static_cast<double>(static_cast<int>(rng())) / 977.0;
    const char* sv = "sample text";
    switch (conv) {
      case 'e':
      case 'E':
      case 'f':
      case 'g':
      case 'G':
        String::Format(ours, sizeof ours, format.c_str(), dv);
        std::snprintf(theirs, sizeof theirs, format.c_str(), dv);
        break;
      case 's':
        String::Format(ours, sizeof ours, format.c_str(), sv);
        std::snprintf(theirs, sizeof theirs, format.c_str(), sv);
        break;
      case 'c':
        // Masking with 15 keeps the character between 'A' and 'P'.
        String::Format(ours, sizeof ours, format.c_str(), 'A' + (iv & 15));
        std::snprintf(theirs, sizeof theirs, format.c_str(), 'A' + (iv & 15));
        break;
      default:
        String::Format(ours, sizeof ours, format.c_str(), iv);
        std::snprintf(theirs, sizeof theirs, format.c_str(), iv);
        break;
    }
    ASSERT_STREQ(ours, theirs) << format;
  }
}

TEST(Format, NumberedArgumentsMatchCLibrary) {
  // Every order of three differently sized arguments.
  int order[3] = {1, 2, 3};
  // The array starts sorted, so next_permutation passes through the six orders.
  do {
    std::string format;
    for (int n : order) {
      // The type belongs to the number, not the position: 1 is an int, 2 a long long, 3 a string.
      // Numbered directives are a POSIX extension that the library's snprintf must support.
      format += "[%" + std::to_string(n) + (n == 1 ? "$d]" : n == 2 ? "$lld]" : "$s]");
    }
    char ours[128], theirs[128];
    String::Format(ours, sizeof ours, format.c_str(), -5, 1ll << 50, "str");
    std::snprintf(theirs, sizeof theirs, format.c_str(), -5, 1ll << 50, "str");
    EXPECT_STREQ(ours, theirs) << format;
  } while (std::next_permutation(order, order + 3));
}
