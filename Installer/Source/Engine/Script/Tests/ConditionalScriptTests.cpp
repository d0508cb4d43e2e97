/*
 * Loads small scripts from memory and compares the operations they create, as text, to check what
 * `if`, `else` and `dataset` let through. Conditions, symbols and factories are shared singletons,
 * so the fixture clears them and registers recording factories before each test. Most tests wrap a
 * script body in a fixed outer block and look at what is created inside it. The last one drives
 * the level tracking directly, without any XML.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Engine/Conditions.h"
#include "Engine/FileListParser.h"
#include "Engine/SymbolTable.h"
#include "RecordingOperations.h"

namespace {

using Ops = std::vector<std::string>;

class ConditionalScriptTest : public testing::Test {
 protected:
  void SetUp() override {
    Conditions::Instance().Clear();
    Symbols::Instance().Clear();
    OperationFactories::Instance().Clear();
    RegisterRecordingFactories();
  }
  void TearDown() override {
    OperationFactories::Instance().Clear();
    Conditions::Instance().Clear();
  }

  // The operations a script body creates, without the block around it.
  Ops Body(const std::string& body, InstallerStatus* status = nullptr) {
    OperationList list;
    // The outer element gives the XML its single root and adds one operation at each end,
    // BeginInstall and FinishInstall, which are cut off below.
    const std::string script = "<multipass_install>" + body + "</multipass_install>";
    const InstallerStatus result = LoadInstallScriptFromMemory(script.data(), script.size(), list);
    if (status) *status = result;
    Ops ops = Describe(list);
    // This must hold for failing loads as well: the test with unknown attributes also expects both
    // outer operations. The check does not stop the test, so the size is tested again before the
    // iterators are moved.
    EXPECT_GE(ops.size(), 2u);
    if (ops.size() >= 2) ops = Ops(ops.begin() + 1, ops.end() - 1);
    return ops;
  }
  bool Taken(const std::string& ifAttributes) {
    const Ops ops = Body("<if " + ifAttributes + "><flunk/></if>");
    // Anything other than exactly one Flunk counts as not taken.
    return ops == Ops{"Flunk"};
  }
  static void SetCondition(const char* name, bool on) { Conditions::Instance().SetRunTime(name, on); }
};

struct Kind {
  std::string stem;
  // v after this step, from the value before it and the condition.
  bool (*step)(bool before, bool set);
};

std::vector<std::pair<std::string, Kind>> AllConditionAttributes() {
  // The expected results are written out here as truth functions, independent of the parser's own
  // steps. The stem stays empty because the tests take the names from the pairs below.
  const Kind orSet{"", [](bool v, bool set) { return v || set; }};
  const Kind orClear{"", [](bool v, bool set) { return v || !set; }};
  const Kind andSet{"", [](bool v, bool set) { return v && set; }};
  const Kind andClear{"", [](bool v, bool set) { return v && !set; }};
  std::vector<std::pair<std::string, Kind>> all = {
      {"true_condition", orSet},       {"or_true_condition", orSet},   {"false_condition", orClear},
      {"or_false_condition", orClear}, {"and_true_condition", andSet}, {"and_false_condition", andClear},
  };
  // The 6 plain names above and 4 stems times 9 digits make 42 in total.
  for (int digit = 1; digit <= 9; ++digit) {
    const std::string d(1, static_cast<char>('0' + digit));
    all.push_back({"or_true_condition" + d, orSet});
    all.push_back({"or_false_condition" + d, orClear});
    all.push_back({"and_true_condition" + d, andSet});
    all.push_back({"and_false_condition" + d, andClear});
  }
  return all;
}

TEST_F(ConditionalScriptTest, EachOfTheFortyTwoAttributesAlone) {
  const auto all = AllConditionAttributes();
  ASSERT_EQ(all.size(), 42u);
  for (const auto& [name, kind] : all) {
    for (bool set : {false, true}) {
      Conditions::Instance().ClearRunTime();
      SetCondition("Y", set);
      // v starts false: an and-step alone is never taken.
      EXPECT_EQ(Taken(name + "='Y'"), kind.step(false, set)) << name << " with Y " << set;
    }
  }
}

TEST_F(ConditionalScriptTest, EachAttributeAfterATrueConditionStep) {
  for (const auto& [name, kind] : AllConditionAttributes()) {
    if (name == "true_condition") continue;  // twice on one element is not XML
    for (int bits = 0; bits < 4; ++bits) {
      // The two low bits run through the four combinations; 2, for example, means X clear and Y
      // set.
      const bool x = bits & 1, y = bits & 2;
      Conditions::Instance().ClearRunTime();
      SetCondition("X", x);
      SetCondition("Y", y);
      // The running value starts false, so true_condition makes it equal to X, and X is the value
      // before the second step. With X clear and Y set, an or_true step is taken and an and_true
      // step is not.
      EXPECT_EQ(Taken("true_condition='X' " + name + "='Y'"), kind.step(x, y)) << name << " X " << x << " Y " << y;
    }
  }
}

TEST_F(ConditionalScriptTest, TheExamplesOfTheScriptFormat) {
  struct Case {
    std::string attributes;
    std::vector<const char*> set;
    bool taken;
  };
  // Steps apply strictly from left to right. With X and Z set, false_condition='X' gives false, Y
  // leaves it false, and Z turns it true. A lone and_true_condition is not taken even when its
  // condition is set, because it starts from false.
  const Case cases[] = {
      {"true_condition='X' and_false_condition='Y'", {"X"}, true},
      {"true_condition='X' and_false_condition='Y'", {"X", "Y"}, false},
      {"true_condition='X' and_false_condition='Y'", {}, false},
      {"false_condition='X' or_true_condition1='Y' or_true_condition2='Z'", {}, true},
      {"false_condition='X' or_true_condition1='Y' or_true_condition2='Z'", {"X"}, false},
      {"false_condition='X' or_true_condition1='Y' or_true_condition2='Z'", {"X", "Z"}, true},
      {"and_true_condition='X'", {"X"}, false},
      // Left to right: (X or Y) and Z.
      {"true_condition='X' or_true_condition='Y' and_true_condition='Z'", {"Y", "Z"}, true},
      {"true_condition='X' or_true_condition='Y' and_true_condition='Z'", {"X"}, false},
      // The system set counts as well.
      {"true_condition='Win32'", {}, true},
  };
  for (const Case& c : cases) {
    Conditions::Instance().ClearRunTime();
    Conditions::Instance().Set("Win32", true);
    for (const char* name : c.set) SetCondition(name, true);
    EXPECT_EQ(Taken(c.attributes), c.taken) << c.attributes;
  }
}

TEST_F(ConditionalScriptTest, ThenElseAndWhatFollows) {
  const std::string body =
      "<if true_condition='X'><then><warn text='then'/></then><else><warn text='else'/></else>"
      "<log text='inside'/></if><progress text='after'/>";
  SetCondition("X", true);
  // The `log` stands after the `else` but still inside the `if`. The end tag of the `else` flips
  // the level back, so `log` follows the `if` again and is created only when X is set.
  EXPECT_EQ(Body(body), (Ops{"Warn(text=then)", "Installer::Log(text=inside)", "ProgressMessage(text=after)"}));
  Conditions::Instance().ClearRunTime();
  EXPECT_EQ(Body(body), (Ops{"Warn(text=else)", "ProgressMessage(text=after)"}));
}

TEST_F(ConditionalScriptTest, AnElseAtTheTopLevelSkipsItsOwnBody) {
  // The start tag finds no level, so it adds one and flips it to skipping. The end tag flips it
  // back, which is why "c" appears.
  EXPECT_EQ(Body("<warn text='a'/><else><warn text='b'/></else><warn text='c'/>"),
            (Ops{"Warn(text=a)", "Warn(text=c)"}));
}

// Deeper than a 32-bit word of levels: the outermost level still counts.
TEST_F(ConditionalScriptTest, FortyLevelsDeep) {
  // Only the outermost level differs between the two runs. When it is not taken, the 39 taken
  // levels inside it must not bring the `flunk` back. The `warn` after the end tags shows that the
  // skipping ends once the levels are closed.
  for (bool outerTaken : {true, false}) {
    SCOPED_TRACE(outerTaken);
    Conditions::Instance().ClearRunTime();
    SetCondition("Yes", true);
    std::string body = outerTaken ? "<if true_condition='Yes'>" : "<if false_condition='Yes'>";
    for (int level = 1; level < 40; ++level) body += "<if true_condition='Yes'>";
    body += "<flunk/>";
    for (int level = 0; level < 40; ++level) body += "</if>";
    body += "<warn/>";
    EXPECT_EQ(Body(body), outerTaken ? (Ops{"Flunk", "Warn"}) : (Ops{"Warn"}));
  }
}

TEST_F(ConditionalScriptTest, DatasetsWithANameCreateNothing) {
  // These cases expect creation to stop while the stack holds a name and to resume once it is
  // empty.
  EXPECT_EQ(Body("<dataset name='hd'><flunk/></dataset><warn/>"), (Ops{"Warn"}));
  EXPECT_EQ(Body("<dataset><flunk/></dataset>"), (Ops{"Flunk"}));
  // An unnamed dataset inside a named one takes away only what it added:
  // the rest of the named one stays out.
  EXPECT_EQ(Body("<dataset name='hd'><dataset><flunk/></dataset><warn text='rest'/></dataset><log/>"),
            (Ops{"Installer::Log"}));
  // Ending the inner dataset removes "b" but leaves "a", so the `warn` stays out. Only after the
  // outer end tag is the stack empty again, and the `log` is created.
  EXPECT_EQ(Body("<dataset name='a'><dataset name='b'></dataset><warn/></dataset><log/>"), (Ops{"Installer::Log"}));
  // A dataset inside a skipped stretch still balances.
  EXPECT_EQ(Body("<if true_condition='No'><dataset name='x'></dataset></if><warn/>"), (Ops{"Warn"}));
}

TEST_F(ConditionalScriptTest, AnIfWithAnUnknownAttributeFailsTheLoad) {
  InstallerStatus status;
  // The failing `if` returns before it pushes a level, so its end tag finds none and changes
  // nothing.
  Body("<if true_condition='X' bogus='1'><flunk/></if>", &status);
  EXPECT_EQ(status, InstallerStatus::Error("Unrecognized attribute \"bogus\". (AttributeParser::Parse)"));
  Body("<dataset label='x'></dataset>", &status);
  EXPECT_EQ(status, InstallerStatus::Error("Unrecognized attribute \"label\". (AttributeParser::Parse)"));
}

TEST(ComparisonParser, LevelsAndFlips) {
  ComparisonParser parser;
  EXPECT_FALSE(parser.IsSkipping());
  EXPECT_EQ(parser.EndIf(), InstallerStatus());  // nothing to pop
  EXPECT_FALSE(parser.IsSkipping());
  // With no level open, the first flip adds one and makes it skip, and the second turns it back to
  // taken. That level stays on the stack below the ones that follow.
  parser.FlipElse();
  EXPECT_TRUE(parser.IsSkipping());
  parser.FlipElse();
  EXPECT_FALSE(parser.IsSkipping());
  // An and-step on the initial false gives false whatever X is, so each of the 100 levels is not
  // taken.
  const XML_Char* never[] = {"and_true_condition", "X", nullptr};
  for (int i = 0; i < 100; ++i) ASSERT_EQ(parser.BeginIf(never), InstallerStatus());
  EXPECT_TRUE(parser.IsSkipping());
  // After 99 of the 100 levels are removed, one untaken level remains and still skips. Flipping it
  // brings the count of untaken levels to zero, and ending it then must not lower the count
  // further.
  for (int i = 0; i < 99; ++i) parser.EndIf();
  EXPECT_TRUE(parser.IsSkipping());
  parser.FlipElse();
  EXPECT_FALSE(parser.IsSkipping());
  parser.EndIf();
  EXPECT_FALSE(parser.IsSkipping());
}

}  // namespace
