// A download from an aria2c seed (through opentracker, on 127.0.0.1) in a
// child process (this test program started again) that is killed by SIGKILL
// at points chosen by its progress, or stops cleanly, and is started again
// until it completes. Each start must keep every piece verified before,
// never show a partial file under a final name, load the resume data after
// a clean stop instead of checking the files again, and end byte-identical.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "PeerWire/Tests/BackgroundProgram.h"
#include "Platform/Config.h"
#include "TestSupport/LoopbackHttp.h"
#include "TestSupport/Tools.h"
#include "Tests/Programs.h"
#include "TextUtilities.h"
#include "btsession/Bandwidth.h"
#include "btsession/Tests/SessionFixture.h"

// Parent and child share one data root, one torrent and a report file per run, and everything else
// reaches the child through environment variables. The parent builds the torrent, starts the
// tracker, then for each run starts a new seed, calls Spawn and reads the report the child left.
// In the child, RunChild writes its start line before it lets status updates count, then ends
// itself according to the mode. The highest piece count reported so far is the floor that the next
// start must reach.
extern char** environ;

namespace {

using namespace SessionTest;
namespace fs = std::filesystem;

// Runs are numbered 0 to 5. Run 2 stops cleanly and run 3 checks the resume data, so fewer than
// four runs would fail the checkedResume test at the end.
constexpr int kRuns = 6;

// Unsigned arithmetic wraps, so the same size and seed give the same bytes on each call. The test
// can therefore compute the expected content again instead of keeping it.
std::string Bytes(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 7;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

// The sizes add up to 4,000,007 bytes. The 7-byte file cannot fill a piece, so it shares one with
// other data, which covers pieces that cross file borders.
const std::vector<std::pair<std::string, size_t>> kFiles = {{"a.bin", 1500000}, {"sub/b.bin", 2500000}, {"c.bin", 7}};

// The condition is tested before the deadline, so it runs at least once. A call to it that blocks
// is not cut short.
bool WaitFor(const std::function<bool()>& done, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// readlink adds no terminating null, so the length comes from its return value. An error gives an
// empty string.
std::string SelfPath() {
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// A fresh aria2c seed for each start: aria2c bans an address whose
// connection broke off, and every child connects from 127.0.0.1.
bool StartSeed(WireTest::BackgroundProgram& aria, const std::string& source, const std::string& torrent,
               const std::string& log) {
  aria.Stop();
  const uint16_t port = FreePort();
  // With -V aria2c hashes the files already in place and so finds it has them all, and a seed
  // ratio of 0.0 sets no limit on sharing. DHT, peer exchange and local discovery are off, which
  // leaves the tracker to bring the peers together. At 300K, or 307,200 bytes a second, the
  // 4,000,007 bytes take about 13 seconds.
  if (!aria.Start(
          {"aria2c", "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
           "--enable-peer-exchange=false", "--bt-external-ip=127.0.0.1", "--listen-port=" + std::to_string(port),
           "--console-log-level=notice", "--summary-interval=0", "--check-certificate=false", "-V", "--seed-ratio=0.0",
           // Slow enough that the kill points spread over the download.
           "--max-upload-limit=300K", "--dir=" + source, torrent},
          log))
    return false;
  // Listening once it has checked its files.
  return WaitFor(
      [&] {
        // Each try uses a new socket. If none can be made, connect fails on -1 and the try counts
        // as not ready.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        ::close(fd);
        return ok;
      },
      120);
}

// What the child reports, one line each: "start <had> <resumed>", then
// "had <n>" as pieces come in.
struct ChildReport {
  // Stays -1 when the child ended before its start line, which the test tells apart from a start
  // with 0 pieces.
  int startHad = -1;
  bool resumed = false;
  int lastHad = 0;
};

// Later lines replace earlier ones: "start 5 1", "had 6", "had 7" gives startHad 5, resumed true
// and lastHad 7. A missing file leaves the defaults.
ChildReport ReadReport(const std::string& path) {
  ChildReport r;
  std::ifstream in(path);
  std::string word;
  while (in >> word) {
    if (word == "start") {
      in >> r.startHad >> r.resumed;
    } else if (word == "had") {
      in >> r.lastHad;
    }
  }
  return r;
}

// mode: "kill" (SIGKILL once `target` pieces are had), "stop" (clean stop
// there), "finish". 0 after a normal end, -signal when killed.
int Spawn(const std::string& root, const std::string& torrent, const std::string& report, const std::string& mode,
          int target, const std::string& tmp) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    // rfind with position 0 is a prefix test. The inherited TMPDIR is dropped so that the one
    // added below is the only entry of that name.
    if (std::string(*e).rfind("TMPDIR=", 0) != 0) env.emplace_back(*e);
  }
  env.push_back("BTSESSION_CRASH_ROOT=" + root);
  env.push_back("BTSESSION_CRASH_TORRENT=" + torrent);
  env.push_back("BTSESSION_CRASH_REPORT=" + report);
  env.push_back("BTSESSION_CRASH_MODE=" + mode);
  env.push_back("BTSESSION_CRASH_TARGET=" + std::to_string(target));
  env.push_back("TMPDIR=" + tmp);
  // The pointers are taken only once env is complete, because a later push_back could move the
  // strings and leave them dangling.
  std::vector<char*> envp;
  for (std::string& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string self = SelfPath();
  // Limits the child to its own test; without the filter it would run the parent test too and
  // start children of its own.
  std::string filter = "--gtest_filter=BtSessionCrashChild.RunsOneDownload";
  char* argv[] = {self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // 1000 and 1001 lie outside the exit codes 0 to 255 and the negated signals, so they cannot be
  // mistaken for a child's result.
  if (spawned != 0) return 1000;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1001;
}

// An event of 0 or more is a piece gained, a negative one a piece lost. For example, {4, 9, -5, 4}
// gives 1 + 1 - 1 + 1 = 2.
int HadCount(const DownloadStatus& s) {
  int n = 0;
  for (int32_t e : s.pieceEvents) n += e >= 0 ? 1 : -1;
  return n;
}

// The child's download.
int RunChild() {
  // All five variables must be set, as Spawn does: a std::string cannot be built from a null
  // pointer.
  const std::string root = std::getenv("BTSESSION_CRASH_ROOT");
  const std::string torrent = std::getenv("BTSESSION_CRASH_TORRENT");
  const std::string reportPath = std::getenv("BTSESSION_CRASH_REPORT");
  const std::string mode = std::getenv("BTSESSION_CRASH_MODE");
  const int target = std::atoi(std::getenv("BTSESSION_CRASH_TARGET"));
  Platform::Config::SetDataRoot(root);
  ScopedLogFolder logs;
  const int report = ::open(reportPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Each line goes straight to write without a buffer in the process, so lines already said
  // survive the SIGKILL.
  auto say = [&](const std::string& line) { (void)!::write(report, line.data(), line.size()); };

  const std::string bytes = TestSupport::ReadHostFile(torrent);
  ResponseInfo response;
  if (!ParseResponse(bytes.data(), bytes.size(), &response)) return 2;
  SessionConfig config;
  config.downloadFolder = "C:\\dl";
  config.downloadFolderState = 0;
  config.listenPort = 0;
  config.minPort = config.maxPort = FreePort();
  config.upnpMode = 0;
  config.localDiscoveryOff = true;
  config.resolveLocalAddress = false;
  // The session and its callback use these through pointers and references, so they are declared
  // before it and outlive it.
  std::atomic<uint8_t> stop{0}, engine{0}, allow{1}, control{1};
  std::atomic<int> lastSaid{-1};
  std::atomic<bool> running{false};
  BtSession session(
      [&](const DownloadStatus& s, void*) {
        // Updates during Initialize are ignored. Otherwise the child could be killed before its
        // start line, and the parent would have no startHad to check.
        if (!running.load()) return;
        const int had = HadCount(s);
        if (had != lastSaid.load()) {
          lastSaid = had;
          say("had " + std::to_string(had) + "\n");
        }
        // Comes after the report line, so the count that triggered the kill is on record. The test
        // is >= because one update may bring several pieces.
        if (had >= target && mode == "kill") raise(SIGKILL);
        if (had >= target && mode == "stop") stop = 1;
      },
      nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
  if (session.Initialize(config, &stop, &engine, &allow, &control, response, nullptr, 0, nullptr) != BtSession::kReady)
    return 3;
  bool resumed = false;
  // The log message is the only sign of loaded resume data used here. If its wording changes,
  // resumed stays false and the check in run 3 fails.
  for (const std::string& line : logs.Lines(DownloaderLogPath()))
    if (line.find("Loading meta data file...") != std::string::npos) resumed = true;
  int had = 0;
  for (int32_t p = 0; p < session.GetStorageWrapper()->NumPieces(); ++p)
    had += session.GetStorageWrapper()->HavePiece(p);
  say("start " + std::to_string(had) + " " + (resumed ? "1" : "0") + "\n");
  running = true;
  // In "finish" mode this thread turns a finished session into a stop; in the other modes it only
  // waits for stop to be set.
  std::thread watcher([&] {
    while (!stop.load()) {
      if (mode == "finish" && session.IsFinished()) stop = 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  session.Run();
  // Joined before Shutdown, so that IsFinished is not called from this thread while the session
  // shuts down.
  watcher.join();
  session.Shutdown();
  ::close(report);
  return session.IsFinished() || mode == "stop" ? 0 : 4;
}

}  // namespace

// The child's entry point. In an ordinary run of the test program the variable is not set and the
// test skips itself.
TEST(BtSessionCrashChild, RunsOneDownload) {
  if (!std::getenv("BTSESSION_CRASH_ROOT")) GTEST_SKIP() << "started by BtSessionCrashThreads only";
  ASSERT_EQ(RunChild(), 0);
}

TEST(BtSessionCrashThreads, KilledAndStoppedDownloadsKeepTheirPiecesAndFinish) {
  for (const char* tool : {"aria2c", "mktorrent", "opentracker"})
    if (!TestSupport::HasTool(tool)) GTEST_SKIP() << tool << " is not installed";
  TestSupport::TempDir work;
  TestSupport::TempDir tmp;  // the children's temporary folder goes with this test
  TestSupport::TempDir root;
  TestSupport::TempDir source;
  for (size_t i = 0; i < kFiles.size(); ++i)
    TestSupport::WriteHostFile(source.Join("Game/" + kFiles[i].first), Bytes(kFiles[i].second, 10 + i));
  const uint16_t trackerPort = FreePort();
  const std::string torrent = work.Join("game.torrent");
  // "-l 16" means pieces of 2^16 = 65,536 bytes: 61 full ones and a last one of 2,311 bytes, 62 in
  // all.
  const ProgramResult made =
      RunProgram({"mktorrent", "-a", "http://127.0.0.1:" + std::to_string(trackerPort) + "/announce", "-l", "16", "-o",
                  torrent, source.Join("Game")});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  const std::string bytes = TestSupport::ReadHostFile(torrent);
  ResponseInfo response;
  ASSERT_TRUE(ParseResponse(bytes.data(), bytes.size(), &response));
  const int pieces = static_cast<int>(response.pieceCount);
  ASSERT_GT(pieces, 40);

  TestSupport::TempDir trackerDir;
  // When started as root, opentracker gives up its privileges, so other users must be able to
  // enter this folder and read the whitelist.
  chmod(trackerDir.Path().c_str(), 0755);
  const std::string whitelist = trackerDir.WriteFile("whitelist", HexText(response.infoHash.data(), 20) + "\n");
  chmod(whitelist.c_str(), 0644);
  WireTest::BackgroundProgram tracker;
  std::vector<std::string> trackerArgs = {
      "opentracker", "-i", "127.0.0.1", "-p", std::to_string(trackerPort), "-P", std::to_string(trackerPort)};
  // As root opentracker makes the -d folder its root directory, so the whitelist path is given
  // relative to that; otherwise the host path holds.
  if (geteuid() == 0)
    trackerArgs.insert(trackerArgs.end(), {"-d", trackerDir.Path(), "-w", "/whitelist"});
  else
    trackerArgs.insert(trackerArgs.end(), {"-w", whitelist});
  ASSERT_TRUE(tracker.Start(trackerArgs, work.Join("opentracker.log"), trackerDir.Path()));
  const std::string scrape = "/scrape?info_hash=" + UrlEncode(response.infoHash.data(), 20);
  ASSERT_TRUE(WaitFor(
      [&] { return TestSupport::LoopbackHttpGet(trackerPort, scrape).find("files") != std::string::npos; }, 60));
  WireTest::BackgroundProgram aria;
  // Where the child keeps the files, as host paths.
  auto final = [&](size_t i) { return root.Join("dl/Game/" + kFiles[i].first); };
  std::mt19937 random(20261219);
  int kept = 0;  // pieces verified before the last end
  bool checkedResume = false;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    // One file per run, because the child appends and an older run's lines would mix with the new
    // ones.
    const std::string reportPath = work.Join("report-" + std::to_string(run));
    ASSERT_TRUE(StartSeed(aria, source.Path(), torrent, work.Join("aria2c.log")));
    const bool stopCleanly = run == 2;
    // 1 to 8 pieces beyond what is kept: with 20 kept, 21 to 28. The cap of pieces - 1 keeps the
    // target below a full download.
    const int target = std::min(pieces - 1, kept + 1 + static_cast<int>(random() % 8));
    const int result = Spawn(root.Path(), torrent, reportPath, stopCleanly ? "stop" : "kill", target, tmp.Path());
    const ChildReport r = ReadReport(reportPath);
    ASSERT_GE(r.startHad, 0) << "result " << result;
    EXPECT_GE(r.startHad, kept) << "a verified piece was lost";
    if (run == 3) {
      EXPECT_TRUE(r.resumed) << "the resume data after a clean stop was not used";
      checkedResume = true;
    }
    if (stopCleanly) {
      EXPECT_EQ(result, 0);
    } else {
      EXPECT_TRUE(result == -SIGKILL || result == 0) << result;
    }
    // A run that reports no new piece leaves lastHad at 0, and the floor must not drop because of
    // it.
    kept = std::max(kept, r.lastHad);
    // A final name holds only the whole file.
    for (size_t i = 0; i < kFiles.size(); ++i) {
      if (fs::exists(final(i))) {
        // Comparing inside EXPECT_TRUE keeps megabytes of binary data out of a failure message.
        // The seed 10 + i must match the one used to write the source files.
        EXPECT_TRUE(TestSupport::ReadHostFile(final(i)) == Bytes(kFiles[i].second, 10 + i));
      }
    }
  }
  EXPECT_TRUE(checkedResume);
  const std::string lastReport = work.Join("report-last");
  ASSERT_TRUE(StartSeed(aria, source.Path(), torrent, work.Join("aria2c.log")));
  // The target plays no part in "finish" mode; pieces + 1 is a count that cannot be reached.
  ASSERT_EQ(Spawn(root.Path(), torrent, lastReport, "finish", pieces + 1, tmp.Path()), 0);
  EXPECT_GE(ReadReport(lastReport).startHad, kept);
  for (size_t i = 0; i < kFiles.size(); ++i) {
    SCOPED_TRACE(kFiles[i].first);
    ASSERT_TRUE(fs::exists(final(i)));
    EXPECT_TRUE(TestSupport::ReadHostFile(final(i)) == Bytes(kFiles[i].second, 10 + i));
    EXPECT_FALSE(fs::exists(final(i) + ".part"));
  }
}
