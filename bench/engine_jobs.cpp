// Installer jobs: 100,000 trivial jobs (50,000 read -> write chains) sent
// through InstallerJobController as a repack sends them (wait while the
// backlog is full, drain at the end with WaitForJobs) against calling the
// same jobs' Execute directly; once with the real poll sleeps and once with
// the sleeps replaced by a yield, so their share shows. The per-job overhead
// and the sleeps' share are printed after the runs.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Corvane/Sys/WorkOrder.h"
#include "Engine/InstallerJobController.h"

namespace {

constexpr const char* kAbout =
    "engine_jobs: 100,000 trivial jobs through InstallerJobController and WaitForJobs (with the poll sleeps, and "
    "with them replaced by a yield) vs calling their Execute directly (per-job overhead and sleep share at the end)";

constexpr int kChains = 50000;
// Each chain is one read and one write, so 50,000 chains make 100,000 jobs.
constexpr int kJobs = 2 * kChains;

// Counts executed jobs across all worker threads. It is not reset, so each pass notes the value at
// its start and checks the difference.
std::atomic<uint64_t> g_work{0};

// Does nothing but count itself, so nearly all the time measured through the controller is the
// cost of handling the job.
class TrivialJob : public Corvane::Jobs::Job {
 public:
  // The input count goes to the base class: the read jobs here pass 0, the write jobs 1.
  TrivialJob(uint32_t type, int32_t inputs) : Job(inputs), type_(type) {}
  bool Execute() override {
    // Relaxed order is enough because the counter guards no other data; only the total matters.
    g_work.fetch_add(1, std::memory_order_relaxed);
    // A consumer whose producer handed on no data would be skipped.
    if (type_ == InstallerJobController::kRead) SetOutput(new Corvane::Jobs::JobData);
    return true;
  }
  uint32_t GetType() const override { return type_; }

 private:
  uint32_t type_;
};

void BM_ExecuteDirectly(benchmark::State& state) {
  for (auto _ : state) {
    const uint64_t before = g_work.load();
    for (int i = 0; i < kChains; ++i) {
      // Both jobs are allocated inside the timed loop, as in the controller run, so this cost
      // largely cancels out when the two times are subtracted.
      Corvane::Jobs::RefPtr<Corvane::Jobs::Job> read(new TrivialJob(InstallerJobController::kRead, 0));
      Corvane::Jobs::RefPtr<Corvane::Jobs::Job> write(new TrivialJob(InstallerJobController::kWrite, 1));
      read->Execute();
      // The write job is never connected to the read job here. That works because Execute does not
      // look at its inputs.
      write->Execute();
    }
    if (g_work.load() - before != kJobs) state.SkipWithError("jobs lost");
  }
  state.SetItemsProcessed(state.iterations() * kJobs);
}

// Shared body of both controller benchmarks. The pools and limits are set up once, before the
// timed loop, so thread creation is not measured.
void RunThroughController(benchmark::State& state, bool realSleeps) {
  InstallerJobController controller;
  controller.CreateWorkerPools();
  controller.SetBacklogLimits(InstallerJobController::kInstallLowMark, InstallerJobController::kInstallHighMark);
  // The replacement ignores the requested duration and only gives up the processor, so waiting
  // still polls but does not sleep.
  if (!realSleeps) controller.SetPollSleepFunction([](uint32_t) { std::this_thread::yield(); });
  const auto noStop = [] { return false; };
  for (auto _ : state) {
    const uint64_t before = g_work.load();
    for (int i = 0; i < kChains; ++i) {
      // The backlog is tested before a new order is built, so the producer pauses here instead of
      // queueing all 50,000 chains at once. Passing true selects this wait; the final drain passes
      // false.
      if (controller.IsBacklogFull()) controller.WaitForJobs(true, noStop);
      Corvane::Jobs::WorkOrder* order = Corvane::Jobs::WorkOrder::Create();
      Corvane::Jobs::RefPtr<Corvane::Jobs::Job> read(new TrivialJob(InstallerJobController::kRead, 0));
      Corvane::Jobs::RefPtr<Corvane::Jobs::Job> write(new TrivialJob(InstallerJobController::kWrite, 1));
      Corvane::Jobs::WorkOrder::AddJob(order, read.Get());
      Corvane::Jobs::WorkOrder::AddJob(order, write.Get());
      // Jobs are named by the order in which they were added: 0 is the read, 1 is the write. Both
      // must be in the order before they can be connected.
      Corvane::Jobs::WorkOrder::Connect(order, 0, 1, 0);
      if (!controller.AssignWorkOrder(order)) state.SkipWithError("order refused");
      // The order is destroyed whether or not it was accepted, and only after the controller has
      // been given it.
      Corvane::Jobs::WorkOrder::Destroy(order);
    }
    // The jobs run on other threads, so the drain has to finish before the counter is compared.
    // Without it, jobs still queued would look lost.
    if (controller.WaitForJobs(false, noStop).IsError()) state.SkipWithError("drain failed");
    if (g_work.load() - before != kJobs) state.SkipWithError("jobs lost");
  }
  state.SetItemsProcessed(state.iterations() * kJobs);
}

void BM_ControllerWithPollSleeps(benchmark::State& state) { RunThroughController(state, true); }
void BM_ControllerWithoutPollSleeps(benchmark::State& state) { RunThroughController(state, false); }

BENCHMARK(BM_ExecuteDirectly)->Unit(benchmark::kMillisecond);
// The work happens on worker threads, and sleeping uses no processor time, so only wall-clock time
// shows the full cost. UseRealTime also adds a suffix to the reported name.
BENCHMARK(BM_ControllerWithPollSleeps)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ControllerWithoutPollSleeps)->Unit(benchmark::kMillisecond)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Failed runs and aggregates are left out, so a broken run cannot enter the figures printed by
  // main.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;  // milliseconds per iteration
};

}  // namespace

int main(int argc, char** argv) {
  std::printf("%s\n", kAbout);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Matches by prefix, because the names of the controller runs carry the "/real_time" suffix. The
  // names do not clash: after "BM_ControllerWith" one goes on with "P", the other with "o". A
  // missing run gives 0.
  auto find = [&](const char* name) {
    for (const auto& [key, value] : reporter.times)
      if (key.rfind(name, 0) == 0) return value;
    return 0.0;
  };
  const double direct = find("BM_ExecuteDirectly");
  const double sleeps = find("BM_ControllerWithPollSleeps");
  const double yields = find("BM_ControllerWithoutPollSleeps");
  // The figures need all three runs, so a filter that drops one suppresses them all.
  if (direct > 0 && sleeps > 0 && yields > 0) {
    std::printf("ratio BM_ControllerWithPollSleeps / BM_ExecuteDirectly = %.1f\n", sleeps / direct);
    std::printf("ratio BM_ControllerWithoutPollSleeps / BM_ExecuteDirectly = %.1f\n", yields / direct);
    // Milliseconds times 1000 give microseconds, shared among the jobs. With 600 ms through the
    // controller and 100 ms directly, 500 * 1000 / 100,000 gives 5.00 us per job.
    std::printf("per-job overhead: %.2f us with the poll sleeps, %.2f us without\n", (sleeps - direct) * 1000.0 / kJobs,
                (yields - direct) * 1000.0 / kJobs);
    // With 600 ms when sleeping and 450 ms when yielding, the share is 100 * 150 / 600 = 25%.
    // Noise can make it negative if the yielding run was slower.
    std::printf("poll sleeps' share of the controller time = %.0f%%\n", 100.0 * (sleeps - yields) / sleeps);
  }
  benchmark::Shutdown();
  return 0;
}
