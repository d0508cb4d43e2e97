// Installs killed with SIGKILL between any two steps that change the disk,
// from the creation of the staged objects to the end of the removals.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "Conflicts/Tests/ConflictFixture.h"
#include "Conflicts/Tests/MixedScenario.h"
#include "Conflicts/Tests/PathFaults.h"
#include "Corvane/Sys/FileStack.h"
#include "Engine/InstallerState.h"
#include "TestSupport/FileLayers/FileLayers.h"

// POSIX leaves this declaration to the program. The parent copies these entries into each child's
// environment.
extern char** environ;

using namespace ConflictTest;

namespace {

// Counts the steps that change the disk (the fault kinds and writes) and
// stops the process before the chosen one, so the parent can kill it there.
class StopBeforeStepLayer : public TestSupport::ScopedFileLayer {
 public:
  // Steps are numbered from 1, so a stopAt of 0 matches none and the layer only counts.
  explicit StopBeforeStepLayer(uint32_t stopAt) : ScopedFileLayer(&kTemplate), stopAt_(stopAt) {}
  uint32_t Steps() const { return steps_.load(); }
  // The number of the latest move in the same count as Steps(), so it can be compared directly
  // with a stop point.
  uint32_t LastMove() const { return lastMove_.load(); }

  static const Corvane::FileStackLayer kTemplate;
  static constexpr Corvane::FileStackLayer MakeTemplate() {
    Corvane::FileStackLayer layer{};
    layer.identity = &kTemplate;
    // One function takes all the slots, so Slot has to sort out for itself which requests change
    // the disk.
    for (auto& slot : layer.slots) slot = &Slot;
    return layer;
  }

 private:
  // Counts a request before passing it on. With stopAt 5, steps 1 to 4 have been passed on and
  // step 5 has not when the process stops.
  static bool Slot(Corvane::FileStackLayer* layer, Corvane::FileRequest* request) {
    auto* self = static_cast<StopBeforeStepLayer*>(Owner(layer));
    // Writes are counted beside the fault kinds, so a stop can fall between the two halves of a
    // staged file.
    const bool write = request->operation == Corvane::kFileOpWrite || request->operation == Corvane::kFileOpWriteAt;
    const FaultKind kind = KindOf(*request);
    if (self && (write || kind != FaultKind::kCount)) {
      const uint32_t step = ++self->steps_;
      if (kind == FaultKind::kMove) self->lastMove_ = step;
      // SIGSTOP cannot be caught or ignored, so no cleanup code runs between this point and the
      // parent's SIGKILL.
      if (step == self->stopAt_) raise(SIGSTOP);
    }
    return Corvane::FileStack::PassThrough(layer, request);
  }

  const uint32_t stopAt_;
  std::atomic<uint32_t> steps_{0};
  std::atomic<uint32_t> lastMove_{0};
};
// constinit guarantees initialization at compile time, so the template is ready before any
// constructor runs; taking its own address inside MakeTemplate is fine, as its value is not read
// there.
constinit const Corvane::FileStackLayer StopBeforeStepLayer::kTemplate = StopBeforeStepLayer::MakeTemplate();

class CrashTest : public ConflictFixture {
 protected:
  void TearDown() override {
    ::chmod(Host("G/keep.dat").c_str(), 0644);
    ConflictFixture::TearDown();
  }
  Tree Lay() {
    ::chmod(Host("G/keep.dat").c_str(), 0644);
    // Clears whatever a killed child left under G, staging and trash names included, so that each
    // round starts from the same tree.
    std::filesystem::remove_all(Host("G"));
    LayMixedTree(games_.Path());
    return Snap();
  }
};

}  // namespace

// Run only as a child of KilledInstallsLoseNoOriginal.
TEST_F(CrashTest, DISABLED_ChildInstallsUntilKilled) {
  // Both variables come from the parent; started without them, the test fails at the assertion
  // below.
  const char* root = std::getenv("CORVANE_CONFLICT_CHILD_ROOT");
  const char* stopAt = std::getenv("CORVANE_CONFLICT_CHILD_STOP_AT");
  ASSERT_TRUE(root && stopAt);
  // SetUp mapped D: to this process's own temporary folder. The install has to work on the tree
  // that the parent laid and will inspect.
  Platform::Config::SetDriveFolder('D', root);
  InstallerState::Instance().ResetForPass();
  StopBeforeStepLayer stop(static_cast<uint32_t>(std::atoi(stopAt)));
  const MixedRun run = RunMixedInstall(manager_);
  // Reached only when no step matched stopAt; success here gives the exit status 0 that the parent
  // expects.
  ASSERT_TRUE(run.Succeeded());
}

// Runs the install once to number its steps, then starts 200 children that each work on a fresh
// tree and stop before a random step. Up to the last move the originals must still be found; after
// it, the new tree must be complete.
TEST_F(CrashTest, KilledInstallsLoseNoOriginal) {
  Tree before = Lay();
  uint32_t steps = 0, lastMove = 0;
  {
    // Counts without stopping. The block removes this layer before the children are started.
    StopBeforeStepLayer count(0);
    ASSERT_TRUE(RunMixedInstall(manager_).Succeeded());
    steps = count.Steps();
    lastMove = count.LastMove();
  }
  ASSERT_GT(lastMove, 0u);
  // Removals come after the last move, so there are steps to stop at on both sides of it.
  ASSERT_LT(lastMove, steps);

  char exe[4096] = {};
  // readlink writes no terminating zero; the spare byte of the zeroed buffer supplies it.
  ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  // A fixed seed gives the same stop points on each run as long as the step count is the same.
  std::mt19937 random(20261219);
  int beforeLastMove = 0, afterLastMove = 0, completed = 0;
  // A killed child's own temporary folders go with this one.
  TestSupport::TempDir childTemp;
  for (int child = 0; child < 200; ++child) {
    const uint32_t stopAt = 1 + random() % (steps + 1);  // steps + 1: never stopped
    SCOPED_TRACE("child " + std::to_string(child) + " killed before step " + std::to_string(stopAt) + " of " +
                 std::to_string(steps));
    before = Lay();
    // These entries go before the inherited ones because glibc's getenv returns the first match,
    // which matters if TMPDIR is already set.
    std::vector<std::string> env = {"TMPDIR=" + childTemp.Path(), "CORVANE_CONFLICT_CHILD_ROOT=" + games_.Path(),
                                    "CORVANE_CONFLICT_CHILD_STOP_AT=" + std::to_string(stopAt)};
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    // envp points into the strings of env, so env must not change from here until the spawn.
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=CrashTest.DISABLED_ChildInstallsUntilKilled";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {exe, filter.data(), disabled.data(), nullptr};
    posix_spawn_file_actions_t quiet;
    ::posix_spawn_file_actions_init(&quiet);
    ::posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawn returns its error number. It is kept so that the file actions are destroyed
    // before an assertion can leave the test.
    const int spawned = ::posix_spawn(&pid, exe, &quiet, nullptr, argv, envp.data());
    ::posix_spawn_file_actions_destroy(&quiet);
    ASSERT_EQ(spawned, 0);
    int status = 0;
    // WUNTRACED makes the wait return for a stopped child as well as for one that ended.
    ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
    const bool stopped = WIFSTOPPED(status);
    if (stopped) {
      ::kill(pid, SIGKILL);
      // Waits for the death itself, so the snapshot below cannot race with the child.
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFSIGNALED(status));
    } else {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      // A child that ran to its end must have been given the number past the last step; anything
      // else means its step count differs from the parent's.
      ASSERT_EQ(stopAt, steps + 1);
    }
    const Tree now = Snap();
    const std::vector<std::string> partial = PartialFinals(before, now);
    // The streamed text is evaluated only on failure, so front() is not called on an empty list.
    EXPECT_TRUE(partial.empty()) << partial.front();
    // Equality belongs here: a child stopped before step lastMove has not made that move.
    if (stopAt <= lastMove) {
      ++beforeLastMove;
      const std::vector<std::string> lost = LostOriginals(before, now);
      EXPECT_TRUE(lost.empty()) << lost.front();
    } else {
      ++(stopped ? afterLastMove : completed);
      for (const auto& [path, content] : MixedAfter()) {
        ASSERT_TRUE(now.count(path)) << path;
        // "/" marks a folder, which only has to exist.
        if (content != "/") {
          EXPECT_EQ(now.at(path).content, Sha256Hex(content)) << path;
        }
      }
    }
    // Ends at the first bad child, so that one cause is not reported again by the rest.
    if (HasFailure()) return;
  }
  RecordProperty("killed_before_last_move", beforeLastMove);
  RecordProperty("killed_after_last_move", afterLastMove);
  // Guards the sampling: if the steps shifted so that few kills fell on one side of the last move,
  // the checks for that side would prove little.
  EXPECT_GT(beforeLastMove, 100);
  EXPECT_GT(afterLastMove, 5);
}
