#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Conflicts/Tests/ConflictFixture.h"
#include "Conflicts/Tests/MixedScenario.h"
#include "Conflicts/Tests/PathFaults.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallerState.h"
#include "Operations/StagingFiles.h"

using namespace ConflictTest;

namespace {

class QuickClock : public RetryClock {
 public:
  uint32_t Milliseconds() override { return now; }
  void Sleep(uint32_t milliseconds) override { now += milliseconds; }
  uint32_t now = 0;
};

class FaultInjection : public ConflictFixture {
 protected:
  void SetUp() override {
    ConflictFixture::SetUp();
    InstallerState::Instance().ResetForPass();
    StagingFiles::Instance().SetClock(&clock_);
  }
  void TearDown() override {
    StagingFiles::Instance().SetClock(nullptr);
    InstallerState::Instance().ResetForPass();
    InstallLog::Instance().Clear();
    ResetTree();
    ConflictFixture::TearDown();
  }
  void ResetTree() {
    ::chmod(Host("G/keep.dat").c_str(), 0644);
    std::filesystem::remove_all(Host("G"));
  }
  Tree Lay() {
    ResetTree();
    LayMixedTree(games_.Path());
    return Snap();
  }

  // The tree of a successful install, give or take what a failed removal
  // left: staging and trash names and originals still intact.
  void ExpectInstalled(const Tree& before, const Tree& now) {
    for (const auto& [path, content] : MixedAfter()) {
      auto found = now.find(path);
      ASSERT_NE(found, now.end()) << path;
      if (content == "/") {
        EXPECT_TRUE(found->second.folder) << path;
      } else {
        EXPECT_EQ(found->second.content, Sha256Hex(content)) << path;
      }
    }
    for (const auto& [path, node] : now) {
      if (MixedAfter().count(path) || IsLeftoverName(path)) continue;
      // An original whose removal failed, or a file of the install that the
      // next pass deleted, left whole.
      auto old = before.find(path);
      bool whole = old != before.end() && old->second == node;
      for (const MixedFill& fill : MixedFills()) whole = whole || Sha256Hex(fill.content) == node.content;
      EXPECT_TRUE(whole) << "unexpected " << path << " " << node;
    }
  }

  QuickClock clock_;
};

std::string Describe(const ConflictManager::StatusList& list) {
  std::string text;
  for (const InstallerStatus& status : list) text += std::string(status.LogName()) + " " + status.GetMessage() + "\n";
  return text;
}

}  // namespace

TEST_F(FaultInjection, TheMixedInstallWithoutFaults) {
  const Tree before = Lay();
  PathFaultLayer counts;
  const MixedRun run = RunMixedInstall(manager_);
  ASSERT_TRUE(run.Succeeded()) << Describe(run.list);
  EXPECT_TRUE(run.list.empty()) << Describe(run.list);
  const Tree after = Snap();
  EXPECT_EQ(after.size(), MixedAfter().size());
  ExpectInstalled(before, after);
  EXPECT_TRUE(after.at("G/keep.dat").readOnly);
  // Every kind of step is there to fail.
  for (int kind = 0; kind < static_cast<int>(FaultKind::kCount); ++kind) {
    EXPECT_GT(counts.Calls(static_cast<FaultKind>(kind)), 0u) << FaultKindName(static_cast<FaultKind>(kind));
  }
}

// The n-th create, folder creation, move, delete or folder removal fails, for
// every n: a failed install is undone to the byte, a removal that fails
// leaves the install in place with its ERROR.
TEST_F(FaultInjection, EveryStepFailsOnce) {
  int failedInstalls = 0, installsWithRemovalErrors = 0;
  for (int kind = 0; kind < static_cast<int>(FaultKind::kCount); ++kind) {
    const FaultKind faultKind = static_cast<FaultKind>(kind);
    for (uint32_t n = 1;; ++n) {
      SCOPED_TRACE(std::string(FaultKindName(faultKind)) + " #" + std::to_string(n));
      const Tree before = Lay();
      MixedRun run;
      uint32_t fired = 0;
      {
        PathFaultLayer faults;
        faults.Fail(faultKind, n);
        run = RunMixedInstall(manager_);
        fired = faults.Fired();
      }
      const Tree now = Snap();
      if (fired == 0) {
        ASSERT_GT(n, 1u);
        ASSERT_TRUE(run.Succeeded()) << Describe(run.list);
        break;
      }
      if (run.Succeeded()) {
        ++installsWithRemovalErrors;
        EXPECT_TRUE(faultKind == FaultKind::kDelete || faultKind == FaultKind::kRemoveFolder) << Describe(run.list);
        ASSERT_FALSE(run.list.empty());
        EXPECT_NE(run.list.back().GetMessage().find("(ConflictManager::RemoveObjects)"), std::string::npos)
            << Describe(run.list);
        ExpectInstalled(before, now);
      } else {
        ++failedInstalls;
        EXPECT_EQ(now, before) << Describe(run.list);
      }
      if (HasFailure()) return;
    }
  }
  EXPECT_GT(failedInstalls, 10);
  EXPECT_GT(installsWithRemovalErrors, 3);
}

// A move fails at the end of the forward walk, and then one of the moves of
// the rollback fails too: each original stays at its name or its trash name,
// through the rollback and through the engine's undo.
TEST_F(FaultInjection, AFailingUndoMoveLosesNoOriginal) {
  Lay();
  uint32_t forward = 0;
  {
    PathFaultLayer counts;
    ASSERT_TRUE(RunMixedInstall(manager_).Succeeded());
    forward = counts.Calls(FaultKind::kMove);
  }
  ASSERT_GE(forward, 6u);
  int rollbackWarnings = 0;
  for (uint32_t k = 1; k < forward; ++k) {
    SCOPED_TRACE("rollback move #" + std::to_string(k));
    const Tree before = Lay();
    MixedRun run;
    {
      PathFaultLayer faults;
      faults.Fail(FaultKind::kMove, forward);
      faults.Fail(FaultKind::kMove, forward + k);
      run = RunMixedInstall(manager_);
    }
    EXPECT_FALSE(run.Succeeded());
    const Tree now = Snap();
    const std::vector<std::string> lost = LostOriginals(before, now);
    EXPECT_TRUE(lost.empty()) << lost.front() << "\n" << Describe(run.list);
    for (const InstallerStatus& status : run.list) {
      rollbackWarnings += status.GetMessage().find("(ConflictManager::ResolveConflicts/rollback)") != std::string::npos;
    }
  }
  EXPECT_GE(rollbackWarnings, static_cast<int>(forward) - 1);
}
