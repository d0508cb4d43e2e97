// Streaming end to end: a TQX archive laid out on loopback servers, read
// through the archive API while the background download threads fetch it.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Corvane/Sys/ErrorContext.h"
#include "Corvane/Sys/File.h"
#include "Download/RangeDownload.h"
#include "Layer/FileStack_Streaming.h"
#include "Manifest/ServerChoice.h"
#include "Platform/Config.h"
#include "Streaming/Control/StreamingControl.h"
#include "Streaming/Http/HttpClient.h"
#include "Tessel/GrFile.h"
#include "Tessel/IO/IOUnit.h"
#include "TestSupport/HttpServer/HttpServer.h"
#include "TestSupport/RefusingPort.h"
#include "TestSupport/StreamingLayout/StreamingLayout.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/Tqx/TqxBuilder.h"
#include "Transport/BackgroundDownloads.h"

extern char** environ;

using namespace Corvane;
using namespace Corvane::Streaming;
namespace Control = Corvane::Streaming;
using TestSupport::HttpFault;
using TestSupport::HttpServer;
namespace Layout = TestSupport::StreamingLayout;
namespace Tqx = TestSupport::Tqx;

namespace {

constexpr int32_t kMd5Size = 16384;
constexpr int32_t kSplitSize = kMd5Size * 64;  // 1 MiB parts

// Random files, some compressed; deterministic so a second process can
// rebuild the expected contents.
std::vector<Tqx::BuildFile> MakeFiles() {
  std::mt19937 rng(1234);
  std::vector<Tqx::BuildFile> files;
  size_t total = 0;
  for (int i = 0; total < (10u << 20); ++i) {
    Tqx::BuildFile f;
    f.name = "data\\file" + std::to_string(i) + ".bin";
    const size_t size = i % 7 == 0 ? 1 + rng() % 100 : 20000 + rng() % 700000;
    f.data.resize(size);
    for (char& c : f.data) c = static_cast<char>(rng());
    f.compress = i % 3 == 0;
    total += size;
    files.push_back(std::move(f));
  }
  return files;
}

std::string ManifestText(const std::vector<std::string>& servers, int64_t size, const std::string& extra = {}) {
  std::string text;
  for (size_t i = 0; i < servers.size(); ++i) {
    text += "server=s" + std::to_string(i) + "\nlocation=" + servers[i] + "/\ncandeactivate=1\nmaxretry=2\n";
  }
  text += "serverpath=p\npath=files/\n";
  text += "transport=t\nmd5size=" + std::to_string(kMd5Size) + "\nsplitsize=" + std::to_string(kSplitSize) + "\n";
  text += "file=Data\\Game.tqx\nname=Data\\Game.tqx\nsize=" + std::to_string(size) + "\npath=p\ntransportitem=t\n";
  return text + extra;
}

// Bytes a server sent for ranged requests of the path prefix (from its log).
int64_t ServedBytes(const HttpServer& server) {
  int64_t total = 0;
  for (const auto& r : server.Log()) {
    auto range = r.Header("Range");
    if (!range) continue;
    long long a = 0, b = 0;
    if (std::sscanf(range->c_str(), "bytes=%lld-%lld", &a, &b) == 2) total += b - a + 1;
  }
  return total;
}

void QuickTransport(uint32_t timeoutMs = 2000) {
  TransportSettings t;
  t.timeoutMs = timeoutMs;
  t.maxTimeoutMs = timeoutMs * 2;
  t.retrySleepMs = 1;
  SetTransportSettings(t);
  BackgroundSettings b;
  b.backoffBaseMs = 5;
  b.backoffMaxMs = 40;
  b.idleWaitMs = 20;
  SetBackgroundSettings(b);
}

bool ReadArchiveFile(uint32_t archive, const Tqx::BuildFile& f, std::string* got) {
  GrFileHandle h = nullptr;
  if (!GrFileOpenFileEx(archive, f.name.c_str(), nullptr, 0, &h)) return false;
  got->assign(f.data.size() + 1, '\0');
  uint32_t read = 0;
  const bool ok = GrFileReadFile(h, got->data(), static_cast<uint32_t>(got->size()), &read);
  GrFileCloseFile(h);
  got->resize(read);
  return ok;
}

// Reads every file with 8 threads; returns the number that matched.
int ReadAllFiles(const std::vector<Tqx::BuildFile>& files, std::string* firstFailure) {
  uint32_t archive = 0;
  if (!GrFileOpenArchive("C:\\game\\Data\\Game.tqx", 0, 0, &archive)) {
    *firstFailure = "open archive, error " + std::to_string(GrFileGetLastError());
    return 0;
  }
  std::atomic<int> matched{0};
  std::atomic<size_t> next{0};
  std::mutex failLock;
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < files.size();) {
        std::string got;
        if (ReadArchiveFile(archive, files[i], &got) && got == files[i].data) {
          matched.fetch_add(1);
        } else {
          std::lock_guard<std::mutex> hold(failLock);
          if (firstFailure->empty()) *firstFailure = files[i].name;
        }
      }
    });
  }
  for (auto& r : readers) r.join();
  GrFileCloseArchive(archive);
  return matched.load();
}

std::string SelfPath() {
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

int RunChild(const std::string& filter, const std::map<std::string, std::string>& env) {
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) envText.emplace_back(*e);
  for (auto& [k, v] : env) envText.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string self = SelfPath();
  std::string arg = "--gtest_filter=" + filter;
  char* argv[] = {self.data(), arg.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class StreamingEndToEndThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    URL::SetUseSystemProxy(false);
    QuickTransport();
  }
  void TearDown() override {
    Control::Shutdown();
    SetTransportSettings({});
    SetBackgroundSettings({});
    SetServerChoiceSources({});
  }
};

bool ReadStreamed(const char* path, int64_t offset, uint32_t length, std::string* out, uint32_t* count = nullptr);

TEST_F(StreamingEndToEndThreads, ArchiveFromTwoServersReadByEightThreads) {
  const std::vector<Tqx::BuildFile> files = MakeFiles();
  const std::string archive = Tqx::BuildArchive(files);
  TestSupport::ScopedDataRoot root;
  HttpServer good;
  HttpServer failing;  // holds nothing: every request is a 404
  Layout::Serve(good, "/files/Data/Game.tqx", archive, kMd5Size, kSplitSize);
  TestSupport::WriteHostFile(root.Host("game/Installer.mfil"),
                             ManifestText({failing.Url(""), good.Url("")}, static_cast<int64_t>(archive.size())));
  File::CreateDirectoryPlain("C:\\game\\Data", true);
  char before[260];
  ASSERT_TRUE(File::GetWorkingDirectory(before, sizeof before));

  ASSERT_TRUE(InitializeStreaming("C:\\game\\Installer.mfil", nullptr, nullptr, nullptr, false));
  char after[260];
  ASSERT_TRUE(File::GetWorkingDirectory(after, sizeof after));
  EXPECT_STREQ(before, after);
  EXPECT_TRUE(Control::IsInitialized());

  // The first read goes to the failing server (the draw picks the first
  // one listed): it fails, and the server goes out of service.
  SetServerChoiceSources({nullptr, [] { return 0u; }});
  std::string header;
  EXPECT_FALSE(ReadStreamed("C:\\game\\Data\\Game.tqx", 0, 512, &header));
  EXPECT_EQ(failing.RequestCount(), 2u);  // its maxretry attempts
  std::string failure;
  EXPECT_EQ(ReadAllFiles(files, &failure), static_cast<int>(files.size())) << failure;
  // Every block once: what the good server sent stays within 5% of the layout.
  const int64_t layoutSize = Layout::StoredSize(static_cast<int64_t>(archive.size()), kMd5Size);
  EXPECT_LE(ServedBytes(good), layoutSize * 105 / 100);
  // Out of service, it was never asked again.
  EXPECT_EQ(failing.RequestCount(), 2u);
  Control::Shutdown();
  EXPECT_FALSE(Control::IsInitialized());

  // A second process finds the blocks stored and fetches nothing.
  const uint64_t requests = good.RequestCount() + failing.RequestCount();
  const int code =
      RunChild("StreamingEndToEndThreads.SecondProcessChild",
               {{"CORVANE_STREAM_CHILD_ROOT", root.HostRoot()}, {"CORVANE_STREAM_CHILD_SERVER", good.Url("")}});
  EXPECT_EQ(code, 0);
  EXPECT_EQ(good.RequestCount() + failing.RequestCount(), requests);
}

// Run only as the second process of the test above.
TEST_F(StreamingEndToEndThreads, SecondProcessChild) {
  const char* rootPath = std::getenv("CORVANE_STREAM_CHILD_ROOT");
  const char* server = std::getenv("CORVANE_STREAM_CHILD_SERVER");
  if (!rootPath || !server) GTEST_SKIP() << "second process of ArchiveFromTwoServersReadByEightThreads";
  Platform::Config::SetDataRoot(rootPath);
  const std::vector<Tqx::BuildFile> files = MakeFiles();
  ASSERT_TRUE(InitializeStreaming("C:\\game\\Installer.mfil", nullptr, nullptr, nullptr, false));
  std::string failure;
  EXPECT_EQ(ReadAllFiles(files, &failure), static_cast<int>(files.size())) << failure;
  EXPECT_EQ(Control::FetchedBytes(), 0u);
}

// A positional read of a streamed file; count receives what the read reported.
bool ReadStreamed(const char* path, int64_t offset, uint32_t length, std::string* out, uint32_t* count) {
  FileHandle* h = nullptr;
  if (!File::Open(path, kFileRead | kFileShareRead, &h)) return false;
  out->assign(length, '\0');
  uint32_t n = length;
  const bool ok = File::ReadAt(h, out->data(), offset, &n);
  if (count) *count = n;
  out->resize(ok ? n : 0);
  File::Close(h);
  return ok;
}

// The blocks (of the layout's MD5 size) that the ranged requests of a part
// asked for, each as many times as asked.
std::map<int64_t, int> BlocksAsked(const HttpServer& server, const std::string& target) {
  std::map<int64_t, int> blocks;
  const int64_t stored = kMd5Size + 32;
  for (const auto& r : server.LogFor(target)) {
    auto range = r.Header("Range");
    long long a = 0, b = 0;
    if (!range || std::sscanf(range->c_str(), "bytes=%lld-%lld", &a, &b) != 2) continue;
    for (int64_t k = a / stored; k <= b / stored; ++k) ++blocks[k];
  }
  return blocks;
}

// A transport with split size 0 keeps its files unsplit at the address
// itself; one whose split size is no whole number of blocks fails its own
// files only.
TEST_F(StreamingEndToEndThreads, UnsplitTransportLoadsAndStreams) {
  const std::string game = Layout::Data(300000, 11);
  const std::string whole = Layout::Data(200000, 12);
  const std::string broken = Layout::Data(5000, 13);
  TestSupport::ScopedDataRoot root;
  HttpServer server;
  Layout::Serve(server, "/files/Data/Game.tqx", game, kMd5Size, kSplitSize);
  Layout::Serve(server, "/files/Data/Whole.bin", whole, kMd5Size, 0);
  Layout::Serve(server, "/files/Data/Broken.bin", broken, 1000, 0);
  const std::string extra = "transport=unsplit\nmd5size=" + std::to_string(kMd5Size) +
                            "\nsplitsize=0\n"
                            "transport=odd\nmd5size=1000\nsplitsize=1500\n"
                            "file=Data\\Whole.bin\nname=Data\\Whole.bin\nsize=" +
                            std::to_string(whole.size()) +
                            "\npath=p\ntransportitem=unsplit\n"
                            "file=Data\\Broken.bin\nname=Data\\Broken.bin\nsize=" +
                            std::to_string(broken.size()) + "\npath=p\ntransportitem=odd\n";
  TestSupport::WriteHostFile(root.Host("game/Installer.mfil"),
                             ManifestText({server.Url("")}, static_cast<int64_t>(game.size()), extra));
  File::CreateDirectoryPlain("C:\\game\\Data", true);
  ASSERT_TRUE(InitializeStreaming("C:\\game\\Installer.mfil", nullptr, nullptr, nullptr, false));

  std::string got;
  ASSERT_TRUE(ReadStreamed("C:\\game\\Data\\Game.tqx", 0, static_cast<uint32_t>(game.size()), &got));
  EXPECT_TRUE(got == game);
  // The unsplit file: ranged requests of the address itself, every block once.
  ASSERT_TRUE(ReadStreamed("C:\\game\\Data\\Whole.bin", 70000, 50000, &got));
  EXPECT_TRUE(got == whole.substr(70000, 50000));
  ASSERT_TRUE(ReadStreamed("C:\\game\\Data\\Whole.bin", 0, static_cast<uint32_t>(whole.size()), &got));
  EXPECT_TRUE(got == whole);
  EXPECT_TRUE(server.LogFor("/files/Data/Whole.bin.0").empty());
  const std::map<int64_t, int> blocks = BlocksAsked(server, "/files/Data/Whole.bin");
  EXPECT_EQ(blocks.size(), (whole.size() + kMd5Size - 1) / kMd5Size);
  for (const auto& [block, times] : blocks) EXPECT_EQ(times, 1) << "block " << block;
  // The file whose transport cannot be unpacked fails without a request.
  ErrorContext::SetChain(nullptr);
  uint32_t count = 1;
  EXPECT_FALSE(ReadStreamed("C:\\game\\Data\\Broken.bin", 0, 100, &got, &count));
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(server.LogFor("/files/Data/Broken.bin").empty());
  EXPECT_TRUE(server.LogFor("/files/Data/Broken.bin.0").empty());
}

// A 206 that runs past the range asked for: one request per range, the
// right bytes.
TEST_F(StreamingEndToEndThreads, LongerRangeAnswersReadOnce) {
  const std::string data = Layout::Data(400000, 21);
  TestSupport::ScopedDataRoot root;
  HttpServer server;
  Layout::Serve(server, "/files/Data/Game.tqx", data, kMd5Size, kSplitSize);
  server.AddFault("/files/Data/Game.tqx.0", HttpFault::LongerRange(3 * (kMd5Size + 32)));
  TestSupport::WriteHostFile(root.Host("game/Installer.mfil"),
                             ManifestText({server.Url("")}, static_cast<int64_t>(data.size())));
  File::CreateDirectoryPlain("C:\\game\\Data", true);
  ASSERT_TRUE(InitializeStreaming("C:\\game\\Installer.mfil", nullptr, nullptr, nullptr, false));
  std::string got;
  for (auto [offset, length] :
       std::vector<std::pair<int64_t, uint32_t>>{{20000, 50000}, {390000, 10000}, {0, 400000}}) {
    ASSERT_TRUE(ReadStreamed("C:\\game\\Data\\Game.tqx", offset, length, &got)) << offset;
    EXPECT_TRUE(got == data.substr(static_cast<size_t>(offset), length)) << offset;
  }
  std::set<std::string> ranges;
  for (const auto& r : server.Log()) EXPECT_TRUE(ranges.insert(r.Header("Range").value_or("")).second);
  const std::map<int64_t, int> blocks = BlocksAsked(server, "/files/Data/Game.tqx.0");
  EXPECT_EQ(blocks.size(), (data.size() + kMd5Size - 1) / kMd5Size);
  for (const auto& [block, times] : blocks) EXPECT_EQ(times, 1) << "block " << block;
}

// A read whose server fails fails itself (count 0); the server goes out of
// service and the next read of the range comes from the other one.
TEST_F(StreamingEndToEndThreads, FailedReadFailsAndTheNextGoesElsewhere) {
  const std::string data = Layout::Data(200000, 31);
  TestSupport::ScopedDataRoot root;
  HttpServer failing;  // holds nothing: every request is a 404
  HttpServer good;
  Layout::Serve(good, "/files/Data/Game.tqx", data, kMd5Size, kSplitSize);
  TestSupport::WriteHostFile(root.Host("game/Installer.mfil"),
                             ManifestText({failing.Url(""), good.Url("")}, static_cast<int64_t>(data.size())));
  File::CreateDirectoryPlain("C:\\game\\Data", true);
  SetServerChoiceSources({nullptr, [] { return 0u; }});  // the first server listed while it serves
  ASSERT_TRUE(InitializeStreaming("C:\\game\\Installer.mfil", nullptr, nullptr, nullptr, false));

  std::string got;
  uint32_t count = 1;
  EXPECT_FALSE(ReadStreamed("C:\\game\\Data\\Game.tqx", 20000, 1000, &got, &count));
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(failing.RequestCount(), 2u);  // its maxretry attempts, nothing more
  EXPECT_EQ(good.RequestCount(), 0u);     // this read was not handed to the other server
  std::string servers;
  Control::DescribePendingFiles(servers);
  EXPECT_NE(servers.find(",s0,1,0"), std::string::npos) << servers;

  ASSERT_TRUE(ReadStreamed("C:\\game\\Data\\Game.tqx", 20000, 1000, &got, &count));
  EXPECT_EQ(count, 1000u);
  EXPECT_TRUE(got == data.substr(20000, 1000));
  ASSERT_TRUE(ReadStreamed("C:\\game\\Data\\Game.tqx", 0, static_cast<uint32_t>(data.size()), &got));
  EXPECT_TRUE(got == data);
  EXPECT_EQ(failing.RequestCount(), 2u);
  const std::map<int64_t, int> blocks = BlocksAsked(good, "/files/Data/Game.tqx.0");
  EXPECT_EQ(blocks.size(), (data.size() + kMd5Size - 1) / kMd5Size);
  for (const auto& [block, times] : blocks) EXPECT_EQ(times, 1) << "block " << block;
}

// --- Faults ---------------------------------------------------------------------------------------

struct FaultCase {
  const char* name;
  HttpFault fault;
  uint64_t onRequest;  // 0: every request
  bool readSucceeds;   // the first read
  bool serverDown = false;
};
// Test logs show the case by its name, not as bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class StreamingFaultsThreads : public ::testing::TestWithParam<FaultCase> {
 protected:
  void SetUp() override {
    URL::SetUseSystemProxy(false);
    // Long enough that a busy machine never times a healthy transfer out;
    // the stall below lasts until the server goes.
    QuickTransport(2000);
  }
  void TearDown() override {
    Control::Shutdown();
    SetTransportSettings({});
    SetBackgroundSettings({});
  }
};

TEST_P(StreamingFaultsThreads, NothingWrongStoredNothingHangs) {
  const FaultCase& c = GetParam();
  const std::string data = Layout::Data(200000, 99);
  TestSupport::ScopedDataRoot root;
  auto server = std::make_unique<HttpServer>();
  Layout::Serve(*server, "/files/Data/Game.tqx", data, kMd5Size, kSplitSize);
  std::string location = server->Url("");
  TestSupport::RefusingPort refusing;
  if (c.serverDown) {
    // A port held refusing: one merely closed could be taken by a test
    // running beside this one.
    ASSERT_NE(refusing.Port(), 0);
    location = refusing.Url("");
    server.reset();
  } else {
    server->AddFault("/files/Data/Game.tqx.0", c.fault, c.onRequest);
  }
  TestSupport::WriteHostFile(root.Host("game/Installer.mfil"),
                             ManifestText({location}, static_cast<int64_t>(data.size())));
  File::CreateDirectoryPlain("C:\\game\\Data", true);
  ASSERT_TRUE(InitializeStreaming("C:\\game\\Installer.mfil", nullptr, nullptr, nullptr, false));

  const auto start = std::chrono::steady_clock::now();
  std::string got;
  const bool ok = ReadStreamed("C:\\game\\Data\\Game.tqx", 20000, 50000, &got);
  EXPECT_EQ(ok, c.readSucceeds) << c.name;
  if (ok) {
    EXPECT_EQ(got, data.substr(20000, 50000)) << c.name;
  }
  if (!c.readSucceeds) {
    // The server is out of service now: a second read fails without asking
    // it again (and so without waiting for it).
    const uint64_t asked = server ? server->RequestCount() : 0;
    EXPECT_FALSE(ReadStreamed("C:\\game\\Data\\Game.tqx", 100000, 1000, &got));
    if (server) {
      EXPECT_EQ(server->RequestCount(), asked) << c.name;
    }
  }
  // Nothing waits for ever: a generous bound, far beyond the time-outs.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120)) << c.name;
  // A failing reader is not retried by the threads: the attempts (two) of
  // the fetches both threads may have started before the server went out
  // of service.
  if (server && !c.readSucceeds) {
    EXPECT_LE(server->RequestCount(), 4u) << c.name;
  }
  Control::Shutdown();

  // Everything stored is right: a clean server fills the rest, and the
  // whole file reads back as it is.
  HttpServer clean;
  Layout::Serve(clean, "/files/Data/Game.tqx", data, kMd5Size, kSplitSize);
  TestSupport::WriteHostFile(root.Host("game/Installer.mfil"),
                             ManifestText({clean.Url("")}, static_cast<int64_t>(data.size())));
  ASSERT_TRUE(InitializeStreaming("C:\\game\\Installer.mfil", nullptr, nullptr, nullptr, false));
  ASSERT_TRUE(ReadStreamed("C:\\game\\Data\\Game.tqx", 0, static_cast<uint32_t>(data.size()), &got)) << c.name;
  EXPECT_TRUE(got == data) << c.name;
}

HttpFault StallUntilReleased() { return HttpFault::StallAfter(1000); }

INSTANTIATE_TEST_SUITE_P(Table, StreamingFaultsThreads,
                         ::testing::Values(FaultCase{"404", HttpFault::Status(404), 0, false},
                                           FaultCase{"404 once", HttpFault::Status(404), 1, true},
                                           FaultCase{"wrong MD5", HttpFault::CorruptAt(5), 0, false},
                                           FaultCase{"wrong MD5 once", HttpFault::CorruptAt(5), 1, true},
                                           FaultCase{"truncated body", HttpFault::TruncateAfter(3000), 0, false},
                                           FaultCase{"truncated once", HttpFault::TruncateAfter(3000), 1, true},
                                           FaultCase{"slow server", HttpFault::DelayBeforeHeaders(100), 0, true},
                                           FaultCase{"stalled past the time-out once", StallUntilReleased(), 1, true},
                                           FaultCase{"dropped connection", HttpFault::ResetWithoutAnswer(), 0, false},
                                           FaultCase{"dropped connection once", HttpFault::CloseWithoutAnswer(), 1,
                                                     true},
                                           FaultCase{"reset mid-body once", HttpFault::ResetAfter(2000), 1, true},
                                           FaultCase{"server down", HttpFault{}, 0, false, true},
                                           FaultCase{"range ignored", HttpFault::IgnoreRange(), 0, false}),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                           std::string n;
                           for (const char* p = info.param.name; *p; ++p)
                             n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n;
                         });

// Shutdown while a transfer is stalled: it ends at once, the reader fails,
// nothing is stored.
TEST(StreamingShutdownThreads, ShutdownDuringStall) {
  URL::SetUseSystemProxy(false);
  QuickTransport(60000);  // only cancellation can end the stall in time
  const std::string data = Layout::Data(100000, 5);
  TestSupport::ScopedDataRoot root;
  HttpServer server;
  Layout::Serve(server, "/files/Data/Game.tqx", data, kMd5Size, kSplitSize);
  server.AddFault("/files/Data/Game.tqx.0", HttpFault::StallAfter(100), 0);
  TestSupport::WriteHostFile(root.Host("game/Installer.mfil"),
                             ManifestText({server.Url("")}, static_cast<int64_t>(data.size())));
  File::CreateDirectoryPlain("C:\\game\\Data", true);
  ASSERT_TRUE(InitializeStreaming("C:\\game\\Installer.mfil", nullptr, nullptr, nullptr, false));
  std::atomic<int> result{-1};
  std::thread reader([&] {
    std::string got;
    result.store(ReadStreamed("C:\\game\\Data\\Game.tqx", 0, 40000, &got) ? 1 : 0);
  });
  while (server.RequestCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto start = std::chrono::steady_clock::now();
  Control::StopTransfers();
  const auto took = std::chrono::steady_clock::now() - start;
  reader.join();  // its file is closed before storage goes
  Control::Shutdown();
  EXPECT_LT(took, std::chrono::seconds(30));  // half the time-out: only the cancel ends it
  EXPECT_EQ(result.load(), 0);
  server.ReleaseStalls();
  server.ClearFaults();
  ASSERT_TRUE(InitializeStreaming("C:\\game\\Installer.mfil", nullptr, nullptr, nullptr, false));
  std::string got;
  ASSERT_TRUE(ReadStreamed("C:\\game\\Data\\Game.tqx", 0, static_cast<uint32_t>(data.size()), &got));
  EXPECT_TRUE(got == data);
  Control::Shutdown();
  SetTransportSettings({});
  SetBackgroundSettings({});
}

// Shutdown while a server drips the head of its answer (or sends interim
// answers without end): the cancel reaches the request before any header
// arrived, so shutdown does not wait for the time-out.
TEST(StreamingShutdownThreads, ShutdownDuringASlowHead) {
  URL::SetUseSystemProxy(false);
  for (HttpFault fault : {HttpFault::DripHead(500), HttpFault::InterimForever(100)}) {
    QuickTransport(60000);
    const std::string data = Layout::Data(100000, 6);
    TestSupport::ScopedDataRoot root;
    HttpServer server;
    Layout::Serve(server, "/files/Data/Game.tqx", data, kMd5Size, kSplitSize);
    server.AddFault("/files/Data/Game.tqx.0", fault, 0);
    TestSupport::WriteHostFile(root.Host("game/Installer.mfil"),
                               ManifestText({server.Url("")}, static_cast<int64_t>(data.size())));
    File::CreateDirectoryPlain("C:\\game\\Data", true);
    ASSERT_TRUE(InitializeStreaming("C:\\game\\Installer.mfil", nullptr, nullptr, nullptr, false));
    std::atomic<int> result{-1};
    std::thread reader([&] {
      std::string got;
      result.store(ReadStreamed("C:\\game\\Data\\Game.tqx", 0, 40000, &got) ? 1 : 0);
    });
    while (server.RequestCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto start = std::chrono::steady_clock::now();
    Control::StopTransfers();
    reader.join();
    Control::Shutdown();
    const auto took = std::chrono::steady_clock::now() - start;
    std::printf("shutdown during a slow head took %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(took, std::chrono::seconds(30));  // half the time-out: only the cancel ends it
    EXPECT_EQ(result.load(), 0);
  }
  SetTransportSettings({});
  SetBackgroundSettings({});
}

}  // namespace
