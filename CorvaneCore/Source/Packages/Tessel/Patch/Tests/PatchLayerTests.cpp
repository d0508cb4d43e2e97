// Patch files in real archives: a base in one archive and its patch in
// another, chains over several archives, raw patch access, refused headers
// and digests, cycles, and patch data ending around sector boundaries.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Corvane/Sys/Md5.h"
#include "Format/TqxFormat.h"
#include "Patch/PatchLayers.h"
#include "Platform/Config.h"
#include "Tessel/GrFile.h"
#include "Tessel/Patch/PatchOnDemandCache.h"
#include "TestSupport/Bsdiff/Bsdiff.h"
#include "TestSupport/TempDir.h"
#include "Util/Patch/Patch.h"
#include "Write/ArchiveWrite.h"

using System_Tessel::IOUnit;
using System_Tessel::IOUnitHandle;
using TestSupport::Bsdiff::Bytes;

namespace {

constexpr const char* kName = "data\\file.bin";

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// About one byte in seven is arbitrary and the rest are letters from a to d, so the data
// compresses well without being trivial. The same seed and size give the same bytes on every run.
Bytes RandomData(uint32_t seed, size_t n) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng() % 7 == 0 ? rng() : 'a' + rng() % 4);
  return b;
}

// A new version: a few bytes changed, some appended or cut.
Bytes NextVersion(const Bytes& in, uint32_t seed, size_t size) {
  std::mt19937 rng(seed);
  Bytes out(size);
  // Positions beyond the old version are filled from the generator; a smaller size simply cuts the
  // old content.
  for (size_t i = 0; i < size; ++i) out[i] = i < in.size() ? in[i] : static_cast<uint8_t>(rng());
  // The XOR value lies in 1 to 255, so each hit really changes its byte, though a later hit on the
  // same position may change it back. The size test keeps an empty version away from a modulo by
  // zero.
  for (int k = 0; k < 20 && size; ++k) out[rng() % size] ^= static_cast<uint8_t>(1 + rng() % 255);
  return out;
}

// A BSDiff from source to target: add over the common length, the rest extra.
Bytes Diff(const Bytes& source, const Bytes& target) {
  TestSupport::Bsdiff::Difference d;
  const size_t common = std::min(source.size(), target.size());
  d.targetSize = static_cast<int64_t>(target.size());
  // One control entry covers the whole file: add `common` bytes, copy the remainder from the extra
  // block, seek by 0. From 9000 to 12000 bytes it is {9000, 3000, 0}; from 12000 to 7000 it is
  // {7000, 0, 0}. An empty target gets no entry.
  if (!target.empty()) d.control = {{static_cast<int64_t>(common), static_cast<int64_t>(target.size() - common), 0}};
  d.difference.resize(common);
  // The difference wraps modulo 256, and adding it to the source byte wraps back: source 250 and
  // target 10 store 16, and 250 + 16 gives 10 again.
  for (size_t i = 0; i < common; ++i) d.difference[i] = static_cast<uint8_t>(target[i] - source[i]);
  d.extra.assign(target.begin() + static_cast<ptrdiff_t>(common), target.end());
  Bytes out;
  EXPECT_TRUE(TestSupport::Bsdiff::WriteContainer(d, &out));
  return out;
}

// Source and target go in next to the difference because the wrapper also records the sizes and
// digests that the patch layer checks.
Bytes V2Patch(const Bytes& source, const Bytes& target) {
  return TestSupport::Bsdiff::WrapBsDiff(TestSupport::Bsdiff::Container::V2Bsdp, source, target, Diff(source, target));
}

uint32_t CreateArchive(const std::string& path, uint32_t sector = 4096) {
  TesselCreateInfo ci;
  ci.sectorSize = sector;
  // A failed creation is only recorded here and returns 0, so a caller that cannot go on without
  // the archive has to test the handle itself, as MakeArchive does.
  uint32_t h = 0;
  EXPECT_TRUE(GrFileCreateArchive(path.c_str(), 0, 0, &h, &ci)) << GrFileGetLastError();
  EXPECT_TRUE(GrFileSetChecksumFlags(h, 0x5));  // CRC-32 and MD5 of every file
  return h;
}

bool WriteFile(uint32_t archive, const char* name, const Bytes& data, uint32_t flags, size_t firstChunk = 0) {
  IOUnitHandle* f = nullptr;
  if (!GrFileCreateFile(archive, name, static_cast<uint32_t>(data.size()), flags, &f)) return false;
  bool ok = true;
  // A `firstChunk` of 0, or one that covers all the data, means a single write; any other value
  // splits the data into two writes at that offset.
  if (firstChunk == 0 || firstChunk >= data.size()) {
    ok = GrFileWriteFile(f, data.data(), static_cast<uint32_t>(data.size()));
  } else {
    ok = GrFileWriteFile(f, data.data(), static_cast<uint32_t>(firstChunk)) &&
         GrFileWriteFile(f, data.data() + firstChunk, static_cast<uint32_t>(data.size() - firstChunk));
  }
  // The close comes first in the expression so that the file is closed even after a failed write;
  // its own result counts too, since closing finishes the file.
  return GrFileCloseFile(f) && ok;
}

// An archive holding one file (plain or a patch).
void MakeArchive(const std::string& path, const Bytes& data, bool patch, bool compressed, uint32_t sector = 4096,
                 const char* name = kName) {
  uint32_t a = CreateArchive(path, sector);
  ASSERT_NE(a, 0u);
  uint32_t flags = compressed ? 0x200 : 0;
  if (patch) flags |= System_Tessel::kBlockPatch;
  ASSERT_TRUE(WriteFile(a, name, data, flags));
  ASSERT_TRUE(GrFileCloseArchive(a));
}

uint32_t OpenArchive(const std::string& path, int32_t priority, uint32_t flags = 0) {
  uint32_t h = 0;
  EXPECT_TRUE(GrFileOpenArchive(path.c_str(), priority, flags, &h)) << path << " " << GrFileGetLastError();
  return h;
}

// Whole content by lookup; nullopt-like "<failed>" when it cannot be read.
std::string Load(uint32_t archive, const char* name = kName) {
  void* buffer = nullptr;
  uint64_t size = 0;
  // Archive 0 looks the name up over all open archives in priority order, while a handle starts
  // from that archive. The tests use both forms to tell the two lookups apart.
  if (!GrFileLoadFile(archive, name, &buffer, &size, 0, 0)) return "<failed>";
  std::string s(static_cast<char*>(buffer), size);
  GrFileFreeBuffer(buffer);
  return s;
}

std::string HostOf(const std::string& win) { return Platform::Paths::ToHostPath(win).value_or(""); }

// Changes the stored patch-info header of the (one) patch file on disk.
void EditHeader(const std::string& archivePath, uint32_t offset, uint32_t value) {
  std::string bytes = TestSupport::ReadHostFile(HostOf(archivePath));
  // These eight bytes are kPatchInfoSize (28, or 0x1C) and kPatchInfoFlags as they lie on disk,
  // low byte first. Finding them gives the start of the header, from which `offset` counts: 0 is
  // the size, 4 the flags, 8 the length of the patch data.
  const char magic[8] = {0x1C, 0, 0, 0, 0, 0, 0, static_cast<char>(0x80)};
  // The length is passed explicitly because the pattern contains zero bytes, which would end a C
  // string after its first byte.
  size_t at = bytes.find(std::string(magic, 8));
  ASSERT_NE(at, std::string::npos);
  // Stores the value low byte first: 0x0001001C becomes 1C 00 01 00.
  for (int i = 0; i < 4; ++i) bytes[at + offset + i] = static_cast<char>(value >> (8 * i));
  TestSupport::WriteHostFile(HostOf(archivePath), bytes);
}

struct Versions {
  Bytes v1, v2, v3;
};
// Each version derives from the one before it, so v1 to v2 and v2 to v3 are both valid patch
// steps. Tests that need two versions pass 0 for the third, which leaves v3 empty.
Versions ThreeVersions(size_t n1, size_t n2, size_t n3) {
  Versions v;
  v.v1 = RandomData(1, n1);
  v.v2 = NextVersion(v.v1, 2, n2);
  v.v3 = NextVersion(v.v2, 3, n3);
  return v;
}

TEST(PatchLayer, BaseInOneArchivePatchInAnother) {
  // The base is compressed in both rounds; only the storage of the patch file changes, so a
  // failure in one round points to how the patch data is read.
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed" : "stored");
    TestSupport::ScopedDataRoot root;
    const Versions v = ThreeVersions(20000, 23000, 0);
    MakeArchive("C:\\base.tqx", v.v1, false, true);
    const Bytes patch = V2Patch(v.v1, v.v2);
    MakeArchive("C:\\patch.tqx", patch, true, compressed);
    const uint32_t base = OpenArchive("C:\\base.tqx", 1);
    const uint32_t upd = OpenArchive("C:\\patch.tqx", 2);
    EXPECT_EQ(Load(upd), Str(v.v2));
    EXPECT_EQ(Load(0), Str(v.v2));  // the patch archive comes first
    EXPECT_EQ(Load(base), Str(v.v1));

    // Reads inside the file patch once and copy from the result.
    GrFileHandle f = nullptr;
    ASSERT_NE(GrFileOpenFile(upd, kName, 0, &f), 0u);
    // The size is already that of the patched content, 23000, and not that of the patch stored in
    // the archive.
    EXPECT_EQ(GrFileGetFileSize64(f), static_cast<int64_t>(v.v2.size()));
    char part[10];
    uint32_t got = 0;
    ASSERT_EQ(GrFileSetFilePointer(f, 100, nullptr, 0), 100);
    ASSERT_TRUE(GrFileReadFile(f, part, 10, &got));
    ASSERT_EQ(got, 10u);
    EXPECT_EQ(std::string(part, 10), Str(v.v2).substr(100, 10));
    std::string rest(v.v2.size(), '\0');
    // The pointer stands at 110 after the seek to 100 and the read of 10. Asking for 23000 bytes
    // from there crosses the end, so 22890 arrive and the call still succeeds.
    ASSERT_TRUE(GrFileReadFile(f, rest.data(), static_cast<uint32_t>(rest.size()), &got));
    EXPECT_EQ(got, v.v2.size() - 110);  // the read stops at the patched size
    EXPECT_EQ(rest.substr(0, got), Str(v.v2).substr(110));
    // A read starting past the end fails.
    System_Tessel::IOUnitHandle* h = f;
    uint32_t n = 0;
    // The offset is 23001, one beyond the end position itself.
    EXPECT_FALSE(IOUnit::ReadAt(h, part, static_cast<int64_t>(v.v2.size()) + 1, 1, &n));
    GrFileCloseFile(f);
    GrFileCloseArchive(upd);
    GrFileCloseArchive(base);
  }
}

TEST(PatchLayer, ChainOverThreeArchives) {
  TestSupport::ScopedDataRoot root;
  // The sizes grow and then shrink, so the chain covers a step with extra bytes and a step that
  // cuts the content.
  const Versions v = ThreeVersions(9000, 12000, 7000);
  MakeArchive("C:\\v1.tqx", v.v1, false, true);
  MakeArchive("C:\\v2.tqx", V2Patch(v.v1, v.v2), true, true);
  // This patch needs v2, which exists only as a patch in the second archive, so reading v3 first
  // has to patch v1 to v2. The second archive holds its patch compressed and this one stored,
  // which mixes both kinds in one chain.
  MakeArchive("C:\\v3.tqx", V2Patch(v.v2, v.v3), true, false);
  const uint32_t a1 = OpenArchive("C:\\v1.tqx", 1);
  const uint32_t a2 = OpenArchive("C:\\v2.tqx", 2);
  const uint32_t a3 = OpenArchive("C:\\v3.tqx", 3);
  EXPECT_EQ(Load(a3), Str(v.v3));
  // Starting from the middle archive gives the middle version, even though an archive of higher
  // priority holds a newer patch of the same name.
  EXPECT_EQ(Load(a2), Str(v.v2));
  EXPECT_EQ(Load(0), Str(v.v3));
  // The patched file's digest is the patched content's: the chain is found by it.
  GrFileHandle f = nullptr;
  ASSERT_NE(GrFileOpenFile(a3, kName, 0, &f), 0u);
  Corvane::Md5Digest stored;
  // Asked of the open file before any read through this handle.
  ASSERT_TRUE(GrFileGetFileMd5(f, &stored));
  Corvane::Md5Digest expected;
  Corvane::Md5Compute(&expected, v.v3.data(), v.v3.size());
  EXPECT_EQ(stored, expected);
  GrFileCloseFile(f);
  GrFileCloseArchive(a3);
  GrFileCloseArchive(a2);
  GrFileCloseArchive(a1);
}

TEST(PatchLayer, MissingBaseFailsTheRead) {
  TestSupport::ScopedDataRoot root;
  const Versions v = ThreeVersions(5000, 5000, 0);
  MakeArchive("C:\\patch.tqx", V2Patch(v.v1, v.v2), true, true);
  // Another file of the same name whose content is not the base.
  MakeArchive("C:\\other.tqx", v.v2, false, false);
  // The name is found here, but the content is v2 while the patch asks for v1. A match by name
  // alone would patch the wrong bytes instead of failing.
  const uint32_t other = OpenArchive("C:\\other.tqx", 1);
  const uint32_t upd = OpenArchive("C:\\patch.tqx", 2);
  EXPECT_EQ(Load(upd), "<failed>");
  GrFileHandle f = nullptr;
  ASSERT_NE(GrFileOpenFile(upd, kName, 0, &f), 0u);  // the open itself succeeds
  char byte;
  uint32_t got = 0;
  // The missing base shows up at the first read, because that is when the content gets patched.
  EXPECT_FALSE(GrFileReadFile(f, &byte, 1, &got));
  EXPECT_FALSE(GrFileReadFile(f, &byte, 1, &got));  // and stays failed
  GrFileCloseFile(f);
  GrFileCloseArchive(upd);
  GrFileCloseArchive(other);
}

TEST(PatchLayer, RawPatchAccessGivesThePatchData) {
  TestSupport::ScopedDataRoot root;
  const Versions v = ThreeVersions(3000, 3500, 0);
  const Bytes patch = V2Patch(v.v1, v.v2);
  MakeArchive("C:\\patch.tqx", patch, true, true);
  // With this flag the unit serves the stored patch itself, so the size and content compared below
  // are those of `patch` and not of v2.
  const uint32_t upd = OpenArchive("C:\\patch.tqx", 2, GRFILE_OPEN_PATCH_ALONE);
  GrFileHandle f = nullptr;
  ASSERT_NE(GrFileOpenFile(upd, kName, 0, &f), 0u);
  EXPECT_EQ(GrFileGetFileSize64(f), static_cast<int64_t>(patch.size()));
  GrFileCloseFile(f);
  EXPECT_EQ(Load(upd), Str(patch));  // no base needed
  GrFileCloseArchive(upd);
}

TEST(PatchLayer, RefusedHeadersAndDigests) {
  const Versions v = ThreeVersions(4000, 4100, 0);
  // An edit changes the finished archive on disk, whereas equal digests have to be put into the
  // patch before it is written.
  struct Case {
    const char* name;
    uint32_t offset, value;  // header edit, offset 99: none
    bool sameDigests;
  };
  const Case cases[] = {
      {"flags 0", 4, 0, false},
      {"header byte 2 set", 0, 0x0001001C, false},
      {"patch data longer than stored", 8, 0x7FFFFFFF, false},
      {"same digests", 99, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestSupport::ScopedDataRoot root;
    MakeArchive("C:\\base.tqx", v.v1, false, false);
    Bytes patch = V2Patch(v.v1, v.v2);
    // The MD5_ chunk follows the 16 bytes of PTCH and has an 8-byte head before its two 16-byte
    // digests. Copying bytes 24 to 39 over 40 to 55 makes the second digest equal to the first.
    if (c.sameDigests) std::memcpy(&patch[16 + 24], &patch[16 + 8], 16);
    MakeArchive("C:\\patch.tqx", patch, true, false);
    // The edit has to come while the archive is closed: MakeArchive has finished the file, and the
    // open below then reads the changed header.
    if (c.offset != 99) EditHeader("C:\\patch.tqx", c.offset, c.value);
    // A proper base is open in each case, so the refusal comes from the changed header or digests
    // and not from a missing base.
    const uint32_t base = OpenArchive("C:\\base.tqx", 1);
    const uint32_t upd = OpenArchive("C:\\patch.tqx", 2);
    EXPECT_EQ(Load(upd), "<failed>");
    GrFileCloseArchive(upd);
    GrFileCloseArchive(base);
  }
}

TEST(PatchLayer, ForwardAndRevertPatchesDoNotRecurse) {
  TestSupport::ScopedDataRoot root;
  const Versions v = ThreeVersions(2000, 2100, 0);
  // The forward patch needs v1, which exists only as the result of the revert patch, and that one
  // needs v2, the result of the forward patch. Neither has a plain base, so both loads must end in
  // failure instead of opening each other without end.
  MakeArchive("C:\\forward.tqx", V2Patch(v.v1, v.v2), true, false);
  MakeArchive("C:\\revert.tqx", V2Patch(v.v2, v.v1), true, true);
  const uint32_t fwd = OpenArchive("C:\\forward.tqx", 2);
  const uint32_t rev = OpenArchive("C:\\revert.tqx", 1);
  EXPECT_EQ(Load(fwd), "<failed>");
  EXPECT_EQ(Load(rev), "<failed>");
  // With the real base open the forward patch applies again.
  MakeArchive("C:\\base.tqx", v.v1, false, false);
  const uint32_t base = OpenArchive("C:\\base.tqx", 3);
  // The same open archive now succeeds, so the earlier failure has not been kept for later opens.
  EXPECT_EQ(Load(fwd), Str(v.v2));
  GrFileCloseArchive(base);
  GrFileCloseArchive(rev);
  GrFileCloseArchive(fwd);
}

// Compressed patch data whose length ends just below, at and just above a
// sector boundary, patching to content of quite another size.
TEST(PatchLayer, PatchDataAroundSectorBoundaries) {
  // A fixed base of 700 bytes is shorter than most targets and longer than the smallest, so both
  // growing and shrinking patches occur.
  const Bytes base = RandomData(5, 700);
  for (uint32_t sector : {512u, 4096u}) {
    for (int64_t delta : {-1, 0, 1}) {
      for (size_t sectors : {1u, 2u, 5u}) {
        SCOPED_TRACE(std::to_string(sector) + " " + std::to_string(delta) + " " + std::to_string(sectors));
        TestSupport::ScopedDataRoot root;
        // A v2 patch of this kind is 112 bytes plus the target size.
        const int64_t length = static_cast<int64_t>(sector * sectors) + delta;
        // With sector 512, one sector and delta -1 the patch is 511 bytes and the target 399; with
        // 4096, five sectors and delta 1 they are 20481 and 20369. The patched size thus needs
        // another number of sectors than the stored patch in many cases, and mixing up the two
        // would show.
        const size_t targetSize = static_cast<size_t>(length) - 112;
        const Bytes target = NextVersion(base, 9, targetSize);
        const Bytes patch = V2Patch(base, target);
        // Guards the constant 112: if the test's patch format changed, the lengths would no longer
        // sit at the boundary and the test would pass without testing it.
        ASSERT_EQ(static_cast<int64_t>(patch.size()), length);
        MakeArchive("C:\\base.tqx", base, false, true, sector);
        MakeArchive("C:\\patch.tqx", patch, true, true, sector);
        const uint32_t a = OpenArchive("C:\\base.tqx", 1);
        const uint32_t b = OpenArchive("C:\\patch.tqx", 2);
        EXPECT_EQ(Load(b), Str(target));
        GrFileCloseArchive(b);
        GrFileCloseArchive(a);
      }
    }
  }
}

TEST(PatchLayerWrite, SizesAndDigestsComeFromTheFirstWrite) {
  TestSupport::ScopedDataRoot root;
  const Versions v = ThreeVersions(6000, 6600, 0);
  const Bytes patch = V2Patch(v.v1, v.v2);
  MakeArchive("C:\\base.tqx", v.v1, false, false);
  uint32_t a = CreateArchive("C:\\patch.tqx");
  // The first write holds PTCH and MD5_ and part of XFRM.
  ASSERT_TRUE(WriteFile(a, kName, patch, System_Tessel::kBlockPatch | 0x200, 16 + 40 + 20));
  ASSERT_TRUE(GrFileCloseArchive(a));
  const uint32_t base = OpenArchive("C:\\base.tqx", 1);
  const uint32_t upd = OpenArchive("C:\\patch.tqx", 2);
  EXPECT_EQ(Load(upd), Str(v.v2));
  GrFileCloseArchive(upd);
  GrFileCloseArchive(base);
}

TEST(PatchLayerWrite, WriteWithoutChunksFails) {
  TestSupport::ScopedDataRoot root;
  uint32_t a = CreateArchive("C:\\patch.tqx");
  const Bytes junk(300, 0x41);
  IOUnitHandle* f = nullptr;
  // Creating the file succeeds because the content is not known yet; the first write finds no
  // patch chunks to fill the header from and fails. Closing the file and the archive must still
  // work afterwards.
  ASSERT_TRUE(GrFileCreateFile(a, kName, static_cast<uint32_t>(junk.size()), System_Tessel::kBlockPatch, &f));
  EXPECT_FALSE(GrFileWriteFile(f, junk.data(), static_cast<uint32_t>(junk.size())));
  GrFileCloseFile(f);
  ASSERT_TRUE(GrFileCloseArchive(a));
}

// The patch-on-demand hook sees every patched content.
std::string g_seen;
// The hook is a plain function pointer without a context argument, so the result goes into a
// global. The name is appended to check that the unit passed along is the patched one.
void Seen(const void* content, uint64_t size, IOUnitHandle* unit) {
  g_seen = std::string(static_cast<const char*>(content), size) + "|" + IOUnit::GetNameOrEmpty(unit);
}

TEST(PatchLayer, OnDemandHookGetsThePatchedContent) {
  TestSupport::ScopedDataRoot root;
  const Versions v = ThreeVersions(1000, 1200, 0);
  MakeArchive("C:\\base.tqx", v.v1, false, false);
  MakeArchive("C:\\patch.tqx", V2Patch(v.v1, v.v2), true, true);
  const uint32_t base = OpenArchive("C:\\base.tqx", 1);
  const uint32_t upd = OpenArchive("C:\\patch.tqx", 2);
  // Cleared before each load, so that a value left by an earlier call cannot pass for a new one.
  g_seen.clear();
  System_Tessel::SetPatchOnDemandHook(Seen);
  EXPECT_EQ(Load(upd), Str(v.v2));
  System_Tessel::SetPatchOnDemandHook(nullptr);
  EXPECT_EQ(g_seen, Str(v.v2) + "|" + kName);
  g_seen.clear();
  // The second load opens and patches the file again with the hook removed; the content is the
  // same, but `g_seen` has to stay empty.
  EXPECT_EQ(Load(upd), Str(v.v2));
  EXPECT_EQ(g_seen, "");
  GrFileCloseArchive(upd);
  GrFileCloseArchive(base);
}

// --- the patch-on-demand cache writer ---

void Drain() {
  // The loop ends at the first false, which is also the answer when no queue is running, so
  // calling this without a start does not hang.
  while (PatchOnDemand::Cache::FlushWriteQueue()) {
  }
}

TEST(PatchOnDemand, PatchedCopyLandsInTheTargetArchive) {
  TestSupport::ScopedDataRoot root;
  const Versions v = ThreeVersions(30000, 31000, 0);
  MakeArchive("C:\\base.tqx", v.v1, false, true);
  MakeArchive("C:\\patch.tqx", V2Patch(v.v1, v.v2), true, true);
  const uint32_t base = OpenArchive("C:\\base.tqx", 1);
  const uint32_t upd = OpenArchive("C:\\patch.tqx", 2);
  const uint32_t cache = CreateArchive("C:\\cache.tqx");
  // Set before anything is loaded, since a job that finds no target when it runs fails and its
  // content is lost.
  InPlacePatcher::SetTargetArchive(cache);
  ASSERT_TRUE(PatchOnDemand::Cache::StartWriteQueue());
  ASSERT_TRUE(PatchOnDemand::Cache::StartWriteQueue());  // a second start changes nothing
  EXPECT_EQ(Load(upd), Str(v.v2));
  // The order matters from here on: drain the jobs, shut the writer down, clear the target, and
  // only then close the cache archive, so that no job can still write into a closed archive.
  Drain();
  PatchOnDemand::Cache::ShutdownWriteQueue();
  EXPECT_EQ(System_Tessel::GetPatchOnDemandHook(), nullptr);
  InPlacePatcher::SetTargetArchive(0);
  EXPECT_EQ(Load(upd), Str(v.v2));  // patched again, handed nowhere
  ASSERT_TRUE(GrFileCloseArchive(cache));
  const uint32_t reopened = OpenArchive("C:\\cache.tqx", 0);
  // Read from the reopened archive, which shows that the content was finished and stored on disk.
  // The copy is a plain file, so the content comes back as v2 without a patch step.
  EXPECT_EQ(Load(reopened), Str(v.v2));
  GrFileHandle f = nullptr;
  ASSERT_NE(GrFileOpenFile(reopened, kName, 0, &f), 0u);
  // The writer creates its files with the compression flag 0x200.
  EXPECT_TRUE(GrFileIsCompressed(f));
  GrFileCloseFile(f);
  GrFileCloseArchive(reopened);
  GrFileCloseArchive(upd);
  GrFileCloseArchive(base);
}

TEST(PatchOnDemand, WithoutTargetTheJobFailsAndTheReadIsUnaffected) {
  TestSupport::ScopedDataRoot root;
  const Versions v = ThreeVersions(3000, 3300, 0);
  MakeArchive("C:\\base.tqx", v.v1, false, false);
  MakeArchive("C:\\patch.tqx", V2Patch(v.v1, v.v2), true, false);
  const uint32_t base = OpenArchive("C:\\base.tqx", 1);
  const uint32_t upd = OpenArchive("C:\\patch.tqx", 2);
  // Cleared explicitly because the target is a global shared by all tests in this process.
  InPlacePatcher::SetTargetArchive(0);
  ASSERT_TRUE(PatchOnDemand::Cache::StartWriteQueue());
  // The read gives the right content although the job it submits cannot write anywhere: the reader
  // does not learn of the writer's failure.
  EXPECT_EQ(Load(upd), Str(v.v2));
  Drain();
  PatchOnDemand::Cache::ShutdownWriteQueue();
  // A job run directly on this thread shows the result that the queue hides; with target 0 it
  // stops before creating a file.
  PatchOnDemand::Cache::TQXWriteJob job(v.v2.data(), static_cast<uint32_t>(v.v2.size()), kName);
  EXPECT_EQ(job.GetType(), 0x74717877u);  // 'tqxw'
  EXPECT_FALSE(job.Execute());
  GrFileCloseArchive(upd);
  GrFileCloseArchive(base);
}

TEST(PatchOnDemand, EmptyContentGivesAnEmptyFile) {
  TestSupport::ScopedDataRoot root;
  MakeArchive("C:\\some.tqx", Bytes{'x'}, false, false);
  const uint32_t some = OpenArchive("C:\\some.tqx", 1);
  const uint32_t cache = CreateArchive("C:\\cache.tqx");
  InPlacePatcher::SetTargetArchive(cache);
  ASSERT_TRUE(PatchOnDemand::Cache::StartWriteQueue());
  GrFileHandle f = nullptr;
  ASSERT_NE(GrFileOpenFile(some, kName, 0, &f), 0u);
  // Submits by hand with size 0, using the open unit only for its name. The job then allocates no
  // copy and skips the write.
  PatchOnDemand::Cache::Submit("", 0, f);
  GrFileCloseFile(f);
  Drain();
  PatchOnDemand::Cache::ShutdownWriteQueue();
  InPlacePatcher::SetTargetArchive(0);
  ASSERT_TRUE(GrFileCloseArchive(cache));
  const uint32_t reopened = OpenArchive("C:\\cache.tqx", 0);
  // An empty string means that the file exists with no content; a missing file would give
  // "<failed>".
  EXPECT_EQ(Load(reopened), "");
  GrFileCloseArchive(reopened);
  GrFileCloseArchive(some);
}

}  // namespace

#include <thread>

namespace {

// Readers on several threads hand their patched contents to the one writer.
TEST(PatchOnDemandThreads, ReadersOnSeveralThreadsFeedOneWriter) {
  TestSupport::ScopedDataRoot root;
  constexpr int kFiles = 4;
  std::vector<Versions> v;
  std::vector<std::string> names;
  const uint32_t a = CreateArchive("C:\\base.tqx");
  const uint32_t b = CreateArchive("C:\\patch.tqx");
  for (int i = 0; i < kFiles; ++i) {
    v.push_back(ThreeVersions(4000 + 100 * i, 4500 + 100 * i, 0));
    v.back().v1[0] = static_cast<uint8_t>(i);  // distinct digests
    // v2 is rebuilt because v1 has just changed, and a seed for each file keeps the changed
    // positions different.
    v.back().v2 = NextVersion(v.back().v1, 20 + i, v.back().v2.size());
    names.push_back("dir\\f" + std::to_string(i));
    ASSERT_TRUE(WriteFile(a, names.back().c_str(), v.back().v1, 0x200));
    ASSERT_TRUE(
        WriteFile(b, names.back().c_str(), V2Patch(v.back().v1, v.back().v2), System_Tessel::kBlockPatch | 0x200));
  }
  ASSERT_TRUE(GrFileCloseArchive(a));
  ASSERT_TRUE(GrFileCloseArchive(b));
  const uint32_t base = OpenArchive("C:\\base.tqx", 1);
  const uint32_t upd = OpenArchive("C:\\patch.tqx", 2);
  const uint32_t cache = CreateArchive("C:\\cache.tqx");
  InPlacePatcher::SetTargetArchive(cache);
  ASSERT_TRUE(PatchOnDemand::Cache::StartWriteQueue());
  std::vector<std::string> got(kFiles);
  std::vector<std::thread> readers;
  // Each thread writes only its own element of `got`, which was sized beforehand, so the vector
  // needs no lock. The index is captured by value because the loop variable moves on.
  for (int i = 0; i < kFiles; ++i) readers.emplace_back([&, i] { got[i] = Load(upd, names[i].c_str()); });
  // The hook runs inside the read, so once the readers are joined all contents have been submitted
  // and the drain below can catch them.
  for (auto& t : readers) t.join();
  Drain();
  PatchOnDemand::Cache::ShutdownWriteQueue();
  InPlacePatcher::SetTargetArchive(0);
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(got[i], Str(v[i].v2)) << i;
  ASSERT_TRUE(GrFileCloseArchive(cache));
  const uint32_t reopened = OpenArchive("C:\\cache.tqx", 0);
  // Each name must hold its own content, which shows that the jobs did not mix up names and
  // buffers of different readers.
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(Load(reopened, names[i].c_str()), Str(v[i].v2)) << i;
  GrFileCloseArchive(reopened);
  GrFileCloseArchive(upd);
  GrFileCloseArchive(base);
}

}  // namespace
