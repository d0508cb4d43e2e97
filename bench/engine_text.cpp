// Engine texts: SymbolTable::Expand of a 1 MiB text holding 20,000
// references against memcpy of the same text, and LocalizedText (expansion
// plus the typed, checked formatter) and StringPrintf against the core
// String::Format of the same format and arguments. The ratios are printed
// after the runs.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Corvane/Sys/String.h"
#include "Engine/LocalizedText.h"
#include "Engine/StringPrintf.h"
#include "Engine/SymbolTable.h"

namespace {

constexpr const char* kAbout =
    "engine_text: Expand of a 1 MiB text with 20,000 references vs memcpy of it; LocalizedText and StringPrintf vs "
    "the core String::Format of the same format and arguments (ratios at the end)";

constexpr size_t kTextBytes = 1 << 20;
constexpr int kReferences = 20000;

// Holds the symbols and a text that refers to them. Each symbol is used 100 times, as 20,000
// references cycle through 200 names.
struct ExpandFixture {
  SymbolTable table;
  std::string text;
  ExpandFixture() {
    for (int i = 0; i < 200; ++i) table.SetLoaded("Symbol" + std::to_string(i), "value of symbol " + std::to_string(i));
    // References spread evenly through plain text, 1 MiB in all.
    const size_t filler = kTextBytes / kReferences;
    // The extra bytes leave room for slight overshoot, so filling the text does not reallocate it.
    text.reserve(kTextBytes + 64);
    for (int i = 0; i < kReferences; ++i) {
      const std::string reference = "{Symbol" + std::to_string(i % 200) + "}";
      text += reference;
      // Each reference and its padding fill 1,048,576 / 20,000 = 52 bytes. "{Symbol7}" has 9
      // characters and gets 43 of padding. A reference as long as its slot would still get one
      // character, which keeps neighbours apart.
      text.append(filler > reference.size() ? filler - reference.size() : 1, 'x');
    }
    // 20,000 slots of 52 bytes make 1,040,000, so this adds the 8,576 bytes lost to the integer
    // division.
    text.resize(kTextBytes, 'x');
  }
};

// Built on the first call and shared afterwards. Both users call it before their timed loop, so
// the construction is not measured.
ExpandFixture& Fixture() {
  static ExpandFixture fixture;
  return fixture;
}

void BM_ExpandReferences(benchmark::State& state) {
  const ExpandFixture& f = Fixture();
  for (auto _ : state) {
    // Each pass creates a new result string, while the memcpy run reuses one buffer, so the ratio
    // includes the allocation.
    std::string out = f.table.Expand(f.text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.text.size()));
}

void BM_MemcpyText(benchmark::State& state) {
  const ExpandFixture& f = Fixture();
  std::vector<char> out(f.text.size());
  for (auto _ : state) {
    std::memcpy(out.data(), f.text.data(), f.text.size());
    benchmark::DoNotOptimize(out.data());
    // Makes the compiler treat the copied bytes as read, so it cannot drop the repeated copies.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.text.size()));
}

// The %s and %d inside the braces are part of the symbol's name and vanish when it is expanded.
// The last part is not in braces and stays as plain text.
constexpr const char* kKey = "{Copying%sFile%dOf%d} {ContactTechSupport} (Repack::Execute)";
constexpr const char* kPath = "C:\\Program Files\\Corvane\\Velmora II\\Data\\common-2.TQX";

// The text the key expands to, also handed to the core formatter.
const std::string& Expanded() {
  // Runs once: it loads the two symbols first and then expands the key, which needs them.
  static const std::string text = [] {
    InstallerLocalization& table = InstallerLocalization::Instance();
    // The conversions name their argument by position: path, 17, 250 and 6.8 give "Copying <path>,
    // file 17 of 250, 6.8% done."
    table.SetLoaded("Copying%sFile%dOf%d", "Copying %1$s, file %2$d of %3$d, %4$.1f%% done.");
    table.SetLoaded("ContactTechSupport", "Please contact technical support.");
    return table.Expand(kKey);
  }();
  return text;
}

void BM_LocalizedText(benchmark::State& state) {
  // Called only for its effect: it loads the symbols that the key refers to. Without it, this
  // benchmark would depend on another one having run first.
  Expanded();
  for (auto _ : state) {
    std::string out = LocalizedText(kKey, kPath, 17, 250, 6.8);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_StringPrintf(benchmark::State& state) {
  // The format is already expanded, so this run measures formatting without the symbol lookup.
  const std::string& format = Expanded();
  for (auto _ : state) {
    std::string out = StringPrintf(format, kPath, 17, 250, 6.8);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_CoreFormat(benchmark::State& state) {
  const std::string& format = Expanded();
  char buffer[4096];
  for (auto _ : state) {
    Corvane::String::Format(buffer, sizeof buffer, format.c_str(), kPath, 17, 250, 6.8);
    // Copies the result into a string, so this reference also pays for what the other two return.
    std::string out(buffer);
    benchmark::DoNotOptimize(out.data());
  }
}

// Times are stored in each benchmark's own unit, so the two sides of a ratio must use the same
// one. This pair uses microseconds; the three formatting runs all keep the default.
BENCHMARK(BM_ExpandReferences)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcpyText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LocalizedText);
BENCHMARK(BM_StringPrintf);
BENCHMARK(BM_CoreFormat);

// Keeps each run's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

// Looks both names up exactly and prints nothing if one is missing or the reference time is not
// positive, as after a filtered or failed run.
void PrintRatio(const RatioReporter& reporter, const char* what, const char* reference) {
  const auto a = reporter.times.find(what);
  const auto b = reporter.times.find(reference);
  if (a == reporter.times.end() || b == reporter.times.end() || b->second <= 0) return;
  std::printf("ratio %s / %s = %.2f\n", what, reference, a->second / b->second);
}

}  // namespace

int main(int argc, char** argv) {
  std::printf("%s\n", kAbout);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatio(reporter, "BM_ExpandReferences", "BM_MemcpyText");
  PrintRatio(reporter, "BM_LocalizedText", "BM_CoreFormat");
  PrintRatio(reporter, "BM_StringPrintf", "BM_CoreFormat");
  benchmark::Shutdown();
  return 0;
}
