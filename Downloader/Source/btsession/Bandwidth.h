#pragma once
// Traffic bookkeeping shared by the downloads of a process: the statistics
// block that learns at which upload rate downloading still ran best and
// turns that into the upload limit, the probe that adapts the threshold
// below which HTTP direct download may run, and the per-download rate state
// with the caps it implies.
//
// Every session thread ticks the block and the probe from its step, so both
// take their own lock; a tick costs one or two passes over 128 buckets and
// allocates nothing.

#include <cstdint>
#include <functional>

#include "Corvane/Sys/Mutex.h"

class BandwidthStats {
 public:
  static constexpr uint32_t kBuckets = 128;
  static constexpr uint32_t kBucketWidth = 2048;  // bytes per second per upload bucket

  // The process's block.
  static BandwidthStats& Instance();

  BandwidthStats() = default;
  BandwidthStats(const BandwidthStats&) = delete;
  BandwidthStats& operator=(const BandwidthStats&) = delete;

  // One tick with the whole rates in bytes per second; nowNs is the core
  // system time, queuedBytes what waits in every connection's send queue.
  void Update(uint32_t down, uint32_t up, int64_t nowNs, uint64_t queuedBytes);
  // The glue's queues and the core clock.
  void Update(uint32_t down, uint32_t up);
  // Stored for the next Update.
  void SetSessionTotals(bool complete, bool always1, uint64_t downloaded, uint64_t uploaded, uint64_t totalLength);
  void Decay();

  uint32_t GetUploadLimit() const;
  uint32_t GetMaxDownloadRate() const;

  // For tests and the status page.
  struct Snapshot {
    uint32_t bestDown[kBuckets];
    uint32_t recentBestDown[kBuckets];
    uint32_t samples[kBuckets];
    uint32_t maxUp;
    uint32_t maxDown;
    uint32_t uploadLimit;
    uint32_t phase;
    int64_t phaseStart;
    uint32_t probeBase;
  };
  Snapshot Get() const;
  void ResetForTesting();

 private:
  void DecayLocked();

  mutable Corvane::Mutex lock_;
  uint32_t bestDown_[kBuckets] = {};
  uint32_t recentBestDown_[kBuckets] = {};
  uint32_t samples_[kBuckets] = {};
  uint32_t maxUp_ = 0;
  uint32_t maxDown_ = 0;
  uint32_t uploadLimit_ = 0;
  uint32_t phase_ = 0;
  int64_t phaseStart_ = 0;
  uint32_t probeBase_ = 0;
  bool complete_ = false;
  bool always1_ = true;
  uint64_t downloaded_ = 0;
  uint64_t uploaded_ = 0;
  uint64_t totalLength_ = 0;
};

// The process-wide probe of the HTTP direct threshold: while HTTP direct
// download runs, ten samples of the best download rate half a second to two
// seconds apart; once they settle (deviation below 10) below the threshold,
// the threshold comes down to them, and HTTP direct download pauses for a
// while after each full set.
class ThresholdProbe {
 public:
  static ThresholdProbe& Instance();

  // What the engine object hands in and gets back.
  struct Download {
    uint32_t threshold = 0;                            // directDownloadThreshold, read and written
    uint32_t probeDelay = 0;                           // directProbeDelay (ms), written after a full set
    uint32_t probeStart = 0;                           // directProbeStart (ms), written after a full set
    double shortRate = 0;                              // measure 2's short-window rate
    int64_t directRate = 0;                            // HttpDirectDownloader::GetRate
    uint32_t maxDownloadRate = 0;                      // BandwidthStats::GetMaxDownloadRate
    std::function<uint32_t(uint32_t)> clampThreshold;  // HttpDirectDownloader::ClampThreshold
  };
  void Step(Download& download, uint32_t nowMs);

  struct State {
    bool probing;
    uint32_t probeTime;
    uint32_t probeIndex;
    bool probeFull;
    uint64_t probeSum;
    uint32_t samples[10];
    uint64_t probeMean;
    uint64_t probeDeviation;
  };
  State Get() const;
  void ResetForTesting();

 private:
  mutable Corvane::Mutex lock_;
  bool probing_ = false;
  uint32_t probeTime_ = 0;
  uint32_t probeIndex_ = 0;
  bool probeFull_ = false;
  uint64_t probeSum_ = 0;
  uint32_t samples_[10] = {};
  uint64_t probeMean_ = 0;
  uint64_t probeDeviation_ = 0;
};

// Rate states of one download.
constexpr uint32_t kRateStateNormal = 0;
constexpr uint32_t kRateStateSlow = 1;
constexpr uint32_t kRateStateStartUp = 2;

// The rate-state step of a statistics tick: a rate above 10000 bytes per
// second or completion makes the state normal for good; start-up turns slow
// once the profile's wait (300 s background, else 120 s) passed with data
// downloaded, and starts the wait again without any. phaseStart and
// nowSeconds are seconds of the monotonic clock.
uint32_t StepRateState(uint32_t rateState, uint32_t* phaseStart, double downRate, double upRate, bool complete,
                       int64_t downloadedTotal, uint32_t profile, uint32_t nowSeconds);

// The caps a statistics tick sets.
struct RateCaps {
  bool set = false;  // false: maxUploadRate rules, the caps stay as they are
  uint32_t download = 0;
  uint32_t upload = 0;
  bool probe = false;       // run the threshold probe afterwards
  bool viaSession = false;  // through BtSession's setters (they also keep the status)
};
// rateState may become normal (maxUploadRate set).
RateCaps CapsFor(uint32_t profile, uint32_t* rateState, uint32_t maxUploadRate, uint32_t uploadLimit,
                 bool newThreshold);
