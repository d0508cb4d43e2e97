/*
 * Checks the conversions between UTF-8, UTF-16 and single-byte ANSI text through their status
 * codes, counts and output. Fixed cases pin down the statuses, how malformed input is replaced and
 * what happens when space runs out. Random text is compared with iconv, and random bytes must
 * still give well-formed UTF-16 that survives a round trip. In the two Unicode conversions 0 is
 * success with a terminator, a positive status means the destination was too small, and a negative
 * one that a bounded source ended.
 */
#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Corvane/Sys/String.h"

using namespace Corvane;
using String::kUntilNul;

namespace {

struct Utf16Result {
  int status;
  std::u16string units;  // as written, terminator included when written
  size_t written, read;
};

Utf16Result ToUtf16(const std::string& bytes, size_t sourceLen, size_t destUnits) {
  // Filled with a marker value, so a unit counted in written but not stored shows up in the
  // comparisons.
  std::vector<char16_t> dest(destUnits + 1, u'\x7777');
  Utf16Result r;
  r.status = String::ConvertUTF8ToUTF16(dest.data(), destUnits, bytes.c_str(), sourceLen, &r.written, &r.read);
  r.units.assign(dest.data(), r.written);
  return r;
}

// iconv as the independent reference; UTF-16LE without a byte order mark.
std::string Iconv(const char* to, const char* from, const std::string& in) {
  iconv_t cd = iconv_open(to, from);
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  // Four times the input is ample: UTF-8 to UTF-16 at most doubles the byte count, and the way
  // back adds at most half.
  std::string out(in.size() * 4 + 16, '\0');
  char* src = const_cast<char*>(in.data());
  size_t srcLeft = in.size();
  char* dst = out.data();
  size_t dstLeft = out.size();
  const size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
  EXPECT_NE(rc, static_cast<size_t>(-1));
  iconv_close(cd);
  out.resize(out.size() - dstLeft);
  return out;
}

// Encodes by hand so the tests do not lean on the code they check. U+20AC takes the third branch:
// 0x20AC >> 12 is 2, then come 0x02 and 0x2C, giving E2 82 AC. Surrogates are not refused; the
// caller keeps them out.
std::string EncodeUtf8(uint32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

}  // namespace

// The characters take 1, 2, 3 and 4 bytes, 10 in total, and become 1, 1, 1 and 2 units. written is
// 6 because it includes the terminator; read leaves it out.
TEST(Utf8ToUtf16, MixedTextWithPair) {
  const std::string text = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  auto r = ToUtf16(text, kUntilNul, 16);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.written, 6u);
  EXPECT_EQ(r.read, 10u);
  EXPECT_EQ(r.units, std::u16string(u"A\u00E9\u20AC\xD83D\xDE00", 5) + char16_t(0));
}

TEST(Utf8ToUtf16, StatusCodes) {
  EXPECT_EQ(ToUtf16("\xE2\x82", 2, 8).status, -3);
  EXPECT_EQ(ToUtf16("ab", 2, 8).status, -1);  // bounded, no terminator
  EXPECT_EQ(ToUtf16("", 0, 8).status, -1);
  auto r = ToUtf16("ab", kUntilNul, 1);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.units, u"a");
  // A surrogate pair needs two units; with room for one, nothing is written rather than half a
  // pair.
  r = ToUtf16("\xF0\x9F\x98\x80", kUntilNul, 1);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.written, 0u);
  // Room for the text but not its terminator.
  r = ToUtf16("ab", kUntilNul, 2);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.written, 2u);
}

// A malformed multi-byte form becomes one U+FFFD for its whole length, not one for each byte,
// while FE and FF are replaced singly. A byte that cannot continue a sequence is kept and read
// afresh: in C3 C3 A9 the first C3 is replaced and the other two bytes give U+00E9.
TEST(Utf8ToUtf16, MalformedInputTable) {
  const char16_t R = 0xFFFD;
  const struct {
    const char* name;
    std::string bytes;
    std::u16string expected;  // text before the terminator
  } cases[] = {
      {"5-byte form", std::string("\xF8\x88\x80\x80\x80", 5), {R}},
      {"6-byte form", std::string("\xFC\x84\x80\x80\x80\x80", 6), {R}},
      {"overlong NUL", std::string("\xC0\x80z", 3), {R, u'z'}},
      {"overlong slash", std::string("\xC0\xAF", 2), {R}},
      {"overlong backslash 3", std::string("\xE0\x81\x9C", 3), {R}},
      {"overlong 4", std::string("\xF0\x80\x80\xAF", 4), {R}},
      {"encoded high surrogate", std::string("\xED\xA0\x80", 3), {R}},
      {"encoded low surrogate", std::string("\xED\xBF\xBF", 3), {R}},
      {"above U+10FFFF", std::string("\xF4\x90\x80\x80", 4), {R}},
      {"lone continuation", std::string("a\x80z", 3), {u'a', R, u'z'}},
      {"truncated before ASCII", std::string("\xE2\x82z", 3), {R, u'z'}},
      {"lead then lead", std::string("\xC3\xC3\xA9", 3), {R, 0xE9}},
      {"FE and FF", std::string("\xFE\xFF", 2), {R, R}},
  };
  for (const auto& c : cases) {
    auto r = ToUtf16(c.bytes, kUntilNul, 16);
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.units, c.expected + char16_t(0)) << c.name;
  }
}

TEST(Utf8ToUtf16, NeverReadsPastTerminatorOrLength) {
  // A lead byte right before the terminator: the terminator still ends the text.
  auto* heap = new char[2]{'\xE2', '\0'};
  char16_t out[4];
  size_t written = 0, read = 0;
  EXPECT_EQ(String::ConvertUTF8ToUTF16(out, 4, heap, kUntilNul, &written, &read), 0);
  EXPECT_EQ(written, 2u);
  EXPECT_EQ(out[0], 0xFFFD);
  EXPECT_EQ(out[1], 0);
  delete[] heap;
  // Bounded source of exactly the given bytes (ASan guards the end).
  auto* bounded = new char[3]{'\xF0', '\x9F', '\x98'};
  // The four-byte form lacks its last byte: the status is -4 and the fragment stays unread.
  EXPECT_EQ(String::ConvertUTF8ToUTF16(out, 4, bounded, 3, &written, &read), -4);
  EXPECT_EQ(read, 0u);
  delete[] bounded;
}

TEST(Utf16ToUtf8, StatusCodes) {
  char buf[8];
  size_t written = 0, read = 0;
  const char16_t euro[] = {0x20AC, 0};
  // The status is 3 when the three-byte character does not fit, and 1 below when just the
  // terminator lacks room.
  EXPECT_EQ(String::ConvertUTF16ToUTF8(buf, 2, euro, kUntilNul, &written, &read), 3);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(String::ConvertUTF16ToUTF8(buf, 3, euro, kUntilNul, &written, &read), 1);
  EXPECT_EQ(written, 3u);
  EXPECT_EQ(String::ConvertUTF16ToUTF8(buf, 4, euro, kUntilNul, &written, &read), 0);
  EXPECT_EQ(written, 4u);
  EXPECT_EQ(read, 1u);
  EXPECT_STREQ(buf, "\xE2\x82\xAC");
  const char16_t highLast[] = {u'a', 0xD83D};
  // A high surrogate at the end of a bounded source stays unread. A complete bounded source gives
  // -1 as well, so read is what tells the two apart.
  EXPECT_EQ(String::ConvertUTF16ToUTF8(buf, 8, highLast, 2, &written, &read), -1);
  EXPECT_EQ(read, 1u);
  EXPECT_EQ(String::ConvertUTF16ToUTF8(buf, 8, highLast, 1, &written, &read), -1);
  // A lone high surrogate before the terminator is encoded as a unit.
  const char16_t lone[] = {0xD800, 0};
  EXPECT_EQ(String::ConvertUTF16ToUTF8(buf, 8, lone, kUntilNul, &written, &read), 0);
  EXPECT_STREQ(buf, "\xED\xA0\x80");
  EXPECT_EQ(String::CopyUTF16ToUTF8(buf, 8, u"hi"), 0);
  EXPECT_STREQ(buf, "hi");
}

TEST(Utf8Utf16, RandomRoundTripMatchesIconv) {
  std::mt19937 rng(99);
  for (int round = 0; round < 200; ++round) {
    std::string utf8;
    const int count = 1 + static_cast<int>(rng() % 60);
    for (int i = 0; i < count; ++i) {
      uint32_t cp;
      // Draws from the four UTF-8 lengths equally; a plain draw over the whole range would give
      // mostly four-byte characters. Zero is left out because it would end the text.
      switch (rng() % 4) {
        case 0:
          cp = 1 + rng() % 0x7F;
          break;
        case 1:
          cp = 0x80 + rng() % (0x800 - 0x80);
          break;
        case 2:
          cp = 0x800 + rng() % (0x10000 - 0x800);
          break;
        default:
          cp = 0x10000 + rng() % (0x110000 - 0x10000);
          break;
      }
      // Surrogates are not characters, and iconv would refuse them.
      if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xE000;
      utf8 += EncodeUtf8(cp);
    }
    const std::string ref16 = Iconv("UTF-16LE", "UTF-8", utf8);
    std::vector<char16_t> wide(utf8.size() + 1);
    size_t written = 0, read = 0;
    ASSERT_EQ(String::ConvertUTF8ToUTF16(wide.data(), wide.size(), utf8.c_str(), kUntilNul, &written, &read), 0);
    ASSERT_EQ(read, utf8.size());
    // written counts units with the terminator, while ref16 counts bytes without one.
    ASSERT_EQ((written - 1) * 2, ref16.size());
    // Compares raw memory, so the machine must be little-endian like the reference.
    EXPECT_EQ(0, std::memcmp(wide.data(), ref16.data(), ref16.size())) << round;

    std::string back(utf8.size() + 1, '\0');
    ASSERT_EQ(String::ConvertUTF16ToUTF8(back.data(), back.size(), wide.data(), kUntilNul, &written, &read), 0);
    back.resize(written - 1);
    EXPECT_EQ(back, utf8);
    EXPECT_EQ(back, Iconv("UTF-8", "UTF-16LE", ref16));
  }
}

TEST(Buffers, WideAndAnsi) {
  String::WideBuffer w("caf\xC3\xA9");
  EXPECT_EQ(std::u16string(w.Get()), u"caf\u00E9");
  String::WideBuffer empty(nullptr);
  EXPECT_EQ(empty.Get()[0], 0);
  std::string longText(1000, 'x');
  longText += "\xE2\x82\xAC";
  String::WideBuffer big(longText.c_str());
  EXPECT_EQ(big.Length(), 1001u);
  EXPECT_EQ(big.Get()[1000], 0x20AC);
  big.Construct("again");
  EXPECT_EQ(std::u16string(big.Get()), u"again");

  String::AnsiBuffer a("\xE2\x82\xAC\xC3\xA9 \xE4\xB8\xAD\xF0\x9F\x98\x80!");
  // The euro sign is the single byte 0x80 in Windows-1252. The two characters that code page lacks
  // become one '_' each, even the emoji that takes two UTF-16 units.
  EXPECT_STREQ(a.Get(), "\x80\xE9 __!");
  String::AnsiBuffer bigA(longText.c_str());
  EXPECT_EQ(std::strlen(bigA.Get()), 1001u);
  EXPECT_EQ(bigA.Get()[1000], '\x80');
  String::AnsiBuffer nullA(nullptr);
  EXPECT_STREQ(nullA.Get(), "");

  char out[16];
  EXPECT_EQ(String::ANSIToUTF8(out, sizeof out, "\x80\xE9x"), 0);
  EXPECT_STREQ(out, "\xE2\x82\xAC\xC3\xA9x");
  // The euro sign alone fills the three bytes, leaving no room for the terminator.
  EXPECT_NE(String::ANSIToUTF8(out, 3, "\x80\xE9x"), 0);
  EXPECT_EQ(String::ANSIToUTF8(out, sizeof out, nullptr), 0);
  EXPECT_STREQ(out, "");
}

TEST(Utf8ToUtf16, RandomBytesGiveWellFormedUtf16) {
  std::mt19937 rng(3);
  for (int round = 0; round < 3000; ++round) {
    const size_t len = rng() % 24;
    // Exact-size heap block: ASan reports any read past the given length.
    std::vector<char> bytes(len);
    for (auto& b : bytes) {
      const uint32_t r = rng();
      // About a quarter of the bytes are forced into 80..BF, the continuation range, so that
      // longer sequences form more often.
      b = static_cast<char>((r & 3) == 0 ? 0x80 | (r >> 8 & 0x3F) : (r >> 8));
      // Zero bytes are kept out, so the terminated status 0 is not expected below.
      if (b == 0) b = 'z';
    }
    std::vector<char16_t> out(len + 1);
    size_t written = 0, read = 0;
    const int status = String::ConvertUTF8ToUTF16(out.data(), out.size(), bytes.data(), len, &written, &read);
    ASSERT_TRUE(status == -1 || (status <= -2 && status >= -6)) << status;
    ASSERT_LE(read, len);
    ASSERT_LE(written, out.size());
    for (size_t i = 0; i < written; ++i) {
      const char16_t u = out[i];
      if (u >= 0xD800 && u <= 0xDBFF) {
        ASSERT_LT(i + 1, written);
        ASSERT_TRUE(out[i + 1] >= 0xDC00 && out[i + 1] <= 0xDFFF);
        // Skips the low half already checked, so a low surrogate that reaches the other branch is
        // unpaired.
        ++i;
      } else {
        ASSERT_FALSE(u >= 0xDC00 && u <= 0xDFFF);
      }
    }
    // What comes out encodes and decodes back unchanged.
    std::vector<char> again(written * 3 + 1);
    size_t againBytes = 0;
    ASSERT_EQ(String::ConvertUTF16ToUTF8(again.data(), again.size(), out.data(), written, &againBytes, nullptr), -1);
    std::vector<char16_t> twice(written + 1);
    size_t twiceUnits = 0;
    String::ConvertUTF8ToUTF16(twice.data(), twice.size(), again.data(), againBytes, &twiceUnits, nullptr);
    ASSERT_EQ(twiceUnits, written);
    ASSERT_TRUE(std::equal(out.begin(), out.begin() + static_cast<long>(written), twice.begin()));
  }
}
