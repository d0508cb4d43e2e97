// Archives the writer makes, read by a reader written here from the format
// alone (the fixed format values and zlib, nothing of the library's reader):
// header, plain tables, extended table, sector tables, zlib or raw sectors
// and Adler-32 sector checksums.

#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "Archive/ArchiveRecord.h"
#include "Format/TqxConstants.h"
#include "TestSupport/Tqx/TqxBuilder.h"
#include "Write/ArchiveWrite.h"
#include "Write/Tests/WriteTestUtil.h"

using namespace TqxTest;
using namespace TqxWriteTest;
namespace K = System_Tessel;

namespace {

uint32_t U32(const std::string& b, uint64_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b.at(at + i));
  return v;
}

void Decipher(uint32_t key, uint8_t* data, size_t length) {
  uint32_t s = K::kHashSeedS;
  for (size_t i = 0; i + 4 <= length; i += 4) {
    s += K::kCipherTable[4 * 256 + (key & 0xFF)];
    uint32_t word =
        uint32_t{data[i]} | uint32_t{data[i + 1]} << 8 | uint32_t{data[i + 2]} << 16 | uint32_t{data[i + 3]} << 24;
    uint32_t plain = word ^ (key + s);
    key = (key >> K::kKeyShiftRight) | ((~key << K::kKeyShiftLeft) + K::kKeyConstant);
    s = plain + K::kMixMultiplier * s + K::kMixAddend;
    for (int b = 0; b < 4; ++b) data[i + b] = static_cast<uint8_t>(plain >> (8 * b));
  }
}

struct Reader {
  std::string bytes;
  uint64_t P = 0;
  uint32_t sector = 0;
  std::vector<std::array<uint32_t, 4>> hash, blocks;
  std::vector<uint64_t> high;

  bool Load(const std::string& b) {
    bytes = b;
    if (U32(b, 0) == K::kUserDataMagic) P = U32(b, 8);
    if (U32(b, P) != K::kHeaderMagic || U32(b, P + 4) != 44) return false;
    sector = 512u << (U32(b, P + 12) >> 16);
    const uint64_t H = U32(b, P + 16) | (uint64_t{U32(b, P + 40) & 0xFFFF} << 32);
    const uint64_t B = U32(b, P + 20) | (uint64_t{U32(b, P + 40) >> 16} << 32);
    const uint32_t nH = U32(b, P + 24), nB = U32(b, P + 28);
    const uint64_t X = U32(b, P + 32) | (uint64_t{U32(b, P + 36)} << 32);
    if (B - H != 16ull * nH) return false;  // the writer stores these tables plain here
    auto table = [&](uint64_t at, uint32_t n, uint32_t key) {
      std::string t = b.substr(P + at, 16ull * n);
      Decipher(key, reinterpret_cast<uint8_t*>(t.data()), t.size());
      std::vector<std::array<uint32_t, 4>> out(n);
      for (uint32_t i = 0; i < n; ++i)
        for (int k = 0; k < 4; ++k) out[i][k] = U32(t, 16ull * i + 4 * k);
      return out;
    };
    hash = table(H, nH, K::kHashTableKey);
    blocks = table(B, nB, K::kBlockTableKey);
    high.assign(nB, 0);
    if (X)
      for (uint32_t i = 0; i < nB; ++i)
        high[i] = static_cast<uint64_t>(static_cast<uint8_t>(b[P + X + 2 * i]) |
                                        static_cast<uint8_t>(b[P + X + 2 * i + 1]) << 8)
                  << 32;
    return true;
  }

  std::optional<std::string> Read(const std::string& name) const {
    const uint32_t n = static_cast<uint32_t>(hash.size());
    const uint32_t A = TestSupport::Tqx::HashName(1, name), Bc = TestSupport::Tqx::HashName(2, name);
    for (uint32_t k = 0, i = TestSupport::Tqx::HashName(0, name) & (n - 1); k < n; ++k, i = (i + 1) & (n - 1)) {
      if (hash[i][3] == 0xFFFFFFFFu) return std::nullopt;
      if (hash[i][0] != A || hash[i][1] != Bc || hash[i][3] == 0xFFFFFFFEu) continue;
      const auto& e = blocks.at(hash[i][3]);
      const uint64_t at = P + e[0] + high[hash[i][3]];
      const uint32_t stored = e[1], size = e[2], flags = e[3];
      if (!(flags & 0x80000000u)) return std::nullopt;
      if (!(flags & 0x200)) return bytes.substr(at, size);
      if (size == 0) return std::string();
      if (flags & 0x01000000u) return Unpack(bytes.substr(at, stored), size);
      const uint32_t count = (size - 1) / sector + 1;
      std::vector<uint32_t> t(count + 2);
      for (uint32_t w = 0; w < count + 2; ++w) t[w] = U32(bytes, at + 4ull * w);
      if (t[0] != (count + 2) * 4 || t[count + 1] != stored) return std::nullopt;
      const bool sums = (flags & 0x04000000u) && t[count + 1] - t[count] == 4 * count;
      std::string out;
      for (uint32_t s = 0; s < count; ++s) {
        const std::string raw = bytes.substr(at + t[s], t[s + 1] - t[s]);
        if (sums) {
          uint32_t want = U32(bytes, at + t[count] + 4ull * s);
          uint32_t got = static_cast<uint32_t>(
              adler32(0, reinterpret_cast<const Bytef*>(raw.data()), static_cast<uInt>(raw.size())));
          if (want != 0 && want != (got ? got : 0xFFFFFFFFu)) return std::nullopt;
        }
        auto piece = Unpack(raw, s + 1 < count ? sector : size - s * sector);
        if (!piece) return std::nullopt;
        out += *piece;
      }
      return out;
    }
    return std::nullopt;
  }

  static std::optional<std::string> Unpack(const std::string& raw, uint32_t size) {
    if (raw.size() == size) return raw;
    if (raw.empty() || static_cast<uint8_t>(raw[0]) != 0x02) return std::nullopt;
    std::string out(size, '\0');
    uLongf length = size;
    if (uncompress(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(raw.data() + 1),
                   raw.size() - 1) != Z_OK ||
        length != size)
      return std::nullopt;
    return out;
  }
};

}  // namespace

TEST(TqxWriteIndependent, ReaderFromTheFormatAgreesWithTheWriter) {
  TestSupport::ScopedDataRoot root;
  std::mt19937 rng(61);
  int no = 0;
  for (uint32_t sector : {512u, 4096u}) {
    for (uint32_t userData : {0u, 100u}) {
      for (bool zlib : {false, true}) {
        const std::string path = "C:\\ind" + std::to_string(no++) + ".tqx";
        uint32_t a = Create(path, sector, userData);
        const Corvane::CompressionMethod method{0x02, 0};
        ASSERT_TRUE(GrFileSetArchiveInitialData(a, zlib ? 1 : 0, &method));
        std::map<std::string, std::string> files;
        for (int i = 0; i < 40; ++i) {
          const size_t size = i % 5 == 0 ? sector * (i % 3) : rng() % (sector * 6);
          const std::string name = "p\\q" + std::to_string(i);
          files[name] = RandomBytes(rng, size, i % 2 == 0);
          ASSERT_TRUE(WriteFile(a, name, files[name], i % 4 == 3 ? 0 : 0x200));
        }
        if (no == 3) {
          System_Tessel::ArchiveRecord* rec = System_Tessel::GetArchivePtr(a, false);
          System_Tessel::ArchiveClaimSpace(rec, uint64_t{1} << 20);  // a gap: positions stay right
        }
        ASSERT_TRUE(GrFileCloseArchive(a));
        Reader reader;
        ASSERT_TRUE(reader.Load(TestSupport::ReadHostFile(HostOf(path)))) << path;
        for (const auto& [name, data] : files) {
          auto got = reader.Read(name);
          ASSERT_TRUE(got.has_value()) << path << " " << name;
          EXPECT_TRUE(*got == data) << path << " " << name;
        }
        auto list = reader.Read("(listfile)");
        ASSERT_TRUE(list.has_value());
        std::set<std::string> names;
        for (const auto& kv : files) names.insert(kv.first);
        EXPECT_EQ(Lines(*list), names);
      }
    }
  }
}
