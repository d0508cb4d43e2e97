// Source discovery: FindSourceFilesForCode for the codes base, enUS and
// vosk, resolving 100,000 planned files over the 48 installed data archives
// of the default layout (each run opens, resolves and closes them), against
// bare GrFileLocateFile lookups of the same names across the same 48 archives
// held open. The ratio is printed after the runs.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Patching/PatchCommand.h"
#include "Patching/PatchPlan.h"
#include "Patching/ProductLayout.h"
#include "Patching/SourceDiscovery.h"
#include "Tessel/GrFile.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/Tqx/TqxBuilder.h"

namespace {

// Creates an install whose archives hold 100,000 small files, with a plan record for each, then
// times two ways of finding those files. Discovery runs once per code over a copy of the plan and
// must mark each record resolved; the bare benchmark looks the same names up directly. The two
// share the fixture's list of open handles: discovery closes and clears it, and the bare benchmark
// reopens the archives when it finds the list empty. The reporter collects both times for the
// ratio main prints.
constexpr const char* kAbout =
    "patching_sources: FindSourceFilesForCode (base, enUS, vosk) resolving 100000 planned files over the 48 installed "
    "archives vs bare GrFileLocateFile lookups of the same names in the same open archives (ratio at the end)";

constexpr size_t kRecords = 100000;
constexpr const char* kInstall = "C:\\Games\\Velmora II\\";
constexpr const char* kCodes[] = {"base", "enUS", "vosk"};

// The online test comes first, so a row that is both online and per locale counts as vosk. The
// same result decides the archive's path and the code of its records, so the two agree.
const char* CodeOfRow(const ArchiveTableEntry& row) {
  if (row.onlineService) return "vosk";
  return row.perLocale ? "enUS" : "base";
}

// The install with its 48 archives, the plan, and the archives held open
// for the bare lookups; removed at exit.
struct Fixture {
  TestSupport::ScopedDataRoot root;
  PatchFileMap plan;
  // The plan's names in the order they were made, so the bare lookups need not walk the map.
  std::vector<std::string> names;
  // Handles this fixture has to close; empty while the discovery benchmark has the archives to
  // itself.
  std::vector<uint32_t> open;
  PatchSettings settings;

  Fixture() {
    const std::vector<ArchiveTableEntry>& rows = ProductLayout::DefaultArchiveTable();
    std::vector<std::vector<TestSupport::Tqx::BuildFile>> files(rows.size());
    for (size_t i = 0; i < kRecords; ++i) {
      // Deals files out to the archives in turn: with 48 rows, file 49 goes to row 1. As 100,000 =
      // 48 * 2083 + 16, the first 16 archives hold 2,084 files and the others 2,083.
      const size_t row = i % rows.size();
      std::string name = "Data\\Folder" + std::to_string(i / 1000) + "\\file" + std::to_string(i) + ".dat";
      files[row].push_back({name, "contents of " + name});
      plan.emplace(name, MakePatchListRecord("patch\\" + name, name, "", 0, false, 0, false, CodeOfRow(rows[row])));
      // Moved last, because the archive's file list and the plan record above still read the name.
      names.push_back(std::move(name));
    }
    for (size_t row = 0; row < rows.size(); ++row) {
      const std::string relative = ExpandArchivePattern(rows[row].pattern, CodeOfRow(rows[row]), "");
      // The host path is the install path without its drive and with forward slashes, so the
      // archive written here is the one opened below through kInstall.
      std::string host = "Games/Velmora II/" + relative;
      for (char& c : host)
        if (c == '\\') c = '/';
      TestSupport::WriteHostFile(root.Host(host), TestSupport::Tqx::BuildArchive(files[row]));
      uint32_t handle = 0;
      if (!GrFileOpenArchive((kInstall + relative).c_str(), 10000 + static_cast<int32_t>(row), 0, &handle))
        std::abort();
      open.push_back(handle);
    }
    settings.sourceBaseBuild = "90";
  }
  ~Fixture() {
    // Runs before the members are destroyed, so the archives are closed before root goes away.
    for (uint32_t h : open) GrFileCloseArchive(h);
  }
};

std::unique_ptr<Fixture> g_fixture;

void BM_FindSourceFiles(benchmark::State& state) {
  Fixture& f = *g_fixture;
  // Discovery opens its own handles; the bare lookups' ones stay closed.
  for (uint32_t h : f.open) GrFileCloseArchive(h);
  // Clearing keeps the destructor, or a further call of this function, from closing the same
  // handles twice, and tells BM_BareLocateFile to reopen them.
  f.open.clear();
  size_t resolved = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Discovery changes the records, so each iteration starts from an unresolved copy.
    PatchFileMap map = f.plan;
    state.ResumeTiming();
    for (const char* code : kCodes)
      if (FindSourceFilesForCode(code, kInstall, map, f.settings).IsError()) state.SkipWithError("discovery failed");
    state.PauseTiming();
    resolved = 0;
    for (const auto& [key, r] : map) resolved += r.resolved ? 1 : 0;
    // Checked with the clock stopped: the three codes together must resolve all 100,000 records,
    // or the time would cover less work than the bare lookups do.
    if (resolved != kRecords) state.SkipWithError("not every file resolved");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
}

void BM_BareLocateFile(benchmark::State& state) {
  Fixture& f = *g_fixture;
  // Opens the archives outside the timed loop, with the same paths and numbers as the fixture.
  // Later calls find the list filled and skip this, so the benchmark works whether or not
  // discovery ran before it.
  if (f.open.empty()) {
    const std::vector<ArchiveTableEntry>& rows = ProductLayout::DefaultArchiveTable();
    for (size_t row = 0; row < rows.size(); ++row) {
      const std::string relative = ExpandArchivePattern(rows[row].pattern, CodeOfRow(rows[row]), "");
      uint32_t handle = 0;
      if (!GrFileOpenArchive((kInstall + relative).c_str(), 10000 + static_cast<int32_t>(row), 0, &handle))
        std::abort();
      f.open.push_back(handle);
    }
  }
  for (auto _ : state) {
    size_t found = 0;
    for (const std::string& name : f.names) {
      uint32_t archive = 0;
      found += GrFileLocateFile(0, name.c_str(), 0, &archive) != 0 ? 1 : 0;
    }
    // A missed name would make the comparison unequal, so the count must reach 100,000.
    if (found != kRecords) state.SkipWithError("a name was not found");
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
}

BENCHMARK(BM_FindSourceFiles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareLocateFile)->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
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
  std::fflush(stdout);
  benchmark::Initialize(&argc, argv);
  g_fixture = std::make_unique<Fixture>();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto discovery = reporter.times.find("BM_FindSourceFiles");
  const auto bare = reporter.times.find("BM_BareLocateFile");
  // A benchmark that was filtered out or failed has no entry, and then no ratio is printed.
  if (discovery != reporter.times.end() && bare != reporter.times.end() && bare->second > 0)
    std::printf("ratio BM_FindSourceFiles / BM_BareLocateFile = %.2f\n", discovery->second / bare->second);
  g_fixture.reset();
  benchmark::Shutdown();
  return 0;
}
