// Repacking a game-sized tree. BM_RepackPools runs an install script that
// repacks about 2 GB (text and binaries stored compressed, .bik/.mp3 media
// stored raw, Ogg audio decoded to WAV) from a source archive into a new
// archive target through the engine's phases, with the installer's worker
// pools as this machine gets them; BM_RepackOneSharedThread is the same run
// with a single shared-pool thread; BM_BareDeflateSectors deflates, with zlib
// alone on one core, the same 16384-byte sectors the target stores
// compressed. Ratios at the end: pools / one shared thread (the speed-up of
// the pools) and pools / bare deflate (what the whole pipeline costs against
// its compression floor); BM_RepackPoolsYieldingDrain shows whether the
// drain's sleeps between pumps hold the pools back. Each repack runs in a child process of its own, as
// the pools are made once per process. CORVANE_REPACK_TREE_MB sets the size
// of the tree (default 2048).

#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Corvane/Sys/Hash.h"
#include "Corvane/Sys/SystemInfo.h"
#include "Engine/FileListParser.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerJobController.h"
#include "Engine/InstallerState.h"
#include "Engine/OggDecompress.h"
#include "Engine/OperationList.h"
#include "Engine/ProgressStack.h"
#include "Engine/StagedChanges.h"
#include "Engine/StartupValues.h"
#include "Engine/SymbolTable.h"
#include "Operations/ConflictManager.h"
#include "Operations/EngineServices.h"
#include "Operations/InstallOperations.h"
#include "Tessel/GrFile.h"
#include "TestSupport/Audio/Audio.h"
#include "TestSupport/Bench/Bench.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/Tools.h"

namespace {

const TestSupport::Bench::Description kAbout(
    "Repacking a ~2 GB game tree (text, binaries, stored media, Ogg) from a source archive into a new archive "
    "through the install script with the job pools, against the same run with one shared-pool thread and against "
    "bare zlib deflate of the same 16384-byte sectors on one core");
const TestSupport::Bench::Ratio kRatios[] = {{"BM_RepackPools", "BM_RepackOneSharedThread"},
                                             {"BM_RepackPools", "BM_BareDeflateSectors"},
                                             {"BM_RepackPoolsYieldingDrain", "BM_RepackPools"}};

constexpr uint32_t kSector = 16384;
constexpr const char* kInstallerFolder = "C:\\Installer\\";
constexpr const char* kInstallLocation = "C:\\Games\\Velmora\\";
constexpr const char* kContainer = "Data\\game.tqx";

enum class Kind { kText, kBinary, kMedia, kOgg };

struct TreeFile {
  std::string name;  // in the source archive
  std::string to;    // in the target ("" = the same)
  Kind kind;
  uint32_t size;  // of the source file
  uint64_t seed;
};

// xorshift64*: the content generators must not cost more than the work.
struct Rng {
  uint64_t s;
  explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t operator()() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 0x2545F4914F6CDD1Dull;
  }
};

const char* const kWords[] = {"the",     "dragon", "velmora", "sword",  "castle", "quest", "of",     "and",
                              "shadow",  "north",  "gate",    "ember",  "stone",  "a",     "to",     "ranger",
                              "crystal", "night",  "keeper",  "valley", "oath",   "iron",  "banner", "tower"};

void FillText(Rng& rng, uint8_t* out, size_t size) {
  size_t at = 0;
  while (at < size) {
    const uint64_t r = rng();
    const char* word = kWords[r % std::size(kWords)];
    const size_t length = std::strlen(word);
    for (size_t i = 0; i < length && at < size; ++i) out[at++] = static_cast<uint8_t>(word[i]);
    if (at < size) out[at++] = (r >> 32) % 11 == 0 ? '\n' : ' ';
  }
}

// Executable-like: runs of code-like noise, zero padding, record tables and
// strings, 4 KiB at a time.
void FillBinary(Rng& rng, uint8_t* out, size_t size) {
  for (size_t at = 0; at < size;) {
    const size_t run = std::min<size_t>(size - at, 4096);
    const uint64_t pick = rng() % 100;
    if (pick < 35) {
      for (size_t i = 0; i < run; ++i) out[at + i] = static_cast<uint8_t>(rng() & (i % 3 == 0 ? 0xFF : 0x8F));
    } else if (pick < 50) {
      std::memset(out + at, 0, run);
    } else if (pick < 80) {
      uint32_t counter = static_cast<uint32_t>(rng());
      for (size_t i = 0; i < run; i += 16, ++counter)
        for (size_t j = 0; j < 16 && i + j < run; ++j)
          out[at + i + j] = static_cast<uint8_t>(j < 4 ? counter >> (8 * j) : j < 8 ? 0x40 + j : 0);
    } else {
      FillText(rng, out + at, run);
    }
    at += run;
  }
}

void FillMedia(Rng& rng, uint8_t* out, size_t size) {
  size_t at = 0;
  for (; at + 8 <= size; at += 8) {
    const uint64_t r = rng();
    std::memcpy(out + at, &r, 8);
  }
  for (; at < size; ++at) out[at] = static_cast<uint8_t>(rng());
}

[[noreturn]] void Die(const char* what, const std::string& name) {
  std::fprintf(stderr, "ops_repack: %s failed (%s, archive error %u)\n", what, name.c_str(), GrFileGetLastError());
  std::exit(1);
}

// Log-uniform size in [low, high]; a few land on whole sectors.
uint32_t PickSize(Rng& rng, uint32_t low, uint32_t high) {
  const double f = static_cast<double>(rng() % 1000000) / 1000000.0;
  uint32_t size = static_cast<uint32_t>(low * std::pow(static_cast<double>(high) / low, f));
  if (rng() % 7 == 0) size = std::max(kSector, size / kSector * kSector);
  return size;
}

std::string Numbered(const char* prefix, size_t n, const char* extension) {
  char name[96];
  std::snprintf(name, sizeof name, "%s%04zu.%s", prefix, n, extension);
  return name;
}

// The data root with the source archive in the installer's folder; removed
// when the benchmarks have run.
class Tree {
 public:
  Tree() {
    const char* mb = std::getenv("CORVANE_REPACK_TREE_MB");
    const uint64_t total = (mb && std::atoll(mb) > 0 ? std::atoll(mb) : 2048) * (uint64_t{1} << 20);
    MakeOgg();
    Plan(total);
    Build();
  }

  const std::vector<TreeFile>& Files() const { return files_; }
  const std::string& OggBytes() const { return ogg_; }
  const std::vector<uint8_t>& OggWave() const { return wave_; }
  const std::string& Script() const { return script_; }
  uint64_t SourceBytes() const { return sourceBytes_; }
  std::string Host(std::string_view path) const {
    if (path.size() >= 2 && path[1] == ':') path.remove_prefix(2);
    return root_.Host(path);
  }

  // The bytes of a file as the target holds them.
  void Content(const TreeFile& f, std::vector<uint8_t>& out) const {
    if (f.kind == Kind::kOgg) {
      out = f.to.empty() ? std::vector<uint8_t>(ogg_.begin(), ogg_.end()) : wave_;
      return;
    }
    out.resize(f.size);
    Rng rng(f.seed);
    if (f.kind == Kind::kText) FillText(rng, out.data(), out.size());
    if (f.kind == Kind::kBinary) FillBinary(rng, out.data(), out.size());
    if (f.kind == Kind::kMedia) FillMedia(rng, out.data(), out.size());
  }
  static bool StoredCompressed(Kind kind) { return kind == Kind::kText || kind == Kind::kBinary; }
  // What the target compresses: everything but the media.
  static bool TargetCompresses(Kind kind) { return kind != Kind::kMedia; }

 private:
  // Half a minute of stereo sound through oggenc, decoded once for the
  // reference; without oggenc the tree has no audio.
  void MakeOgg() {
    if (!TestSupport::HasTool("oggenc")) {
      std::fprintf(stderr, "ops_repack: oggenc missing, the tree has no Ogg files\n");
      return;
    }
    ogg_ = TestSupport::Audio::OggEncode(scratch_, "speech", TestSupport::Audio::ToneWav(2, 44100, 44100 * 30));
    if (ogg_.empty()) Die("oggenc", "speech.wav");
    if (InstallerDecompressOgg(ogg_.data(), static_cast<uint32_t>(ogg_.size()), wave_).IsError())
      Die("decoding the Ogg file", "speech.ogg");
  }

  void Plan(uint64_t total) {
    Rng rng(2026);
    uint64_t text = 0, binary = 0, media = 0, wave = 0;
    size_t n = 0;
    auto add = [&](std::string name, std::string to, Kind kind, uint32_t size) {
      files_.push_back({std::move(name), std::move(to), kind, size, ++n});
      return size;
    };
    // Empty files and exact sector multiples come first.
    add("Data\\empty.txt", "", Kind::kText, 0);
    add("Data\\sector.dat", "", Kind::kBinary, kSector);
    add("Data\\sectors.txt", "", Kind::kText, 64 * kSector);
    while (text < total * 38 / 100)
      text += add(Numbered("Data\\Text\\t", n, "txt"), "", Kind::kText, PickSize(rng, 8 << 10, 1 << 20));
    while (binary < total * 27 / 100)
      binary += add(Numbered("Bin\\b", n, n % 3 ? "dll" : "dat"), "", Kind::kBinary, PickSize(rng, 64 << 10, 16 << 20));
    while (media < total * 27 / 100)
      media += add(Numbered(n % 2 ? "Movies\\m" : "Music\\m", n, n % 2 ? "bik" : "mp3"), "", Kind::kMedia,
                   PickSize(rng, 2 << 20, 64 << 20));
    // Speech as Ogg, decoded into WAV files (8% of the tree as WAV).
    while (!ogg_.empty() && wave < total * 8 / 100) {
      add(Numbered("Sound\\s", n, "ogg"), Numbered("Sound\\s", n, "wav"), Kind::kOgg,
          static_cast<uint32_t>(ogg_.size()));
      wave += wave_.size();
    }
    for (const TreeFile& f : files_) sourceBytes_ += f.size;
  }

  // The source archive, written with the library; the install script.
  void Build() {
    std::filesystem::create_directories(Host(kInstallerFolder));
    const std::string path = std::string(kInstallerFolder) + "src.tqx";
    uint32_t archive = 0;
    TesselCreateInfo settings;
    settings.sectorSize = kSector;
    if (!GrFileCreateArchive(path.c_str(), 0, 0, &archive, &settings)) Die("creating the source archive", path);
    std::vector<uint8_t> bytes;
    script_ = "<install><archive origin=\"installer\" path=\"src.tqx\" channel=\"0\"><target location=\"user\">";
    script_ += "<repack_into type=\"tqx\" container=\"" + std::string(kContainer) + "\">";
    for (const TreeFile& f : files_) {
      if (f.kind == Kind::kOgg) {
        bytes.assign(ogg_.begin(), ogg_.end());
      } else {
        Content(f, bytes);
      }
      System_Tessel::IOUnitHandle* file = nullptr;
      if (!GrFileCreateFile(archive, f.name.c_str(), f.size, StoredCompressed(f.kind) ? 0x200 : 0, &file) || !file)
        Die("adding to the source archive", f.name);
      if (f.size && !GrFileWriteFile(file, bytes.data(), f.size)) Die("writing into the source archive", f.name);
      GrFileCloseFile(file);
      const std::string size = std::to_string(f.size);
      if (f.kind == Kind::kOgg) {
        script_ += "<repack type=\"ogg\" from=\"" + f.name + "\" to=\"" + f.to + "\" size=\"" + size + "\"/>";
      } else {
        script_ += "<repack from=\"" + f.name + "\" size=\"" + size + "\"/>";
      }
    }
    script_ += "</repack_into></target></archive></install>";
    if (!GrFileCloseArchive(archive)) Die("finishing the source archive", path);
    std::fprintf(stderr, "ops_repack: %zu files, %.0f MiB of source bytes, source archive %.0f MiB\n", files_.size(),
                 sourceBytes_ / 1048576.0, std::filesystem::file_size(Host(path)) / 1048576.0);
  }

  TestSupport::ScopedDataRoot root_;
  TestSupport::TempDir scratch_;
  std::string ogg_;
  std::vector<uint8_t> wave_;
  std::vector<TreeFile> files_;
  std::string script_;
  uint64_t sourceBytes_ = 0;
};

Tree& TheTree() { return TestSupport::Bench::Owned<Tree>(); }

// What a child run sends back.
struct RunReport {
  double seconds = 0;
  double cpuSeconds = 0;  // of the whole child
  int32_t sharedThreads = 0;
  int32_t ok = 0;
  uint64_t outputBytes = 0;
  uint64_t checkedFiles = 0;
  char failure[240] = {};
};

void Fail(RunReport& report, const std::string& text) {
  if (!report.failure[0]) std::snprintf(report.failure, sizeof report.failure, "%s", text.c_str());
}

// The engine's phases over the script, as the installer runs them.
bool RunScript(const std::string& script, RunReport& report) {
  const Tree& tree = TheTree();
  const std::string path = std::string(kInstallerFolder) + "InstallerFileList.xml";
  TestSupport::WriteHostFile(tree.Host(path), script);
  OperationList& list = InstallerEngine::Instance().GetOperationList();
  std::vector<InstallerStatus> recorded;
  InstallerStatus load = LoadInstallScriptFromFile(path, list);
  if (load.IsError()) {
    Fail(report, "load: " + load.GetMessage());
    return false;
  }
  using Phase = OperationList::Phase;
  auto phase = [&](Phase p, const char* name) {
    const bool accepted = p == Phase::kCalculateDiskSpaceAndInstallDuration
                              ? list.CalculateDiskSpaceAndInstallDuration(recorded)
                              : list.Run(p, recorded);
    if (!accepted) {
      std::string text = std::string(name) + " failed";
      for (const InstallerStatus& s : recorded) text += "; " + s.GetMessage();
      Fail(report, text);
    }
    return accepted;
  };
  StagedChanges& staged = GetStagedChanges();
  bool ok = phase(Phase::kValidate, "validate") && phase(Phase::kCalculateDiskSpaceAndInstallDuration, "calculate") &&
            phase(Phase::kConflictCheck, "conflict check") && staged.CreateAllObjects(recorded) &&
            phase(Phase::kPreflight, "preflight") && phase(Phase::kExecute, "execute") &&
            staged.ResolveConflicts(recorded);
  if (ok) {
    staged.WriteInstallLog();
    ok = phase(Phase::kPostflight, "postflight");
  }
  if (!ok) {
    Fail(report, "the staged changes failed");
    staged.UncreateAllObjects(recorded);
  }
  return ok;
}

// Reads every 16th file (and every audio file) of the output back.
void Check(RunReport& report) {
  const Tree& tree = TheTree();
  uint32_t archive = 0;
  const std::string path = std::string(kInstallLocation) + kContainer;
  report.outputBytes = std::filesystem::file_size(tree.Host(path));
  if (!GrFileOpenArchive(path.c_str(), 0, 0, &archive)) return Fail(report, "output archive does not open");
  std::vector<uint8_t> want, got;
  for (size_t i = 0; i < tree.Files().size(); ++i) {
    const TreeFile& f = tree.Files()[i];
    const std::string name = f.to.empty() ? f.name : f.to;
    GrFileHandle file = nullptr;
    if (!GrFileOpenFile(archive, name.c_str(), 0, &file) || !file) {
      Fail(report, name + " is missing");
      continue;
    }
    if (i % 16 == 0 || f.kind == Kind::kOgg) {
      tree.Content(f, want);
      got.assign(want.size() + 1, 0);
      uint32_t read = 0;
      GrFileReadFile(file, got.data(), static_cast<uint32_t>(got.size()), &read);
      got.resize(read);
      if (got != want) Fail(report, name + " differs");
      if (GrFileGetFileCrc(file) != Corvane::Crc32(want.data(), want.size(), 0)) Fail(report, name + " CRC-32");
      ++report.checkedFiles;
    }
    GrFileCloseFile(file);
  }
  GrFileCloseArchive(archive);
}

void SetUpInstaller(const Tree& tree) {
  InstallerLocalization& texts = InstallerLocalization::Instance();
  for (const auto& [name, text] : std::map<std::string, std::string>{
           {"ContactTechSupport", "(support)"}, {"Installing%s", "Installing %s"}, {"InstallFailed", "Failed."}})
    texts.SetLoaded(name, text);
  InstallerProductData::Instance().SetLoaded("DisplayProductName", "Velmora II");
  StartupValues::Instance().SetBootstrapPath(kInstallerFolder);
  InstallerState::Instance().SetInstallLocation(kInstallLocation);
  RegisterInstallOperations();
  RegisterEngineStagedChanges();
  RegisterEngineSystemServices();
  std::filesystem::remove_all(tree.Host(kInstallLocation));
}

// One repack in a child process; the parent gets its report.
RunReport RepackInChild(uint32_t cores, bool yieldingDrain) {
  const Tree& tree = TheTree();
  RunReport report;
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) {
    Fail(report, "pipe");
    return report;
  }
  const pid_t child = fork();
  if (child == 0) {
    close(pipeEnds[0]);
    RunReport mine;
    SetUpInstaller(tree);
    InstallerJobController& jobs = InstallerState::Instance().GetJobController();
    if (cores) jobs.SetCoreCountFunction([cores] { return cores; });
    const uint32_t machine = cores ? cores : Corvane::Hardware::GetPhysicalCoreCount();
    mine.sharedThreads = machine > 3 ? static_cast<int32_t>(machine - 2) : 1;
    jobs.SetBacklogLimits(InstallerJobController::kInstallLowMark, InstallerJobController::kInstallHighMark);
    jobs.CreateWorkerPools();
    // As the install program runs them.
    jobs.SetThreadsTakeReadyJobs(true);
    if (yieldingDrain) jobs.SetPollSleepFunction([](uint32_t) { sched_yield(); });
    const auto start = std::chrono::steady_clock::now();
    const bool ok = RunScript(tree.Script(), mine);
    mine.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    mine.cpuSeconds =
        usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    if (ok) Check(mine);
    mine.ok = ok && !mine.failure[0];
    const ssize_t wrote = write(pipeEnds[1], &mine, sizeof mine);
    _exit(wrote == sizeof mine ? 0 : 1);
  }
  close(pipeEnds[1]);
  const ssize_t got = child > 0 ? read(pipeEnds[0], &report, sizeof report) : -1;
  close(pipeEnds[0]);
  if (child > 0) waitpid(child, nullptr, 0);
  if (got != sizeof report) Fail(report, "the child run ended without a report");
  std::filesystem::remove_all(tree.Host(kInstallLocation));
  return report;
}

void Repack(benchmark::State& state, uint32_t cores, bool yieldingDrain = false) {
  const Tree& tree = TheTree();
  for (auto _ : state) {
    const RunReport report = RepackInChild(cores, yieldingDrain);
    if (!report.ok) {
      state.SkipWithError(report.failure);
      return;
    }
    state.SetIterationTime(report.seconds);
    state.counters["shared_threads"] = report.sharedThreads;
    state.counters["read_threads"] = 1;
    state.counters["write_threads"] = 1;
    state.counters["files"] = static_cast<double>(tree.Files().size());
    state.counters["out_MiB"] = report.outputBytes / 1048576.0;
    state.counters["cpu_s"] = report.cpuSeconds;
    state.counters["checked"] = static_cast<double>(report.checkedFiles);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tree.SourceBytes()));
}

void BM_RepackPools(benchmark::State& state) { Repack(state, 0); }

// The drain yields instead of sleeping between its pumps: near 1.0 against
// BM_RepackPools while pumping (jobs start only there) does not hold the
// pools back.
void BM_RepackPoolsYieldingDrain(benchmark::State& state) { Repack(state, 0, true); }

// Three cores give the shared pool its one thread.
void BM_RepackOneSharedThread(benchmark::State& state) { Repack(state, 3); }

// The target's compression floor: every sector of every file the target
// compresses, through zlib at the library's level, one core; the contents
// are made outside the timed part.
void BM_BareDeflateSectors(benchmark::State& state) {
  const Tree& tree = TheTree();
  std::vector<uint8_t> bytes, out(compressBound(kSector));
  for (auto _ : state) {
    double seconds = 0;
    uint64_t stored = 0;
    for (const TreeFile& f : tree.Files()) {
      if (!Tree::TargetCompresses(f.kind)) continue;
      tree.Content(f, bytes);
      const auto start = std::chrono::steady_clock::now();
      for (size_t at = 0; at < bytes.size(); at += kSector) {
        uLongf length = static_cast<uLongf>(out.size());
        compress2(out.data(), &length, bytes.data() + at,
                  static_cast<uLong>(std::min<size_t>(kSector, bytes.size() - at)), Z_DEFAULT_COMPRESSION);
        stored += length;
      }
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    benchmark::DoNotOptimize(stored);
    state.SetIterationTime(seconds);
    state.counters["threads"] = 1;
  }
}

BENCHMARK(BM_RepackPools)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_RepackPoolsYieldingDrain)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_RepackOneSharedThread)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_BareDeflateSectors)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
