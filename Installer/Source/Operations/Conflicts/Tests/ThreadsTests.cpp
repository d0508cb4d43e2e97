/*
 * Runs two threads against one ConflictManager to check that path lookups stay correct while
 * registrations change its contents. The main thread first registers 64 files, then adds 1500 more
 * under seven subfolders while a second thread keeps looking up the first 64. The threads share
 * the manager and three atomics, and the totals are checked after the join.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Conflicts/Tests/ConflictFixture.h"

using ConflictTest::ConflictFixture;

namespace {

class ConflictManagerThreads : public ConflictFixture {};

}  // namespace

// The write thread asks where to write while the install thread registers
// and queries other paths: every answer is the staged path, whole.
TEST_F(ConflictManagerThreads, GetPathFromTheWriteThread) {
  MakeFolder("G");
  constexpr int kStaged = 64;
  for (int i = 0; i < kStaged; ++i) {
    ASSERT_FALSE(
        manager_.RegisterFile(1, "D:\\G\\", "out" + std::to_string(i) + ".tqx", normal_, replace_, false).IsError());
  }
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::atomic<int> asked{0};
  std::thread writer([&] {
    // Goes on until the main loop is done and for at least 2000 rounds, which the last check on
    // asked relies on.
    for (int round = 0; !done.load() || round < 2000; ++round) {
      const std::string name = "out" + std::to_string(round % kStaged) + ".tqx";
      std::string path;
      if (manager_.GetPath(1, "D:\\G\\", name, path).IsError() || path != "D:\\G\\" + name + ".temp") ++wrong;
      ++asked;
    }
  });
  for (int i = 0; i < 1500; ++i) {
    const std::string folder = "Sub" + std::to_string(i % 7);
    const std::string name = folder + "\\f" + std::to_string(i) + ".dat";
    EXPECT_FALSE(manager_.RegisterFile(1 + i % 2, "D:\\G\\", name, normal_, replace_, false).IsError()) << name;
    std::string previous;
    EXPECT_FALSE(manager_.GetPreviousPath(2, "D:\\G\\", name, previous).IsError());
    uint32_t type = 0;
    EXPECT_FALSE(manager_.GetType(2, "D:\\G\\", folder, type).IsError());
    EXPECT_EQ(type, ConflictManager::kTypeFolder);
    if (i % 100 == 0) {
      bool empty = true;
      // i is even here, so this round's file was registered at level 1 and its folder can't be
      // empty there.
      EXPECT_FALSE(manager_.IsFolderEmpty(1, "D:\\G\\", folder, empty).IsError());
      EXPECT_FALSE(empty);
      EXPECT_GE(manager_.GetMaxLevel(), 1);
    }
  }
  done = true;
  writer.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GE(asked.load(), 2000);
  // Each i gives a new file name but i % 7 gives just seven folders, hence 7 + 1500 on top of the
  // staged 64.
  EXPECT_EQ(manager_.GetObjectCount(), 2u + kStaged + 7 + 1500);
}
