/*
 * Drives partial storage through the ordinary file calls and checks the bytes that end up on the
 * host disk. Most PartFile tests announce a file in the manifest, open it, deliver blocks and
 * close it; a restart between two opens shows what is recovered from disk. The StorageInfoFile
 * tests cover the other mode, where a separate file holds the block records and the partial file
 * is bare data. They start and stop the process-wide storage themselves, so each run must be shut
 * down before the next Initialize.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "Corvane/Sys/ErrorContext.h"
#include "Layer/Tests/StreamingTestEnv.h"

using namespace Corvane;
using namespace Corvane::Streaming;
using StreamingTest::RandomBytes;
using StreamingTest::StreamingEnv;

namespace {

// Reads little-endian, high byte first into v. The uint8_t cast matters where char is signed: a
// byte of 0x80 or more would otherwise be sign-extended over the bytes already gathered.
uint32_t U32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}
uint64_t U64(const std::string& b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

constexpr const char* kPath = "C:\\game\\data.tqx";

// Uses EXPECT because ASSERT cannot leave a function that returns a value; after a failed open the
// test goes on with whatever h holds.
FileHandle* OpenStreamed(const char* path = kPath) {
  FileHandle* h = nullptr;
  EXPECT_TRUE(File::Open(path, kFileRead, &h));
  EXPECT_TRUE(Corvane::Streaming::IsStreamedFile(h));
  return h;
}

// The last block is cut to the file's end: of 16385 bytes, block 1 is 1 byte long. A failed ASSERT
// ends only this helper, not the calling test.
void DeliverBlock(FileHandle* h, const std::string& source, int64_t index) {
  const int64_t offset = index * kStorageBlockSize;
  const uint32_t length = static_cast<uint32_t>(std::min<int64_t>(kStorageBlockSize, source.size() - offset));
  ASSERT_TRUE(File::WriteAtCount(h, source.data() + offset, offset, length, kDeliveryWrite));
}

// Reads a block without waiting; "" when it is not stored.
std::string ReadBlockNoWait(FileHandle* h, const std::string& source, int64_t index) {
  const int64_t offset = index * kStorageBlockSize;
  const uint32_t length = static_cast<uint32_t>(std::min<int64_t>(kStorageBlockSize, source.size() - offset));
  std::string out(length, '\0');
  uint32_t count = length;
  if (!File::ReadAt(h, out.data(), offset, &count, 0x82)) return std::string();
  return out;
}

}  // namespace

// 16385 bytes make one full block and one of a single byte; delivering them in reverse tells
// arrival order apart from block order.
TEST(PartFile, ByteExactLayoutOfASmallFile) {
  StreamingEnv env;
  const std::string source = RandomBytes(16385, 1);
  ASSERT_TRUE(env.manifest.Add(kPath, 16385, 0, "v1"));
  FileHandle* h = OpenStreamed();
  const std::string part = env.Host("game/data.tqx.part");
  // A fresh header and an empty table.
  EXPECT_EQ(TestSupport::ReadHostFile(part).size(), 52u + 40u);
  DeliverBlock(h, source, 1);
  DeliverBlock(h, source, 0);
  ASSERT_TRUE(File::Close(h));

  const std::string b = TestSupport::ReadHostFile(part);
  ASSERT_EQ(b.size(), 52u + 40u + 2u * 16384u);
  std::string header;
  // The explicit lengths keep the NUL bytes, which would end a plain C string.
  header += std::string("\x02\x00\x00\x00", 4);
  header += std::string("v1") + std::string(30, '\0');
  header += std::string("\x00\x00\x00\x00", 4);                  // flags
  header += std::string("\x01\x40\x00\x00\x00\x00\x00\x00", 8);  // 16385
  header += std::string("\x00\x40\x00\x00", 4);                  // 16384
  EXPECT_EQ(b.substr(0, 52), header);
  // Block 1 arrived first: it lies right behind the table.
  EXPECT_EQ(U32(b, 52), 3u);
  // Record 0 points to the second slot, since block 0 arrived second; record 1 starts 20 bytes on,
  // at 72, and points to 92.
  EXPECT_EQ(U64(b, 56), 92u + 16384u);
  EXPECT_EQ(U64(b, 64), 0u);
  EXPECT_EQ(U32(b, 72), 3u);
  EXPECT_EQ(U64(b, 76), 92u);
  EXPECT_EQ(U64(b, 84), 0u);
  EXPECT_EQ(b[92], source[16384]);
  EXPECT_EQ(b.substr(93, 16383), std::string(16383, '\0'));  // padding
  EXPECT_EQ(b.substr(92 + 16384), source.substr(0, 16384));
}

// The partial file's size is the measure: a block stored twice would append another 16384 bytes.
// Block 2 holds 40000 - 32768 = 7232 bytes but still takes a full slot.
TEST(PartFile, SecondDeliveryOfABlockWritesNothing) {
  StreamingEnv env;
  const std::string source = RandomBytes(40000, 2);
  ASSERT_TRUE(env.manifest.Add(kPath, 40000, 0, "v1"));
  FileHandle* h = OpenStreamed();
  DeliverBlock(h, source, 2);
  const size_t size = TestSupport::ReadHostFile(env.Host("game/data.tqx.part")).size();
  DeliverBlock(h, source, 2);
  EXPECT_EQ(TestSupport::ReadHostFile(env.Host("game/data.tqx.part")).size(), size);
  // A piece of a block is not a block.
  EXPECT_FALSE(File::WriteAtCount(h, source.data() + 16384, 16384, 100, kDeliveryWrite));
  EXPECT_EQ(ReadBlockNoWait(h, source, 1), "");
  File::Close(h);
}

// Six blocks, the last of 77 bytes; 1 and 3 are left out, so the second run must tell stored from
// absent by the records on disk.
TEST(PartFile, ReopenInANewRunReusesStoredBlocks) {
  StreamingEnv env;
  const std::string source = RandomBytes(5 * 16384 + 77, 3);
  ASSERT_TRUE(env.manifest.Add(kPath, source.size(), 0, "v7"));
  FileHandle* h = OpenStreamed();
  for (int64_t i : {4, 0, 5, 2}) DeliverBlock(h, source, i);
  ASSERT_TRUE(File::Close(h));

  env.Restart();
  ASSERT_TRUE(env.manifest.Add(kPath, source.size(), 0, "v7"));
  h = OpenStreamed();
  for (int64_t i = 0; i < 6; ++i) {
    const std::string got = ReadBlockNoWait(h, source, i);
    if (i == 1 || i == 3) {
      EXPECT_EQ(got, "") << i;
    } else {
      EXPECT_EQ(got, source.substr(i * 16384, got.size())) << i;
      EXPECT_FALSE(got.empty()) << i;
    }
  }
  // The no-wait reads of the absent blocks 1 and 3 must not have queued a request.
  EXPECT_EQ(Requests().QueuedCount(), 0u);
  // New blocks append behind the old ones.
  DeliverBlock(h, source, 1);
  EXPECT_EQ(ReadBlockNoWait(h, source, 1), source.substr(16384, 16384));
  File::Close(h);
  // Five full slots: four from the first run, the 77-byte block padded to 16384 among them, and
  // block 1 behind them.
  EXPECT_EQ(TestSupport::ReadHostFile(env.Host("game/data.tqx.part")).size(), 52u + 6 * 20u + 5u * 16384u);
}

// A damaged partial file is started afresh (or cut back); no stored block
// that survives may read back wrong.
TEST(PartFile, ValidationTable) {
  // damage edits the bytes of the closed partial file; keepsBlocks tells whether all three
  // delivered blocks survive it or none does.
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    bool keepsBlocks;
  };
  const size_t table = 52, data = 52 + 4 * 20;
  // Blocks arrive as 2, 0, 3, so record 0 points to the second slot at 132 + 16384 = 16516. One
  // bad record or a cut in one block costs all three: block 2 is lost although its slot is still
  // whole. The changed file size is 65527 instead of 65526, which also needs four blocks, so the
  // size itself must be compared.
  const std::vector<Case> cases = {
      {"intact", [](std::string&) {}, true},
      {"shorter than a header", [](std::string& b) { b.resize(30); }, false},
      {"cut inside the table", [&](std::string& b) { b.resize(table + 30); }, false},
      {"cut inside a stored block", [&](std::string& b) { b.resize(data + 16384 + 100); }, false},
      {"all garbage", [](std::string& b) { b = RandomBytes(b.size(), 99); }, false},
      {"format version 1", [](std::string& b) { b[0] = 1; }, false},
      {"other version text", [](std::string& b) { b[5] = 'X'; }, false},
      {"unterminated version text", [](std::string& b) { std::memset(&b[4], 'a', 32); }, false},
      {"other file size", [](std::string& b) { b[40] ^= 1; }, false},
      {"other block size", [](std::string& b) { b[49] = 0x20; }, false},
      {"odd record state", [&](std::string& b) { b[table] = 7; }, false},
      {"unaligned position", [&](std::string& b) { b[table + 4] += 1; }, false},
      {"position in the table",
       [&](std::string& b) {
         // Clears the whole old position first, so that it becomes exactly 60, inside the table
         // that runs from 52 to 132.
         std::memset(&b[table + 4], 0, 8);
         b[table + 4] = 60;
       },
       false},
      {"position beyond the end", [&](std::string& b) { b[table + 4 + 3] = 0x10; }, false},
      {"two blocks at one place", [&](std::string& b) { std::memcpy(&b[table + 60 + 4], &b[table + 4], 8); }, false},
      {"trailing bytes", [](std::string& b) { b += std::string(5000, 'T'); }, true},
  };
  // Four blocks, the last 10 bytes short. Block 1 is not delivered, so 3 is the most that can be
  // kept.
  const std::string source = RandomBytes(4 * 16384 - 10, 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamingEnv env;
    ASSERT_TRUE(env.manifest.Add(kPath, source.size(), 0, "ver"));
    FileHandle* h = OpenStreamed();
    DeliverBlock(h, source, 2);
    DeliverBlock(h, source, 0);
    DeliverBlock(h, source, 3);
    ASSERT_TRUE(File::Close(h));
    const std::string part = env.Host("game/data.tqx.part");
    std::string bytes = TestSupport::ReadHostFile(part);
    ASSERT_EQ(bytes.size(), data + 3 * 16384u);
    c.damage(bytes);
    TestSupport::WriteHostFile(part, bytes);

    env.Restart();
    ASSERT_TRUE(env.manifest.Add(kPath, source.size(), 0, "ver"));
    h = OpenStreamed();
    ASSERT_NE(h, nullptr);
    int kept = 0;
    for (int64_t i = 0; i < 4; ++i) {
      const std::string got = ReadBlockNoWait(h, source, i);
      if (got.empty()) continue;
      ++kept;
      EXPECT_EQ(got, source.substr(i * 16384, got.size())) << "block " << i;
    }
    EXPECT_EQ(kept, c.keepsBlocks ? 3 : 0);
    File::Close(h);
    const size_t after = TestSupport::ReadHostFile(part).size();
    // Both outcomes have an exact size: 132 + 49152 = 49284 with any trailing bytes cut off, or
    // 132 for a new header and empty table.
    EXPECT_EQ(after, c.keepsBlocks ? data + 3 * 16384u : data);
  }
}

TEST(PartFile, ManifestSizeIsBoundedBeforeATableIsMade) {
  StreamingEnv env;
  ASSERT_TRUE(env.manifest.Add(kPath, kMaxStreamedFileSize + 1, 0, "v"));
  FileHandle* h = nullptr;
  // Not taken: falls through to a plain open of a file that is not there.
  EXPECT_FALSE(File::Open(kPath, kFileRead | kFileMustExist, &h));
  EXPECT_EQ(StreamingStorage::EntryCount(), 0u);
  ASSERT_TRUE(env.manifest.Add(kPath, -5, 0, "v"));
  EXPECT_FALSE(File::Open(kPath, kFileRead | kFileMustExist, &h));
}

// Opening with kFileCreateAlways would empty an ordinary file; here block 0 must still be readable
// afterwards.
TEST(PartFile, CreationBitsOfTheCallerDoNotWipeThePartialFile) {
  StreamingEnv env;
  const std::string source = RandomBytes(20000, 5);
  ASSERT_TRUE(env.manifest.Add(kPath, 20000, 0, "v"));
  FileHandle* h = OpenStreamed();
  DeliverBlock(h, source, 0);
  File::Close(h);
  ASSERT_TRUE(File::Open(kPath, kFileRead | kFileWrite | kFileCreateAlways, &h));
  EXPECT_EQ(ReadBlockNoWait(h, source, 0), source.substr(0, 16384));
  File::Close(h);
}

TEST(PartFile, InstanceNames) {
  Storage::SetInstanceSuffix("");
  EXPECT_EQ(StreamingPath::InstanceName("C:\\a\\b.tqx", "part"), "C:\\a\\b.tqx.part");
  Storage::SetInstanceSuffix("x2");
  EXPECT_EQ(StreamingPath::InstanceName("C:\\a\\b.tqx", "part"), "C:\\a\\b.tqx.x2.part");
  EXPECT_EQ(StreamingPath::InstanceName("C:\\a\\b", nullptr), "C:\\a\\b.x2");
  // The suffix is process-wide, so it is set back to empty for the tests that follow.
  Storage::SetInstanceSuffix("");
  // Too long: no name at all rather than a cut one.
  EXPECT_EQ(StreamingPath::InstanceName(("C:\\" + std::string(255, 'a')).c_str(), "part"), "");
}

// --- Storage-information file ------------------------------------------------------

namespace {

void Put32(std::string& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b += static_cast<char>(v >> (8 * i));
}
void Put64(std::string& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b += static_cast<char>(v >> (8 * i));
}

// Builds a one-entry information file by hand, so a wrong offset shared by the encoder and Parse
// would show. storedBlock is the one block marked stored; an index past the last, such as 9, marks
// none. Every block gets position 0, which Parse accepts only while a single block is stored.
std::string InfoFile(const std::string& path, int64_t size, uint64_t stored, uint32_t storedBlock) {
  std::string b;
  Put32(b, 2);
  Put32(b, 1);
  std::string rec(260, '\0');
  std::memcpy(rec.data(), path.data(), path.size());
  b += rec;
  std::string ver(32, '\0');
  ver[0] = 'v';
  b += ver;
  Put32(b, 0);
  b += '\0';
  Put64(b, size);
  Put64(b, stored);
  Put32(b, 16384);
  const uint32_t n = static_cast<uint32_t>((size + 16383) / 16384);
  Put32(b, n);
  for (uint32_t i = 0; i < n; ++i) {
    Put32(b, i == storedBlock ? 3 : 0);
    Put32(b, i * 16384);
    Put32(b, 0);
    Put64(b, 0);
    Put32(b, 16384);
  }
  return b;
}

}  // namespace

// The partial file begins as block 1 alone at byte 0, and only the information file says so.
// Reading block 2 in the second run shows that its delivery in the first was recorded there.
TEST(StorageInfoFile, DescribesPartialFilesAndRecordsNewBlocks) {
  TestSupport::ScopedDataRoot root;
  File::CreateDirectoryPlain("C:\\game", true);
  const std::string source = RandomBytes(3 * 16384, 6);
  TestSupport::WriteHostFile(root.Host("game/data.tqx.part"), source.substr(16384, 16384));
  TestSupport::WriteHostFile(root.Host("storage.info"), InfoFile(kPath, source.size(), 16384, 1));
  ASSERT_TRUE(Storage::Initialize("C:\\storage.info", true));
  EXPECT_FALSE(Storage::UsesPartHeaders());
  Requests().Start();
  MapManifestSource manifest;
  manifest.Add(kPath, source.size(), 0, "v");
  StreamingManifest::SetSource(&manifest);
  FileStackLayer* layer = PushStreamingLayer();
  FileHandle* h = OpenStreamed();
  EXPECT_EQ(ReadBlockNoWait(h, source, 1), source.substr(16384, 16384));
  EXPECT_EQ(ReadBlockNoWait(h, source, 0), "");
  DeliverBlock(h, source, 2);
  File::Close(h);
  Requests().Stop();
  FileStack::PopLayer(layer);
  Storage::Shutdown();

  // The next run sees both blocks.
  ASSERT_TRUE(Storage::Initialize("C:\\storage.info", true));
  Requests().Start();
  layer = PushStreamingLayer();
  h = OpenStreamed();
  EXPECT_EQ(ReadBlockNoWait(h, source, 1), source.substr(16384, 16384));
  EXPECT_EQ(ReadBlockNoWait(h, source, 2), source.substr(2 * 16384, 16384));
  EXPECT_EQ(ReadBlockNoWait(h, source, 0), "");
  File::Close(h);
  Requests().Stop();
  FileStack::PopLayer(layer);
  Storage::Shutdown();
  // manifest is a local of this test, so the source must not keep pointing to it.
  StreamingManifest::SetSource(nullptr);
}

TEST(StorageInfoFile, BadOrMissingFiles) {
  TestSupport::ScopedDataRoot root;
  // Clears older errors, so the message found below comes from this Initialize.
  ErrorContext::SetChain(nullptr);
  EXPECT_FALSE(Storage::Initialize("C:\\missing.info", true));
  ASSERT_NE(ErrorContext::GetChain(), nullptr);
  EXPECT_STREQ(ErrorContext::GetChain()->message, "Storage::Initialize - Bad existing storage file");
  Storage::Shutdown();
  ASSERT_TRUE(Storage::InitializeWithoutFile());
  EXPECT_FALSE(Storage::Initialize("C:\\missing.info", false));  // ready already
  EXPECT_TRUE(Storage::UsesPartHeaders());                       // and still in partial-file mode
  Storage::Shutdown();
  ASSERT_TRUE(Storage::Initialize("C:\\missing.info", false));
  EXPECT_TRUE(Storage::UsesPartHeaders());
  Storage::Shutdown();

  // A stored block outside the partial data: the whole file is refused.
  std::string bad = InfoFile(kPath, 3 * 16384, 16384, 2);
  // Offset 389 is block 2's position: 8 for the head, 321 for the entry, 48 for two block records,
  // then 12. Setting it to 16384 puts the block's end at 32768, past the 16384 stored bytes.
  bad.replace(8 + 321 + 2 * 24 + 12, 8, std::string("\x00\x40\x00\x00\x00\x00\x00\x00", 8));
  TestSupport::WriteHostFile(root.Host("bad.info"), bad);
  EXPECT_FALSE(Storage::Initialize("C:\\bad.info", true));
  Storage::Shutdown();
  // Need not exist: deleted, partial-file mode.
  ASSERT_TRUE(Storage::Initialize("C:\\bad.info", false));
  EXPECT_TRUE(Storage::UsesPartHeaders());
  EXPECT_EQ(File::GetPathType("C:\\bad.info"), kPathMissing);
  Storage::Shutdown();
  // Truncated.
  TestSupport::WriteHostFile(root.Host("short.info"), InfoFile(kPath, 3 * 16384, 0, 9).substr(0, 400));
  EXPECT_FALSE(Storage::Initialize("C:\\short.info", true));
  Storage::Shutdown();
}
