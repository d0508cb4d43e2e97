// Downloads killed anywhere. Child processes (this test program, started
// again) download a 3-file, 40-piece torrent from a feeder inside them:
// blocks out of order, pieces placed away from their own positions, bad
// blocks, whole pieces over HTTP direct, lost requests. Each run stops
// normally (resume block saved), fails after moving data, or dies by SIGKILL
// at a point chosen by progress: a block delivered or a 64-byte chunk of a
// write (writes are cut into chunks by a test layer), also inside the
// append of the resume block. After every run a fresh open of a copy of the
// folder must claim no piece, by the block or by the check, whose data at its
// place is wrong; the last run of a chain completes and the files equal the
// source; nothing is written outside the download folder.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "Corvane/Sys/File.h"
#include "Platform/Config.h"
#include "storagewrapper/Tests/PieceStateFixture.h"

extern char** environ;

using namespace PieceTest;
namespace fs = std::filesystem;

namespace {

constexpr int32_t kPieceLength = 1024;
constexpr int32_t kRequestSize = 256;
constexpr uint32_t kChunk = 64;
constexpr int kKills = 200;

Download CrashSource() {
  return MakeDownload({{"game/data1.bin", 14000}, {"game/data2.bin", 12000}, {"game/sub/data3.bin", 14436}},
                      kPieceLength, 40);
}

// Cuts every write into chunks and dies at the chosen event: a delivered
// block or a chunk during the run, or a chunk inside the storage's close.
class KillLayer : public TestSupport::ScopedFileLayer {
 public:
  KillLayer(uint64_t killAt, uint64_t killInClose)
      : ScopedFileLayer(&kTemplate), killAt_(killAt), killInClose_(killInClose) {}
  void Event() {
    if (inClose_) {
      if (killInClose_ && ++closeEvents_ == killInClose_) raise(SIGKILL);
    } else if (killAt_ && ++events_ == killAt_) {
      raise(SIGKILL);
    }
  }
  void EnterClose() { inClose_ = true; }

  static const Corvane::FileStackLayer kTemplate;

 private:
  static bool Slot(Corvane::FileStackLayer* layer, Corvane::FileRequest* request) {
    auto* self = static_cast<KillLayer*>(Owner(layer));
    if (!self || request->operation != Corvane::kFileOpWriteAt) return Corvane::FileStack::PassThrough(layer, request);
    const uint8_t* at = static_cast<const uint8_t*>(request->buffer);
    int64_t position = request->position;
    uint32_t left = request->count;
    while (left > 0) {
      const uint32_t n = std::min(left, kChunk);
      self->Event();
      if (!Corvane::File::WriteAtViaCount(layer->below, request->handle, at, position, n)) return false;
      at += n;
      position += n;
      left -= n;
    }
    return true;
  }

  uint64_t killAt_;
  uint64_t killInClose_;
  uint64_t events_ = 0;
  uint64_t closeEvents_ = 0;
  bool inClose_ = false;
};

constinit const Corvane::FileStackLayer KillLayer::kTemplate = [] {
  Corvane::FileStackLayer layer{};
  layer.identity = &KillLayer::kTemplate;
  for (auto& s : layer.slots) s = &KillLayer::Slot;
  return layer;
}();

struct Plan {
  std::string root;
  uint64_t killAt = 0;
  uint64_t killInClose = 0;
  uint32_t seed = 1;
  int32_t blocks = 0;  // deliveries before a normal stop; 0: until complete
  bool fail = false;   // the run ends failed (state 5)
};

// The peers, HTTP direct and their requests, inside the child.
void Feed(StorageWrapper& w, const Download& d, const Plan& plan, KillLayer& kill) {
  struct Out {
    int32_t piece;
    PieceRequest r;
    SenderToken sender;
  };
  std::mt19937 random(plan.seed);
  auto chance = [&](uint32_t n) { return random() % n == 0; };
  std::vector<Out> out;
  int32_t delivered = 0;
  int guard = 0;
  while (w.GetAmountLeft() > 0 && (plan.blocks == 0 || delivered < plan.blocks) && ++guard < 100000) {
    std::vector<int32_t> open;
    for (int32_t i = 0; i < d.Pieces(); ++i) {
      if (!w.HavePiece(i) && w.HasRequests(i)) open.push_back(i);
    }
    if (!open.empty() && (out.empty() || chance(3))) {
      const int32_t piece = open[random() % open.size()];
      if (w.ActiveRequests(piece) == 0 && w.CountRequests(piece) == StorageWrapper::kUnsplitRequestCount &&
          chance(12)) {
        // A whole piece over HTTP direct, now and then a bad copy.
        std::string data = d.Piece(piece);
        if (chance(4)) data[random() % data.size()] ^= 0x11;
        kill.Event();
        w.SetDeliverySource(kDeliveryHttp);
        w.PieceCameIn(piece, 0, data.data(), static_cast<int32_t>(data.size()), false);
        w.SetDeliverySource(kDeliveryPeers);
        ++delivered;
        continue;
      }
      for (int k = 0; k < 3 && w.HasRequests(piece); ++k) {
        out.push_back({piece, w.NewRequest(piece), static_cast<SenderToken>(1 + random() % 3)});
      }
      continue;
    }
    if (out.empty()) break;
    const size_t pick = random() % out.size();
    const Out o = out[pick];
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(pick));
    if (chance(25)) {
      w.RequestLost(o.piece, o.r.begin, o.r.length);
      continue;
    }
    std::string data = d.Piece(o.piece).substr(static_cast<size_t>(o.r.begin), static_cast<size_t>(o.r.length));
    if (chance(20)) data[random() % data.size()] ^= 0x40;
    kill.Event();
    w.PieceCameIn(o.piece, o.r.begin, data.data(), o.r.length, false, o.sender);
    ++delivered;
  }
}

int RunChild(const Plan& plan) {
  Platform::Config::SetDataRoot(plan.root);
  DownloaderLog::Instance().SetEnabled(false);
  const Download d = CrashSource();
  KillLayer kill(plan.killAt, plan.killInClose);
  RecordingSession session;
  auto storage = std::make_unique<Storage>();
  storage->SetDownloadRoot("C:\\dl");
  storage->SetSleepFunction([](uint32_t) {});
  if (!storage->Open(Entries(d.files), false, false)) return 2;
  {
    StorageWrapper w;
    w.SetSleepFunction([](uint32_t) {});
    std::atomic<uint8_t> stop{0};
    PieceReportCounters report;
    w.Initialize(&session, storage.get(), kRequestSize, &d.hashes, d.pieceLength, true, &stop, false, true, &report);
    if (w.StorageFailed()) return 3;
    if (session.status.state != DownloadStatus::kComplete) session.status.state = DownloadStatus::kRunning;
    Feed(w, d, plan, kill);
    if (w.StorageFailed()) return 4;
    if (plan.fail && session.status.state == DownloadStatus::kRunning) session.status.state = DownloadStatus::kFailed;
    w.SaveMetaData();
  }
  kill.EnterClose();
  storage->Close();
  return 0;
}

std::string SelfPath() {
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// 0 after a normal end, -SIGKILL when killed, another value on failure.
int Spawn(const Plan& plan) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("PIECE_CRASH_ROOT=" + plan.root);
  env.push_back("PIECE_CRASH_KILL_AT=" + std::to_string(plan.killAt));
  env.push_back("PIECE_CRASH_KILL_IN_CLOSE=" + std::to_string(plan.killInClose));
  env.push_back("PIECE_CRASH_SEED=" + std::to_string(plan.seed));
  env.push_back("PIECE_CRASH_BLOCKS=" + std::to_string(plan.blocks));
  env.push_back("PIECE_CRASH_FAIL=" + std::to_string(plan.fail ? 1 : 0));
  std::vector<char*> envp;
  for (std::string& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string self = SelfPath();
  std::string filter = "--gtest_filter=PieceCrashChild.RunsOneDownload";
  char* argv[] = {self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return 1000;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1001;
}

struct OpenResult {
  bool fromBlock = false;
  int32_t had = 0;
  std::vector<std::string> wrong;
};

// A fresh open of a copy of the folder: every piece it claims must hold its
// data at its place.
OpenResult OpenCopy(const std::string& hostRoot, const Download& d) {
  OpenResult result;
  TestSupport::ScopedDataRoot copy;
  fs::copy(hostRoot + "/dl", copy.HostRoot() + "/dl", fs::copy_options::recursive);
  // The files' stamp covers their last-write times: the copy keeps them.
  for (const auto& entry : fs::recursive_directory_iterator(hostRoot + "/dl")) {
    if (!entry.is_regular_file()) continue;
    const fs::path target = copy.HostRoot() / fs::relative(entry.path(), hostRoot);
    fs::last_write_time(target, fs::last_write_time(entry.path()));
  }
  RecordingSession session;
  Storage storage;
  storage.SetDownloadRoot("C:\\dl");
  storage.SetSleepFunction([](uint32_t) {});
  if (!storage.Open(Entries(d.files), false, false)) {
    result.wrong.push_back("open failed");
    return result;
  }
  StorageWrapper w;
  w.SetSleepFunction([](uint32_t) {});
  std::atomic<uint8_t> stop{0};
  PieceReportCounters report;
  w.Initialize(&session, &storage, kRequestSize, &d.hashes, d.pieceLength, true, &stop, false, true, &report);
  result.fromBlock = session.Logged("Loading meta data file...\n");
  std::vector<uint8_t> buffer(kPieceLength);
  for (int32_t i = 0; i < d.Pieces(); ++i) {
    if (!w.HavePiece(i)) continue;
    ++result.had;
    const int32_t length = d.LengthOf(i);
    const int64_t at = static_cast<int64_t>(w.Places().at(i)) * kPieceLength;
    if (storage.ReadInto(at, buffer.data(), length, 0) != length ||
        Sha1Digest::Of(buffer.data(), static_cast<size_t>(length)) != d.hashes[static_cast<size_t>(i)]) {
      result.wrong.push_back("piece " + std::to_string(i) + " at " + std::to_string(w.Places().at(i)));
    }
  }
  return result;
}

std::vector<std::string> OutsideTheFolder(const std::string& hostRoot) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(hostRoot)) {
    if (entry.path().filename() != "dl") out.push_back(entry.path().filename().string());
  }
  return out;
}

uint64_t EnvNumber(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : 0;
}

}  // namespace

// The child's part; does nothing when the test program runs normally.
TEST(PieceCrashChild, RunsOneDownload) {
  const char* root = std::getenv("PIECE_CRASH_ROOT");
  if (!root) GTEST_SKIP() << "started by PieceCrash only";
  Plan plan;
  plan.root = root;
  plan.killAt = EnvNumber("PIECE_CRASH_KILL_AT");
  plan.killInClose = EnvNumber("PIECE_CRASH_KILL_IN_CLOSE");
  plan.seed = static_cast<uint32_t>(EnvNumber("PIECE_CRASH_SEED"));
  plan.blocks = static_cast<int32_t>(EnvNumber("PIECE_CRASH_BLOCKS"));
  plan.fail = EnvNumber("PIECE_CRASH_FAIL") != 0;
  ASSERT_EQ(RunChild(plan), 0);
}

TEST(PieceCrash, KilledAnywhereClaimsNoBadPieceAndCompletes) {
  ScopedLogFolder logs;  // the checks' start-up logs stay out of the program's folder
  const Download d = CrashSource();
  ASSERT_EQ(d.Pieces(), 40);
  std::mt19937 random(20261219);
  int kills = 0, killsInClose = 0, normalStops = 0, failedRuns = 0, blockLoads = 0, chains = 0;
  while (kills < kKills) {
    ++chains;
    TestSupport::TempDir root;
    for (int run = 0; run < 12; ++run) {
      Plan plan;
      plan.root = root.Path();
      plan.seed = static_cast<uint32_t>(random());
      plan.blocks = 5 + static_cast<int32_t>(random() % 60);
      const uint32_t kind = random() % 10;
      if (kind < 6) {
        plan.killAt = 1 + random() % 200;
      } else if (kind < 8) {
        plan.killInClose = 1 + random() % 12;
      } else if (kind == 8) {
        plan.fail = true;
      }
      const int result = Spawn(plan);
      ASSERT_TRUE(result == 0 || result == -SIGKILL) << "run " << run << " of chain " << chains << ": " << result;
      if (result == -SIGKILL) {
        ++kills;
        if (plan.killInClose) ++killsInClose;
      } else if (plan.fail) {
        ++failedRuns;
      } else {
        ++normalStops;
      }
      const OpenResult open = OpenCopy(root.Path(), d);
      ASSERT_TRUE(open.wrong.empty()) << "chain " << chains << " run " << run << ": " << open.wrong.front();
      if (open.fromBlock) ++blockLoads;
      ASSERT_TRUE(OutsideTheFolder(root.Path()).empty()) << OutsideTheFolder(root.Path()).front();
    }
    // The rest of the download in one run.
    Plan last;
    last.root = root.Path();
    last.seed = static_cast<uint32_t>(random());
    ASSERT_EQ(Spawn(last), 0);
    for (const auto& [name, length] : d.files) {
      const std::string path = root.Path() + "/dl/" + name;
      ASSERT_TRUE(fs::exists(path)) << name;
      ASSERT_FALSE(fs::exists(path + ".part")) << name;
    }
    size_t at = 0;
    for (const auto& [name, length] : d.files) {
      EXPECT_EQ(TestSupport::ReadHostFile(root.Path() + "/dl/" + name), d.data.substr(at, static_cast<size_t>(length)))
          << name;
      at += static_cast<size_t>(length);
    }
    EXPECT_TRUE(OutsideTheFolder(root.Path()).empty());
  }
  // The runs reached every kind of end, and later runs trusted saved blocks.
  EXPECT_GE(killsInClose, 10);
  EXPECT_GE(normalStops, 10);
  EXPECT_GE(failedRuns, 5);
  EXPECT_GE(blockLoads, 10);
  std::printf("%d chains: %d kills (%d in the append), %d normal stops, %d failed runs, %d opens from the block\n",
              chains, kills, killsInClose, normalStops, failedRuns, blockLoads);
}
