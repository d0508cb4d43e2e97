/*
 * Feeds argument vectors to the command-line reader and compares what each option then holds, what
 * reaches standard error and what a repeated parse changes. Most tests go through the Parse
 * helper, which captures standard error around a single call of CommandLine::Parse. The reason for
 * a stopped parse is also looked for in core log 0, so a global test environment points that log
 * at a temporary folder before the tests and restores the old folder afterwards. The last two
 * tests turn to free functions, one of them working on a line that lives as long as the process.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Corvane/Sys/Log.h"
#include "Engine/CommandLine.h"
#include "Platform/Config.h"
#include "TestSupport/TempDir.h"

namespace {

// Row numbers are relied on below: the rows are walked by number, and "errors" is expected to hold
// "value4". A row inserted before it, or a changed count, stops the build here instead of giving
// puzzling test failures.
static_assert(CommandLine::kErrors == 4, "errors is row 4 of the table");
static_assert(CommandLine::kRowCount == 24);

// Core log 0 writes into a temporary folder while these tests run.
class LogFolder : public testing::Environment {
 public:
  // Allocated with new and not deleted here, because googletest takes ownership of a registered
  // environment and deletes it itself. A plain static object would be destroyed twice.
  static LogFolder& Get() {
    static LogFolder* folder = new LogFolder;
    return *folder;
  }
  // Valid only between SetUp and TearDown; outside them dir_ is null.
  const std::string& Path() const { return dir_->Path(); }
  void SetUp() override {
    dir_ = std::make_unique<TestSupport::TempDir>();
    const char* old = Corvane::Log::GetFolder(0);
    // Copied into a string so that the restore does not depend on the log's pointer staying valid
    // once the option changes. A null folder is remembered as an empty string.
    oldFolder_ = old ? old : "";
    // Kept in a member so that the characters handed over as an integer below outlive this call.
    folder_ = Platform::Paths::FromHostPath(dir_->Path()) + "\\";
    Corvane::Log::Flush(0);
    Corvane::Log::SetOption(0, Corvane::Log::kOptionFolder, reinterpret_cast<uintptr_t>(folder_.c_str()));
  }
  void TearDown() override {
    // The order matters: flush what is pending, point the log back, and only then drop the
    // temporary folder, so the log is not left aimed at a folder whose owner is gone.
    Corvane::Log::Flush(0);
    Corvane::Log::SetOption(0, Corvane::Log::kOptionFolder,
                            reinterpret_cast<uintptr_t>(oldFolder_.empty() ? nullptr : oldFolder_.c_str()));
    dir_.reset();
  }

 private:
  std::unique_ptr<TestSupport::TempDir> dir_;
  std::string folder_, oldFolder_;
};
// The initializer runs before main starts the tests, which is when googletest needs to know its
// environments. The constant itself is not used again.
const testing::Environment* const kLogFolder = testing::AddGlobalTestEnvironment(&LogFolder::Get());

// The pointers in argv borrow from args, which outlives the call. The capture covers the parse
// alone, so a failed expectation printed later cannot end up in the captured text.
void Parse(CommandLine& line, const std::vector<std::string>& args, std::string* stderrText = nullptr) {
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  testing::internal::CaptureStderr();
  line.Parse(static_cast<int>(argv.size()), argv.data());
  const std::string err = testing::internal::GetCapturedStderr();
  if (stderrText) *stderrText = err;
}

TEST(CommandLine, EveryOptionByRowAndName) {
  std::vector<std::string> args = {"installer"};
  // Row 0 is left out here and in the checks. With 24 rows this builds 23 pairs, from value1 to
  // value23.
  for (uint32_t row = 1; row < CommandLine::kRowCount; ++row) {
    args.push_back(std::string("--") + CommandLine::OptionName(row));
    args.push_back("value" + std::to_string(row));
  }
  CommandLine line;
  std::string err;
  Parse(line, args, &err);
  EXPECT_EQ(err, "");
  EXPECT_EQ(line.GetParseError(), "");
  for (uint32_t row = 1; row < CommandLine::kRowCount; ++row) {
    const std::string expected = "value" + std::to_string(row);
    EXPECT_EQ(line.GetOption(static_cast<CommandLine::Option>(row)), expected);
    EXPECT_EQ(line.GetOption(CommandLine::OptionName(row)), expected);
    EXPECT_TRUE(line.IsGiven(static_cast<CommandLine::Option>(row)));
  }
  // Lookup by name is exact about case, and a name that matches no row gives an empty string
  // rather than a failure.
  EXPECT_EQ(line.GetOption("errors"), "value4");
  EXPECT_EQ(line.GetOption("Errors"), "");
  EXPECT_EQ(line.GetOption("nosuch"), "");
  // The patch list option is row 19 and was given once, so its list holds that single value.
  EXPECT_EQ(line.GetPatchList(), std::vector<std::string>{"value19"});
}

// Argument vectors and what they leave.
TEST(CommandLine, ArgumentVectors) {
  // Long enough that a fixed buffer of a few kilobytes would cut it and fail the comparison.
  const std::string big(5000, 'd');
  struct Row {
    const char* name;
    std::vector<std::string> args;
    // An empty expected value stands for an option that was not set or was set to nothing.
    std::vector<std::pair<CommandLine::Option, std::string>> options;
    std::vector<std::string> patchList;
    const char* stderrPart;  // null: nothing on standard error
  };
  // In the unknown option row, --locale takes deDE, --bogus ends the parse, and --path is not
  // reached, so it stays empty. In the row of loose words, "loose" and "word" are passed over,
  // while "--" ends the options quietly: --tomes stays empty, yet there is no message.
  const Row rows[] = {
      {"patchlist three times",
       {"installer", "--patchlist", "one.tqx", "--patchlist=two.tqx", "--patchlist", "three.tqx"},
       {{CommandLine::kPatchList, "three.tqx"}},
       {"one.tqx", "two.tqx", "three.tqx"},
       nullptr},
      {"unknown option before path",
       {"installer", "--locale", "deDE", "--bogus", "--path", "C:\\x.exe"},
       {{CommandLine::kLocale, "deDE"}, {CommandLine::kPath, ""}},
       {},
       "Command line: --bogus: unknown option; the options after it are ignored.\n"},
      {"missing value",
       {"installer", "--tomes", "C:\\t", "--destination"},
       {{CommandLine::kTomes, "C:\\t"}, {CommandLine::kDestination, ""}},
       {},
       "Command line: --destination: missing argument; the options after it are ignored.\n"},
      {"names keep their case",
       {"installer", "--Path", "x"},
       {{CommandLine::kPath, ""}},
       {},
       "Command line: --Path: unknown option"},
      {"argument kept whole",
       {"installer", "--destination", big, "--path=p"},
       {{CommandLine::kDestination, big}, {CommandLine::kPath, "p"}},
       {},
       nullptr},
      {"later occurrence wins", {"installer", "--path", "a", "--path", "b"}, {{CommandLine::kPath, "b"}}, {}, nullptr},
      {"words that are no options",
       {"installer", "loose", "--path", "a", "word", "--", "--tomes", "t"},
       {{CommandLine::kPath, "a"}, {CommandLine::kTomes, ""}},
       {},
       nullptr},
      {"UTF-8 values",
       {"installer", "--destination", "C:\\Spiele\\Gr\xC3\xBC\xC3\x9F\xE2\x82\xAC"},
       {{CommandLine::kDestination, "C:\\Spiele\\Gr\xC3\xBC\xC3\x9F\xE2\x82\xAC"}},
       {},
       nullptr},
      {"empty value", {"installer", "--conditions="}, {{CommandLine::kConditions, ""}}, {}, nullptr},
      {"program name only", {"installer"}, {{CommandLine::kPath, ""}}, {}, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    CommandLine line;
    std::string err;
    Parse(line, r.args, &err);
    for (const auto& [option, value] : r.options) EXPECT_EQ(line.GetOption(option), value) << option;
    EXPECT_EQ(line.GetPatchList(), r.patchList);
    // A stopped parse reports once: the expected part must be present, and exactly one newline
    // shows that no second complaint followed it.
    if (r.stderrPart) {
      EXPECT_NE(err.find(r.stderrPart), std::string::npos) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      EXPECT_NE(line.GetParseError(), "");
    } else {
      EXPECT_EQ(err, "");
      EXPECT_EQ(line.GetParseError(), "");
    }
  }
}

TEST(CommandLine, PassthroughParamsLoseTheirQuotes) {
  CommandLine line;
  // The quotes vanish but the spaces between words stay. The final pair of quotes leaves nothing
  // behind, so the result ends in the space after -x. GetOption still returns the text as it was
  // given.
  Parse(line, {"installer", "--passthroughparams", "\"-launch\" \"C:\\Program Files\\Velmora\" -x \"\""});
  EXPECT_EQ(line.GetPassthroughParams(), "-launch C:\\Program Files\\Velmora -x ");
  EXPECT_EQ(line.GetOption(CommandLine::kPassthroughParams), "\"-launch\" \"C:\\Program Files\\Velmora\" -x \"\"");
  CommandLine none;
  Parse(none, {"installer"});
  EXPECT_EQ(none.GetPassthroughParams(), "");
}

TEST(CommandLine, HiddenModeNumbers) {
  struct Row {
    std::vector<std::string> args;
    uint16_t port;
    bool hidden;
  };
  // The port is cut to 16 bits: 70000 - 65536 = 4464, and -1 becomes 65535. Text without leading
  // digits counts as 0, so "abc" gives port 0 and "no" leaves hidden mode off, while "12abc" reads
  // as 12 and turns it on. Without --hiddenPort the answer is 9112.
  const Row rows[] = {
      {{"installer"}, 9112, false},
      {{"installer", "--hiddenPort", "70000", "--hiddenProcessing", "1"}, 4464, true},
      {{"installer", "--hiddenPort", "9200"}, 9200, false},
      {{"installer", "--hiddenPort", "abc", "--hiddenProcessing", "0"}, 0, false},
      {{"installer", "--hiddenPort", "-1", "--hiddenProcessing", "12abc"}, 65535, true},
      {{"installer", "--hiddenProcessing", "no"}, 9112, false},
  };
  for (const Row& r : rows) {
    CommandLine line;
    Parse(line, r.args);
    EXPECT_EQ(line.GetHiddenPort(), r.port) << r.args.size();
    EXPECT_EQ(line.IsHiddenProcessing(), r.hidden) << r.args.size();
  }
}

TEST(CommandLine, ASecondParseAddsNothing) {
  CommandLine line;
  EXPECT_FALSE(line.IsParsed());
  Parse(line, {"installer", "--patchlist", "a", "--patchlist", "b", "--patchlist", "c"});
  EXPECT_TRUE(line.IsParsed());
  // The second vector is ignored as a whole: "d" does not join the list, and --path, which the
  // first parse never saw, stays empty too.
  Parse(line, {"installer", "--patchlist", "d", "--path", "p"});
  EXPECT_EQ(line.GetPatchList(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(line.GetOption(CommandLine::kPath), "");
  CommandLine empty;
  // No arguments at all still marks the line as parsed, so a later Parse would add nothing.
  empty.Parse(0, nullptr);
  EXPECT_TRUE(empty.IsParsed());
  EXPECT_EQ(empty.GetOption(CommandLine::kPath), "");
}

TEST(CommandLine, StopReasonGoesToTheCoreLog) {
  // Text still buffered from earlier tests is written out first, so that it is deleted with the
  // old files and cannot satisfy the search below.
  Corvane::Log::Flush(0);
  for (const auto& e : std::filesystem::directory_iterator(LogFolder::Get().Path())) std::filesystem::remove(e.path());
  CommandLine line;
  Parse(line, {"installer", "--nosuchoption", "--path", "x"});
  // Brings the message to disk before the files are read.
  Corvane::Log::Flush(0);
  std::string logged;
  // The name of the log file is not assumed: the contents of whatever appeared in the folder are
  // joined and searched.
  for (const auto& e : std::filesystem::directory_iterator(LogFolder::Get().Path())) {
    std::ifstream in(e.path());
    std::stringstream text;
    text << in.rdbuf();
    logged += text.str();
  }
  EXPECT_NE(logged.find("Command line: --nosuchoption: unknown option; the options after it are ignored."),
            std::string::npos)
      << logged;
}

TEST(CommandLine, ProcessWideLineParsesOnce) {
  // The process-wide line outlives this test, which therefore relies on being the first to parse
  // it. Another test calling ParseCommandLine earlier with other arguments would keep p1 from
  // being taken.
  const char* first[] = {"installer", "--patchlist", "p1", "--errors", "C:\\errors.log"};
  ParseCommandLine(5, first);
  const char* second[] = {"installer", "--patchlist", "p2"};
  ParseCommandLine(3, second);
  EXPECT_EQ(GetPatchList(), std::vector<std::string>{"p1"});
  EXPECT_EQ(GetOption(CommandLine::kErrors), "C:\\errors.log");
  EXPECT_EQ(GetOption("errors"), "C:\\errors.log");
  EXPECT_EQ(GetPassthroughParams(), "");
}

TEST(CommandLine, BuildUtf8ArgvKeepsEveryArgumentWhole) {
  const std::string big(5000, 'x');
  // The null entry is counted on purpose: it must come back as an empty string, so that the result
  // keeps four entries and the positions still match. A count of 0 or a null vector gives an empty
  // result.
  const char* argv[] = {"prog", big.c_str(), "\xC3\xA9", nullptr};
  const std::vector<std::string> out = BuildUtf8Argv(4, argv);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[1], big);
  EXPECT_EQ(out[2], "\xC3\xA9");
  EXPECT_EQ(out[3], "");
  EXPECT_TRUE(BuildUtf8Argv(0, argv).empty());
  EXPECT_TRUE(BuildUtf8Argv(3, nullptr).empty());
}

}  // namespace
