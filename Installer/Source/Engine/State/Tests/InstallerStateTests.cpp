/*
 * Checks InstallerState against real archives written to a temporary drive, so that open and
 * closed can be read from the archive library itself. The fixture records the handles open before
 * a test, and OpenScriptArchive draws a sequence number and opens a file with it, as a push
 * expects. The tests cover pop order, failing closes, the cached search list, both resets, the
 * repack target and the nonfatal depth.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Engine/InstallerState.h"
#include "Engine/SymbolTable.h"
#include "Tessel/GrFile.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/Tqx/TqxBuilder.h"

namespace {

std::vector<uint32_t> OpenArchives() {
  std::vector<uint32_t> open;
  // Zero starts the walk, each handle found leads to the next one, and zero again ends it.
  for (uint32_t h = FindOpenArchive(0); h != 0; h = FindOpenArchive(h)) open.push_back(h);
  return open;
}

bool IsOpen(uint32_t archive) {
  for (uint32_t h : OpenArchives())
    if (h == archive) return true;
  return false;
}

// Counts its releases; the real targets destroy themselves there.
class RecordingTarget : public ReleasableTarget {
 public:
  InstallerStatus ReleaseTarget() override {
    ++releases;
    // Lets a test choose the status that ReleaseRepackTarget must pass on.
    return result;
  }
  int releases = 0;
  InstallerStatus result;
};

// Holds a fresh state for each test. The archives are opened for real, so a test that compares
// OpenArchives() with before_ also proves that nothing was left open.
class InstallerStateTest : public testing::Test {
 protected:
  void SetUp() override {
    InstallerLocalization& texts = InstallerLocalization::Instance();
    texts.Clear();
    // These are the two names in braces within the close error, loaded so that its full wording
    // can be compared.
    texts.SetLoaded("ContactTechSupport", "Call support.");
    texts.SetLoaded("Error%dClosing%s", "Error %d closing %s.");
    before_ = OpenArchives();
  }
  void TearDown() override {
    // Closes what the test left open while root_ still exists, and before the texts that a close
    // error needs are cleared.
    state_.ResetForPass();
    InstallerLocalization::Instance().Clear();
  }

  // A real archive on drive C:, opened as the script would open it: at the
  // next sequence number.
  uint32_t OpenScriptArchive(const std::string& name) {
    std::vector<TestSupport::Tqx::BuildFile> files(1);
    files[0].name = name + ".txt";
    files[0].data = "contents of " + name;
    TestSupport::WriteHostFile(root_.Host(name + ".tqx"), TestSupport::Tqx::BuildArchive(files));
    // Drawing the number raises the counter, and PushArchive then stamps the entry with that same
    // value. The first archive of a test gets 6001, the second 6002.
    const uint32_t priority = state_.NextSequence();
    uint32_t handle = 0;
    EXPECT_TRUE(GrFileOpenArchive(("C:\\" + name + ".tqx").c_str(), static_cast<int32_t>(priority), 0, &handle));
    return handle;
  }

  TestSupport::ScopedDataRoot root_;
  InstallerState state_;
  std::vector<uint32_t> before_;
};

TEST_F(InstallerStateTest, StartsAsAtLoad) {
  EXPECT_EQ(state_.GetSequence(), 6000u);
  EXPECT_EQ(state_.GetPassNumber(), 0);
  EXPECT_FALSE(state_.IsNonfatal());
  EXPECT_TRUE(state_.GetDesktopShortcutFlag());
  EXPECT_EQ(state_.GetTopArchive(), nullptr);
  EXPECT_EQ(state_.GetRepackTarget(), nullptr);
  EXPECT_EQ(state_.GetConsumedBytes(), 0u);
  EXPECT_EQ(state_.GetBundleState(), 0);
}

TEST_F(InstallerStateTest, TheNewestArchiveOverAllChannelsPopsFirst) {
  const uint32_t onThree = OpenScriptArchive("three");  // sequence 6001
  state_.PushArchive(3, onThree);
  const uint32_t onOne = OpenScriptArchive("one");  // 6002
  // Channel 1 is the lower channel but holds the newer entry, so this order shows that the
  // sequence number decides and not the channel.
  state_.PushArchive(1, onOne);
  ASSERT_NE(state_.GetTopArchive(), nullptr);
  EXPECT_EQ(state_.GetTopArchive()->archive, onOne);

  EXPECT_EQ(state_.PopArchive(), InstallerStatus::Success());
  EXPECT_FALSE(IsOpen(onOne));
  EXPECT_TRUE(IsOpen(onThree));
  EXPECT_EQ(state_.PopArchive(), InstallerStatus::Success());
  EXPECT_FALSE(IsOpen(onThree));
  EXPECT_EQ(OpenArchives(), before_);
}

TEST_F(InstallerStateTest, EqualTopsPopTheLowerChannelFirst) {
  const uint32_t a = OpenScriptArchive("a");
  // Both archives are opened before either is pushed, which moves the counter to 6002. Each entry
  // is therefore stamped 6002, although the archives were opened at 6001 and 6002.
  const uint32_t b = OpenScriptArchive("b");
  // Both pushed under the same counter value.
  state_.PushArchive(4, a);
  state_.PushArchive(2, b);
  EXPECT_EQ(state_.GetTopArchive()->archive, b);
  EXPECT_EQ(state_.PopArchive(), InstallerStatus::Success());
  EXPECT_FALSE(IsOpen(b));
  EXPECT_TRUE(IsOpen(a));
  EXPECT_EQ(state_.PopArchive(), InstallerStatus::Success());
  EXPECT_FALSE(IsOpen(a));
}

TEST_F(InstallerStateTest, PoppingEmptyStacksIsUnbalancedAndChangesNothing) {
  const uint32_t reused = OpenScriptArchive("reused");
  // A reused archive does not count as stacked, so the pop below must report an empty stack
  // instead of closing it.
  state_.AddReusedArchive(reused);
  const uint32_t sequence = state_.GetSequence();
  EXPECT_EQ(state_.PopArchive(), InstallerStatus::Error("Archive stack is unbalanced. (InstallerState::PopArchive)"));
  EXPECT_EQ(state_.GetReusedArchiveCount(), 1u);
  EXPECT_TRUE(IsOpen(reused));
  EXPECT_EQ(state_.GetSequence(), sequence);
}

TEST_F(InstallerStateTest, AFailedOpenPopsWithoutClosingAnything) {
  const uint32_t below = OpenScriptArchive("below");
  state_.PushArchive(0, below);
  // A failed open still uses up a number and pushes handle 0. The pop takes that entry away, and
  // the count falls from 2 to 1 with the real archive still open.
  state_.NextSequence();
  state_.PushArchive(0, 0);
  EXPECT_EQ(state_.PopArchive(), InstallerStatus::Success());
  EXPECT_TRUE(IsOpen(below));
  EXPECT_EQ(state_.GetArchiveCount(0), 1u);
}

TEST_F(InstallerStateTest, AFailingCloseNamesTheArchiveAndTheError) {
  const uint32_t gone = OpenScriptArchive("gone");
  // Closing the handle behind the state's back makes the later close fail. It also loses the name,
  // which is why the message says <unknown>.
  ASSERT_TRUE(GrFileCloseArchive(gone));
  state_.PushArchive(6, gone);
  const InstallerStatus status = state_.PopArchive();
  EXPECT_EQ(status.GetSeverity(), InstallerStatus::kError);
  EXPECT_EQ(status.GetMessage(), "Error " + std::to_string(GrFileGetLastError()) +
                                     " closing <unknown>. Call support. (InstallerState::PopArchive)");
  // The entry is gone although its close failed, so the stack cannot get stuck on it.
  EXPECT_EQ(state_.GetArchiveCount(6), 0u);
}

TEST_F(InstallerStateTest, PoppingReusedArchivesStopsAtTheFirstFailure) {
  const uint32_t first = OpenScriptArchive("first");
  const uint32_t closedEarly = OpenScriptArchive("closed");
  ASSERT_TRUE(GrFileCloseArchive(closedEarly));
  state_.AddReusedArchive(first);
  // Added last and so popped first. Its close fails, which ends the first call with one archive
  // left; the second call goes on from there and closes that one.
  state_.AddReusedArchive(closedEarly);
  EXPECT_EQ(state_.PopReusedArchives().GetSeverity(), InstallerStatus::kError);
  EXPECT_EQ(state_.GetReusedArchiveCount(), 1u);
  EXPECT_TRUE(IsOpen(first));
  EXPECT_EQ(state_.PopReusedArchives(), InstallerStatus::Success());
  EXPECT_FALSE(IsOpen(first));
}

// Reduces the entries to their handles, so that a search list can be compared with a plain vector.
std::vector<uint32_t> Archives(const std::vector<const ArchiveEntry*>& list) {
  std::vector<uint32_t> out;
  for (const ArchiveEntry* e : list) out.push_back(e->archive);
  return out;
}

TEST_F(InstallerStateTest, SearchListHoldsTheChannelOldestFirstThenTheReusedArchives) {
  const uint32_t old2 = OpenScriptArchive("old2");
  state_.PushArchive(2, old2);
  const uint32_t reusedA = OpenScriptArchive("reusedA");
  state_.AddReusedArchive(reusedA);
  const uint32_t new2 = OpenScriptArchive("new2");
  state_.PushArchive(2, new2);
  const uint32_t reusedB = OpenScriptArchive("reusedB");
  state_.AddReusedArchive(reusedB);
  const uint32_t on5 = OpenScriptArchive("on5");
  state_.PushArchive(5, on5);

  EXPECT_EQ(Archives(state_.GetArchiveSearchList(2)), (std::vector<uint32_t>{old2, new2, reusedA, reusedB}));
  // Index 2 is reusedA. It carries the fixed reused number and not the 6002 it was opened with.
  EXPECT_EQ(state_.GetArchiveSearchList(2)[2]->sequence, InstallerState::kReusedSequence);

  // Another channel's push leaves the cached list as it is ...
  const uint32_t more5 = OpenScriptArchive("more5");
  state_.PushArchive(5, more5);
  EXPECT_EQ(Archives(state_.GetArchiveSearchList(2)), (std::vector<uint32_t>{old2, new2, reusedA, reusedB}));
  // ... a push or pop of its own channel shows at once.
  const uint32_t newest2 = OpenScriptArchive("newest2");
  // The push may also move the stored entries, so the rebuild replaces old pointers as well as
  // adding the new one.
  state_.PushArchive(2, newest2);
  EXPECT_EQ(Archives(state_.GetArchiveSearchList(2)), (std::vector<uint32_t>{old2, new2, newest2, reusedA, reusedB}));
  ASSERT_EQ(state_.PopArchive(), InstallerStatus::Success());  // newest2
  EXPECT_EQ(Archives(state_.GetArchiveSearchList(2)), (std::vector<uint32_t>{old2, new2, reusedA, reusedB}));
  // Asking for another channel replaces the cached list, since only one channel is cached at a
  // time.
  EXPECT_EQ(Archives(state_.GetArchiveSearchList(5)), (std::vector<uint32_t>{on5, more5, reusedA, reusedB}));
  // Nothing was pushed on channel 7, so only the reused archives remain.
  EXPECT_EQ(Archives(state_.GetArchiveSearchList(7)), (std::vector<uint32_t>{reusedA, reusedB}));
}

TEST_F(InstallerStateTest, ResetArchivesUndoesThePhaseAndTheNextArchiveGets6001) {
  const uint32_t reused = OpenScriptArchive("kept");
  state_.AddReusedArchive(reused);
  // Channel 3 appears twice to get a stack deeper than one. The counter in the name keeps the two
  // files apart: the names run c0-6001, c3-6002, c3-6003 and c7-6004.
  for (uint32_t channel : {0u, 3u, 3u, 7u})
    state_.PushArchive(channel,
                       OpenScriptArchive("c" + std::to_string(channel) + "-" + std::to_string(state_.GetSequence())));
  RecordingTarget target;
  // The target lives on this test's stack and TearDown resets the state again, so the state must
  // have let go of it before the test ends.
  state_.SetRepackTarget(&target);
  state_.SetDisc("VELMORA2", "Velmora II Disc 2", "disc2.txt");
  state_.SetSourcePath("D:\\");
  state_.SetBasePath("C:\\Base\\");
  state_.SetTargetPath("C:\\Games\\Velmora II\\");
  state_.SetPassNumber(2);
  state_.SetInstallLocation("C:\\Games\\Velmora II\\");
  state_.BeginNonfatal();

  state_.ResetArchives();
  std::vector<uint32_t> expected = before_;
  // The reused archive is the one handle beyond the baseline that a phase reset leaves open.
  expected.push_back(reused);
  EXPECT_EQ(OpenArchives(), expected);
  EXPECT_EQ(target.releases, 1);
  EXPECT_EQ(state_.GetRepackTarget(), nullptr);
  EXPECT_EQ(state_.GetDiscName(), "");
  EXPECT_EQ(state_.GetDiscTitle(), "");
  EXPECT_EQ(state_.GetDiscCheckFile(), "");
  EXPECT_EQ(state_.GetSourcePath(), "");
  EXPECT_EQ(state_.GetBasePath(), "");
  EXPECT_EQ(state_.GetTargetPath(), "");
  EXPECT_EQ(state_.GetPassNumber(), 0);
  EXPECT_EQ(state_.GetSequence(), 6000u);
  // The counter is raised before it is returned, so a reset to 6000 makes 6001 the next number.
  EXPECT_EQ(state_.NextSequence(), 6001u);
  // What a phase reset keeps.
  EXPECT_EQ(state_.GetInstallLocation(), "C:\\Games\\Velmora II\\");
  EXPECT_TRUE(state_.IsNonfatal());
}

TEST_F(InstallerStateTest, ResetForPassClosesTheReusedArchivesAndKeepsTheBundleState) {
  state_.AddReusedArchive(OpenScriptArchive("reused1"));
  state_.AddReusedArchive(OpenScriptArchive("reused2"));
  state_.PushArchive(1, OpenScriptArchive("stacked"));
  state_.SetInstallLocation("C:\\Games\\");
  state_.SetSecondaryLocation("C:\\Users\\me\\");
  state_.SetDesktopShortcutFlag(false);
  state_.AddUninstallRecord("<uninstall_file path=\"a\"/>");
  state_.BeginNonfatal();
  state_.AddConsumedBytes(12345);
  // The bundle state and the progress caption outlive a pass, unlike the other values set here.
  state_.SetBundleState(2);
  state_.SetProgressCaption("1.2");

  state_.ResetForPass();
  EXPECT_EQ(OpenArchives(), before_);
  EXPECT_EQ(state_.GetReusedArchiveCount(), 0u);
  EXPECT_EQ(state_.GetInstallLocation(), "");
  EXPECT_EQ(state_.GetSecondaryLocation(), "");
  EXPECT_TRUE(state_.GetDesktopShortcutFlag());
  EXPECT_TRUE(state_.GetUninstallRecords().empty());
  EXPECT_EQ(state_.GetNonfatalDepth(), 0);
  EXPECT_EQ(state_.GetConsumedBytes(), 0u);
  EXPECT_EQ(state_.GetBundleState(), 2);
  EXPECT_EQ(state_.GetProgressCaption(), "1.2");
}

TEST_F(InstallerStateTest, ReleasingTheTargetClearsItAndGivesItsStatus) {
  RecordingTarget target;
  target.result = InstallerStatus::Warning("closed late");
  // Without a target there is nothing to release, and that counts as success.
  EXPECT_EQ(state_.ReleaseRepackTarget(), InstallerStatus::Success());
  state_.SetRepackTarget(&target);
  EXPECT_EQ(state_.ReleaseRepackTarget(), InstallerStatus::Warning("closed late"));
  EXPECT_EQ(state_.GetRepackTarget(), nullptr);
  // The first release cleared the pointer, so this call does not reach the target and the count
  // stays at 1.
  EXPECT_EQ(state_.ReleaseRepackTarget(), InstallerStatus::Success());
  EXPECT_EQ(target.releases, 1);
}

TEST_F(InstallerStateTest, NonfatalDepthNests) {
  state_.BeginNonfatal();
  state_.BeginNonfatal();
  state_.EndNonfatal();
  EXPECT_TRUE(state_.IsNonfatal());
  state_.EndNonfatal();
  EXPECT_FALSE(state_.IsNonfatal());
  // The depth is not held at zero: it runs 2, 1, 0, -1, and a negative depth does not count as
  // nonfatal.
  state_.EndNonfatal();
  EXPECT_FALSE(state_.IsNonfatal());
  EXPECT_EQ(state_.GetNonfatalDepth(), -1);
}

}  // namespace
