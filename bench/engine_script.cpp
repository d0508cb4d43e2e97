// Install script: a 100,000-element "InstallerFileList.xml" read from disk
// and parsed into operations (element tables, conditions, factories whose
// attribute tables expand every value through the script's symbols) against
// a bare Expat parse of the same bytes in memory with empty handlers. The
// ratio is printed after the runs.

#include <benchmark/benchmark.h>
#include <expat.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Engine/AttributeParser.h"
#include "Engine/Conditions.h"
#include "Engine/FileListParser.h"
#include "Engine/FileOperation.h"
#include "Engine/OperationList.h"
#include "Engine/SymbolTable.h"
#include "TestSupport/TempDir.h"

namespace {

constexpr const char* kAbout =
    "engine_script: a 100,000-element install script parsed from disk into operations vs a bare Expat parse of the "
    "same bytes with empty handlers (ratio at the end)";

// Counts the repack elements only. The elements around them come on top.
constexpr int kElements = 100000;

// An operation with a factory shaped like the real ones.
class BenchRepack : public FileOperation {
 public:
  InstallerStatus Validate() override { return InstallerStatus::Success(); }
  InstallerStatus Execute() override { return InstallerStatus::Success(); }
  // Allocates the operation and hands it out before the attributes are parsed, so the caller holds
  // the object even when parsing returns an error.
  static InstallerStatus Create(FileOperation*& out, const XML_Char** attributes) {
    // Built on the first call and reused after that, so the table's construction is not paid for
    // each of the 100,000 elements.
    static const AttributeParser<BenchRepack> parser({
        {"input0", [](BenchRepack& r, const char* v) { return SetTextAttribute(r.input_, v); }},
        {"to", [](BenchRepack& r, const char* v) { return SetTextAttribute(r.output_, v); }},
        {"size", [](BenchRepack& r, const char* v) { return SetTextAttribute(r.size_, v); }},
    });
    auto* op = new BenchRepack;
    out = op;
    return parser.ParseAttributes(*op, attributes);
  }

 private:
  std::string input_, output_, size_;
};

// Used for the operations that open and close blocks. Its factory ignores the attributes, so these
// few operations add little to the measured time.
class BenchBlock : public FileOperation {
 public:
  InstallerStatus Validate() override { return InstallerStatus::Success(); }
  InstallerStatus Execute() override { return InstallerStatus::Success(); }
  static InstallerStatus Create(FileOperation*& out, const XML_Char**) {
    out = new BenchBlock;
    return InstallerStatus::Success();
  }
};

struct Fixture {
  TestSupport::ScopedDataRoot root;
  std::string text;

  Fixture() {
    text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<multipass_install>\n<pass/>\n";
    text += "<target location=\"user\"><repack_into container=\"Data\\Velmora.tqx\">\n";
    for (int i = 0; i < kElements; ++i) {
      const std::string n = std::to_string(i);
      // Opens a conditional block at 0, 1000, 2000 and so on, and the matching line below closes
      // it after 999, 1999 and so on. The tags balance because kElements is a multiple of 1000;
      // with another count the last block would stay open and the XML would be malformed.
      if (i % 1000 == 0) text += "<if true_condition=\"Win32\">\n";
      // The input path holds a symbol reference, so expansion has something to replace: with Media
      // set to "D:\", element 0 reads from "D:\Data\Art\file0.blp". The other two attributes hold
      // no reference.
      text += "<repack input0=\"{Media}Data\\Art\\file" + n + ".blp\" to=\"Art\\file" + n + ".blp\" size=\"" +
              std::to_string(1000 + i) + "\"/>\n";
      if (i % 1000 == 999) text += "</if>\n";
    }
    text += "</repack_into></target>\n</multipass_install>\n";
    TestSupport::WriteHostFile(root.Host("InstallerFileList.xml"), text);
    // One factory serves these seven names. They account for the seven operations that the size
    // check expects besides the repacks.
    for (const char* name : {"BeginInstall", "OpenPass", "FinishInstall", "OpenTargetPath", "CloseTargetPath",
                             "OpenRepackTarget", "CloseRepackTarget"})
      OperationFactories::Instance().Register(name, &BenchBlock::Create);
    OperationFactories::Instance().Register("Repack", &BenchRepack::Create);
    // The condition has to hold, since the repack elements all stand inside blocks that depend on
    // it and the size check counts them.
    Conditions::Instance().Set("Win32", true);
    Symbols::Instance().SetLoaded("Media", "D:\\");
  }
};

// Built in main before the benchmarks run. The factories, the condition and the symbol it sets
// live in shared instances, not in this object.
std::unique_ptr<Fixture> g_fixture;

void BM_ParseScriptIntoOperations(benchmark::State& state) {
  for (auto _ : state) {
    // A new list for each pass, so the size check sees only the operations of this parse. Its
    // destruction falls within the measured time too.
    OperationList operations;
    if (LoadInstallScriptFromFile("C:\\InstallerFileList.xml", operations).IsError() ||
        operations.Size() != kElements + 7)
      state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(operations.Size());
  }
  // The rate is given in repack elements, here and in the bare parse, so the two can be compared
  // directly.
  state.SetItemsProcessed(state.iterations() * kElements);
}

void XMLCALL NoStart(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL NoEnd(void*, const XML_Char*) {}
void XMLCALL NoText(void*, const XML_Char*, int) {}

void BM_BareExpatParse(benchmark::State& state) {
  // Taken by reference, so the text is not copied. Unlike the script load, this parse reads no
  // file.
  const std::string& text = g_fixture->text;
  for (auto _ : state) {
    // Creation and freeing belong to the measured pass, because a parser cannot take a second
    // document without being reset.
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetElementHandler(parser, &NoStart, &NoEnd);
    XML_SetCharacterDataHandler(parser, &NoText);
    // The whole text goes in as one final buffer. The cast to int is needed by Expat's interface
    // and holds for a text of this size.
    if (XML_Parse(parser, text.data(), static_cast<int>(text.size()), XML_TRUE) != XML_STATUS_OK)
      state.SkipWithError("parse failed");
    XML_ParserFree(parser);
  }
  state.SetItemsProcessed(state.iterations() * kElements);
}

BENCHMARK(BM_ParseScriptIntoOperations)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareExpatParse)->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Stores the time under the run's full name, which main looks up exactly. Neither benchmark here
  // has an argument or option that would add a suffix.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  std::printf("%s\n", kAbout);
  benchmark::Initialize(&argc, argv);
  // Comes after Initialize, which takes the benchmark flags out of the arguments, and before the
  // runs, which use the script file and the registered factories.
  g_fixture = std::make_unique<Fixture>();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto parse = reporter.times.find("BM_ParseScriptIntoOperations");
  const auto bare = reporter.times.find("BM_BareExpatParse");
  // Both runs must have succeeded, and the divisor must be above zero, before a ratio is printed.
  if (parse != reporter.times.end() && bare != reporter.times.end() && bare->second > 0)
    std::printf("ratio BM_ParseScriptIntoOperations / BM_BareExpatParse = %.2f\n", parse->second / bare->second);
  // Removes the data root while main is still running, rather than during the destruction of
  // static objects.
  g_fixture.reset();
  benchmark::Shutdown();
  return 0;
}
