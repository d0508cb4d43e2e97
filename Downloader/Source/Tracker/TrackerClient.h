#pragma once
// The tracker client of one download: it announces the download to a tracker
// over the downloader's raw HTTP client, keeps the announce schedule and reads
// the tracker's bencoded answer. Peers go to the engine object's queue,
// failures and warnings to its logs and notices, and a "direct" dictionary
// hands HTTP direct download its servers and threshold.
//
// Threads: the engine object's thread calls everything below but the request
// thread. Each announce runs on a thread of its own that holds the client's
// request lock for the whole request, the process-wide tracker lock around
// the fetch and, inside the fetch, the fetch lock (in that order); the engine
// object's peer-queue lock is taken under the request lock, never the other
// way. The announce address is built on the engine object's thread before the
// request thread starts, so the status figures are read where they are
// written.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Corvane/Sys/Mutex.h"
#include "Glue/Http-get.h"
#include "LoadResponse.h"
#include "SessionConfig.h"
#include "Tracker/TrackerClock.h"

class TrackerSession;

// Announce events.
enum TrackerEvent : uint32_t {
  kTrackerEventNone = 0,  // periodic
  kTrackerEventStarted = 1,
  kTrackerEventCompleted = 2,
  kTrackerEventStopped = 3,
};

// One tracker answer.
struct TrackerReply {
  bool bad = false;  // not a bencoded dictionary, or without "peers"
  bool failure = false;
  std::string failureText;
  int32_t failureCode = 0;
  bool warning = false;
  std::string warningText;
  int32_t warningCode = 0;
  std::vector<PeerEntry> peers;
  int32_t threshold = 0;
  std::vector<ServerEntry> servers;  // url, begin and end only
  std::string externalAddress;
};

// Connect and response times of the answered announces, in milliseconds.
struct AnnounceStatistics {
  uint32_t count = 0;
  uint64_t connectSum = 0;
  uint64_t connectSquares = 0;
  uint64_t responseSum = 0;
  uint64_t responseSquares = 0;
};

// What an announce address carries besides the tracker and the event.
struct AnnounceFigures {
  std::string infoHash;  // 20 bytes
  std::string peerId;    // first 20 bytes sent
  std::string key;       // first 8 bytes sent
  uint32_t port = 0;
  AnnounceStatistics statistics;
  bool resolveLocalAddress = false;  // "&ip=TBD", filled in by the request hook
  bool shroud = false;
  int64_t uploaded = 0;
  int64_t downloaded = 0;
  uint64_t httpDownloaded = 0;
  int64_t left = 0;
  // The sixteen "&stats=" numbers (the first is always 3, the last six 0).
  int32_t stats[16] = {};
};

class TrackerClient {
 public:
  static constexpr uint32_t kInitialInterval = 60000;
  static constexpr uint32_t kFirstAnnounceDelay = 3000;
  static constexpr uint32_t kPendingInterval = 300000;  // until the next interval update
  static constexpr uint32_t kMinimumInterval = 60000;
  static constexpr uint32_t kCompleteIntervalCap = 300000;
  static constexpr uint32_t kStopWaitMs = 500;
  static constexpr uint32_t kStopWaitAfterCompletedMs = 2500;
  static constexpr uint32_t kStoppedAnnounceWaitMs = 2500;
  static constexpr uint32_t kWaitStepMs = 100;
  static constexpr uint32_t kAnnounceWaitStepMs = 10;

  // clock: the client's milliseconds and sleeps (null: the system's); it
  // must outlive the client.
  explicit TrackerClient(TrackerClock* clock = nullptr);
  // While a request runs: cancels it and waits, in steps of 100 ms, until
  // none does.
  ~TrackerClient();
  TrackerClient(const TrackerClient&) = delete;
  TrackerClient& operator=(const TrackerClient&) = delete;

  // The announce addresses (the configuration's tracker list, or the
  // metainfo's announce text, split at "|").
  void SetTrackerList(std::vector<std::string> trackers);
  // Keeps the session (which must outlive the client) and a copy of the
  // configuration; the first announce is due now (3000 ms later with
  // delayFirstAnnounce).
  void Start(TrackerSession& session, const SessionConfig& config);
  // Shuffles the list and takes its first address; false (the current
  // tracker unchanged) for an empty list.
  bool SelectTracker();
  // Every 10 s from the engine object's step, once a "started" went out.
  void UpdateInterval(bool backgroundProfile, bool controlFlag, bool complete);
  // The first or periodic announce when it is due.
  void Step();
  // The next announce is due at once (downloading resumed).
  void AnnounceNow();
  // Starts an announce on a thread of its own, after cancelling and waiting
  // for a running one. False when no thread could be started.
  bool Announce(uint32_t event);
  // The final "stopped" announce, only after a "started" went out: waits for
  // a running request (2500 ms after a "completed", else 500 ms), announces
  // and waits up to 2500 ms; a request still running then is cancelled.
  void Stop();

  // --- Parts of an announce, usable on their own ------------------------------
  // The announce address in its fixed order; the tracker text is taken as it
  // is.
  static std::string BuildAnnounceUrl(const std::string& tracker, const AnnounceFigures& figures, uint32_t event);
  // The figures of the next announce from the session and the status record;
  // sets the six peak connection counts back to the current counts.
  AnnounceFigures GatherFigures();
  // The request hook: every "&ip=TBD" becomes "&ip=" and the local address of
  // the connection; a result that does not fit the buffer is left without its
  // terminating zero, so the raw client refuses it rather than send it cut.
  static void FillLocalAddress(uint32_t handle, char* request, uint32_t size);
  // The same over a given local address text (tests).
  static std::string ReplaceLocalAddress(const std::string& request, const std::string& localAddress);
  static TrackerReply ParseReply(const void* body, size_t size);
  // The answer of an announce; called on the request thread.
  void HandleReply(uint32_t event, const std::string& body, uint32_t status);
  // Logs, notices and identity renewal for a parsed answer; true when it
  // failed (bad data or a failure reason).
  bool CheckReply(const TrackerReply& reply, const std::string& body);

  // --- State --------------------------------------------------------------------
  std::string CurrentTracker() const;
  std::vector<std::string> TrackerList() const;
  uint32_t Interval() const { return interval_.load(); }
  uint32_t LastAnnounce() const { return lastAnnounce_.load(); }
  uint32_t NextAnnounce() const { return nextAnnounce_.load(); }
  bool Started() const { return started_.load(); }
  bool Reachable() const { return reachable_.load(); }
  uint32_t RunningRequests() const { return running_.load(); }
  uint32_t CurrentEvent() const { return currentEvent_.load(); }
  bool CancelRequested() const { return cancel_.load(); }
  AnnounceStatistics Statistics() const;

 private:
  struct RequestParameters;
  static uint32_t RequestThread(void* parameters);
  void RunRequest(uint32_t event, const std::string& url);
  void WaitForRequest(uint32_t limitMs);
  void Log(const std::string& text);
  void LogFile(const std::string& line);

  TrackerClock* clock_;
  TrackerSession* session_ = nullptr;
  SessionConfig config_;

  mutable std::mutex listLock_;  // guards the list and the current tracker
  std::vector<std::string> trackers_;
  std::string currentTracker_;

  Corvane::Mutex requestLock_;
  std::atomic<bool> cancel_{false};
  std::atomic<bool> reachable_{true};
  std::atomic<uint32_t> lastAnnounce_{0};
  std::atomic<uint32_t> nextAnnounce_{0};
  std::atomic<uint32_t> interval_{kInitialInterval};
  std::atomic<uint32_t> running_{0};
  std::atomic<uint32_t> currentEvent_{0};
  std::atomic<bool> started_{false};

  mutable std::mutex statisticsLock_;
  AnnounceStatistics statistics_;
};

// The process-wide tracker lock: one announce of all downloads talks to a
// tracker at a time.
Corvane::Mutex& ProcessTrackerLock();

// A tracker list text split at "|".
std::vector<std::string> SplitTrackerList(const std::string& text);

namespace RawHttp {

// One GET through the raw client that waits for its answer, polling every
// 10 ms on the clock (null: the system's). True when the request was answered,
// whatever its status; false when it could not start, failed to connect or
// was cancelled through *cancel. The process-wide fetch lock serialises the
// fetches; a late report of an earlier fetch changes nothing.
bool GetBlocking(const char* url, std::string* body, const std::atomic<bool>* cancel, uint32_t* status,
                 uint32_t* connectTime, const RawHttpHook& hook, TrackerClock* clock = nullptr);

}  // namespace RawHttp
