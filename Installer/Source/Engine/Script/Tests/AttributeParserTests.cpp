/*
 * Checks how attribute lists reach their setters and how text becomes strings, numbers, flags and
 * keywords. A sample target with one shared table receives the values, and the lists come either
 * from a real Expat parse or from hand-built arrays. The setters expand through the global symbol
 * table, so the fixture clears it before and after each test.
 */
#include <expat.h>
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <type_traits>
#include <vector>

#include "Engine/AttributeParser.h"
#include "Engine/SymbolTable.h"

namespace {

// The hand-built lists below point at plain char strings, which a build of Expat with wide
// characters would not accept.
static_assert(std::is_same_v<XML_Char, char>, "attribute lists are UTF-8");

struct Part {
  std::string label;
  InstallerStatus SetLabel(const char* value) { return SetTextAttribute(label, value); }
};

struct Target : Part {
  std::string path;
  // The starting values of `count` and `mode` are ones the tests can tell from a stored result:
  // 99, for instance, is not a value in kModes.
  int32_t count = -1;
  bool hidden = false;
  uint32_t mode = 99;
  // Filled by the `path` and `note` setters only, in call order and with the value as it was
  // before symbol expansion.
  std::vector<std::string> calls;
};

const KeywordTable kModes{{"replace", 1}, {"skip", 2}};

const AttributeParser<Target>& Parser() {
  // The name "path" is listed twice on purpose. The last pair returns an error, so a lookup that
  // picked it over the first would show up in the status.
  static const AttributeParser<Target> parser({
      {"path",
       [](Target& t, const char* v) {
         t.calls.push_back(std::string("path=") + v);
         return SetTextAttribute(t.path, v);
       }},
      {"count", [](Target& t, const char* v) { return SetNumberAttribute(t.count, v); }},
      {"hidden", [](Target& t, const char* v) { return SetFlagAttribute(t.hidden, v); }},
      {"mode",
       [](Target& t, const char* v) {
         return SetKeywordAttribute(t.mode, v, kModes,
                                    InstallerStatus::Error(StringPrintf("Invalid mode \"%s\". (Target::SetMode)", v)));
       }},
      {"label", &Part::SetLabel},  // a setter of a base part
      {"note",
       [](Target& t, const char* v) {
         t.calls.push_back(std::string("note=") + v);
         return InstallerStatus::Message(v);
       }},
      {"path", [](Target&, const char*) { return InstallerStatus::Error("the second path setter ran"); }},
  });
  return parser;
}

// The attribute list Expat hands to a start-element handler.
struct ExpatAttributes {
  std::vector<std::vector<std::string>> elements;
  static void Start(void* data, const XML_Char*, const XML_Char** attributes) {
    std::vector<std::string> list;
    for (size_t i = 0; attributes[i]; ++i) list.push_back(attributes[i]);
    static_cast<ExpatAttributes*>(data)->elements.push_back(list);
  }
};

InstallerStatus ParseElement(const std::string& xml, Target& target) {
  XML_Parser parser = XML_ParserCreate("UTF-8");
  InstallerStatus result;
  struct Context {
    Target* target;
    InstallerStatus* result;
  } context{&target, &result};
  // Expat's callback is a plain function pointer, so the lambda cannot capture and the state
  // travels as user data. The context may live on the stack because XML_Parse makes its callbacks
  // before it returns.
  XML_SetUserData(parser, &context);
  XML_SetStartElementHandler(parser, [](void* data, const XML_Char*, const XML_Char** attributes) {
    auto* c = static_cast<Context*>(data);
    c->result->Merge(Parser().ParseAttributes(*c->target, attributes));
  });
  EXPECT_EQ(XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), 1), XML_STATUS_OK);
  XML_ParserFree(parser);
  return result;
}

class AttributeParserTest : public testing::Test {
 protected:
  void SetUp() override { Symbols::Instance().Clear(); }
  void TearDown() override { Symbols::Instance().Clear(); }
};

TEST_F(AttributeParserTest, SettersOfEveryShapeFromExpat) {
  Symbols::Instance().Set("Root", "C:\\Games");
  Symbols::Instance().Set("Three", "3");
  Target t;
  // The values pass through expansion before conversion: count is "{Three}", then "3", then 3. The
  // flag is true because 2 is not zero, and "skip" is stored as its table value 2.
  EXPECT_EQ(
      ParseElement("<op path=\"{Root}\\Velmora\" count=\"{Three}\" hidden=\"2\" mode=\"skip\" label=\"{Root}\"/>", t),
      InstallerStatus::Success());
  EXPECT_EQ(t.path, "C:\\Games\\Velmora");
  EXPECT_EQ(t.count, 3);
  EXPECT_TRUE(t.hidden);
  EXPECT_EQ(t.mode, 2u);
  EXPECT_EQ(t.label, "C:\\Games");
}

TEST_F(AttributeParserTest, AttributesAreAppliedInOrderAndMerged) {
  Target t;
  // The successes that follow do not displace the message, which shows that merging keeps the more
  // telling status.
  EXPECT_EQ(ParseElement("<op note=\"first\" path=\"a\" count=\"1\"/>", t), InstallerStatus::Message("first"));
  EXPECT_EQ(t.calls, (std::vector<std::string>{"note=first", "path=a"}));
  // Two unknown names report the second; the setters between still run.
  Target u;
  EXPECT_EQ(ParseElement("<op bogus=\"1\" path=\"p\" other=\"2\" count=\"5\"/>", u),
            InstallerStatus::Error("Unrecognized attribute \"other\". (AttributeParser::Parse)"));
  EXPECT_EQ(u.path, "p");
  EXPECT_EQ(u.count, 5);
  // An unknown keyword leaves the stored choice.
  Target v;
  EXPECT_EQ(ParseElement("<op mode=\"Skip\"/>", v), InstallerStatus::Error("Invalid mode \"Skip\". (Target::SetMode)"));
  EXPECT_EQ(v.mode, 99u);
  // Names differing only in case are unknown.
  Target w;
  EXPECT_EQ(ParseElement("<op Path=\"x\"/>", w),
            InstallerStatus::Error("Unrecognized attribute \"Path\". (AttributeParser::Parse)"));
  EXPECT_TRUE(w.path.empty());
}

TEST_F(AttributeParserTest, EmptyListAndRepeatedNames) {
  Target t;
  const XML_Char* none[] = {nullptr};
  EXPECT_EQ(Parser().ParseAttributes(t, none), InstallerStatus::Success());
  EXPECT_EQ(Parser().ParseAttributes(t, nullptr), InstallerStatus::Success());
  EXPECT_TRUE(t.calls.empty());
  // The second "path" pair was never reachable.
  EXPECT_EQ(Parser().Parse(t, "path", "q"), InstallerStatus::Success());
  EXPECT_EQ(t.path, "q");
  EXPECT_EQ(Parser().Size(), 7u);  // the storage still holds every pair taken
  // The setter appends its value to a std::string, so a null has to reach it as empty text.
  EXPECT_EQ(Parser().Parse(t, "path", nullptr), InstallerStatus::Success());
  EXPECT_EQ(t.path, "");
}

TEST_F(AttributeParserTest, TakesAtMost1024Pairs) {
  // The pairs point into these strings, so the vector is filled completely before the first
  // pointer is taken.
  std::vector<std::string> names;
  for (int i = 0; i < 1030; ++i) names.push_back("a" + std::to_string(i));
  std::vector<AttributeParser<Target>::Pair> pairs;
  for (int i = 0; i < 1030; ++i) {
    // The index is captured by value, so the stored count tells which setter ran.
    pairs.push_back({names[i].c_str(), [i](Target& t, const char*) {
                       t.count = i;
                       return InstallerStatus::Success();
                     }});
  }
  const AttributeParser<Target> big(pairs);
  EXPECT_EQ(big.Size(), 1024u);
  Target t;
  // Of the 1030 names, a0 to a1023 fit within the limit, and the last six, a1024 to a1029, must be
  // unknown.
  for (int i = 0; i < 1024; ++i) {
    ASSERT_EQ(big.Parse(t, names[i], ""), InstallerStatus::Success());
    ASSERT_EQ(t.count, i);
  }
  for (int i = 1024; i < 1030; ++i)
    EXPECT_EQ(big.Parse(t, names[i], ""),
              InstallerStatus::Error("Unrecognized attribute \"" + names[i] + "\". (AttributeParser::Parse)"));
  std::vector<const XML_Char*> list;
  for (const std::string& n : names) {
    list.push_back(n.c_str());
    list.push_back("v");
  }
  list.push_back(nullptr);
  t.count = -1;
  // Parsing goes on after an error. The last known setter leaves 1023 in count, and the last of
  // the six unknown names supplies the reported status.
  EXPECT_EQ(big.ParseAttributes(t, list.data()),
            InstallerStatus::Error("Unrecognized attribute \"a1029\". (AttributeParser::Parse)"));
  EXPECT_EQ(t.count, 1023);
}

TEST_F(AttributeParserTest, NumberValues) {
  struct Row {
    const char* text;
    int32_t value;
  };
  // The rows sit on the edges of the rules. One past either limit is clamped, and so is a number
  // too long for 64 bits. Whitespace is skipped before the sign but not after it, so "- 5" has no
  // digits and gives 0. "0x10" stops at the x and gives 0, and leading zeros do not mean octal.
  const Row rows[] = {
      {"0", 0},
      {"42", 42},
      {"-7", -7},
      {"+9", 9},
      {"2147483647", INT_MAX},
      {"2147483648", INT_MAX},
      {"-2147483648", INT_MIN},
      {"-2147483649", INT_MIN},
      {"99999999999999999999999", INT_MAX},
      {" -12x", -12},
      {"\t\n\v\f\r 8", 8},
      {"abc", 0},
      {"", 0},
      {"-", 0},
      {"- 5", 0},
      {"0x10", 0},
      {"00012", 12},
      {"1e5", 1},
  };
  for (const Row& r : rows) EXPECT_EQ(ParseAttributeNumber(r.text), r.value) << "\"" << r.text << "\"";
  int32_t n = 1;
  bool flag = true;
  EXPECT_EQ(SetNumberAttribute(n, "2147483648"), InstallerStatus::Success());
  EXPECT_EQ(n, INT_MAX);
  // The flag is true beforehand, so the false below proves that text without digits is stored as
  // false and not ignored.
  EXPECT_EQ(SetFlagAttribute(flag, "abc"), InstallerStatus::Success());
  EXPECT_FALSE(flag);
  EXPECT_EQ(SetFlagAttribute(flag, "-1"), InstallerStatus::Success());
  EXPECT_TRUE(flag);
}

}  // namespace
