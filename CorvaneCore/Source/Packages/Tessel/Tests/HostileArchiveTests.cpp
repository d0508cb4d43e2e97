// Hostile archives whose few bytes claim gigabytes: the open and the read
// fail with an error code and never take more memory than the cap an archive
// of N bytes is allowed, max(64 MiB, 64 x N).

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "Corvane/Sys/Md5.h"
#include "Format/TqxFormat.h"
#include "TestSupport/Bsdiff/Bsdiff.h"
#include "TestSupport/Tqx/PeakHeap.h"
#include "TestSupport/Tqx/TqxReader.h"
#include "Tests/TqxTestUtil.h"

using namespace TqxTest;
namespace B = TestSupport::Tqx;

namespace {

uint64_t StatedCap(uint64_t archiveBytes) { return std::max<uint64_t>(uint64_t{64} << 20, 64 * archiveBytes); }

void Put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
uint32_t Get32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}

// Changes one field of a block entry in an archive with a plain block table
// and the header at offset 0.
void EditBlock(std::string& bytes, uint32_t block, int field, uint32_t value) {
  const uint32_t at = Get32(bytes, 20), count = Get32(bytes, 28);
  std::string table = bytes.substr(at, 16ull * count);
  B::DecipherWords(B::BlockTableKey(), reinterpret_cast<uint8_t*>(table.data()), table.size());
  Put32(table, 16ull * block + 4ull * field, value);
  B::EncipherWords(B::BlockTableKey(), reinterpret_cast<uint8_t*>(table.data()), table.size());
  bytes.replace(at, table.size(), table);
}

std::string Header(uint32_t hashPos, uint32_t blockPos, uint32_t hashCount, uint32_t blockCount, uint16_t shift,
                   uint32_t end) {
  std::string h(44, '\0');
  Put32(h, 0, 0x1A585154u);
  Put32(h, 4, 44);
  Put32(h, 8, end);
  h[12] = 1;
  h[14] = static_cast<char>(shift);
  Put32(h, 16, hashPos);
  Put32(h, 20, blockPos);
  Put32(h, 24, hashCount);
  Put32(h, 28, blockCount);
  return h;
}

std::string Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A 16-slot hash table, all empty, enciphered.
std::string EmptyHashTable() {
  std::string t(256, '\xFF');
  B::EncipherWords(B::HashTableKey(), reinterpret_cast<uint8_t*>(t.data()), t.size());
  return t;
}

// A base in one archive and a single-unit patch of it in another (16 MiB
// sectors as written), whose entry then claims `claim` bytes of patched
// content and whose header says 512 << shift bytes per sector.
void MakePatch(TestSupport::TempDir& dir, std::string* path, uint32_t claim, uint8_t shift) {
  using TestSupport::Bsdiff::Bytes;
  const Bytes source(1000, 'b'), target(1000, 'c');
  TestSupport::Bsdiff::Difference d;
  d.targetSize = 1000;
  d.control = {{1000, 0, 0}};
  d.difference.assign(1000, 1);
  Bytes diff;
  ASSERT_TRUE(TestSupport::Bsdiff::WriteContainer(d, &diff));
  const Bytes patch = TestSupport::Bsdiff::WrapBsDiff(TestSupport::Bsdiff::Container::V2Bsd0, source, target, diff);
  for (const char* which : {"base.tqx", "patch.tqx"}) {
    const bool isBase = which[0] == 'b';
    TesselCreateInfo ci;
    ci.sectorSize = 16u << 20;
    uint32_t a = 0;
    const std::string p = Win(dir.Join(which));
    ASSERT_TRUE(GrFileCreateArchive(p.c_str(), 0, 0, &a, &ci));
    ASSERT_TRUE(GrFileSetChecksumFlags(a, 0x5));
    const Bytes& data = isBase ? source : patch;
    GrFileHandle f = nullptr;
    ASSERT_TRUE(GrFileCreateFile(a, "t.bin", static_cast<uint32_t>(data.size()), isBase ? 0x200 : 0x100200, &f));
    ASSERT_TRUE(GrFileWriteFile(f, data.data(), static_cast<uint32_t>(data.size())));
    ASSERT_TRUE(GrFileCloseFile(f));
    ASSERT_TRUE(GrFileCloseArchive(a));
  }
  std::string bytes = dir.ReadFile("patch.tqx");
  B::ArchiveReader reader;
  ASSERT_TRUE(reader.Load(bytes));
  const uint32_t block = reader.Hash()[reader.FindSlot("t.bin")].blockIndex;
  ASSERT_EQ(reader.Blocks()[block].flags & 0x01100000u, 0x01100000u);
  EditBlock(bytes, block, 2, claim);
  bytes[14] = static_cast<char>(shift);
  *path = Put(dir, "patch.tqx", bytes);
  uint32_t base = 0;
  ASSERT_TRUE(GrFileOpenArchive(Win(dir.Join("base.tqx")).c_str(), 0, 0, &base));
}

struct Hostile {
  std::string label;
  std::function<void(TestSupport::TempDir&, std::string* path)> make;  // the hostile archive (and what it needs)
  std::string name;                                                    // the file to load
  uint32_t code;                                                       // the error code of the load
  uint64_t peakLimit = 0;                                              // below the cap where the data bound is tighter
};

std::vector<Hostile> Cases() {
  std::vector<Hostile> cases;
  // 1 MiB whose compressed hash table claims 2^26 slots (1 GiB), within the
  // 2048:1 bound of a compressed table.
  cases.push_back({"CompressedHashTableOfAGiB",
                   [](TestSupport::TempDir& dir, std::string* path) {
                     const uint32_t stored = 600 * 1024;
                     std::string a = Header(44, 44 + stored, 1u << 26, 0, 3, 44 + stored);
                     a += Random(stored, 1);
                     *path = Put(dir, "hash.tqx", a);
                   },
                   "anything", GRFILE_ERROR_FILE_NOT_FOUND});
  // Its compressed block table claims 2^26 entries.
  cases.push_back({"CompressedBlockTableOfAGiB",
                   [](TestSupport::TempDir& dir, std::string* path) {
                     const uint32_t stored = 600 * 1024;
                     std::string a = Header(44, 300, 16, 1u << 26, 3, 300 + stored);
                     a += EmptyHashTable();
                     a += Random(stored, 2);
                     *path = Put(dir, "block.tqx", a);
                   },
                   "anything", GRFILE_ERROR_FILE_NOT_FOUND});
  // 2 GiB sectors: one single-unit file of a few stored bytes claims 2 GiB.
  cases.push_back({"TwoGiBSectors",
                   [](TestSupport::TempDir& dir, std::string* path) {
                     B::BuildOptions o;
                     o.sectorShift = 22;
                     o.attributes = false;
                     o.editBlocks = [](std::vector<B::BlockSlot>& blocks) { blocks[0].fileSize = 0x7FFFFFFFu; };
                     *path = Put(dir, "sectors.tqx", B::BuildArchive({{"big", std::string(200, 'z'), true}}, o));
                   },
                   "big", GRFILE_ERROR_BAD_FILE});
  // A single-unit patch file of a few hundred bytes whose entry claims
  // almost 2 GiB of patched content, over a real base in another archive.
  cases.push_back({"SingleUnitPatchClaimingTwoGiB",
                   [](TestSupport::TempDir& dir, std::string* path) { MakePatch(dir, path, 0x7FFFFF00u, 22); }, "t.bin",
                   GRFILE_ERROR_BAD_FILE});
  // 16 MiB of patched content from a 1000-byte base and patch data that can
  // make at most 128 bytes per byte.
  cases.push_back({"PatchClaimingMoreThanItsDataMakes",
                   [](TestSupport::TempDir& dir, std::string* path) { MakePatch(dir, path, 16u << 20, 15); }, "t.bin",
                   GRFILE_ERROR_BAD_FILE, 4u << 20});
  return cases;
}

class TqxHostileArchive : public testing::TestWithParam<Hostile> {};

TEST_P(TqxHostileArchive, FailsWithItsCodeUnderTheCap) {
  const Hostile& h = GetParam();
  TestSupport::ScopedDataRoot root;
  TestSupport::TempDir dir;
  std::string path;
  h.make(dir, &path);
  ASSERT_FALSE(path.empty());
  const uint64_t size = TestSupport::ReadHostFile(Platform::Paths::ToHostPath(path).value_or("")).size();
  const uint64_t cap = StatedCap(size);
  testing::internal::CaptureStderr();
  TestSupport::PeakHeap::Start(uint64_t{1} << 30);
  uint32_t archive = 0;
  const bool opened = GrFileOpenArchive(path.c_str(), 10, GRFILE_OPEN_READ_TABLES, &archive);
  void* buffer = nullptr;
  uint64_t loaded = 0;
  const bool load = opened && GrFileLoadFile(archive, h.name.c_str(), &buffer, &loaded, 0, 0);
  const uint32_t code = GrFileGetLastError();
  // Pieces of the file, read into a buffer of the caller's.
  GrFileHandle file = nullptr;
  bool read = false;
  char piece[64];
  if (opened && GrFileOpenFile(archive, h.name.c_str(), 0, &file) != 0) {
    uint32_t got = 0;
    GrFileSetFilePointer(file, 5, nullptr, 0);
    read = GrFileReadFile(file, piece, sizeof piece, &got);
    GrFileCloseFile(file);
  }
  const uint64_t peak = TestSupport::PeakHeap::Stop();
  testing::internal::GetCapturedStderr();
  GrFileFreeBuffer(buffer);
  EXPECT_TRUE(opened);
  EXPECT_FALSE(load);
  EXPECT_FALSE(read);
  EXPECT_EQ(code, h.code);
  if (TestSupport::PeakHeap::Available()) {
    EXPECT_LT(peak, cap) << "archive of " << size << " bytes";
    if (h.peakLimit) {
      EXPECT_LT(peak, h.peakLimit);
    }
    RecordProperty("peak_bytes", std::to_string(peak));
    RecordProperty("cap_bytes", std::to_string(cap));
  }
  if (archive) GrFileCloseArchive(archive);
  for (uint32_t other = FindOpenArchive(0); other != 0; other = FindOpenArchive(0)) GrFileCloseArchive(other);
}

INSTANTIATE_TEST_SUITE_P(Archives, TqxHostileArchive, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Hostile>& info) { return info.param.label; });

}  // namespace
