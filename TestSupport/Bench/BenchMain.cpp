/*
 * Provides the main that the benchmark programs share. Description and Ratio objects fill one
 * registry, which main reads after start-up. The runs go through a Collector, which keeps the time
 * per iteration by run name and forwards everything to the reporter that does the printing.
 * Afterwards main releases the registered fixtures, and the ratios are worked out from the
 * collected times.
 */
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "TestSupport/Bench/Bench.h"

namespace TestSupport::Bench {
namespace {

struct RatioEntry {
  std::string measured, reference, goal;
};

struct Registry {
  std::string description;
  std::vector<RatioEntry> ratios;
  std::mutex lock;
  std::vector<std::function<void()>> releases;
};

// Made on first use, so the order in which static constructors of different source files run does
// not matter.
Registry& R() {
  static Registry* r = new Registry;  // used by static constructors and at exit
  return *r;
}

// Runs the releases newest first. Each one is taken off the list under the lock but called outside
// it, so a release may itself call OwnUntilEnd without a deadlock, and the loop picks up what it
// added. A second call, such as the one from atexit after main has made its own, finds the list
// empty and does nothing.
void ReleaseAll() {
  for (;;) {
    std::function<void()> release;
    {
      std::lock_guard<std::mutex> l(R().lock);
      if (R().releases.empty()) return;
      release = std::move(R().releases.back());
      R().releases.pop_back();
    }
    release();
  }
}

// Seconds per iteration of every run by its name; the median of repetitions
// when there were several (a busy machine's pauses move the mean, hardly the
// median), so --benchmark_repetitions=N --benchmark_enable_random_interleaving
// gives steady ratios on a loaded machine.
class Collector : public benchmark::BenchmarkReporter {
 public:
  explicit Collector(benchmark::BenchmarkReporter* inner) : inner_(inner) {}
  bool ReportContext(const Context& context) override { return inner_->ReportContext(context); }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Zero iterations would make the division below meaningless.
      if (run.error_occurred || run.iterations == 0) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      std::string name = run.benchmark_name();
      // The library appends the aggregate's name, so "BM_Malloc/8_median" is stored as
      // "BM_Malloc/8" and replaces the entry that the single repetitions left there.
      if (median) name = name.substr(0, name.size() - std::strlen("_median"));
      const double n = static_cast<double>(run.iterations);
      seconds_[name] = {run.real_accumulated_time / n, run.cpu_accumulated_time / n};
    }
    inner_->ReportRuns(runs);
  }
  void Finalize() override { inner_->Finalize(); }

  // Pairs runs by what follows the measured name: with BM_OperatorNew over BM_Malloc, the run
  // "BM_OperatorNew/64" looks for "BM_Malloc/64". A run without a partner is passed over without a
  // message.
  void PrintRatios(const std::vector<RatioEntry>& ratios) const {
    bool any = false;
    for (const RatioEntry& r : ratios) {
      for (const auto& [name, seconds] : seconds_) {
        if (name.compare(0, r.measured.size(), r.measured) != 0) continue;
        const std::string suffix = name.substr(r.measured.size());
        // The rest must be empty or start with a slash, so that "BM_Malloc" does not also match
        // "BM_MallocAligned/64".
        if (!suffix.empty() && suffix[0] != '/') continue;
        const auto reference = seconds_.find(r.reference + suffix);
        if (reference == seconds_.end() || reference->second.real <= 0 || reference->second.cpu <= 0) continue;
        if (!any) std::printf("\nRatios (time per iteration, measured / reference; real time, CPU time):\n");
        any = true;
        std::printf("  %s / %s = %.2f, %.2f%s%s%s\n", name.c_str(), reference->first.c_str(),
                    seconds.real / reference->second.real, seconds.cpu / reference->second.cpu,
                    r.goal.empty() ? "" : "  (goal ", r.goal.c_str(), r.goal.empty() ? "" : ")");
      }
    }
    std::fflush(stdout);
  }

 private:
  // Borrowed: it must outlive the collector, which is why main declares its owner first.
  benchmark::BenchmarkReporter* inner_;
  struct Seconds {
    double real, cpu;
  };
  std::map<std::string, Seconds> seconds_;
};

std::string FormatOf(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--benchmark_format=", 19) == 0) return argv[i] + 19;
  }
  return "console";
}

}  // namespace

Description::Description(const char* text) { R().description = text; }

Ratio::Ratio(const char* measured, const char* reference, const char* goal) {
  R().ratios.push_back({measured, reference, goal});
}

void OwnUntilEnd(std::function<void()> release) {
  std::lock_guard<std::mutex> l(R().lock);
  R().releases.push_back(std::move(release));
}

}  // namespace TestSupport::Bench

int main(int argc, char** argv) {
  using namespace TestSupport::Bench;
  if (!R().description.empty()) {
    std::printf("%s\n", R().description.c_str());
    std::fflush(stdout);
  }
  // Fixtures also go when a benchmark ends the program early.
  std::atexit(&ReleaseAll);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const std::string format = FormatOf(argc, argv);
  std::unique_ptr<benchmark::BenchmarkReporter> inner;
  if (format == "json") {
    inner = std::make_unique<benchmark::JSONReporter>();
  } else {
    inner = std::make_unique<benchmark::ConsoleReporter>(
        isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults : benchmark::ConsoleReporter::OO_Tabular);
  }
  Collector collector(inner.get());
  benchmark::RunSpecifiedBenchmarks(&collector);
  ReleaseAll();
  if (format == "console") collector.PrintRatios(R().ratios);
  benchmark::Shutdown();
  return 0;
}
