// The statistics report of a download: its text for chosen figures, when it
// is sent, where it goes and that it leaves the process's report settings
// alone, also beside an engine report on another thread.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "Reports/ReportParameter.h"
#include "Reports/Tests/ReportServer.h"

namespace {

using ReportTest::Path;
using StatisticsReport = ReportTest::ReportServerTest;

// Text shared by the cases that leave the counters untouched. vk and upnp start at -1 and dev is
// empty, while the remaining figures start at 0. It stops before td, because the times differ from
// case to case and each expected text adds its own tail.
constexpr const char* kZeroFigures =
    "bg,0,bj,0,nbj,0,vk,-1,upnp,-1,dev,,dn,0,dnp2p,0,dnd,0,dnb,0,dni,0,up,0,upi,0,upb,0,bad,0,";

// A report that is ready to send: it has an identity, a nonzero start and a run of 160 - 100 = 60
// seconds. completeTime keeps its default, so the whole run counts as download time until a test
// sets it.
CReportParameter Identified() {
  CReportParameter report;
  report.SetIdentity("KTRV", "4711", "deDE");
  report.startTime = 100;
  report.endTime = 160;
  return report;
}

TEST(ReportParameter, TextForChosenFigures) {
  struct Case {
    const char* name;
    // Changes a fresh Identified() report. A plain function pointer is enough because the lambdas
    // in the table capture nothing.
    void (*fill)(CReportParameter&);
    std::string text;
  };
  const Case cases[] = {
      {"never completed: the whole run is download time", [](CReportParameter&) {},
       std::string(kZeroFigures) + "td,60,ts,0,ti,"},
      {"completed: download and seeding time",
       [](CReportParameter& r) {
         // Completion splits the run in two: td is 130 - 100 = 30 and ts is 200 - 130 = 70.
         r.completeTime = 130;
         r.endTime = 200;
       },
       std::string(kZeroFigures) + "td,30,ts,70,ti,"},
      {"a clock that wrapped",
       [](CReportParameter& r) {
         // The times are unsigned 32-bit values, so the difference survives a wrap: 0x10 -
         // 0xFFFFFFF0 is 32 modulo 2^32, not a huge or negative duration.
         r.startTime = 0xFFFFFFF0u;
         r.endTime = 0x10;
       },
       std::string(kZeroFigures) + "td,32,ts,0,ti,"},
      {"a 30-character device name sends its first 20 encoded",
       [](CReportParameter& r) { r.deviceName = "Corvane Gateway Mode 1234 XYZ!"; },
       "bg,0,bj,0,nbj,0,vk,-1,upnp,-1,dev,Corvane%20Gateway%20Mode,dn,0,dnp2p,0,dnd,0,dnb,0,dni,0,up,0,upi,0,upb,0,"
       "bad,0,td,60,ts,0,ti,"},
      {"bad words packed",
       [](CReportParameter& r) {
         // Two counts share the one bad figure: 3 final rechecks in the upper 16 bits and 5 lost
         // pieces in the lower, so 3 * 65536 + 5 = 196613. The single bad piece from peers does
         // not raise the lower half here.
         r.pieces.lostPieces = 5;
         r.pieces.badFromPeers = 1;
         r.pieces.finalRechecks = 3;
       },
       "bg,0,bj,0,nbj,0,vk,-1,upnp,-1,dev,,dn,0,dnp2p,0,dnd,0,dnb,0,dni,0,up,0,upi,0,upb,0,bad,196613,td,60,ts,0,ti,"},
      {"every figure",
       [](CReportParameter& r) {
         r.backgroundFlag = 1;
         r.localDiscoveryFound = 1;
         r.localPeersMax = 7;
         r.onlineServiceFlag = 0;
         r.upnpResult = 2;
         r.deviceName = "gw";
         r.bytesUp = 11;
         // Larger than 32 bits can hold, so a narrowed counter would show in the text. dnd has no
         // field of its own in this case: it comes out as 5000000000 - 3000000000 = 2000000000.
         r.bytesDown = 5000000000;
         r.bytesDownP2p = 3000000000;
         r.bytesUpI = 12;
         r.bytesDownI = 13;
         r.bytesDownB = 14;
         r.bytesUpB = 15;
         // The HTTP and streaming counts are added: 1 + 9 gives bad,10.
         r.pieces.badFromHttp = 1;
         r.pieces.badFromStreaming = 9;
         // Set only to show that this counter stays out of the text: no 99 appears in the expected
         // string.
         r.furtherCounters[0] = 99;
         r.torrentId = "00112233445566778899AABBCCDDEEFF00112233";
       },
       "bg,1,bj,1,nbj,7,vk,0,upnp,2,dev,gw,dn,5000000000,dnp2p,3000000000,dnd,2000000000,dnb,14,dni,13,up,11,upi,12,"
       "upb,15,bad,10,td,60,ts,0,ti,00112233445566778899AABBCCDDEEFF00112233"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so figures set by one case cannot leak into the next.
    CReportParameter report = Identified();
    c.fill(report);
    EXPECT_EQ(report.BuildText(), c.text) << c.name;
  }
}

// The fields get values that differ from their defaults first, so a field that Reset() missed
// would fail its check.
TEST(ReportParameter, ResetKeepsTheIdentityAndTheBackgroundFlag) {
  CReportParameter report = Identified();
  report.backgroundFlag = 1;
  report.bytesDown = 5;
  report.pieces.finalRechecks = 2;
  report.furtherCounters[2] = 7;
  report.onlineServiceFlag = 1;
  // 0 is a real result here and differs from the unset value, which is -1; Reset() has to bring
  // back -1 rather than clear the field to 0.
  report.upnpResult = 0;
  report.localPeersMax = 3;
  report.Reset();
  EXPECT_TRUE(report.identitySet);
  EXPECT_EQ(report.programName, "KTRV");
  EXPECT_EQ(report.backgroundFlag, 1);
  EXPECT_EQ(report.bytesDown, 0);
  EXPECT_EQ(report.PackedBad(), 0u);
  EXPECT_EQ(report.onlineServiceFlag, -1);
  EXPECT_EQ(report.upnpResult, -1);
  EXPECT_EQ(report.localPeersMax, 0u);
  EXPECT_EQ(report.furtherCounters[2], 0);
  // With the start back at 0, Send() stays quiet until a new start time is set.
  EXPECT_EQ(report.startTime, 0u);
}

// The two conditions are tested apart: the first report has times but no identity, the second an
// identity but a start of 0. One count at the end covers both.
TEST_F(StatisticsReport, NothingIsSentWithoutIdentityOrStart) {
  CReportParameter anonymous;
  anonymous.startTime = 100;
  anonymous.endTime = 160;
  anonymous.Send();
  CReportParameter neverStarted = Identified();
  neverStarted.startTime = 0;
  neverStarted.Send();
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(StatisticsReport, GoesToTheDownloadsLocaleAndLeavesTheSettings) {
  CReportParameter report = Identified();
  report.Send();
  const std::string text = std::string(kZeroFigures) + "td,60,ts,0,ti,";
  // One Send() makes two requests in this order: started with the statistics, then stopped without
  // them. The locale deDE picks the eu path, although the process's own locale is enUS.
  EXPECT_EQ(Targets(),
            (std::vector<std::string>{Started("eu", "&stats=app=KTRV,ver=4711,lang=deDE,msg=" + text), Stopped("eu")}));
  EXPECT_EQ(Tracker::GetReportApp(), "VOZE");
  EXPECT_EQ(Tracker::GetReportVersion(), "12345");
  EXPECT_EQ(Tracker::GetReportLocale(), "enUS");
  // SetUp() cleared the tracker address, and the getter still answers the us one that goes with
  // enUS. A report that had switched the process to eu for its own sending would show here.
  EXPECT_EQ(Tracker::GetTrackerUrl(), server_.Url(Path("us")));
}

TEST_F(StatisticsReport, ALocaleOutsideTheTableSendsNothing) {
  CReportParameter report = Identified();
  // Replaces the identity from Identified(). Identity and start are both present, so the unknown
  // locale is the only thing left to stop the report.
  report.SetIdentity("KTRV", "4711", "ptBR");
  report.Send();
  EXPECT_EQ(server_.RequestCount(), 0u);
}

using StatisticsReportThreads = ReportTest::ReportServerTest;

// The engine reports on its install thread while sessions send their
// statistics: each address carries its own caller's identity.
TEST_F(StatisticsReportThreads, EachReportCarriesItsOwnIdentity) {
  constexpr int kRounds = 8;
  std::thread engine([] {
    for (int i = 0; i < kRounds; ++i) Tracker::ReportInstallStage(0, i, 0);
  });
  std::thread session([] {
    for (int i = 0; i < kRounds; ++i) {
      CReportParameter report = Identified();
      // Makes the statistics differ between rounds. This value follows bg and bj in the text,
      // which is why the check below compares the message only up to bg,0.
      report.localPeersMax = static_cast<uint32_t>(i);
      report.Send();
    }
  });
  // Writes the values that are already in force, so the expected addresses stay the same while the
  // setters run alongside both senders.
  std::thread settings([] {
    for (int i = 0; i < kRounds * 4; ++i) {
      Tracker::SetReportApp("VOZE");
      Tracker::SetReportLocale("enUS");
    }
  });
  // All three threads must end before the log is read, or requests could still be missing from the
  // counts.
  engine.join();
  session.join();
  settings.join();
  int us = 0, eu = 0;
  for (const TestSupport::HttpLoggedRequest& r : server_.Log()) {
    const bool started = r.target.find("event=started") != std::string::npos;
    // rfind with position 0 can match only at the start, so this asks whether the target begins
    // with the us path.
    if (r.target.rfind(Path("us"), 0) == 0) {
      ++us;
      if (started) {
        // The pattern ends at sta=, leaving the value after it unchecked.
        EXPECT_NE(r.target.find("&stats=app=VOZE,ver=12345,lang=enUS,stg=0,sta="), std::string::npos);
      }
    } else {
      ASSERT_EQ(r.target.rfind(Path("eu"), 0), 0u) << r.target;
      ++eu;
      if (started) {
        EXPECT_NE(r.target.find("&stats=app=KTRV,ver=4711,lang=deDE,msg=bg,0,"), std::string::npos);
      }
    }
  }
  // A report is one started and one stopped request, so 8 rounds give 16 for each region.
  EXPECT_EQ(us, 2 * kRounds);
  EXPECT_EQ(eu, 2 * kRounds);
}

}  // namespace
