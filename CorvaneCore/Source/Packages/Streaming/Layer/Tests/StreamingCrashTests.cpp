// A process killed (SIGKILL) in the middle of deliveries leaves a partial
// file that the next run either trusts block by block or starts afresh:
// no read ever returns a wrong byte.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "Layer/Tests/StreamingTestEnv.h"
#include "Platform/Config.h"

extern char** environ;

using namespace Corvane;
using namespace Corvane::Streaming;
using StreamingTest::RandomBytes;
using StreamingTest::StreamingEnv;

namespace {

constexpr const char* kPath = "C:\\game\\data.tqx";
constexpr const char* kRootVariable = "CORVANE_STREAMING_CRASH_ROOT";
constexpr const char* kSeedVariable = "CORVANE_STREAMING_CRASH_SEED";
constexpr const char* kKillVariable = "CORVANE_STREAMING_CRASH_KILL_AT";
constexpr int64_t kBlock = kStorageBlockSize;
constexpr int64_t kSourceSize = 128 * kBlock - 1234;

pid_t SpawnChild(const std::string& root, int seed, int64_t killAt) {
  const std::string exe = "/proc/self/exe";
  std::vector<std::string> args = {exe, "--gtest_filter=StreamingCrashChild.DeliverUntilKilled"};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(kRootVariable) + "=" + root);
  env.push_back(std::string(kSeedVariable) + "=" + std::to_string(seed));
  env.push_back(std::string(kKillVariable) + "=" + std::to_string(killAt));
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

}  // namespace

// The child: delivers the blocks in random order from two threads and kills
// itself once the thread that delivered the kill-at-th block is done with it,
// while the other thread may be in the middle of its own: a kill point chosen
// by progress, the same on a busy machine.
TEST(StreamingCrashChild, DeliverUntilKilled) {
  const char* root = std::getenv(kRootVariable);
  const char* seed = std::getenv(kSeedVariable);
  const char* killVariable = std::getenv(kKillVariable);
  if (!root || !seed || !killVariable) GTEST_SKIP() << "runs only as the child of StreamingCrash";
  const size_t killAt = static_cast<size_t>(std::atoll(killVariable));
  Platform::Config::SetDataRoot(root);
  StreamingEnv env(false);
  const std::string source = TestSupport::ReadHostFile(std::string(root) + "/source.bin");
  ASSERT_TRUE(env.manifest.Add(kPath, source.size(), 0, "crash-1"));
  FileHandle* h = nullptr;
  ASSERT_TRUE(File::Open(kPath, kFileRead, &h));
  std::vector<int64_t> order;
  for (int64_t i = 0; i < StreamingFile::BlockCount(source.size()); ++i) order.push_back(i);
  std::shuffle(order.begin(), order.end(), std::mt19937(std::atoi(seed)));
  std::atomic<size_t> next{0};
  FileStackLayer* below = FileStack::FindStreamingLayer()->below;
  auto deliver = [&](bool direct) {
    for (size_t n; (n = next.fetch_add(1)) < order.size();) {
      const int64_t offset = order[n] * kBlock;
      const uint32_t length = static_cast<uint32_t>(std::min<int64_t>(kBlock, source.size() - offset));
      if (direct)
        Storage::StoreBlock(below, h, source.data() + offset, offset, length);
      else
        File::WriteAtCount(h, source.data() + offset, offset, length, kDeliveryWrite);
      if (n + 1 == killAt) kill(getpid(), SIGKILL);
    }
  };
  std::thread a(deliver, true), b(deliver, false);
  a.join();
  b.join();
  _exit(5);  // the kill point lay beyond the last block
}

TEST(StreamingCrash, KilledMidDeliveryNeverServesAWrongByte) {
  TestSupport::ScopedDataRoot root;
  const std::string source = RandomBytes(kSourceSize, 77);
  TestSupport::WriteHostFile(root.HostRoot() + "/source.bin", source);
  const int64_t blocks = StreamingFile::BlockCount(kSourceSize);
  int64_t keptBefore = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Killed after its 20th, 60th, 100th delivered block.
    const int64_t killAt = 20 + 40 * round;
    const pid_t pid = SpawnChild(root.HostRoot(), 10 + round, killAt);
    ASSERT_GT(pid, 0);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended with status " << status;

    StreamingEnv env(false);
    ASSERT_TRUE(env.manifest.Add(kPath, source.size(), 0, "crash-1"));
    FileHandle* h = nullptr;
    ASSERT_TRUE(File::Open(kPath, kFileRead, &h));
    int64_t kept = 0;
    for (int64_t i = 0; i < blocks; ++i) {
      const int64_t offset = i * kBlock;
      const uint32_t length = static_cast<uint32_t>(std::min<int64_t>(kBlock, source.size() - offset));
      std::string out(length, '\0');
      uint32_t count = length;
      if (!File::ReadAt(h, out.data(), offset, &count, 0x82)) continue;
      ++kept;
      ASSERT_EQ(count, length);
      ASSERT_TRUE(out == source.substr(offset, length)) << "block " << i;
    }
    File::Close(h);
    // Blocks recorded before the kill survive it: all but the one the other
    // thread may have been delivering.
    EXPECT_GE(kept, killAt - 1);
    EXPECT_GE(kept, keptBefore);
    keptBefore = kept;
  }
  // The rest arrives in this process; the whole file reads back identical.
  StreamingEnv env(false);
  ASSERT_TRUE(env.manifest.Add(kPath, source.size(), 0, "crash-1"));
  FileHandle* h = nullptr;
  ASSERT_TRUE(File::Open(kPath, kFileRead, &h));
  for (int64_t i = 0; i < blocks; ++i) {
    const int64_t offset = i * kBlock;
    File::WriteAtCount(h, source.data() + offset, offset,
                       static_cast<uint32_t>(std::min<int64_t>(kBlock, source.size() - offset)), kDeliveryWrite);
  }
  std::string whole(source.size(), '\0');
  uint32_t count = whole.size();
  ASSERT_TRUE(File::ReadAt(h, whole.data(), 0, &count, 0x82));
  EXPECT_TRUE(whole == source);
  File::Close(h);
}
