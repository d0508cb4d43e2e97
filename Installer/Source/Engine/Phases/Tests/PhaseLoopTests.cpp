/*
 * Drives the operation list through its phases with recording operations and checks the rules
 * between one operation and the next: when the loop goes on, what is recorded or logged, and what
 * state it leaves. The parameterized tests repeat the same rules for each phase. The Execute tests
 * add job timing, using jobs that block until the loop reaches a chosen point. The weight tests
 * check how the sizing phase turns raw weights into progress fractions and sums disk bytes.
 */
#include <string>
#include <vector>

#include "Engine/InstallerJobController.h"
#include "PhaseFixture.h"

namespace {

// Used as test name suffixes, where googletest accepts only letters, digits and underscores.
// PhaseName cannot serve, as some of its texts contain spaces.
const char* ShortName(Phase phase) {
  switch (phase) {
    case Phase::kValidate:
      return "Validate";
    case Phase::kCalculateDiskSpaceAndInstallDuration:
      return "CalculateDiskSpace";
    case Phase::kConflictCheck:
      return "ConflictCheck";
    case Phase::kPreflight:
      return "Preflight";
    case Phase::kPreload:
      return "Preload";
    case Phase::kExecute:
      return "Execute";
    case Phase::kPostflight:
      return "Postflight";
  }
  return "";
}

bool RunPhase(OperationList& list, Phase phase, std::vector<InstallerStatus>& recorded) {
  // Sizing goes through its own entry point, so the total and the weights are worked out as well
  // as the loop itself.
  if (phase == Phase::kCalculateDiskSpaceAndInstallDuration) return list.CalculateDiskSpaceAndInstallDuration(recorded);
  return list.Run(phase, recorded);
}

// Mirrors the phases in which CallPhase pushes a progress segment. A phase that gains or loses its
// segment there must change here too.
bool HasRange(Phase phase) {
  return phase == Phase::kPreflight || phase == Phase::kPreload || phase == Phase::kExecute ||
         phase == Phase::kPostflight;
}

class PhaseLoopThreads : public PhaseTest, public testing::WithParamInterface<Phase> {};

struct Case {
  const char* name;
  std::vector<InstallerStatus> results;  // one per operation
  // The first operation opens a nonfatal block and the last closes it, as the
  // nonfatal operations do: in Execute only.
  bool nonfatal = false;
  // -1 means that no stop is requested, since no operation has that index.
  int stopAt = -1;  // the operation during which a stop is requested
  bool streaming = false;
  // Expected, outside a nonfatal Execute.
  bool result;
  // Operations expected to be called, by name; an operation missing here must not have run.
  std::vector<std::string> called;
  std::vector<InstallerStatus> recorded;
  std::vector<std::string> log;
};

TEST_P(PhaseLoopThreads, TheResultRuleAfterEveryOperation) {
  const Phase phase = GetParam();
  const bool execute = phase == Phase::kExecute;
  // In "a stop while streaming halts", operation a returns the warning "w" but asks for a stop
  // while it runs. The loop then replaces the warning with the halt text, so nothing is recorded
  // and b is not called. In the nonfatal case, b's error ends the loop after two calls, except in
  // Execute, where it becomes the message "e" and c and d still run.
  const std::vector<Case> cases = {
      {"warning goes on",
       {InstallerStatus(), InstallerStatus::Warning("w"), InstallerStatus()},
       false,
       -1,
       false,
       true,
       {"a", "b", "c"},
       {InstallerStatus::Warning("w")},
       {"Warning: w"}},
      {"error stops",
       {InstallerStatus(), InstallerStatus::Error("e"), InstallerStatus()},
       false,
       -1,
       false,
       false,
       {"a", "b"},
       {InstallerStatus::Error("e")},
       {"Error: e"}},
      {"messages are logged, not recorded",
       {InstallerStatus::Message("m"), InstallerStatus()},
       false,
       -1,
       false,
       true,
       {"a", "b"},
       {},
       {"m"}},
      {"an operation's cancel stops unrecorded",
       {InstallerStatus::Cancel("c"), InstallerStatus()},
       false,
       -1,
       false,
       false,
       {"a"},
       {},
       {"c"}},
      {"a stop becomes a cancel",
       {InstallerStatus(), InstallerStatus()},
       false,
       0,
       false,
       false,
       {"a"},
       {},
       {"Installation canceled."}},
      {"a stop while streaming halts",
       {InstallerStatus::Warning("w"), InstallerStatus()},
       false,
       0,
       true,
       false,
       {"a"},
       {},
       {"Installation halted."}},
      // Only Execute counts the nonfatal depth.
      {"error inside nonfatal",
       {InstallerStatus(), InstallerStatus::Error("e"), InstallerStatus(), InstallerStatus()},
       true,
       -1,
       false,
       execute,
       execute ? std::vector<std::string>{"a", "b", "c", "d"} : std::vector<std::string>{"a", "b"},
       execute ? std::vector<InstallerStatus>{} : std::vector<InstallerStatus>{InstallerStatus::Error("e")},
       {execute ? "e" : "Error: e"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so the list, stop request, nonfatal depth and log of the
    // previous case are cleared here, and the pools are created again after the reset.
    ResetPass();
    InstallerState::Instance().GetJobController().CreateWorkerPools();
    journal_.Clear();
    // Decides which of the two stop texts the loop uses.
    InstallerEngine::Instance().SetStreamingQuery([&] { return c.streaming; });
    InstallerState& state = InstallerState::Instance();
    std::vector<RecordingOp*> ops;
    for (size_t i = 0; i < c.results.size(); ++i) {
      RecordingOp* op = Add(std::string(1, static_cast<char>('a' + i)));
      op->results[phase] = c.results[i];
      // Outside Execute no block is opened, so the same results must there behave as plain fatal
      // ones.
      const bool opens = c.nonfatal && i == 0 && phase == Phase::kExecute;
      const bool closes = c.nonfatal && i + 1 == c.results.size() && phase == Phase::kExecute;
      // The loop variables are captured by value because the action runs only after this loop has
      // ended.
      op->actions[phase] = [&state, &c, i, opens, closes] {
        // Script context is set in each operation, so the checks after the run can tell that the
        // loop cleared it, even when it ended early.
        state.SetSourcePath("C:\\Source\\");
        state.SetPassNumber(1);
        if (opens) state.BeginNonfatal();
        if (closes) state.EndNonfatal();
        // The stop arrives while the operation runs, so it is noticed when that operation's result
        // is judged, and the next one is not called.
        if (static_cast<int>(i) == c.stopAt) InstallerEngine::Instance().RequestStop();
      };
      ops.push_back(op);
    }
    // The UI counter runs on across the cases, so only the difference belongs to this one.
    const int disablesBefore = ui_.disableCancelCalls;

    std::vector<InstallerStatus> recorded;
    EXPECT_EQ(RunPhase(List(), phase, recorded), c.result);

    std::vector<std::string> expectedCalls;
    for (const std::string& name : c.called) expectedCalls.push_back(name + " " + OperationList::PhaseName(phase));
    EXPECT_EQ(journal_.Lines(), expectedCalls);
    EXPECT_EQ(recorded, c.recorded);
    EXPECT_EQ(LogLines(), c.log);
    // A loop that ends early asks for a stop (the Cancel button goes grey).
    EXPECT_EQ(InstallerEngine::Instance().IsStopRequested(), !c.result);
    // Only a lower bound: more than one call is accepted when the loop ends early.
    EXPECT_GE(ui_.disableCancelCalls - disablesBefore, c.result ? 0 : 1);
    // Every loop ends with the script's context reset.
    EXPECT_EQ(state.GetSourcePath(), "");
    EXPECT_EQ(state.GetPassNumber(), 0);
    // Depth 1 is the resting level, so a segment left behind by an early exit would show here.
    EXPECT_EQ(ProgressStack::Instance().GetDepth(), 1u);
    for (RecordingOp* op : ops) {
      // An operation that was never called has no sample to compare.
      if (op->depthSeen.count(phase)) {
        EXPECT_EQ(op->depthSeen[phase], HasRange(phase) ? 2u : 1u) << op->Name();
      }
    }
  }
}

// A job's ERROR reaching the drain after the last operation fails the phase.
TEST_P(PhaseLoopThreads, AnErrorInTheFinalDrainFailsThePhase) {
  const Phase phase = GetParam();
  RecordingOp* a = Add("a");
  Add("b");
  // Without the wait flag, the loop does not hold back for the job between a and b in Execute.
  a->flags = 0;
  InstallerJobData* data = InstallerState::Instance().GetJobController().GetJobData();
  a->actions[phase] = [data] {
    // The job reports its error through the shared job data and returns false, while operation a
    // itself succeeds.
    ASSERT_TRUE(SubmitJob(InstallerJobController::kWrite, [data] {
      data->ReportStatus(InstallerStatus::Error("write failed"));
      return false;
    }));
  };
  // b does not wait for the job in any phase: a nonfatal block around it
  // does not excuse the drain's error either.
  List().At(1)->SetWeight(0);
  static_cast<RecordingOp*>(List().At(1))->flags = 0;
  InstallerState::Instance().BeginNonfatal();
  std::vector<InstallerStatus> recorded;
  EXPECT_FALSE(RunPhase(List(), phase, recorded));
  // One entry shows that the job's error is neither lost nor reported twice.
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0], InstallerStatus::Error("write failed"));
  EXPECT_EQ(LogLines(), std::vector<std::string>{"Error: write failed"});
}

TEST_P(PhaseLoopThreads, AnEmptyListStillDrainsAndResets) {
  const Phase phase = GetParam();
  InstallerState& state = InstallerState::Instance();
  // Set before the run to show that the context is cleared even when no operation is called.
  state.SetTargetPath("C:\\Target\\");
  std::atomic<bool> ran{false};
  // The comma expression stores the flag first and then returns true as the job's result.
  ASSERT_TRUE(SubmitJob(InstallerJobController::kRead, [&] { return ran = true, true; }));
  std::vector<InstallerStatus> recorded;
  EXPECT_TRUE(RunPhase(List(), phase, recorded));
  // With no operations to wait for it, the job can only have been awaited by the drain after the
  // loop.
  EXPECT_TRUE(ran);
  EXPECT_TRUE(recorded.empty());
  EXPECT_EQ(state.GetTargetPath(), "");
}

// Each of the seven phases becomes its own test, with a suffix such as Preflight, so a failure
// names the phase.
INSTANTIATE_TEST_SUITE_P(EveryPhase, PhaseLoopThreads,
                         testing::Values(Phase::kValidate, Phase::kCalculateDiskSpaceAndInstallDuration,
                                         Phase::kConflictCheck, Phase::kPreflight, Phase::kPreload, Phase::kExecute,
                                         Phase::kPostflight),
                         [](const testing::TestParamInfo<Phase>& info) { return ShortName(info.param); });

class ExecuteThreads : public PhaseTest {};

// flags 2: the Execute waits for the earlier operation's jobs; flags 0 (a
// repack keeping the pipeline full) does not; flags 4 waits after.
TEST_F(ExecuteThreads, FlagsDecideTheJobWaitsAroundExecute) {
  struct Case {
    uint32_t firstFlags;
    uint32_t secondFlags;
    // Whether the job must already be finished when the second operation runs.
    bool jobDoneBeforeSecond;
  };
  // In {0, 2} the second operation waits, so the job has ended by then. In {0, 0} nobody waits,
  // and the second runs while the job is still looping. With flag 4 the first waits after its own
  // Execute. In {2, 0} the first waits too early, before its job exists, so the second still
  // overtakes it. Flag 1 causes no wait at all.
  const Case cases[] = {
      {0, FileOperation::kWaitBeforeExecute, true},  {0, 0, false}, {FileOperation::kWaitAfterExecute, 0, true},
      {FileOperation::kWaitBeforeExecute, 0, false}, {1, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << c.firstFlags << " then " << c.secondFlags);
    ResetPass();
    InstallerState::Instance().GetJobController().CreateWorkerPools();
    // These two are shared with the job's thread and must be atomic. doneWhenSecondRan is written
    // and read only on the thread that runs the loop, so a plain bool will do.
    std::atomic<bool> secondRan{false};
    std::atomic<bool> jobDone{false};
    bool doneWhenSecondRan = false;
    RecordingOp* first = Add("first");
    RecordingOp* second = Add("second");
    first->flags = c.firstFlags;
    second->flags = c.secondFlags;
    // Capturing locals by reference works because Execute drains the jobs before it returns, while
    // the locals are still alive.
    first->actions[Phase::kExecute] = [&] {
      // The job finishes once the second operation ran, or once nothing may
      // run before it (a wait): whichever the loop allows.
      ASSERT_TRUE(SubmitJob(InstallerJobController::kWrite, [&] {
        // A loop that waits never lets the second run: the job gives up after 200 ms.
        const auto limit =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(c.jobDoneBeforeSecond ? 200 : 60000);
        while (!secondRan && std::chrono::steady_clock::now() < limit)
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        jobDone = true;
        return true;
      }));
    };
    second->actions[Phase::kExecute] = [&] {
      // Must be read before secondRan is set. Setting the flag releases the job, which could then
      // finish first and make an unawaited job look awaited.
      doneWhenSecondRan = jobDone;
      secondRan = true;
    };
    std::vector<InstallerStatus> recorded;
    EXPECT_TRUE(List().Execute(recorded));
    EXPECT_EQ(doneWhenSecondRan, c.jobDoneBeforeSecond);
    // Holds in each case, since the final drain waits even for a job that no operation waited for.
    EXPECT_TRUE(jobDone);
    EXPECT_EQ(InstallerState::Instance().GetExecutedCount(), 2u);
    EXPECT_EQ(InstallerState::Instance().GetOperationTotal(), 2u);
  }
}

// A job's ERROR met by the wait belongs to an earlier operation's file, and
// the drain cancelled the other files' chains: a nonfatal block around the
// waiting operation cannot excuse it.
TEST_F(ExecuteThreads, AJobErrorMetByTheWaitIsNotExcusedByNonfatal) {
  InstallerJobData* data = InstallerState::Instance().GetJobController().GetJobData();
  RecordingOp* repack = Add("repack");
  RecordingOp* next = Add("next");
  RecordingOp* last = Add("last");
  // Only repack gives up waiting. next keeps the default flag and so drains the job before its own
  // Execute.
  repack->flags = 0;
  repack->actions[Phase::kExecute] = [data] {
    ASSERT_TRUE(SubmitJob(InstallerJobController::kDecompress, [data] {
      data->ReportStatus(InstallerStatus::Error("decompression failed"));
      return false;
    }));
  };
  // Open before the run, so the nonfatal rule would apply to the failed wait if job errors were
  // not kept apart.
  InstallerState::Instance().BeginNonfatal();
  std::vector<InstallerStatus> recorded;
  // The wait for next returns the job's error, so CallPhase leaves before Execute. The job error
  // mark then keeps HandlePhaseResult from turning it into a message, and the loop ends.
  EXPECT_FALSE(List().Execute(recorded));
  EXPECT_EQ(recorded, std::vector<InstallerStatus>{InstallerStatus::Error("decompression failed")});
  // The waiting operation never ran its Execute; nothing after it ran.
  EXPECT_EQ(journal_.Lines(), std::vector<std::string>{"repack executing"});
  (void)next;
  (void)last;
}

// An operation's own ERROR inside nonfatal still is a message in Execute.
TEST_F(ExecuteThreads, AnOperationsOwnErrorInsideNonfatalGoesOn) {
  Add("a")->results[Phase::kExecute] = InstallerStatus::Error("optional file missing");
  Add("b");
  // Left open here; the fixture's reset closes it after the test.
  InstallerState::Instance().BeginNonfatal();
  std::vector<InstallerStatus> recorded;
  EXPECT_TRUE(List().Execute(recorded));
  EXPECT_TRUE(recorded.empty());
  EXPECT_EQ(LogLines(), std::vector<std::string>{"optional file missing"});
  EXPECT_EQ(journal_.Lines(), (std::vector<std::string>{"a executing", "b executing"}));
}

// Jobs blocked in a test go on once the controller waits out a cancel.
std::atomic<bool> g_cancelWaiting{false};
void SignalCancelWaiting(uint32_t) {
  // Being called at all shows that the controller has begun to wait, and that is what the blocked
  // job is waiting for.
  g_cancelWaiting = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
// Really sleeps for the time asked; put back after the test that swaps the sleep function.
void PauseLikeTheCore(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A stop seen by the wait before an Execute: the drain's CANCEL ends the
// phase; it is neither recorded nor logged (it carries no message), and the
// waiting operation does not run.
TEST_F(ExecuteThreads, AStopSeenByTheWaitEndsThePhase) {
  // Cleared first, since a repeated run in the same process would find it still set and release
  // the job too early.
  g_cancelWaiting = false;
  InstallerJobController& jobs = InstallerState::Instance().GetJobController();
  jobs.SetSleepFunction(SignalCancelWaiting);
  RecordingOp* repack = Add("repack");
  Add("after");
  repack->flags = 0;
  repack->actions[Phase::kExecute] = [] {
    ASSERT_TRUE(SubmitJob(InstallerJobController::kWrite, [] {
      // The job asks for the stop itself and then stays unfinished until the controller sleeps, so
      // the stop is certain to be pending while a job is still running.
      InstallerEngine::Instance().RequestStop();
      WaitUntil([] { return g_cancelWaiting.load(); });
      return true;
    }));
  };
  std::vector<InstallerStatus> recorded;
  EXPECT_FALSE(List().Execute(recorded));
  // The controller is shared by the whole process, so later tests would otherwise keep sleeping
  // through the signalling function.
  jobs.SetSleepFunction(PauseLikeTheCore);
  EXPECT_TRUE(recorded.empty());
  EXPECT_TRUE(LogLines().empty());
  EXPECT_EQ(journal_.Lines(), std::vector<std::string>{"repack executing"});
}

TEST_F(ExecuteThreads, StopsAreIgnoredWhileFinishing) {
  InstallerEngine& engine = InstallerEngine::Instance();
  // While finishing, a request is dropped, not postponed: after the flag is cleared, a second
  // request is needed, and only that one reaches the cancel button.
  engine.SetFinishing(true);
  engine.RequestStop();
  EXPECT_FALSE(engine.IsStopRequested());
  EXPECT_EQ(ui_.disableCancelCalls, 0);
  engine.SetFinishing(false);
  engine.RequestStop();
  EXPECT_TRUE(engine.IsStopRequested());
  EXPECT_EQ(ui_.disableCancelCalls, 1);
}

TEST_F(ExecuteThreads, AnInterruptedLoopClosesTheScriptsArchivesAndReleasesTheTarget) {
  // Lives on the test's stack, so the loop must let go of it before the test ends. The counter
  // shows that it was released exactly once.
  struct Target : ReleasableTarget {
    InstallerStatus ReleaseTarget() override {
      ++releases;
      return InstallerStatus::Success();
    }
    int releases = 0;
  } target;
  RecordingOp* open = Add("open");
  open->actions[Phase::kExecute] = [&] {
    InstallerState& state = InstallerState::Instance();
    state.NextSequence();
    // Two archives are left open, so closing only the top one would still leave an archive and
    // fail the check.
    state.PushArchive(0, 0);
    state.PushArchive(3, 0);
    state.SetRepackTarget(&target);
  };
  // The error sends the loop through its early return, which has its own ResetArchives call,
  // separate from the one at the normal end.
  Add("fail")->results[Phase::kExecute] = InstallerStatus::Error("failed");
  std::vector<InstallerStatus> recorded;
  EXPECT_FALSE(List().Execute(recorded));
  EXPECT_EQ(InstallerState::Instance().GetTopArchive(), nullptr);
  EXPECT_EQ(target.releases, 1);
  EXPECT_EQ(InstallerState::Instance().GetSequence(), 6000u);
}

class WeightTest : public PhaseTest {};

TEST_F(WeightTest, WeightsBecomeFractionsAndDiskBytesSumIn64Bits) {
  // The weights total 8, a power of two, so the fractions 0.125, 0.375, 0 and 0.5 are exact in
  // binary and can be compared with EXPECT_EQ.
  const float weights[] = {1.0f, 3.0f, 0.0f, 4.0f};
  for (size_t i = 0; i < 4; ++i) {
    RecordingOp* op = Add("w" + std::to_string(i));
    // Set from inside the phase, as the loop reads weights and sizes only after the operations
    // have run. w is copied because the action outlives this iteration.
    op->actions[Phase::kCalculateDiskSpaceAndInstallDuration] = [op, w = weights[i]] {
      op->SetWeight(w);
      op->SetDiskBytes(0xFFFFFFFFu);
    };
  }
  std::vector<InstallerStatus> recorded;
  ASSERT_TRUE(List().CalculateDiskSpaceAndInstallDuration(recorded));
  // The sum is 17179869180; in 32 bits it would wrap to 4294967292.
  EXPECT_EQ(List().GetTotalDiskBytes(), 4ull * 0xFFFFFFFFull);
  EXPECT_EQ(List().At(0)->GetWeight(), 0.125f);
  EXPECT_EQ(List().At(1)->GetWeight(), 0.375f);
  EXPECT_EQ(List().At(2)->GetWeight(), 0.0f);
  EXPECT_EQ(List().At(3)->GetWeight(), 0.5f);
}

TEST_F(WeightTest, AFailedLoopKeepsWeightsAndTotals) {
  RecordingOp* a = Add("a");
  // a has already claimed its weight when b fails. The loop's false result returns before the
  // bytes are added up or the weights divided, so the raw 7 stays and the total is still 0.
  a->actions[Phase::kCalculateDiskSpaceAndInstallDuration] = [a] { a->SetWeight(7.0f); };
  Add("b")->results[Phase::kCalculateDiskSpaceAndInstallDuration] = InstallerStatus::Error("no size");
  std::vector<InstallerStatus> recorded;
  EXPECT_FALSE(List().CalculateDiskSpaceAndInstallDuration(recorded));
  EXPECT_EQ(a->GetWeight(), 7.0f);
  EXPECT_EQ(List().GetTotalDiskBytes(), 0u);
}

// All weights 0 would divide 0 by 0: the operations share the install
// evenly, so their ranges tile each phase and the bar reaches its end.
TEST_F(WeightTest, ZeroWeightsTileEachPhaseRange) {
  for (int i = 0; i < 5; ++i) Add("z" + std::to_string(i));
  std::vector<InstallerStatus> recorded;
  ASSERT_TRUE(List().CalculateDiskSpaceAndInstallDuration(recorded));
  // Five operations with no weight get 1/5 each.
  for (size_t i = 0; i < List().Size(); ++i) EXPECT_EQ(List().At(i)->GetWeight(), 0.2f);

  // Each operation reports the end of its range while it runs.
  for (size_t i = 0; i < List().Size(); ++i)
    static_cast<RecordingOp*>(List().At(i))->actions[Phase::kExecute] = [] { ProgressStack::Instance().Update(1.0f); };
  {
    // Places the phase inside a larger bar, starting at 0.02 with a width of 0.96. The inner block
    // ends this range before the results are checked.
    ProgressScope executeRange(0.02f, 0.96f);
    ASSERT_TRUE(List().Execute(recorded));
  }
  // Repeats the loop's own float additions in the same order, so rounding is identical and exact
  // comparison holds: 0.2 for the first operation, then 0.4 and so on.
  float expectedCursor = 0.0f;
  for (size_t i = 0; i < List().Size(); ++i) {
    auto* op = static_cast<RecordingOp*>(List().At(i));
    EXPECT_EQ(op->cursorSeen[Phase::kExecute], expectedCursor + 0.2f) << i;  // moved past its own range
    expectedCursor += 0.2f;
  }
  // Compared with a tolerance, because adding 0.2f five times need not give exactly 1.
  EXPECT_NEAR(ProgressStack::Instance().GetCursor(), 1.0f, 1e-6);
  const std::vector<float> progress = ui_.Progress();
  ASSERT_FALSE(progress.empty());
  EXPECT_NEAR(progress.back(), 0.981f, 1e-5);
  // The bar may stand still between two reports, but must not move backwards.
  for (size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i], progress[i - 1]);
}

TEST_F(WeightTest, AnOperationWithoutWeightHasAnEmptyRangeAndStillCounts) {
  Add("plain");
  std::vector<InstallerStatus> recorded;
  // Execute is run without the sizing phase on purpose. Sizing would have given this lone
  // operation the whole range, 1/1, whereas here its weight stays 0 and the cursor does not move.
  ASSERT_TRUE(List().Execute(recorded));
  EXPECT_EQ(InstallerState::Instance().GetExecutedCount(), 1u);
  EXPECT_EQ(ProgressStack::Instance().GetCursor(), 0.0f);
}

}  // namespace
