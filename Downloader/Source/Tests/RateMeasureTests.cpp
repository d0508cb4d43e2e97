#include <gtest/gtest.h>

#include <cstdint>

#include "FakeClock.h"
#include "RateMeasure.h"

namespace {

constexpr uint64_t kStart = uint64_t{1000} * 1000000000;  // 1000 s: past every window length

// Feeds bytes every interval for a duration.
template <class Sink>
void Feed(ScopedFakeClock& clock, Sink&& sink, int32_t bytes, uint64_t intervalMs, uint64_t durationMs) {
  for (uint64_t t = 0; t < durationMs; t += intervalMs) {
    clock.AdvanceMs(intervalMs);
    sink(bytes);
  }
}

TEST(RateMeasure, SteadyStreamReadsItsRateOnceEachWindowIsFull) {
  ScopedFakeClock clock(kStart);
  RateMeasure m(20, 5);
  auto update = [&](int32_t n) { m.Update(n); };
  Feed(clock, update, 100, 100, 8000);
  EXPECT_EQ(m.GetRate(0), 1000.0);
  EXPECT_LT(m.GetRate(1), 1000.0);  // 24 s window only a third full
  Feed(clock, update, 100, 100, 16000);
  EXPECT_EQ(m.GetRate(0), 1000.0);
  EXPECT_EQ(m.GetRate(1), 1000.0);
  EXPECT_EQ(m.GetRate(7), 1000.0);  // anything but 1 is the short window
  EXPECT_EQ(m.GetTotal(), 240 * 100);
  // Every moment within a bucket reads the same.
  for (int i = 0; i < 8; ++i) {
    clock.AdvanceMs(50);
    m.Update(i % 2 ? 100 : 0);
    if (i % 2) {
      EXPECT_EQ(m.GetLastRate(), 1000.0) << i;
    }
  }
}

TEST(RateMeasure, WindowsEmptyAfterTheirLength) {
  ScopedFakeClock clock(kStart);
  RateMeasure m(20, 5);
  auto update = [&](int32_t n) { m.Update(n); };
  Feed(clock, update, 100, 100, 30000);
  clock.AdvanceMs(7500);
  EXPECT_GT(m.GetRate(0), 0.0);
  clock.AdvanceMs(500);
  EXPECT_EQ(m.GetRate(0), 0.0);  // 8 s after the last Update
  clock.AdvanceMs(15500);
  EXPECT_GT(m.GetRate(1), 0.0);
  clock.AdvanceMs(500);
  EXPECT_EQ(m.GetRate(1), 0.0);  // 24 s after it
  EXPECT_EQ(m.GetTotal(), 300 * 100);
}

TEST(RateMeasure, LoopbackRatesInBothWindows) {
  // A 24 s window at these rates holds more than 64 bits can multiply by 10^9.
  for (const int32_t perTenth : {50000000, 100000000, 200000000}) {
    ScopedFakeClock clock(kStart);
    RateMeasure m(20, 5);
    Feed(clock, [&](int32_t n) { m.Update(n); }, perTenth, 100, 30000);
    EXPECT_EQ(m.GetRate(0), perTenth * 10.0);
    EXPECT_EQ(m.GetRate(1), perTenth * 10.0);
  }
}

TEST(RateWindow, BytesAcrossABoundaryAreSharedByTime) {
  RateWindow<20, 400000000> w;
  const uint64_t base = kStart;   // a bucket boundary
  w.Add(base + 300000000, 1000);  // 300 ms into bucket q
  w.Add(base + 500000000, 1000);  // 100 ms into bucket q + 1: a quarter stays there
  const uint32_t q = static_cast<uint32_t>(base / 400000000);
  EXPECT_EQ(w.Bucket(q), 1000u + 750u);
  EXPECT_EQ(w.Bucket(q + 1), 250u);
  // Not the next bucket: everything goes to the new one.
  w.Add(base + 1300000000, 400);
  EXPECT_EQ(w.Bucket(q + 3), 400u);
  EXPECT_EQ(w.Sum(), 2400u);
}

TEST(RateMeasure, TimeUntilRate) {
  ScopedFakeClock clock(kStart);
  RateMeasure m(20, 5);
  auto update = [&](int32_t n) { m.Update(n); };
  Feed(clock, update, 100, 100, 10000);  // 1000 B/s, rate since now - 15 s
  EXPECT_EQ(m.TimeUntilRate(1000.0), 0u);
  EXPECT_EQ(m.TimeUntilRate(5000.0), 0u);
  // 15 s at 1000 B/s against 800: 18.75 s, so 3 more.
  EXPECT_EQ(m.TimeUntilRate(800.0), 3u);
  EXPECT_EQ(m.TimeUntilRate(500.0), 15u);
  EXPECT_EQ(m.TimeUntilRate(100.0), 20u);
  EXPECT_EQ(m.TimeUntilRate(1.0), 20u);
  // The mark never lags by more than the rate period: after 30 s more it is
  // now - 20 s.
  Feed(clock, update, 100, 100, 30000);
  EXPECT_EQ(m.TimeUntilRate(500.0), 20u);
  EXPECT_EQ(m.TimeUntilRate(800.0), 5u);
}

TEST(RateMeasure, ClearWindowsKeepsTotalAndRates) {
  ScopedFakeClock clock(kStart);
  RateMeasure m(20, 5);
  auto update = [&](int32_t n) { m.Update(n); };
  Feed(clock, update, 100, 100, 10000);
  m.ClearWindows();
  EXPECT_EQ(m.GetLastRate(), 1000.0);
  EXPECT_EQ(m.GetTotal(), 10000);
  EXPECT_EQ(m.GetRate(0), 0.0);
}

TEST(TimeLeftEstimator, RoundsToItsSteps) {
  struct Case {
    uint64_t raw, want;
  };
  const Case cases[] = {{0, 1},       {1, 1},       {30, 30},     {31, 32},     {100, 100},     {111, 112},
                        {119, 120},   {121, 120},   {122, 125},   {301, 300},   {307, 307 + 8}, {601, 600},
                        {1234, 1230}, {1260, 1260}, {1275, 1290}, {1801, 1800}, {1830, 1860},   {1829, 1800}};
  for (const Case& c : cases) EXPECT_EQ(TimeLeftEstimator::Round(c.raw), c.want) << c.raw;
}

TEST(TimeLeftEstimator, UnknownUntilAMinuteOrTwoMegabytes) {
  ScopedFakeClock clock(kStart);
  TimeLeftEstimator e(10000000);
  EXPECT_EQ(e.Get(), 0u);  // not started
  auto update = [&](int32_t n) { e.Update(n); };
  Feed(clock, update, 1000, 100, 30000);
  EXPECT_EQ(e.Get(), TimeLeftEstimator::kUnknown);
  // The first Update came 100 ms in: a minute after it, not before.
  Feed(clock, update, 1000, 100, 30000);
  EXPECT_EQ(e.Get(), TimeLeftEstimator::kUnknown);
  Feed(clock, update, 1000, 100, 100);
  EXPECT_NE(e.Get(), TimeLeftEstimator::kUnknown);

  TimeLeftEstimator fast(100000000);
  Feed(
      clock, [&](int32_t n) { fast.Update(n); }, 1048576, 100, 2000);
  EXPECT_NE(fast.Get(), TimeLeftEstimator::kUnknown);  // 2 MiB came within the minute

  TimeLeftEstimator slow(100000000);
  Feed(
      clock, [&](int32_t n) { slow.Update(n); }, 4, 100, 70000);
  EXPECT_EQ(slow.Get(), TimeLeftEstimator::kUnknown);  // 40 B/s
}

TEST(TimeLeftEstimator, FiguresAfterTheFirstMinute) {
  struct Case {
    int32_t perTenth;  // bytes every 100 ms
    uint32_t want;
  };
  // 1,000,000 bytes left at 10,000 and 9,000 bytes per second.
  const Case cases[] = {{1000, 100}, {900, 112}};
  for (const Case& c : cases) {
    ScopedFakeClock clock(kStart);
    TimeLeftEstimator e(1000000 + 610 * c.perTenth);
    Feed(
        clock, [&](int32_t n) { e.Update(n); }, c.perTenth, 100, 61000);
    EXPECT_EQ(e.Get(), c.want) << c.perTenth;
  }
}

TEST(TimeLeftEstimator, SmallChangesWaitForTheHoldTime) {
  ScopedFakeClock clock(kStart);
  TimeLeftEstimator e(1000000 + 610000);
  Feed(
      clock, [&](int32_t n) { e.Update(n); }, 1000, 100, 61000);
  ASSERT_EQ(e.Get(), 100u);  // step 2: hold 1 s, jump 8
  // The same rate from here on, with the bytes left kept.
  auto steady = [&](int32_t n) {
    e.Update(n);
    e.PieceLost(n);
  };
  e.PieceLost(20000);  // 102 s
  EXPECT_EQ(e.Get(), 100u);
  Feed(clock, steady, 1000, 100, 1000);
  EXPECT_EQ(e.Get(), 100u);  // exactly the hold time
  Feed(clock, steady, 1000, 100, 100);
  EXPECT_EQ(e.Get(), 102u);
  // A change of at least four steps shows at once: 122 s rounds to 125.
  e.PieceLost(200000);
  EXPECT_EQ(e.Get(), 125u);
}

TEST(TimeLeftEstimator, PieceLostAndDone) {
  ScopedFakeClock clock(kStart);
  TimeLeftEstimator e(1000);
  e.Update(600);
  e.Update(400);
  EXPECT_EQ(e.Get(), 0u);  // done
  e.PieceLost(500);
  EXPECT_EQ(e.Get(), TimeLeftEstimator::kUnknown);  // left again, first minute
}

TEST(TimeLeftEstimator, HugeFiguresStayBelowUnknown) {
  ScopedFakeClock clock(kStart);
  TimeLeftEstimator e(INT64_MAX / 2);
  auto update = [&](int32_t n) { e.Update(n); };
  Feed(clock, update, 10, 100, 61000);  // 100 B/s
  // Clamped to 0xFFFFFFFE, then rounded down to its 60 s step.
  EXPECT_EQ(e.Get(), 4294967280u);
}

}  // namespace
