// The resume block: its bytes, an independent reader, the Part's cases, and
// damaged or forged blocks, which must leave the start-up check exactly as
// it is without a block.

#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "TestSupport/Tools.h"
#include "Tests/Programs.h"
#include "storagewrapper/MetaBlock.h"
#include "storagewrapper/Tests/PieceStateFixture.h"

using namespace PieceTest;

namespace {

// Pins down the resume block from both sides: the exact bytes that Build and AppendTrailer give,
// and what Parse and the start-up of a StorageWrapper accept. A saved block passes through the
// storage to the end of the first file, is cut off at the next open and then either replaces the
// check or is refused. The tests tell these two apart by the load line in the log, by the reads
// made during Init and by WasChecked, which stays false for pieces taken from a block. The table
// of mutations changes one good block in many ways and names the refusal expected for each.
std::string TestFolder() {
  const char* source = std::getenv("CORVANE_SOURCE_DIR");
  // An empty variable counts as unset, and the folder fixed at build time is used.
  if (source && *source) return std::string(source) + "/Downloader/Source/storagewrapper/Tests";
  return PIECES_TEST_FOLDER;
}

// Puts the value together byte by byte, lowest first, so neither the host's byte order nor the
// alignment matters. Each byte is widened before its shift, since a byte promoted to int could be
// shifted into the sign bit by 24. The caller must make sure that at + 3 lies inside the block.
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 | static_cast<uint32_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(b[at + 3]) << 24;
}

// The inverse of Get32: byte i takes bits 8i to 8i + 7.
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// Rewrites the trailer after a change of the block's length.
std::vector<uint8_t> Retrail(std::vector<uint8_t> block) {
  // The last 8 bytes are dropped whatever they hold. A caller that cuts a block short therefore
  // loses 8 more: 270 bytes become 262 bytes of block and a new trailer.
  if (block.size() >= 8) block.erase(block.end() - 8, block.end());
  MetaBlock::AppendTrailer(&block);
  return block;
}

// The separator is a comma and a space, as json.dumps writes it by default; the text is compared
// byte for byte.
std::string JsonList(const std::vector<int32_t>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
  return s + "]";
}

// Gives pairs such as [[0, 0], [2, 2], [6, 1]]. The map walks its keys in ascending order, so the
// text does not depend on how the places were inserted.
std::string JsonPlaces(const std::map<int32_t, int32_t>& places) {
  std::string s = "[";
  bool first = true;
  for (const auto& [piece, position] : places) {
    s += (first ? "[" : ", [") + std::to_string(piece) + ", " + std::to_string(position) + "]";
    first = false;
  }
  return s + "]";
}

// What the reader prints for a block (json.dumps with sorted keys).
std::string ReaderJson(const Sha1Digest& hash, uint32_t stamp, int32_t pieces, const std::map<int32_t, int32_t>& places,
                       const std::vector<int32_t>& holes, const std::vector<int32_t>& have) {
  // The keys are written out in alphabetical order to match the sorted keys. haveLength is one
  // byte for every eight pieces begun plus the closing zero: nine pieces give 2 + 1 = 3. An empty
  // list counts as not compressed.
  return "{\"filesStamp\": " + std::to_string(stamp) + ", \"have\": " + JsonList(have) +
         ", \"haveLength\": " + std::to_string((pieces + 7) / 8 + 1) + ", \"holes\": " + JsonList(holes) +
         ", \"holesCompressed\": " + (holes.empty() ? "false" : "true") + ", \"infoHash\": \"" +
         HexText(hash.bytes.data(), 20) + "\", \"pieceCount\": " + std::to_string(pieces) +
         ", \"places\": " + JsonPlaces(places) + ", \"placesCompressed\": " + (places.empty() ? "false" : "true") +
         "}\n";
}

std::string RunReader(const std::vector<uint8_t>& block, const TestSupport::TempDir& dir) {
  const std::string path = dir.Join("block.bin");
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before the reader starts.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
  const ProgramResult r = RunProgram({"python3", TestFolder() + "/read_meta_block.py", path});
  // EXPECT and not ASSERT, which can't be used in a function that returns a value. The reader's
  // output goes into the message.
  EXPECT_EQ(r.exitCode, 0) << r.output;
  return r.output;
}

std::vector<int32_t> HaveList(const StorageWrapper& w) {
  std::vector<int32_t> out;
  for (int32_t i = 0; i < w.NumPieces(); ++i) {
    if (w.HavePiece(i)) out.push_back(i);
  }
  return out;
}

// Nine pieces (8 x 40 + 20 bytes) over three files; only the first file is
// on disk (150 bytes: positions 0 to 2), holding piece 0, piece 6's data and
// garbage. The check makes places {0: 0, 2: 2, 6: 1}, holes 3 to 8, have 0, 6.
class MetaFixture : public PieceStateTest {
 protected:
  void SetUp() override {
    d = MakeDownload({{"a.bin", 150}, {"b.bin", 100}, {"c.bin", 90}}, 40);
    // Piece 6's data fills position 1 (bytes 40 to 79) and the garbage starts at position 2. Its
    // last 30 bytes reach into position 3, which runs on into b.bin and so is not whole on disk.
    std::string a = d.Piece(0) + d.Piece(6) + Pattern(70, 77);
    Put("a.bin.part", a);
  }
  struct Outcome {
    std::map<int32_t, int32_t> places;
    std::vector<int32_t> holes;
    std::vector<int32_t> have;
    // Kept beside the had pieces because a block can give the same pieces and places; only these
    // flags show that the data was really checked.
    std::vector<uint8_t> checked;
    bool operator==(const Outcome& o) const {
      return places == o.places && holes == o.holes && have == o.have && checked == o.checked;
    }
  };
  Outcome Of(const StorageWrapper& w) const {
    Outcome o{w.Places(), {w.Holes().begin(), w.Holes().end()}, HaveList(w), {}};
    for (int32_t i = 0; i < w.NumPieces(); ++i) o.checked.push_back(w.WasChecked(i));
    return o;
  }

  Download d;
};

}  // namespace

TEST(MetaBlockBytes, GoldenBlockOfNinePieces) {
  MetaBlock::Content c;
  c.infoHash = Sha1Digest::Of("golden", 6);
  c.filesStamp = 0x12345678;
  c.pieceCount = 9;
  c.places = {{0, 0}, {2, 2}, {6, 1}};
  c.holes = {3, 4, 5, 6, 7, 8};
  // The highest bit stands for the first piece: 0x82 has bits 7 and 1 set, for pieces 0 and 6. The
  // second byte holds piece 8 in its top bit and seven spare bits.
  c.haveBytes = {0x82, 0x00};
  std::vector<uint8_t> block = MetaBlock::Build(c);
  MetaBlock::AppendTrailer(&block);
  const std::string goldenPath = TestFolder() + "/golden/nine-pieces.meta";
  // After a deliberate change of the layout: PIECES_WRITE_GOLDEN=1 writes the file anew.
  if (std::getenv("PIECES_WRITE_GOLDEN"))
    TestSupport::WriteHostFile(goldenPath, std::string(block.begin(), block.end()));
  const std::string golden = TestSupport::ReadHostFile(goldenPath);
  // Right after a rewrite this compares the block with its own bytes, so the field checks below
  // are what still tests the layout then.
  ASSERT_EQ(std::string(block.begin(), block.end()), golden);

  // The header field by field.
  EXPECT_EQ(std::string(block.begin(), block.begin() + 38),
            std::string("Corvane Downloader Meta File v1.0") + "\x0D\x1A\x01\x02\x09");
  // The magic takes 33 letters and 5 closing bytes; the rest up to the info hash at 128 must be
  // zero.
  for (size_t i = 38; i < 128; ++i) EXPECT_EQ(block[i], 0) << i;
  // The numbers follow the info hash (128 to 147) and the CRC (148), four bytes each: files'
  // stamp, places, holes, have length, pieces, then the sizes of the two packed sections.
  EXPECT_EQ(Get32(block, 152), 0x12345678u);
  EXPECT_EQ(Get32(block, 156), 3u);
  EXPECT_EQ(Get32(block, 160), 6u);
  EXPECT_EQ(Get32(block, 164), 3u);
  EXPECT_EQ(Get32(block, 168), 9u);
  for (size_t i = 180; i < 256; ++i) EXPECT_EQ(block[i], 0) << i;
  // The sections follow the 256-byte header without gaps. The packed sizes are read from the block
  // and not written here as numbers; the 3 is the have section.
  const size_t data = 256 + Get32(block, 172) + Get32(block, 176) + 3;
  ASSERT_EQ(block.size(), data + 8);
  // The length is given because the zero bytes would otherwise end the string early.
  EXPECT_EQ(std::string(block.end() - 11, block.end() - 8), std::string("\x82\x00\x00", 3));
  EXPECT_EQ(std::string(block.end() - 8, block.end() - 4), "ATEM");
  // The trailer holds the length of everything before it, negated, so it can be used to step back
  // from the end of a file to the start of the block.
  EXPECT_EQ(static_cast<int32_t>(Get32(block, block.size() - 4)), -static_cast<int32_t>(data));

  MetaBlock::Content back;
  EXPECT_EQ(MetaBlock::Parse(block.data(), block.size(), c.infoHash, c.filesStamp, 9, &back),
            MetaBlock::Refusal::kNone);
  EXPECT_EQ(back.places, c.places);
  EXPECT_EQ(back.holes, c.holes);
  EXPECT_EQ(back.haveBytes, c.haveBytes);

  // The skip comes last, so the byte checks above run without python3 too.
  if (!TestSupport::HasTool("python3")) GTEST_SKIP() << "python3 is missing";
  TestSupport::TempDir dir;
  EXPECT_EQ(RunReader(block, dir),
            ReaderJson(c.infoHash, c.filesStamp, 9, {{0, 0}, {2, 2}, {6, 1}}, {3, 4, 5, 6, 7, 8}, {0, 6}));
}

TEST_F(MetaFixture, SavedBlockIsReadByTheIndependentReaderAndLoadedAgain) {
  if (!TestSupport::HasTool("python3")) GTEST_SKIP() << "python3 is missing";
  uint32_t stamp = 0;
  {
    auto storage = OpenStorage(d);
    StorageWrapper w;
    Init(w, *storage, d);
    ASSERT_EQ(w.Places(), (std::map<int32_t, int32_t>{{0, 0}, {2, 2}, {6, 1}}));
    // Saving depends on the state: other tests here show that a checking, failed or complete
    // download gets no new block.
    session.status.state = DownloadStatus::kRunning;
    session.logs.clear();
    ASSERT_TRUE(w.SaveMetaData());
    EXPECT_TRUE(session.Logged("Saving meta data file...\n"));
    // Taken after the save and compared with the stamp of the next open.
    stamp = storage->GetFilesStamp();
    TestSupport::TempDir dir;
    EXPECT_EQ(RunReader(storage->GetMetaBlock(), dir),
              ReaderJson(session.infoHash, stamp, 9, {{0, 0}, {2, 2}, {6, 1}}, {3, 4, 5, 6, 7, 8}, {0, 6}));
  }
  // The block rode at the end of the first file and is cut off again.
  EXPECT_GT(SizeOf("a.bin.part"), 150);
  auto storage = OpenStorage(d);
  EXPECT_EQ(SizeOf("a.bin.part"), 150);
  // Appending the block and cutting it off again must leave the stamp as it was, or each saved
  // block would be refused at the next start.
  EXPECT_EQ(storage->GetFilesStamp(), stamp);
  // Made after the open, so it records only what Init reads.
  RecordingFileLayer reads;
  StorageWrapper w;
  session.logs.clear();
  Init(w, *storage, d);
  // Without a read no piece can have been hashed: the places and had pieces come from the block
  // alone.
  EXPECT_TRUE(reads.Reads().empty());
  EXPECT_TRUE(session.Logged("Loading meta data file...\n"));
  EXPECT_EQ(w.Places(), (std::map<int32_t, int32_t>{{0, 0}, {2, 2}, {6, 1}}));
  EXPECT_EQ(HaveList(w), (std::vector<int32_t>{0, 6}));
  // Had, but not verified in this run.
  EXPECT_FALSE(w.WasChecked(0));
  EXPECT_FALSE(w.WasChecked(6));
  // Two full pieces of 40 bytes are had, so 260 of 340 bytes are left and the progress is about
  // 23.5 percent.
  EXPECT_EQ(w.GetAmountLeft(), 340 - 80);
  EXPECT_NEAR(session.status.progress, 80.0 / 340 * 100, 1e-4);
}

TEST_F(MetaFixture, NothingOnDiskSavesOnlyHolesAndAnEmptyHaveSection) {
  // An empty first file leaves no position on disk, so all nine positions are holes.
  Put("a.bin.part", "");
  auto storage = OpenStorage(d);
  StorageWrapper w;
  Init(w, *storage, d);
  session.status.state = DownloadStatus::kRunning;
  ASSERT_TRUE(w.SaveMetaData());
  const std::vector<uint8_t>& block = storage->GetMetaBlock();
  EXPECT_EQ(Get32(block, MetaBlock::kPlaceCountAt), 0u);
  // An empty list takes no bytes at all, while the hole list always fills its section here.
  EXPECT_EQ(Get32(block, MetaBlock::kPlacesSizeAt), 0u);
  EXPECT_EQ(Get32(block, MetaBlock::kHoleCountAt), 9u);
  EXPECT_GT(Get32(block, MetaBlock::kHolesSizeAt), 0u);
  // Two have bytes for nine pieces and the closing zero, all zero since nothing is had.
  EXPECT_EQ(std::string(block.end() - 11, block.end() - 8), std::string(3, '\0'));
  MetaBlock::Content back;
  ASSERT_EQ(MetaBlock::Parse(block.data(), block.size(), session.infoHash, storage->GetFilesStamp(), 9, &back),
            MetaBlock::Refusal::kNone);
  EXPECT_EQ(back.holes, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(MetaBlockBytes, HaveSectionIsItsBytesAndAZero) {
  // The counts lie around the byte limits: 1, 7 and 8 pieces give a length of 2, 9 and 16 give 3,
  // and 17 gives 4.
  for (uint32_t pieces : {1u, 7u, 8u, 9u, 16u, 17u}) {
    MetaBlock::Content c;
    c.pieceCount = pieces;
    for (uint32_t i = 0; i < pieces; ++i) c.holes.push_back(i);
    c.haveBytes.assign((pieces + 7) / 8, 0);
    const std::vector<uint8_t> block = MetaBlock::Build(c);
    EXPECT_EQ(Get32(block, MetaBlock::kHaveBytesLengthAt), (pieces + 7) / 8 + 1) << pieces;
  }
}

TEST_F(MetaFixture, CompleteDownloadCarriesNoBlock) {
  Put("a.bin.part", d.data.substr(0, 150));
  Put("b.bin.part", d.data.substr(150, 100));
  Put("c.bin.part", d.data.substr(250));
  {
    auto storage = OpenStorage(d);
    // Planted so that the test shows an existing block being dropped, not just that none is made.
    storage->SetMetaBlock(std::vector<uint8_t>(300, 1));
    StorageWrapper w;
    Init(w, *storage, d);
    ASSERT_EQ(session.status.state, DownloadStatus::kComplete);
    EXPECT_FALSE(w.SaveMetaData());
    EXPECT_TRUE(storage->GetMetaBlock().empty());
  }
  // The finished file has its final name and exactly its 150 bytes, with nothing left at its end
  // after the storage is gone.
  EXPECT_EQ(Get("a.bin"), d.data.substr(0, 150));
}

TEST_F(MetaFixture, StoppedOrFailedRunKeepsTheLoadedBlockOnlyWithoutNewData) {
  auto storage = OpenStorage(d);
  // No valid block, so Init falls back to the check; its bytes only serve to recognise it later.
  const std::vector<uint8_t> loaded(300, 7);
  storage->SetMetaBlock(loaded);
  StorageWrapper w;
  Init(w, *storage, d);
  session.status.state = DownloadStatus::kChecking;  // stopped during the check
  EXPECT_FALSE(w.SaveMetaData());
  // The files are as the old block describes them, so it is kept for the next start although no
  // new one was built.
  EXPECT_EQ(storage->GetMetaBlock(), loaded);
  // A piece arrives (piece 3 into hole 3): data reached the files.
  session.status.state = DownloadStatus::kFailed;
  ASSERT_TRUE(w.PieceCameIn(3, 0, d.Piece(3).data(), 40, false, 0));
  EXPECT_TRUE(w.DataWritten());
  EXPECT_FALSE(w.SaveMetaData());
  // The old block no longer matches the files once piece 3 has been written. Kept, it would list
  // position 3 as a hole.
  EXPECT_TRUE(storage->GetMetaBlock().empty());
}

TEST_F(MetaFixture, SwitchedOffLoadsNothingAndDropsTheBlock) {
  {
    auto storage = OpenStorage(d);
    StorageWrapper w;
    Init(w, *storage, d);
    session.status.state = DownloadStatus::kRunning;
    ASSERT_TRUE(w.SaveMetaData());
  }
  auto storage = OpenStorage(d);
  // Shows that there was a block to load, so the reads below come from the switch and not from a
  // missing block.
  ASSERT_FALSE(storage->GetMetaBlock().empty());
  RecordingFileLayer reads;
  StorageWrapper w;
  Init(w, *storage, d, true, false);
  EXPECT_FALSE(reads.Reads().empty());  // the full check ran
  session.status.state = DownloadStatus::kRunning;
  // The state would allow a save; the switch alone prevents it, and the block found at the open is
  // dropped as well.
  EXPECT_FALSE(w.SaveMetaData());
  EXPECT_TRUE(storage->GetMetaBlock().empty());
  // A restart request drops it too.
  storage->SetMetaBlock(std::vector<uint8_t>(10, 1));
  StorageWrapper r;
  Init(r, *storage, d);
  // Piece 0 is on disk and was had, so this is a real loss and not a mere requeue.
  r.ResetPiece(0, false, false);
  EXPECT_FALSE(r.SaveMetaData());
  EXPECT_TRUE(storage->GetMetaBlock().empty());
}

TEST_F(MetaFixture, ChangedFileBetweenRunsFailsTheLoad) {
  {
    auto storage = OpenStorage(d);
    StorageWrapper w;
    Init(w, *storage, d);
    session.status.state = DownloadStatus::kRunning;
    ASSERT_TRUE(w.SaveMetaData());
    // Position 3 covers bytes 120 to 159: the last 30 of a.bin and the first 10 of b.bin, which is
    // why the second file comes into being.
    ASSERT_TRUE(w.PieceCameIn(3, 0, d.Piece(3).data(), 40, false, 0));  // b.bin exists now
    // The first block was built before piece 3 came in, so the state has to be saved again.
    ASSERT_TRUE(w.SaveMetaData());
  }
  // Another last-write time for b.bin.part.
  struct timeval times[2] = {{1000000000, 0}, {1000000000, 0}};
  // Only the time changes, not a single byte of content, and that must be enough to refuse the
  // block.
  ASSERT_EQ(utimes(Host("b.bin.part").c_str(), times), 0);
  auto storage = OpenStorage(d);
  // Opening still hands the block over; it is Parse that turns it down.
  ASSERT_FALSE(storage->GetMetaBlock().empty());
  MetaBlock::Content back;
  const std::vector<uint8_t>& block = storage->GetMetaBlock();
  EXPECT_EQ(MetaBlock::Parse(block.data(), block.size(), session.infoHash, storage->GetFilesStamp(), 9, &back),
            MetaBlock::Refusal::kFilesStamp);
  StorageWrapper w;
  session.logs.clear();
  Init(w, *storage, d);
  EXPECT_FALSE(session.Logged("Loading meta data file...\n"));
  EXPECT_TRUE(w.WasChecked(0));  // from the check, not the block
  // Piece 3 is found again by its data, so a refused block costs a check but no download.
  EXPECT_EQ(HaveList(w), (std::vector<int32_t>{0, 3, 6}));
}

// Each damaged or forged block is refused, and the check then does exactly
// what it does without a block.
struct Mutation {
  const char* name;
  // Gets the good block for changes to its bytes and the parsed content for blocks built anew. The
  // refusal is the first rule that fails, so these cases also fix the order in which Parse checks.
  std::function<std::vector<uint8_t>(const std::vector<uint8_t>& block, const MetaBlock::Content& content)> make;
  MetaBlock::Refusal refusal;
};

// The addition wraps in 32 bits, so a delta of -1 lowers the field by one. The CRC and the trailer
// stay as they were.
std::vector<uint8_t> Field(const std::vector<uint8_t>& block, size_t at, int32_t delta) {
  std::vector<uint8_t> b = block;
  Put32(b, at, Get32(b, at) + static_cast<uint32_t>(delta));
  return b;
}

// Changes just the lowest bit. In the first have byte that turns 0x82 into 0x83 and marks piece 7
// as had.
std::vector<uint8_t> Flip(const std::vector<uint8_t>& block, size_t at) {
  std::vector<uint8_t> b = block;
  b[at] ^= 0x01;
  return b;
}

// Builds the counts, sizes, CRC and trailer afresh to fit the altered content, so that only the
// meaning of the lists is wrong and the later rules are reached.
std::vector<uint8_t> Rebuilt(MetaBlock::Content c) {
  std::vector<uint8_t> b = MetaBlock::Build(c);
  MetaBlock::AppendTrailer(&b);
  return b;
}

size_t PlacesAt() { return 256; }
// The start of each section follows from the sizes in the header, so these offsets hold only for a
// block whose size fields are still intact.
size_t HolesAt(const std::vector<uint8_t>& b) { return 256 + Get32(b, MetaBlock::kPlacesSizeAt); }
size_t HaveAt(const std::vector<uint8_t>& b) { return HolesAt(b) + Get32(b, MetaBlock::kHolesSizeAt); }

const std::vector<Mutation>& Mutations() {
  using R = MetaBlock::Refusal;
  using C = MetaBlock::Content;
  using B = std::vector<uint8_t>;
  // Built at the first call, so the table is there whenever the instantiation below asks for its
  // size. The size cases show that changing one size alone breaks the total, while a byte moved
  // from one section to the next keeps it. The flipped have byte marks piece 7, which has no
  // place, yet kCrc is expected, so the CRC comes before the consistency rules. The spare bit and
  // the closing byte give kHave, so those are looked at before the CRC.
  static const std::vector<Mutation> all = {
      {"MagicByte", [](const B& b, const C&) { return Flip(b, 3); }, R::kMagic},
      {"MagicNotEnded", [](const B& b, const C&) { return Flip(b, 38); }, R::kMagic},
      {"InfoHashPlus", [](const B& b, const C&) { return Field(b, 128, 1); }, R::kInfoHash},
      {"InfoHashMinus", [](const B& b, const C&) { return Field(b, 144, -1); }, R::kInfoHash},
      {"CrcPlus", [](const B& b, const C&) { return Field(b, 148, 1); }, R::kCrc},
      {"CrcMinus", [](const B& b, const C&) { return Field(b, 148, -1); }, R::kCrc},
      {"StampPlus", [](const B& b, const C&) { return Field(b, 152, 1); }, R::kFilesStamp},
      {"StampMinus", [](const B& b, const C&) { return Field(b, 152, -1); }, R::kFilesStamp},
      {"PlaceCountPlus", [](const B& b, const C&) { return Field(b, 156, 1); }, R::kCounts},
      {"PlaceCountMinus", [](const B& b, const C&) { return Field(b, 156, -1); }, R::kCounts},
      {"HoleCountPlus", [](const B& b, const C&) { return Field(b, 160, 1); }, R::kCounts},
      {"HoleCountMinus", [](const B& b, const C&) { return Field(b, 160, -1); }, R::kCounts},
      {"HaveLengthPlus", [](const B& b, const C&) { return Field(b, 164, 1); }, R::kSizes},
      {"HaveLengthMinus", [](const B& b, const C&) { return Field(b, 164, -1); }, R::kSizes},
      {"PieceCountPlus", [](const B& b, const C&) { return Field(b, 168, 1); }, R::kCounts},
      {"PieceCountMinus", [](const B& b, const C&) { return Field(b, 168, -1); }, R::kCounts},
      {"PlacesSizePlus", [](const B& b, const C&) { return Field(b, 172, 1); }, R::kSizes},
      {"PlacesSizeMinus", [](const B& b, const C&) { return Field(b, 172, -1); }, R::kSizes},
      {"HolesSizePlus", [](const B& b, const C&) { return Field(b, 176, 1); }, R::kSizes},
      {"HolesSizeMinus", [](const B& b, const C&) { return Field(b, 176, -1); }, R::kSizes},
      {"PlacesSizePastTheBlock", [](const B& b, const C&) { return Field(b, 172, 0x7FFFFF00); }, R::kSizes},
      // The section sizes moved together, so only the streams can tell.
      {"PlacesSizeShiftedIntoHoles", [](const B& b, const C&) { return Field(Field(b, 172, 1), 176, -1); }, R::kPlaces},
      {"FlippedPlacesByte", [](const B& b, const C&) { return Flip(b, PlacesAt() + 5); }, R::kPlaces},
      {"FlippedHolesByte", [](const B& b, const C&) { return Flip(b, HolesAt(b) + 5); }, R::kHoles},
      {"FlippedHaveByte", [](const B& b, const C&) { return Flip(b, HaveAt(b)); }, R::kCrc},
      {"ClosingByteNotZero", [](const B& b, const C&) { return Flip(b, HaveAt(b) + 2); }, R::kHave},
      {"SpareBitSet", [](const B& b, const C&) { return Flip(b, HaveAt(b) + 1); }, R::kHave},
      {"TrailerLength", [](const B& b, const C&) { return Field(b, b.size() - 4, -1); }, R::kTrailer},
      {"ExtraByteBeforeTrailer",
       [](const B& b, const C&) {
         // The byte goes in before the trailer, and Retrail then makes the trailer fit the new
         // length. The header's sizes are thus the only thing that no longer adds up.
         B x(b.begin(), b.end() - 8);
         x.push_back(0);
         x.insert(x.end(), b.end() - 8, b.end());
         return Retrail(x);
       },
       R::kSizes},
      {"CountsAboveThePieces",
       [](const B&, const C& c) {
         C x = c;
         // Places and holes together must equal the number of pieces: the good block has 3 + 6 =
         // 9, this one 3 + 10.
         x.holes = {0, 1, 2, 3, 4, 5, 6, 7, 8, 8};
         return Rebuilt(x);
       },
       R::kCounts},
      {"PlaceOutOfRange",
       [](const B&, const C& c) {
         C x = c;
         // Nine positions run from 0 to 8, so 9 is the first one outside.
         x.places[1].second = 9;
         return Rebuilt(x);
       },
       R::kInconsistent},
      {"PieceOutOfRange",
       [](const B&, const C& c) {
         C x = c;
         // Changes the last pair from (6, 1) to (9, 1), which keeps the pieces ascending and
         // leaves the range as the rule that is broken.
         x.places[2].first = 9;
         return Rebuilt(x);
       },
       R::kInconsistent},
      {"RepeatedPlace",
       [](const B&, const C& c) {
         C x = c;
         // Pieces 0 and 2 would both lie at position 0.
         x.places[1].second = 0;
         return Rebuilt(x);
       },
       R::kInconsistent},
      {"HoleThatIsAPlace",
       [](const B&, const C& c) {
         C x = c;
         // Position 1 already holds piece 6, and position 3 is now neither a place nor a hole. The
         // count stays at six, so the totals don't give it away.
         x.holes[0] = 1;
         return Rebuilt(x);
       },
       R::kInconsistent},
      {"RepeatedHole",
       [](const B&, const C& c) {
         C x = c;
         // Position 3 is listed twice and position 4 not at all, again with six entries.
         x.holes[1] = x.holes[0];
         return Rebuilt(x);
       },
       R::kInconsistent},
      {"HadPieceNotPlaced",
       [](const B&, const C& c) {
         C x = c;
         // 0x82 becomes 0xC2. Piece 1 is in no place, so there is nowhere to read the data it
         // claims.
         x.haveBytes[0] |= 0x40;  // piece 1
         return Rebuilt(x);
       },
       R::kInconsistent},
      {"AwayFromAPositionThatIsNoHole",
       [](const B&, const C& c) {
         C x = c;
         // Piece 6 lies at position 1 while its own position holds piece 3.
         x.places = {{0, 0}, {2, 2}, {3, 6}, {6, 1}};
         // Counts and positions are right, 4 + 5 = 9 with each position named once. What fails is
         // the rule that a piece lying elsewhere must have its own position free, as piece 6 does
         // in the good block, where 6 is a hole.
         x.holes = {3, 4, 5, 7, 8};
         return Rebuilt(x);
       },
       R::kInconsistent},
      {"HaveLengthOffByOneMore",
       [](const B&, const C& c) {
         C x = c;
         // Nine pieces need two bytes; a third is refused even though it marks nothing.
         x.haveBytes.push_back(0);
         return Rebuilt(x);
       },
       R::kHave},
      {"HaveLengthOffByOneLess",
       [](const B&, const C& c) {
         C x = c;
         x.haveBytes.pop_back();
         return Rebuilt(x);
       },
       R::kHave},
      {"PlacesOutOfOrder",
       [](const B&, const C& c) {
         C x = c;
         // The same three pairs in the order 6, 2, 0. They say the same as before, but the list
         // must be ascending by piece.
         std::swap(x.places[0], x.places[2]);
         return Rebuilt(x);
       },
       R::kInconsistent},
      {"Truncated", [](const B& b, const C&) { return Retrail(B(b.begin(), b.begin() + 270)); }, R::kSizes},
      {"HeaderOnly", [](const B& b, const C&) { return Retrail(B(b.begin(), b.begin() + 264)); }, R::kSizes},
      {"ShorterThanAHeader", [](const B& b, const C&) { return Retrail(B(b.begin(), b.begin() + 100)); }, R::kShort},
  };
  return all;
}

// The parameter is an index into the table, from which each case also takes its name.
class MetaBlockMutation : public MetaFixture, public ::testing::WithParamInterface<size_t> {};

TEST_P(MetaBlockMutation, IsRefusedAndTheCheckRunsAsWithoutABlock) {
  const Mutation& m = Mutations()[GetParam()];
  auto storage = OpenStorage(d);
  StorageWrapper baseline;
  Init(baseline, *storage, d);
  // What the check finds without a block, taken before any change, including which pieces it
  // verified.
  const Outcome expected = Of(baseline);
  session.status.state = DownloadStatus::kRunning;
  ASSERT_TRUE(baseline.SaveMetaData());
  const std::vector<uint8_t> good = storage->GetMetaBlock();
  MetaBlock::Content content;
  ASSERT_EQ(MetaBlock::Parse(good.data(), good.size(), session.infoHash, storage->GetFilesStamp(), 9, &content),
            MetaBlock::Refusal::kNone);

  const std::vector<uint8_t> bad = m.make(good, content);
  // Guards the table itself: a change that left the block as it was would be accepted below.
  ASSERT_NE(bad, good);
  // Called without a place for the content, since only the reason for the refusal is wanted here.
  EXPECT_EQ(MetaBlock::Parse(bad.data(), bad.size(), session.infoHash, storage->GetFilesStamp(), 9, nullptr),
            m.refusal);
  storage->SetMetaBlock(bad);
  StorageWrapper w;
  session.logs.clear();
  Init(w, *storage, d);
  EXPECT_FALSE(session.Logged("Loading meta data file...\n"));
  // Equal in places, holes, had pieces and check flags, so nothing of the refused block has leaked
  // into the wrapper before the check ran.
  EXPECT_TRUE(Of(w) == expected);
  EXPECT_EQ(w.GetAmountLeft(), baseline.GetAmountLeft());
}

INSTANTIATE_TEST_SUITE_P(Cases, MetaBlockMutation, ::testing::Range<size_t>(0, Mutations().size()),
                         [](const auto& info) { return std::string(Mutations()[info.param].name); });

TEST_F(MetaFixture, GoodBlockFromTheSameRunLoads) {
  // The counterpart of the table: the unchanged block is taken.
  auto storage = OpenStorage(d);
  StorageWrapper first;
  Init(first, *storage, d);
  session.status.state = DownloadStatus::kRunning;
  ASSERT_TRUE(first.SaveMetaData());
  // Made after the first wrapper's check, so that check's reads are not in the record.
  RecordingFileLayer reads;
  StorageWrapper w;
  Init(w, *storage, d);
  EXPECT_TRUE(reads.Reads().empty());
  EXPECT_EQ(w.Places(), first.Places());
  EXPECT_EQ(HaveList(w), HaveList(first));
  // The first wrapper checked the same files, but the flag belongs to each wrapper: this one took
  // piece 0 from the block and has not verified it.
  EXPECT_FALSE(w.WasChecked(0));
}
