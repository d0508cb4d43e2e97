// Settings registry writes and reads against the file work they stand on:
// BM_SaveNumber (one SettingsRegistry::SaveNumber into a hive of N values)
// against BM_ReplaceFile (writing a file of the same size whole, flushing it
// and renaming it over the old one), and BM_LoadNumber against BM_ReadFile
// (reading that file). Compare items_per_second at the same N: the ratio is
// what parsing and rewriting the hive costs on top of the bare file work.

#include <benchmark/benchmark.h>

#include <string>

#include "Operations/SettingsRegistry.h"
#include "Platform/Registry/Registry.h"
#include "Platform/StateFiles/StateFiles.h"
#include "TestSupport/Bench/Bench.h"
#include "TestSupport/TempDir.h"

namespace {

const TestSupport::Bench::Description kAbout(
    "Settings registry saves and loads against replacing and reading a file of the same size");
const TestSupport::Bench::Ratio kRatios[] = {{"BM_SaveNumber", "BM_ReplaceFile"}, {"BM_LoadNumber", "BM_ReadFile"}};

// A hive holding n numbers below the maker's root.
void Prepare(int n) {
  for (int i = 0; i < n; ++i) {
    SettingsRegistry::SaveNumber("Velmora II\\Settings", "Value" + std::to_string(i), 0, static_cast<uint32_t>(i),
                                 false);
  }
}

std::string HiveText() {
  std::string text;
  Platform::StateFiles::ReadWhole(Platform::Registry::HiveFilePath(Platform::Registry::Hive::CurrentUser), &text,
                                  1u << 26);
  return text;
}

void BM_SaveNumber(benchmark::State& state) {
  TestSupport::ScopedDataRoot root;
  Prepare(static_cast<int>(state.range(0)));
  uint32_t value = 0;
  for (auto _ : state) {
    if (!SettingsRegistry::SaveNumber("Velmora II\\Settings", "Value0", 0, ++value, false)) state.SkipWithError("save");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ReplaceFile(benchmark::State& state) {
  TestSupport::ScopedDataRoot root;
  Prepare(static_cast<int>(state.range(0)));
  const std::string text = HiveText();
  const std::string path = root.Host("plain.txt");
  for (auto _ : state) {
    if (!Platform::StateFiles::ReplaceWhole(path, text)) state.SkipWithError("replace");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LoadNumber(benchmark::State& state) {
  TestSupport::ScopedDataRoot root;
  Prepare(static_cast<int>(state.range(0)));
  uint32_t value = 0;
  for (auto _ : state) {
    if (!SettingsRegistry::LoadNumber("Velmora II\\Settings", "Value0", 0, &value)) state.SkipWithError("load");
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ReadFile(benchmark::State& state) {
  TestSupport::ScopedDataRoot root;
  Prepare(static_cast<int>(state.range(0)));
  const std::string path = Platform::Registry::HiveFilePath(Platform::Registry::Hive::CurrentUser);
  std::string text;
  for (auto _ : state) {
    Platform::StateFiles::ReadWhole(path, &text, 1u << 26);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_SaveNumber)->Arg(10)->Arg(100)->Arg(1000)->UseRealTime();
BENCHMARK(BM_ReplaceFile)->Arg(10)->Arg(100)->Arg(1000)->UseRealTime();
BENCHMARK(BM_LoadNumber)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_ReadFile)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace
