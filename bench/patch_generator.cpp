// Script generation: WriteArchivePatchSections writing the patch-archive part
// of the install script for 100,000 planned files of one code (patches from
// 48 installed archives, copy patches, delete markers and migrated files),
// against writing the same bytes line by line with LineWriter alone. The
// ratio is printed after the runs.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Corvane/Sys/File.h"
#include "Engine/LineTools.h"
#include "Engine/SymbolTable.h"
#include "Patching/PatchCommand.h"
#include "Patching/PatchPlan.h"
#include "Patching/ScriptGenerator.h"
#include "TestSupport/TempDir.h"

namespace {

// Builds one plan of 100,000 records in a shared fixture, then times two ways of producing the
// same output file. The generation benchmark hands a copy of the plan to WriteArchivePatchSections
// and afterwards reads the finished file back into the fixture's line list. The reference
// benchmark replays that list through LineWriter, so it has to run after generation has filled it.
// A console reporter notes both times, and main divides them once the runs are over.
constexpr const char* kAbout =
    "patch_generator: WriteArchivePatchSections for 100000 planned files vs writing the same lines with LineWriter "
    "alone (ratio at the end)";

constexpr size_t kRecords = 100000;
constexpr const char* kInstall = "C:\\Games\\Velmora II\\";
constexpr const char* kOut = "C:\\Out\\InstallerFileList.xml";

struct Fixture {
  // Declared first, so it is set up before the constructor creates C:\Out and is destroyed after
  // the other members.
  TestSupport::ScopedDataRoot root;
  PatchFileMap plan;
  PatchSettings settings;
  InstalledCodes codes;
  std::vector<std::string> lines;  // what the generator wrote, for the reference

  Fixture() {
    codes.Append("base");
    settings.destBaseBuild = "100";
    settings.patchIndex = 1;
    const char* extensions[] = {"dds", "txt", "m3", "ogg", "xml"};
    std::vector<const char*> archives;
    for (int i = 0; i < 48; ++i) archives.push_back(InternString("Data\\archive" + std::to_string(i) + ".TQX"));
    for (size_t i = 0; i < kRecords; ++i) {
      // Dividing by 7 before taking % 5 keeps the extension from following the record kind: plain
      // i % 5 would give every deleted record, where i % 10 is 0, the extension dds. For i = 53
      // the name is Data\Folder0\file53.m3, as 53 / 7 = 7 and 7 % 5 = 2.
      const std::string name =
          "Data\\Folder" + std::to_string(i / 1000) + "\\file" + std::to_string(i) + "." + extensions[(i / 7) % 5];
      switch (i % 10) {
        case 0:
          plan.emplace(name, MakeDeletedRecord("base"));
          break;
        case 1:
          plan.emplace(name, MakeCarriedOverRecord(archives[i % 3], 1000, "base"));
          break;
        case 2: {
          plan.emplace(name, MakePatchListRecord("patch\\" + name, name, "", 1000, false, 0, false, "base"));
          break;
        }
        // Remainders 3 to 9 land here, so 70,000 records name a source archive, against 10,000 for
        // each other case. Record 53 gets archives[5], as 53 % 48 = 5.
        default: {
          PatchFileRecord r = MakePatchListRecord("patch\\" + name, name, "", 1000, false, 0, false, "base");
          r.sourceArchiveName = archives[i % archives.size()];
          plan.emplace(name, r);
        }
      }
    }
    InstallerLocalization& texts = InstallerLocalization::Instance();
    texts.SetLoaded("UnknownExtension", "files");
    texts.SetLoaded("Installing%sInto%s", "Installing %s into %s");
    texts.SetLoaded("Migrating%sInto%s", "Migrating %s into %s");
    Corvane::File::CreateDirectory("C:\\Out", true, false);
  }
};

std::unique_ptr<Fixture> g_fixture;

void Fresh(benchmark::State& state) {
  state.PauseTiming();
  Corvane::File::Delete(kOut);
  state.ResumeTiming();
}

void BM_GenerateArchiveSections(benchmark::State& state) {
  Fixture& f = *g_fixture;
  for (auto _ : state) {
    state.PauseTiming();
    // Generation empties the map it is given, so each iteration needs its own copy, made while the
    // clock is stopped.
    PatchFileMap map = f.plan;
    Corvane::File::Delete(kOut);
    state.ResumeTiming();
    LineWriter writer;
    InstallerStatus status = writer.Create(kOut);
    status.Merge(WriteArchivePatchSections(writer, kInstall, f.codes, f.settings, map));
    writer.Close(status);
    // A record left in the map counts as a failure even when the status is good.
    if (status.IsError() || !map.empty()) state.SkipWithError("generation failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
  // The reference writes what was generated.
  std::vector<uint8_t> bytes;
  if (ReadDiskFile(kOut, bytes).IsError()) std::abort();
  const std::string text(bytes.begin(), bytes.end());
  f.lines.clear();
  // Splits at CR LF and drops the separators. For "a\r\nb\r\n" it takes "a" at 0, moves start to
  // 3, takes "b", moves to 6 and stops; text after the last separator would not be kept.
  for (size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
    f.lines.push_back(text.substr(start, end - start));
}

void BM_LineWriterAlone(benchmark::State& state) {
  Fixture& f = *g_fixture;
  if (f.lines.empty()) state.SkipWithError("run BM_GenerateArchiveSections first");
  for (auto _ : state) {
    Fresh(state);
    LineWriter writer;
    InstallerStatus status = writer.Create(kOut);
    for (const std::string& line : f.lines) status.Merge(writer.WriteLine(line));
    writer.Close(status);
    if (status.IsError()) state.SkipWithError("write failed");
  }
  // Counts planned files, not lines, so items per second compares directly with the generation
  // benchmark.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
}

// Benchmarks run in the order they are registered, and the second needs the lines left by the
// first.
BENCHMARK(BM_GenerateArchiveSections)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LineWriterAlone)->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Keeps plain runs without errors and leaves out aggregates such as the mean; a later run of
    // the same name replaces the earlier time.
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
  const auto generated = reporter.times.find("BM_GenerateArchiveSections");
  const auto alone = reporter.times.find("BM_LineWriterAlone");
  if (generated != reporter.times.end() && alone != reporter.times.end() && alone->second > 0)
    std::printf("ratio BM_GenerateArchiveSections / BM_LineWriterAlone = %.2f\n", generated->second / alone->second);
  g_fixture.reset();
  benchmark::Shutdown();
  return 0;
}
