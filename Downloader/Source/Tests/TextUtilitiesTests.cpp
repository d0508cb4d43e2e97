/*
 * Checks the text helpers against fixed cases and, where it is cheap, against all 256 byte values;
 * the random number helpers are checked for repeatability and range. PercentDecode reverses
 * UrlEncode to show that no byte is lost. Base64 is also compared with Python's encoder on 200
 * generated inputs, which go through a temporary directory and a child process; that test is
 * skipped without python3.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Programs.h"
#include "Random.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/Tools.h"
#include "TextUtilities.h"

using testing::ElementsAre;
using namespace std::string_literals;

namespace {

TEST(TextUtilities, HexTexts) {
  const uint8_t bytes[] = {0x0A, 0xFF};
  EXPECT_EQ(HexText(bytes, 2), "0AFF");
  EXPECT_EQ(HexText(bytes, 0), "");
  // The count is signed, and a negative one has to give an empty text just as 0 does.
  EXPECT_EQ(HexText(bytes, -1), "");
  for (int b = 0; b < 256; ++b) {
    // Two digits and the NUL that snprintf adds.
    char want[3];
    std::snprintf(want, sizeof want, "%02X", b);
    EXPECT_EQ(HexByte(static_cast<uint8_t>(b)), want);
  }
}

// Decodes %XX escapes: what a tracker or server does with our addresses.
std::string PercentDecode(const std::string& text) {
  // Meant for the encoder's own output: std::stoi throws when a "%" is followed by something that
  // is not a hexadecimal number.
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Two characters must follow the "%"; an escape cut off at the end of the text is copied as it
    // stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

TEST(TextUtilities, UrlEncodeKeepsOnlyItsSetOverAllBytes) {
  EXPECT_EQ(UrlEncode(" "), "%20");
  EXPECT_EQ(UrlEncode("~"), "%7E");
  EXPECT_EQ(UrlEncode("a/b_c.d-e"), "a/b_c.d-e");
  // The s suffix keeps the leading NUL. As a plain C string the literal would end there and the
  // input would be empty.
  EXPECT_EQ(UrlEncode("\0\xff"s), "%00%FF");
  // 66 characters: 10 digits, 52 letters and 4 marks. The set is spelled out again here so that
  // the test does not lean on the encoder's own rule.
  const std::string kept = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_.-/";
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string encoded = UrlEncode(all);
  EXPECT_EQ(PercentDecode(encoded), all);
  size_t escapes = 0;
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%') {
      ++escapes;
      // An ASSERT, since the lines below index both digits and must not run past the end.
      ASSERT_LE(i + 2, encoded.size() - 1);
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(encoded[i + 1])) && !std::islower(encoded[i + 1]));
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(encoded[i + 2])) && !std::islower(encoded[i + 2]));
      const char original = static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16));
      // Catches bytes that were escaped without need; the else branch catches the opposite, bytes
      // let through that are not in the set.
      EXPECT_EQ(kept.find(original), std::string::npos) << "escaped a kept byte " << int(original);
      i += 2;
    } else {
      EXPECT_NE(kept.find(encoded[i]), std::string::npos) << "kept " << int(encoded[i]);
    }
  }
  // 256 - 66 = 190 escapes. Together with the decoded text being equal, this shows that each byte
  // value was handled once.
  EXPECT_EQ(escapes, 256 - kept.size());
}

TEST(TextUtilities, EscapeFileName) {
  struct Case {
    std::string text;
    bool strict;
    std::string want;
  };
  // Byte 0x3A (":") turns into "3A" with no marker, so "a:b" becomes "a3Ab". The name cannot be
  // turned back, because a text that already reads "a3Ab" gives the same result. Control bytes and
  // those above 126 are replaced in both modes.
  const Case cases[] = {
      {"a:b", true, "a3Ab"},
      {"a:b", false, "a:b"},
      {"\"*/:<>?\\|", true, "222A2F3A3C3E3F5C7C"},
      {"\"*/:<>?\\|", false, "\"*/:<>?\\|"},
      {"sp ace~", true, "sp ace~"},
      {"\x00\x1f\x7f\x80\xff"s, false, "001F7F80FF"},
      {"CRV\0id"s, true, "CRV00id"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeFileName(c.text, c.strict), c.want) << c.text;
}

// 0xC4 lies outside A-Z and must come through unchanged, whatever the locale.
TEST(TextUtilities, ToLowerCopyLowersAsciiOnly) { EXPECT_EQ(ToLowerCopy("AbC\xc4Z"), "abc\xc4z"); }

TEST(TextUtilities, Base64PartCases) {
  char out[16];
  EXPECT_EQ(Base64Encode("hi", 2, out, sizeof out), 4u);
  EXPECT_STREQ(out, "aGk=");
  // The 0xEE filling shows that the third byte is really written as 0 and was not merely 0 before.
  uint8_t back[16] = {0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(Base64Decode("aGk=", 4, back, sizeof back), 3u);
  EXPECT_EQ(back[0], 'h');
  EXPECT_EQ(back[1], 'i');
  EXPECT_EQ(back[2], 0);
  char text[16];
  // Answers 3 although the text is "hi": the zero byte that stands for the padding is counted, so
  // the result is not the string length.
  EXPECT_EQ(Base64DecodeText("aGk=", text, sizeof text), 3u);
  EXPECT_STREQ(text, "hi");
  EXPECT_EQ(Base64EncodeText("hello", out, sizeof out), 8u);
  EXPECT_STREQ(out, "aGVsbG8=");
}

TEST(TextUtilities, Base64CapacityLimits) {
  struct Case {
    size_t inputBytes;
    size_t capacity;
    size_t wantChars;
  };
  // Whole groups only, and one place for the NUL.
  const Case encodeCases[] = {{3, 4, 0}, {3, 5, 4}, {6, 8, 4}, {6, 9, 8}, {7, 12, 8}, {7, 13, 12}, {0, 1, 0}};
  // Seven bytes need three groups: 12 characters and the NUL make 13. With a capacity of 12 only
  // two groups fit, and 8 is answered.
  const char input[] = "abcdefgh";
  for (const Case& c : encodeCases) {
    char out[32];
    // Filled with "x" so that the 0 found after the last character can only come from the encoder.
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(Base64Encode(input, c.inputBytes, out, c.capacity), c.wantChars) << c.inputBytes << "/" << c.capacity;
    EXPECT_EQ(out[c.wantChars], 0);
  }
  // With a capacity of 0 there is no room even for the NUL, so the byte must stay untouched.
  char none[1] = {'x'};
  EXPECT_EQ(Base64Encode(input, 3, none, 0), 0u);
  EXPECT_EQ(none[0], 'x');
  // A group is decoded only while a byte of the capacity stays free.
  const Case decodeCases[] = {{8, 3, 0}, {8, 4, 3}, {8, 6, 3}, {8, 7, 6}, {7, 16, 3}};
  // With a capacity of 6 the second group would fill the buffer completely, so decoding stops at 3
  // bytes; 7 lets it through. In the last row the three characters left after the first group are
  // ignored.
  for (const Case& c : decodeCases) {
    uint8_t out[32];
    EXPECT_EQ(Base64Decode("YWJjZGVm", c.inputBytes, out, c.capacity), c.wantChars)
        << c.inputBytes << "/" << c.capacity;
  }
}

TEST(TextUtilities, Base64MatchesPythonOnRandomInputs) {
  if (!TestSupport::HasTool("python3")) GTEST_SKIP() << "python3 is not installed";
  TestSupport::TempDir dir;
  // A fixed seed, and the standard defines the sequence of mt19937, so a failing input number can
  // be reproduced.
  std::mt19937 rng(45);
  std::vector<std::string> inputs;
  std::string hexLines;
  for (int i = 0; i < 200; ++i) {
    // Lengths run from 0 to 69. An empty input becomes an empty line in the file and an empty line
    // in the answer, so line numbers and input numbers stay in step.
    std::string bytes(rng() % 70, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    inputs.push_back(bytes);
    hexLines += HexText(bytes) + "\n";
  }
  dir.WriteFile("in.txt", hexLines);
  dir.WriteFile("b64.py",
                "import base64, sys\n"
                "for line in open(sys.argv[1]):\n"
                "    print(base64.b64encode(bytes.fromhex(line.strip())).decode())\n");
  const ProgramResult python = RunProgram({"python3", dir.Join("b64.py"), dir.Join("in.txt")});
  ASSERT_EQ(python.exitCode, 0);
  std::vector<std::string> expected;
  size_t start = 0;
  // print ends each line with a newline, so find succeeds for each piece and no empty piece is
  // added after the last one.
  while (start < python.output.size()) {
    const size_t end = python.output.find('\n', start);
    expected.push_back(python.output.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(expected.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::string& bytes = inputs[i];
    // Always enough: n bytes need 4 characters for each started group of 3, plus the NUL.
    std::vector<char> out(bytes.size() * 2 + 8);
    const size_t n = Base64Encode(bytes.data(), bytes.size(), out.data(), out.size());
    ASSERT_EQ(std::string(out.data(), n), expected[i]) << "input " << i;
    // The extra byte is the one the decoder insists on keeping free. It also keeps the vector from
    // being empty when n is 0.
    std::vector<uint8_t> back(n + 1);
    const size_t m = Base64Decode(out.data(), n, back.data(), back.size());
    // Decoded lengths are rounded up to whole groups: 4 input bytes come back as 6, the last two
    // being 0.
    ASSERT_EQ(m, (bytes.size() + 2) / 3 * 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back.data()), bytes.size()), bytes);
    for (size_t j = bytes.size(); j < m; ++j) EXPECT_EQ(back[j], 0) << "padding byte of input " << i;
  }
}

TEST(TextUtilities, NumbersFormatAndParse) {
  EXPECT_EQ(FormatInt(INT32_MIN), "-2147483648");
  EXPECT_EQ(FormatUnsigned(UINT32_MAX), "4294967295");
  EXPECT_EQ(FormatInt64(INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(FormatUnsigned64(UINT64_MAX), "18446744073709551615");
  struct Case {
    const char* text;
    int64_t want;
  };
  // "- 5" gives 0 because white space is skipped only before the sign. The long numbers sit at the
  // limits of the 64-bit range and beyond them, where the result must stay at the limit and not
  // wrap.
  const Case cases[] = {
      {"42", 42},
      {"  \t+42abc", 42},
      {"-17x", -17},
      {"-0", 0},
      {"abc", 0},
      {"", 0},
      {"- 5", 0},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-99999999999999999999999", INT64_MIN},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseInt64(c.text), c.want) << c.text;
  EXPECT_EQ(ParseInt64(nullptr), 0);
}

TEST(TextUtilities, SplitAndJoin) {
  EXPECT_THAT(SplitText("a||b", "|"), ElementsAre("a", "", "b"));
  EXPECT_THAT(SplitText("", "|"), ElementsAre(""));
  EXPECT_THAT(SplitText("abc", "|"), ElementsAre("abc"));
  EXPECT_THAT(SplitText("|a|", "|"), ElementsAre("", "a", ""));
  EXPECT_THAT(SplitText("C:\\dir\\f", "\\"), ElementsAre("C:", "dir", "f"));
  struct Case {
    std::vector<std::string> pieces;
    std::string want;
  };
  // The separator is left out if either side already has it, but existing ones are never merged:
  // "a\" and "\b" keep both backslashes.
  const Case cases[] = {
      {{"C:", "dir", "\\file"}, "C:\\dir\\file"},
      {{"", "a", "", "b"}, "a\\b"},
      {{"a\\", "b"}, "a\\b"},
      {{"a\\", "\\b"}, "a\\\\b"},
      {{}, ""},
      {{"", ""}, ""},
      {{"\\root", "x"}, "\\root\\x"},
  };
  for (const Case& c : cases) EXPECT_EQ(JoinTexts(c.pieces, "\\"), c.want);
  EXPECT_THAT(CountingList(3), ElementsAre(0, 1, 2));
  EXPECT_TRUE(CountingList(0).empty());
  EXPECT_TRUE(CountingList(-4).empty());
}

TEST(TextUtilities, ProfileValues) {
  // An empty value counts as present and gives 0, while a missing key gives -1.
  const ProfileSettings settings = {{"[Downloader]minUploads", "12"}, {"odd", " -5x"}, {"empty", ""}};
  EXPECT_EQ(ProfileValue(settings, "[Downloader]minUploads"), 12);
  EXPECT_EQ(ProfileValue(settings, "odd"), -5);
  EXPECT_EQ(ProfileValue(settings, "empty"), 0);
  EXPECT_EQ(ProfileValue(settings, "missing"), -1);
  EXPECT_EQ(ProfileValue(settings, ""), -1);
  EXPECT_EQ(ProfileValue(settings, nullptr), -1);
}

TEST(TextUtilities, SplitUrl) {
  struct Case {
    std::string url, scheme, host, path;
  };
  const Case cases[] = {
      {"http://host/dir/file", "http://", "host", "dir/file"},
      {"http://host:8080/", "http://", "host:8080", ""},
      {"http://host", "http://", "", "host"},
      {"host/dir", "", "host", "dir"},
      {"file", "", "", "file"},
      {"", "", "", ""},
      {"/lead", "", "", "lead"},
  };
  for (const Case& c : cases) {
    const UrlParts parts = SplitUrl(c.url);
    EXPECT_EQ(parts.scheme, c.scheme) << c.url;
    EXPECT_EQ(parts.host, c.host) << c.url;
    EXPECT_EQ(parts.path, c.path) << c.url;
  }
}

TEST(TextUtilities, Sha1OfKnownTexts) {
  // The temporary digest lives until the end of the full expression, long enough for HexText to
  // read its 20 bytes.
  EXPECT_EQ(HexText(Sha1OfText("abc").data(), 20), "A9993E364706816ABA3E25717850C26C9CD0D89D");
  EXPECT_EQ(HexText(Sha1Of("", 0).data(), 20), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
}

TEST(DownloaderRandom, SeededRunsRepeatAndStayInRange) {
  DownloaderRandom::Instance().Seed(7);
  std::vector<uint32_t> first;
  for (int i = 0; i < 50; ++i) first.push_back(RandomBelow(1000));
  // Seeding again with the same number must restart the sequence, so the next 50 values equal the
  // stored ones.
  DownloaderRandom::Instance().Seed(7);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(RandomBelow(1000), first[i]);
  bool sawLow = false, sawHigh = false;
  for (int i = 0; i < 2000; ++i) {
    // The upper bound is excluded: the possible values are -3 to 2. With 2000 draws over six
    // values, missing either end would point to a wrong range rather than to chance.
    const int64_t v = RandomBetween(-3, 3);
    EXPECT_GE(v, -3);
    EXPECT_LT(v, 3);
    sawLow = sawLow || v == -3;
    sawHigh = sawHigh || v == 2;
  }
  EXPECT_TRUE(sawLow && sawHigh);
  const std::vector<std::string> list = {"only"};
  EXPECT_EQ(RandomPick(list), "only");
}

}  // namespace
