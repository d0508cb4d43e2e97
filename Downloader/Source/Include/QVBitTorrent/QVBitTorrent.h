#pragma once
// The downloader's public face for the installer: the facade that drives
// downloads, and the install reports to the region's tracker.
//
// Facade: Initialize once before anything else; OpenDownload gives an item
// (null when there is no download), SetIdentity and SetOption configure it
// before it starts, AddDownload queues it, SetGlobalSettings sets the
// manager's callbacks, StartDownloads starts every queued download. Pause
// and Resume switch its downloading while it seeds on; CloseDownload stops
// it, waits for its thread and frees it. Without a successful Initialize,
// opening, queueing, starting and the global settings fail.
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

namespace Corvane {
class Event;
}

struct DownloadItem;

namespace CQVBitTorrent {

using CompleteCallback = void (*)(DownloadItem* item, void* userData);
using EndCallback = void (*)(DownloadItem* item, uint32_t result, void* userData);
using AskCallback = bool (*)(void* argument);
using AllCallback = void (*)(void* userData);

// Option indexes of SetOption.
inline constexpr uint32_t kOptionStreamingMode = 0;   // value: a byte
inline constexpr uint32_t kOptionDownloading = 1;     // value: a byte
inline constexpr uint32_t kOptionDirectDownload = 2;  // value: a byte
inline constexpr uint32_t kOptionFlag3 = 3;           // value: a byte
inline constexpr uint32_t kOptionResumeFile = 4;      // value: a byte
inline constexpr uint32_t kOptionMetainfoPath = 5;    // value: a NUL-terminated text

bool Initialize();
DownloadItem* OpenDownload(const char* path, const char* folder);
void SetIdentity(DownloadItem* item, const char* name, const char* version, const char* locale);
// False once the download has published a state (options are taken only
// before it begins); unknown indexes change nothing and answer true.
bool SetOption(DownloadItem* item, uint32_t index, const void* value);
bool AddDownload(DownloadItem* item, Corvane::Event* completeEvent, CompleteCallback completeCallback,
                 Corvane::Event* endEvent, EndCallback endCallback, void* userData);
bool SetGlobalSettings(AskCallback askA, AskCallback askB, bool stopWhenComplete, Corvane::Event* allCompleteEvent,
                       Corvane::Event* allStoppedEvent, AllCallback allCompleteCallback, AllCallback allStoppedCallback,
                       void* userData);
bool StartDownloads();
bool IsSessionIdle(DownloadItem* item);
void Pause(DownloadItem* item, bool alsoPeers);
void Resume(DownloadItem* item);
bool CloseDownload(DownloadItem* item);

}  // namespace CQVBitTorrent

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
