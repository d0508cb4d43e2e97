// The program's install reports: what the install thread hands to its seam
// reaches the tracker as the downloader's two announces (the test HTTP server
// on 127.0.0.1 stands in for the tracker).

#include <gtest/gtest.h>

#include <string>

#include "ProgramBridge.h"
#include "QVBitTorrent/QVBitTorrent.h"
#include "TestSupport/HttpServer/HttpServer.h"

namespace {

TEST(ProgramBridgeReports, InstallStagesAndMessagesReachTheTracker) {
  TestSupport::HttpServer server;
  server.SetFile("/announce", "d8:intervali1800e5:peers0:e");
  Tracker::SetTrackerUrl(server.Url("/announce").c_str());

  ProgramBridge bridge;
  bridge.PrepareInstallReport("VOZE", "enUS", "12345");
  bridge.ReportInstallStage(0, 0, 0);
  bridge.ReportInstallMessage("pending: 2 files");
  bridge.ReportInstallStage(2, 1, 0);
  Tracker::SetTrackerUrl(nullptr);

  const std::string fixed = "/announce?info_hash=ZGMHXOMJHZGQSBBBTKXB&peer_id=" + Tracker::GetPeerId() +
                            "&key=" + Tracker::GetPeerKey() + "&port=3724&uploaded=0";
  const std::string started = fixed + "&downloaded=0&left=1&event=started&stats=app=VOZE,ver=12345,lang=enUS";
  const std::string stopped = fixed + "&downloaded=1&left=0&event=stopped";
  const std::vector<TestSupport::HttpLoggedRequest> log = server.Log();
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[0].target, started + ",stg=0,sta=0");
  EXPECT_EQ(log[1].target, stopped);
  EXPECT_EQ(log[2].target, started + ",msg=pending:%202%20files");
  EXPECT_EQ(log[3].target, stopped);
  EXPECT_EQ(log[4].target, started + ",stg=2,sta=1");
  EXPECT_EQ(log[5].target, stopped);
}

TEST(ProgramBridgeReports, AnUnknownLocaleSendsNothing) {
  TestSupport::HttpServer server;
  Tracker::SetTrackerUrl(nullptr);
  ProgramBridge bridge;
  bridge.PrepareInstallReport("VOZE", "ptBR", "12345");
  bridge.ReportInstallStage(0, 0, 0);
  EXPECT_FALSE(Tracker::GetTrackerUrl().has_value());
  EXPECT_EQ(server.RequestCount(), 0u);
}

}  // namespace
