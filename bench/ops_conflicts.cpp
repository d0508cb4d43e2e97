// The conflict manager over 100,000 replaced files: BM_ConflictManager
// registers each file, creates the staged files, puts them into place (the
// original to its trash name, the staged file to the final name) and removes
// the trash, against BM_BareRenameUnlink making the same disk changes with
// open(2), rename(2) and unlink(2) on the host paths. The ratio printed at
// the end is what the model, the Windows-form paths, the file stack and the
// existence tests cost on top of the bare system calls, with 1,000 and with
// 100 files to a folder (a name that is not on disk in its exact case costs
// the native layer a case-blind walk of its folder).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Operations/ConflictManager.h"
#include "Platform/Config.h"
#include "TestSupport/TempDir.h"

namespace {

constexpr const char* kAbout =
    "ops_conflicts: registering, creating, putting into place and removing 100,000 replaced files with the "
    "conflict manager vs the same create, rename, rename and unlink on the host paths (ratio at the end)";

constexpr int kFiles = 100000;

// A game folder of kFiles small files, perFolder to a folder, mapped as D:.
class Tree {
 public:
  explicit Tree(int perFolder) : perFolder_(perFolder) {
    Platform::Config::SetDriveFolder('D', dir_.Path());
    for (int f = 0; f < kFiles / perFolder_; ++f) std::filesystem::create_directories(dir_.Path() + "/G/" + Folder(f));
    for (int i = 0; i < kFiles; ++i) TestSupport::WriteHostFile(Host(i), "original");
  }
  ~Tree() { Platform::Config::SetDriveFolder('D', ""); }
  static std::string Folder(int f) {
    char text[16];
    std::snprintf(text, sizeof text, "F%04d", f);
    return text;
  }
  static std::string File(int i) {
    char text[24];
    std::snprintf(text, sizeof text, "file%05d.dat", i);
    return text;
  }
  // "F0001\file00042.dat"
  std::string Name(int i) const { return Folder(i / perFolder_) + "\\" + File(i % perFolder_); }
  std::string Host(int i) const { return dir_.Path() + "/G/" + Folder(i / perFolder_) + "/" + File(i % perFolder_); }

 private:
  const int perFolder_;
  TestSupport::ScopedDataRoot root_;
  TestSupport::TempDir dir_;
};

void BM_ConflictManager(benchmark::State& state) {
  Tree tree(static_cast<int>(state.range(0)));
  ConflictManager manager;
  const UninstallInfo normal;
  const ConflictResolution replace(ConflictResolution::kReplace);
  std::vector<std::string> names;
  for (int i = 0; i < kFiles; ++i) names.push_back(tree.Name(i));
  for (auto _ : state) {
    manager.Clear();
    ConflictManager::StatusList list;
    for (const std::string& name : names) {
      if (manager.RegisterFile(1, "D:\\G\\", name, normal, replace, false).IsError()) state.SkipWithError("register");
    }
    if (!manager.CreateAllObjects(list)) state.SkipWithError("create");
    if (!manager.ResolveConflicts(list) || !list.empty()) state.SkipWithError("resolve");
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_BareRenameUnlink(benchmark::State& state) {
  Tree tree(static_cast<int>(state.range(0)));
  std::vector<std::string> finals;
  for (int i = 0; i < kFiles; ++i) finals.push_back(tree.Host(i));
  for (auto _ : state) {
    for (const std::string& final : finals) {
      const std::string staged = final + ".temp";
      const std::string trash = final + ".Trash";
      const int fd = ::open(staged.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
      if (fd < 0 || ::close(fd) != 0 || ::rename(final.c_str(), trash.c_str()) != 0 ||
          ::rename(staged.c_str(), final.c_str()) != 0 || ::unlink(trash.c_str()) != 0) {
        state.SkipWithError("system call");
        break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

// Argument: files per folder.
BENCHMARK(BM_ConflictManager)->Arg(1000)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_BareRenameUnlink)->Arg(1000)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;  // milliseconds per iteration
};

}  // namespace

int main(int argc, char** argv) {
  std::printf("%s\n", kAbout);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto find = [&](const std::string& prefix) {
    for (const auto& [key, value] : reporter.times) {
      if (key.rfind(prefix, 0) == 0) return value;
    }
    return 0.0;
  };
  for (const char* arg : {"/1000/", "/100/"}) {
    const double manager = find((std::string("BM_ConflictManager") + arg).c_str());
    const double bare = find((std::string("BM_BareRenameUnlink") + arg).c_str());
    if (manager > 0 && bare > 0) {
      std::printf("ratio BM_ConflictManager%s / BM_BareRenameUnlink%s = %.2f (%.2f us vs %.2f us per file)\n", arg, arg,
                  manager / bare, manager * 1000.0 / kFiles, bare * 1000.0 / kFiles);
    }
  }
  benchmark::Shutdown();
  return 0;
}
