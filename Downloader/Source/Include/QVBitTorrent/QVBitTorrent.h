#pragma once
// The downloader's public face for the installer: the install reports to the
// region's tracker.
//
// Reports are pairs of tracker announces ("started" with a statistics text,
// then "stopped") for a fixed hash that names no download. They are sent on
// the calling thread, which blocks until both requests ended (each bounded by
// the report time-out). Without a tracker chosen (a locale outside the table)
// nothing is sent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Tracker {

// The process-wide report settings, each cut at 259 bytes. Safe from any
// thread; each report reads them once, under one lock.
void SetReportApp(std::string_view text);
void SetReportVersion(std::string_view text);
// Also chooses the tracker by the locale while none is chosen.
void SetReportLocale(std::string_view text);
std::string GetReportApp();
std::string GetReportVersion();
std::string GetReportLocale();
// Null clears the choice, so the next SetReportLocale chooses again.
void SetTrackerUrl(const char* endpoint);
std::optional<std::string> GetTrackerUrl();

// "&stats=...,stg=<stage>,sta=<status>" and ",err=<error>" when error is set.
void ReportInstallStage(int32_t stage, int32_t status, int32_t error);
// ",msg=" and the text, at most 1023 bytes together, after the settings.
void ReportInstallMessage(std::string_view text);

// The process's peer id (20 characters) and announce key (8 digits 0-8),
// made at first use and kept for the life of the process.
std::string GetPeerId();
std::string GetPeerKey();

}  // namespace Tracker
