// The process-wide statistics block, the threshold probe, the rate states and
// the caps by profile, as tables of scripted ticks.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "btsession/Bandwidth.h"

namespace {

// Update takes its time in nanoseconds, so the tests write whole seconds as multiples of this. The
// rate state table further down counts in seconds and the probe in milliseconds.
constexpr int64_t kSecond = 1000000000;

class BandwidthStatsTest : public ::testing::Test {
 protected:
  // The fixture works on a block of its own and not on Instance(), so nothing learned here reaches
  // the tests that use the process-wide one.
  void SetUp() override { stats.ResetForTesting(); }
  BandwidthStats stats;
};

TEST_F(BandwidthStatsTest, UploadRatesFallIntoTheirBuckets) {
  struct Row {
    uint32_t up;
    uint32_t bucket;
  };
  // A bucket is 2048 wide and centred on its multiple, so the index is (up + 1024) / 2048, held at
  // 127. For example 3071 gives 4095 / 2048 = 1 and 3072 gives 2. The last row guards the 32-bit
  // edge: adding 1024 to 0xFFFFFFFF in 32 bits would wrap to 1023 and land in bucket 0.
  const Row rows[] = {{0, 0},
                      {1023, 0},
                      {1024, 1},
                      {3071, 1},
                      {3072, 2},
                      {127 * 2048 - 1025, 126},
                      {127 * 2048 - 1024, 127},
                      {10000000, 127},
                      {0xFFFFFFFFu, 127}};
  for (const Row& row : rows) {
    // Without the reset, rows that share a bucket would count a second sample, and maxUp would
    // keep the largest earlier row.
    stats.ResetForTesting();
    stats.Update(5000, row.up, 0, 0);
    const BandwidthStats::Snapshot s = stats.Get();
    EXPECT_EQ(s.bestDown[row.bucket], 5000u) << row.up;
    EXPECT_EQ(s.samples[row.bucket], 1u) << row.up;
    // The highest upload is kept exactly as given here; it is rounded to a bucket edge only by a
    // decay.
    EXPECT_EQ(s.maxUp, row.up);
  }
}

// A scripted series through the phases, with every figure worked out by hand:
// a first tick at 20000 up / 10000 down sets the highest upload seen, then
// 8192 up / 100000 down learns bucket 4 (8192 bytes per second).
TEST_F(BandwidthStatsTest, ScriptedSeriesGivesTheLearnedLimits) {
  // The first argument says whether the session seeds; the third and fourth are the bytes
  // downloaded and uploaded. Here 1000000 uploaded against 10000000 downloaded keeps the session
  // well below the point where the limit is cut.
  stats.SetSessionTotals(false, true, 10000000, 1000000, 50000000);
  stats.Update(10000, 20000, 0, 1000);
  EXPECT_EQ(stats.GetUploadLimit(), 0u);  // nothing learned, uploaded below downloaded
  EXPECT_EQ(stats.Get().phase, 0u);

  // 61 s of upload at 1000 or more: decay, phase 1.
  stats.Update(100000, 8192, 61 * kSecond, 1000);
  // The tick's own figures are learned before the decay runs: the 100000 given just now is already
  // cut to 90000.
  BandwidthStats::Snapshot s = stats.Get();
  EXPECT_EQ(s.phase, 1u);
  EXPECT_EQ(s.bestDown[4], 90000u);  // one sample: nine tenths
  // 20000 up falls into bucket 10, as 21024 / 2048 = 10, and its 10000 down also loses a tenth.
  EXPECT_EQ(s.bestDown[10], 9000u);
  // The decay rebuilds the highest upload as the upper edge of the highest bucket with data, 10 x
  // 2048 + 1023 = 21503, which is above the 20000 really seen.
  EXPECT_EQ(s.maxUp, 10u * 2048 + 1023);
  EXPECT_EQ(s.recentBestDown[4], 0u);
  // The tick that enters phase 1 still gives no limit; the next one does.
  EXPECT_EQ(stats.GetUploadLimit(), 0u);

  // Phase 1: learned 8192; queues busy: base = max(8192, 100000 / 10, 10240).
  stats.Update(100000, 8192, 62 * kSecond, 1000);
  EXPECT_EQ(stats.GetUploadLimit(), 9728u);  // 10240 x 0.95
  // Queues empty and uploaded below downloaded: no base.
  stats.Update(100000, 8192, 63 * kSecond, 0);
  EXPECT_EQ(stats.GetUploadLimit(), 0u);

  // Seeding with busy queues: 0.475 of the base.
  stats.SetSessionTotals(true, true, 10000000, 1000000, 50000000);
  stats.Update(100000, 8192, 64 * kSecond, 1000);
  // 10240 x 0.475, half of what the same base gave while downloading.
  EXPECT_EQ(stats.GetUploadLimit(), 4864u);
  // Uploaded twice what was downloaded: the factor x 0.2.
  stats.SetSessionTotals(false, true, 10000000, 20000000, 50000000);
  stats.Update(100000, 8192, 65 * kSecond, 1000);
  // 10240 x 0.95 x 0.2 = 1945.6, and the fraction is dropped.
  EXPECT_EQ(stats.GetUploadLimit(), 1945u);
  // Nothing downloaded counts as far above.
  stats.SetSessionTotals(false, true, 0, 5, 50000000);
  stats.Update(100000, 8192, 66 * kSecond, 1000);
  EXPECT_EQ(stats.GetUploadLimit(), 1945u);
  // With nothing queued, uploading more than downloading keeps the best upload.
  stats.Update(100000, 8192, 67 * kSecond, 0);
  // The base is now the 21503 left by the decay, not the learned 8192: 21503 x 0.95 x 0.2 =
  // 4085.57, so 4085. The totals of 0 down and 5 up still apply.
  EXPECT_EQ(stats.GetUploadLimit(), static_cast<uint32_t>(21503 * 0.95 * (1 - 1.6 * 0.5)));

  // More than 50 s in phase 1: phase 2, probing upwards by 0.8 % a tick.
  stats.SetSessionTotals(false, true, 10000000, 1000000, 50000000);
  // Phase 1 began at 61 s, so 112 s is 51 s later and just over the bound.
  stats.Update(100000, 8192, 112 * kSecond, 1000);
  EXPECT_EQ(stats.Get().phase, 2u);
  stats.Update(100000, 8192, 113 * kSecond, 1000);
  // The step is 0.8 % of the learned 8192, which is 65.536 and is stored as 65. The tick that
  // entered phase 2 added nothing yet.
  EXPECT_EQ(stats.Get().probeBase, 65u);
  stats.Update(100000, 8192, 114 * kSecond, 1000);
  // Fractions are not carried from tick to tick: two steps give 130, although 2 x 65.536 would be
  // 131.
  EXPECT_EQ(stats.Get().probeBase, 130u);
  // More than 30 s in phase 2: decay and back to phase 1.
  stats.Update(100000, 8192, 143 * kSecond, 1000);
  s = stats.Get();
  EXPECT_EQ(s.phase, 1u);
  // Phase 2 began at 112 s, so this tick comes 31 s later. The new phase counts from the tick that
  // caused the change.
  EXPECT_EQ(s.phaseStart, 143 * kSecond);
}

TEST_F(BandwidthStatsTest, UploadBelow1000KeepsPhaseZero) {
  // Upload swings between 500 and 5000 every 10 s. Although 200 s pass, the stretch at 1000 or
  // more never gets near the 61 s that ended phase 0 in the series above, because a low tick
  // starts the count again.
  for (int64_t t = 0; t <= 200; t += 10) stats.Update(50000, t % 20 == 0 ? 500 : 5000, t * kSecond, 0);
  EXPECT_EQ(stats.Get().phase, 0u);
}

TEST_F(BandwidthStatsTest, DecayRules) {
  // bucket 0: below 1000 takes the recent best; bucket 1: three samples mix;
  // bucket 2: one sample keeps nine tenths.
  stats.Update(900, 0, 0, 0);
  // 2048 falls into bucket 1 and 4096 into bucket 2. The best of bucket 1 is the 6000 of its third
  // sample, not an average of the three.
  stats.Update(3000, 2048, 0, 0);
  stats.Update(3000, 2048, 0, 0);
  stats.Update(6000, 2048, 0, 0);
  stats.Update(5000, 4096, 0, 0);
  stats.Decay();  // recent = best here: bucket 0 stays 900
  BandwidthStats::Snapshot s = stats.Get();
  EXPECT_EQ(s.bestDown[0], 900u);
  EXPECT_EQ(s.bestDown[1], 6000u);  // (6000 + 2 x 6000) / 3
  EXPECT_EQ(s.bestDown[2], 4500u);
  EXPECT_EQ(s.maxUp, 2u * 2048 + 1023);
  // A decay empties the recent figures and sample counts, so the next one judges a bucket only by
  // what came in between.
  for (uint32_t i = 0; i < BandwidthStats::kBuckets; ++i) {
    EXPECT_EQ(s.recentBestDown[i], 0u);
    EXPECT_EQ(s.samples[i], 0u);
  }
  // After the decay the recent figures are empty: below 1000 becomes 0, a
  // bucket with three new samples mixes its recent best in.
  stats.Update(2000, 2048, 0, 0);
  stats.Update(2000, 2048, 0, 0);
  stats.Update(2000, 2048, 0, 0);
  stats.Decay();
  s = stats.Get();
  EXPECT_EQ(s.bestDown[0], 0u);
  // The old best weighs two parts and the recent best one: (2000 + 12000) / 3 = 4666 in whole
  // numbers.
  EXPECT_EQ(s.bestDown[1], (2000u + 2 * 6000u) / 3);
  // Bucket 2 had no new sample and still loses a tenth, 4500 to 4050, so old figures fade even
  // when nothing replaces them.
  EXPECT_EQ(s.bestDown[2], 4050u);
}

TEST(RateState, Table) {
  struct Row {
    const char* name;
    uint32_t state;
    double down, up;
    bool complete;
    int64_t total;
    uint32_t profile;
    uint32_t phaseStart, now;
    uint32_t wantState, wantPhaseStart;
  };
  // State 2 waits 300 s in profile 1 and 120 s in the other two, then becomes 1 if data has come.
  // Without data it stays 2 and the phase start moves to now, so the wait begins again. A rate
  // above 10000 or completion leads to 0, which is not left again. The last row guards the
  // unsigned difference: 999 - 1000 would wrap to a huge number and look like a wait long over.
  const Row rows[] = {
      {"background before 300 s", 2, 0, 0, false, 100, 1, 1000, 1299, 2, 1000},
      {"background at 300 s with data", 2, 0, 0, false, 100, 1, 1000, 1300, 1, 1000},
      {"background at 300 s without data", 2, 0, 0, false, 0, 1, 1000, 1300, 2, 1300},
      {"normal profile waits 120 s", 2, 0, 0, false, 100, 0, 1000, 1120, 1, 1000},
      {"fast profile waits 120 s", 2, 0, 0, false, 100, 2, 1000, 1119, 2, 1000},
      {"download above 10000", 1, 10000.5, 0, false, 100, 1, 0, 5, 0, 0},
      {"upload above 10000", 2, 0, 10001, false, 100, 1, 0, 5000, 0, 0},
      {"10000 is not above", 1, 10000, 10000, false, 100, 1, 0, 5000, 1, 0},
      {"completion", 1, 0, 0, true, 100, 1, 0, 5, 0, 0},
      {"normal is final", 0, 0, 0, false, 100, 1, 0, 5000, 0, 0},
      {"clock before the phase start", 2, 0, 0, false, 100, 1, 1000, 999, 2, 1000},
  };
  for (const Row& row : rows) {
    // StepRateState may move the phase start through the pointer, so it gets a copy and the row
    // stays as written.
    uint32_t phaseStart = row.phaseStart;
    EXPECT_EQ(StepRateState(row.state, &phaseStart, row.down, row.up, row.complete, row.total, row.profile, row.now),
              row.wantState)
        << row.name;
    EXPECT_EQ(phaseStart, row.wantPhaseStart) << row.name;
  }
}

TEST(RateCaps, ByProfile) {
  struct Row {
    const char* name;
    uint32_t profile, state, maxUploadRate, limit;
    bool newThreshold;
    bool set;
    uint32_t download, upload, wantState;
    bool probe, viaSession;
  };
  // In profile 1 the upload cap is the learned limit held between 7500 and 15000 beside a fixed
  // download cap of 10000; state 1 replaces both with 3000 and 0. Profiles 0 and 2 pass the limit
  // on unchanged. An upload rate set by the user, the 5 in the last row, leaves the caps alone and
  // turns the state to 0.
  const Row rows[] = {
      {"background slow", 1, 1, 0, 20000, true, true, 3000, 0, 1, false, false},
      {"background start-up, limit above the range", 1, 2, 0, 20000, true, true, 10000, 15000, 2, false, false},
      {"background normal, limit below the range", 1, 0, 0, 100, true, true, 10000, 7500, 0, false, false},
      {"background inside the range", 1, 0, 0, 9000, true, true, 10000, 9000, 0, false, false},
      {"downloader profile", 0, 2, 0, 12345, true, true, 0, 12345, 2, true, true},
      {"fast profile without the probe", 2, 1, 0, 777, false, true, 0, 777, 1, false, true},
      {"upload cap set: caps untouched", 1, 1, 5, 20000, true, false, 0, 0, 0, false, false},
  };
  for (const Row& row : rows) {
    uint32_t state = row.state;
    const RateCaps caps = CapsFor(row.profile, &state, row.maxUploadRate, row.limit, row.newThreshold);
    EXPECT_EQ(caps.set, row.set) << row.name;
    EXPECT_EQ(state, row.wantState) << row.name;
    // Caps that are not set carry no figures worth comparing.
    if (!row.set) continue;
    EXPECT_EQ(caps.download, row.download) << row.name;
    EXPECT_EQ(caps.upload, row.upload) << row.name;
    EXPECT_EQ(caps.probe, row.probe) << row.name;
    EXPECT_EQ(caps.viaSession, row.viaSession) << row.name;
  }
}

class ThresholdProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    probe.ResetForTesting();
    d.threshold = 10485760;
    d.shortRate = 2000000;
    d.directRate = 1000;
    d.maxDownloadRate = 50000;
    // Stands in for the owner of the threshold: it records the value the probe asks for and
    // returns the one to be stored.
    d.clampThreshold = [this](uint32_t v) {
      clamped.push_back(v);
      return std::min<uint32_t>(v, 0x7FFFFFFF);
    };
  }
  ThresholdProbe probe;
  ThresholdProbe::Download d;
  std::vector<uint32_t> clamped;
};

// A threshold of 1000 is under the best rate of 50000, so it is raised in the first step, with no
// samples taken and no probing begun.
TEST_F(ThresholdProbeTest, ThresholdBelowTheBestRateRisesAtOnce) {
  d.threshold = 1000;
  probe.Step(d, 0);
  EXPECT_EQ(d.threshold, 50000u);
  EXPECT_EQ(clamped, std::vector<uint32_t>{50000});
  EXPECT_FALSE(probe.Get().probing);
}

TEST_F(ThresholdProbeTest, NoDirectTrafficEndsProbing) {
  probe.Step(d, 0);
  EXPECT_TRUE(probe.Get().probing);
  // The 600 ms that follow would be a valid gap for a sample, so only the missing direct traffic
  // can end the probing.
  d.directRate = 0;
  probe.Step(d, 600);
  EXPECT_FALSE(probe.Get().probing);
}

TEST_F(ThresholdProbeTest, TenSettledSamplesLowerTheThresholdAndSetTheDelay) {
  uint32_t now = 1000;
  probe.Step(d, now);  // starts probing
  ASSERT_TRUE(probe.Get().probing);
  // Samples are at least 500 ms apart; a step after 499 ms is ignored and does not end the
  // probing.
  probe.Step(d, now + 499);  // too soon: nothing
  EXPECT_EQ(probe.Get().probeIndex, 0u);
  for (int i = 0; i < 9; ++i) {
    now += 600;
    probe.Step(d, now);
  }
  // The step that began the probing is not a sample, so nine steps give index 9. The tenth fills
  // the ring and takes the index back to 0.
  EXPECT_EQ(probe.Get().probeIndex, 9u);
  EXPECT_FALSE(probe.Get().probeFull);
  EXPECT_EQ(d.threshold, 10485760u);
  now += 600;
  probe.Step(d, now);
  const ThresholdProbe::State s = probe.Get();
  EXPECT_TRUE(s.probeFull);
  EXPECT_EQ(s.probeIndex, 0u);
  EXPECT_EQ(s.probeMean, 50000u);
  EXPECT_EQ(s.probeDeviation, 0u);
  // Ten equal samples have a mean of 50000 and no deviation, so the threshold comes down to that
  // mean.
  EXPECT_EQ(d.threshold, 50000u);
  EXPECT_EQ(d.probeStart, now);
  // 2000000 - 1000 leaves 1999000. The two terms come to 199.9 and 0.1 and lose their fractions
  // separately, which gives 199 and not 200.
  EXPECT_EQ(d.probeDelay, 199u);  // (1999000 / 10^7 + 1000 / 10^7 in whole numbers) x 1000
}

TEST_F(ThresholdProbeTest, UnsettledSamplesKeepTheThreshold) {
  uint32_t now = 0;
  probe.Step(d, now);
  for (int i = 0; i < 10; ++i) {
    now += 1000;
    // Samples of 60000 and 40000 in turn have a mean of 50000 but lie 10000 away from it. The ring
    // is full, yet such a spread is too wide to move the threshold.
    d.maxDownloadRate = i % 2 ? 40000 : 60000;
    probe.Step(d, now);
  }
  EXPECT_TRUE(probe.Get().probeFull);
  EXPECT_EQ(probe.Get().probeDeviation, 10000u);
  EXPECT_EQ(d.threshold, 10485760u);
}

TEST_F(ThresholdProbeTest, AGapOfTwoSecondsStopsProbing) {
  probe.Step(d, 0);
  // Exactly 2000 ms is already too long a gap, while the 1000 ms steps of the test above are
  // accepted.
  probe.Step(d, 2000);
  EXPECT_FALSE(probe.Get().probing);
}

// Every session thread ticks the process's block and probe.
TEST(BandwidthThreads, TwoSessionsTickAtOnce) {
  BandwidthStats& stats = BandwidthStats::Instance();
  ThresholdProbe& probe = ThresholdProbe::Instance();
  stats.ResetForTesting();
  probe.ResetForTesting();
  // Each thread has its own Download; only the statistics block and the probe are shared, as
  // between real sessions.
  auto session = [&](uint32_t seed) {
    ThresholdProbe::Download d;
    d.threshold = 10485760;
    d.directRate = 100;
    d.clampThreshold = [](uint32_t v) { return v; };
    for (uint32_t i = 0; i < 20000; ++i) {
      const uint32_t up = (i * 7919 + seed) % 300000;
      // The clock runs through 2000 s in steps of a tenth, long enough to pass through phases and
      // decays. Both threads start from 0, so the shared block may also see time step backwards.
      stats.Update((i * 104729 + seed) % 2000000, up, int64_t{i} * kSecond / 10, i % 3);
      stats.SetSessionTotals(i % 2 != 0, true, i, seed, 100000);
      d.maxDownloadRate = stats.GetMaxDownloadRate();
      probe.Step(d, i * 700);
      (void)stats.GetUploadLimit();
    }
  };
  std::thread a(session, 1), b(session, 2);
  a.join();
  b.join();
  const BandwidthStats::Snapshot s = stats.Get();
  // The order in which the threads interleave differs from run to run, so only a range is checked:
  // the rates fed in stay below 2000000 and come close to it.
  EXPECT_LE(s.maxDown, 2000000u);
  EXPECT_GT(s.maxDown, 1900000u);
  // Both objects live as long as the process, so later tests would otherwise start with these
  // figures.
  stats.ResetForTesting();
  probe.ResetForTesting();
}

}  // namespace
