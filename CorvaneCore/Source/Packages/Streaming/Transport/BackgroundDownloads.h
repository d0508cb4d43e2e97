#pragma once
// The background download threads "Stream BG DL 0" and "Stream BG DL 1".
// They take the requests that readers and preloads queue (StreamingRequests.h)
// in a fixed pattern of priorities, fetch the missing blocks of each range
// with the range download from the server the manifest chooses, hand them to
// partial storage, wake the waiting readers and pause between background
// requests so that streaming stays within its bandwidth.
//
// Locks: the request lock is never held across a fetch. It is held while a
// thread takes its use of a request's storage entry, so a close of the
// handle (which cancels the handle's requests under the request lock, then
// waits for the entry's downloads) cannot free the handle in between.

#include <atomic>
#include <cstdint>
#include <functional>

#include "Corvane/Sys/File.h"
#include "Corvane/Sys/FileStack.h"
#include "Corvane/Sys/Mutex.h"
#include "Layer/StreamingRequests.h"
#include "Streaming/Control/StreamingControl.h"

namespace Corvane::Streaming {

constexpr int kDownloadThreadCount = 2;
constexpr int kNoQueue = 7;
constexpr int kThroughputSampleCount = 51;

struct ThroughputSample {
  uint64_t bytes = 0;
  uint32_t time = 0;  // milliseconds; 0: not written yet
  uint32_t reserved = 0;
};

// Milliseconds of the streaming clock (Time::GetMilliseconds, low 32 bits);
// tests replace it. Null restores the default.
uint32_t StreamingNow();
void SetStreamingClock(uint32_t (*source)());

// The transfer statistics. The byte figures are the storage's atomic ones
// (TransferStats()); samples, index, report time and hook are guarded here,
// since the download threads, storage deliveries and the engine all touch
// them.
class StreamingStats {
 public:
  void TakeSample(uint32_t now);
  uint32_t GetThroughput() const;
  // Calls the progress hook when active, registered and (with the throttle)
  // at least 5000 ms after the report time.
  void Report();
  void Reset(bool clear);
  void AddRequested(uint64_t n);
  void AddPresent(uint64_t n);
  void AddReceived(uint64_t n);
  // A sample when more than 100 ms passed since the newest one, then a report.
  void SampleIfDue(uint32_t now);
  void SetProgressHook(ProgressHook hook);
  void SetActive(bool active);
  bool IsActive() const;
  void SetReportTime(uint32_t now);
  uint32_t ReportTime() const;
  uint32_t SampleIndex() const;
  ThroughputSample Sample(int index) const;
  // Throttle on by default; tests may turn it off.
  void SetThrottle(bool on);
  // Clears the figures, samples and hook; report time = now (process start).
  void ResetAll(uint32_t now);

  // The rate over samples, newest at the entry before index.
  static uint32_t ComputeThroughput(const ThroughputSample* samples, uint32_t index, uint32_t reportTime);

 private:
  mutable Mutex lock_;
  ThroughputSample samples_[kThroughputSampleCount];
  uint32_t index_ = 0;
  uint32_t reportTime_ = 0;
  bool active_ = false;
  bool throttle_ = true;
  std::atomic<ProgressHook> hook_{nullptr};
};
StreamingStats& Stats();

// Settings of the download threads; tests scale the times down.
struct BackgroundSettings {
  uint32_t idleWaitMs = 100;       // for the work event
  uint32_t threadEventWaitMs = 5;  // then for the thread's own event
  // A preload that failed goes back to its queue; the thread then pauses
  // backoffBaseMs, doubled for every further failure in a row, up to
  // backoffMaxMs, so a dead server is not hammered. A reader's request cuts
  // the pause short.
  uint32_t backoffBaseMs = 250;
  uint32_t backoffMaxMs = 30000;
};
void SetBackgroundSettings(const BackgroundSettings& settings);
BackgroundSettings GetBackgroundSettings();

// Thread side.
uint32_t DownloadThreadMain(void* argument);
bool StartDownloadThreads();
// Sets stop, cancels running transfers, wakes the threads and waits until
// none runs. Requests still queued are completed with failure.
void StopDownloadThreads();
bool DownloadThreadsRunning();

int PopRequest(StreamingRequest** out, int thread);
bool CancelQueue(int queue);
int FindIdleThread();
void WaitForIdleDownloads();
bool IsDownloadActive();
uint32_t GetPacingIncrement();

// Bandwidth figures: current value, pacing delay, step.
uint32_t GetBandwidthValue();
uint32_t GetPacingDelay();
void SetPacingDelay(uint32_t milliseconds);
uint32_t GetPacingStep();

bool IsBackgroundActive();
void SetBackgroundActiveFlag(bool on);

void SetCompletedHook(PeerCompletedHook hook);  // kept once set
void SetBusyHook(PeerBusyHook hook);            // kept once set
PeerBusyHook GetBusyHook();
void ClearPeerHooks();

// The manifest parameter "bgpreloadsleep"; 100 when absent or empty.
uint32_t GetBackgroundSleep();
uint32_t GetQueueSleep(int queue);

// Bytes the threads fetched and stored since start (for tests and benchmarks).
uint64_t FetchedBytes();

namespace StreamingTransport {
// Fetches and stores the missing blocks of one request's range. False when
// the entry is gone or closing, or a fetch or store failed (blocks set back).
bool DownloadRequest(FileStackLayer* below, FileHandle* handle, const StreamingSegment& segment);
}  // namespace StreamingTransport

}  // namespace Corvane::Streaming
