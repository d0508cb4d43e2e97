/*
 * Keeps a download announced to its tracker: it decides when an announce is due, sends it on a
 * detached thread and turns the reply into calls on the session. After Start, regular calls to
 * Step compare the clock with nextAnnounce_ and go through Announce, which builds the address on
 * the caller's thread and hands it to RunRequest; HandleReply and CheckReply then sort the answer.
 * running_ counts requests under way, and cancel_ asks the current one to give up. The tracker
 * list and the statistics have their own locks, while timers and flags are atomics, because both
 * threads use them. Stop sends the last announce, and the destructor waits until no request is
 * left.
 */
#include "Tracker/TrackerClient.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "Corvane/Sys/Thread.h"
#include "Glue/ConnectionLayer.h"
#include "Random.h"
#include "TextUtilities.h"
#include "Tracker/TrackerSession.h"
#include "btsession/DownloadStatus.h"

namespace {

// Signed 32-bit difference of two millisecond stamps: wraps safely.
int32_t Elapsed(uint32_t now, uint32_t then) { return static_cast<int32_t>(now - then); }

// Both texts are compared whole with the tracker's failure text in CheckReply. A reply worded
// differently in even one character is logged but has no further effect.
constexpr const char* kUnauthorizedText = "Requested download is not authorized for use with this tracker.";
constexpr const char* kKeyMismatchText = "key did not match key supplied earlier";

}  // namespace

// What one request thread needs, owned by that thread once it has started. The url is its own
// copy, while client is a bare pointer that stays valid because the destructor waits for running_
// to reach zero.
struct TrackerClient::RequestParameters {
  uint32_t event;
  std::string url;
  TrackerClient* client;
};

// A null clock selects the system one. The destructor still sleeps on this clock, so a clock
// passed in has to outlive the client.
TrackerClient::TrackerClient(TrackerClock* clock) : clock_(clock ? clock : &TrackerClock::System()) {}

TrackerClient::~TrackerClient() {
  while (running_.load() > 0) {
    // Raised again on each pass, because RunRequest lowers the flag when it takes requestLock_ and
    // would lose a single earlier cancel.
    cancel_.store(true);
    clock_->SleepMs(kWaitStepMs);
  }
}

void TrackerClient::SetTrackerList(std::vector<std::string> trackers) {
  std::lock_guard hold(listLock_);
  // Leaves currentTracker_ as it is; the new list takes effect at the next SelectTracker.
  trackers_ = std::move(trackers);
}

void TrackerClient::Start(TrackerSession& session, const SessionConfig& config) {
  session_ = &session;
  config_ = config;
  uint32_t next = clock_->NowMs();
  if (config_.delayFirstAnnounce) next += kFirstAnnounceDelay;
  nextAnnounce_.store(next);
  // Keeps the relation that lastAnnounce_ plus the interval equals nextAnnounce_. The unsigned
  // subtraction may wrap below zero, and the later addition wraps it back.
  lastAnnounce_.store(next - interval_.load());
}

bool TrackerClient::SelectTracker() {
  std::lock_guard hold(listLock_);
  // Also guards the loop below, where size() - 1 on an empty list would wrap to a huge index. The
  // current tracker then stays in place.
  if (trackers_.empty()) return false;
  // Shuffles in place from the end and takes the first entry, so TrackerList shows the new order
  // too. The tracker that just failed stays in the draw, and a list of one always yields the same
  // tracker.
  for (size_t i = trackers_.size() - 1; i > 0; --i) {
    const size_t j = RandomBelow(static_cast<uint32_t>(i + 1));
    std::swap(trackers_[i], trackers_[j]);
  }
  currentTracker_ = trackers_.front();
  return true;
}

void TrackerClient::UpdateInterval(bool backgroundProfile, bool controlFlag, bool complete) {
  if (!started_.load()) return;
  const uint32_t base = backgroundProfile ? 60000 : 30000;
  const uint32_t maximum = backgroundProfile ? 1500000 : 600000;
  uint32_t interval;
  if (!controlFlag) {
    interval = maximum;
  } else if (complete) {
    // Once complete, the spacing grows with connections; before that, with interested peers. In
    // the foreground 25 interested peers give 25 * 30000 = 750000 ms, which the maximum below cuts
    // to 600000. With none the product is 0 and the minimum applies.
    interval = std::min(session_->CountConnections() * base, kCompleteIntervalCap);
  } else {
    interval = session_->CountInterested() * base;
  }
  if (interval < kMinimumInterval) interval = kMinimumInterval;
  if (interval > maximum) interval = maximum;
  interval_.store(interval);
  // Counted from the last announce and not from now, so calling this often does not keep pushing
  // the next announce away.
  nextAnnounce_.store(lastAnnounce_.load() + interval);
}

void TrackerClient::Step() {
  // The signed difference survives the clock's wrap: with now at 4294967200 and the next announce
  // at 100, it is -196, so the announce is not yet due.
  if (Elapsed(clock_->NowMs(), nextAnnounce_.load()) < 0) return;
  if (started_.load()) {
    Announce(kTrackerEventNone);
  } else {
    // Set before the request runs: a failed "started" clears it again.
    started_.store(true);
    Announce(kTrackerEventStarted);
  }
}

void TrackerClient::AnnounceNow() {
  const uint32_t now = clock_->NowMs();
  // Only moves the timers; the next Step sends. With now at 900000 and an interval of 600000, last
  // becomes 300000, so an UpdateInterval that arrives at the same interval still gives 900000.
  nextAnnounce_.store(now);
  lastAnnounce_.store(now - interval_.load());
}

bool TrackerClient::Announce(uint32_t event) {
  if (running_.load() > 0) {
    cancel_.store(true);
    Log("Canceling existing connection attempt");
    // Asked again at every step: a request that had not yet taken its lock
    // clears the flag once it does.
    while (running_.load() > 0) {
      clock_->SleepMs(kAnnounceWaitStepMs);
      cancel_.store(true);
    }
  }
  // Counted before the thread exists, so that WaitForRequest and the destructor see the request
  // from this moment on. Each way out without a thread has to take the count back.
  running_.fetch_add(1);
  const uint32_t now = clock_->NowMs();
  lastAnnounce_.store(now);
  // A provisional date, set before anything can fail so that a failed attempt is not repeated at
  // every Step. While started_ is set, UpdateInterval replaces it with one based on the interval.
  nextAnnounce_.store(now + kPendingInterval);
  if (config_.announceDisabled) {
    // Counts as an announce (the timers moved); nothing is sent or logged,
    // so no request thread is needed.
    running_.fetch_sub(1);
    return true;
  }
  auto parameters = std::make_unique<RequestParameters>();
  parameters->event = event;
  parameters->client = this;
  // Built here, on the engine object's thread, where the figures are kept.
  parameters->url = BuildAnnounceUrl(CurrentTracker(), GatherFigures(), event);
  // True from Announce means only that the request was started; its outcome shows up later through
  // the session. On failure the unique_ptr still owns the parameters and frees them.
  if (!Corvane::Thread::CreateDetached(&TrackerClient::RequestThread, parameters.get(), "TrackerRequest")) {
    running_.fetch_sub(1);
    return false;
  }
  // The thread owns the block now and may already have freed it. release() only forgets the
  // pointer and does not touch the block.
  parameters.release();
  return true;
}

uint32_t TrackerClient::RequestThread(void* argument) {
  // Frees the block when the thread ends. That happens after RunRequest has lowered running_, when
  // the client may be gone, so nothing after that call may use client.
  std::unique_ptr<RequestParameters> parameters(static_cast<RequestParameters*>(argument));
  TrackerClient* client = parameters->client;
  client->RunRequest(parameters->event, parameters->url);
  return 0;
}

void TrackerClient::RunRequest(uint32_t event, const std::string& url) {
  if (running_.load() > 1) {
    cancel_.store(true);
    clock_->SleepMs(kWaitStepMs);
  }
  {
    Corvane::ScopedLock request(requestLock_);
    // Lowered only under requestLock_, when the earlier request has finished, so a cancel meant
    // for that one does not stop this one.
    cancel_.store(false);
    currentEvent_.store(event);
    Log("Connecting to: " + CurrentTracker() + " with " + std::to_string(event));

    std::string body;
    uint32_t status = 0;
    uint32_t connectTime = 0;
    // Taken before the tracker lock, so time spent waiting for that lock counts in the total and
    // ends up in the response part of the statistics.
    const uint32_t t0 = clock_->NowMs();
    bool answered;
    {
      Corvane::ScopedLock tracker(ProcessTrackerLock());
      answered = RawHttp::GetBlocking(url.c_str(), &body, &cancel_, &status, &connectTime, &FillLocalAddress, clock_);
    }
    const uint32_t total = clock_->NowMs() - t0;

    if (answered) {
      const int32_t response = static_cast<int32_t>(total - connectTime);
      {
        std::lock_guard hold(statisticsLock_);
        statistics_.count += 1;
        statistics_.connectSum += connectTime;
        statistics_.connectSquares += static_cast<uint64_t>(connectTime) * connectTime;
        // Sign-extended before the sum, so a negative response time subtracts: adding -3 to 10
        // wraps around 2^64 and gives 7. The squares are multiplied in 64 bits because, for
        // example, 70000 squared is 4900000000 and exceeds 32 bits.
        statistics_.responseSum += static_cast<uint64_t>(static_cast<int64_t>(response));
        statistics_.responseSquares += static_cast<uint64_t>(static_cast<int64_t>(response) * response);
      }
      Log("Connected in " + std::to_string(connectTime) + "+" + std::to_string(response) + " ms");
      HandleReply(event, body, status);
      if (status != 200) Log("Received an error code from tracker: " + std::to_string(status));
    } else {
      Log("Failed to connect to tracker.");
      DownloadStatus& record = session_->Status();
      record.AddTrackerFailure();
      // A failed "stopped" is counted but changes nothing else, as no further announce depends on
      // it. For other events another tracker is drawn for the next attempt.
      if (event != kTrackerEventStopped) {
        reachable_.store(false);
        record.AddNotice(DownloadStatus::kNoticeTrackerUnreachable);
        LogFile("couldn't connect to tracker: ");
        LogFile(url);
        if (!SelectTracker()) LogFile("couldn't find any working tracker from list");
        LogFile("New tracker:");
        LogFile(CurrentTracker());
        // Makes the next due Step send "started" again, this time to the tracker just selected.
        if (event == kTrackerEventStarted) started_.store(false);
      }
    }
    currentEvent_.store(0);
  }
  // Last: once the count is down the client may be destroyed.
  running_.fetch_sub(1);
}

void TrackerClient::WaitForRequest(uint32_t limitMs) {
  // Lets the request finish by itself up to the limit, then cancels it and waits for as long as it
  // takes to end. The unsigned subtraction stays right when the clock wraps.
  const uint32_t start = clock_->NowMs();
  while (running_.load() > 0 && clock_->NowMs() - start < limitMs) clock_->SleepMs(kWaitStepMs);
  while (running_.load() > 0) {
    cancel_.store(true);
    clock_->SleepMs(kWaitStepMs);
  }
}

void TrackerClient::Stop() {
  // Without a "started" that went out and still stands there is nothing to take back, so the
  // tracker hears nothing.
  if (!started_.load()) return;
  // Announce would cancel a running request at once, so this wait is its chance to finish. A
  // "completed" under way gets a limit of its own.
  if (running_.load() > 0)
    WaitForRequest(currentEvent_.load() == kTrackerEventCompleted ? kStopWaitAfterCompletedMs : kStopWaitMs);
  Announce(kTrackerEventStopped);
  WaitForRequest(kStoppedAnnounceWaitMs);
}

// --- The announce address --------------------------------------------------------

AnnounceFigures TrackerClient::GatherFigures() {
  // Call this once per announce: besides reading, it restarts the peaks at the present counts. A
  // peak of 40 with 12 connections still open restarts at 12, and an extra call would drop the 40
  // unreported.
  AnnounceFigures f;
  f.infoHash = session_->InfoHash();
  f.peerId = session_->PeerId();
  f.key = session_->AnnounceKey();
  f.port = session_->ListenPort();
  f.statistics = Statistics();
  f.resolveLocalAddress = config_.resolveLocalAddress;
  f.shroud = session_->NoIncomingRaised();
  f.httpDownloaded = session_->HttpDirectBytes();
  DownloadStatus& s = session_->Status();
  f.uploaded = static_cast<int64_t>(s.bytesUploaded);
  f.downloaded = static_cast<int64_t>(s.bytesDownloaded);
  f.left = static_cast<int64_t>(s.bytesLeft);
  // The tracker gets these by position in "&stats=", so their order must stay. Ten of the sixteen
  // places that BuildAnnounceUrl writes are filled here.
  const uint32_t numbers[10] = {3,
                                s.peerIdsSeen,
                                s.historySize,
                                s.peakIncomingPublic,
                                s.peakOutgoingPublic,
                                s.peakIncomingPrivate,
                                s.peakOutgoingPrivate,
                                s.TrackerFailures(),
                                s.connectFailures,
                                s.acceptFailures};
  for (int i = 0; i < 10; ++i) f.stats[i] = static_cast<int32_t>(numbers[i]);
  // Each announce reports the peaks since the one before.
  s.peakIncoming = s.incomingConnections;
  s.peakOutgoing = s.outgoingConnections;
  s.peakIncomingPublic = s.incomingPublic;
  s.peakOutgoingPublic = s.outgoingPublic;
  s.peakIncomingPrivate = s.incomingPrivate;
  s.peakOutgoingPrivate = s.outgoingPrivate;
  return f;
}

std::string TrackerClient::BuildAnnounceUrl(const std::string& tracker, const AnnounceFigures& f, uint32_t event) {
  std::string url = tracker;
  // The tracker address must not carry a query of its own, since "?" is added here. Hash and id
  // are raw bytes that may contain zeros, so they are passed with a length, at most 20.
  url += "?info_hash=" + UrlEncode(f.infoHash.data(), std::min<size_t>(f.infoHash.size(), 20));
  url += "&peer_id=" + UrlEncode(f.peerId.data(), std::min<size_t>(f.peerId.size(), 20));
  url += "&key=" + UrlEncode(f.key.data(), std::min<size_t>(f.key.size(), 8));
  url += "&port=" + std::to_string(static_cast<int32_t>(f.port));
  char text[160];
  // The longest result is 14 characters of name, 11 for the count and four times 21 for the rest,
  // 109 in all, so 160 leaves room.
  std::snprintf(text, sizeof text, "&connectstats=%d,%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64,
                static_cast<int32_t>(f.statistics.count), f.statistics.connectSum, f.statistics.connectSquares,
                f.statistics.responseSum, f.statistics.responseSquares);
  url += text;
  // A placeholder: the local address is known only once the connection stands, and
  // FillLocalAddress then puts it in.
  if (f.resolveLocalAddress) url += "&ip=TBD";
  if (f.shroud) url += "&shroud=1";
  url += "&uploaded=" + std::to_string(f.uploaded);
  url += "&downloaded=" + std::to_string(f.downloaded);
  url += "&httpdownloaded=" + std::to_string(f.httpDownloaded);
  url += "&left=" + std::to_string(f.left);
  url += "&stats=";
  for (int i = 0; i < 16; ++i) {
    if (i) url += ",";
    url += std::to_string(f.stats[i]);
  }
  url += "&compact=1";
  switch (event) {
    case kTrackerEventStarted:
      url += "&event=started";
      break;
    case kTrackerEventCompleted:
      url += "&event=completed";
      break;
    case kTrackerEventStopped:
      url += "&event=stopped";
      break;
    default:
      break;
  }
  return url;
}

std::string TrackerClient::ReplaceLocalAddress(const std::string& request, const std::string& localAddress) {
  static constexpr std::string_view kMarker = "&ip=TBD";
  std::string out;
  out.reserve(request.size() + 16);
  size_t from = 0;
  for (size_t at = request.find(kMarker); at != std::string::npos; at = request.find(kMarker, from)) {
    out.append(request, from, at - from);
    out += "&ip=" + localAddress;
    from = at + kMarker.size();
  }
  out.append(request, from, std::string::npos);
  return out;
}

void TrackerClient::FillLocalAddress(uint32_t handle, char* request, uint32_t size) {
  if (!request || size == 0) return;
  // Bounded by size, so a buffer without a terminating zero is not read past its end.
  const std::string text(request, strnlen(request, size));
  if (text.find("&ip=TBD") == std::string::npos) return;
  NetAddressPair pair;
  std::string local;
  if (ConnectionAddress(handle, &pair)) {
    local = AddressText(pair.local);
    local.resize(std::min(local.size(), local.find(':')));
  }
  const std::string out = ReplaceLocalAddress(text, local);
  // A result that does not fit goes back without its end, and is refused.
  const size_t copied = std::min<size_t>(out.size() + 1, size);
  std::memcpy(request, out.c_str(), copied);
}

// --- Answers -----------------------------------------------------------------------

void TrackerClient::HandleReply(uint32_t event, const std::string& body, uint32_t status) {
  // Has to come before the flag is cleared in the next step. The status is not looked at: any
  // answer to "completed" settles it as long as the completion was still in flight.
  if (event == kTrackerEventCompleted && session_->CompletionInFlight()) session_->ClearCompletionOwed();
  session_->ClearCompletionInFlight();
  if (cancel_.load() || event == kTrackerEventCompleted || event == kTrackerEventStopped) return;
  DownloadStatus& record = session_->Status();
  switch (status) {
    case 200:
      break;
    case 400:
      record.AddNotice(DownloadStatus::kNoticeBadRequest);
      return;
    case 404:
    case 410:
      record.AddNotice(status == 404 ? DownloadStatus::kNoticeNotAuthorized : DownloadStatus::kNoticeExpired);
      if (config_.delayFirstAnnounce) session_->SetStopLoop();
      return;
    default:
      return;
  }
  TrackerReply reply = ParseReply(body.data(), body.size());
  // A server address in the configuration outranks the tracker's list, and likewise a nonzero
  // threshold override outranks the tracker's threshold.
  if (config_.serverUrl.empty() && !reply.servers.empty()) session_->SetDirectServerList(reply.servers);
  if (reply.threshold > 0 && config_.directDownloadThresholdOverride == 0)
    session_->SetDirectDownloadLimit(static_cast<uint32_t>(reply.threshold));
  if (!reply.externalAddress.empty()) record.SetTrackerAddress(reply.externalAddress);
  // Servers, threshold and external address have been taken over by now, even from a reply that
  // reports a failure. Only the peers and the reachable state depend on this check.
  const bool failed = CheckReply(reply, body);
  if (failed || !session_->ControlFlag()) return;
  // RunRequest lowers reachable_ when a connection fails. The notice goes away only here, after a
  // usable reply, so an error status does not remove it.
  if (!reachable_.load()) {
    reachable_.store(true);
    record.RemoveNotice(DownloadStatus::kNoticeTrackerUnreachable);
  }
  if (!session_->StopRequested()) session_->QueuePeers(reply.peers);
}

// Returns true when the reply's peers must not be used. Bad data is tested first, then a failure;
// a warning is logged and lets the reply through.
bool TrackerClient::CheckReply(const TrackerReply& reply, const std::string& body) {
  DownloadStatus& record = session_->Status();
  if (reply.bad) {
    if (session_->StopRequested()) return true;
    record.AddNotice(DownloadStatus::kNoticeBadTrackerData);
    LogFile("bad data from tracker: ");
    LogFile(body);
    return true;
  }
  if (reply.failure) {
    LogFile("Failure msg from tracker: ");
    LogFile(reply.failureText);
    bool renew = false;
    // A failure text takes precedence: the code is consulted only when the text is empty. Thus
    // code 102 with some unknown text does not renew the key.
    if (!reply.failureText.empty()) {
      if (reply.failureText == kUnauthorizedText) {
        record.AddNotice(DownloadStatus::kNoticeNotAuthorized);
      } else if (reply.failureText == kKeyMismatchText) {
        renew = true;
      }
    } else {
      switch (reply.failureCode) {
        case 100:
          record.AddNotice(DownloadStatus::kNoticeNotAuthorized);
          break;
        case 101:
          record.AddNotice(DownloadStatus::kNoticeExpired);
          break;
        case 102:
          renew = true;
          break;
        case 104:
          record.AddNotice(DownloadStatus::kNoticeBadRequest);
          break;
        case 201:
          record.AddNotice(DownloadStatus::kNoticeNoIncoming);
          break;
        default:
          break;
      }
    }
    if (renew) {
      // The tracker will know the client under a new id and key, so the next due Step has to
      // introduce it with "started" again.
      started_.store(false);
      session_->RenewPeerIdAndKey();
    }
    return true;
  }
  if (reply.warning) {
    LogFile("Warning from tracker: ");
    LogFile(reply.warningText);
  }
  return false;
}

// --- State ---------------------------------------------------------------------------

std::string TrackerClient::CurrentTracker() const {
  // Returns a copy under the lock, because the request thread may select another tracker at the
  // same moment.
  std::lock_guard hold(listLock_);
  return currentTracker_;
}

std::vector<std::string> TrackerClient::TrackerList() const {
  std::lock_guard hold(listLock_);
  return trackers_;
}

AnnounceStatistics TrackerClient::Statistics() const {
  std::lock_guard hold(statisticsLock_);
  return statistics_;
}

void TrackerClient::Log(const std::string& text) {
  // Before Start there is no session, and the text is dropped.
  if (session_) session_->LogCallback(text);
}

void TrackerClient::LogFile(const std::string& line) {
  if (session_) session_->LogFile(line);
}

// Empty pieces are skipped, so "a||b|" gives just "a" and "b", and an empty text gives an empty
// list, for which SelectTracker returns false.
std::vector<std::string> SplitTrackerList(const std::string& text) {
  std::vector<std::string> out;
  for (std::string& piece : SplitText(text, "|"))
    if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}
