/*
 * Works out upload limits and download thresholds from measured transfer rates.
 * BandwidthStats::Update files each pair of rates under a bucket of upload speed, picks a bucket
 * with a good download rate and moves through phases that apply the matching limit, probe above it
 * and age the records. ThresholdProbe::Step raises a download's threshold at once but lowers it
 * only after ten steady samples. Both classes have a shared instance and guard their state with a
 * lock. StepRateState and CapsFor keep nothing between calls: the caller holds the rate state and
 * phase start and passes them in.
 */
#include "btsession/Bandwidth.h"

#include <algorithm>
#include <cmath>

#include "Corvane/Sys/Time.h"
#include "Glue/Conn-test.h"

using Corvane::ScopedLock;

namespace {
constexpr int64_t kSecondNs = 1000000000;
}

BandwidthStats& BandwidthStats::Instance() {
  static BandwidthStats stats;
  return stats;
}

void BandwidthStats::Update(uint32_t down, uint32_t up) {
  Update(down, up, Corvane::Time::GetSystemTime(), NetConn::GetQueuedBytes(0));
}

void BandwidthStats::Update(uint32_t down, uint32_t up, int64_t nowNs, uint64_t queuedBytes) {
  ScopedLock hold(lock_);
  // The 64-bit sum cannot wrap for rates near 2^32. Uploads faster than the table covers share the
  // last bucket.
  const uint32_t b = std::min<uint64_t>((uint64_t{up} + 1024) / kBucketWidth, kBuckets - 1);
  bestDown_[b] = std::max(bestDown_[b], down);
  recentBestDown_[b] = std::max(recentBestDown_[b], down);
  ++samples_[b];
  maxUp_ = std::max(maxUp_, up);
  maxDown_ = std::max(maxDown_, down);

  // The bucket whose best download rate was highest, or still kept pace
  // with its upload rate.
  const int64_t n = std::min<int64_t>((int64_t{maxUp_} + 1024) / kBucketWidth + 1, kBuckets);
  uint32_t best = 0;
  int64_t k = 0;
  for (int64_t i = 0; i < n; ++i) {
    // The second test lets a faster upload win over a better download. With 5000 in bucket 1 and
    // 4000 in bucket 2, 4000 is below 5000 but at least 2 * 1536 = 3072, so k becomes 2 and best
    // falls to 4000.
    if (bestDown_[i] > best || int64_t{bestDown_[i]} >= i * 1536) {
      best = bestDown_[i];
      k = i;
    }
  }
  // The fastest bucket tried has nothing above it to compare with, so it teaches no limit: with n
  // = 6, k = 5 is turned into 0 while k = 4 stands.
  if (k == kBuckets - 1 || k > n - 2) k = 0;
  const uint32_t learned = static_cast<uint32_t>(k * kBucketWidth);

  switch (phase_) {
    case 0:
      // Each slower sample restarts the timer, so phase 0 ends only at a sample of 1000 or more
      // that comes over 60 seconds after phaseStart_.
      if (up < 1000) phaseStart_ = nowNs;
      if (nowNs - phaseStart_ > 60 * kSecondNs) {
        // DecayLocked and not Decay, because lock_ is already held here.
        DecayLocked();
        probeBase_ = 0;
        phase_ = 1;
        phaseStart_ = nowNs;
      }
      break;
    case 1:
      uploadLimit_ = learned;
      if (nowNs - phaseStart_ > 50 * kSecondNs) {
        phase_ = 2;
        probeBase_ = 0;
        phaseStart_ = nowNs;
      }
      break;
    default:
      uploadLimit_ = probeBase_ + learned;
      // Grows with each call, not with time: a learned value of 20480 adds 163 (163.84 cut to an
      // integer) per call until the 30 seconds are over.
      probeBase_ += static_cast<uint32_t>(learned * 0.008);
      if (nowNs - phaseStart_ > 30 * kSecondNs) {
        DecayLocked();
        uploadLimit_ = learned;
        phase_ = 1;
        phaseStart_ = nowNs;
      }
      break;
  }

  uint64_t base;
  // Phase 0 does not set uploadLimit_, so there it is still the final value of the previous call,
  // factor included.
  if (queuedBytes == 0 || uploadLimit_ == 0) {
    base = (complete_ || uploaded_ > downloaded_) ? maxUp_ : 0;
  } else {
    // The limit is kept from falling below a tenth of the best download rate or 10240: a limit of
    // 8000 with maxDown_ at 500000 gives 50000.
    base = std::max<uint64_t>({uploadLimit_, maxDown_ / 10, 10240});
  }
  double factor = complete_ ? 0.475 : 0.95;
  if (uploaded_ > downloaded_) {
    // Sending more than was received cuts the limit: 120 against 100 gives e = 0.2 and a factor of
    // 0.95 * 0.68 = 0.646. The cap of 0.5 leaves at least a fifth of the factor, and a download
    // total of 0 takes that cap without a division.
    const double e =
        downloaded_ == 0 ? 0.5 : std::min(static_cast<double>(uploaded_) / static_cast<double>(downloaded_) - 1, 0.5);
    factor *= 1 - 1.6 * e;
  }
  const double limit = static_cast<double>(base) * factor;
  uploadLimit_ = limit >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(limit);
}

// The totals first count in the next Update; the current limit is not worked out again here.
void BandwidthStats::SetSessionTotals(bool complete, bool always1, uint64_t downloaded, uint64_t uploaded,
                                      uint64_t totalLength) {
  ScopedLock hold(lock_);
  complete_ = complete;
  always1_ = always1;
  downloaded_ = downloaded;
  uploaded_ = uploaded;
  totalLength_ = totalLength;
}

void BandwidthStats::Decay() {
  ScopedLock hold(lock_);
  DecayLocked();
}

void BandwidthStats::DecayLocked() {
  for (uint32_t i = 0; i < kBuckets; ++i) {
    if (bestDown_[i] < 1000) {
      // A best below 1000 is replaced outright, so a bucket with no recent sample drops to 0 here.
      bestDown_[i] = recentBestDown_[i];
    } else if (samples_[i] > 2) {
      // A best of 9000 with a recent best of 6000 becomes (6000 + 18000) / 3 = 8000. With two
      // samples or fewer the recent best is passed over and 9000 fades to 8100.
      bestDown_[i] = static_cast<uint32_t>((uint64_t{recentBestDown_[i]} + 2 * uint64_t{bestDown_[i]}) / 3);
    } else {
      bestDown_[i] = static_cast<uint32_t>(9 * uint64_t{bestDown_[i]} / 10);
    }
    samples_[i] = 0;
    // The buckets run upwards, so the highest one that is not 0 decides. If all are 0, maxUp_
    // keeps its value.
    if (bestDown_[i] != 0) maxUp_ = i * kBucketWidth + 1023;
  }
  std::fill(std::begin(recentBestDown_), std::end(recentBestDown_), 0u);
}

uint32_t BandwidthStats::GetUploadLimit() const {
  ScopedLock hold(lock_);
  return uploadLimit_;
}

uint32_t BandwidthStats::GetMaxDownloadRate() const {
  ScopedLock hold(lock_);
  return maxDown_;
}

BandwidthStats::Snapshot BandwidthStats::Get() const {
  // One lock spans all the copies, so the fields belong to the same moment.
  ScopedLock hold(lock_);
  Snapshot s{};
  std::copy(std::begin(bestDown_), std::end(bestDown_), s.bestDown);
  std::copy(std::begin(recentBestDown_), std::end(recentBestDown_), s.recentBestDown);
  std::copy(std::begin(samples_), std::end(samples_), s.samples);
  s.maxUp = maxUp_;
  s.maxDown = maxDown_;
  s.uploadLimit = uploadLimit_;
  s.phase = phase_;
  s.phaseStart = phaseStart_;
  s.probeBase = probeBase_;
  return s;
}

void BandwidthStats::ResetForTesting() {
  ScopedLock hold(lock_);
  std::fill(std::begin(bestDown_), std::end(bestDown_), 0u);
  std::fill(std::begin(recentBestDown_), std::end(recentBestDown_), 0u);
  std::fill(std::begin(samples_), std::end(samples_), 0u);
  maxUp_ = maxDown_ = uploadLimit_ = phase_ = probeBase_ = 0;
  phaseStart_ = 0;
  complete_ = false;
  always1_ = true;
  downloaded_ = uploaded_ = totalLength_ = 0;
}

ThresholdProbe& ThresholdProbe::Instance() {
  static ThresholdProbe probe;
  return probe;
}

void ThresholdProbe::Step(Download& d, uint32_t nowMs) {
  ScopedLock hold(lock_);
  const uint32_t m = d.maxDownloadRate;
  if (d.threshold < m) {
    d.threshold = d.clampThreshold ? d.clampThreshold(m) : m;
    return;
  }
  const int64_t n = d.directRate;
  if (n <= 0) {
    probing_ = false;
    return;
  }
  if (!probing_) {
    // This call only opens the window; the first sample is taken 500 ms later at the earliest.
    probing_ = true;
    probeTime_ = nowMs;
    probeFull_ = false;
    probeIndex_ = 0;
    probeSum_ = 0;
    std::fill(std::begin(samples_), std::end(samples_), 0u);
    return;
  }
  // Unsigned subtraction stays right when the millisecond counter wraps.
  const uint32_t dt = nowMs - probeTime_;
  if (dt < 500) return;
  // After so long a gap the samples no longer form one run, so they are given up and a later call
  // opens a new window.
  if (dt >= 2000) {
    probing_ = false;
    return;
  }
  // Swaps the oldest sample for the new one. The difference may wrap below zero, but the sum comes
  // out right: 5000 with 700 replaced by 500 gives 4800.
  probeSum_ += uint64_t{m} - samples_[probeIndex_];
  samples_[probeIndex_] = m;
  probeTime_ = nowMs;
  // Holds from the tenth sample on, so the figures are then renewed with every further sample.
  if (probeFull_ || probeIndex_ == 9) {
    probeFull_ = true;
    probeMean_ = probeSum_ / 10;
    uint64_t variance = 0;
    for (uint32_t sample : samples_) {
      const int64_t diff = static_cast<int64_t>(probeMean_) - static_cast<int64_t>(sample);
      // Each term is cut to an integer: samples alternating between 995 and 1005 have a mean of
      // 1000 and add 25 / 10 = 2 ten times, so the deviation is the root of 20, cut to 4.
      variance += static_cast<uint64_t>(diff * diff) / 10;
    }
    probeDeviation_ = static_cast<uint64_t>(std::sqrt(static_cast<float>(variance)));
    d.probeStart = nowMs;
    const float delay =
        (static_cast<float>(d.shortRate - static_cast<double>(n)) / 10000000.0f + static_cast<float>(n / 10000000)) *
        1000.0f;
    // A shortRate below directRate can make the delay negative, and converting a float outside the
    // range of uint32_t is undefined, hence both bounds.
    d.probeDelay = delay <= 0 ? 0 : (delay >= 4294967295.0f ? 0xFFFFFFFFu : static_cast<uint32_t>(delay));
    if (probeDeviation_ < 10 && m < d.threshold) d.threshold = d.clampThreshold ? d.clampThreshold(m) : m;
  }
  probeIndex_ = (probeIndex_ + 1) % 10;
}

ThresholdProbe::State ThresholdProbe::Get() const {
  ScopedLock hold(lock_);
  State s{};
  s.probing = probing_;
  s.probeTime = probeTime_;
  s.probeIndex = probeIndex_;
  s.probeFull = probeFull_;
  s.probeSum = probeSum_;
  std::copy(std::begin(samples_), std::end(samples_), s.samples);
  s.probeMean = probeMean_;
  s.probeDeviation = probeDeviation_;
  return s;
}

void ThresholdProbe::ResetForTesting() {
  ScopedLock hold(lock_);
  probing_ = probeFull_ = false;
  probeTime_ = probeIndex_ = 0;
  probeSum_ = probeMean_ = probeDeviation_ = 0;
  std::fill(std::begin(samples_), std::end(samples_), 0u);
}

uint32_t StepRateState(uint32_t rateState, uint32_t* phaseStart, double downRate, double upRate, bool complete,
                       int64_t downloadedTotal, uint32_t profile, uint32_t nowSeconds) {
  // Normal is final here: neither test in this function changes it again.
  if (rateState != kRateStateNormal && (downRate > 10000.0 || upRate > 10000.0 || complete))
    rateState = kRateStateNormal;
  const uint32_t wait = profile == 1 ? 300 : 120;
  // The signed difference makes a clock that stepped back count as negative: 99 after a start of
  // 100 is -1, not 4294967295.
  if (rateState == kRateStateStartUp && static_cast<int64_t>(static_cast<int32_t>(nowSeconds - *phaseStart)) >= wait) {
    // With nothing downloaded yet the wait starts over instead of turning slow.
    if (downloadedTotal != 0) {
      rateState = kRateStateSlow;
    } else {
      *phaseStart = nowSeconds;
    }
  }
  return rateState;
}

RateCaps CapsFor(uint32_t profile, uint32_t* rateState, uint32_t maxUploadRate, uint32_t uploadLimit,
                 bool newThreshold) {
  RateCaps caps;
  // A given maxUploadRate bypasses the rate states: the caller's state is forced to normal and the
  // caps stay at their defaults.
  if (maxUploadRate != 0) {
    *rateState = kRateStateNormal;
    return caps;
  }
  caps.set = true;
  if (profile == 1) {
    const bool slow = *rateState == kRateStateSlow;
    caps.download = slow ? 3000 : 10000;
    // Outside the slow state the limit is held within 7500 to 15000, so an uploadLimit of 0 still
    // gives 7500.
    caps.upload = slow ? 0 : std::clamp<uint32_t>(uploadLimit, 7500, 15000);
    return caps;
  }
  caps.download = 0;
  // Passed on without the clamp used for profile 1, so a limit of 0 stays 0.
  caps.upload = uploadLimit;
  caps.viaSession = true;
  caps.probe = newThreshold;
  return caps;
}
