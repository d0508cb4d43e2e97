/*
 * Checks the unbuffered layer on real files under a temporary data root and, once, over a memory
 * store. The tests write or resize through the unit, then compare what it reports with the bytes
 * underneath, in some cases both before and after the close. The two may differ while the unit is
 * open, since the file below is padded to whole sectors and is cut to its logical length only at
 * Close. The sector size depends on the file system, so the file tests assume no fixed value.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Corvane/Sys/FileStack.h"
#include "TestLayers.h"
#include "TestSupport/TempDir.h"

using namespace System_Tessel;
using namespace IoTest;

namespace {

constexpr uint32_t kReadWriteUnbuffered = 0x1 | 0x2 | 0x4 | 0x40;  // read, write, share read, unbuffered
constexpr uint32_t kCreate = 0x400;
constexpr uint32_t kMustExist = 0x1000;

// Gives -1 when the file cannot be queried, so a missing file is not taken for an empty one.
int64_t HostSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The same seed gives the same bytes, so a failing run can be repeated.
std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(Unbuffered, ShortWriteIsCutToItsLengthAtClose) {
  TestSupport::ScopedDataRoot root;
  IOUnitHandle* h = nullptr;
  ASSERT_TRUE(OpenIOUnit("C:\\short.bin", kReadWriteUnbuffered | kCreate, &h));
  const uint32_t sector = UnbufferedSectorSize(h->unit);
  ASSERT_GT(sector, 0u);
  EXPECT_EQ(sector & (sector - 1), 0u) << "a power of two";
  std::string data = Pattern(1000, 1);
  ASSERT_TRUE(IOUnit::WriteAt(h, data.data(), 0, 1000));
  EXPECT_EQ(IOUnit::QuerySize(h), 1000);
  // On disk a whole sector, its padding zeroed.
  std::string onDisk = TestSupport::ReadHostFile(root.Host("short.bin"));
  ASSERT_EQ(onDisk.size() % sector, 0u);
  EXPECT_EQ(onDisk.substr(0, 1000), data);
  EXPECT_EQ(onDisk.find_first_not_of('\0', 1000), std::string::npos);
  std::vector<char> back(4096, 'x');
  uint32_t got = 0;
  // Asks for more than the file holds; the layer cuts the request to the logical size.
  ASSERT_TRUE(IOUnit::ReadAt(h, back.data(), 0, 4096, &got));
  EXPECT_EQ(got, 1000u) << "the padding is never delivered";
  EXPECT_TRUE(IOUnitHandle::Free(h));
  EXPECT_EQ(TestSupport::ReadHostFile(root.Host("short.bin")), data);
}

TEST(Unbuffered, UnalignedTransfersKeepTheNeighbouringBytes) {
  TestSupport::ScopedDataRoot root;
  std::string content = Pattern(300000, 2);
  TestSupport::WriteHostFile(root.Host("mid.bin"), content);
  IOUnitHandle* h = nullptr;
  ASSERT_TRUE(OpenIOUnit("C:\\mid.bin", kReadWriteUnbuffered | kMustExist, &h));
  std::mt19937 rng(3);
  std::vector<char> buf(70000);
  for (int i = 0; i < 200; ++i) {
    uint32_t n = 1 + rng() % 70000;
    // Positions reach up to 1999 bytes past the end, so some writes leave a gap behind the old
    // content.
    int64_t p = rng() % (content.size() + 2000);
    if (i % 2) {
      std::string data = Pattern(n, i);
      ASSERT_TRUE(IOUnit::WriteAt(h, data.data(), p, n));
      // The string models the file, and a gap must read as zeroes. With 300000 bytes, a write of
      // 500 at 301000 grows it to 301500 and leaves bytes 300000 to 300999 zero.
      if (p + n > static_cast<int64_t>(content.size())) content.resize(p + n, '\0');
      content.replace(p, n, data);
    } else if (p <= static_cast<int64_t>(content.size())) {
      uint32_t got = 0;
      ASSERT_TRUE(IOUnit::ReadAt(h, buf.data(), p, n, &got));
      // A read starting exactly at the end wants 0 bytes and must still succeed.
      uint32_t want = static_cast<uint32_t>(std::min<int64_t>(n, content.size() - p));
      ASSERT_EQ(got, want);
      ASSERT_EQ(std::memcmp(buf.data(), content.data() + p, want), 0) << i;
    }
    ASSERT_EQ(IOUnit::QuerySize(h), static_cast<int64_t>(content.size()));
  }
  // Fetched before Free gives up the unit. The test passes with or without direct IO and only
  // records when it was kept.
  const bool direct = h->unit->fileHandle->direct != 0;
  EXPECT_TRUE(IOUnitHandle::Free(h));
  EXPECT_EQ(TestSupport::ReadHostFile(root.Host("mid.bin")), content);
  if (direct) RecordProperty("direct_io", "kept");
}

TEST(Unbuffered, ShrinkThenGrowShowsZeroes) {
  TestSupport::ScopedDataRoot root;
  std::string content = Pattern(20000, 4);
  TestSupport::WriteHostFile(root.Host("cut.bin"), content);
  IOUnitHandle* h = nullptr;
  ASSERT_TRUE(OpenIOUnit("C:\\cut.bin", kReadWriteUnbuffered | kMustExist, &h));
  // With 4096-byte sectors the cut falls 904 bytes into the sector at 4096. The layer writes that
  // sector back with its other 3192 bytes zeroed; without that, growing the file would bring old
  // content back into view.
  ASSERT_TRUE(IOUnit::SetSize(h, 5000));
  EXPECT_EQ(IOUnit::QuerySize(h), 5000);
  ASSERT_TRUE(IOUnit::SetSize(h, 10000));
  std::vector<char> buf(10000);
  uint32_t got = 0;
  ASSERT_TRUE(IOUnit::ReadAt(h, buf.data(), 0, 10000, &got));
  ASSERT_EQ(got, 10000u);
  EXPECT_EQ(std::memcmp(buf.data(), content.data(), 5000), 0);
  EXPECT_TRUE(std::all_of(buf.begin() + 5000, buf.end(), [](char c) { return c == 0; }));
  EXPECT_TRUE(IOUnitHandle::Free(h));
  std::string onDisk = TestSupport::ReadHostFile(root.Host("cut.bin"));
  EXPECT_EQ(onDisk, content.substr(0, 5000) + std::string(5000, '\0'));
}

TEST(Unbuffered, SizesOfFourGiBAndMore) {
  TestSupport::ScopedDataRoot root;
  IOUnitHandle* h = nullptr;
  ASSERT_TRUE(OpenIOUnit("C:\\big.bin", kReadWriteUnbuffered | kCreate, &h));
  // Squeezed into 32 bits, this size would become 1 GiB + 3 and the position used below would
  // become 100, so a truncation on the way shows up.
  const int64_t big = (int64_t{5} << 30) + 3;
  ASSERT_TRUE(IOUnit::SetSize(h, big));  // sparse
  EXPECT_EQ(IOUnit::QuerySize(h), big);
  const int64_t at = (int64_t{4} << 30) + 100;
  ASSERT_TRUE(IOUnit::WriteAt(h, "beyond four", at, 11));
  char back[11];
  uint32_t got = 0;
  ASSERT_TRUE(IOUnit::ReadAt(h, back, at, 11, &got));
  EXPECT_EQ(std::string(back, got), "beyond four");
  // Only two bytes lie between this position and the end, so a request for eleven delivers two.
  ASSERT_TRUE(IOUnit::ReadAt(h, back, big - 2, 11, &got));
  EXPECT_EQ(got, 2u);
  EXPECT_TRUE(IOUnitHandle::Free(h));
  // Queries the size alone; reading the file back would mean loading 5 GiB.
  EXPECT_EQ(HostSize(root.Host("big.bin")), big);
}

TEST(Unbuffered, UnknownSectorSizeAlignsTo64KiBAndCutsThePadding) {
  // Over a memory bottom there is no volume to ask.
  MemoryBuffer store;
  PrivateStack stack{&MemoryLayerTemplate(), &UnbufferedLayerTemplate()};
  IOUnitHandle* h = OpenOn(stack, &store);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(UnbufferedSectorSize(h->unit), 65536u);
  std::string data = Pattern(1000, 5);
  ASSERT_TRUE(IOUnit::WriteAt(h, data.data(), 0, 1000));
  // The 1000 bytes are rounded up to one sector. The logical size was still 0, so the layer fills
  // the rest with zeroes instead of reading the sector first.
  EXPECT_EQ(store.Size(), 65536u);
  EXPECT_TRUE(std::all_of(store.Data() + 1000, store.Data() + 65536, [](uint8_t b) { return b == 0; }));
  // Close finds 65536 bytes below against a logical size of 1000 and sends the smaller size down.
  EXPECT_TRUE(IOUnitHandle::Free(h));
  ASSERT_EQ(store.Size(), 1000u);
  EXPECT_EQ(std::memcmp(store.Data(), data.data(), 1000), 0);
}

}  // namespace
