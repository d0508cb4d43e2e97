/*
 * Checks file operations against real files on the host. Windows-style paths such as C:\data.bin
 * are resolved below a temporary root, and several tests then look at the result through the
 * host's own calls. Read and Write move the position kept with the handle, while ReadAt and
 * WriteAt carry their own offset, which is what lets several threads share one handle. The last
 * test calls the native layer directly through the Via functions.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Corvane/Sys/File.h"
#include "Corvane/Sys/FileStack.h"
#include "File/FileErrors.h"
#include "TestSupport/TempDir.h"

using namespace Corvane;

namespace {

std::string HostContents(const std::string& path) { return TestSupport::ReadHostFile(path); }

TEST(NativeFile, WriteReadRoundTripThroughWindowsPath) {
  TestSupport::ScopedDataRoot root;
  FileHandle* h = nullptr;
  ASSERT_TRUE(File::Open("C:\\data.bin", kFileRead | kFileWrite | kFileCreate, &h));
  uint32_t n = 5;
  ASSERT_TRUE(File::Write(h, "hello", &n));
  EXPECT_EQ(n, 5u);
  // Two bytes at offset 1 turn "hello" into "hXYlo". The position stays at 5, where the sequential
  // write left it.
  ASSERT_TRUE(File::WriteAtCount(h, "XY", 1, 2));
  char buf[16] = {};
  // The count goes in as the room in the buffer, 16, and comes out as the bytes actually read, 5.
  uint32_t got = sizeof buf;
  ASSERT_TRUE(File::ReadAt(h, buf, 0, &got));
  EXPECT_EQ(got, 5u);
  EXPECT_EQ(std::string(buf, got), "hXYlo");
  int64_t pos = -1;
  ASSERT_TRUE(File::GetPosition(h, &pos));
  EXPECT_EQ(pos, 5);  // ReadAt leaves the position alone
  // A last argument of 0 measures from the start of the file, so reading three bytes from offset 1
  // ends at position 4.
  ASSERT_TRUE(File::SetPosition(h, 1, 0));
  got = 3;
  ASSERT_TRUE(File::Read(h, buf, &got));
  EXPECT_EQ(std::string(buf, got), "XYl");
  ASSERT_TRUE(File::GetPosition(h, &pos));
  EXPECT_EQ(pos, 4);
  FileInfo info{};
  ASSERT_TRUE(File::GetInfoByHandle(h, &info));
  EXPECT_EQ(info.size, 5);
  EXPECT_STREQ(info.name, "C:\\data.bin");
  EXPECT_EQ(info.pathType, kPathFile);
  EXPECT_EQ(info.attributes & kFileAttrPlain, kFileAttrPlain);
  // The cut to 2 bytes leaves position 4 beyond the new end; it is not pulled back.
  ASSERT_TRUE(File::SetEndOfFile(h, 2, 0));
  ASSERT_TRUE(File::GetPosition(h, &pos));
  EXPECT_EQ(pos, 4);  // kept
  ASSERT_TRUE(File::GetInfoByHandle(h, &info));
  EXPECT_EQ(info.size, 2);
  EXPECT_TRUE(File::Close(h));
  EXPECT_EQ(HostContents(root.Host("data.bin")), "hX");
}

TEST(NativeFile, CaseBlindLookupOfExistingComponents) {
  TestSupport::ScopedDataRoot root;
  ASSERT_EQ(::mkdir((root.HostRoot() + "/foo").c_str(), 0777), 0);
  TestSupport::WriteHostFile(root.HostRoot() + "/foo/bar.txt", "stored");
  char* data = nullptr;
  uint32_t size = 0;
  ASSERT_TRUE(File::LoadAll("C:\\Foo\\BAR.txt", &data, &size));
  EXPECT_EQ(std::string(data, size), "stored");
  // LoadAll puts a zero byte after the data and does not count it in size.
  EXPECT_EQ(data[size], 0);
  File::FreeBuffer(data);
  // A created name keeps its case; existing folders are found case-blind.
  FileHandle* h = nullptr;
  // A lower-case drive letter and forward slashes are accepted as well.
  ASSERT_TRUE(File::Open("c:/FOO/New.Txt", kFileWrite | kFileCreateNew, &h));
  File::Close(h);
  struct stat st;
  EXPECT_EQ(::stat((root.HostRoot() + "/foo/New.Txt").c_str(), &st), 0);
}

TEST(NativeFile, ZeroCountTransfersSucceedWithoutTouchingTheFile) {
  TestSupport::ScopedDataRoot root;
  FileHandle* h = nullptr;
  ASSERT_TRUE(File::Open("C:\\z", kFileRead | kFileWrite | kFileCreate, &h));
  // Zero is both the count asked for and the count reported. The write at offset 100 would
  // lengthen the file if it were carried out, which the size check below rules out, and the reads
  // may pass a null buffer because nothing is copied.
  uint32_t n = 0;
  EXPECT_TRUE(File::Write(h, "x", &n));
  EXPECT_TRUE(File::WriteAt(h, "x", 100, &n));
  EXPECT_TRUE(File::Read(h, nullptr, &n));
  EXPECT_TRUE(File::ReadAt(h, nullptr, 7, &n));
  EXPECT_EQ(File::GetInfoPointer(h)->size, 0);
  File::Close(h);
}

TEST(NativeFile, OpenCreateNewOnExistingFailsWithRecord) {
  TestSupport::ScopedDataRoot root;
  TestSupport::WriteHostFile(root.Host("a/b.txt"), "x");
  // Cleared so that the record checked below can only come from this Open.
  FileErrors::ClearForTesting();
  FileHandle* h = reinterpret_cast<FileHandle*>(0x1);
  EXPECT_FALSE(File::Open("C:/a/b.txt", kFileWrite | kFileCreateNew, &h));
  EXPECT_EQ(h, reinterpret_cast<FileHandle*>(0x1));
  EXPECT_EQ(FileErrors::GetCode(), kFileErrorOpen);
  // The record holds the path in its normal form: the forward slashes passed in have become
  // backslashes.
  EXPECT_STREQ(FileErrors::LastRecordText(), "Win32 Open - C:\\a\\b.txt");
}

TEST(NativeFile, AppendModeStartsAtTheEnd) {
  TestSupport::ScopedDataRoot root;
  TestSupport::WriteHostFile(root.Host("log.txt"), "abc");
  FileHandle* h = nullptr;
  ASSERT_TRUE(File::Open("C:\\log.txt", kFileWrite | kFileAppend, &h));
  // No SetPosition is needed: the handle starts at offset 3, so "def" lands behind "abc".
  ASSERT_TRUE(File::WriteCount(h, "def", 3));
  File::Close(h);
  EXPECT_EQ(HostContents(root.Host("log.txt")), "abcdef");
}

TEST(NativeFile, WriteAtFiveGiBIntoSparseFile) {
  TestSupport::ScopedDataRoot root;
  FileHandle* h = nullptr;
  ASSERT_TRUE(File::Open("C:\\sparse.bin", kFileRead | kFileWrite | kFileCreate, &h));
  // 5 GiB is 5368709120, beyond 32 bits. An offset cut to 32 bits would land at 1073741824, and
  // the size checks would then see a file of about 1 GiB.
  const int64_t at = 5LL << 30;
  ASSERT_TRUE(File::WriteAtCount(h, "tail", at, 4));
  FileInfo info{};
  ASSERT_TRUE(File::GetInfoByHandle(h, &info));
  EXPECT_EQ(info.size, at + 4);
  char buf[4] = {};
  ASSERT_TRUE(File::ReadAtExact(h, buf, at, 4));
  EXPECT_EQ(std::memcmp(buf, "tail", 4), 0);
  File::Close(h);
  ASSERT_TRUE(File::GetInfo("C:\\sparse.bin", &info));
  EXPECT_EQ(info.size, at + 4);
  // A query by path leaves name null, whereas a query by handle fills it in.
  EXPECT_EQ(info.name, nullptr);
}

}  // namespace

namespace {

TEST(NativeFileThreads, PositionalTransfersOnOneHandleCarryTheirOwnOffsets) {
  TestSupport::ScopedDataRoot root;
  FileHandle* h = nullptr;
  ASSERT_TRUE(File::Open("C:\\shared.bin", kFileRead | kFileWrite | kFileCreate, &h));
  constexpr int kThreads = 6;
  constexpr int kBlocks = 64;
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      char block[512];
      for (int b = 0; b < kBlocks; ++b) {
        std::memset(block, 'a' + t, sizeof block);
        // The threads' blocks interleave without overlapping: thread 2 writes its block 1 at (1 *
        // 6 + 2) * 512 = 4096, right behind thread 1's block at 3584.
        const int64_t at = (static_cast<int64_t>(b) * kThreads + t) * 512;
        if (!File::WriteAtCount(h, block, at, sizeof block)) bad.fetch_add(1);
        char back[512];
        // Each thread has its own letter, so an offset mixed up with another thread's shows at
        // once as foreign bytes.
        if (!File::ReadAtExact(h, back, at, sizeof back) || std::memcmp(back, block, sizeof back) != 0)
          bad.fetch_add(1);
        FileInfo info{};
        // Only a lower bound can be checked here, because other threads may already have written
        // further on.
        if (!File::GetInfoByHandle(h, &info) || info.size < at + 512) bad.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  // With all threads joined the size is exact: 6 * 64 * 512 = 196608 bytes.
  EXPECT_EQ(File::GetInfoPointer(h)->size, int64_t{kThreads} * kBlocks * 512);
  File::Close(h);
}

}  // namespace

namespace {

// A layer above allocates the record itself, with room for its own data, and
// has the native layer open into it.
TEST(NativeFile, OpenViaFillsARecordOfTheLayerAbove) {
  TestSupport::ScopedDataRoot root;
  TestSupport::WriteHostFile(root.Host("part.bin"), "partial");
  struct Extra {
    uintptr_t streamed;
    char path[32];
  };
  FileHandle* record = FileStack::AllocateHandle(sizeof(Extra));
  EXPECT_EQ(record->systemHandle, -1);
  auto* extra = static_cast<Extra*>(FileStack::HandleExtra(record));
  std::strcpy(extra->path, "C:\\requested.bin");
  // The path points into the record's own extra space, so it lives as long as the record. It is
  // set before the open, which keeps it: name later reads C:\requested.bin although C:\part.bin
  // was opened.
  record->path = extra->path;
  ASSERT_TRUE(FileStack::EnsureBuilt());
  // The lookup needs a built stack, hence EnsureBuilt just before.
  FileStackLayer* native = FileStack::FindLayer(&FileStack::FileStack_Win32);
  ASSERT_NE(native, nullptr);
  ASSERT_EQ(File::OpenVia(native, record, "C:\\part.bin", kFileRead | kFileMustExist), record);
  EXPECT_STREQ(File::GetInfoPointer(record)->name, "C:\\requested.bin");
  EXPECT_EQ(File::GetInfoPointer(record)->size, 7);
  // Eight zeroed bytes for seven of data, so the last one ends the string.
  char buf[8] = {};
  EXPECT_TRUE(File::ReadAtViaCount(native, record, buf, 0, 7));
  EXPECT_STREQ(buf, "partial");
  FileInfo info{};
  EXPECT_TRUE(File::GetInfoVia(native, "C:\\part.bin", &info));
  EXPECT_EQ(File::GetPathTypeVia(native, "C:\\part.bin"), kPathFile);
  // Without a layer the Via calls fail, and the record stays open for CloseVia to finish.
  EXPECT_EQ(File::OpenVia(nullptr, nullptr, "C:\\part.bin", kFileRead), nullptr);
  EXPECT_FALSE(File::ReadAtViaCount(nullptr, record, buf, 0, 7));
  EXPECT_TRUE(File::CloseVia(native, record));  // frees the record
}

}  // namespace
