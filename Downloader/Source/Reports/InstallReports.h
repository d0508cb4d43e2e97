#pragma once
// Install reports: the report settings, the locale-to-tracker table, the
// process's peer id and key, the report addresses and their sending over the
// system's HTTP client. The public calls are in "QVBitTorrent/QVBitTorrent.h";
// what the statistics report and the tests need beyond them is here.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Corvane/Sys/Event.h"
#include "QVBitTorrent/QVBitTorrent.h"
#include "Streaming/Http/DownloadCallback.h"

namespace Tracker {

inline constexpr size_t kReportTextLimit = 259;         // each setting
inline constexpr size_t kReportMessageLimit = 1023;     // ",msg=" and the text
inline constexpr size_t kReportReplyLimit = 64 * 1024;  // a tracker's answer kept
inline constexpr uint32_t kReportTimeoutMs = 10000;
// The hash of every report; it names no download.
inline constexpr std::string_view kReportInfoHash = "ZGMHXOMJHZGQSBBBTKXB";

// The five regional announce addresses, one configuration table. The hosts
// are names of the reserved ".invalid" domain until the product's own are
// configured; tests replace whole endpoints.
struct ReportEndpoints {
  std::string us, eu, kr, cn, tw;
  static ReportEndpoints Default();
};
void SetReportEndpoints(const ReportEndpoints& endpoints);
ReportEndpoints GetReportEndpoints();
// The endpoint of a locale (case-blind), none for a locale outside the table.
std::optional<std::string> EndpointForLocale(std::string_view locale);

// What one report is sent under: taken whole, so a report never mixes the
// settings of two callers.
struct ReportIdentity {
  std::string app, version, locale;
  std::optional<std::string> trackerUrl;
};
// The process's settings, read under their lock.
ReportIdentity CurrentReportIdentity();
// An identity of its own (the tracker chosen by its locale), as the
// statistics report of a download uses.
ReportIdentity MakeReportIdentity(std::string_view app, std::string_view version, std::string_view locale);

// "&stats=app=<app>,ver=<version>,lang=<locale>".
std::string StatisticsPrefix(const ReportIdentity& identity);
std::string InstallStageText(const ReportIdentity& identity, int32_t stage, int32_t status, int32_t error);
std::string InstallMessageText(const ReportIdentity& identity, std::string_view text);

// Bytes that cannot stand in a request line (controls, space, "#", DEL and
// every byte above 127) become "%XX"; the rest stays as written.
std::string EncodeForRequestLine(std::string_view text);

// The started address carries the statistics text, the stopped one not.
std::string BuildReportUrl(std::string_view trackerUrl, std::string_view stats, bool started);
// The same with the process's tracker; empty while none is chosen.
std::string BuildReportUrl(std::string_view stats, bool started);

// The two announces on the calling thread; nothing without a tracker.
void SendReport(const std::optional<std::string>& trackerUrl, std::string_view stats);
void SendReport(std::string_view stats);
void ReportInstallMessageAs(const ReportIdentity& identity, std::string_view text);

// Each request's time-out (10000 ms unless a test shortens it).
void SetReportTimeout(uint32_t milliseconds);

// Peer id: the first 10 bytes of the machine digest as 20 upper-case hex
// digits; without a digest, 20 characters from 33 to 254. Key: 8 digits 0-8.
std::string MakeReportPeerId(const uint8_t* digest16, const std::function<uint32_t(uint32_t)>& below);
std::string MakeReportPeerKey(const std::function<uint32_t(uint32_t)>& below);

// The callback of both announces of a report: collects the answers (bounded)
// and signals each completion.
class TrackerHttpDataDownloadCallBack : public Corvane::URL::DownloadCallback {
 public:
  TrackerHttpDataDownloadCallBack();
  ~TrackerHttpDataDownloadCallBack() override;

  bool WantsBody() override { return true; }
  uint32_t GetTimeout() override { return timeoutMs_; }
  bool QueryFlag() override { return flag_; }
  bool OnData(const char* data, uint32_t length) override;
  void OnComplete(Corvane::URL::DownloadResult result) override;
  void SetTimeout(uint32_t milliseconds) { timeoutMs_ = milliseconds; }

  // Waits for the completion of the request started last.
  void WaitDone();
  const std::string& Reply() const { return reply_; }
  Corvane::URL::DownloadResult LastResult() const { return result_; }

 private:
  std::string reply_;
  uint32_t timeoutMs_ = kReportTimeoutMs;
  Corvane::Event done_;
  bool flag_ = true;
  Corvane::URL::DownloadResult result_ = Corvane::URL::Ok;
};

}  // namespace Tracker
