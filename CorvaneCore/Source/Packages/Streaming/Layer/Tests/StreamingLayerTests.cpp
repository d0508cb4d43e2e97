#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>

#include "Corvane/Sys/Md5.h"
#include "Layer/Tests/StreamingTestEnv.h"
#include "Manifest/Manifest.h"
#include "TestSupport/Tqx/TqxBuilder.h"

using namespace Corvane;
using namespace Corvane::Streaming;
using StreamingTest::RandomBytes;
using StreamingTest::StreamingEnv;
using StreamingTest::TestFetcher;
namespace SS = Corvane::Streaming;

namespace {

constexpr const char* kPath = "C:\\game\\data.tqx";
constexpr int64_t kBlock = kStorageBlockSize;

FileHandle* OpenStreamed(const char* path = kPath) {
  FileHandle* h = nullptr;
  EXPECT_TRUE(File::Open(path, kFileRead, &h));
  EXPECT_TRUE(SS::IsStreamedFile(h));
  return h;
}

void Deliver(FileHandle* h, const std::string& source, int64_t index) {
  const int64_t offset = index * kBlock;
  const uint32_t length = static_cast<uint32_t>(std::min<int64_t>(kBlock, source.size() - offset));
  ASSERT_TRUE(File::WriteAtCount(h, source.data() + offset, offset, length, kDeliveryWrite));
}

// Takes the next request within a few seconds.
StreamingRequest* TakeRequest() {
  for (int i = 0; i < 5000; ++i) {
    if (StreamingRequest* r = Requests().WaitAndTake(1)) return r;
  }
  return nullptr;
}

std::string Md5Hex(const std::string& data) {
  Md5Context ctx;
  Md5Init(&ctx);
  Md5Update(&ctx, data.data(), data.size());
  Md5Digest d;
  Md5Final(&ctx, &d);
  char hex[33];
  d.ToHex(hex);
  return hex;
}

}  // namespace

TEST(StreamingLayer, SplitRangeCutsAtBlockBorders) {
  StreamingEnv env;
  ASSERT_TRUE(env.manifest.Add(kPath, 3 * kBlock + 5, 0, "v"));
  FileHandle* h = OpenStreamed();
  StreamingStorageEntry* e = EntryOfHandle(h);
  auto s = StreamingFile::SplitRange(e, 16380, 100);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].offset, 16380);
  EXPECT_EQ(s[0].length, 4u);
  EXPECT_EQ(s[1].offset, 16384);
  EXPECT_EQ(s[1].length, 96u);
  EXPECT_EQ(s[1].status, kSegmentMissing);
  EXPECT_EQ(s[1].fetchOffset, kBlock);
  EXPECT_EQ(s[1].fetchLength, static_cast<uint32_t>(kBlock));
  // The last block's fetch length is the rest of the file.
  s = StreamingFile::SplitRange(e, 3 * kBlock, 100);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].length, 5u);
  EXPECT_EQ(s[0].fetchLength, 5u);
  EXPECT_TRUE(StreamingFile::SplitRange(e, 3 * kBlock + 5, 10).empty());
  EXPECT_TRUE(StreamingFile::SplitRange(e, -50, 10).empty());
  File::Close(h);
}

TEST(StreamingLayer, ReadsOutsideTheFileAndSequentialReadsFail) {
  StreamingEnv env;
  ASSERT_TRUE(env.manifest.Add(kPath, 1000, 0, "v"));
  FileHandle* h = OpenStreamed();
  char buffer[16];
  uint32_t count = sizeof buffer;
  EXPECT_FALSE(File::ReadAt(h, buffer, 1000, &count));
  EXPECT_EQ(count, 0u);
  count = sizeof buffer;
  EXPECT_FALSE(File::Read(h, buffer, &count));
  FileInfo info{};
  ASSERT_TRUE(File::GetInfoByHandle(h, &info));
  EXPECT_EQ(info.size, 1000);
  File::Close(h);
}

TEST(StreamingLayer, ReadsThatDoNotWaitZeroFillOrFail) {
  StreamingEnv env;
  const std::string source = RandomBytes(3 * kBlock, 11);
  ASSERT_TRUE(env.manifest.Add(kPath, source.size(), 0, "v"));
  FileHandle* h = OpenStreamed();
  Deliver(h, source, 0);
  std::string out(2 * kBlock, 'x');
  uint32_t count = out.size();
  ASSERT_TRUE(File::ReadAt(h, out.data(), 0, &count, 0x80));
  EXPECT_EQ(count, out.size());
  EXPECT_EQ(out.substr(0, kBlock), source.substr(0, kBlock));
  EXPECT_EQ(out.substr(kBlock), std::string(kBlock, '\0'));
  EXPECT_EQ(Requests().QueuedCount(), 0u);
  // The layer reports the bytes before the missing piece (the File API
  // hands no count back on failure, so ask the stack directly).
  FileRequest r{};
  r.operation = kFileOpReadAt;
  r.handle = h;
  r.buffer = out.data();
  r.count = out.size();
  r.flags = 0x82;
  EXPECT_FALSE(FileStack::Dispatch(&r));
  EXPECT_EQ(r.count, static_cast<uint32_t>(kBlock));
  File::Close(h);
}

// Stored ranges are read run by run: blocks next to each other in the
// partial file in one read, the others apart; a block not stored sends the
// read down the block-by-block road.
TEST(StreamingLayer, StoredRangesReadByRuns) {
  StreamingEnv env;
  const std::string source = RandomBytes(4 * kBlock + 100, 12);
  ASSERT_TRUE(env.manifest.Add(kPath, source.size(), 0, "v"));
  FileHandle* h = OpenStreamed();
  for (int64_t index : {2, 0, 1}) Deliver(h, source, index);  // block 2 first in the file, then 0 and 1
  StreamingStorageEntry* entry = EntryOfHandle(h);
  FileStackLayer* below = env.Layer()->below;
  struct Case {
    int64_t offset;
    uint32_t length;
    bool stored;
  } cases[] = {
      {0, static_cast<uint32_t>(3 * kBlock), true},
      {100, static_cast<uint32_t>(3 * kBlock - 200), true},
      {kBlock - 1, 2, true},
      {2 * kBlock + 5, 10, true},
      {3 * kBlock - 10, 20, false},  // block 3 is missing
      {0, static_cast<uint32_t>(source.size()), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    std::string out(c.length, 'x');
    EXPECT_EQ(StreamingStorageEntry::ReadStoredRuns(entry, below, h, out.data(), c.offset, c.length), c.stored);
    if (c.stored) {
      EXPECT_TRUE(out == source.substr(static_cast<size_t>(c.offset), c.length));
    }
    if (!c.stored) continue;
    uint32_t count = c.length;
    std::string through(c.length, 'y');
    ASSERT_TRUE(File::ReadAt(h, through.data(), c.offset, &count, 0x82));
    EXPECT_EQ(count, c.length);
    EXPECT_TRUE(through == source.substr(static_cast<size_t>(c.offset), c.length));
  }
  // With the rest delivered (after the others in the file) the whole file
  // reads in three runs, the same bytes.
  Deliver(h, source, 4);
  Deliver(h, source, 3);
  std::string whole(source.size(), 'z');
  ASSERT_TRUE(
      StreamingStorageEntry::ReadStoredRuns(entry, below, h, whole.data(), 0, static_cast<uint32_t>(whole.size())));
  EXPECT_TRUE(whole == source);
  File::Close(h);
}

// A fetched run is stored with one data and one record write; the next run
// of the process finds every block, the short last one included. A run with
// a block already stored goes block by block and stores the rest.
TEST(StreamingLayer, FetchedRunsAreStoredWhole) {
  StreamingEnv env;
  const std::string source = RandomBytes(6 * kBlock + 777, 13);
  ASSERT_TRUE(env.manifest.Add(kPath, source.size(), 0, "v"));
  FileHandle* h = OpenStreamed();
  FileStackLayer* below = env.Layer()->below;
  Deliver(h, source, 1);
  ASSERT_TRUE(Storage::StoreRun(below, h, source.data(), 0, static_cast<uint32_t>(3 * kBlock)));  // block 1 stored
  ASSERT_TRUE(Storage::StoreRun(below, h, source.data() + 3 * kBlock, 3 * kBlock,
                                static_cast<uint32_t>(source.size() - 3 * kBlock)));  // to the short end
  EXPECT_TRUE(StreamingStorageEntry::AllBlocksStored(EntryOfHandle(h)));
  File::Close(h);
  env.Restart();
  ASSERT_TRUE(env.manifest.Add(kPath, source.size(), 0, "v"));
  h = OpenStreamed();
  EXPECT_TRUE(StreamingStorageEntry::AllBlocksStored(EntryOfHandle(h)));
  std::string whole(source.size(), '\0');
  uint32_t count = static_cast<uint32_t>(whole.size());
  ASSERT_TRUE(File::ReadAt(h, whole.data(), 0, &count, 0x82));
  EXPECT_TRUE(whole == source);
  File::Close(h);
}

TEST(StreamingLayer, OpensShareOneHandle) {
  StreamingEnv env;
  ASSERT_TRUE(env.manifest.Add(kPath, 50000, 0, "v"));
  FileHandle* a = OpenStreamed();
  FileHandle* b = OpenStreamed();
  EXPECT_EQ(a, b);
  EXPECT_TRUE(File::Close(a));
  StreamingStorageEntry* e = StreamingStorage::FindEntry(StreamingPath::MakeKey(kPath));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->openCount.load(), 1);
  EXPECT_TRUE(File::Close(b));
  EXPECT_EQ(e->openCount.load(), 0);
  // Another version in the manifest while it is open: not taken.
  FileHandle* c = OpenStreamed();
  ASSERT_TRUE(env.manifest.Add(kPath, 50000, 0, "v2"));
  FileHandle* d = nullptr;
  EXPECT_FALSE(File::Open(kPath, kFileRead | kFileMustExist, &d));
  ASSERT_TRUE(env.manifest.Add(kPath, 50000, 0, "v"));
  File::Close(c);
  // Closed for real: the partial file can go.
  EXPECT_TRUE(File::Delete("C:\\game\\data.tqx.part"));
}

TEST(StreamingLayer, ListedFilesLookPresent) {
  StreamingEnv env;
  ASSERT_TRUE(env.manifest.Add(kPath, 50000, 0, "v"));
  ASSERT_TRUE(env.manifest.Add("C:\\game\\maps", 0, 0, ""));
  EXPECT_EQ(File::GetPathType(kPath), kPathFile);
  EXPECT_EQ(File::GetPathType("C:\\game\\maps"), kPathDirectory);
  EXPECT_EQ(File::GetPathType("C:\\game\\other.tqx"), kPathMissing);
  FileInfo info{};
  ASSERT_TRUE(File::GetInfo(kPath, &info));
  EXPECT_EQ(info.size, 50000);
  EXPECT_EQ(info.attributes, kFileAttrPlain);
  EXPECT_EQ(info.pathType, kPathFile);
  ASSERT_TRUE(File::GetInfo("C:\\game\\maps", &info));
  EXPECT_EQ(info.pathType, kPathDirectory);
}

TEST(StreamingLayer, DirectoryListingsMergeTheManifest) {
  StreamingEnv env;
  TestSupport::WriteHostFile(env.Host("game/a.txt"), "a");
  File::CreateDirectoryPlain("C:\\game\\sub", false);
  ASSERT_TRUE(env.manifest.Add("C:\\game\\A.TXT", 10, 0, "v"));
  ASSERT_TRUE(env.manifest.Add("C:\\game\\b.tqx", 10, 0, "v"));
  ASSERT_TRUE(env.manifest.Add(kPath, 10, 0, "v"));
  ASSERT_TRUE(env.manifest.Add("C:\\game\\sub\\deep.tqx", 10, 0, "v"));
  ASSERT_TRUE(env.manifest.Add("C:\\game\\empty", 0, 0, ""));
  std::vector<std::pair<std::string, int>> seen;
  struct Ctx {
    std::vector<std::pair<std::string, int>>* seen;
  } ctx{&seen};
  ASSERT_TRUE(File::EnumerateDirectory(
      "C:\\game", &ctx,
      [](const DirectoryEntry* e) {
        static_cast<Ctx*>(e->context)->seen->emplace_back(e->name, e->isDirectory);
        return true;
      },
      false));
  const std::vector<std::pair<std::string, int>> want = {{"a.txt", 0}, {"b.tqx", 0}, {"data.tqx", 0}, {"sub", 1}};
  EXPECT_EQ(seen, want);
}

TEST(StreamingLayer, AFileCompleteOnDiskIsPlainOnlyWhenItsDigestMatches) {
  StreamingEnv env;
  const std::string real = RandomBytes(30000, 12);
  TestSupport::WriteHostFile(env.Host("game/plain.tqx"), real);
  TestSupport::WriteHostFile(env.Host("game/other.tqx"), real);
  TestSupport::WriteHostFile(env.Host("game/noversion.tqx"), real);
  ASSERT_TRUE(env.manifest.Add("C:\\game\\plain.tqx", real.size(), 0, Md5Hex(real).c_str()));
  ASSERT_TRUE(env.manifest.Add("C:\\game\\other.tqx", real.size(), 0, Md5Hex("something else").c_str()));
  ASSERT_TRUE(env.manifest.Add("C:\\game\\noversion.tqx", real.size(), 0, "build 7"));
  FileHandle* h = nullptr;
  ASSERT_TRUE(File::Open("C:\\game\\plain.tqx", kFileRead, &h));
  EXPECT_FALSE(SS::IsStreamedFile(h));
  File::Close(h);
  ASSERT_TRUE(File::Open("C:\\game\\noversion.tqx", kFileRead, &h));
  EXPECT_FALSE(SS::IsStreamedFile(h));
  File::Close(h);
  // Same size, other contents: streamed, never served from the wrong file.
  ASSERT_TRUE(File::Open("C:\\game\\other.tqx", kFileRead, &h));
  EXPECT_TRUE(SS::IsStreamedFile(h));
  File::Close(h);
  EXPECT_EQ(File::GetPathType("C:\\game\\plain.tqx.part"), kPathMissing);
}

TEST(StreamingLayer, DeleteKeepsAFileWithAStorageEntry) {
  StreamingEnv env;
  ASSERT_TRUE(env.manifest.Add(kPath, 50000, 0, "v"));
  File::Close(OpenStreamed());
  EXPECT_TRUE(File::Delete(kPath));
  EXPECT_EQ(File::GetPathType("C:\\game\\data.tqx.part"), kPathFile);
  TestSupport::WriteHostFile(env.Host("game/loose.txt"), "x");
  EXPECT_TRUE(File::Delete("C:\\game\\loose.txt"));
  EXPECT_EQ(File::GetPathType("C:\\game\\loose.txt"), kPathMissing);
}

TEST(StreamingLayer, FilesNotKeptInStorageHaveNoPartialFile) {
  StreamingEnv env;
  ASSERT_TRUE(env.manifest.Add(kPath, 50000, kStreamNotStored, "v"));
  FileHandle* h = nullptr;
  ASSERT_TRUE(File::Open(kPath, kFileRead, &h));
  EXPECT_FALSE(SS::IsStreamedFile(h));
  char b[4];
  uint32_t count = 4;
  EXPECT_FALSE(File::ReadAt(h, b, 0, &count));  // no descriptor to read from
  FileInfo info{};
  EXPECT_TRUE(File::GetInfoByHandle(h, &info));
  EXPECT_EQ(info.size, 50000);
  EXPECT_TRUE(File::Close(h));
  EXPECT_EQ(File::GetPathType("C:\\game\\data.tqx.part"), kPathMissing);
}

TEST(StreamingLayer, PreloadOfStoredBytesIsDoneOnce) {
  StreamingEnv env;
  const std::string source = RandomBytes(4 * kBlock, 13);
  ASSERT_TRUE(env.manifest.Add(kPath, source.size(), 0, "v"));
  FileHandle* h = OpenStreamed();
  Deliver(h, source, 1);
  Deliver(h, source, 2);
  EXPECT_TRUE(SS::QueuePreload(h, kBlock + 10, kBlock, 6, "maps\\one.map"));
  EXPECT_EQ(Requests().QueuedCount(), 0u);
  EXPECT_TRUE(SS::PreloadAndWait(h, kBlock + 10, kBlock, 0, "MAPS\\ONE.MAP"));
  // Missing bytes: one request per missing block at the caller's priority.
  EXPECT_TRUE(SS::QueuePreload(h, 0, 4 * kBlock, 6, "all"));
  EXPECT_EQ(Requests().QueuedCount(), 2u);
  EXPECT_EQ(StreamingFile::GetBlockState(EntryOfHandle(h), 0), kBlockRequested);
  // Already queued at that priority: nothing more.
  EXPECT_TRUE(SS::QueuePreload(h, 0, 4 * kBlock, 6, "all"));
  EXPECT_EQ(Requests().QueuedCount(), 2u);
  File::Close(h);  // cancels them
  EXPECT_EQ(Requests().QueuedCount(), 0u);
}

TEST(StreamingLayerThreads, ALongMissingRunIsFetchedInTwoHalves) {
  StreamingEnv env;
  const std::string source = RandomBytes(12 * kBlock, 14);
  ASSERT_TRUE(env.manifest.Add(kPath, source.size(), 0, "v"));
  FileHandle* h = OpenStreamed();
  for (int blocks : {6, 5}) {
    SCOPED_TRACE(blocks);
    const int64_t start = blocks == 6 ? 0 : 6 * kBlock;
    auto reader = std::async(std::launch::async, [&] {
      std::string out(blocks * kBlock, '\0');
      uint32_t count = out.size();
      return File::ReadAt(h, out.data(), start, &count);
    });
    StreamingRequest* a = TakeRequest();
    StreamingRequest* b = TakeRequest();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->segment->fetchOffset, start);
    EXPECT_EQ(a->segment->fetchLength, static_cast<uint32_t>((blocks - blocks / 2) * kBlock));
    EXPECT_EQ(b->segment->fetchOffset, start + a->segment->fetchLength);
    EXPECT_EQ(b->segment->fetchLength, static_cast<uint32_t>(blocks / 2 * kBlock));
    Requests().Complete(a, true);
    // A failed fetch wakes the reader with a failure.
    Requests().Complete(b, false);
    EXPECT_FALSE(reader.get());
  }
  File::Close(h);
}

TEST(StreamingLayerThreads, AFailedTransferLeavesTheReadFailingNotWaiting) {
  StreamingEnv env;
  const std::string source = RandomBytes(2 * kBlock, 15);
  ASSERT_TRUE(env.manifest.Add(kPath, source.size(), 0, "v"));
  FileHandle* h = OpenStreamed();
  auto reader = std::async(std::launch::async, [&] {
    char out[10];
    uint32_t count = sizeof out;
    return File::ReadAt(h, out, 5, &count);
  });
  StreamingRequest* r = TakeRequest();
  ASSERT_NE(r, nullptr);
  // Completed "successfully" without data: the block is still missing.
  StreamingFile::SetBlockStates(EntryOfHandle(h), 0, 1, kBlockAbsent);
  Requests().Complete(r, true);
  EXPECT_FALSE(reader.get());
  File::Close(h);
}

TEST(StreamingLayerThreads, WaitingReadersWakeWhenStreamingStops) {
  StreamingEnv env;
  ASSERT_TRUE(env.manifest.Add(kPath, 3 * kBlock, 0, "v"));
  FileHandle* h = OpenStreamed();
  std::vector<std::future<bool>> readers;
  for (int i = 0; i < 3; ++i) {
    readers.push_back(std::async(std::launch::async, [&, i] {
      char out[100];
      uint32_t count = sizeof out;
      return File::ReadAt(h, out, i * kBlock, &count);
    }));
  }
  while (Requests().QueuedCount() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Requests().Stop();
  for (auto& r : readers) EXPECT_FALSE(r.get());
  // Stopped queues refuse at once.
  char out[100];
  uint32_t count = sizeof out;
  EXPECT_FALSE(File::ReadAt(h, out, 0, &count));
  File::Close(h);
}

TEST(StreamingLayerThreads, AFlushOfTheHandleWakesItsWaitingReaders) {
  StreamingEnv env;
  ASSERT_TRUE(env.manifest.Add(kPath, 3 * kBlock, 0, "v"));
  FileHandle* h = OpenStreamed();
  auto reader = std::async(std::launch::async, [&] {
    char out[100];
    uint32_t count = sizeof out;
    return File::ReadAt(h, out, 0, &count);
  });
  while (Requests().QueuedCount() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  File::Flush(h);
  EXPECT_FALSE(reader.get());
  File::Close(h);
}

// A TQX archive of random data streamed in random block order while eight
// readers read random ranges: every byte read equals the archive's.
TEST(StreamingLayerThreads, RandomOrderDeliveryReadsBackIdentical) {
  StreamingEnv env;
  std::vector<TestSupport::Tqx::BuildFile> files;
  for (int i = 0; i < 6; ++i) {
    TestSupport::Tqx::BuildFile f;
    f.name = "data\\file" + std::to_string(i) + ".bin";
    f.data = RandomBytes(200000 + 37 * i, 100 + i);
    f.compress = (i % 2) == 1;
    files.push_back(f);
  }
  const std::string archive = TestSupport::Tqx::BuildArchive(files);
  ASSERT_GT(archive.size(), 1000000u);
  ASSERT_TRUE(env.manifest.Add(kPath, archive.size(), 0, "build-1"));
  FileHandle* h = OpenStreamed();
  std::atomic<int> mismatches{0}, failures{0};
  {
    TestFetcher fetcher(archive, h, true, 7);
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t) {
      readers.emplace_back([&, t] {
        std::mt19937 rng(1000 + t);
        for (int i = 0; i < 60; ++i) {
          const int64_t offset = rng() % archive.size();
          const uint32_t length = 1 + rng() % 70000;
          std::string out(length, '\0');
          uint32_t count = length;
          FileHandle* mine = nullptr;
          if (!File::Open(kPath, kFileRead, &mine)) {
            failures.fetch_add(1);
            continue;
          }
          if (!File::ReadAt(mine, out.data(), offset, &count)) failures.fetch_add(1);
          const uint32_t expect = static_cast<uint32_t>(std::min<int64_t>(length, archive.size() - offset));
          if (count != expect || std::memcmp(out.data(), archive.data() + offset, count) != 0) {
            mismatches.fetch_add(1);
          }
          File::Close(mine);
        }
      });
    }
    for (auto& r : readers) r.join();
    while (!fetcher.DeliveredAll()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GT(fetcher.Served(), 0u);  // readers did wait for requested blocks
  }
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(StreamingStorageEntry::AllBlocksStored(EntryOfHandle(h)));
  File::Close(h);
  // The next run has it all: read the whole archive without any fetcher.
  env.Restart();
  ASSERT_TRUE(env.manifest.Add(kPath, archive.size(), 0, "build-1"));
  h = OpenStreamed();
  std::string whole(archive.size(), '\0');
  uint32_t count = whole.size();
  ASSERT_TRUE(File::ReadAt(h, whole.data(), 0, &count, 0x82));
  EXPECT_TRUE(whole == archive);
  File::Close(h);
}

// A file fetched whole asks for every missing block with the first read; a
// file filled from its front asks for the missing blocks before the read.
TEST(StreamingLayerThreads, WholeAndFrontFilledFilesFetchMoreThanTheRange) {
  struct Case {
    uint32_t flags;
    std::vector<std::pair<int64_t, int64_t>> want;  // fetch offset, length in blocks
  };
  const std::vector<Case> cases = {
      {kStreamFetchWhole, {{0, 3}, {3, 3}}},     // six blocks, one run split in two
      {kStreamFillFromFront, {{0, 1}, {2, 2}}},  // block 1 is stored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    StreamingEnv env;
    const std::string source = RandomBytes(6 * kBlock, 16);
    ASSERT_TRUE(env.manifest.Add(kPath, source.size(), c.flags, "v"));
    FileHandle* h = OpenStreamed();
    if (c.flags == kStreamFillFromFront) Deliver(h, source, 1);
    auto reader = std::async(std::launch::async, [&] {
      char out[100];
      uint32_t count = sizeof out;
      return File::ReadAt(h, out, 3 * kBlock + 7, &count);
    });
    for (const auto& [offset, blocks] : c.want) {
      StreamingRequest* r = TakeRequest();
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->segment->fetchOffset, offset * kBlock);
      EXPECT_EQ(r->segment->fetchLength, static_cast<uint32_t>(blocks * kBlock));
      Requests().Complete(r, false);
    }
    EXPECT_FALSE(reader.get());
    EXPECT_EQ(Requests().QueuedCount(), 0u);
    File::Close(h);
  }
}

// A file read in order, in pieces of four blocks or more, gets its next piece
// queued as a read-ahead request (once, only its missing blocks); stored
// pieces, small reads, reads out of order and the switched-off layer queue
// nothing.
TEST(StreamingLayer, ReadsInOrderQueueTheNextPiece) {
  StreamingEnv env;
  const std::string source = RandomBytes(20 * kBlock, 5);
  ASSERT_TRUE(env.manifest.Add(kPath, source.size(), 0, "v"));
  FileHandle* h = OpenStreamed();
  for (int64_t i = 0; i < 12; ++i) Deliver(h, source, i);
  Deliver(h, source, 13);
  std::string out(4 * kBlock, '\0');
  auto read = [&](int64_t block, int64_t blocks) {
    uint32_t count = static_cast<uint32_t>(blocks * kBlock);
    EXPECT_TRUE(File::ReadAt(h, out.data(), block * kBlock, &count));
    EXPECT_EQ(std::string(out.data(), count), source.substr(block * kBlock, count));
  };
  read(0, 4);
  read(4, 4);  // in order, but the next piece is stored
  EXPECT_EQ(Requests().QueuedCount(), 0u);
  read(8, 4);  // next: blocks 12 and 14-15 missing, 13 stored
  EXPECT_EQ(Requests().QueuedCount(), 2u);
  EXPECT_EQ(Requests().QueuedCount(2), 2u);
  std::vector<std::pair<int64_t, uint32_t>> queued;
  Requests().ForEachQueued(
      2,
      [](StreamingRequest* r, void* list) {
        static_cast<std::vector<std::pair<int64_t, uint32_t>>*>(list)->emplace_back(r->segment->fetchOffset,
                                                                                    r->segment->fetchLength);
      },
      &queued);
  EXPECT_EQ(queued, (std::vector<std::pair<int64_t, uint32_t>>{{12 * kBlock, static_cast<uint32_t>(kBlock)},
                                                               {14 * kBlock, static_cast<uint32_t>(2 * kBlock)}}));
  read(0, 4);  // out of order
  read(4, 4);  // in order again: its next piece is stored
  read(8, 4);  // the next piece is asked for already
  EXPECT_EQ(Requests().QueuedCount(), 2u);
  for (int64_t i = 16; i < 20; ++i) Deliver(h, source, i);
  read(4, 3);
  read(7, 3);  // reads below four blocks never read ahead
  SetReadAhead(false);
  read(0, 4);
  read(4, 4);
  read(8, 4);
  SetReadAhead(true);
  EXPECT_EQ(Requests().QueuedCount(), 2u);
  File::Close(h);
}
