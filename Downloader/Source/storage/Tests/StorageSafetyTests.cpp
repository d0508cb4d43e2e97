// Paths that would leave the download folder, failures of every file
// operation Open makes, and a download beyond 4 GiB.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "Corvane/Sys/ErrorContext.h"
#include "TestSupport/FileLayers/FileLayers.h"
#include "storage/Tests/StorageFixture.h"

using namespace StorageTest;

namespace {

// Runs Storage on real host files and checks what is left on disk when a path is refused, when a
// file operation fails, and when ranges cross files or limits. The confinement and open fault
// tests are driven by tables; the latter lay out the same mixed folder again for each failing call
// and compare it with what Lay put there. The remaining tests open small preallocated files and
// install a fault or counting layer after the open, so that the calls of the open are neither
// failed nor counted.
struct ConfinementCase {
  const char* name;
  std::vector<ResponseFileEntry> files;
  // The path exactly as it was given to Open, since the log line repeats it unchanged.
  std::string refused;
};

class StorageConfinement : public StorageFixture, public ::testing::WithParamInterface<ConfinementCase> {};

TEST_P(StorageConfinement, RefusedWithoutTouchingAnything) {
  const ConfinementCase& c = GetParam();
  Put("a.bin", "ABCDE");  // would be moved to its ".part" name by an open
  fs::create_directories(root_.Host("other"));
  // Taken over the whole data root and not just the download folder, because the refused paths
  // point outside it.
  const auto before = RootListing();
  Storage storage;
  storage.SetDownloadRoot("C:\\dl");
  EXPECT_FALSE(storage.Open(c.files, true, false));
  EXPECT_EQ(InitLog(), std::vector<std::string>{"Failed, path leaves the download folder:" + c.refused});
  EXPECT_EQ(RootListing(), before);
  // Closing after a refused open must not create, rename or append anything either.
  storage.Close();
  EXPECT_EQ(RootListing(), before);
}

std::vector<ResponseFileEntry> WithGood(const std::string& bad) { return {{"C:\\dl\\a.bin", 8}, {bad, 4}}; }

// Dot and TrailingDotDot would resolve to places inside the root or to the root itself and are
// refused all the same, since the component alone decides. SiblingSharingThePrefix has "C:\dl" as
// a plain text prefix, so the comparison has to end at a separator. BadFirst shows that the order
// of the files does not matter.
INSTANTIATE_TEST_SUITE_P(
    Paths, StorageConfinement,
    ::testing::Values(ConfinementCase{"DotDot", WithGood("C:\\dl\\..\\outside.bin"), "C:\\dl\\..\\outside.bin"},
                      ConfinementCase{"Dot", WithGood("C:\\dl\\.\\b.bin"), "C:\\dl\\.\\b.bin"},
                      ConfinementCase{"DotDotDeep", WithGood("C:\\dl\\x\\..\\..\\b.bin"), "C:\\dl\\x\\..\\..\\b.bin"},
                      ConfinementCase{"DotDotWithSlashes", WithGood("C:/dl/../b.bin"), "C:/dl/../b.bin"},
                      ConfinementCase{"TrailingDotDot", WithGood("C:\\dl\\x\\.."), "C:\\dl\\x\\.."},
                      ConfinementCase{"RelativeDotDot", WithGood("..\\b.bin"), "..\\b.bin"},
                      ConfinementCase{"OutsideTheRoot", WithGood("C:\\other\\b.bin"), "C:\\other\\b.bin"},
                      ConfinementCase{"SiblingSharingThePrefix", WithGood("C:\\dlx\\b.bin"), "C:\\dlx\\b.bin"},
                      ConfinementCase{"OtherDrive", WithGood("Z:\\tmp\\b.bin"), "Z:\\tmp\\b.bin"},
                      ConfinementCase{
                          "BadFirst", {{"C:\\dl\\..\\b.bin", 4}, {"C:\\dl\\a.bin", 8}}, "C:\\dl\\..\\b.bin"}),
    [](const ::testing::TestParamInfo<ConfinementCase>& info) { return std::string(info.param.name); });

using StorageRoot = StorageFixture;

TEST_F(StorageRoot, InsideTheRootWhateverTheCaseAndSeparators) {
  Storage storage;
  // Differs from the paths below in case and ends in a separator; neither may make a file inside
  // the folder look foreign.
  storage.SetDownloadRoot("c:\\DL\\");
  ASSERT_TRUE(
      storage.Open({{"C:\\dl\\a.bin", 4}, {"C:/dl/sub/b.bin", 4}, {"C:\\Dl\\sub\\x.hidden_file__", 4}}, true, false));
  EXPECT_TRUE(InitLog().empty());
  EXPECT_EQ(SizeOf("a.bin.part"), 4);
  EXPECT_EQ(SizeOf("sub/b.bin.part"), 4);
}

TEST_F(StorageRoot, DotComponentsRefusedWithoutARoot) {
  Storage storage;
  EXPECT_FALSE(storage.Open({{"C:\\dl\\..\\b.bin", 4}}, true, false));
  EXPECT_EQ(InitLog(), std::vector<std::string>{"Failed, path leaves the download folder:C:\\dl\\..\\b.bin"});
  // C:\dl\..\b.bin would resolve to the root of the drive, so that is where a file would have
  // appeared.
  EXPECT_FALSE(fs::exists(root_.Host("b.bin.part")));
}

// --- Every failure of Open -----------------------------------------------------------------------

struct FaultOp {
  const char* name;
  uint32_t operation;
  uint32_t code;
  std::vector<std::string> lines;  // what a failed open may log
};

class StorageOpenFaults : public ::testing::TestWithParam<FaultOp> {};

// All files are opened with length 16. kDataC has just 8 bytes, which makes c.bin a file under its
// final name that is too short.
const std::string kComplete = Pattern(16, 11);
const std::string kDataA = Pattern(16, 12);
const std::string kDataC = Pattern(8, 13);
const std::string kDataD = Pattern(16, 14);

// Five files in mixed states: a resume block on the first, a complete one
// with a stale ".part", a short final file, a final file beside a longer
// ".part", and a missing one in a new folder.
void Lay(const StorageFolder& f) {
  std::string block = Pattern(30, 15);
  // The trailer for the 30 bytes above, low byte first, written out by hand. a.bin.part thus has
  // 16 + 38 = 54 bytes, and open must bring it back to 16.
  block += std::string("ATEM") + std::string("\xe2\xff\xff\xff", 4);  // -30
  f.Put("a.bin.part", kDataA + block);
  f.Put("b.bin", kComplete);
  f.Put("b.bin.part", "stale");
  f.Put("c.bin", kDataC);
  f.Put("d.bin", "short");
  f.Put("d.bin.part", kDataD + "past its length");
  // Takes the last character, the slash, off the folder's path to make a neighbour whose name
  // begins with the same letters.
  fs::create_directories(f.Host("").substr(0, f.Host("").size() - 1) + "-sibling");
  f.Put("../outside.txt", "stays");
}

std::map<std::string, int64_t> Outside(const StorageFolder& f) {
  std::map<std::string, int64_t> out;
  for (const auto& [name, size] : f.RootListing()) {
    // Matches "dl" itself and names starting with "dl/"; testing for "dl" alone as a prefix would
    // also drop "dl-sibling", which has to be watched.
    if (name != "dl" && name.rfind("dl/", 0) != 0) out[name] = size;
  }
  return out;
}

// Whichever name the file has now (there is only one).
std::string Either(const StorageFolder& f, const std::string& name) {
  // A failure can strike before or after a rename, so the data may be under either name; ".part"
  // is looked at first.
  return f.Exists(name + ".part") ? f.Get(name + ".part") : f.Get(name);
}

TEST_P(StorageOpenFaults, EveryNthFailureLosesNothing) {
  const FaultOp& op = GetParam();
  const FileList files = {{"a.bin", 16}, {"b.bin", 16}, {"c.bin", 16}, {"d.bin", 16}, {"sub/e.bin", 16}};
  uint32_t fired = 0;
  // Round n fails the n-th call of the operation. If Open makes three such calls, rounds 1 to 3
  // inject a failure, and round 4 injects none, must open cleanly and ends the loop. The number of
  // calls therefore need not be known here.
  for (uint32_t n = 1;; ++n) {
    SCOPED_TRACE("failing call " + std::to_string(n));
    // A fresh folder each round, so that what one failure left behind cannot influence the next.
    StorageFolder f;
    Lay(f);
    const auto outside = Outside(f);
    bool opened;
    uint32_t injected;
    {
      // Declared before the fault layer and so destroyed after it: the close runs without injected
      // failures.
      Storage storage;
      TestSupport::FaultFileLayer faults;
      faults.FailNth(op.operation, n, op.code);
      opened = storage.Open(Entries(files), true, false);
      // Has to be read here, while the layer still exists.
      injected = faults.Injected();
    }
    // The n-th call never came, so this was an undisturbed open.
    if (injected == 0) {
      EXPECT_TRUE(opened);
      break;
    }
    ++fired;
    const std::vector<std::string> lines = f.InitLog();
    // A failed open must log exactly one line, with a known text followed by a path in the
    // download folder. An open that succeeds despite the failure must log nothing.
    if (!opened) {
      ASSERT_EQ(lines.size(), 1u);
      bool known = false;
      for (const std::string& prefix : op.lines) {
        known = known || (lines[0].rfind(prefix + "C:\\dl", 0) == 0);
      }
      EXPECT_TRUE(known) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty());
    }
    EXPECT_EQ(Outside(f), outside);
    // The complete file is compared whole and under its final name: no failure may rename or
    // change it, whatever becomes of the stale ".part".
    EXPECT_EQ(f.Get("b.bin"), kComplete);
    // Just the first 16 bytes count, because a failure may leave the resume block still attached.
    EXPECT_EQ(Either(f, "a.bin").substr(0, 16), kDataA);
    // Open may already have stretched the file to its full 16 bytes, so the comparison stops after
    // the 8 that were there.
    EXPECT_EQ(Either(f, "c.bin").substr(0, 8), kDataC);
    // The longer ".part" must win over the short final file, and its surplus may or may not have
    // been cut yet.
    EXPECT_EQ(f.Get("d.bin.part").substr(0, 16), kDataD);
  }
  // Without this the test would pass in round 1 if Open never used the operation at all.
  EXPECT_GT(fired, 0u) << "Open makes no " << op.name << " call";
}

// Each entry lists the log texts that a failure of its operation may lead to. SetEnd has two
// because the length is set both to preallocate a file and to cut back one that is too long.
INSTANTIATE_TEST_SUITE_P(
    Operations, StorageOpenFaults,
    ::testing::Values(FaultOp{"Create",
                              Corvane::kFileOpOpen,
                              Corvane::kErrorOpenFailed,
                              {"Failed, could not open new file:", "Failed, could not open completed file:",
                               "Failed, could not open existing file:", "Failed, could not create file:"}},
                      FaultOp{"CreateDirectory",
                              Corvane::kFileOpCreateDirectory,
                              Corvane::kErrorBadArgument,
                              {"Failed, could not create directory:"}},
                      FaultOp{"Move", Corvane::kFileOpMove, Corvane::kErrorBadArgument, {"Error, could not rename: "}},
                      FaultOp{
                          "Delete", Corvane::kFileOpDelete, Corvane::kErrorBadArgument, {"Error, could not delete: "}},
                      FaultOp{"SetEnd",
                              Corvane::kFileOpSetEndOfFile,
                              Corvane::kErrorNotSupported,
                              {"Failed, could not make the preallocated file:",
                               "Failed, could not cut back existing oversized file:"}}),
    [](const ::testing::TestParamInfo<FaultOp>& info) { return std::string(info.param.name); });

TEST(StorageOpenWrites, OpenWritesNoData) {
  StorageFolder f;
  Lay(f);
  Storage storage;
  // Installed after Lay, so that just the calls of Open are counted.
  TestSupport::CountingFileLayer counts;
  ASSERT_TRUE(storage.Open(Entries({{"a.bin", 16}, {"b.bin", 16}, {"c.bin", 16}, {"d.bin", 16}, {"sub/e.bin", 16}}),
                           true, false));
  // Both forms of writing are counted. Preallocating must work by setting the length, without
  // writing zeros.
  EXPECT_EQ(counts.Calls(Corvane::kFileOpWrite) + counts.Calls(Corvane::kFileOpWriteAt), 0u);
}

// --- Reads, writes and their failures ------------------------------------------------------------

using StorageIo = StorageFixture;

TEST_F(StorageIo, RangesOutsideTheByteSpaceGiveNoSlice) {
  Storage storage;
  ASSERT_TRUE(storage.Open(Entries({{"a.bin", 10}, {"b.bin", 20}, {"c.bin", 30}}), true, false));
  struct Range {
    int64_t offset, length;
    size_t slices;
  };
  // The files cover 0-10, 10-30 and 30-60. INT64_MAX - 2 with length INT64_MAX would overflow if
  // offset and length were simply added. {55, 10} is clipped to its 5 existing bytes, {9, 2} takes
  // one byte from each of two files, and {30, 30} is exactly the third file and must not add an
  // empty slice of the second.
  for (const Range& r : {Range{-1, 5, 0}, Range{3, 0, 0}, Range{3, -4, 0}, Range{60, 5, 0}, Range{INT64_MAX, 1, 0},
                         Range{INT64_MAX - 2, INT64_MAX, 0}, Range{55, 10, 1}, Range{0, INT64_MAX, 3}, Range{0, 60, 3},
                         Range{9, 2, 2}, Range{30, 30, 1}}) {
    const auto slices = storage.GetSlices(r.offset, r.length);
    EXPECT_EQ(slices.size(), r.slices) << r.offset << " " << r.length;
    uint64_t total = 0;
    for (const auto& s : slices) total += s.end - s.begin;
    // Ranges without slices are left out, because the formula gives a negative number for some of
    // them.
    if (r.slices) {
      EXPECT_EQ(total, static_cast<uint64_t>(std::min<int64_t>(r.length, 60 - r.offset)));
    }
  }
  // Unlike GetSlices this does not clip: 5 of the 10 bytes lie past the end, so the answer is
  // false.
  EXPECT_FALSE(storage.IsRangeOnDisk(55, 10));
  EXPECT_TRUE(storage.IsRangeOnDisk(0, 60));
  EXPECT_FALSE(storage.IsRangeOnDisk(-1, 2));
}

TEST_F(StorageIo, WriteOutsideTheByteSpaceIsRefusedWhole) {
  Storage storage;
  ASSERT_TRUE(storage.Open(Entries({{"a.bin", 10}}), true, false));
  // Bytes 8 and 9 would fit, but the zeros checked below show that not even those are written.
  EXPECT_FALSE(storage.Write(8, "abcd", 4));
  EXPECT_EQ(storage.GetLastWriteError(), Corvane::kErrorBadArgument);
  EXPECT_FALSE(storage.Write(-1, "ab", 2));
  EXPECT_FALSE(storage.Write(0, "ab", -2));
  EXPECT_EQ(Get("a.bin.part"), std::string(10, '\0'));
  // An empty write at the very end, offset 10 of 10, still lies inside the byte space.
  EXPECT_TRUE(storage.Write(10, "", 0));
}

TEST_F(StorageIo, ShortAndFailedReads) {
  Storage storage;
  ASSERT_TRUE(storage.Open(Entries({{"a.bin", 10}, {"b.bin", 10}}), true, false));
  const std::string data = Pattern(20, 4);
  ASSERT_TRUE(storage.Write(0, data.data(), 20));
  std::string out(20, 'x');
  {
    TestSupport::FaultFileLayer faults;
    faults.LimitReads(3);
    // Bytes 5 to 14 are 5 in each file, and each read stops after 3, so 6 are delivered.
    EXPECT_EQ(storage.ReadInto(5, out.data(), 10, 0), 6);  // 3 of each file's 5
    // Each slice goes to its own place in the result: the 2 missing bytes of a.bin stay zero and
    // do not pull the bytes of b.bin forward.
    const std::vector<uint8_t> read = storage.Read(5, 10, 0);
    EXPECT_EQ(std::string(read.begin(), read.end()),
              data.substr(5, 3) + std::string(2, '\0') + data.substr(10, 3) + std::string(2, '\0'));
  }
  {
    TestSupport::FaultFileLayer faults;
    faults.FailNthRead(2);
    // The first read did deliver 5 bytes, but a later failure turns the whole answer into -1.
    EXPECT_EQ(storage.ReadInto(5, out.data(), 10, 0), -1);
    faults.FailNthRead(1);
    const std::vector<uint8_t> read = storage.Read(5, 10, 0);
    // Read goes on after a failed slice: the first 5 bytes stay zero and those of b.bin still
    // arrive.
    EXPECT_EQ(std::string(read.begin(), read.end()), std::string(5, '\0') + data.substr(10, 5));
  }
  EXPECT_EQ(storage.ReadInto(0, out.data(), 20, 0), 20);
  EXPECT_EQ(out, data);
}

TEST_F(StorageIo, FailedWriteAndFailedReopenKeepTheCoreError) {
  Put("b.bin", "0123456789");
  Storage storage;
  ASSERT_TRUE(storage.Open(Entries({{"a.bin", 10}, {"b.bin", 10}}), true, false));
  {
    TestSupport::FaultFileLayer faults;
    faults.FailNthWrite(1);
    EXPECT_FALSE(storage.Write(0, "abc", 3));
    EXPECT_EQ(storage.GetLastWriteError(), Corvane::kErrorWriteFailed);
  }
  {
    // b.bin is complete and open read only: the write reopens it first.
    TestSupport::FaultFileLayer faults;
    faults.FailNth(Corvane::kFileOpOpen, 1, Corvane::kErrorOpenFailed);
    // Offset 12 is position 2 of b.bin. The layer is installed after Open, so the first open it
    // sees is the reopen for writing.
    EXPECT_FALSE(storage.Write(12, "abc", 3));
    EXPECT_EQ(storage.GetLastWriteError(), Corvane::kErrorOpenFailed);
  }
  // The failed reopen must not leave the file unusable: the same write works once the fault is
  // gone.
  EXPECT_TRUE(storage.Write(12, "abc", 3));
  EXPECT_EQ(Get("b.bin"), "01abc56789");
}

TEST_F(StorageIo, FindOffsetMapsAPositionOfOneFile) {
  Storage storage;
  ASSERT_TRUE(storage.Open(Entries({{"a.bin", 10}, {"x.hidden_file__", 5}, {"b.bin", 10}}), true, false));
  // Handles are compared with those in the records, so the test takes the real one from there.
  Corvane::FileHandle* b = storage.Records().at(Win("b.bin")).handle;
  int64_t at = -1;
  ASSERT_TRUE(storage.FindOffset(b, 3, &at));
  // b.bin starts at 10 + 5 = 15 since the hidden file keeps its place, and 15 + 3 = 18.
  EXPECT_EQ(at, 18);
  // Valid positions are 0 to 9; 10 is one past the last byte.
  EXPECT_FALSE(storage.FindOffset(b, 10, &at));
  EXPECT_FALSE(storage.FindOffset(b, -1, &at));
  // The hidden file's record has no handle, so a null handle must not be taken for a match with
  // it.
  EXPECT_FALSE(storage.FindOffset(nullptr, 0, &at));
}

TEST_F(StorageIo, FlushAllFlushesOnlyWrittenFiles) {
  Storage storage;
  ASSERT_TRUE(storage.Open(Entries({{"a.bin", 10}, {"b.bin", 10}, {"c.bin", 10}}), true, false));
  TestSupport::CountingFileLayer counts;
  storage.FlushAll();
  EXPECT_EQ(counts.Calls(Corvane::kFileOpFlush), 0u);
  // Byte 9 is the last of a.bin and byte 10 the first of b.bin, so two files become dirty and
  // c.bin does not.
  ASSERT_TRUE(storage.Write(9, "ab", 2));
  storage.FlushAll();
  EXPECT_EQ(counts.Calls(Corvane::kFileOpFlush), 2u);
  storage.FlushAll();
  // The count stays at 2 because the flush before cleared the dirty marks.
  EXPECT_EQ(counts.Calls(Corvane::kFileOpFlush), 2u);
}

TEST_F(StorageIo, FinalizeAnswersWhetherEveryMoveAndReopenWorked) {
  {
    Storage storage;
    ASSERT_TRUE(storage.Open(Entries({{"a.bin", 4}, {"b.bin", 4}}), true, false));
    ASSERT_TRUE(storage.Write(0, "abcdefgh", 8));
    TestSupport::FaultFileLayer faults;
    // The second move is that of b.bin; a.bin has its final name by then.
    faults.FailNth(Corvane::kFileOpMove, 2, Corvane::kErrorBadArgument);
    EXPECT_FALSE(storage.Finalize());
    // The file that kept its ".part" name is still read through it.
    EXPECT_TRUE(storage.Records().at(Win("b.bin")).part);
    const std::vector<uint8_t> back = storage.Read(0, 8, 0);
    EXPECT_EQ(std::string(back.begin(), back.end()), "abcdefgh");
  }
  // Checked after the storage is closed: the move that worked stays in place, and the close does
  // not try the other again.
  EXPECT_EQ(DownloadListing(), (std::map<std::string, int64_t>{{"a.bin", 4}, {"b.bin.part", 4}}));
  {
    Storage storage;
    ASSERT_TRUE(storage.Open(Entries({{"a.bin", 4}, {"b.bin", 4}}), true, false));
    TestSupport::FaultFileLayer faults;
    // Counts from here, after Open, so the first open that fails is a reopen made by Finalize.
    faults.FailNth(Corvane::kFileOpOpen, 1, Corvane::kErrorOpenFailed);
    EXPECT_FALSE(storage.Finalize());
  }
}

// --- Beyond 4 GiB --------------------------------------------------------------------------------

TEST_F(StorageIo, FiveGibibytesOverTwoFilesPreallocatedSparse) {
  // 4,295,067,296 bytes, so that 2^32 lies inside the first file and the boundary between the
  // files beyond it.
  constexpr int64_t kFirst = (int64_t{1} << 32) + 100000;
  constexpr int64_t kTotal = (int64_t{5} << 30) + 3;
  Storage storage;
  ASSERT_TRUE(storage.Open(Entries({{"big/a.bin", kFirst}, {"big/b.bin", kTotal - kFirst}}), true, false));
  EXPECT_EQ(storage.GetTotalLength(), static_cast<uint64_t>(kTotal));
  EXPECT_EQ(SizeOf("big/a.bin.part"), kFirst);
  EXPECT_EQ(SizeOf("big/b.bin.part"), kTotal - kFirst);

  // Across 2^32 inside the first file, across the files' boundary, inside
  // the second file, and the last block.
  const int64_t offsets[] = {(int64_t{1} << 32) - 8192, kFirst - 8192, kFirst + 16384, kTotal - 16384};
  // All blocks are written before the first is read back, so an offset cut to 32 bits could not go
  // unnoticed by a block overwriting another one. Block i uses seed 100 + i, which the checks
  // below rely on.
  for (size_t i = 0; i < std::size(offsets); ++i) {
    const std::string block = Pattern(16384, static_cast<uint32_t>(100 + i));
    ASSERT_TRUE(storage.Write(offsets[i], block.data(), 16384)) << offsets[i];
  }
  for (size_t i = 0; i < std::size(offsets); ++i) {
    const std::string block = Pattern(16384, static_cast<uint32_t>(100 + i));
    std::string into(16384, 'x');
    ASSERT_EQ(storage.ReadInto(offsets[i], into.data(), 16384, 0), 16384);
    EXPECT_TRUE(into == block) << offsets[i];
  }
  // Asks for 16 bytes where 3 are left: the result keeps its full size and the other 13 are zero.
  const std::vector<uint8_t> tail = storage.Read(kTotal - 3, 16, 0);
  ASSERT_EQ(tail.size(), 16u);
  // The last block starts 16384 bytes before the end, so the final 3 bytes are its bytes from
  // 16381 on.
  EXPECT_TRUE(std::string(tail.begin(), tail.begin() + 3) == Pattern(16384, 103).substr(16381));
  EXPECT_EQ(std::string(tail.begin() + 3, tail.end()), std::string(13, '\0'));

  // On the host: the block across the boundary is split between the files.
  auto hostRead = [&](const std::string& name, int64_t at, size_t n) {
    std::string out(n, '\0');
    const int fd = open(Host(name).c_str(), O_RDONLY);
    // Reads through a descriptor of its own and past Storage, so an error made alike in writing
    // and reading would show.
    EXPECT_EQ(pread(fd, out.data(), n, at), static_cast<ssize_t>(n));
    close(fd);
    return out;
  };
  const std::string across = Pattern(16384, 101);
  // The block starts 8192 bytes before the end of a.bin, which puts one half in each file.
  EXPECT_TRUE(hostRead("big/a.bin.part", kFirst - 8192, 8192) == across.substr(0, 8192));
  EXPECT_TRUE(hostRead("big/b.bin.part", 0, 8192) == across.substr(8192));
  EXPECT_TRUE(hostRead("big/a.bin.part", (int64_t{1} << 32) - 8192, 16384) == Pattern(16384, 100));
  // Offsets on the host count from the start of b.bin, so the length of the first file is taken
  // off.
  EXPECT_TRUE(hostRead("big/b.bin.part", kTotal - kFirst - 16384, 16384) == Pattern(16384, 103));

  // Sparse: far less than the length is allocated.
  struct stat a {
  }, b{};
  ASSERT_EQ(stat(Host("big/a.bin.part").c_str(), &a), 0);
  ASSERT_EQ(stat(Host("big/b.bin.part").c_str(), &b), 0);
  // st_blocks counts units of 512 bytes. Four blocks of 16 KiB were written, 64 KiB in all, so 16
  // MiB leaves ample room for the file system's own rounding.
  EXPECT_LT((a.st_blocks + b.st_blocks) * 512, int64_t{16} << 20);
}

}  // namespace
