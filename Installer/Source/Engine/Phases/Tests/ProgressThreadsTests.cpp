#include <string>
#include <vector>

#include "Engine/InstallerJobController.h"
#include "PhaseFixture.h"

namespace {

// Like a repack: its write jobs report the progress, so it takes no range
// and does not count itself; with flags 0 the next one runs at once.
class RepackLikeOp : public RecordingOp {
 public:
  RepackLikeOp(std::string name, Journal& journal, int files) : RecordingOp(std::move(name), journal), files_(files) {
    flags = 0;
    actions[Phase::kExecute] = [this] { SubmitWrites(); };
  }
  void BeginProgressSegment(bool& pushed) override { pushed = false; }
  void CountExecutedOperation() override {}

 private:
  void SubmitWrites() {
    const float share = GetWeight() / static_cast<float>(files_);
    for (int i = 0; i < files_; ++i) {
      ASSERT_TRUE(SubmitJob(InstallerJobController::kWrite, [share] {
        // One write job at a time: each lays its range out at the cursor.
        ProgressStack& progress = ProgressStack::Instance();
        const float cursor = progress.GetCursor();
        progress.Push(cursor, share);
        for (int step = 1; step <= 8; ++step) progress.Update(static_cast<float>(step) / 8.0f);
        progress.Pop();
        progress.SetCursor(cursor + share);
        return true;
      }));
    }
  }
  int files_;
};

class ProgressDuringExecuteThreads : public PhaseTest {};

TEST_F(ProgressDuringExecuteThreads, WriteJobsReportWhileTheInstallThreadRunsRepacks) {
  constexpr int kRepacks = 40;
  for (int i = 0; i < kRepacks; ++i) {
    auto* op = new RepackLikeOp("repack" + std::to_string(i), journal_, 25);
    op->SetWeight(1.0f / (kRepacks + 1));
    List().Append(op);
  }
  // An ordinary operation after them waits for every job first.
  RecordingOp* last = Add("last");
  last->SetWeight(1.0f / (kRepacks + 1));
  last->actions[Phase::kExecute] = [] { ProgressStack::Instance().Update(1.0f); };

  std::vector<InstallerStatus> recorded;
  {
    ProgressScope executeRange(0.02f, 0.96f);
    ASSERT_TRUE(List().Execute(recorded));
  }
  EXPECT_TRUE(recorded.empty());
  const std::vector<float> progress = ui_.Progress();
  ASSERT_GT(progress.size(), 100u);
  for (size_t i = 1; i < progress.size(); ++i) ASSERT_GE(progress[i], progress[i - 1]) << i;
  EXPECT_NEAR(progress.back(), 0.981f, 1e-4);
  EXPECT_EQ(InstallerState::Instance().GetExecutedCount(), 1u);
}

}  // namespace
