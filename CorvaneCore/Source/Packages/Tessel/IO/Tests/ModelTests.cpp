// Random operations through the cached, verified, unbuffered stack on a real
// file, checked against a plain byte vector after every operation.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "Corvane/Sys/FileStack.h"
#include "IO/IOLayers.h"
#include "Tessel/IO/IOUnit.h"
#include "TestSupport/TempDir.h"

using namespace System_Tessel;

namespace {

constexpr int64_t MiB = 1 << 20;

class Model {
 public:
  explicit Model(uint64_t seed) : rng_(seed) {}

  int64_t Pick(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng_); }
  bool Chance(int percentTimesTen) { return Pick(0, 999) < percentTimesTen; }

  // Sizes: mostly small, some around a block, a few up to 3 MiB.
  uint32_t Count() {
    int64_t k = Pick(0, 999);
    if (k < 600) return static_cast<uint32_t>(Pick(1, 4096));
    if (k < 900) return static_cast<uint32_t>(Pick(1, 256 * 1024));
    if (k < 985) return static_cast<uint32_t>(MiB + Pick(-16, 16));
    return static_cast<uint32_t>(Pick(1, 3 * MiB));
  }
  // Positions: in a window of three blocks that moves now and then, half of
  // them within 64 bytes of the window's inner block edges. The window fits
  // the four cache slots, so most traffic stays cached and the run stays short.
  int64_t Position() {
    if (Chance(3)) window_ = std::clamp<int64_t>(window_ + Pick(-1, 1), 0, 3);
    if (Pick(0, 1)) return (window_ + Pick(1, 2)) * MiB + Pick(-64, 64);
    return window_ * MiB + Pick(0, 3 * MiB - 1);
  }

  std::vector<uint8_t> bytes;

 private:
  std::mt19937_64 rng_;
  int64_t window_ = 0;
};

TEST(IOStackModel, CachedVerifiedUnbufferedStackAgreesWithAModel) {
  TestSupport::ScopedDataRoot root;
  IOUnitHandle* h = nullptr;
  // Archive flags: 0x4 read-write, 0x40 unbuffered with the cache, 0x80 verification.
  ASSERT_TRUE(OpenArchiveIOUnit("C:\\model.bin", 0x4 | 0x40 | 0x80, nullptr, 0, &h));
  ASSERT_NE(UnbufferedSectorSize(h->unit), 0u);
  RecordProperty("direct_io", h->unit->fileHandle->direct ? "yes" : "no");

  Model m(20261219);
  // Written data comes from a random pool at a random offset.
  std::vector<uint8_t> pool(6 * MiB), got(3 * MiB + 64);
  for (auto& b : pool) b = static_cast<uint8_t>(m.Pick(0, 255));
  const int kOps = 20000;
  for (int op = 0; op < kOps; ++op) {
    const int64_t size = static_cast<int64_t>(m.bytes.size());
    int64_t kind = m.Pick(0, 999);
    SCOPED_TRACE(testing::Message() << "operation " << op << " kind " << kind << " size " << size);
    if (kind < 490) {  // write
      uint32_t n = m.Count();
      int64_t p = m.Position();
      // Keep the file modest: at most 8 MiB.
      if (p + n > 8 * MiB) p = std::max<int64_t>(0, 8 * MiB - n);
      const uint8_t* data = pool.data() + m.Pick(0, 3 * MiB - 64);
      ASSERT_TRUE(IOUnit::WriteAt(h, data, p, n));
      if (static_cast<uint64_t>(p + n) > m.bytes.size()) m.bytes.resize(p + n, 0);
      std::memcpy(m.bytes.data() + p, data, n);
    } else if (kind < 975) {  // read
      uint32_t n = m.Count();
      int64_t p = m.Chance(5) ? size - m.Pick(0, 100) : m.Position();
      p = std::max<int64_t>(p, 0);
      uint32_t delivered = 0xFFFFFFFF;
      bool ok = IOUnit::ReadAt(h, got.data(), p, n, &delivered);
      if (p > size) {
        ASSERT_FALSE(ok) << "read beyond the end";
        continue;
      }
      ASSERT_TRUE(ok);
      uint32_t want = static_cast<uint32_t>(std::min<int64_t>(n, size - p));
      ASSERT_EQ(delivered, want);
      ASSERT_EQ(std::memcmp(got.data(), m.bytes.data() + p, want), 0) << "at " << p << " n " << n;
    } else if (kind < 992) {  // set size, often close to a block edge
      int64_t s = m.Chance(500) ? m.Pick(6, 8) * MiB + m.Pick(-64, 64) : m.Pick(6 * MiB + MiB / 2, 8 * MiB);
      ASSERT_TRUE(IOUnit::SetSize(h, s));
      m.bytes.resize(s, 0);
    } else if (kind < 994) {
      ASSERT_TRUE(IOUnit::Flush(h));
    } else {  // a read that ends exactly at the end of the file
      int64_t p = std::max<int64_t>(0, size - m.Count());
      uint32_t n = static_cast<uint32_t>(size - p), delivered = 0;
      ASSERT_TRUE(IOUnit::ReadAt(h, got.data(), p, n, &delivered));
      ASSERT_EQ(delivered, n);
      ASSERT_EQ(std::memcmp(got.data(), m.bytes.data() + p, n), 0);
    }
    ASSERT_EQ(IOUnit::QuerySize(h), static_cast<int64_t>(m.bytes.size()));
  }
  ASSERT_TRUE(IOUnitHandle::Free(h)) << "close writes everything back";
  std::string file = TestSupport::ReadHostFile(root.Host("model.bin"));
  ASSERT_EQ(file.size(), m.bytes.size()) << "the padding was cut off";
  EXPECT_TRUE(std::equal(file.begin(), file.end(), reinterpret_cast<const char*>(m.bytes.data())));
}

}  // namespace
