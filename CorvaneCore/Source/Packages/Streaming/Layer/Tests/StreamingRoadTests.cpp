// Whole roads through the layer: an archive read by the archive library
// while its blocks are fetched, and where the storage lock is (not) held.

#include <gtest/gtest.h>

#include <future>

#include "Corvane/Sys/Mutex.h"
#include "Layer/Tests/StreamingTestEnv.h"
#include "Tessel/GrFile.h"
#include "Tessel/IO/IOUnit.h"
#include "TestSupport/Tqx/TqxBuilder.h"

using namespace Corvane;
using namespace Corvane::Streaming;
using StreamingTest::RandomBytes;
using StreamingTest::StreamingEnv;
using StreamingTest::TestFetcher;
namespace SS = Corvane::Streaming;

namespace {

constexpr const char* kPath = "C:\\game\\data.tqx";

// True when another thread can take the storage lock right now.
bool StorageLockIsFree() {
  return std::async(std::launch::async,
                    [] {
                      if (!Mutex::TryEnter(Storage::Lock())) return false;
                      Mutex::Leave(Storage::Lock());
                      return true;
                    })
      .get();
}

std::atomic<int> g_blockWrites{0}, g_blockWritesUnderLock{0};
std::atomic<int> g_hookCalls{0}, g_hookCallsUnderLock{0};

// Sits below the streaming layer and looks at every block write.
bool ProbeWriteAt(FileStackLayer* layer, FileRequest* r) {
  if (r->count == static_cast<uint32_t>(kStorageBlockSize)) {
    g_blockWrites.fetch_add(1);
    if (!StorageLockIsFree()) g_blockWritesUnderLock.fetch_add(1);
  }
  return FileStack::PassThrough(layer, r);
}

FileStackLayer MakeProbe() {
  FileStackLayer t{};
  t.identity = nullptr;
  for (FileSlot& s : t.slots) s = FileStack::PassThrough;
  t.slots[FileSlotForOp(kFileOpWriteAt)] = ProbeWriteAt;
  return t;
}
const FileStackLayer kProbe = MakeProbe();

}  // namespace

TEST(StreamingRoadThreads, BlockWritesAndHooksRunOutsideTheStorageLock) {
  TestSupport::ScopedDataRoot root;
  FileStackLayer* probe = FileStack::PushLayer(&kProbe);
  probe->identity = probe;
  {
    StreamingEnv env(false);
    Storage::SetReceiveHook([](uint32_t) {
      g_hookCalls.fetch_add(1);
      if (!StorageLockIsFree()) g_hookCallsUnderLock.fetch_add(1);
    });
    const std::string source = RandomBytes(5 * kStorageBlockSize + 3, 21);
    ASSERT_TRUE(env.manifest.Add(kPath, source.size(), 0, "v"));
    FileHandle* h = nullptr;
    ASSERT_TRUE(File::Open(kPath, kFileRead, &h));
    {
      TestFetcher fetcher(source, h, false, 1);
      std::string out(source.size(), '\0');
      uint32_t count = out.size();
      ASSERT_TRUE(File::ReadAt(h, out.data(), 0, &count));
      EXPECT_TRUE(out == source);
    }
    File::Close(h);
    Storage::SetReceiveHook(nullptr);
  }
  FileStack::PopLayer(probe);
  EXPECT_EQ(g_blockWrites.load(), 6);
  EXPECT_EQ(g_blockWritesUnderLock.load(), 0);
  EXPECT_EQ(g_hookCalls.load(), 6);
  EXPECT_EQ(g_hookCallsUnderLock.load(), 0);
}

// The archive library opens a streamed archive and loads files from it;
// every sector it needs is fetched on demand by the test fetcher.
TEST(StreamingRoadThreads, ArchiveFilesLoadThroughTheLayer) {
  StreamingEnv env;
  std::vector<TestSupport::Tqx::BuildFile> files;
  for (int i = 0; i < 4; ++i) {
    TestSupport::Tqx::BuildFile f;
    f.name = "data\\part" + std::to_string(i) + ".bin";
    f.data = RandomBytes(90000 + 1000 * i, 300 + i);
    f.compress = i >= 2;
    files.push_back(f);
  }
  const std::string archive = TestSupport::Tqx::BuildArchive(files);
  ASSERT_TRUE(env.manifest.Add(kPath, archive.size(), 0, "road-1"));
  FileHandle* h = nullptr;
  ASSERT_TRUE(File::Open(kPath, kFileRead, &h));
  TestFetcher fetcher(archive, h, false, 2);
  uint32_t a = 0;
  ASSERT_TRUE(GrFileOpenArchive(kPath, 0, 0, &a));
  // Preload one file's stored bytes, waiting; then its blocks are there.
  GrFileHandle unit = nullptr;
  ASSERT_EQ(GrFileOpenFile(a, files[1].name.c_str(), 0, &unit), 1u);
  EXPECT_TRUE(SS::PreloadIOUnit(unit, 3, true));
  const int64_t position = System_Tessel::IOUnit::GetDataPosition(unit);
  const int64_t stored = System_Tessel::IOUnit::GetStoredSize(unit);
  for (int64_t b = position / kStorageBlockSize; b <= (position + stored - 1) / kStorageBlockSize; ++b) {
    EXPECT_EQ(StreamingFile::GetBlockState(EntryOfHandle(h), static_cast<uint32_t>(b)), kBlockStored) << b;
  }
  GrFileCloseFile(unit);
  for (const auto& f : files) {
    void* buffer = nullptr;
    uint64_t size = 0;
    ASSERT_TRUE(GrFileLoadFile(a, f.name.c_str(), &buffer, &size, 1, 0)) << f.name;
    EXPECT_EQ(size, f.data.size());
    EXPECT_TRUE(std::string(static_cast<char*>(buffer), size) == f.data) << f.name;
    GrFileFreeBuffer(buffer);
  }
  GrFileCloseArchive(a);
  EXPECT_GT(fetcher.Served(), 0u);
  File::Close(h);
}
