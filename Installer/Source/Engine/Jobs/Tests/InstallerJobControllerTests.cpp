/*
 * Checks the job controller with real worker threads: pool sizes, backlog marks, status merging,
 * cancelling and shutdown. Jobs are small lambdas wrapped in FunctionJob; they report through the
 * controller's job data, and the test thread pumps them with Update or WaitForJobs. Where a test
 * depends on what ran before a cancel, its jobs block on g_cancelWaiting, which the controller's
 * pause routine sets. That flag is shared, so the tests that use it reset it before they submit
 * anything.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "Corvane/Sys/WorkOrder.h"
#include "Engine/InstallerJobController.h"

namespace {

using Corvane::Jobs::Job;
using Corvane::Jobs::RefPtr;
using Corvane::Jobs::WorkOrder;

// Runs a lambda as a job of a chosen type. The inputs count is passed to the base, so a job with
// inputs waits until its producers have delivered.
class FunctionJob : public Job {
 public:
  FunctionJob(uint32_t type, std::function<bool()> body, int32_t inputs = 0)
      : Job(inputs), type_(type), body_(std::move(body)) {}
  bool Execute() override {
    const bool ok = body_();
    // Its consumer would be skipped without data to work on.
    if (GetConsumer()) SetOutput(new Corvane::Jobs::JobData);
    return ok;
  }
  uint32_t GetType() const override { return type_; }

 private:
  uint32_t type_;
  std::function<bool()> body_;
};

// Records the thread count of every pool it makes.
class CountingController : public InstallerJobController {
 public:
  // Records the count and then lets the base make the pool, so real threads still run the jobs.
  Corvane::Jobs::WorkerPool* CreateWorkerPool(int32_t threadCount) override {
    threadCounts.push_back(threadCount);
    return InstallerJobController::CreateWorkerPool(threadCount);
  }
  std::vector<int32_t> threadCounts;
};

// Blocked jobs wait until the controller starts waiting out a cancel: the
// cancel's pause routine is the signal, so "what ran before the cancel" does
// not depend on timing.
std::atomic<bool> g_cancelWaiting{false};
void SignalCancelWaiting(uint32_t) {
  g_cancelWaiting = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
// The limit of 60 seconds turns a signal that never comes into a failed check instead of a test
// that hangs.
void WaitForCancel() {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!g_cancelWaiting && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// The local reference ends on return, so a job still queued lives on the reference held by the
// controller. The result is false when the job is refused, as it is after a cancel.
bool Submit(InstallerJobController& controller, uint32_t type, std::function<bool()> body) {
  RefPtr<Job> job(new FunctionJob(type, std::move(body)));
  return controller.SubmitIfReady(job.Get());
}

const InstallerJobController::StopQuery kNoStop = [] { return false; };

TEST(InstallerJobController, BacklogLimitsRefuseNegativeOrCrossedMarks) {
  struct Case {
    int32_t low, high;
    bool accepted;
  };
  const Case cases[] = {{50, 200, true}, {0, 0, true}, {7, 7, true}, {60, 50, false}, {-1, 5, false}, {5, -1, false}};
  for (const Case& c : cases) {
    InstallerJobController controller;
    // Each case starts from 10 and 20, so a refused pair can be seen to change neither mark, even
    // when one of its two values would be valid.
    ASSERT_TRUE(controller.SetBacklogLimits(10, 20));
    EXPECT_EQ(controller.SetBacklogLimits(c.low, c.high), c.accepted) << c.low << "," << c.high;
    EXPECT_EQ(controller.GetLowMark(), c.accepted ? c.low : 10);
    EXPECT_EQ(controller.GetHighMark(), c.accepted ? c.high : 20);
  }
}

TEST(InstallerJobController, PollSleepFollowsThePhysicalCoreCount) {
  const uint32_t expected[] = {3, 3, 2, 1, 1, 1};  // 0 cores reads as 1
  for (uint32_t cores = 0; cores <= 5; ++cores) {
    InstallerJobController controller;
    controller.SetCoreCountFunction([cores] { return cores; });
    EXPECT_EQ(controller.GetPollSleep(), expected[cores]) << cores << " cores";
  }
}

TEST(InstallerJobControllerThreads, PoolsAndTypeMapFollowTheCoreCount) {
  struct Case {
    uint32_t cores;
    int32_t shared;
  };
  // Up to 3 cores the shared pool stays at one thread; above that it gets cores minus two, so 4
  // gives 2 and 8 gives 6.
  for (const Case& c : {Case{1, 1}, Case{2, 1}, Case{3, 1}, Case{4, 2}, Case{8, 6}}) {
    CountingController controller;
    controller.SetCoreCountFunction([&] { return c.cores; });
    controller.CreateWorkerPools();
    // The counts stand in the order of creation: read, shared, write. The pool indexes checked
    // below follow the same order.
    EXPECT_EQ(controller.threadCounts, (std::vector<int32_t>{1, c.shared, 1})) << c.cores << " cores";
    EXPECT_EQ(controller.GetReadPool(), 0);
    EXPECT_EQ(controller.GetSharedPool(), 1);
    EXPECT_EQ(controller.GetWritePool(), 2);
    EXPECT_EQ(controller.GetPoolIndexForType(InstallerJobController::kRead), 0);
    for (uint32_t type :
         {InstallerJobController::kDecompress, InstallerJobController::kCompress, InstallerJobController::kPatch,
          InstallerJobController::kOggToWave, InstallerJobController::kBlockCopy})
      EXPECT_EQ(controller.GetPoolIndexForType(type), 1);
    EXPECT_EQ(controller.GetPoolIndexForType(InstallerJobController::kWrite), 2);
    // Patch set-up jobs are mapped to no pool: the read pool runs them.
    EXPECT_EQ(controller.GetPoolIndexForType(InstallerJobController::kPatchSetup), 0);
  }
  EXPECT_EQ(InstallerJobController::kRead, 0x72656164u);
  EXPECT_EQ(InstallerJobController::kWrite, 0x77726974u);
  EXPECT_EQ(InstallerJobController::kBlockCopy, 0x626C6B65u);
}

TEST(InstallerJobControllerThreads, ASecondInstallReusesThePoolsAndClearsTheirCancel) {
  CountingController controller;
  controller.SetCoreCountFunction([] { return 4u; });
  controller.CreateWorkerPools();
  controller.CancelJobs();
  // A cancelled pool takes no jobs until CreateWorkerPools has cleared its flag.
  EXPECT_FALSE(Submit(controller, InstallerJobController::kRead, [] { return true; }));
  controller.CreateWorkerPools();
  // Still three: the second call made no new pools.
  EXPECT_EQ(controller.threadCounts.size(), 3u);
  std::atomic<int> ran{0};
  // The comma expression counts the run and then returns true, which is the job's own success
  // result.
  EXPECT_TRUE(Submit(controller, InstallerJobController::kWrite, [&] { return ++ran, true; }));
  EXPECT_EQ(controller.WaitForJobs(false, kNoStop), InstallerStatus::Success());
  EXPECT_EQ(ran, 1);
}

TEST(InstallerJobControllerThreads, WithoutWorkTheQueueIsStillDrained) {
  InstallerJobController controller;
  // No pools exist here, so the polling loop has nothing to wait for and the status can only come
  // from the drain behind it.
  controller.GetStatusQueue().Push(InstallerStatus::Warning("left by a job"));
  EXPECT_EQ(controller.WaitForJobs(false, kNoStop), InstallerStatus::Warning("left by a job"));
  EXPECT_TRUE(controller.GetStatusQueue().Empty());
}

TEST(InstallerJobControllerThreads, ChainsReportThroughTheJobData) {
  InstallerJobController controller;
  controller.CreateWorkerPools();
  InstallerJobData* data = controller.GetJobData();
  std::atomic<int> writes{0};
  for (int file = 0; file < 20; ++file) {
    WorkOrder* order = WorkOrder::Create();
    RefPtr<Job> read(new FunctionJob(InstallerJobController::kRead, [data, file] {
      if (file == 7) data->ReportStatus(InstallerStatus::Warning("file 7 read twice"));
      return true;
    }));
    // The final argument gives the write one input, so it cannot start before its read has
    // produced an output.
    RefPtr<Job> write(new FunctionJob(
        InstallerJobController::kWrite,
        [data, file, &writes] {
          ++writes;
          if (file == 12) data->ReportStatus(InstallerStatus::Message("file 12 written"));
          return true;
        },
        1));
    WorkOrder::AddJob(order, read.Get());
    WorkOrder::AddJob(order, write.Get());
    // Jobs are named by the order in which they were added: 0 is the read, 1 is the write.
    ASSERT_TRUE(WorkOrder::Connect(order, 0, 1, 0));
    ASSERT_TRUE(controller.AssignWorkOrder(order));
    // The order goes at once while its jobs may still be queued; the 20 writes counted below show
    // that they run without it.
    WorkOrder::Destroy(order);
  }
  // The warning of file 7 outranks the message of file 12, whichever of the two is merged first.
  EXPECT_EQ(controller.WaitForJobs(false, kNoStop), InstallerStatus::Warning("file 7 read twice"));
  EXPECT_EQ(writes, 20);
  EXPECT_FALSE(controller.TakeJobError());
}

// The last job's ERROR arrives just before it finishes: a drain that
// returned on "no work left" without emptying the queue would report success.
TEST(InstallerJobControllerThreads, TheLastJobsErrorIsNeverLost) {
  InstallerJobController controller;
  controller.SetCoreCountFunction([] { return 4u; });
  controller.CreateWorkerPools();
  // Yielding in place of a timed sleep makes the polls dense, so over many rounds some of them
  // fall between a job's report and its end.
  controller.SetPollSleepFunction([](uint32_t) { std::this_thread::yield(); });
  InstallerJobData* data = controller.GetJobData();
  int lost = 0;
  for (int round = 0; round < 10000; ++round) {
    ASSERT_TRUE(Submit(controller, InstallerJobController::kDecompress, [data, round] {
      // The job itself succeeds; its error travels through the status queue alone. The round
      // number tells a fresh error from one left by an earlier round.
      data->ReportStatus(InstallerStatus::Error("round " + std::to_string(round)));
      return true;
    }));
    const InstallerStatus status = controller.WaitForJobs(false, kNoStop);
    if (status != InstallerStatus::Error("round " + std::to_string(round))) ++lost;
    // The pools were cancelled for the error: the next install clears them.
    controller.CreateWorkerPools();
  }
  EXPECT_EQ(lost, 0);
}

TEST(InstallerJobControllerThreads, AJobErrorCancelsEveryPoolWhileOthersAreQueued) {
  // A value left true by an earlier test would let the blocked jobs go at once.
  g_cancelWaiting = false;
  InstallerJobController controller;
  // This is the pause used while a cancel is waited out, not the poll sleep of WaitForJobs, which
  // has its own setter.
  controller.SetSleepFunction(SignalCancelWaiting);
  controller.CreateWorkerPools();
  InstallerJobData* data = controller.GetJobData();
  std::atomic<int> writes{0};
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(Submit(controller, InstallerJobController::kWrite, [&] {
      // The write pool has a single thread, and the first job holds it until the cancel begins.
      // The other 99 are therefore still queued and get dropped, which is why exactly one write is
      // counted.
      ++writes;
      WaitForCancel();
      return true;
    }));
  ASSERT_TRUE(Submit(controller, InstallerJobController::kRead, [data] {
    data->ReportStatus(InstallerStatus::Error("read failed"));
    return false;
  }));
  EXPECT_EQ(controller.WaitForJobs(false, kNoStop), InstallerStatus::Error("read failed"));
  EXPECT_EQ(writes, 1);
  EXPECT_TRUE(controller.TakeJobError());
  // Taking the mark also clears it, so an error is handed out once.
  EXPECT_FALSE(controller.TakeJobError());
  EXPECT_EQ(controller.GetPendingCount(), 0);
  EXPECT_FALSE(controller.Update());
}

TEST(InstallerJobControllerThreads, AStopGivesAnEmptyCancelWhateverCameBefore) {
  g_cancelWaiting = false;
  InstallerJobController controller;
  controller.SetSleepFunction(SignalCancelWaiting);
  controller.CreateWorkerPools();
  InstallerJobData* data = controller.GetJobData();
  std::atomic<bool> stop{false};
  ASSERT_TRUE(Submit(controller, InstallerJobController::kRead, [&] {
    data->ReportStatus(InstallerStatus::Error("an error before the stop"));
    stop = true;
    WaitForCancel();
    return true;
  }));
  EXPECT_EQ(controller.WaitForJobs(false, [&] { return stop.load(); }), InstallerStatus::Cancel(""));
  // The final severity is a cancel and not kError, so no job error is marked.
  EXPECT_FALSE(controller.TakeJobError());
}

TEST(InstallerJobControllerThreads, AProducerWaitsAboveTheHighMarkAndGoesOnAtTheLowMark) {
  InstallerJobController controller;
  // One core gives a single shared thread, so jobs run one at a time, and a poll sleep of 3 ms,
  // which the recorded sleeps are compared with.
  controller.SetCoreCountFunction([] { return 1u; });
  controller.CreateWorkerPools();
  ASSERT_TRUE(
      controller.SetBacklogLimits(InstallerJobController::kInstallLowMark, InstallerJobController::kInstallHighMark));
  std::vector<uint32_t> sleeps;
  controller.SetPollSleepFunction([&](uint32_t ms) {
    // The requested time is recorded, but the real pause is far shorter to keep the test quick.
    sleeps.push_back(ms);
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  });
  std::atomic<int> done{0};
  auto job = [&] { return ++done, true; };
  // Jobs start only when the controller is pumped, one per free thread.
  for (int i = 0; i < 201; ++i) {
    // Full means above the high mark, not at it: with 200 jobs pending there is still room, with
    // 201 there is none.
    EXPECT_FALSE(controller.IsBacklogFull()) << i;
    ASSERT_TRUE(Submit(controller, InstallerJobController::kCompress, job));
  }
  EXPECT_TRUE(controller.IsBacklogFull());
  controller.Update();  // one starts, 200 wait
  EXPECT_FALSE(controller.IsBacklogFull());
  ASSERT_TRUE(Submit(controller, InstallerJobController::kCompress, job));
  EXPECT_TRUE(controller.IsBacklogFull());

  // With one thread the backlog shrinks a job at a time, so the wait ends exactly at the low mark
  // and leaves 50 jobs pending.
  EXPECT_EQ(controller.WaitForJobs(true, kNoStop), InstallerStatus::Success());
  EXPECT_EQ(controller.GetPendingCount(), 50);
  EXPECT_TRUE(controller.IsBacklogLow());
  EXPECT_FALSE(sleeps.empty());
  for (uint32_t ms : sleeps) EXPECT_EQ(ms, 3u);

  EXPECT_EQ(controller.WaitForJobs(false, kNoStop), InstallerStatus::Success());
  // The 201 jobs of the loop and the one submitted after the first pump.
  EXPECT_EQ(done, 202);
}

TEST(InstallerJobControllerThreads, CancelJobsEmptiesTheQueue) {
  InstallerJobController controller;
  controller.CreateWorkerPools();
  // Pushed directly, with no job running, so only the clearing step of CancelJobs can remove it.
  controller.GetStatusQueue().Push(InstallerStatus::Error("stale"));
  controller.CancelJobs();
  EXPECT_TRUE(controller.GetStatusQueue().Empty());
}

TEST(InstallerJobControllerThreads, DestroyingTheControllerWaitsForRunningJobs) {
  std::atomic<bool> started{false};
  {
    InstallerJobController controller;
    controller.CreateWorkerPools();
    InstallerJobData* data = controller.GetJobData();
    data->AddRef();  // as a job holding the data would
    ASSERT_TRUE(Submit(controller, InstallerJobController::kRead, [&, data] {
      started = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      data->ReportStatus(InstallerStatus::Message("late"));
      data->Release();
      return true;
    }));
    // Without this pump the job would stay queued and the loop below would not end.
    controller.Update();
    while (!started) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  // Nothing is left to compare: the test passes when the scope ends without a hang or a crash,
  // although the job reports while the destructor may already be waiting.
  SUCCEED();
}

}  // namespace
