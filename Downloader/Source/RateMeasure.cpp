/*
 * Measures transfer speed and derives waiting times from it. RateMeasure feeds each byte count
 * into a short and a long window and stores both rates; TimeLeftEstimator has its own window and
 * divides the bytes left by its rate, then rounds the result and holds it steady against small
 * changes.
 */
#include "RateMeasure.h"

#include <cmath>

#include "Corvane/Sys/Time.h"

namespace {

uint64_t NowNs() { return static_cast<uint64_t>(Corvane::Time::GetNanoseconds()); }
uint32_t NowSeconds() { return static_cast<uint32_t>(Corvane::Time::GetSeconds()); }

constexpr uint64_t kSecond = 1000000000;
constexpr uint32_t kMaxWait = 20;

}  // namespace

RateMeasure::RateMeasure(double ratePeriod, double fudge)
    : ratePeriod_(static_cast<uint32_t>(ratePeriod)), rateSince_(NowSeconds() - static_cast<uint32_t>(fudge)) {}

void RateMeasure::Update(int32_t bytes) {
  total_ += bytes;
  const uint64_t t = NowNs();
  // A negative count lowers the total but enters the windows as zero.
  const uint64_t counted = bytes > 0 ? static_cast<uint64_t>(bytes) : 0;
  shortWindow_.Add(t, counted);
  shortRate_ = static_cast<double>(shortWindow_.Rate(t));
  longWindow_.Add(t, counted);
  longRate_ = static_cast<double>(longWindow_.Rate(t));
  // The mark never lags now by more than the rate period.
  const uint32_t s = NowSeconds() - ratePeriod_;
  if (rateSince_ < s) rateSince_ = s;
}

double RateMeasure::GetRate(int32_t selector) {
  // Adding zero bytes moves the windows on to now, so the rate falls when nothing arrives.
  Update(0);
  return selector == 1 ? longRate_ : shortRate_;
}

uint32_t RateMeasure::TimeUntilRate(double target) const {
  if (shortRate_ <= target) return 0;
  const uint32_t elapsed = NowSeconds() - rateSince_;
  // The time at which the bytes so far would average the target. After 10 s at 150 with target 100
  // that is 15, a wait of 5 s; at 400 it is 40, and the wait of 30 is cut to 20.
  const double until = std::trunc(static_cast<double>(elapsed) * shortRate_ / target);
  // A wait below zero wraps in 32 bits, so it also gives the limit.
  if (until < elapsed || until - elapsed > kMaxWait) return kMaxWait;
  return static_cast<uint32_t>(until - elapsed);
}

void RateMeasure::ClearWindows() {
  shortWindow_.Clear();
  longWindow_.Clear();
}

TimeLeftEstimator::TimeLeftEstimator(int64_t bytesLeft) : left_(bytesLeft) {}

void TimeLeftEstimator::Update(int32_t bytes) {
  const uint64_t t = NowNs();
  if (!started_) {
    started_ = true;
    startTime_ = lastChangeTime_ = t;
  }
  left_ -= bytes;
  received_ += bytes;
  window_.Add(t, bytes > 0 ? static_cast<uint64_t>(bytes) : 0);
  rate_ = window_.Rate(t);
}

void TimeLeftEstimator::PieceLost(int32_t bytes) {
  // The bytes must be fetched again, but they did arrive, so the speed window keeps them.
  left_ += bytes;
  received_ -= bytes;
}

uint32_t TimeLeftEstimator::StepOf(uint64_t raw) {
  if (raw <= 30) return 1;
  if (raw <= 120) return 2;
  if (raw <= 300) return 5;
  if (raw <= 600) return 15;
  if (raw <= 1800) return 30;
  return 60;
}

uint64_t TimeLeftEstimator::Round(uint64_t raw) {
  const uint32_t step = StepOf(raw);
  uint64_t rounded = raw;
  if (step > 1) {
    const uint64_t m = raw % step;
    // Half the step is a whole-number division: with step 5 it is 2, so 121 becomes 120 and 122
    // becomes 125.
    rounded = m >= step / 2 ? raw + (step - m) : raw - m;
  }
  return rounded < 1 ? 1 : rounded;
}

uint32_t TimeLeftEstimator::Get() {
  if (!started_) return 0;
  const uint64_t t = NowNs();
  window_.Add(t, 0);
  rate_ = window_.Rate(t);
  if (left_ <= 0) {
    estimate_ = 0;
    return 0;
  }
  // No figure until a minute has passed or 2 MiB have come, whichever is first.
  if (t - startTime_ < 60 * kSecond && received_ < 2097152) {
    estimate_ = kUnknown;
    return estimate_;
  }
  // This also keeps the division below from a zero rate.
  if (rate_ < 50) {
    estimate_ = kUnknown;
    return estimate_;
  }
  // Kept below the unknown mark rather than cut to its low 32 bits.
  constexpr uint64_t kMaxFigure = kUnknown - 1;
  uint64_t raw = static_cast<uint64_t>(left_ / rate_);
  if (raw > kMaxFigure) raw = kMaxFigure;
  rawEstimate_ = static_cast<uint32_t>(raw);
  const uint32_t step = StepOf(raw);
  uint64_t figure = Round(raw);
  if (figure > kMaxFigure) figure = kMaxFigure;
  // A small change waits until the shown figure is older than hold; a large one shows at once.
  // Step 5 gives a jump of 20 and a hold of 3 s, step 60 gives 240 and 10 s, and step 1 lets every
  // change through.
  const int64_t maxJump = step == 1 ? 1 : 4 * static_cast<int64_t>(step);
  uint64_t hold = 3 * step / 4;
  if (hold > 10) hold = 10;
  if (figure != estimate_) {
    const int64_t difference = static_cast<int64_t>(figure) - static_cast<int64_t>(estimate_);
    const int64_t jump = difference < 0 ? -difference : difference;
    if (t - lastChangeTime_ > hold * kSecond || jump >= maxJump) {
      estimate_ = static_cast<uint32_t>(figure);
      lastChangeTime_ = t;
    }
  }
  return estimate_;
}
