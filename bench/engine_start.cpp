// The installer program end to end. BM_InstallEndToEnd runs build/bin/installer
// on demo media whose game archive holds 256 MiB of maps, from process start
// to exit; BM_ArchiveWriteReference writes the same files into one TQX archive
// with the archive library directly (the engine's overhead is the ratio).
// BM_StartToHandOff runs the program until its hand-off ends it (start-up, the
// main window, the hand-off, shutdown); BM_ProcessStartReference starts and
// waits for /bin/true (what any program start costs).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Demo/DemoGame.h"
#include "TestSupport/Audio/Audio.h"
#include "TestSupport/Bench/Bench.h"
#include "TestSupport/TempDir.h"

namespace {

const TestSupport::Bench::Description kAbout(
    "The installer program installing 256 MiB of game files from demo media, process start to exit, against the "
    "archive library writing the same files into one TQX archive; the program's start to its hand-off against "
    "starting /bin/true");
const TestSupport::Bench::Ratio kRatios[] = {{"BM_InstallEndToEnd", "BM_ArchiveWriteReference"},
                                             {"BM_StartToHandOff", "BM_ProcessStartReference"}};

namespace fs = std::filesystem;

constexpr size_t kExtraMapBytes = size_t{256} << 20;

std::string Installer() {
  const char* bin = std::getenv("CORVANE_BIN_DIR");
  if (bin) return std::string(bin) + "/installer";
  return fs::path(fs::read_symlink("/proc/self/exe")).parent_path().string() + "/installer";
}

// Runs the program with the environment entry added; its exit code.
int Run(const std::string& program, const std::vector<std::string>& arguments, const std::string& dataRoot) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (!dataRoot.empty()) setenv("CORVANE_DATA_ROOT", dataRoot.c_str(), 1);
    unsetenv("DISPLAY");
    std::vector<std::string> args{program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (freopen("/dev/null", "w", stderr) == nullptr) _exit(126);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Fixture {
  TestSupport::TempDir dir;
  std::string ogg;
  std::string media;
  std::string handoff;
  std::vector<Demo::GameFile> maps;
  bool ready = false;

  Fixture() {
    ogg = TestSupport::Audio::OggEncode(dir, "theme", TestSupport::Audio::ToneWav(2, 22050, 30000));
    media = dir.Join("media");
    std::string error;
    ready =
        !ogg.empty() && Demo::MakeMedia(Installer(), media, ogg, Demo::Layout::kAppended, &error, 1, kExtraMapBytes);
    for (const Demo::GameFile& file : Demo::ContentFiles(ogg, 1, kExtraMapBytes))
      if (file.name.rfind("Maps\\", 0) == 0) maps.push_back(file);
    // Media for the hand-off: the data archive beside the program, named by
    // optout, asks for the in-place patcher, which this program has not, so
    // the hand-off ends the run.
    handoff = dir.Join("handoff");
    ready = ready && Demo::MakeMedia(Installer(), handoff, ogg, Demo::Layout::kFinal, &error);
  }
};

Fixture& TheFixture() { return TestSupport::Bench::Owned<Fixture>(); }

void BM_InstallEndToEnd(benchmark::State& state) {
  Fixture& f = TheFixture();
  if (!f.ready) return state.SkipWithError("no media (oggenc missing?)");
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string root = f.dir.Join("root" + std::to_string(round++));
    fs::create_directories(root + "/Media");
    for (const auto& entry : fs::directory_iterator(f.media))
      fs::create_symlink(entry.path(), root + "/Media/" + entry.path().filename().string());
    state.ResumeTiming();
    if (Run(root + "/Media/" + Demo::kSetupName, {}, root) != 0) state.SkipWithError("the install failed");
    state.PauseTiming();
    fs::remove_all(root);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kExtraMapBytes));
}
BENCHMARK(BM_InstallEndToEnd)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ArchiveWriteReference(benchmark::State& state) {
  Fixture& f = TheFixture();
  if (!f.ready) return state.SkipWithError("no media (oggenc missing?)");
  for (auto _ : state) {
    std::string error;
    const std::string path = f.dir.Join("reference.tqx");
    if (!Demo::WriteArchive(path, f.maps, &error)) state.SkipWithError(error.c_str());
    state.PauseTiming();
    fs::remove(path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kExtraMapBytes));
}
BENCHMARK(BM_ArchiveWriteReference)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_StartToHandOff(benchmark::State& state) {
  Fixture& f = TheFixture();
  if (!f.ready) return state.SkipWithError("no media (oggenc missing?)");
  const std::string root = f.dir.Join("handoff-root");
  fs::create_directories(root);
  for (auto _ : state) {
    // optout names the data archive: start-up reads it whole, and the hand-off
    // ends the run because this program has no in-place patcher.
    if (Run(f.handoff + "/" + Demo::kSetupName, {"--optout", Demo::kFinalArchive, "--errors", "C:\\errors.log"},
            root) != 1)
      state.SkipWithError("the hand-off did not end the run");
  }
}
BENCHMARK(BM_StartToHandOff)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProcessStartReference(benchmark::State& state) {
  for (auto _ : state) Run("/bin/true", {}, "");
}
BENCHMARK(BM_ProcessStartReference)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
