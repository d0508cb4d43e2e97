// The resume block at the end of the download's first file: found and cut off
// at open, appended again at close.

#include <climits>

#include "TestSupport/FileLayers/FileLayers.h"
#include "storage/Tests/StorageFixture.h"

using namespace StorageTest;

namespace {

// Builds resume blocks byte by byte, either lays them on the host disk before an open or hands
// them to a Storage, and then compares the held block and the raw file contents. Trailer makes the
// last 8 bytes and Block puts them behind its data; kData stands for file content and kResume for
// resume data. Where a test covers two runs, the first Storage usually sits in an inner scope,
// because its destructor closes it and so appends the block that the second Storage has to find.
std::string Trailer(uint32_t magic, int32_t v) {
  std::string t(8, '\0');
  // Low byte first: kMetaMagic 0x4D455441 lands on disk as 41 54 45 4D.
  for (int i = 0; i < 4; ++i) t[static_cast<size_t>(i)] = static_cast<char>(magic >> (8 * i));
  // Shifted as unsigned so that a negative length gives its two's complement bytes: -40 becomes d8
  // ff ff ff.
  for (int i = 0; i < 4; ++i) t[static_cast<size_t>(4 + i)] = static_cast<char>(static_cast<uint32_t>(v) >> (8 * i));
  return t;
}

// A block as the piece state hands it over: data followed by the trailer.
std::string Block(const std::string& data) {
  // The length counts the data without the trailer: 40 bytes of data store -40 and give a block of
  // 48 bytes.
  return data + Trailer(Storage::kMetaMagic, -static_cast<int32_t>(data.size()));
}

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

struct TrailerCase {
  const char* name;
  std::string tail;  // appended to 200 bytes of file data
  bool held;
};

class StorageMetaTrailer : public StorageFixture, public ::testing::WithParamInterface<TrailerCase> {};

const std::string kData = Pattern(200, 1);
const std::string kResume = Pattern(40, 2);

TEST_P(StorageMetaTrailer, OnlyAValidBlockIsCutOff) {
  const TrailerCase& c = GetParam();
  // In the Valid case the file has 200 + 40 + 8 = 248 bytes; open takes the last 48 as the block
  // and leaves 200.
  Put("a.bin.part", kData + c.tail);
  Storage storage;
  // Longer than the file, so that nothing but the block could shorten it.
  ASSERT_TRUE(storage.Open(Entries({{"a.bin", 4096}}), false, false));
  if (c.held) {
    EXPECT_EQ(storage.GetMetaBlock(), Bytes(c.tail));
    EXPECT_EQ(Get("a.bin.part"), kData);
    // The recorded size must be the one after the cut, 200 and not 248, or block bytes would count
    // as file data.
    EXPECT_EQ(storage.Records().at(Win("a.bin")).sizeOnDisk, kData.size());
  } else {
    EXPECT_TRUE(storage.GetMetaBlock().empty());
    EXPECT_EQ(Get("a.bin.part"), kData + c.tail);
  }
}

// LongerThanTheFile misses by one: 248 bytes less the trailer leave 240, and the trailer claims
// 241. MostNegativeLength is INT32_MIN, which has no positive counterpart in 32 bits, so it cannot
// simply be negated. TrailerOnly is a valid block with no data, 8 bytes long.
INSTANTIATE_TEST_SUITE_P(
    Trailers, StorageMetaTrailer,
    ::testing::Values(TrailerCase{"NoTrailer", "", false},
                      TrailerCase{"WrongMagic", kResume + Trailer(0x4D455442, -40), false},
                      TrailerCase{"PositiveLength", kResume + Trailer(Storage::kMetaMagic, 40), false},
                      TrailerCase{"MostNegativeLength", kResume + Trailer(Storage::kMetaMagic, INT32_MIN), false},
                      TrailerCase{"LongerThanTheFile", kResume + Trailer(Storage::kMetaMagic, -241), false},
                      TrailerCase{"TrailerOnly", Trailer(Storage::kMetaMagic, 0), true},
                      TrailerCase{"Valid", Block(kResume), true}),
    [](const ::testing::TestParamInfo<TrailerCase>& info) { return std::string(info.param.name); });

using StorageMeta = StorageFixture;

// The upper limit of a valid length: the file has 208 bytes, and the 200 claimed plus the trailer
// use all of them. The size must be 0, not the -1 that SizeOf gives for a missing file.
TEST_F(StorageMeta, BlockSpanningTheWholeFileLeavesItEmpty) {
  Put("a.bin.part", Block(kData));
  Storage storage;
  ASSERT_TRUE(storage.Open(Entries({{"a.bin", 300}}), false, false));
  EXPECT_EQ(storage.GetMetaBlock(), Bytes(Block(kData)));
  EXPECT_EQ(SizeOf("a.bin.part"), 0);
}

TEST_F(StorageMeta, BlockAboveTheCapIsRefusedBeforeAllocating) {
  // A sparse file of 65 MiB whose trailer claims all of it.
  const int64_t size = (65 << 20);
  Put("a.bin.part", "");
  // Growing the file by truncate leaves a hole, so the test writes just the 8 trailer bytes to the
  // disk.
  ASSERT_EQ(truncate(Host("a.bin.part").c_str(), size - 8), 0);
  {
    std::FILE* f = std::fopen(Host("a.bin.part").c_str(), "ab");
    // Magic and length both fit the file, which leaves the 64 MiB cap as the reason to refuse the
    // block.
    const std::string t = Trailer(Storage::kMetaMagic, -static_cast<int32_t>(size - 8));
    std::fwrite(t.data(), 1, t.size(), f);
    std::fclose(f);
  }
  Storage storage;
  // One byte more than the file holds, so that open has no cause to cut it for being too long.
  ASSERT_TRUE(storage.Open(Entries({{"a.bin", size + 1}}), false, false));
  EXPECT_TRUE(storage.GetMetaBlock().empty());
  EXPECT_EQ(SizeOf("a.bin.part"), size);
}

TEST_F(StorageMeta, BlockTravelsWithAnIncompleteFirstFile) {
  const std::string data = Pattern(64, 5);
  {
    Storage storage;
    ASSERT_TRUE(storage.Open(Entries({{"a.bin", 64}, {"b.bin", 16}}), true, false));
    ASSERT_TRUE(storage.Write(0, data.data(), 64));
    // SetMetaBlock just holds the block; it reaches the disk when the scope ends and the
    // destructor closes the storage.
    storage.SetMetaBlock(Bytes(Block(kResume)));
  }
  // The block lies past the file's own 64 bytes, which makes 64 + 48 = 112 until the next open
  // cuts it off.
  EXPECT_EQ(Get("a.bin.part"), data + Block(kResume));
  Storage again;
  ASSERT_TRUE(again.Open(Entries({{"a.bin", 64}, {"b.bin", 16}}), true, false));
  EXPECT_EQ(again.GetMetaBlock(), Bytes(Block(kResume)));
  EXPECT_EQ(Get("a.bin.part"), data);
  // The first file was preallocated, so it opens as complete in size.
  EXPECT_TRUE(again.Records().at(Win("a.bin")).readOnly);
}

TEST_F(StorageMeta, BlockOnACompleteFirstFileComesBackAndTheNameToo) {
  Put("a.bin", kData);
  Put("b.bin", "ABCD");
  {
    Storage storage;
    ASSERT_TRUE(storage.Open(Entries({{"a.bin", 200}, {"b.bin", 4}}), false, false));
    storage.SetMetaBlock(Bytes(Block(kResume)));
  }
  // The close appends to the file under its final name, so a.bin now has 248 bytes where its
  // listed length is 200.
  EXPECT_EQ(Get("a.bin"), kData + Block(kResume));
  Storage again;
  ASSERT_TRUE(again.Open(Entries({{"a.bin", 200}, {"b.bin", 4}}), false, false));
  EXPECT_EQ(again.GetMetaBlock(), Bytes(Block(kResume)));
  // With its block cut off the first file goes on under ".part", although its data is whole; b.bin
  // carries nothing and keeps its name.
  EXPECT_EQ(DownloadListing(), (std::map<std::string, int64_t>{{"a.bin.part", 200}, {"b.bin", 4}}));
  EXPECT_TRUE(again.Records().at(Win("a.bin")).readOnly);
  // Without this the close after Finalize would append the held block again and the finished file
  // would not end at 200 bytes.
  again.SetMetaBlock({});
  ASSERT_TRUE(again.Finalize());
  again.Close();
  EXPECT_EQ(DownloadListing(), (std::map<std::string, int64_t>{{"a.bin", 200}, {"b.bin", 4}}));
  EXPECT_EQ(Get("a.bin"), kData);
}

TEST_F(StorageMeta, PartialBlockAfterACrashKeepsTheData) {
  // A crash while the block was being appended leaves a piece of it.
  const std::string data = Pattern(64, 8);
  // 13 bytes of the block make the file 77 bytes long. Its last 8 bytes are no trailer, so no
  // block is found and the surplus over the listed 64 is cut away.
  Put("a.bin.part", data + Block(kResume).substr(0, 13));
  Storage storage;
  ASSERT_TRUE(storage.Open(Entries({{"a.bin", 64}}), false, false));
  EXPECT_TRUE(storage.GetMetaBlock().empty());
  EXPECT_EQ(Get("a.bin.part"), data);
  EXPECT_TRUE(storage.IsRangeOnDisk(0, 64));  // for the hash check to decide
  // The full length alone does not make it complete: it was not found under its final path.
  EXPECT_TRUE(storage.Entries()[0].incomplete);
}

TEST_F(StorageMeta, CloseFlushesTheDataBeforeTheBlock) {
  Storage storage;
  ASSERT_TRUE(storage.Open(Entries({{"a.bin", 8}, {"b.bin", 8}}), true, false));
  // Bytes 4 to 11 cover the last half of a.bin and the first half of b.bin, so both need a flush
  // at close.
  ASSERT_TRUE(storage.Write(4, "abcdefgh", 8));
  storage.SetMetaBlock(Bytes(Block(kResume)));
  {
    // The data of a file that cannot be flushed must not be claimed by a block.
    TestSupport::FaultFileLayer faults;
    faults.FailNth(Corvane::kFileOpFlush, 1, Corvane::kErrorWriteFailed);
    storage.Close();
    EXPECT_EQ(faults.Injected(), 1u);
  }
  // Still the bare 8 bytes: after the failed flush no block was appended.
  EXPECT_EQ(SizeOf("a.bin.part"), 8);

  Storage second;
  ASSERT_TRUE(second.Open(Entries({{"a.bin", 8}, {"b.bin", 8}}), true, false));
  ASSERT_TRUE(second.Write(4, "abcdefgh", 8));
  second.SetMetaBlock(Bytes(Block(kResume)));
  TestSupport::CountingFileLayer counts;
  second.Close();
  EXPECT_EQ(counts.Calls(Corvane::kFileOpFlush), 3u);  // both files written, then the block
  EXPECT_EQ(Get("a.bin.part"), std::string(4, '\0') + "abcd" + Block(kResume));
}

TEST_F(StorageMeta, GivenMetaPathCarriesTheBlockBetweenRuns) {
  // The byte already in the file shows that the block is appended behind existing content and that
  // the next open cuts off no more than the block.
  Put("resume.dat", "R");
  {
    Storage storage;
    // The path has to be set before Open, which looks there for the block.
    storage.SetMetaPath(Win("resume.dat"));
    ASSERT_TRUE(storage.Open(Entries({{"a.bin", 8}}), true, false));
    storage.SetMetaBlock(Bytes(Block(kResume)));
  }
  EXPECT_EQ(Get("resume.dat"), "R" + Block(kResume));
  // With a path given, the first file does not get a second copy.
  EXPECT_EQ(SizeOf("a.bin.part"), 8);
  Storage again;
  again.SetMetaPath(Win("resume.dat"));
  ASSERT_TRUE(again.Open(Entries({{"a.bin", 8}}), true, false));
  EXPECT_EQ(again.GetMetaBlock(), Bytes(Block(kResume)));
  EXPECT_EQ(Get("resume.dat"), "R");
}

// The hidden file has length 0 and so does exist on disk, yet it takes no block, and the block
// does not move on to the next file either.
TEST_F(StorageMeta, HiddenFirstFileNeverCarriesTheBlock) {
  Storage storage;
  ASSERT_TRUE(storage.Open(Entries({{"h.hidden_file__", 0}, {"a.bin", 8}}), true, false));
  storage.SetMetaBlock(Bytes(Block(kResume)));
  storage.Close();
  EXPECT_EQ(SizeOf("h.hidden_file__"), 0);
  EXPECT_EQ(SizeOf("a.bin.part"), 8);
}

}  // namespace
