// The facade over the real engine object: a download whose file is already
// whole is checked, completes and seeds on; closing it while its thread runs
// ends the thread and the engine object before the item goes.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "Corvane/Sys/Event.h"
#include "Corvane/Sys/Socket.h"
#include "Manager/Tests/ScriptedEngine.h"
#include "Platform/Registry/Registry.h"
#include "QVBitTorrent/FacadeState.h"
#include "QVBitTorrent/QVBitTorrent.h"
#include "Sha1Digest.h"
#include "TestSupport/TempDir.h"
#include "Tests/LogFixture.h"

namespace {

namespace Bt = CQVBitTorrent;
namespace Reg = Platform::Registry;
using ManagerTest::WaitUntil;

constexpr int64_t kPieceLength = 16384;

std::string Content() {
  // 3 * 16384 + 100 = 49252 bytes, so the download has three full pieces and a fourth of only 100
  // bytes.
  std::string data(3 * kPieceLength + 100, '\0');
  // Each byte depends only on its position (0, 17, 33 for the first three), so every call gives
  // the same content to compare with at the end.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + 7) >> 3);
  return data;
}

// Builds the bencoded metainfo by hand: strings carry their length in front, integers stand
// between i and e, and the info keys must be in sorted order. The name's 8 is written out, so it
// has to change along with the name.
std::string Metainfo(const std::string& data) {
  std::string pieces;
  for (size_t at = 0; at < data.size(); at += kPieceLength) {
    // The last piece is hashed over what is left, 100 bytes, and not padded to the full length.
    // Four raw digests of 20 bytes make a pieces string of 80.
    const Sha1Digest d = Sha1Digest::Of(data.data() + at, std::min<size_t>(kPieceLength, data.size() - at));
    pieces.append(reinterpret_cast<const char*>(d.bytes.data()), 20);
  }
  // The tracker address is on the loopback interface, so announces stay on this machine.
  const std::string announce = "http://127.0.0.1:9/announce";
  return "d8:announce" + std::to_string(announce.size()) + ":" + announce + "4:infod6:lengthi" +
         std::to_string(data.size()) + "e4:name8:data.bin12:piece lengthi" + std::to_string(kPieceLength) +
         "e6:pieces" + std::to_string(pieces.size()) + ":" + pieces + "ee";
}

// A port nobody listens on now; taken by someone else meanwhile, the
// download only misses its listener.
uint16_t FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  uint16_t port = 0;
  // The port in the address is still 0, which lets the system choose a free one; getsockname then
  // tells which. If either call fails the answer is 0.
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

struct Ends {
  std::atomic<int> count{0};
  std::atomic<uint32_t> result{0};
};

void OnEnd(DownloadItem*, uint32_t result, void* data) {
  auto* ends = static_cast<Ends*>(data);
  // Stored before the count rises, so a reader who sees the new count also sees its result.
  ends->result.store(result);
  ends->count++;
}

class FacadeEngineThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every name lookup fails at once, so the test does not depend on a name server.
    Corvane::Net::SetResolver([](const std::string&, std::vector<uint32_t>&) { return false; });
    // The facade's state is shared by the whole process, so it is reset before and after each
    // test.
    FacadeState::Instance().Reset();
    SetSessionEngineFactory(nullptr);  // the engine object itself
  }
  void TearDown() override {
    FacadeState::Instance().Reset();
    Corvane::Net::SetResolver({});
  }

  // Gathers the text of all log files for the message of a failed assertion; gtest evaluates the
  // streamed part only on failure.
  std::string DumpLogs() {
    std::string all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(logs_.Dir().Path()))
      if (entry.is_regular_file())
        all += entry.path().string() + ":\n" + TestSupport::ReadHostFile(entry.path().string());
    return all;
  }

  TestSupport::ScopedDataRoot root_;
  ScopedLogFolder logs_;
};

TEST_F(FacadeEngineThreads, AWholeDownloadSeedsOnAndClosesWhileRunning) {
  const std::string data = Content();
  // This is the host's place for the C:\dl\data.bin opened below. The file is whole beforehand, so
  // the download only has to check it.
  TestSupport::WriteHostFile(root_.Host("dl/data.bin"), data);
  TestSupport::WriteHostFile(root_.Host("Installer.tor"), Metainfo(data));
  // Logging on through the current user's "Logging" number (read as decimal).
  const std::string key = "Software\\Corvane Entertainment\\Corvane Downloader";
  ASSERT_EQ(Reg::CreateKey(Reg::Hive::CurrentUser, key), 0u);
  const std::string level = Reg::Utf16Bytes("3");
  ASSERT_EQ(Reg::SetValue(Reg::Hive::CurrentUser, key, "Logging", Reg::kTypeString, level.data(),
                          static_cast<uint32_t>(level.size())),
            0u);
  // The logging value has to be in the registry by now, because the next line expects the log to
  // be enabled already.
  ASSERT_TRUE(Bt::Initialize());
  EXPECT_TRUE(DownloaderLog::Instance().Enabled());
  DownloadItem* item = Bt::OpenDownload("C:\\Installer.tor", "C:\\dl\\data.bin");  // a single file is saved as the path
  ASSERT_NE(item, nullptr);
  // Nothing leaves this machine: no port mapping, no local discovery.
  SessionConfig& config = item->session->config;
  config.upnpMode = 0;
  config.localDiscoveryOff = true;
  config.resolveLocalAddress = false;
  config.listenPort = 0;
  // Equal bounds leave a single port in the range.
  config.minPort = config.maxPort = FreePort();
  Bt::SetIdentity(item, "KTRV", "4711", "enUS");
  const uint8_t on = 1, off = 0;
  ASSERT_TRUE(Bt::SetOption(item, 4, &off));  // no resume data written into the file
  ASSERT_TRUE(Bt::SetOption(item, 0, &off));
  Ends ends;
  // OnEnd writes through this pointer, so ends must outlive the session thread.
  ASSERT_TRUE(Bt::AddDownload(item, nullptr, nullptr, nullptr, OnEnd, &ends));
  Corvane::Event allStopped;
  ASSERT_TRUE(Corvane::Event::Create(allStopped));
  // The false turns off stopping when all completed; otherwise the session would end instead of
  // seeding on.
  ASSERT_TRUE(Bt::SetGlobalSettings(nullptr, nullptr, false, nullptr, &allStopped, nullptr, nullptr, nullptr));
  EXPECT_TRUE(Bt::IsSessionIdle(item));
  ASSERT_TRUE(Bt::StartDownloads());
  CQVDownloadSession* session = item->session;
  // The wait also ends on a failed state, so a failure shows at once with the logs instead of
  // running into the timeout; the second condition then insists on completion.
  ASSERT_TRUE(WaitUntil([&] {
                return session->CopyStatus().state == DownloadStatus::kComplete ||
                       session->CopyStatus().state == DownloadStatus::kFailed;
              }) &&
              session->CopyStatus().state == DownloadStatus::kComplete)
      << session->CopyStatus().state << " " << DumpLogs();
  EXPECT_FALSE(Bt::IsSessionIdle(item));
  EXPECT_FALSE(Bt::SetOption(item, 0, &on));  // a state is published
  Bt::Pause(item, true);
  Bt::Resume(item);
  EXPECT_TRUE(session->IsRunning());  // seeding on

  EXPECT_TRUE(Bt::CloseDownload(item));
  // Read without waiting: CloseDownload returns only after the session thread has ended and given
  // its notice. The result is 2 and not 3, because the download was complete before it was closed.
  EXPECT_EQ(ends.count.load(), 1);
  EXPECT_EQ(ends.result.load(), 2u);
  // Checking, seeding and closing must leave the file's bytes as they were.
  EXPECT_EQ(TestSupport::ReadHostFile(root_.Host("dl/data.bin")), data);
}

}  // namespace
