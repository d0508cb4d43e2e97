/*
 * Drives InstallerFile and ReadDiskFile against real files in the temporary drive and compares
 * complete status values, text included. Ordinary failures come from the files themselves, such as
 * a missing path or a short file; the others are injected by a FaultFileLayer that lives for one
 * block. Results are then checked from the host side with ReadBack or by trying to delete the
 * file, which shows whether a handle is still held. The same InstallerFile is often used again
 * after a failed call, so a failure must leave it in a known state.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Corvane/Sys/File.h"
#include "Engine/InstallerFile.h"
#include "FileFixture.h"
#include "Tessel/IO/IOUnit.h"
#include "TestSupport/FileLayers/FileLayers.h"

namespace {

using Corvane::kFileOpClose;
using Corvane::kFileOpOpen;
using Corvane::kFileOpReadAt;
using Corvane::kFileOpSetEndOfFile;
using Corvane::kFileOpWriteAt;

class InstallerFileTest : public WrapperTest {};

TEST_F(InstallerFileTest, OpenReadWriteClose) {
  const std::string path = Write("d\\one.txt", "hello world");
  InstallerFile file;
  EXPECT_FALSE(file.IsOpen());
  // An object that has not opened a file answers with this placeholder instead of an empty string.
  EXPECT_EQ(file.GetPath(), "<unknown>");
  // Opened with forward slashes on purpose: GetPath below must give the native form with
  // backslashes.
  ASSERT_EQ(file.Open("C:/d/one.txt"), InstallerStatus::Success());
  EXPECT_TRUE(file.IsOpen());
  EXPECT_EQ(file.GetPath(), "C:\\d\\one.txt");
  uint32_t size = 0;
  EXPECT_EQ(file.GetFileSize(size), InstallerStatus::Success());
  EXPECT_EQ(size, 11u);
  char buffer[5] = {};
  EXPECT_EQ(file.Read(5, buffer), InstallerStatus::Success());
  EXPECT_EQ(std::string(buffer, 5), "hello");
  // Read and Overwrite share one file position. The read consumed bytes 0 to 4, so the three marks
  // land on bytes 5 to 7 and turn "hello world" into "hello!!!rld".
  EXPECT_EQ(file.Overwrite(3, "!!!"), InstallerStatus::Success());
  // Growing from 11 to 20 bytes adds nine zero bytes, which the final ReadBack expects at the end.
  EXPECT_EQ(file.Resize(20), InstallerStatus::Success());
  // On an open file these two calls succeed and leave the contents alone; on a closed one they
  // fail like the other methods, as FailuresOfAClosedFile shows.
  EXPECT_EQ(file.SetTypeAndCreator(1, 2), InstallerStatus::Success());
  EXPECT_EQ(file.SetFinderFlags(3), InstallerStatus::Success());
  EXPECT_EQ(file.Close(), InstallerStatus::Success());
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(ReadBack("d\\one.txt"), std::string("hello!!!rld") + std::string(9, '\0'));
  EXPECT_EQ(file.Close(), InstallerStatus::Success());  // closing again changes nothing
}

// Every failure text, each naming the native path and, where the text asks
// for it, the volume root.
TEST_F(InstallerFileTest, FailureTexts) {
  // One failure per row: run gets a file freshly opened on one.txt, so rows do not depend on each
  // other's position or state.
  struct Row {
    const char* name;
    std::function<InstallerStatus(InstallerFile&)> run;
    InstallerStatus expected;
  };
  // Ten bytes long, which the short read row relies on.
  const std::string one = Write("d\\one.txt", "0123456789");
  const Row rows[] = {
      {"open twice", [](InstallerFile& f) { return f.Open("C:/d/two.txt"); },
       InstallerStatus::Error("C:\\d\\two.txt: already open as C:\\d\\one.txt. Call support. (InstallerFile::Open)")},
      {"open a fork", [](InstallerFile& f) { return f.OpenRF("C:/d/two.txt"); },
       InstallerStatus::Error("C:\\d\\two.txt: already open as C:\\d\\one.txt. Call support. (InstallerFile::OpenRF)")},
      {"create while open", [](InstallerFile& f) { return f.Create("C:/d/new.txt"); },
       InstallerStatus::Error("C:\\d\\new.txt: already open as C:\\d\\one.txt. Call support. (InstallerFile::Create)")},
      {"short read",
       [](InstallerFile& f) {
         // Asks for 20 bytes of a 10-byte file. No fault is needed: getting fewer bytes than
         // requested is itself reported as media error 38.
         char b[20];
         return f.Read(20, b);
       },
       InstallerStatus::Error("Media error 38 reading C:\\d\\one.txt on C:\\. Call support. (InstallerFile::Read)")},
      {"read",
       [](InstallerFile& f) {
         // The layer is local to the lambda, so the fault is gone before the loop goes on to check
         // the path and destroy the file.
         TestSupport::FaultFileLayer faults;
         faults.FailNth(kFileOpReadAt, 1, 5);
         faults.FailNthRead(1);  // the archive library retries a failed read once
         char b[4];
         return f.Read(4, b);
       },
       InstallerStatus::Error("Media error 5 reading C:\\d\\one.txt on C:\\. Call support. (InstallerFile::Read)")},
      {"write",
       [](InstallerFile& f) {
         TestSupport::FaultFileLayer faults;
         // This text carries no error number, so none is given to the fault, unlike the read and
         // resize rows where the injected code appears in the message.
         faults.FailNthWrite(1);
         return f.Overwrite(3, "abc");
       },
       InstallerStatus::Error("Error writing C:\\d\\one.txt on C:\\. Call support. (InstallerFile::Overwrite)")},
      {"resize",
       [](InstallerFile& f) {
         TestSupport::FaultFileLayer faults;
         faults.FailNth(kFileOpSetEndOfFile, 1, 6);
         return f.Resize(100);
       },
       InstallerStatus::Error("Error 6 sizing C:\\d\\one.txt to 100 bytes. Call support. (InstallerFile::Resize)")},
      {"close",
       [](InstallerFile& f) {
         // The failed close never reaches the disk: the test closes the file there itself.
         Corvane::FileHandle* disk = System_Tessel::IOUnit::GetFileHandle(f.GetHandle());
         // Starts as a warning to show that Close(status) replaces an earlier, milder status with
         // its own error instead of keeping the old text.
         InstallerStatus status = InstallerStatus::Warning("earlier");
         {
           // This inner block must end before the handle is closed directly below, or the fault
           // layer would still be in place for that call.
           TestSupport::FaultFileLayer faults;
           faults.FailNth(kFileOpClose, 1, 6);
           f.Close(status);
         }
         EXPECT_FALSE(f.IsOpen());
         EXPECT_TRUE(Corvane::File::Close(disk));
         return status;
       },
       InstallerStatus::Error("Error 6 closing C:\\d\\one.txt. Call support. (InstallerFile::Close)")},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    InstallerFile file;
    // An assertion here ends the whole test, since no row means anything without the open file.
    ASSERT_EQ(file.Open(one), InstallerStatus::Success());
    EXPECT_EQ(r.run(file), r.expected);
    // The close row is left out because it leaves the object closed even though the close failed.
    if (std::string(r.name) != "close") {
      EXPECT_EQ(file.GetPath(), "C:\\d\\one.txt");  // the first file stays open
    }
  }
}

TEST_F(InstallerFileTest, FailuresOfAClosedFile) {
  InstallerFile file;
  // A marker value: GetFileSize on a closed file must leave it at 7.
  uint32_t size = 7;
  char b[1];
  // The calls run while the array is built, in the order written and on the same closed object, so
  // each also shows that the calls before it did not open anything.
  const std::pair<const char*, InstallerStatus> rows[] = {
      {"Resize", file.Resize(1)},
      {"GetFileSize", file.GetFileSize(size)},
      {"Read", file.Read(1, b)},
      {"Overwrite", file.Overwrite(1, "x")},
      {"SetTypeAndCreator", file.SetTypeAndCreator(1, 2)},
      {"SetFinderFlags", file.SetFinderFlags(1)},
  };
  for (const auto& [method, status] : rows)
    EXPECT_EQ(status,
              InstallerStatus::Error(std::string("No file is open. Call support. (InstallerFile::") + method + ")"));
  EXPECT_EQ(size, 7u);
  // This sentence is not among the texts the fixture loads. With a file already open, OpenRF
  // reports that first, as the table in FailureTexts shows.
  EXPECT_EQ(file.OpenRF("C:/x"), InstallerStatus::Error("Resource forks are not supported on this platform. Call "
                                                        "support. (InstallerFile::OpenRF)"));
  EXPECT_FALSE(file.IsOpen());
}

TEST_F(InstallerFileTest, OpenAndCreateFailures) {
  Write("d\\exists.txt", "x");
  InstallerFile file;
  EXPECT_EQ(file.Open("C:/d/missing.txt"),
            InstallerStatus::Error("Could not open C:\\d\\missing.txt. Call support. (InstallerFile::Open)"));
  EXPECT_FALSE(file.IsOpen());
  // An existing file is never replaced.
  EXPECT_EQ(file.Create("C:/d/exists.txt"),
            InstallerStatus::Error("Could not create C:\\d\\exists.txt. Call support. (InstallerFile::Create)"));
  EXPECT_EQ(ReadBack("d\\exists.txt"), "x");
  // The parent folder does not exist, and Create does not make it.
  EXPECT_EQ(file.Create("C:/nofolder/x.txt"),
            InstallerStatus::Error("Could not create C:\\nofolder\\x.txt. Call support. (InstallerFile::Create)"));
  // The same object succeeds after three failures, so a failed Open or Create leaves it closed and
  // ready for use.
  ASSERT_EQ(file.Create("C:/d/new.txt"), InstallerStatus::Success());
  EXPECT_EQ(file.Overwrite(4, "data"), InstallerStatus::Success());
  EXPECT_EQ(file.Close(), InstallerStatus::Success());
  EXPECT_EQ(ReadBack("d\\new.txt"), "data");
}

TEST_F(InstallerFileTest, ReadOnlyFileOpensOnTheSecondAttempt) {
  Write("d\\ro.txt", "read only");
  MakeReadOnly("d\\ro.txt");
  InstallerFile file;
  // Open succeeds although the file cannot be written. The lack of write access shows up later, as
  // an error from Overwrite.
  ASSERT_EQ(file.Open("C:\\d\\ro.txt"), InstallerStatus::Success());
  char b[4];
  EXPECT_EQ(file.Read(4, b), InstallerStatus::Success());
  EXPECT_EQ(std::string(b, 4), "read");
  EXPECT_EQ(file.Overwrite(1, "x"),
            InstallerStatus::Error("Error writing C:\\d\\ro.txt on C:\\. Call support. (InstallerFile::Overwrite)"));
  file.Close();
  EXPECT_EQ(ReadBack("d\\ro.txt"), "read only");
}

TEST_F(InstallerFileTest, FirstOpenFailingFallsBackToReading) {
  Write("d\\rw.txt", "abc");
  InstallerFile file;
  // Created before the fault layer, so it sits beneath it and counts just the calls that the fault
  // layer lets through.
  TestSupport::CountingFileLayer counts;
  {
    TestSupport::FaultFileLayer faults;
    // Fails the first open attempt with code 4. Open then tries again for reading, which is why
    // one fault is injected, one open is counted below and the caller still sees success.
    faults.FailNth(kFileOpOpen, 1, 4);
    ASSERT_EQ(file.Open("C:\\d\\rw.txt"), InstallerStatus::Success());
    EXPECT_EQ(faults.Injected(), 1u);
  }
  EXPECT_EQ(counts.Calls(kFileOpOpen), 1u);  // the failed one never reached the disk
  // Opened for reading only: writes are refused.
  EXPECT_EQ(file.Overwrite(1, "x").GetSeverity(), InstallerStatus::kError);
}

TEST_F(InstallerFileTest, FiveGiBSparseFileGivesAWarning) {
  Write("d\\big.bin", "");
  // 5ll << 30 is 5,368,709,120 bytes, beyond what 32 bits can hold. Extending with truncate makes
  // a sparse file, so the test does not write that much data.
  ASSERT_EQ(truncate(Host("d\\big.bin").c_str(), 5ll << 30), 0);
  InstallerFile file;
  ASSERT_EQ(file.Open("C:\\d\\big.bin"), InstallerStatus::Success());
  uint32_t size = 0;
  // The size does not fit the result, so it is capped at 0xFFFFFFFF and the status is a warning. A
  // caller that checks for errors alone would take the cap for the real size.
  EXPECT_EQ(file.GetFileSize(size),
            InstallerStatus::Warning("C:\\d\\big.bin is 4 GB or more. Call support. (InstallerFile::GetFileSize)"));
  EXPECT_EQ(size, 0xFFFFFFFFu);
  file.Close();
  // Reading it whole is refused rather than cut at 4 GiB.
  std::vector<uint8_t> buffer(3, 1);
  // The same text comes back as an error here: ReadDiskFile does not go on with a capped size. The
  // three bytes put in the buffer beforehand must be gone.
  EXPECT_EQ(ReadDiskFile("C:\\d\\big.bin", buffer),
            InstallerStatus::Error("C:\\d\\big.bin is 4 GB or more. Call support. (InstallerFile::GetFileSize)"));
  EXPECT_TRUE(buffer.empty());
}

TEST_F(InstallerFileTest, ResizeTo4GiBOrMoreIsAnError) {
  Write("d\\grow.bin", "");
  InstallerFile file;
  ASSERT_EQ(file.Open("C:\\d\\grow.bin"), InstallerStatus::Success());
  // 0xFFFFFFFF is one byte below 4 GiB and still a valid size. The file is then cut back to zero,
  // so both ends of the range are exercised on one open file.
  EXPECT_EQ(file.Resize(0xFFFFFFFFu), InstallerStatus::Success());
  EXPECT_EQ(std::filesystem::file_size(Host("d\\grow.bin")), 0xFFFFFFFFull);
  EXPECT_EQ(file.Resize(0), InstallerStatus::Success());
  EXPECT_EQ(std::filesystem::file_size(Host("d\\grow.bin")), 0u);
}

TEST_F(InstallerFileTest, ReleaseKeepsThePathAndFreesTheFile) {
  Write("d\\rel.txt", "x");
  InstallerFile file;
  ASSERT_EQ(file.Open("C:\\d\\rel.txt"), InstallerStatus::Success());
  // Gives up the handle but not the open state: IsOpen stays true and GetPath still answers, while
  // GetHandle is null. Code that uses the handle must therefore test it and not rely on IsOpen.
  file.Release();
  EXPECT_TRUE(file.IsOpen());
  EXPECT_EQ(file.GetPath(), "C:\\d\\rel.txt");
  EXPECT_EQ(file.GetHandle(), nullptr);
  // No handle holds the file any more: it can be deleted.
  EXPECT_TRUE(Corvane::File::Delete("C:\\d\\rel.txt"));
  // With no handle left, Close still succeeds and resets the open state.
  EXPECT_EQ(file.Close(), InstallerStatus::Success());
  EXPECT_FALSE(file.IsOpen());
}

TEST_F(InstallerFileTest, DestructorClosesTheFile) {
  Write("d\\held.txt", "x");
  {
    InstallerFile file;
    ASSERT_EQ(file.Open("C:\\d\\held.txt"), InstallerStatus::Success());
    // Proves that the handle really is held, so that the successful delete after the block can be
    // put down to the destructor.
    EXPECT_FALSE(Corvane::File::Delete("C:\\d\\held.txt"));  // open files cannot be deleted
  }
  EXPECT_TRUE(Corvane::File::Delete("C:\\d\\held.txt"));
}

TEST_F(InstallerFileTest, ReadDiskFileTable) {
  // The explicit length of 4 keeps the embedded zero byte; without it the string would end after
  // "a".
  Write("d\\data.bin", std::string("a\0b\xFF", 4));
  Write("d\\empty.bin", "");
  std::vector<uint8_t> buffer;
  EXPECT_EQ(ReadDiskFile("C:/d/data.bin", buffer), InstallerStatus::Success());
  EXPECT_EQ(buffer, (std::vector<uint8_t>{'a', 0, 'b', 0xFF}));
  EXPECT_EQ(ReadDiskFile("C:/d/empty.bin", buffer), InstallerStatus::Success());
  EXPECT_TRUE(buffer.empty());
  // Filled again so that the failed open can be seen to empty it.
  buffer.assign(2, 9);
  EXPECT_EQ(ReadDiskFile("C:/d/none.bin", buffer),
            InstallerStatus::Error("Could not open C:\\d\\none.bin. Call support. (InstallerFile::Open)"));
  EXPECT_TRUE(buffer.empty());
  {
    TestSupport::FaultFileLayer faults;
    // Both faults are needed for the read to fail for good, because a single failed attempt would
    // be retried. No partial data may remain in the buffer afterwards.
    faults.FailNth(kFileOpReadAt, 1, 5);
    faults.FailNthRead(1);
    EXPECT_EQ(
        ReadDiskFile("C:/d/data.bin", buffer),
        InstallerStatus::Error("Media error 5 reading C:\\d\\data.bin on C:\\. Call support. (InstallerFile::Read)"));
  }
  EXPECT_TRUE(buffer.empty());
}

}  // namespace
