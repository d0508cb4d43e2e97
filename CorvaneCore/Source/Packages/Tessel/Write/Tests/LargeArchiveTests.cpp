// An archive that really holds more than 4 GiB of stored file data: written,
// committed, reopened and read back in full, plus seeks into a file stored
// past the 4 GiB mark. Data comes from a cheap pattern, made chunk by chunk,
// so no file is ever held in memory whole.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Tessel/GrFile.h"
#include "Write/Tests/WriteTestUtil.h"

using namespace TqxTest;
using namespace TqxWriteTest;
using System_Tessel::IOUnitHandle;

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kFourGiB = uint64_t{1} << 32;
constexpr size_t kChunk = 4 * kMiB;

struct BigFile {
  const char* name;
  uint64_t size;
};

// Four files that together pass 4 GiB (the last of them straddles the mark)
// and one stored wholly beyond it. Odd sizes keep chunk ends off sector ends.
const BigFile kFiles[] = {
    {"big\\f0.bin", 1040 * kMiB},     {"big\\f1.bin", 1040 * kMiB + 4097}, {"big\\f2.bin", 1040 * kMiB - 511},
    {"big\\f3.bin", 1040 * kMiB + 3}, {"big\\f4.bin", 300 * kMiB + 12345},
};

// Bytes [offset, offset + n) of file `file`: a 64-bit word per 8 bytes that
// depends on the file and on the word's place, so a shifted, swapped or
// wrapped range never matches.
void Fill(uint32_t file, uint64_t offset, uint8_t* out, size_t n) {
  const uint64_t seed = (uint64_t{file} + 1) * 0xD1B54A32D192ED03ull;
  constexpr uint64_t kStep = 0x9E3779B97F4A7C15ull;
  uint64_t word = offset / 8;
  size_t skip = offset % 8;
  size_t at = 0;
  auto value = [&](uint64_t w) {
    uint64_t v = w * kStep + seed;
    return v ^ (v >> 29);
  };
  if (skip) {
    const uint64_t v = value(word++);
    uint8_t bytes[8];
    std::memcpy(bytes, &v, 8);
    const size_t take = std::min(n, 8 - skip);
    std::memcpy(out, bytes + skip, take);
    at = take;
  }
  for (; at + 8 <= n; at += 8) {
    const uint64_t v = value(word++);
    std::memcpy(out + at, &v, 8);
  }
  if (at < n) {
    const uint64_t v = value(word);
    std::memcpy(out + at, &v, n - at);
  }
}

bool Seek(IOUnitHandle* f, uint64_t position) {
  int32_t high = static_cast<int32_t>(position >> 32);
  return GrFileSetFilePointer(f, static_cast<int32_t>(static_cast<uint32_t>(position)), &high, 0) ==
         static_cast<int64_t>(position);
}

}  // namespace

TEST(LargeArchive, MoreThanFourGiBOfStoredDataWritesAndReadsBack) {
  TestSupport::ScopedDataRoot root;
  struct statvfs fs {};
  ASSERT_EQ(statvfs(root.HostRoot().c_str(), &fs), 0);
  const uint64_t freeBytes = uint64_t{fs.f_bavail} * fs.f_frsize;
  if (freeBytes < 12 * (uint64_t{1} << 30))
    GTEST_SKIP() << "needs 12 GiB free in " << root.HostRoot() << ", only " << freeBytes / kMiB << " MiB there";

  std::vector<uint8_t> want(kChunk), got(kChunk);
  uint64_t total = 0;

  // Stored plainly (no method list, no compression flag): the archive holds the bytes as they are.
  uint32_t a = Create("C:\\large.tqx");
  ASSERT_NE(a, 0u);
  for (uint32_t i = 0; i < std::size(kFiles); ++i) {
    IOUnitHandle* f = nullptr;
    ASSERT_TRUE(GrFileCreateFile(a, kFiles[i].name, static_cast<uint32_t>(kFiles[i].size), 0, &f))
        << kFiles[i].name << " error " << GrFileGetLastError();
    bool ok = true;
    for (uint64_t p = 0; p < kFiles[i].size && ok; p += kChunk) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, kFiles[i].size - p));
      Fill(i, p, want.data(), n);
      ok = GrFileWriteFile(f, want.data(), static_cast<uint32_t>(n));
    }
    ASSERT_TRUE(GrFileCloseFile(f) && ok) << kFiles[i].name << " error " << GrFileGetLastError();
    total += kFiles[i].size;
  }
  ASSERT_GT(total, kFourGiB);
  ASSERT_TRUE(GrFileCloseArchive(a)) << GrFileGetLastError();

  struct stat st {};
  ASSERT_EQ(stat(root.Host("large.tqx").c_str(), &st), 0);
  EXPECT_GT(static_cast<uint64_t>(st.st_size), total);
  EXPECT_GT(static_cast<uint64_t>(st.st_blocks) * 512, total) << "the data must be on disk, not a hole";

  uint32_t r = Open("C:\\large.tqx");
  ASSERT_NE(r, 0u);
  uint64_t lastOffset = 0;
  for (uint32_t i = 0; i < std::size(kFiles); ++i) {
    IOUnitHandle* f = nullptr;
    ASSERT_EQ(GrFileOpenFile(r, kFiles[i].name, 0, &f), 1u) << kFiles[i].name;
    EXPECT_EQ(GrFileGetFileSize64(f), static_cast<int64_t>(kFiles[i].size)) << kFiles[i].name;
    EXPECT_FALSE(GrFileIsCompressed(f));
    EXPECT_EQ(GrFileGetCompressedSize(f), kFiles[i].size) << kFiles[i].name;
    const uint64_t offset = GrFileGetArchiveOffset(f);
    EXPECT_GE(offset, lastOffset + (i ? kFiles[i - 1].size : 0)) << kFiles[i].name;
    lastOffset = offset;
    uint64_t p = 0;
    for (; p < kFiles[i].size; p += kChunk) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, kFiles[i].size - p));
      uint32_t read = 0;
      ASSERT_TRUE(GrFileReadFile(f, got.data(), static_cast<uint32_t>(n), &read))
          << kFiles[i].name << " at " << p << " error " << GrFileGetLastError();
      ASSERT_EQ(read, n) << kFiles[i].name << " at " << p;
      Fill(i, p, want.data(), n);
      ASSERT_EQ(std::memcmp(got.data(), want.data(), n), 0) << kFiles[i].name << " differs in chunk at " << p;
    }
    uint32_t read = 1;
    GrFileReadFile(f, got.data(), 16, &read);
    EXPECT_EQ(read, 0u) << kFiles[i].name << " reads past its end";
    GrFileCloseFile(f);
  }
  EXPECT_GT(static_cast<uint64_t>(st.st_size), lastOffset + kFiles[4].size);

  // The straddling file around the mark and the file wholly past it, at random places.
  std::mt19937_64 rng(42);
  for (uint32_t i : {3u, 4u}) {
    IOUnitHandle* f = nullptr;
    ASSERT_EQ(GrFileOpenFile(r, kFiles[i].name, 0, &f), 1u);
    const uint64_t base = GrFileGetArchiveOffset(f);
    if (i == 4) {
      EXPECT_GT(base, kFourGiB);
    }
    std::vector<uint64_t> places = {0, kFiles[i].size - 1, kFiles[i].size - 4096};
    if (base < kFourGiB && base + kFiles[i].size > kFourGiB) {
      const uint64_t mark = kFourGiB - base;  // file position that lies at 4 GiB in the archive
      places.insert(places.end(), {mark - 1, mark - 100, mark, mark + 7});
    }
    for (int k = 0; k < 40; ++k) places.push_back(rng() % kFiles[i].size);
    for (uint64_t at : places) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(1 + rng() % 70000, kFiles[i].size - at));
      ASSERT_TRUE(Seek(f, at)) << kFiles[i].name << " seek " << at;
      uint32_t read = 0;
      ASSERT_TRUE(GrFileReadFile(f, got.data(), static_cast<uint32_t>(n), &read)) << kFiles[i].name << " at " << at;
      ASSERT_EQ(read, n) << kFiles[i].name << " at " << at;
      Fill(i, at, want.data(), n);
      ASSERT_EQ(std::memcmp(got.data(), want.data(), n), 0) << kFiles[i].name << " differs at " << at;
    }
    GrFileCloseFile(f);
  }
  GrFileCloseArchive(r);
}
