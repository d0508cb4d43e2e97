/*
 * Two detached threads pop queued requests, fetch the blocks a range still lacks, store them and
 * complete or requeue the request. Block states in the storage entry divide the work: a thread
 * marks blocks in transfer under the storage lock, so the other thread waits for them instead of
 * fetching them again. The request lock covers queue rotation, the current request of each thread
 * and the busy and running bits, while pacing figures and hooks are atomics. Received bytes feed a
 * ring of samples from which the throughput is worked out. StartDownloadThreads must clear stop
 * and cancellation before it creates threads, and StopDownloadThreads waits for the running bits
 * to fall.
 */
#include "Transport/BackgroundDownloads.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "Corvane/Sys/ErrorContext.h"
#include "Corvane/Sys/Event.h"
#include "Corvane/Sys/Mutex.h"
#include "Corvane/Sys/String.h"
#include "Corvane/Sys/Thread.h"
#include "Corvane/Sys/Time.h"
#include "Download/RangeDownload.h"
#include "Layer/FileStack_Streaming.h"
#include "Manifest/Manifest.h"
#include "Manifest/ServerChoice.h"
#include "Storage/StreamingStorage.h"

namespace Corvane::Streaming {

// --- Clock -------------------------------------------------------------------------------

namespace {
// The cut to 32 bits wraps after about 49.7 days; elapsed times taken as unsigned differences stay
// right across the wrap.
uint32_t DefaultNow() { return static_cast<uint32_t>(Time::GetMilliseconds()); }
struct ThreadState;
ThreadState& S();
}  // namespace

// --- Statistics ----------------------------------------------------------------------------

StreamingStats& Stats() {
  // Allocated once and never deleted, so a detached thread can still use it while the process runs
  // its static destructors.
  static StreamingStats* const stats = [] {
    auto* s = new StreamingStats();
    s->ResetAll(StreamingNow());
    return s;
  }();
  return *stats;
}

// Advances index_ first and then writes, so index_ names the sample just taken. The ring holds 51
// entries, and index 50 is followed by 0.
void StreamingStats::TakeSample(uint32_t now) {
  const uint64_t received = static_cast<uint64_t>(TransferStats().receivedBytes.load());
  ScopedLock hold(lock_);
  index_ = index_ >= kThroughputSampleCount - 1 ? 0 : index_ + 1;
  samples_[index_] = ThroughputSample{received, now, 0};
}

// Measures between the entry before index and the oldest written entry after it, skipping entries
// whose time is 0. After the third sample index is 3, so newest is 2, and oldest walks from 4
// round past the unwritten 0 to 1. The rate is then the bytes between samples 1 and 2 over their
// time difference.
uint32_t StreamingStats::ComputeThroughput(const ThroughputSample* s, uint32_t index, uint32_t reportTime) {
  const int last = kThroughputSampleCount - 1;
  if (index > static_cast<uint32_t>(last)) index = 0;
  int newest = index == 0 ? last : static_cast<int>(index) - 1;
  int oldest = static_cast<int>(index) == last ? 0 : static_cast<int>(index) + 1;
  while (s[oldest].time == 0 && oldest != newest) oldest = oldest == last ? 0 : oldest + 1;
  while (s[newest].time == 0 && newest != oldest) newest = newest == 0 ? last : newest - 1;
  int64_t bytes = static_cast<int64_t>(s[newest].bytes - s[oldest].bytes);
  int64_t span = static_cast<int64_t>(s[newest].time) - static_cast<int64_t>(s[oldest].time);
  // With fewer than two usable samples both searches meet. The next entry is then measured from
  // the report time: after the very first sample index is 1, both searches end at 0, and sample 1
  // gives its whole byte count over the time since reportTime.
  if (oldest == newest) {
    const int next = newest == last ? 0 : newest + 1;
    if (s[next].time != 0) {
      bytes = static_cast<int64_t>(s[next].bytes);
      span = static_cast<int64_t>(s[next].time) - static_cast<int64_t>(reportTime);
    }
  }
  // Covers a zero span, which would divide by zero, as well as a clock wrap or cleared counters,
  // which make a difference negative.
  if (bytes <= 0 || span <= 0) return 0;
  // The division comes first, so the result is in whole bytes per millisecond times 1000: 2500
  // bytes in 1000 ms give 2000, and anything slower than one byte per millisecond gives 0.
  return static_cast<uint32_t>(std::min<int64_t>((bytes / span) * 1000, UINT32_MAX));
}

uint32_t StreamingStats::GetThroughput() const {
  ScopedLock hold(lock_);
  return ComputeThroughput(samples_, index_, reportTime_);
}

// The throughput is computed under the lock, but the hook runs after it is released, so a slow
// hook does not hold up threads that add samples. Report does not move reportTime_; SetReportTime,
// Reset(true) and ResetAll do.
void StreamingStats::Report() {
  ProgressHook hook = hook_.load();
  if (!hook) return;
  uint32_t throughput;
  {
    ScopedLock hold(lock_);
    if (!active_) return;
    if (throttle_ && StreamingNow() - reportTime_ < 5000) return;
    throughput = ComputeThroughput(samples_, index_, reportTime_);
  }
  StreamingTransferStats& t = TransferStats();
  hook(static_cast<uint64_t>(t.requestedBytes.load()), static_cast<uint64_t>(t.presentBytes.load()),
       static_cast<uint64_t>(t.receivedBytes.load()), throughput);
}

// Without clear this only ends the active state and keeps figures and samples. With clear the byte
// counters are zeroed too, while the hook and the throttle setting stay.
void StreamingStats::Reset(bool clear) {
  if (clear) {
    StreamingTransferStats& t = TransferStats();
    t.requestedBytes.store(0);
    t.presentBytes.store(0);
    t.receivedBytes.store(0);
  }
  ScopedLock hold(lock_);
  active_ = false;
  if (clear) {
    for (ThroughputSample& s : samples_) s = ThroughputSample{};
    index_ = 0;
    reportTime_ = StreamingNow();
  }
}

void StreamingStats::AddRequested(uint64_t n) {
  TransferStats().requestedBytes.fetch_add(static_cast<int64_t>(n));
  Report();
}
void StreamingStats::AddPresent(uint64_t n) {
  TransferStats().presentBytes.fetch_add(static_cast<int64_t>(n));
  Report();
}
// Unlike the other two counters, received bytes drive the throughput, so this goes through
// SampleIfDue, which also reports.
void StreamingStats::AddReceived(uint64_t n) {
  TransferStats().receivedBytes.fetch_add(static_cast<int64_t>(n));
  SampleIfDue(StreamingNow());
}

void StreamingStats::SampleIfDue(uint32_t now) {
  bool due;
  {
    ScopedLock hold(lock_);
    // An unsigned difference, so it holds across a clock wrap. At exactly 100 ms no sample is due
    // yet.
    due = now - samples_[index_].time > 100;
  }
  if (due) TakeSample(now);
  Report();
}

void StreamingStats::SetProgressHook(ProgressHook hook) { hook_.store(hook); }
void StreamingStats::SetActive(bool active) {
  ScopedLock hold(lock_);
  active_ = active;
}
bool StreamingStats::IsActive() const {
  ScopedLock hold(lock_);
  return active_;
}
void StreamingStats::SetReportTime(uint32_t now) {
  ScopedLock hold(lock_);
  reportTime_ = now;
}
uint32_t StreamingStats::ReportTime() const {
  ScopedLock hold(lock_);
  return reportTime_;
}
uint32_t StreamingStats::SampleIndex() const {
  ScopedLock hold(lock_);
  return index_;
}
ThroughputSample StreamingStats::Sample(int index) const {
  ScopedLock hold(lock_);
  return index >= 0 && index < kThroughputSampleCount ? samples_[index] : ThroughputSample{};
}
void StreamingStats::SetThrottle(bool on) {
  ScopedLock hold(lock_);
  throttle_ = on;
}
void StreamingStats::ResetAll(uint32_t now) {
  // Reset(true) stamps the report time from the clock; the caller's value is written over it
  // afterwards, so this order matters.
  Reset(true);
  hook_.store(nullptr);
  ScopedLock hold(lock_);
  reportTime_ = now;
}

// --- Process-wide state of the threads ----------------------------------------------------

namespace {

// Queue offsets for six turns: offset 0 gets three, offset 1 two and offset 2 one, so a full
// urgent queue cannot starve the lesser ones. Used as it stands for queues 0 to 2 and with 4 added
// for queues 4 to 6.
constexpr int kPattern[6] = {0, 1, 0, 2, 0, 1};

// In running and busy, bit i stands for thread i, so both threads running gives 3. The pacing
// delay climbs towards bandwidth by amounts derived from step, and falls to 0 when a request from
// queues 0 to 3 is popped.
struct ThreadState {
  std::atomic<uint8_t> stop{0};
  std::atomic<uint32_t> running{0};  // guarded by the request lock for writes
  std::atomic<uint32_t> busy{0};
  uint32_t rotation[2] = {0, 0};                                         // request lock
  StreamingRequest* current[kDownloadThreadCount] = {nullptr, nullptr};  // request lock
  Event threadEvents[kDownloadThreadCount];
  std::atomic<uint8_t> backgroundActive{1};
  std::atomic<uint32_t> bandwidth{0};
  std::atomic<uint32_t> pacingDelay{0};
  std::atomic<uint32_t> step{0};
  std::atomic<PeerCompletedHook> completed{nullptr};
  std::atomic<PeerBusyHook> busyHook{nullptr};
  std::atomic<uint64_t> fetched{0};
  std::atomic<uint32_t> failures{0};  // failed preloads in a row, both threads
  Mutex settingsLock;
  BackgroundSettings settings;
  std::atomic<uint32_t (*)()> clock{DefaultNow};
};

// Never freed, because the threads are detached and may outlive static destruction.
ThreadState& S() {
  static ThreadState* const state = new ThreadState();
  return *state;
}

}  // namespace

uint32_t StreamingNow() {
  const uint32_t now = S().clock.load()();
  return now == 0 ? 1 : now;  // 0 marks an unwritten sample
}
void SetStreamingClock(uint32_t (*source)()) { S().clock.store(source ? source : DefaultNow); }

namespace {

Mutex& RequestLock() { return Requests().Lock(); }

// The length is not needed, since a sample reads the running total from TransferStats().
void ReceiveHook(uint32_t length) {
  (void)length;
  Stats().SampleIfDue(StreamingNow());
}

bool IsFetching(uint32_t status) {
  return status == kSegmentMissing || status == kSegmentRequested || status == kSegmentFetchOnly;
}

// Blocks still requested go back to absent; stored ones and those another
// thread has in transfer stay as they are.
void ReleaseRequested(StreamingStorageEntry* entry, int64_t offset, int64_t length) {
  if (!entry || offset < 0 || length <= 0) return;
  ScopedLock lock(Storage::Lock());
  const int64_t first = offset / entry->blockSize;
  // The last block is inclusive: with blocks of 64 bytes, offset 100 and length 100 cover blocks 1
  // to 3, as 199 / 64 is 3.
  const int64_t last = (offset + length - 1) / entry->blockSize;
  for (int64_t i = first; i <= last && i < static_cast<int64_t>(entry->blocks.size()); ++i) {
    uint32_t& s = entry->blocks[static_cast<size_t>(i)].state;
    if (s == kBlockRequested) s = kBlockAbsent;
  }
}

// A thread's own blocks (in transfer) set back.
void Restore(StreamingStorageEntry* entry, const std::vector<int64_t>& blocks, uint32_t state) {
  ScopedLock lock(Storage::Lock());
  for (int64_t i : blocks) {
    uint32_t& s = entry->blocks[static_cast<size_t>(i)].state;
    // Blocks that have moved on from in transfer, such as those of an earlier run already stored,
    // keep their state, so the full list can be passed after a partial success.
    if (s == kBlockInTransfer) s = state;
  }
}

bool IsServerAddress(const std::string& url) {
  return (url.size() >= 7 && String::EqualNoCaseN(url.c_str(), "http://", 7)) ||
         (url.size() >= 7 && String::EqualNoCaseN(url.c_str(), "file://", 7));
}

int64_t CurrentRate() { return Stats().GetThroughput(); }

// One buffer per thread, so fetches never share memory. It grows to the longest run fetched and is
// kept for the next request.
thread_local std::vector<uint8_t> t_buffer;
// Set when a request cannot be served by any attempt (no server, or a
// transport that cannot be unpacked): a preload is then not put back.
thread_local bool t_unservable = false;

}  // namespace

void SetBackgroundSettings(const BackgroundSettings& settings) {
  ScopedLock hold(S().settingsLock);
  S().settings = settings;
}
BackgroundSettings GetBackgroundSettings() {
  ScopedLock hold(S().settingsLock);
  return S().settings;
}

// --- Downloading one request -----------------------------------------------------------------

namespace {

// Fetches and stores the blocks this thread marked in transfer; on failure
// they are set back to the state given.
bool FetchMarked(FileStackLayer* below, FileHandle* handle, StreamingStorageEntry* entry,
                 const std::vector<int64_t>& mine, uint32_t restore) {
  const char* path = entry->path.c_str();
  const int64_t bs = entry->blockSize;
  bool ok = true;
  size_t at = 0;
  DownloadRecord record;
  record.url = StreamingManifest::GetFileUrl(path);
  record.transport = StreamingManifest::GetFileTransport(path);
  if (!IsServerAddress(record.url)) {
    // No server can serve the file now: fail at once.
    t_unservable = true;
    ErrorContext::Report("StreamingTransport::DownloadRequest - No server for file", 0, kErrorCategoryStreaming);
    Restore(entry, mine, restore);
    return false;
  }
  record.maxRetry = StreamingManifest::GetServerRetries(record.url.c_str(), path);
  if (record.transport && !StreamingTransport::IsUsableTransport(*record.transport)) {
    // The file's own layout is at fault, not the server: it stays in service.
    t_unservable = true;
    const std::string message = "Transport has an invalid md5size or splitsize - " + record.url;
    ErrorContext::Report(message.c_str(), 0, kErrorCategoryRangeDownload);
    Restore(entry, mine, restore);
    return false;
  }
  while (ok && at < mine.size()) {
    // Joins neighbouring blocks into one transfer, which needs the list in ascending order: blocks
    // 2, 3, 4 and 7 become one fetch for 2 to 4 and one for 7.
    size_t end = at + 1;
    while (end < mine.size() && mine[end] == mine[end - 1] + 1) ++end;
    const int64_t offset = mine[at] * bs;
    // The last block of a file may be short. With blocks of 100 and a file of 450 bytes, block 4
    // starts at 400 and stops at 450, so 50 bytes are fetched.
    const int64_t stop = std::min<int64_t>((mine[end - 1] + 1) * bs, entry->size);
    const uint32_t length = static_cast<uint32_t>(stop - offset);
    if (t_buffer.size() < length) t_buffer.resize(length);
    if (!StreamingTransport::Fetch(record, t_buffer.data(), entry->size, offset, length)) {
      // One address per request: the server goes out of service (where the
      // manifest lets it) and this request fails. A waiting reader fails with
      // it; its next read, or a preload's next attempt, goes to another server.
      StreamingManifest::DeactivateServer(record.url.c_str(), path);
      ok = false;
      break;
    }
    S().fetched.fetch_add(length);
    // The run in one data write and one record write.
    const bool stored = Storage::StoreRun(below, handle, t_buffer.data(), offset, length);
    // A failed store is a local matter, so the server is not taken out of service here.
    if (!stored) {
      ok = false;
      break;
    }
    // Called once per stored run, not once per request, and only after the data is in storage.
    if (PeerCompletedHook hook = S().completed.load()) hook(handle, offset, length);
    at = end;
  }
  if (!ok) Restore(entry, mine, restore);
  return ok;
}

// Waits while another thread has blocks of the range in transfer; false
// when transfers are cancelled meanwhile.
bool WaitForOthers(StreamingStorageEntry* entry, int64_t first, int64_t last) {
  for (;;) {
    bool busy = false;
    {
      ScopedLock lock(Storage::Lock());
      for (int64_t i = first; i <= last && !busy; ++i) {
        const uint32_t s = entry->blocks[static_cast<size_t>(i)].state;
        busy = s == kBlockInTransfer || s == kBlockReceived;
      }
    }
    if (!busy) return true;
    if (TransfersCancelled()) return false;
    Thread::Sleep(1);
  }
}

}  // namespace

bool StreamingTransport::DownloadRequest(FileStackLayer* below, FileHandle* handle, const StreamingSegment& segment) {
  // Cleared on entry, so that HandleRequests, which reads the flag after a failure, sees the
  // answer for this request and not for an earlier one.
  t_unservable = false;
  StreamingDownloadUse use(EntryOfHandle(handle));
  StreamingStorageEntry* entry = use.Get();
  if (!entry) return false;
  const std::vector<StreamingSegment> segments =
      StreamingFile::SplitRange(entry, segment.fetchOffset, segment.fetchLength);
  if (segments.empty()) return false;
  // Mark what this thread fetches; a block another thread took meanwhile is
  // left to it, so every block is fetched once.
  std::vector<int64_t> mine;
  uint32_t restore = kBlockAbsent;
  {
    ScopedLock lock(Storage::Lock());
    for (const StreamingSegment& s : segments) {
      if (!IsFetching(s.status) || s.fetchLength == 0) continue;
      restore = s.status == kSegmentRequested ? kBlockRequested : kBlockAbsent;
      const int64_t first = s.fetchOffset / entry->blockSize;
      const int64_t last = (s.fetchOffset + s.fetchLength - 1) / entry->blockSize;
      for (int64_t i = first; i <= last && i < static_cast<int64_t>(entry->blocks.size()); ++i) {
        uint32_t& state = entry->blocks[static_cast<size_t>(i)].state;
        if (state != kBlockAbsent && state != kBlockRequested) continue;
        // Keeps the list strictly ascending, which the joining of runs in FetchMarked relies on.
        // Two segments can meet inside one block, and the block must then be listed once.
        if (!mine.empty() && mine.back() >= i) continue;
        state = kBlockInTransfer;
        mine.push_back(i);
      }
    }
  }
  if (!mine.empty() && !FetchMarked(below, handle, entry, mine, restore)) return false;
  // Blocks of the range that another thread had in transfer: when it gave
  // them back (its fetch failed), this request fetches them, so a reader
  // is not failed by someone else's failure.
  const int64_t first = std::max<int64_t>(segment.fetchOffset, 0) / entry->blockSize;
  // Clamped to the block list, since WaitForOthers and the loop below index without a check. With
  // blocks of 100, offset 250 and length 100 give blocks 2 to 3; a length of 0 is treated as 1.
  const int64_t last =
      std::min<int64_t>(static_cast<int64_t>(entry->blocks.size()) - 1,
                        (segment.fetchOffset + std::max<int64_t>(segment.fetchLength, 1) - 1) / entry->blockSize);
  // At most two rounds of waiting, claiming and fetching. A round that finds no absent or
  // requested block ends the request with success.
  for (int round = 0; round < 2 && first <= last; ++round) {
    if (!WaitForOthers(entry, first, last)) return false;
    mine.clear();
    {
      ScopedLock lock(Storage::Lock());
      for (int64_t i = first; i <= last; ++i) {
        uint32_t& state = entry->blocks[static_cast<size_t>(i)].state;
        if (state != kBlockAbsent && state != kBlockRequested) continue;
        state = kBlockInTransfer;
        mine.push_back(i);
      }
    }
    if (mine.empty()) return true;
    if (!FetchMarked(below, handle, entry, mine, kBlockAbsent)) return false;
  }
  return true;
}

// --- Queues --------------------------------------------------------------------------------------

int PopRequest(StreamingRequest** out, int thread) {
  ScopedLock lock(RequestLock());
  ThreadState& st = S();
  StreamingRequest* r = nullptr;
  int queue = kNoQueue;
  // The rotation carries on where the last pop stopped. From position 0 with only queue 2 filled,
  // the turns 0, 1, 0 miss and the fourth hits, and the next pop starts at position 4.
  for (int tries = 0; tries < 6 && !r; ++tries) {
    const int q = kPattern[st.rotation[0]];
    st.rotation[0] = (st.rotation[0] + 1) % 6;
    if ((r = Requests().TakeFrom(q))) queue = q;
  }
  if (!r && (r = Requests().TakeFrom(3))) queue = 3;
  if (!r && st.backgroundActive.load()) {
    for (int tries = 0; tries < 6 && !r; ++tries) {
      const int q = 4 + kPattern[st.rotation[1]];
      st.rotation[1] = (st.rotation[1] + 1) % 6;
      if ((r = Requests().TakeFrom(q))) queue = q;
    }
  }
  // More urgent work starts the pacing afresh: the delay for queue 6 has to climb again from 0.
  if (r && queue <= 3) st.pacingDelay.store(0);
  // With no request found this stores null. A thread number outside the range pops without being
  // recorded, so IsDownloadActive does not see that request.
  if (thread >= 0 && thread < kDownloadThreadCount) st.current[thread] = r;
  *out = r;
  return r ? queue : kNoQueue;
}

namespace {
void CancelOne(StreamingRequest* r, void*) {
  // The request is not unlinked here. A thread that pops it with active at 0 skips the fetch and
  // completes it as failed.
  r->active.store(0);
  // The handle of a queued request is open: its close cancels it under the
  // request lock first.
  if (r->segment) ReleaseRequested(EntryOfHandle(r->handle), r->segment->fetchOffset, r->segment->fetchLength);
}
}  // namespace

bool CancelQueue(int queue) {
  Requests().ForEachQueued(queue, CancelOne, nullptr);
  Streaming::ForgetPreloads(queue);
  return true;
}

// Finds a thread whose running bit is set and busy bit clear: running 3 and busy 1 give thread 1.
// Returns -1 when there is none.
int FindIdleThread() {
  const uint32_t running = S().running.load();
  const uint32_t busy = S().busy.load();
  for (int i = 0; i < kDownloadThreadCount; ++i) {
    if ((running & (1u << i)) && !(busy & (1u << i))) return i;
  }
  return -1;
}

bool IsDownloadActive() {
  ScopedLock lock(RequestLock());
  for (StreamingRequest* r : S().current) {
    if (r && r->active.load() == 1) return true;
  }
  return false;
}

// Returns at the first moment when no current request is active. It does not stop the threads from
// popping more, so the caller has to hold back new requests if the quiet must last.
void WaitForIdleDownloads() {
  while (IsDownloadActive()) Thread::Sleep(1);
}

// --- Pacing ----------------------------------------------------------------------------------------

uint32_t GetPacingIncrement() {
  // The increment grows from one step to five as the delay nears the bandwidth value. With
  // bandwidth 1000 and step 10, a gap of 1000 adds 10, a gap of 200 adds 40, and a gap of 5 would
  // add 50 but is held to 5.
  const int64_t step = S().step.load();
  if (step <= 0) return 0;
  const int64_t d = static_cast<int64_t>(S().bandwidth.load()) - static_cast<int64_t>(S().pacingDelay.load());
  if (d <= 0) return 0;
  int64_t n = step;
  if (d < 70 * step) n += step;
  if (d < 50 * step) n += step;
  if (d < 30 * step) n += step;
  if (d < 10 * step) n += step;
  // Never past the current value: the pause settles on it.
  return static_cast<uint32_t>(std::min(n, d));
}

void SetBandwidth(uint32_t value, uint32_t divisor) {
  S().bandwidth.store(value);
  // Raises the delay to the new value but never lowers it. A failed exchange reloads delay, so a
  // change made by a download thread meanwhile is taken into account.
  uint32_t delay = S().pacingDelay.load();
  while (value > delay && !S().pacingDelay.compare_exchange_weak(delay, value)) {
  }
  // A divisor of 0 gives step 0, which turns the climbing delay off and leaves the fixed
  // background sleep.
  S().step.store(divisor ? value / divisor : 0);
}
uint32_t GetBandwidthValue() { return S().bandwidth.load(); }
uint32_t GetPacingDelay() { return S().pacingDelay.load(); }
void SetPacingDelay(uint32_t milliseconds) { S().pacingDelay.store(milliseconds); }
uint32_t GetPacingStep() { return S().step.load(); }

bool IsBackgroundActive() { return S().backgroundActive.load() != 0; }
void SetBackgroundActiveFlag(bool on) { S().backgroundActive.store(on ? 1 : 0); }

void SetCompletedHook(PeerCompletedHook hook) {
  // The exchange succeeds only from null, so the first hook stays until ClearPeerHooks removes it.
  PeerCompletedHook none = nullptr;
  S().completed.compare_exchange_strong(none, hook);
}
void SetBusyHook(PeerBusyHook hook) {
  PeerBusyHook none = nullptr;
  S().busyHook.compare_exchange_strong(none, hook);
}
PeerBusyHook GetBusyHook() { return S().busyHook.load(); }
void ClearPeerHooks() {
  S().completed.store(nullptr);
  S().busyHook.store(nullptr);
}

uint32_t GetBackgroundSleep() {
  std::string text;
  StreamingManifest::GetParameter("bgpreloadsleep", text);
  if (text.empty()) return 100;
  const int32_t value = Manifests::ParseNumber32(text.c_str());
  // A negative value means no pause; cast directly it would become a wait of many days.
  return value < 0 ? 0 : static_cast<uint32_t>(value);
}

// Asking has an effect: for queue 6 with a busy peer, the call itself moves the pacing delay on
// and returns the raised value.
uint32_t GetQueueSleep(int queue) {
  PeerBusyHook busy = S().busyHook.load();
  if (queue == 6 && busy && busy() && S().step.load() != 0) {
    const uint32_t add = GetPacingIncrement();
    return S().pacingDelay.fetch_add(add) + add;
  }
  return GetBackgroundSleep();
}

uint64_t FetchedBytes() { return S().fetched.load(); }

// --- The thread loop -----------------------------------------------------------------------------

namespace {

uint32_t PauseAfter(int queue) {
  PeerBusyHook busy = S().busyHook.load();
  const bool peerBusy = busy && busy();
  if (peerBusy && queue == 6 && S().step.load() != 0) {
    const uint32_t add = Streaming::GetPacingIncrement();
    return S().pacingDelay.fetch_add(add) + add;
  }
  return Streaming::GetBackgroundSleep();
}

// Waits up to the time for the pacing event; false when stop was set.
void Pause(uint32_t milliseconds) {
  if (milliseconds == 0 || S().stop.load()) return;
  Event::WaitTimeout(milliseconds, Requests().PacingEvent());
}

void HandleRequests(int i) {
  ThreadState& st = S();
  while (!st.stop.load()) {
    StreamingRequest* r = nullptr;
    int queue;
    bool holdsUse = false;
    StreamingStorageEntry* used = nullptr;
    {
      ScopedLock lock(RequestLock());
      // Set before the pop, so the search for an idle thread below cannot pick this one. The break
      // for empty queues leaves it set until the end of the function.
      st.busy.fetch_or(1u << i);
      queue = Streaming::PopRequest(&r, i);
      if (queue == kNoQueue) break;
      if (Requests().QueuedCount() > 0) {
        // The idle thread waits on the work event first: signalling only
        // its own event would leave it asleep for the whole idle wait.
        const int idle = Streaming::FindIdleThread();
        if (idle >= 0) {
          Event::Signal(st.threadEvents[idle]);
          Requests().SignalWake();
        }
      }
      if (r->active.load() == 1) {
        used = StreamingStorageEntry::AcquireDownload(EntryOfHandle(r->handle));
        holdsUse = used != nullptr;
      }
    }
    bool success = false;
    bool requeue = false;
    // Looked at again because the request may have been cancelled after the lock was released.
    if (holdsUse && r->active.load() == 1) {
      FileStackLayer* below = r->layer ? r->layer->below : nullptr;
      if (!below) below = FileStack::FindStreamingLayer() ? FileStack::FindStreamingLayer()->below : nullptr;
      if (below && StreamingTransport::DownloadRequest(below, r->handle, *r->segment)) {
        r->active.store(0);
        success = true;
        st.failures.store(0);
      } else if (r->active.load() == 1 && !r->waiter && !t_unservable && !st.stop.load()) {
        // Only a preload goes back: no reader waits on it, it is still active, a later attempt can
        // serve it and the threads are not stopping. A waiting reader is told of the failure at
        // once.
        requeue = true;
      } else {
        ReleaseRequested(used, r->segment->fetchOffset, r->segment->fetchLength);
      }
    } else if (holdsUse) {
      ReleaseRequested(used, r->segment->fetchOffset, r->segment->fetchLength);
    }
    if (holdsUse) StreamingStorageEntry::ReleaseDownload(used);
    {
      ScopedLock lock(RequestLock());
      // Cleared before the request is completed or requeued, because IsDownloadActive reads
      // through this pointer and the request is no longer this thread's afterwards.
      st.current[i] = nullptr;
    }
    if (requeue) {
      Requests().Requeue(queue, r);
      Stats().SampleIfDue(StreamingNow());
    } else {
      Requests().Complete(r, success);
    }
    ErrorContext::SetChain(nullptr);
    if (requeue) {
      const BackgroundSettings s = GetBackgroundSettings();
      const uint32_t failures = st.failures.fetch_add(1) + 1;
      uint64_t pause = s.backoffBaseMs;
      // With a base of 250 and a limit of 30000, the first failure pauses 250 ms, the third 1000,
      // and the eighth reaches 32000 and is cut to 30000. The count is shared, so a success on
      // either thread starts it over.
      for (uint32_t k = 1; k < failures && pause < s.backoffMaxMs; ++k) pause *= 2;
      Pause(static_cast<uint32_t>(std::min<uint64_t>(pause, s.backoffMaxMs)));
    } else if (queue >= 3) {
      // Requests from queues 0 to 2 are followed by the next pop without a pause.
      Pause(PauseAfter(queue));
    }
  }
  {
    ScopedLock lock(RequestLock());
    st.busy.fetch_and(~(1u << i));
  }
}

}  // namespace

uint32_t DownloadThreadMain(void* argument) {
  int* word = static_cast<int*>(argument);
  // The starter allocates the number and hands it over; it is copied and freed here before
  // anything else.
  const int i = *word;
  delete word;
  ThreadState& st = S();
  // The running bit was set by the starter, so a shutdown right after the
  // start still waits for this thread.
  while (!st.stop.load()) {
    const BackgroundSettings s = GetBackgroundSettings();
    // Goes back to waiting only when both events timed out and the queues are empty. The look at
    // the queues catches a request whose signal went to the other thread.
    if (!Event::WaitTimeout(s.idleWaitMs, Requests().WorkEvent()) &&
        !Event::WaitTimeout(s.threadEventWaitMs, st.threadEvents[i]) && Requests().QueuedCount() == 0) {
      continue;
    }
    HandleRequests(i);
  }
  {
    ScopedLock lock(RequestLock());
    // Done last, since StopDownloadThreads takes a cleared bit to mean that this thread has
    // finished.
    st.running.fetch_and(~(1u << i));
  }
  return 1;
}

bool StartDownloadThreads() {
  ThreadState& st = S();
  // Stop and cancellation must be cleared before the threads exist, or a restart would end them at
  // once.
  st.stop.store(0);
  SetTransfersCancelled(false);
  Storage::SetReceiveHook(ReceiveHook);
  SetDownloadRateFunction(CurrentRate);
  for (int i = 0; i < kDownloadThreadCount; ++i) {
    {
      ScopedLock lock(RequestLock());
      st.current[i] = nullptr;
    }
    // Events survive a stop, so a restart reuses them.
    if (!st.threadEvents[i].IsValid()) Event::Create(st.threadEvents[i]);
  }
  bool ok = true;
  for (int i = 0; i < kDownloadThreadCount; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "Stream BG DL %d", i);
    {
      ScopedLock lock(RequestLock());
      st.running.fetch_or(1u << i);
    }
    int* argument = new int(i);
    // When creation fails, the number still belongs to this function and the running bit must be
    // taken back, or a later stop would wait forever. The other thread keeps running even though
    // the result is false.
    if (!Thread::CreateDetached(DownloadThreadMain, argument, name)) {
      delete argument;
      ScopedLock lock(RequestLock());
      st.running.fetch_and(~(1u << i));
      ok = false;
    }
  }
  return ok;
}

void StopDownloadThreads() {
  ThreadState& st = S();
  st.stop.store(1);
  // A stalled transfer must not hold shutdown: running downloads end at the
  // HTTP client's next look at their callback.
  SetTransfersCancelled(true);
  Requests().SignalWake();
  for (Event& e : st.threadEvents) {
    if (e.IsValid()) Event::Signal(e);
  }
  while (st.running.load() != 0) {
    // Signalled again in each pass, since one wake may reach only one of the waiting threads.
    Requests().SignalWake();
    Thread::Sleep(10);
  }
  // Removed only after no download thread runs, so samples are taken up to the last delivery.
  Storage::SetReceiveHook(nullptr);
}

bool DownloadThreadsRunning() { return S().running.load() != 0; }

}  // namespace Corvane::Streaming
