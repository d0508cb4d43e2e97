// Applying a 100 MiB BSDiff patch: Debian's bspatch (bzip2-compressed
// blocks) against the patch code's streamed apply of the same difference in
// its uncompressed layout. Both run as a child process doing the same work:
// read the old file, read the patch, write the new file; the counter
// "maxrss_kb" is the child's peak resident memory. Compare Ours with
// Bspatch (time and maxrss_kb). InProcess is the apply alone.

#include "Util/Patch/Patch.h"

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "TestSupport/Bench/Bench.h"
#include "TestSupport/Bsdiff/Bsdiff.h"
#include "TestSupport/TempDir.h"

using namespace TestSupport::Bsdiff;

namespace {

const TestSupport::Bench::Description kAbout(
    "Applying a 100 MiB BSDiff patch: the patch code in a child process against Debian's bspatch");
const TestSupport::Bench::Ratio kRatios[] = {{"BM_Ours", "BM_Bspatch"}};

// 104857600 bytes. OldFile always returns exactly this many, however much /usr/bin holds.
constexpr size_t kOldSize = 100u << 20;

// The files both sides work on, all placed inside dir. The flag ok stays false until Build has
// applied the patch both ways and found equal results, so each benchmark tests it before touching
// a path.
struct Fixture {
  TestSupport::TempDir dir;
  std::string oldPath, newPath, bsdiffPath, containerPath, outPath;
  uint64_t newSize = 0;
  bool ok = false;
};

// Programs from /usr/bin, concatenated up to the wanted size.
Bytes OldFile() {
  std::vector<std::string> names;
  if (DIR* d = opendir("/usr/bin")) {
    while (dirent* e = readdir(d)) names.push_back(e->d_name);
    closedir(d);
  }
  // readdir gives no fixed order, so sorting makes the same set of programs yield the same old
  // file on every run.
  std::sort(names.begin(), names.end());
  Bytes out;
  out.reserve(kOldSize);
  for (const std::string& n : names) {
    const std::string path = "/usr/bin/" + n;
    struct stat st {};
    // lstat does not follow links, so a symbolic link fails S_ISREG and its program is not added a
    // second time under another name.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(path.c_str(), R_OK) != 0) continue;
    Bytes b = ReadFileBytes(path);
    // The min cuts the last program short: with 1000 bytes still wanted, a 5000-byte file adds its
    // first 1000 and the loop ends on an exact match.
    out.insert(out.end(), b.begin(), b.begin() + static_cast<ptrdiff_t>(std::min(b.size(), kOldSize - out.size())));
    if (out.size() == kOldSize) break;
  }
  // If /usr/bin is missing or too small, bytes from a fixed seed fill the rest, which keeps the
  // size and the content repeatable.
  std::mt19937 rng(3);
  while (out.size() < kOldSize) out.push_back(static_cast<uint8_t>(rng()));
  return out;
}

// A difference like bsdiff finds between two builds: long matches whose
// difference bytes are mostly zero (shifted addresses here and there), short
// new stretches, skipped and repeated old bytes.
Difference MakeDifference(const Bytes& old) {
  std::mt19937 rng(11);
  Difference d;
  int64_t pos = 0;
  const int64_t size = static_cast<int64_t>(old.size());
  while (pos < size) {
    // Each match is 32 KiB to just under 1 MiB + 32 KiB long, cut at the end of the old data so
    // that no triple reads past it.
    const int64_t add = std::min<int64_t>(32 * 1024 + rng() % (1 << 20), size - pos);
    const size_t at = d.difference.size();
    d.difference.resize(at + static_cast<size_t>(add), 0);
    // Changed bytes lie 1 to 400 apart, so roughly one in 200 is non-zero. The rest keep the zero
    // from the resize, meaning the old byte is taken as it is.
    for (int64_t i = rng() % 300; i < add; i += 1 + rng() % 400)
      d.difference[at + static_cast<size_t>(i)] = static_cast<uint8_t>(1 + rng() % 8);
    const int64_t copy = rng() % 300;
    for (int64_t i = 0; i < copy; ++i) d.extra.push_back(static_cast<uint8_t>(rng()));
    // From -199 to 399: a positive seek skips old bytes, a negative one uses some again.
    const int64_t seek = (rng() % 2) ? static_cast<int64_t>(rng() % 400) : -static_cast<int64_t>(rng() % 200);
    d.control.push_back({add, copy, seek});
    d.targetSize += add + copy;
    // The copied bytes come from the patch, so they lengthen the target but do not move the old
    // position. From pos 0 with add 40000, copy 120 and seek -50, the target grows by 40120 and
    // pos becomes 39950, so 50 old bytes are read twice.
    pos += add + seek;
    if (pos < 0) pos = 0;
  }
  return d;
}

// Any early return leaves ok false. The target made by the in-process apply is the reference that
// bspatch's output has to match.
void Build(Fixture& x) {
  {
    x.oldPath = x.dir.Join("old");
    x.newPath = x.dir.Join("new");
    x.bsdiffPath = x.dir.Join("patch.bsdiff");
    x.containerPath = x.dir.Join("patch.bsdp");
    x.outPath = x.dir.Join("out");
    Bytes old = OldFile();
    const Difference d = MakeDifference(old);
    Bytes container;
    if (!WriteContainer(d, &container)) return;
    Bytes target(static_cast<size_t>(d.targetSize));
    if (!Corvane::Patch::BsDiffApply(container.data(), container.size(), target.data(), target.size(), old.data(),
                                     old.size()))
      return;
    WriteFileBytes(x.oldPath, old);
    WriteFileBytes(x.newPath, target);
    WriteFileBytes(x.containerPath, container);
    WriteFileBytes(x.bsdiffPath, WriteBsdiffFile(d));
    x.newSize = target.size();
    // Both sides must produce the same file.
    x.ok = RunProcess({"bspatch", x.oldPath, x.outPath, x.bsdiffPath}) && ReadFileBytes(x.outPath) == target;
    std::fprintf(stderr, "old %zu bytes, new %zu bytes, %zu triples, bsdiff file %zu bytes, container %zu bytes\n",
                 old.size(), target.size(), d.control.size(), ReadFileBytes(x.bsdiffPath).size(), container.size());
  }  // the big buffers go now: the children's memory is their own
}

// The static initialiser makes Build run once, on the first call. Later benchmarks share the same
// files, and a failed build is not tried again.
Fixture& Setup() {
  static Fixture f;
  static bool built = (Build(f), true);
  (void)built;
  return f;
}

// Reads by absolute position with pread, so the descriptor's own offset never matters. The
// descriptor is borrowed: the stream does not close it.
class FileStream : public Corvane::Patch::IStream {
 public:
  explicit FileStream(int fd) : fd_(fd) {}
  uint64_t GetSize() override {
    struct stat st {};
    return fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }
  // All or nothing: short reads are continued until count bytes have arrived, and reaching the end
  // of the file early counts as failure.
  bool Read(uint64_t position, void* buffer, uint32_t count) override {
    auto* p = static_cast<uint8_t*>(buffer);
    while (count > 0) {
      const ssize_t n = pread(fd_, p, count, static_cast<off_t>(position));
      if (n <= 0) return false;
      p += n;
      position += static_cast<uint64_t>(n);
      count -= static_cast<uint32_t>(n);
    }
    return true;
  }

 private:
  int fd_;
};

bool ReadAll(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t got = read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// What the child does: bspatch's work with the patch code's apply.
struct ChildJob {
  std::string oldPath, containerPath, outPath;
  uint64_t newSize;
};

// Holds the old and new files whole in memory but reads the patch through the stream. The result
// becomes the exit code: 2 for opening the inputs, 3 for reading the old file, 4 for the apply, 5
// for writing. Nothing is freed because the process exits straight afterwards.
int ApplyInChild(const ChildJob& f) {
  const int oldFd = open(f.oldPath.c_str(), O_RDONLY);
  const int patchFd = open(f.containerPath.c_str(), O_RDONLY);
  if (oldFd < 0 || patchFd < 0) return 2;
  struct stat st {};
  fstat(oldFd, &st);
  const size_t oldSize = static_cast<size_t>(st.st_size);
  auto* old = new uint8_t[oldSize];
  if (!ReadAll(oldFd, old, oldSize)) return 3;
  FileStream stream(patchFd);
  auto* target = new uint8_t[f.newSize];
  if (!Corvane::Patch::BsDiffApplyStream(&stream, stream.GetSize(), target, f.newSize, old, oldSize)) return 4;
  const int outFd = open(f.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  size_t left = f.newSize;
  const uint8_t* p = target;
  while (left > 0) {
    const ssize_t n = write(outFd, p, left);
    if (n <= 0) return 5;
    p += n;
    left -= static_cast<size_t>(n);
  }
  close(outFd);
  return 0;
}

// The benchmark program started again with this variable set is the child:
// a fresh process whose peak memory is its own.
constexpr const char* kChildVariable = "CORVANE_BENCH_PATCH_CHILD";
// Runs during static initialisation, before main, so a child does its job and leaves without
// starting any benchmark. In the parent the variable is unset and this is simply false.
const bool g_child = [] {
  const char* v = std::getenv(kChildVariable);
  if (!v) return false;
  ChildJob job;
  char old[4096], patch[4096], out[4096];
  unsigned long long size = 0;
  // Must match the string BM_Ours builds: three paths and the new size, separated by '|'. A path
  // therefore cannot contain that character or exceed 4095 characters.
  if (std::sscanf(v, "%4095[^|]|%4095[^|]|%4095[^|]|%llu", old, patch, out, &size) != 4) _exit(9);
  job.oldPath = old;
  job.containerPath = patch;
  job.outPath = out;
  job.newSize = size;
  _exit(ApplyInChild(job));
}();

// Runs a command under GNU time and returns its peak resident memory (KiB), -1 on failure.
long RunMeasured(const Fixture& f, const std::vector<std::string>& command) {
  const std::string rssPath = f.dir.Join("rss");
  std::vector<std::string> argv = {"/usr/bin/time", "-f", "%M", "-o", rssPath};
  argv.insert(argv.end(), command.begin(), command.end());
  if (!RunProcess(argv)) return -1;
  const Bytes text = ReadFileBytes(rssPath);
  // atol gives 0 for text that is not a number, which the callers reject along with -1 by asking
  // for rss > 0.
  return std::atol(std::string(text.begin(), text.end()).c_str());
}

void Report(benchmark::State& state, long maxRss, bool ok) {
  state.counters["maxrss_kb"] = static_cast<double>(maxRss);
  if (!ok) state.SkipWithError("the child failed");
}

void BM_Bspatch(benchmark::State& state) {
  Fixture& f = Setup();
  if (!f.ok) return state.SkipWithError("fixture failed");
  long maxRss = 0;
  bool ok = true;
  for (auto _ : state) {
    const long rss = RunMeasured(f, {"bspatch", f.oldPath, f.outPath, f.bsdiffPath});
    ok = ok && rss > 0;
    // The highest peak over all iterations is reported, not an average.
    maxRss = std::max(maxRss, rss);
  }
  Report(state, maxRss, ok);
}

void BM_Ours(benchmark::State& state) {
  Fixture& f = Setup();
  if (!f.ok) return state.SkipWithError("fixture failed");
  long maxRss = 0;
  bool ok = true;
  const std::string job = f.oldPath + "|" + f.containerPath + "|" + f.outPath + "|" + std::to_string(f.newSize);
  char self[4096];
  // readlink writes no terminator, so one byte is held back for the one added below.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return state.SkipWithError("no program path");
  self[n] = '\0';
  for (auto _ : state) {
    // env sets the variable and then replaces itself with this program, so the measured peak
    // belongs to the child's apply.
    const long rss = RunMeasured(f, {"env", std::string(kChildVariable) + "=" + job, self});
    ok = ok && rss > 0;
    maxRss = std::max(maxRss, rss);
  }
  // Compared after the loop, which keeps reading two large files out of the measured time.
  ok = ok && ReadFileBytes(f.outPath) == ReadFileBytes(f.newPath);
  Report(state, maxRss, ok);
}

void BM_InProcess(benchmark::State& state) {
  Fixture& f = Setup();
  if (!f.ok) return state.SkipWithError("fixture failed");
  // Both inputs are loaded and the target is allocated before the loop, so no file work is timed.
  const Bytes old = ReadFileBytes(f.oldPath);
  const Bytes patch = ReadFileBytes(f.containerPath);
  Bytes target(f.newSize);
  for (auto _ : state) {
    if (!Corvane::Patch::BsDiffApply(patch.data(), patch.size(), target.data(), target.size(), old.data(), old.size()))
      return state.SkipWithError("apply failed");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.newSize));
}

// Real time is needed because the work happens in child processes, whose CPU time is not counted
// for the benchmark's own thread.
BENCHMARK(BM_Bspatch)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
