/*
 * Drives the stack of file layers from the top. A request sent through FileStack::Dispatch or a
 * File function meets the pushed layers first, then FileStack_Win32, with FileStack_Null at the
 * bottom. Counting layers record what passes through them and fault layers make chosen transfers
 * fail or come up short. The last two tests do their work in a child process, since one shuts the
 * stack down and the other needs a process where nothing has built it yet.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Corvane/Sys/ErrorContext.h"
#include "Corvane/Sys/File.h"
#include "Corvane/Sys/FileStack.h"
#include "TestSupport/FileLayers/FileLayers.h"
#include "TestSupport/TempDir.h"

using namespace Corvane;

namespace {

TEST(FileStack, LayersSeeTheCallersVeryRequest) {
  TestSupport::ScopedDataRoot root;
  TestSupport::CountingFileLayer lower;
  TestSupport::CountingFileLayer upper;
  FileRequest request{};
  request.operation = kFileOpGetPathType;
  request.path = "C:\\";
  // The answer is written through info, so pointing it at the request's own record saves a
  // separate FileInfo.
  request.info = &request.inlineInfo;
  ASSERT_TRUE(FileStack::Dispatch(&request));
  EXPECT_EQ(request.info->pathType, kPathDirectory);
  // Addresses are compared, not contents: a layer that passed on a copy would satisfy a content
  // check, yet results written to the copy could miss the caller.
  EXPECT_EQ(upper.LastRequest(), &request);
  EXPECT_EQ(lower.LastRequest(), &request);
  EXPECT_EQ(upper.Calls(kFileOpGetPathType), 1u);
  EXPECT_EQ(lower.Calls(kFileOpGetPathType), 1u);
  // The File:: functions forward one request through every layer too.
  EXPECT_TRUE(File::IsDirectory("C:\\"));
  // The request built inside File::IsDirectory cannot be reached from here, so the two layers are
  // compared with each other.
  EXPECT_EQ(upper.LastRequest(), lower.LastRequest());
}

TEST(FileStack, StackIsNativeOverNullAndPushedLayersStayComplete) {
  ASSERT_TRUE(FileStack::EnsureBuilt());
  FileStackLayer* top = FileStack::Top();
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->identity, &FileStack::FileStack_Win32);
  ASSERT_NE(top->below, nullptr);
  EXPECT_EQ(top->below->identity, &FileStack::FileStack_Null);
  EXPECT_EQ(top->below->below, nullptr);
  // A copy taken before the push, so the loop below can show that pushing a layer rewrites no slot
  // of the layer beneath it.
  FileStackLayer nativeBefore = *top;
  {
    TestSupport::CountingFileLayer counting;
    EXPECT_EQ(FileStack::Top(), counting.Layer());
    EXPECT_EQ(counting.Layer()->below, top);
    EXPECT_EQ(FileStack::FindLayer(&FileStack::FileStack_Win32), top);
    for (uint32_t i = 0; i < kFileSlotCount; ++i) {
      EXPECT_EQ(counting.Layer()->slots[i], TestSupport::CountingFileLayer::kTemplate.slots[i]);
      EXPECT_EQ(top->slots[i], nativeBefore.slots[i]);
    }
  }
  EXPECT_EQ(FileStack::Top(), top);
  EXPECT_EQ(FileStack::FindStreamingLayer(), nullptr);
}

TEST(FileStack, NullPathTypeNeverEntersTheStack) {
  TestSupport::CountingFileLayer counting;
  EXPECT_EQ(File::GetPathType(nullptr), kPathMissing);
  // A count of zero shows that the null path is answered before any request is dispatched.
  EXPECT_EQ(counting.Calls(kFileOpGetPathType), 0u);
}

TEST(FileStack, FaultLayerFailsTheNthReadAndWrite) {
  TestSupport::ScopedDataRoot root;
  TestSupport::WriteHostFile(root.Host("f.bin"), "0123456789");
  FileHandle* h = nullptr;
  ASSERT_TRUE(File::Open("C:\\f.bin", kFileRead | kFileWrite | kFileMustExist, &h));
  TestSupport::FaultFileLayer faults;
  // Counting starts here and the fault fires once: of the next three reads, only the second fails.
  faults.FailNthRead(2);
  char buf[16];
  uint32_t n = 4;
  EXPECT_TRUE(File::ReadAt(h, buf, 0, &n));
  EXPECT_EQ(n, 4u);
  n = 4;
  ErrorContext::SetLastError(0);
  EXPECT_FALSE(File::ReadAt(h, buf, 0, &n));
  EXPECT_EQ(n, 0u);  // a failed read leaves the caller's count at 0
  EXPECT_EQ(ErrorContext::GetLastError(), kErrorReadFailed);
  n = 4;
  EXPECT_TRUE(File::ReadAt(h, buf, 0, &n));

  // The first write from here fails after letting 3 of its 6 bytes through, so the file goes from
  // "0123456789" to "abc3456789".
  faults.FailNthWrite(1, 3);
  n = 6;
  EXPECT_FALSE(File::WriteAt(h, "abcdef", 0, &n));
  EXPECT_EQ(n, 6u);  // a failed write leaves the caller's count unchanged
  EXPECT_EQ(ErrorContext::GetLastError(), kErrorWriteFailed);
  EXPECT_EQ(faults.Injected(), 2u);

  // With reads capped at 3 bytes, ReadAt reports success and a count of 3, while ReadAtExact
  // treats the same 3 of 10 bytes as a failure. A limit of 0 lifts the cap.
  faults.LimitReads(3);
  n = 10;
  EXPECT_TRUE(File::ReadAt(h, buf, 0, &n));
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(std::string(buf, 3), "abc");  // the partial write reached the file
  EXPECT_FALSE(File::ReadAtExact(h, buf, 0, 10));

  faults.FailNth(kFileOpOpen, 1, kErrorOpenFailed);
  FileHandle* other = nullptr;
  EXPECT_FALSE(File::Open("C:\\f.bin", kFileRead | kFileShareRead | kFileShareWrite, &other));
  faults.LimitReads(0);
  File::Close(h);
}

TEST(FileStack, ReadAllRefusesWhatItCannotHold) {
  TestSupport::ScopedDataRoot root;
  TestSupport::WriteHostFile(root.Host("empty"), "");
  // Values no successful load would produce, so finding them unchanged proves that a failed load
  // writes neither output.
  char* data = reinterpret_cast<char*>(0x1);
  uint32_t size = 77;
  EXPECT_FALSE(File::LoadAll("C:\\empty", &data, &size));
  EXPECT_EQ(data, reinterpret_cast<char*>(0x1));
  EXPECT_EQ(size, 77u);
  EXPECT_FALSE(File::LoadAll("C:\\missing", &data, &size));

  // 4 GiB and more cannot be handed out with a 32-bit size.
  FileHandle* h = nullptr;
  ASSERT_TRUE(File::Open("C:\\huge", kFileRead | kFileWrite | kFileCreate, &h));
  // This is one byte more than a uint32_t can hold: cut to 32 bits, the size would become 0, so it
  // has to be judged at 64 bits. Moving the end of the file gets there without writing 4 GiB.
  ASSERT_TRUE(File::SetEndOfFile(h, 1LL << 32, 0));
  EXPECT_FALSE(File::ReadAll(h, &data, &size));
  File::Close(h);

  // A short read is a failure, and the buffer is not handed out.
  TestSupport::WriteHostFile(root.Host("some"), "some data");
  TestSupport::FaultFileLayer faults;
  faults.LimitReads(4);
  EXPECT_FALSE(File::LoadAll("C:\\some", &data, &size));
  faults.LimitReads(0);
  ASSERT_TRUE(File::LoadAll("C:\\some", &data, &size));
  // The string comparison relies on a zero byte that follows the nine bytes of data.
  EXPECT_STREQ(data, "some data");
  File::FreeBuffer(data);
}

TEST(FileStack, InfoOfAnUnusableHandleIsTheSharedEmptyRecord) {
  // The handle is allocated but never opened. GetInfoPointer still returns a readable record, and
  // its size of -1 tells this case from an empty file, whose size is 0.
  FileHandle* h = FileStack::AllocateHandle(0);
  const FileInfo* info = File::GetInfoPointer(h);
  EXPECT_EQ(info->size, -1);
  EXPECT_EQ(info->attributes, 0u);
  EXPECT_EQ(info->name, nullptr);
  EXPECT_EQ(info->lastWriteTime, 0);
  EXPECT_EQ(ErrorContext::GetLastError(), kErrorBadArgument);
  FileStack::FreeHandle(h);
}

TEST(FileStack, UnsupportedOperationFailsWithCode9) {
  FileRequest request{};
  request.operation = kFileOpUnsupported;
  // Cleared first, so a code left by an earlier call cannot satisfy the check.
  ErrorContext::SetLastError(0);
  EXPECT_FALSE(FileStack::Dispatch(&request));
  EXPECT_EQ(ErrorContext::GetLastError(), kErrorNotSupported);
}

TEST(FileStack, ThrottleLayerPassesDataThrough) {
  TestSupport::ScopedDataRoot root;
  TestSupport::WriteHostFile(root.Host("t"), "xy");
  // Pushed by hand, so it must also be popped by hand or it would stay on the stack for later
  // tests. The checks in between are EXPECTs, which let the test run on to PopLayer.
  FileStackLayer* layer = FileStack::PushLayer(&FileStack::FileStack_Throttle);
  ASSERT_NE(layer, nullptr);
  char* data = nullptr;
  uint32_t size = 0;
  EXPECT_TRUE(File::LoadAll("C:\\t", &data, &size));
  EXPECT_EQ(size, 2u);
  File::FreeBuffer(data);
  EXPECT_TRUE(FileStack::PopLayer(layer));
}

TEST(FileStackDeath, AfterShutdownEveryCallFailsAndLeavesTheErrorCode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit status, so every condition is folded into ok. IsDirectory
  // comes first to use the stack before Shutdown; 1234 and 0x5 are markers that the refused Open
  // must leave alone.
  EXPECT_EXIT(
      {
        bool ok;
        {  // the folder goes before _Exit skips every destructor
          TestSupport::ScopedDataRoot root;
          File::IsDirectory("C:\\");
          FileStack::Shutdown();
          ErrorContext::SetLastError(1234);
          FileHandle* h = reinterpret_cast<FileHandle*>(0x5);
          const bool opened = File::Open("C:\\x", kFileWrite | kFileCreate, &h);
          ok = !opened && h == reinterpret_cast<FileHandle*>(0x5) && ErrorContext::GetLastError() == 1234 &&
               File::GetPathType("C:\\") == 0 && File::GetInfoPointer(nullptr)->size == -1 &&
               FileStack::Top() == nullptr;
        }
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(FileStackThreads, ConcurrentFirstCallsBuildTheStackOnce) {
  // This style starts the test program afresh for the child, so the threads' calls really are the
  // first, whatever ran before in the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool ok;
        {  // the folder goes before _Exit skips every destructor
          TestSupport::ScopedDataRoot root;
          std::atomic<bool> go{false};
          std::atomic<int> good{0};
          std::vector<std::thread> threads;
          for (int i = 0; i < 8; ++i) {
            // Each thread spins until go is set, so that all eight reach the unbuilt stack at
            // nearly the same moment.
            threads.emplace_back([&] {
              while (!go.load()) {
              }
              if (File::GetPathType("C:\\") == kPathDirectory) good.fetch_add(1);
            });
          }
          go = true;
          for (auto& t : threads) t.join();
          FileStackLayer* top = FileStack::Top();
          ok = good.load() == 8 && top->identity == &FileStack::FileStack_Win32 &&
               top->below->identity == &FileStack::FileStack_Null && top->below->below == nullptr;
        }
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
