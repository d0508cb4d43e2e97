// Whole downloads against aria2c through an opentracker, both started by the
// test on 127.0.0.1, with the downloader's own tracker client: aria2c seeds and the engine object downloads, and the
// engine object seeds while aria2c downloads; single and several files,
// "ignore root", and a metainfo whose info dictionary holds an extra key
// ("private"), so the info hash must be the digest of the bytes as they stand.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "PeerWire/Tests/BackgroundProgram.h"
#include "TestSupport/LoopbackHttp.h"
#include "TestSupport/Tools.h"
#include "Tests/Programs.h"
#include "TextUtilities.h"
#include "btsession/Bandwidth.h"
#include "btsession/Tests/SessionFixture.h"

namespace {

using namespace SessionTest;

bool WaitFor(const std::function<bool()>& done, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::vector<std::string> Aria2Common(uint16_t listenPort) {
  return {"aria2c",
          "--enable-dht=false",
          "--enable-dht6=false",
          "--bt-enable-lpd=false",
          "--enable-peer-exchange=false",
          "--bt-external-ip=127.0.0.1",
          "--listen-port=" + std::to_string(listenPort),
          "--console-log-level=notice",
          "--summary-interval=0",
          "--file-allocation=none",
          "--check-certificate=false"};
}

std::string Bytes(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 7;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

struct Case {
  const char* name;
  bool weSeed;      // else aria2c seeds
  bool single;      // one file
  bool ignoreRoot;  // files straight into the folder
  bool extraKey;    // "private" in the info dictionary
};

class BtSessionAria2Threads : public SessionFixture, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    for (const char* tool : {"aria2c", "mktorrent", "opentracker"})
      if (!TestSupport::HasTool(tool)) GTEST_SKIP() << tool << " is not installed";
    SessionFixture::SetUp();
    trackerPort = FreePort();
    // The downloader's own tracker client and HTTP direct downloader.
    SetEngineComponentFactory(EngineComponentFactory());
    // The process's block learns from every download: a seed that uploaded
    // more than it downloaded is capped to a tenth of its best upload rate.
    BandwidthStats::Instance().ResetForTesting();
    ThresholdProbe::Instance().ResetForTesting();
  }

  std::string Log(const std::string& name) const {
    try {
      return TestSupport::ReadHostFile(work.Join(name));
    } catch (...) {
      return "";
    }
  }

  std::string Describe() {
    Corvane::ScopedLock hold(session->StepLock());
    const DownloadStatus& st = session->GetStatus();
    std::string text = "state " + std::to_string(st.state) + " rateState " + std::to_string(session->GetRateState()) +
                       " uploadCap " + std::to_string(st.uploadCap) + " downCap " + std::to_string(st.downloadCap) +
                       " up " + std::to_string(session->GetMeasure(1)->GetTotal()) + " conns " +
                       std::to_string(st.connections.size()) + " listen " + std::to_string(session->GetListenPort()) +
                       "\n" + st.glueText + "\n";
    for (uint32_t n : st.Notices()) text += "notice " + std::to_string(n) + "\n";
    return text;
  }

  std::string SessionLines() {
    std::lock_guard<std::mutex> hold(statusLock);
    std::string text;
    for (const std::string& l : sessionLog) text += l + "\n";
    return text;
  }

  TestSupport::TempDir work;
  uint16_t trackerPort = 0;
};

TEST_P(BtSessionAria2Threads, WholeDownloadByteIdentical) {
  const Case& c = GetParam();
  // The content, where aria2c finds or puts it.
  TestSupport::TempDir source;
  std::vector<std::pair<std::string, std::string>> files;  // relative path below the content's name, bytes
  if (c.single) {
    files = {{"", Bytes(700000, 5)}};
    TestSupport::WriteHostFile(source.Join("Game.bin"), files[0].second);
  } else {
    files = {{"a.bin", Bytes(300000, 1)}, {"sub/b.bin", Bytes(600000, 2)}, {"c.txt", Bytes(5000, 3)}};
    for (const auto& [path, bytes] : files) TestSupport::WriteHostFile(source.Join("Game/" + path), bytes);
  }
  const std::string torrent = work.Join("game.torrent");
  std::vector<std::string> make = {
      "mktorrent", "-a", "http://127.0.0.1:" + std::to_string(trackerPort) + "/announce", "-l", "15", "-o", torrent};
  if (c.extraKey) make.push_back("-p");
  make.push_back(source.Join(c.single ? "Game.bin" : "Game"));
  const ProgramResult made = RunProgram(make);
  ASSERT_EQ(made.exitCode, 0) << made.output;
  const std::string bytes = TestSupport::ReadHostFile(torrent);
  ResponseInfo response;
  ASSERT_TRUE(ParseResponse(bytes.data(), bytes.size(), &response));
  response.ignoreRoot = c.ignoreRoot;
  if (c.extraKey) {
    ASSERT_NE(bytes.find("7:privatei1e"), std::string::npos);
  }

  // Where this side keeps the download.
  auto ours = [&](const std::string& relative) {
    if (c.single) return std::string("C:\\dl\\Game.bin");
    std::string path = c.ignoreRoot ? "C:\\dl\\" : "C:\\dl\\Game\\";
    for (char ch : relative) path += ch == '/' ? '\\' : ch;
    return path;
  };
  config.downloadFolder = c.single ? "C:\\dl\\Game.bin" : "C:\\dl";
  if (c.weSeed)
    for (const auto& [path, data] : files) TestSupport::WriteHostFile(Host(ours(path)), data);

  // The tracker knows only this download; as root it locks itself into its
  // folder and drops to nobody, so the folder must be readable to all.
  TestSupport::TempDir trackerDir;
  chmod(trackerDir.Path().c_str(), 0755);
  const std::string whitelist = trackerDir.WriteFile("whitelist", HexText(response.infoHash.data(), 20) + "\n");
  chmod(whitelist.c_str(), 0644);
  WireTest::BackgroundProgram tracker;
  std::vector<std::string> trackerArgs = {
      "opentracker", "-i", "127.0.0.1", "-p", std::to_string(trackerPort), "-P", std::to_string(trackerPort)};
  if (geteuid() == 0)
    trackerArgs.insert(trackerArgs.end(), {"-d", trackerDir.Path(), "-w", "/whitelist"});
  else
    trackerArgs.insert(trackerArgs.end(), {"-w", whitelist});
  ASSERT_TRUE(tracker.Start(trackerArgs, work.Join("opentracker.log"), trackerDir.Path()));
  const std::string scrape = "/scrape?info_hash=" + UrlEncode(response.infoHash.data(), 20);
  ASSERT_TRUE(WaitFor(
      [&] { return TestSupport::LoopbackHttpGet(trackerPort, scrape).find("files") != std::string::npos; }, 60));

  WireTest::BackgroundProgram aria;
  TestSupport::TempDir out;
  if (!c.weSeed) {
    std::vector<std::string> args = Aria2Common(FreePort());
    args.insert(args.end(), {"-V", "--seed-ratio=0.0", "--dir=" + source.Path(), torrent});
    ASSERT_TRUE(aria.Start(args, work.Join("aria2c.log")));
    // Known to the tracker as a seed before this side asks.
    ASSERT_TRUE(WaitFor(
        [&] { return TestSupport::LoopbackHttpGet(trackerPort, scrape).find("8:completei1e") != std::string::npos; },
        120))
        << Log("aria2c.log");
  }

  Make();
  session->SetEnvironment(&EngineEnvironment::Default());
  ASSERT_EQ(Init(response), BtSession::kReady) << session->GetErrorCode();
  EXPECT_EQ(session->GetConfig().upnpMode, 0u);
  EXPECT_TRUE(session->GetConfig().localDiscoveryOff);
  uint32_t runResult = 0;
  std::thread runner([&] { runResult = session->Run(); });
  struct JoinFirst {
    std::thread& t;
    std::atomic<uint8_t>& stop;
    ~JoinFirst() {
      stop = 1;
      if (t.joinable()) t.join();
    }
  } joinFirst{runner, stop};

  if (c.weSeed) {
    // This side's first announce has reached the tracker: aria2c's first
    // answer names it.
    ASSERT_TRUE(WaitFor(
        [&] { return TestSupport::LoopbackHttpGet(trackerPort, scrape).find("8:completei1e") != std::string::npos; },
        120))
        << SessionLines();
    std::vector<std::string> args = Aria2Common(FreePort());
    args.insert(args.end(), {"--seed-time=0", "--dir=" + out.Path(), torrent});
    ASSERT_TRUE(aria.Start(args, work.Join("aria2c.log")));
    int code = -1;
    ASSERT_TRUE(WaitFor([&] { return aria.Exited(&code); }, 300)) << Log("aria2c.log") << SessionLines() << Describe();
    EXPECT_EQ(code, 0) << Log("aria2c.log");
  } else {
    ASSERT_TRUE(WaitFor(
        [&] {
          std::lock_guard<std::mutex> hold(statusLock);
          return lastState == DownloadStatus::kComplete;
        },
        300))
        << Log("aria2c.log");
  }
  stop = 1;
  runner.join();
  EXPECT_EQ(runResult, BtSession::kStoppedComplete);
  EXPECT_EQ(session->GetStatus().state, DownloadStatus::kComplete);
  if (!c.weSeed) {
    EXPECT_EQ(session->GetMeasure(2)->GetTotal(), static_cast<int64_t>(session->GetStatus().totalLength));
  } else {
    EXPECT_GE(session->GetMeasure(1)->GetTotal(), static_cast<int64_t>(session->GetStatus().totalLength));
  }
  session->Shutdown();

  for (const auto& [path, data] : files) {
    SCOPED_TRACE(path);
    if (c.weSeed) {
      const std::string got = TestSupport::ReadHostFile(out.Join(c.single ? "Game.bin" : "Game/" + path));
      EXPECT_TRUE(got == data);
    } else {
      EXPECT_TRUE(TestSupport::ReadHostFile(Host(ours(path))) == data);
      EXPECT_FALSE(std::filesystem::exists(Host(ours(path)) + ".part"));
    }
  }
}

const Case kCases[] = {
    {"Aria2SeedsSeveralFiles", false, false, false, false},
    {"Aria2SeedsWithAnExtraInfoKey", false, false, false, true},
    {"Aria2SeedsOneFile", false, true, false, false},
    {"WeSeedSeveralFilesIgnoringTheRoot", true, false, true, false},
    {"WeSeedOneFile", true, true, false, false},
    {"WeSeedWithAnExtraInfoKey", true, false, false, true},
};

INSTANTIATE_TEST_SUITE_P(Peers, BtSessionAria2Threads, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
