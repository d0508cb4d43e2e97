#pragma once
// The test HTTP server standing in for the five report trackers, and the
// engine's report settings ("VOZE", "12345", "enUS") at the start of every
// test.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Reports/InstallReports.h"
#include "Streaming/Http/HttpClient.h"
#include "TestSupport/HttpServer/HttpServer.h"

namespace ReportTest {

inline const char* const kRegions[] = {"us", "eu", "kr", "cn", "tw"};

inline std::string Path(const std::string& region) { return "/" + region + "/announce"; }

// Every test starts from the engine's settings ("VOZE", "12345", "enUS")
// with the five endpoints on the test server.
class ReportServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Corvane::URL::SetUseSystemProxy(false);
    for (const char* region : kRegions) server_.SetFile(Path(region), "d8:intervali1800e5:peers0:e");
    Tracker::SetReportEndpoints({server_.Url(Path("us")), server_.Url(Path("eu")), server_.Url(Path("kr")),
                                 server_.Url(Path("cn")), server_.Url(Path("tw"))});
    Tracker::SetTrackerUrl(nullptr);
    Tracker::SetReportApp("VOZE");
    Tracker::SetReportVersion("12345");
    Tracker::SetReportLocale("enUS");
  }
  void TearDown() override {
    Tracker::SetReportEndpoints(Tracker::ReportEndpoints::Default());
    Tracker::SetTrackerUrl(nullptr);
    Tracker::SetReportTimeout(Tracker::kReportTimeoutMs);
  }

  std::vector<std::string> Targets() const {
    std::vector<std::string> targets;
    for (const TestSupport::HttpLoggedRequest& r : server_.Log()) targets.push_back(r.target);
    return targets;
  }
  static std::string Fixed(const std::string& region) {
    return Path(region) + "?info_hash=ZGMHXOMJHZGQSBBBTKXB&peer_id=" + Tracker::GetPeerId() +
           "&key=" + Tracker::GetPeerKey() + "&port=3724&uploaded=0";
  }
  static std::string Started(const std::string& region, const std::string& stats) {
    return Fixed(region) + "&downloaded=0&left=1&event=started" + stats;
  }
  static std::string Stopped(const std::string& region) { return Fixed(region) + "&downloaded=1&left=0&event=stopped"; }

  TestSupport::HttpServer server_;
};

}  // namespace ReportTest
