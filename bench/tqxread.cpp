// Whole-file reads of a compressed archive through the archive library
// against bare loops over the same sectors: one pread of the stored span,
// then zlib per sector, either inflating with one stream reset for every
// sector (BM_ReusedStreamInflate, the reference to meet) or a fresh
// uncompress per sector (BM_BareSectorInflate). Also lookups per second
// among 100,000 names.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Platform/Config.h"
#include "Tessel/GrFile.h"
#include "TestSupport/Bench/Bench.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/Tqx/TqxBuilder.h"

namespace B = TestSupport::Tqx;

namespace {

const TestSupport::Bench::Description kAbout(
    "Whole-file reads of a compressed archive against a bare pread of the same sectors inflated with one reset "
    "stream, and with a fresh uncompress per sector; name lookups");
// Goal: at least 0.95 of the reused-stream loop's throughput.
const TestSupport::Bench::Ratio kRatios[] = {{"BM_ArchiveWholeFile", "BM_ReusedStreamInflate", "<= 1.053"},
                                             {"BM_ArchiveWholeFile", "BM_BareSectorInflate"}};

constexpr int kFiles = 32;
// A multiple of the 4096-byte sector: each file is exactly 128 sectors, so the bare loops can
// count 4096 plain bytes for every sector and need no case for a short last one.
constexpr size_t kFileSize = 512 * 1024;

// One sector as stored: offset counts from the file's dataPosition in the archive, and length is
// the stored size, where 4096 marks a sector kept uncompressed.
struct Sector {
  uint32_t offset, length;
};
struct FileLayout {
  std::string name;
  uint64_t dataPosition;
  std::vector<Sector> sectors;
};

// Builds one archive and opens it twice, through the library and as a plain descriptor, so that
// the three read loops work on the same bytes. They also share out as their target buffer. dir is
// declared first, so it is destroyed last, after the destructor body has closed both handles.
struct ReadFixture {
  TestSupport::TempDir dir;
  uint32_t archive = 0;
  int fd = -1;
  std::vector<FileLayout> files;
  std::vector<char> out = std::vector<char>(kFileSize);
  ReadFixture() {
    std::mt19937 rng(7);
    std::vector<B::BuildFile> input;
    for (int i = 0; i < kFiles; ++i) {
      std::string data(kFileSize, '\0');
      // The literal has 53 characters with its newline, so the index never reaches the terminating
      // zero. The fixed seed gives the same data in each run.
      for (auto& c : data) c = "the quick brown fox jumps over a lazy dog 0123456789\n"[rng() % 53];
      input.push_back({"data\\file" + std::to_string(i) + ".bin", data, true});
    }
    const std::string host = dir.WriteFile("bench.tqx", B::BuildArchive(input));
    GrFileOpenArchive(Platform::Paths::FromHostPath(host).c_str(), 0, 0, &archive);
    fd = ::open(host.c_str(), O_RDONLY);
    for (const auto& f : input) {
      GrFileHandle file = nullptr;
      // A raw open gives the stored bytes instead of the inflated ones, which is how the sector
      // table at their start can be read.
      GrFileOpenFile(archive, f.name.c_str(), GRFILE_FILE_RAW, &file);
      FileLayout layout{f.name, GrFileGetArchiveOffset(file), {}};
      const uint32_t n = (kFileSize + 4095) / 4096;
      // Entry i is where sector i starts and entry i + 1 where it ends, so 128 sectors need 129
      // entries, or 516 bytes. With neighbouring entries of 516 and 3016, the sector starts at 516
      // and is 2500 bytes long.
      std::vector<uint32_t> table(n + 1);
      uint32_t got = 0;
      GrFileReadFile(file, table.data(), (n + 1) * 4, &got);
      for (uint32_t i = 0; i < n; ++i) layout.sectors.push_back({table[i], table[i + 1] - table[i]});
      GrFileCloseFile(file);
      files.push_back(layout);
    }
  }
  ~ReadFixture() {
    GrFileCloseArchive(archive);
    ::close(fd);
  }
};

ReadFixture& Reads() { return TestSupport::Bench::Owned<ReadFixture>(); }

void BM_ArchiveWholeFile(benchmark::State& state) {
  ReadFixture& f = Reads();
  size_t i = 0;
  for (auto _ : state) {
    GrFileHandle file = nullptr;
    // Open and close are timed too, so the archive side also pays for finding the name, while the
    // bare loops start from offsets gathered in the fixture. The index wraps: after file 31 comes
    // file 0 again.
    GrFileOpenFile(f.archive, f.files[i++ % kFiles].name.c_str(), 0, &file);
    uint32_t got = 0;
    if (!GrFileReadFile(file, f.out.data(), kFileSize, &got) || got != kFileSize) state.SkipWithError("read failed");
    GrFileCloseFile(file);
    benchmark::DoNotOptimize(f.out.data());
  }
  // Counts inflated bytes, not stored ones, as the bare loops do, so the three throughputs compare
  // directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_ArchiveWholeFile);

void BM_BareSectorInflate(benchmark::State& state) {
  ReadFixture& f = Reads();
  // Holds the whole span as long as no sector is stored longer than 4096 bytes, with one sector to
  // spare.
  std::vector<char> stored(kFileSize + 4096);
  size_t i = 0;
  for (auto _ : state) {
    const FileLayout& layout = f.files[i++ % kFiles];
    // The span leaves out the sector table in front of the first sector. Each length was computed
    // as the distance to the next offset, so the sectors lie back to back and one pread fetches
    // them all.
    const uint32_t begin = layout.sectors.front().offset;
    const uint32_t end = layout.sectors.back().offset + layout.sectors.back().length;
    if (::pread(f.fd, stored.data(), end - begin, static_cast<off_t>(layout.dataPosition + begin)) !=
        static_cast<ssize_t>(end - begin))
      state.SkipWithError("pread failed");
    size_t at = 0;
    for (const Sector& s : layout.sectors) {
      const char* in = stored.data() + (s.offset - begin);
      // uncompress takes the available room from length and overwrites it with the size produced,
      // so it must be set again for every sector.
      uLongf length = 4096;
      // A stored length equal to the sector size means the data was kept as it is. Otherwise one
      // byte precedes the zlib stream, hence in + 1 and s.length - 1.
      if (s.length == 4096)
        std::memcpy(f.out.data() + at, in, 4096);
      else
        uncompress(reinterpret_cast<Bytef*>(f.out.data() + at), &length, reinterpret_cast<const Bytef*>(in + 1),
                   s.length - 1);
      at += 4096;
    }
    benchmark::DoNotOptimize(f.out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_BareSectorInflate);

void BM_ReusedStreamInflate(benchmark::State& state) {
  ReadFixture& f = Reads();
  std::vector<char> stored(kFileSize + 4096);
  // Zeroed because inflateInit reads the allocator and input fields; null allocators select zlib's
  // own.
  z_stream zs{};
  inflateInit(&zs);
  size_t i = 0;
  for (auto _ : state) {
    const FileLayout& layout = f.files[i++ % kFiles];
    const uint32_t begin = layout.sectors.front().offset;
    const uint32_t end = layout.sectors.back().offset + layout.sectors.back().length;
    if (::pread(f.fd, stored.data(), end - begin, static_cast<off_t>(layout.dataPosition + begin)) !=
        static_cast<ssize_t>(end - begin))
      state.SkipWithError("pread failed");
    size_t at = 0;
    for (const Sector& s : layout.sectors) {
      const char* in = stored.data() + (s.offset - begin);
      if (s.length == 4096) {
        std::memcpy(f.out.data() + at, in, 4096);
      } else {
        // Keeps the memory inflateInit allocated and only rewinds the state. Without it, inflate
        // would still stand at the end of the previous sector's stream.
        inflateReset(&zs);
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in + 1));
        zs.avail_in = s.length - 1;
        zs.next_out = reinterpret_cast<Bytef*>(f.out.data() + at);
        zs.avail_out = 4096;
        // All input and room for a full sector are given at once, so a single call must reach the
        // end of the stream; any other result means damaged or oversized data.
        if (inflate(&zs, Z_FINISH) != Z_STREAM_END) state.SkipWithError("inflate failed");
      }
      at += 4096;
    }
    benchmark::DoNotOptimize(f.out.data());
  }
  inflateEnd(&zs);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_ReusedStreamInflate);

struct LookupFixture {
  TestSupport::TempDir dir;
  uint32_t archive = 0;
  std::vector<std::string> names;
  LookupFixture() {
    std::vector<B::BuildFile> input;
    for (int i = 0; i < 100000; ++i) {
      // The running number keeps the names unique while they spread over 97 folders: i = 100 gives
      // Folder3\Sub\name_100.dat.
      names.push_back("Folder" + std::to_string(i % 97) + "\\Sub\\name_" + std::to_string(i) + ".dat");
      input.push_back({names.back(), ""});
    }
    B::BuildOptions o;
    o.attributes = false;
    const std::string host = dir.WriteFile("names.tqx", B::BuildArchive(input, o));
    GrFileOpenArchive(Platform::Paths::FromHostPath(host).c_str(), 0, GRFILE_OPEN_READ_TABLES, &archive);
  }
  ~LookupFixture() { GrFileCloseArchive(archive); }
};

LookupFixture& Lookups() { return TestSupport::Bench::Owned<LookupFixture>(); }

void BM_LookupAmong100000Names(benchmark::State& state) {
  LookupFixture& f = Lookups();
  size_t i = 0;
  uint32_t found = 0;
  for (auto _ : state) {
    uint32_t where = 0;
    // 7919 shares no factor with 100,000, so the stride visits every name once before repeating,
    // in jumps: 0, 7919, 15838 and, at the thirteenth step, 2947. A hit must add exactly 1 for the
    // check after the loop to hold.
    found += GrFileLocateFile(0, f.names[(i++ * 7919) % f.names.size()].c_str(), 0, &where);
  }
  if (found != state.iterations()) state.SkipWithError("lookup failed");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_LookupAmong100000Names);

}  // namespace
