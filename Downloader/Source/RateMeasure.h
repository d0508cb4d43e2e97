#pragma once
// Transfer rates in bytes per second over sliding windows of time buckets on
// the core monotonic clock, and the remaining-time figure a display shows.
// Neither class locks: the owner serialises the calls on an instance.

#include <array>
#include <cstdint>

// A ring of byte counts covering the last N periods of P nanoseconds.
template <uint32_t N, uint64_t P>
class RateWindow {
 public:
  static constexpr uint64_t kWindow = uint64_t{N} * P;

  void Add(uint64_t t, uint64_t bytes) {
    Advance(t);
    const uint64_t q = t / P;
    const uint64_t r = t % P;
    const uint64_t pq = previousAddTime_ / P;
    if (pq + 1 == q) {
      // Bytes that arrived across a bucket boundary are shared by time.
      const uint64_t part = static_cast<uint64_t>(static_cast<unsigned __int128>(bytes) * r / P);
      buckets_[q % N] += part;
      buckets_[pq % N] += bytes - part;
    } else {
      buckets_[q % N] += bytes;
    }
    sum_ += bytes;
    previousAddTime_ = t;
    lastTime_ = t;
  }

  // The not yet elapsed part of the current bucket is filled in from the
  // oldest one.
  int64_t Rate(uint64_t t) {
    Advance(t);
    const uint64_t q = t / P;
    const uint64_t r = t % P;
    const uint64_t oldest = (q % N + 1) % N;
    windowSum_ = sum_ + static_cast<uint64_t>(static_cast<unsigned __int128>(buckets_[oldest]) * (P - r) / P);
    // 128 bits: a window of 24 s at 384 MB/s already overflows 64.
    const unsigned __int128 rate = (static_cast<unsigned __int128>(windowSum_) * 1000000000u + kWindow / 2) / kWindow;
    rate_ = rate > static_cast<unsigned __int128>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(rate);
    return rate_;
  }

  void Clear() { *this = RateWindow(); }

  uint64_t Sum() const { return sum_; }
  uint64_t Bucket(uint32_t index) const { return buckets_[index % N]; }

 private:
  void Advance(uint64_t t) {
    if (t >= kWindow) {
      const uint64_t lo = lastTime_ > t - kWindow ? lastTime_ : t - kWindow;
      uint64_t first = lo / P + 1;
      const uint64_t last = t / P;
      if (first <= last) {
        if (last - first >= N) first = last - N + 1;
        for (uint64_t p = first; p <= last; ++p) {
          sum_ -= buckets_[p % N];
          buckets_[p % N] = 0;
        }
      }
    }
    lastTime_ = t;
  }

  uint64_t lastTime_ = 0;
  uint64_t previousAddTime_ = 0;
  uint64_t sum_ = 0;
  uint64_t windowSum_ = 0;
  int64_t rate_ = 0;
  std::array<uint64_t, N> buckets_{};
};

class RateMeasure {
 public:
  RateMeasure(double ratePeriod, double fudge);

  // bytes 0 only refreshes.
  void Update(int32_t bytes);
  // Selector 1: the 24 s window; anything else: the 8 s window. Refreshes
  // first.
  double GetRate(int32_t selector);
  double GetLastRate() const { return shortRate_; }
  int64_t GetTotal() const { return total_; }
  // Seconds to wait before the rate since the mark falls to the target, at
  // most 20.
  uint32_t TimeUntilRate(double target) const;
  void ClearWindows();

 private:
  RateWindow<20, 400000000> shortWindow_;
  RateWindow<40, 600000000> longWindow_;
  uint32_t ratePeriod_;
  uint32_t rateSince_;
  double shortRate_ = 0.0;
  double longRate_ = 0.0;
  int64_t total_ = 0;
};

class TimeLeftEstimator {
 public:
  static constexpr uint32_t kUnknown = 0xFFFFFFFF;

  explicit TimeLeftEstimator(int64_t bytesLeft);

  void Update(int32_t bytes);
  void PieceLost(int32_t bytes);
  // Whole seconds: 0 when done or not started, kUnknown while it cannot be
  // told.
  uint32_t Get();

  // The figure rounded to the step that goes with its size (1 s up to 30 s,
  // then 2, 5, 15, 30 and 60 s).
  static uint32_t StepOf(uint64_t raw);
  static uint64_t Round(uint64_t raw);

 private:
  RateWindow<32, 375000000> window_;
  bool started_ = false;
  int64_t left_;
  int64_t received_ = 0;
  int64_t rate_ = 0;
  uint64_t startTime_ = 0;
  uint32_t estimate_ = kUnknown;
  uint32_t rawEstimate_ = 0;
  uint64_t lastChangeTime_ = 0;
};
