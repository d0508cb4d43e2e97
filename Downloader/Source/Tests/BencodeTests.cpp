/*
 * Checks how BencodeValue decodes bytes, looks up keys and copies itself. Show() turns a decoded
 * value into readable text, so the table cases and the separate tests can compare whole trees as
 * strings. The table covers single inputs decoded from position 0; the tests after it cover
 * decoding several values in a row, the size bound, deep copies and the shared invalid value.
 */
#include <gtest/gtest.h>

#include <string>

#include "LoadResponse.h"

using namespace std::string_literals;

namespace {

// A readable form of a decoded value for the golden table.
std::string Show(const BencodeValue& v) {
  switch (v.type) {
    case BencodeValue::kInteger:
      return "i" + std::to_string(v.integer);
    case BencodeValue::kString: {
      std::string out = "'";
      // A NUL byte becomes a backslash and a zero, so it stays visible in the compared text and in
      // failure messages.
      for (char c : v.text) out += c == '\0' ? std::string("\\0") : std::string(1, c);
      return out + "'";
    }
    case BencodeValue::kList: {
      std::string out = "[";
      // out already holds the opening bracket, so a size above 1 means an element was written
      // before and a comma is due. This works because Show() never returns an empty text.
      for (const BencodeValue& e : *v.list) out += (out.size() > 1 ? "," : "") + Show(e);
      return out + "]";
    }
    case BencodeValue::kDictionary: {
      std::string out = "{";
      // Entries appear in the container's own order, which is why the KeysSorted case expects a
      // before b although b came first in the input.
      for (const auto& [k, e] : *v.dictionary) out += (out.size() > 1 ? "," : "") + k + ":" + Show(e);
      return out + "}";
    }
    default:
      return "invalid";
  }
}

struct DecodeCase {
  const char* name;
  std::string data;
  std::string want;  // Show() of the result
  // Stays 0 for the invalid cases, where the test does not look at it.
  size_t end = 0;    // position after a valid value
};
// Test logs show the case by its name, not as bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

// Nested(2) is "llee": lists inside each other with nothing in the innermost, two bytes per level.
std::string Nested(int depth) { return std::string(depth, 'l') + std::string(depth, 'e'); }

// The end positions count the bytes used: i42e ends at 4, and the 100 zeros with a 1 end at 103,
// so long digit runs pass while the value fits 64 bits. Depth counts lists and dictionaries
// together: 63 lists around a dictionary make 64 levels and end at 63 + 8 + 63 = 134, while one
// more list is refused. The NUL case needs the s suffix, since a plain literal would be cut at its
// first NUL.
const DecodeCase kDecodeCases[] = {
    {"Integer", "i42e", "i42", 4},
    {"MinusAloneIsZero", "i-e", "i0", 3},
    {"EmptyIntegerInvalid", "ie", "invalid"},
    {"UnclosedIntegerInvalid", "i4", "invalid"},
    {"NegativeInteger", "i-42e", "i-42", 5},
    {"LeadingZerosAccepted", "i007e", "i7", 5},
    {"MinusZero", "i-0e", "i0", 4},
    {"LargestInteger", "i9223372036854775807e", "i9223372036854775807", 21},
    {"AboveLargestInvalid", "i9223372036854775808e", "invalid"},
    {"FarAboveInvalid", "i18446744073709551616e", "invalid"},
    {"SmallestInteger", "i-9223372036854775808e", "i-9223372036854775808", 22},
    {"BelowSmallestInvalid", "i-9223372036854775809e", "invalid"},
    {"LongRunInRange", "i" + std::string(100, '0') + "1e", "i1", 103},
    {"DigitAfterMinusOnly", "i--1e", "invalid"},
    {"String", "4:spam", "'spam'", 6},
    {"StringPastTheEnd", "5:spam", "invalid"},
    {"LengthFarPastTheEnd", "9223372036854775807:x", "invalid"},
    {"LengthOverflows", "99999999999999999999:x", "invalid"},
    {"NegativeLength", "-1:a", "invalid"},
    {"MinusLengthIsEmpty", "-:", "''", 2},
    {"NoColon", "4spam", "invalid"},
    {"EmptyString", "0:", "''", 2},
    {"NulBytesKept", "5:a\0b\0c"s, "'a\\0b\\0c'", 7},
    {"NotAValue", "x", "invalid"},
    {"NoData", "", "invalid"},
    {"RepeatedKeyReplaces", "d3:foo1:a3:foo1:be", "{foo:'b'}", 18},
    {"KeysSorted", "d1:bi1e1:ai2ee", "{a:i2,b:i1}", 14},
    {"NonStringKey", "di1ei2ee", "invalid"},
    {"ListKey", "dle1:ae", "invalid"},
    {"DictionaryWithoutValue", "d1:ae", "invalid"},
    {"UnclosedDictionary", "d1:ai1e", "invalid"},
    {"UnclosedList", "l1:a", "invalid"},
    {"InvalidElementSpoilsList", "li1eie", "invalid"},
    {"EmptyList", "le", "[]", 2},
    {"EmptyDictionary", "de", "{}", 2},
    {"Mixed", "d4:listli1e1:xe3:numi-3ee", "{list:[i1,'x'],num:i-3}", 25},
    {"BytesAfterTheValueLeft", "i1eXYZ", "i1", 3},
    {"Nesting64", Nested(64),
     "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]"
     "]]]]]]]]]]]]]]]",
     128},
    {"Nesting65Invalid", Nested(65), "invalid"},
    {"DictionaryNesting65Invalid", std::string(64, 'l') + "d1:ai1ee" + std::string(64, 'e'), "invalid"},
    {"DictionaryNesting64", std::string(63, 'l') + "d1:ai1ee" + std::string(63, 'e'),
     std::string(63, '[') + "{a:i1}" + std::string(63, ']'), 134},
};

class BencodeDecode : public testing::TestWithParam<DecodeCase> {};

TEST_P(BencodeDecode, Golden) {
  const DecodeCase& c = GetParam();
  size_t position = 0;
  const BencodeValue v = BencodeValue::Decode(c.data.data(), &position, c.data.size());
  EXPECT_EQ(Show(v), c.want);
  // The position is compared only after success; nothing is asserted about where a failed decode
  // leaves it.
  if (v.type != BencodeValue::kInvalid) {
    EXPECT_EQ(position, c.end);
  }
}

// The case name becomes part of the test name, so GoogleTest needs it to be unique and made only
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, BencodeDecode, testing::ValuesIn(kDecodeCases),
                         [](const testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

// The position moves on with each value, so values can be read one after another: from 2 to 6 past
// i12e, then to 12 past 4:spam. At the end of the data the next decode is invalid.
TEST(Bencode, DecodesFromAPositionAndOnlyWithinTheSize) {
  const std::string data = "xxi12e4:spam";
  size_t position = 2;
  EXPECT_EQ(Show(BencodeValue::Decode(data.data(), &position, data.size())), "i12");
  EXPECT_EQ(position, 6u);
  EXPECT_EQ(Show(BencodeValue::Decode(data.data(), &position, data.size())), "'spam'");
  EXPECT_EQ(position, data.size());
  EXPECT_EQ(BencodeValue::Decode(data.data(), &position, data.size()).type, BencodeValue::kInvalid);
  // The size, not the text's end, bounds the decoder.
  position = 6;
  // The size counts from the start of the data, not from the position. With 9, only "4:s" can be
  // seen from position 6, so the string is three bytes short even though they exist in memory.
  EXPECT_EQ(BencodeValue::Decode(data.data(), &position, 9).type, BencodeValue::kInvalid);
}

TEST(Bencode, CopiesAreDeepAndMissingKeysGiveTheSharedInvalidValue) {
  const std::string data = "d1:ald1:bi1eeee";
  size_t position = 0;
  const BencodeValue original = BencodeValue::Decode(data.data(), &position, data.size());
  // The copy is changed below at its deepest level and at its top. The original must show neither
  // change, which a copy sharing its lists or dictionaries would fail.
  BencodeValue copy = original;
  (*(*copy.dictionary)["a"].list)[0].dictionary->at("b").integer = 99;
  copy.dictionary->emplace("new", BencodeValue());
  EXPECT_EQ(Show(original), "{a:[{b:i1}]}");
  EXPECT_EQ(Show(copy), "{a:[{b:i99}],new:invalid}");
  BencodeValue assigned;
  assigned = original;
  EXPECT_EQ(Show(assigned), Show(original));
  // Compares addresses, not contents: a missing key answers a reference to the one shared object.
  EXPECT_EQ(&original["missing"], &BencodeValue::Invalid());
  // original["a"] is a list, so a key lookup on it also gives the shared value. Chained lookups
  // therefore need no type check between the steps.
  EXPECT_EQ(&original["a"]["not a dictionary"], &BencodeValue::Invalid());
  EXPECT_TRUE(original.Has("a"));
  EXPECT_FALSE(original["a"].Has("b"));
}

}  // namespace
