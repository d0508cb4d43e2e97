// Data files: loading a 10 MiB "Localization.xml" from a TQX archive into its
// symbol table (chunked reads, Expat, the table block) against a bare Expat
// parse of the same bytes in memory with empty handlers. The ratio is
// printed after the runs.

#include <benchmark/benchmark.h>
#include <expat.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Engine/SymbolTable.h"
#include "Engine/SymbolTableParser.h"
#include "Engine/TQXArchive.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/Tqx/TqxBuilder.h"

namespace {

constexpr const char* kAbout =
    "engine_datafiles: a 10 MiB Localization.xml loaded from an archive into its table vs a bare Expat parse of the "
    "same bytes with empty handlers (ratio at the end)";

// 10 << 20 is 10,485,760 bytes. It is the mark the fixture fills up to, not the exact size of the
// finished text.
constexpr size_t kFileBytes = 10 << 20;

// The data root, the archive and the file's bytes; removed at exit.
struct Fixture {
  // Members are destroyed in reverse order, so with the root declared first the archive is closed
  // before its directory is removed.
  TestSupport::ScopedDataRoot root;
  std::string text;
  TQXArchive archive;
  // Number of text lines written. Each load must give a table of exactly this size, or the run is
  // marked as failed.
  size_t entries = 0;

  Fixture() {
    text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<localization>\n";
    // The size is tested before a line is added, so the last line may carry the text a little past
    // the mark.
    while (text.size() < kFileBytes - 32) {
      // The entities and the two-byte UTF-8 letter give both parsers decoding work, and Expat may
      // report such a line in several pieces. The hex escape ends before "r", which is not a hex
      // digit.
      text += "Text" + std::to_string(entries) + "    Ein &quot;Wert&quot; f\xC3\xBCr Eintrag " +
              std::to_string(entries) + " mit {ProductName} und %s\n";
      ++entries;
    }
    text += "</localization>\n";
    TestSupport::WriteHostFile(root.Host("bench.tqx"),
                               TestSupport::Tqx::BuildArchive({{"Localization.xml", text, true}}));
    // Without the archive there is nothing to measure, so the program stops here.
    if (archive.Open("C:\\bench.tqx", 1000, 0).IsError()) std::abort();
  }
};

std::unique_ptr<Fixture> g_fixture;

void BM_LoadLocalizationFromArchive(benchmark::State& state) {
  Fixture& f = *g_fixture;
  for (auto _ : state) {
    // A fresh table and parser for each pass keep earlier entries out of the count. Building and
    // destroying them is part of the measured time.
    LocalizationTable table;
    SymbolTableParser parser(table, "localization", true);
    if (parser.LoadXMLFromArchive(f.archive.GetHandle(), "Localization.xml").IsError() ||
        table.Current().Size() != f.entries)
      state.SkipWithError("load failed");
    benchmark::DoNotOptimize(table.Current().Size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.text.size()));
}

void XMLCALL NoStart(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL NoEnd(void*, const XML_Char*) {}
void XMLCALL NoText(void*, const XML_Char*, int) {}

void BM_BareExpatParse(benchmark::State& state) {
  Fixture& f = *g_fixture;
  for (auto _ : state) {
    // An Expat parser takes one document, so it is created and freed within each pass. The
    // handlers are set again for the same reason.
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetElementHandler(parser, &NoStart, &NoEnd);
    XML_SetCharacterDataHandler(parser, &NoText);
    // XML_TRUE marks this buffer as the end of the document, so an unclosed element is reported as
    // an error.
    if (XML_Parse(parser, f.text.data(), static_cast<int>(f.text.size()), XML_TRUE) != XML_STATUS_OK)
      state.SkipWithError("parse failed");
    XML_ParserFree(parser);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.text.size()));
}

BENCHMARK(BM_LoadLocalizationFromArchive)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareExpatParse)->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Keeps a time only for runs that succeeded and are not aggregates. With repetitions, a later
  // run of the same name overwrites the earlier one. The normal console output follows unchanged.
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
  // The benchmarks dereference this pointer without a check, so it has to be set before they run.
  g_fixture = std::make_unique<Fixture>();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto load = reporter.times.find("BM_LoadLocalizationFromArchive");
  const auto bare = reporter.times.find("BM_BareExpatParse");
  // A benchmark filter or a failed run can leave either name out, and then no ratio is printed.
  // Both times are in milliseconds, so the unit cancels.
  if (load != reporter.times.end() && bare != reporter.times.end() && bare->second > 0)
    std::printf("ratio BM_LoadLocalizationFromArchive / BM_BareExpatParse = %.2f\n", load->second / bare->second);
  g_fixture.reset();
  benchmark::Shutdown();
  return 0;
}
