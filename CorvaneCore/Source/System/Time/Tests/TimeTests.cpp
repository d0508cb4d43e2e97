/*
 * Checks the conversions between core time, file time and calendar fields, then the clocks, the
 * processor frequency, the temporary-name generator and the timer loop. Most clock tests install a
 * FakeClock through ScopedClock, so time moves only when the test sets it or a read adds a step.
 * Installing a source also drops the calibration, so the version, frequency and step fields have
 * to be set before the first clock call of the test. The timer loop tests add a sleep function
 * that advances the same fake clock, and so run without waiting.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "Corvane/Sys/Time.h"

using namespace Corvane;
using Time::CalendarTime;

namespace {

// A clock whose every reading is set by the test.
class FakeClock final : public Time::ClockSource {
 public:
  uint32_t tick = 1000;
  // A step of zero freezes the ticks between reads. A non-zero step lets the calibration, which
  // polls for a changed tick, make progress without real time passing.
  uint32_t tickStep = 0;  // added after each tick read
  uint64_t frequency = 1000000;
  uint64_t counter = 5000000;
  uint64_t counterStep = 0;  // added after each counter read
  uint64_t fileTime = Time::kFileTimeOf2000;
  uint32_t major = 6, minor = 1;
  int yields = 0;

  uint32_t TickCount() override {
    const uint32_t t = tick;
    tick += tickStep;
    return t;
  }
  uint64_t CounterFrequency() override { return frequency; }
  uint64_t ReadCounter() override {
    const uint64_t c = counter;
    counter += counterStep;
    return c;
  }
  uint64_t SystemFileTime() override { return fileTime; }
  void SystemVersion(uint32_t* ma, uint32_t* mi) override {
    *ma = major;
    *mi = minor;
  }
  void Yield() override { ++yields; }
};

// Declare it after the clock it installs: destruction runs in reverse order, so the default source
// is back before the fake goes away.
struct ScopedClock {
  explicit ScopedClock(Time::ClockSource* s) { Time::SetClockSource(s); }
  ~ScopedClock() { Time::SetClockSource(nullptr); }
};

// Independent reference: glibc's gmtime over a 64-bit time_t.
CalendarTime ReferenceCalendar(uint64_t fileTime) {
  // 11644473600 is the number of seconds from 1601-01-01 to 1970-01-01. The division drops the
  // part below a second and the nanosecond field is not filled here, so tests compare that field
  // separately.
  const int64_t seconds = static_cast<int64_t>(fileTime / 10000000) - 11644473600ll;
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  gmtime_r(&t, &tm);
  CalendarTime c;
  c.year = tm.tm_year + 1900;
  c.month = tm.tm_mon + 1;
  c.day = tm.tm_mday;
  c.hour = tm.tm_hour;
  c.minute = tm.tm_min;
  c.second = tm.tm_sec;
  c.weekday = tm.tm_wday;
  c.dayOfYear = tm.tm_yday;
  return c;
}

}  // namespace

TEST(CoreTime, FileTimeEdges) {
  EXPECT_EQ(Time::FromFileTime(125911584000000000ull), 0);
  EXPECT_EQ(Time::ToFileTime(0), 125911584000000000ull);
  // Negative times round down, not toward zero: -1 and -100 both fall in the unit just before
  // 2000, and -101 falls in the one before that.
  EXPECT_EQ(Time::ToFileTime(-1), 125911583999999999ull);
  EXPECT_EQ(Time::ToFileTime(-100), 125911583999999999ull);
  EXPECT_EQ(Time::ToFileTime(-101), 125911583999999998ull);
  EXPECT_EQ(Time::ToFileTime(199), 125911584000000001ull);
  // File times at or below the lower limit give INT64_MIN, and the next unit up already converts
  // normally.
  EXPECT_EQ(Time::FromFileTime(0), INT64_MIN);
  EXPECT_EQ(Time::FromFileTime(Time::kFileTimeMinForCore), INT64_MIN);
  EXPECT_GT(Time::FromFileTime(Time::kFileTimeMinForCore + 1), INT64_MIN);
  EXPECT_EQ(Time::FromFileTime(Time::kFileTimeMaxForCore) % 100, 0);
  // Results are multiples of 100 ns, so the largest one that fits lies less than 100 below
  // INT64_MAX. One more unit saturates.
  EXPECT_GT(Time::FromFileTime(Time::kFileTimeMaxForCore), INT64_MAX - 100);
  EXPECT_EQ(Time::FromFileTime(Time::kFileTimeMaxForCore + 1), INT64_MAX);
  EXPECT_EQ(Time::FromFileTime(UINT64_MAX), INT64_MAX);
  // Round trip through FILETIME keeps whole 100-ns units.
  for (int64_t t : {int64_t{0}, int64_t{123456789}, int64_t{-987654321}, INT64_MAX / 2}) {
    // The expected value is t rounded down to a multiple of 100. For -987654321 the remainder is
    // -21, which becomes 79, giving -987654400.
    EXPECT_EQ(Time::FromFileTime(Time::ToFileTime(t)), t - (((t % 100) + 100) % 100));
  }
}

TEST(CoreTime, CalendarEdges) {
  CalendarTime c;
  Time::ToCalendar(0, &c);
  EXPECT_EQ(c.year, 2000);
  EXPECT_EQ(c.month, 1);
  EXPECT_EQ(c.day, 1);
  EXPECT_EQ(c.hour, 0);
  EXPECT_EQ(c.nanosecond, 0);
  // Weekdays count from Sunday as 0, so 6 is Saturday.
  EXPECT_EQ(c.weekday, 6);
  EXPECT_EQ(c.dayOfYear, 0);
  // One nanosecond before 2000 must borrow through every field, down to a nanosecond of 999999999
  // and not -1.
  Time::ToCalendar(-1, &c);
  EXPECT_EQ(c.year, 1999);
  EXPECT_EQ(c.month, 12);
  EXPECT_EQ(c.day, 31);
  EXPECT_EQ(c.hour, 23);
  EXPECT_EQ(c.minute, 59);
  EXPECT_EQ(c.second, 59);
  EXPECT_EQ(c.nanosecond, 999999999);

  CalendarTime march2000{2000, 3, 1, 0, 0, 0, 0, 0, 0};
  Time::ToCalendar(Time::FromCalendar(march2000), &c);
  // Day of year counts from 0: 31 + 29 days precede 1 March in leap year 2000. In 1900, which is
  // not a leap year, it is 31 + 28 = 59.
  EXPECT_EQ(c.dayOfYear, 60);
  CalendarTime march1900{1900, 3, 1, 0, 0, 0, 0, 0, 0};
  Time::ToCalendar(Time::FromCalendar(march1900), &c);
  EXPECT_EQ(c.year, 1900);
  EXPECT_EQ(c.dayOfYear, 59);

  CalendarTime full{2026, 12, 19, 3, 17, 25, 123456789, 0, 0};
  const int64_t t = Time::FromCalendar(full);
  Time::ToCalendar(t, &c);
  EXPECT_EQ(c.year, 2026);
  EXPECT_EQ(c.month, 12);
  EXPECT_EQ(c.day, 19);
  EXPECT_EQ(c.hour, 3);
  EXPECT_EQ(c.minute, 17);
  EXPECT_EQ(c.second, 25);
  // File times count 100-ns units, so the last two digits survive only because ToCalendar takes
  // the nanosecond from the core time itself.
  EXPECT_EQ(c.nanosecond, 123456789);
  EXPECT_EQ(c.weekday, 6);

  // Fields the calendar conversion rejects.
  for (CalendarTime bad : {CalendarTime{2001, 2, 29, 0, 0, 0, 0, 0, 0}, CalendarTime{2000, 13, 1, 0, 0, 0, 0, 0, 0},
                           CalendarTime{2000, 1, 1, 24, 0, 0, 0, 0, 0}, CalendarTime{1600, 1, 1, 0, 0, 0, 0, 0, 0},
                           CalendarTime{2000, 1, 1, 0, 0, 0, 1000000000, 0, 0}}) {
    // The cases are a 29 February in a common year, month 13, hour 24, a year before 1601 and a
    // nanosecond equal to a full second.
    EXPECT_EQ(Time::FromCalendar(bad), INT64_MIN) << bad.year << "-" << bad.month << "-" << bad.day;
  }
  // Representable by the calendar, not by core time: clamped.
  EXPECT_EQ(Time::FromCalendar(CalendarTime{1650, 1, 1, 0, 0, 0, 0, 0, 0}), INT64_MIN);
  // The 5 ns must not be added to a result already at INT64_MAX, where the sum would overflow.
  EXPECT_EQ(Time::FromCalendar(CalendarTime{2400, 1, 1, 0, 0, 0, 5, 0, 0}), INT64_MAX);
}

TEST(CoreTime, CalendarMatchesIndependentComputation) {
  // A fixed seed makes a failing value reproducible.
  std::mt19937_64 rng(2026);
  uint64_t ft1601 = 0;
  CalendarTime first;
  ASSERT_TRUE(Time::FileTimeToCalendar(ft1601, &first));
  EXPECT_EQ(first.year, 1601);
  EXPECT_EQ(first.weekday, 1);
  CalendarTime last{30827, 12, 31, 23, 59, 59, 0, 0, 0};
  uint64_t ftLast = 0;
  ASSERT_TRUE(Time::CalendarToFileTime(last, &ftLast));
  // The last accepted second still fits a signed 64-bit file time, which is the range
  // FileTimeToCalendar takes.
  EXPECT_LE(ftLast, static_cast<uint64_t>(INT64_MAX));
  EXPECT_FALSE(Time::CalendarToFileTime(CalendarTime{30828, 1, 1, 0, 0, 0, 0, 0, 0}, &ftLast));
  EXPECT_FALSE(Time::FileTimeToCalendar(static_cast<uint64_t>(INT64_MAX) + 1, &first));
  for (int i = 0; i < 20000; ++i) {
    // ftLast is the start of the last second, so adding 10000000 units lets the samples fall
    // inside that second too.
    const uint64_t ft = rng() % (ftLast + 10000000);
    CalendarTime c;
    ASSERT_TRUE(Time::FileTimeToCalendar(ft, &c));
    const CalendarTime ref = ReferenceCalendar(ft);
    ASSERT_EQ(c.year, ref.year) << ft;
    ASSERT_EQ(c.month, ref.month) << ft;
    ASSERT_EQ(c.day, ref.day) << ft;
    ASSERT_EQ(c.hour, ref.hour) << ft;
    ASSERT_EQ(c.minute, ref.minute) << ft;
    ASSERT_EQ(c.second, ref.second) << ft;
    ASSERT_EQ(c.weekday, ref.weekday) << ft;
    ASSERT_EQ(c.dayOfYear, ref.dayOfYear) << ft;
    uint64_t back = 0;
    ASSERT_TRUE(Time::CalendarToFileTime(c, &back));
    // CalendarToFileTime ignores the nanosecond field, so the way back lands on the start of the
    // second.
    ASSERT_EQ(back, ft - ft % 10000000);
  }
  // Core time over its whole range.
  for (int i = 0; i < 20000; ++i) {
    // The cast turns half of the random values negative, covering times before 2000 as well.
    const int64_t t = static_cast<int64_t>(rng());
    CalendarTime c;
    Time::ToCalendar(t, &c);
    const CalendarTime ref = ReferenceCalendar(Time::ToFileTime(t));
    ASSERT_EQ(c.year, ref.year) << t;
    ASSERT_EQ(c.dayOfYear, ref.dayOfYear) << t;
    ASSERT_EQ(c.second, ref.second) << t;
    ASSERT_EQ(c.nanosecond, ((t % 1000000000) + 1000000000) % 1000000000) << t;
    // FromCalendar first converts the whole second and then adds the nanoseconds. Near the ends of
    // the range that second may itself be out of range and saturate, so a day at each end is left
    // out of the round trip.
    if (t > INT64_MIN + 1000000000ll * 86400 && t < INT64_MAX - 1000000000ll * 86400) {
      ASSERT_EQ(Time::FromCalendar(c), t) << t;
    }
  }
}

TEST(Clocks, TickCountSurvivesWrap) {
  FakeClock fake;
  ScopedClock scope(&fake);
  fake.tick = 0xFFFFFF00u;
  EXPECT_EQ(Time::GetTickCount64(), 0xFFFFFF00ull);
  fake.tick = 0xFFFFFFFFu;
  EXPECT_EQ(Time::GetTickCount64(), 0xFFFFFFFFull);
  // A reading below the previous one counts as a wrap and adds 2^32. The later step up to
  // 0x80000000 adds nothing, and the drop to 1 adds a second 2^32.
  fake.tick = 5;
  EXPECT_EQ(Time::GetTickCount64(), 0x100000005ull);
  fake.tick = 0x80000000u;
  EXPECT_EQ(Time::GetTickCount64(), 0x180000000ull);
  fake.tick = 1;
  EXPECT_EQ(Time::GetTickCount64(), 0x200000001ull);
}

TEST(Clocks, TrustedCounterOnVersion6) {
  FakeClock fake;
  fake.frequency = 1000000;                          // 1 MHz
  fake.counter = 2500000;                            // 2.5 s
  fake.fileTime = Time::kFileTimeOf2000 + 10000000;  // 2000-01-01 00:00:01
  ScopedClock scope(&fake);
  const Time::ClockCalibration& c = Time::EnsureCalibrated();
  // From version 6 on, a non-zero frequency is enough and the counter is not compared with the
  // ticks.
  EXPECT_TRUE(c.counterUsable);
  EXPECT_EQ(c.counterFrequency, 1000000u);
  // 2500000 ticks at 1 MHz are 2.5 s, and whole seconds are truncated.
  EXPECT_EQ(Time::GetSeconds(), 2);
  EXPECT_EQ(Time::GetMilliseconds(), 2500);
  EXPECT_EQ(Time::GetMicroseconds(), 2500000);
  EXPECT_EQ(Time::GetNanoseconds(), 2500000000);
  fake.counter += 1500;
  // The system time is the core time taken at calibration, 1 s, plus 1500 ticks of 1 us. The file
  // time is not read again.
  EXPECT_EQ(Time::GetSystemTime(), 1000000000 + 1500000);
}

TEST(Clocks, UntrustedCounterFallsBackToTicks) {
  FakeClock fake;
  fake.major = 5;
  fake.minor = 1;
  fake.tickStep = 1;           // one ms per tick read
  fake.counterStep = 1000000;  // a full second per counter read: disagrees
  ScopedClock scope(&fake);
  EXPECT_FALSE(Time::EnsureCalibrated().counterUsable);
  fake.tickStep = 0;
  // Calibration reads the source directly and leaves the tick state at zero, so going back to 777
  // is not taken for a wrap.
  fake.tick = 777;
  EXPECT_EQ(Time::GetMicroseconds(), static_cast<int64_t>(Time::GetTickCount64() * 1000));
  EXPECT_EQ(Time::GetMilliseconds(), 777);
  EXPECT_EQ(Time::GetNanoseconds(), 777000000);
  EXPECT_EQ(Time::GetSeconds(), 0);
  fake.fileTime = Time::kFileTimeOf2000 + 42;
  // Without a usable counter the system time comes from the file time at each call: 42 units of
  // 100 ns.
  EXPECT_EQ(Time::GetSystemTime(), 4200);
}

TEST(Clocks, AgreeingCounterTrustedOnVersion5) {
  FakeClock fake;
  fake.major = 5;
  fake.minor = 1;
  fake.tickStep = 1;        // 1 ms per tick read
  fake.counterStep = 1000;  // 1 ms per counter read at 1 MHz
  ScopedClock scope(&fake);
  EXPECT_TRUE(Time::EnsureCalibrated().counterUsable);
}

TEST(Clocks, OldSystemsAndMissingCounterUseTicks) {
  FakeClock fake;
  fake.major = 5;
  fake.minor = 0;
  {
    ScopedClock scope(&fake);
    // Version 5.0 is refused without a comparison, although the frequency is non-zero.
    EXPECT_FALSE(Time::EnsureCalibrated().counterUsable);
  }
  FakeClock none;
  none.frequency = 0;
  ScopedClock scope(&none);
  // A zero frequency rules the counter out even on version 6, before anything divides by it.
  EXPECT_FALSE(Time::EnsureCalibrated().counterUsable);
  EXPECT_EQ(Time::EnsureCalibrated().counterFrequency, 0u);
}

TEST(Clocks, StuckTickCountDoesNotHang) {
  FakeClock fake;
  fake.major = 5;
  fake.minor = 2;
  ScopedClock scope(&fake);  // tick never moves
  // The wait gives up after a fixed number of reads, so this test lasts as long as that loop
  // takes.
  EXPECT_FALSE(Time::EnsureCalibrated().counterUsable);
}

TEST(Clocks, HostClocksMoveForward) {
  const int64_t ms = Time::GetMilliseconds();
  const int64_t ns = Time::GetNanoseconds();
  struct timespec pause = {0, 20000000};
  nanosleep(&pause, nullptr);
  // A millisecond of slack allows for rounding and truncation in the conversion through double.
  EXPECT_GE(Time::GetMilliseconds() - ms, 19);
  EXPECT_GE(Time::GetNanoseconds() - ns, 19000000);
  EXPECT_GE(static_cast<int64_t>(Time::GetTickCount64()), 0);
  // Wall clock against the host's.
  const int64_t wall = Time::GetSystemTime();
  // 946684800 is the number of seconds from 1970-01-01 to 2000-01-01, where core time starts.
  const int64_t hostSeconds = static_cast<int64_t>(::time(nullptr)) - 946684800;
  EXPECT_NEAR(static_cast<double>(wall / 1000000000), static_cast<double>(hostSeconds), 2.0);
  Time::Shutdown();
  // Milliseconds come from the raw counter, not from the ticks since calibration, so a new
  // calibration does not restart them.
  EXPECT_GE(Time::GetMilliseconds(), ms);  // calibrates again
}

TEST(Hardware, CpuFrequencyAndCounter) {
  const uint64_t f = Hardware::GetCpuFrequency();
  EXPECT_GT(f, 10000000u);  // above 10 MHz
  EXPECT_EQ(Hardware::GetCpuFrequency(), f);
  const uint64_t a = Hardware::ReadTimeStampCounter();
  const uint64_t b = Hardware::ReadTimeStampCounter();
  EXPECT_GE(b, a);
}

TEST(TempName, SequenceFromSeed) {
  Corvane::SeedTempNameRandom(1);
  uint32_t x = 1;
  const uint32_t a = x = x * 1103515245u + 12345u;
  const uint32_t b = x = x * 1103515245u + 12345u;
  // With seed 1 the two steps give 0x41C67EA6 and 0x967EB0E7. Their upper halves join to
  // 0x41C6967E.
  EXPECT_EQ(Corvane::TempNameRandom(), (a & 0xFFFF0000u) | (b >> 16));
}

TEST(TempNameThreads, UniqueAcrossThreads) {
  Corvane::SeedTempNameRandom(12345);
  constexpr int kThreads = 4, kEach = 5000;
  // The vectors exist before the threads start and each thread appends only to its own, so they
  // need no lock.
  std::vector<std::vector<uint32_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(Corvane::TempNameRandom());
    });
  }
  for (auto& th : threads) th.join();
  // A multiset keeps repeated values, so the comparison also catches a value handed out too often.
  std::multiset<uint32_t> all;
  for (auto& v : got) all.insert(v.begin(), v.end());
  // Each call takes two whole steps of the generator: together the threads
  // got exactly the sequence one thread would have got.
  Corvane::SeedTempNameRandom(12345);
  std::multiset<uint32_t> expected;
  for (int i = 0; i < kThreads * kEach; ++i) expected.insert(Corvane::TempNameRandom());
  EXPECT_EQ(all, expected);
}

TEST(ClockThreads, TickCountFromManyThreads) {
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      uint64_t last = 0;
      for (int i = 0; i < 20000; ++i) {
        const uint64_t now = Time::GetTickCount64();
        // Each thread compares with its own last reading. A wrap counted by mistake while threads
        // compete would show up as a later drop or a failed order.
        if (now < last) bad = true;
        last = now;
        Time::GetMicroseconds();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bad);
}

namespace {
// The sleep function receives only a duration, so the clock and the loop reach it through these
// globals. A test sets them before Run.
FakeClock* g_loopClock = nullptr;
Time::TimerLoop* g_loop = nullptr;
std::vector<int64_t> g_sleeps;
int g_calls = 0;

// Sleeping advances the fake clock; the loop stops after a few sleeps.
void FakeSleep(int64_t ms) {
  g_sleeps.push_back(ms);
  g_loopClock->counter += static_cast<uint64_t>(ms) * 1000;  // 1 MHz counter
  // Stop is called from inside the sleep, so Run ends at its next check, after exactly six sleeps.
  if (g_sleeps.size() >= 6) g_loop->Stop();
}

int64_t EveryFiftyMs(void*) {
  ++g_calls;
  return Time::GetSystemTime() + 50000000;
}

// Returning 0 tells the loop to drop the entry.
int64_t Once(void* arg) {
  ++*static_cast<int*>(arg);
  return 0;
}
}  // namespace

TEST(TimerLoop, CallsDueEntriesAndSleepsUntilTheNext) {
  FakeClock fake;
  ScopedClock scope(&fake);
  Time::TimerLoop loop(&FakeSleep);
  g_loopClock = &fake;
  g_loop = &loop;
  g_sleeps.clear();
  g_calls = 0;
  int onceCount = 0;
  const int64_t now = Time::GetSystemTime();
  ASSERT_TRUE(loop.Add(now, nullptr, &EveryFiftyMs));
  ASSERT_TRUE(loop.Add(now + 500000000, &onceCount, &Once));  // in 500 ms
  loop.Run();
  EXPECT_TRUE(loop.IsStopped());
  ASSERT_EQ(g_sleeps.size(), 6u);
  EXPECT_EQ(g_sleeps[0], 50);  // the repeating entry is next, before the 100 ms cap
  // The calls happen at 0, 50, 100, 150, 200 and 250 ms. The sixth sleep reaches 300 ms, but the
  // loop has been stopped by then.
  EXPECT_EQ(g_calls, 6);
  EXPECT_EQ(onceCount, 0);  // 300 ms passed
  // Both entries are still in the table, which leaves room for kMaxEntries - 2 more.
  for (int i = 0; i < Time::TimerLoop::kMaxEntries - 2; ++i) EXPECT_TRUE(loop.Add(now, nullptr, &EveryFiftyMs));
  EXPECT_FALSE(loop.Add(now, nullptr, &EveryFiftyMs));
}

TEST(TimerLoop, RemovesFinishedEntriesAndCapsTheSleep) {
  FakeClock fake;
  ScopedClock scope(&fake);
  Time::TimerLoop loop(&FakeSleep);
  g_loopClock = &fake;
  g_loop = &loop;
  g_sleeps.clear();
  int onceCount = 0;
  ASSERT_TRUE(loop.Add(Time::GetSystemTime(), &onceCount, &Once));
  loop.Run();
  EXPECT_EQ(onceCount, 1);
  EXPECT_EQ(loop.Count(), 0);
  // With the single entry removed nothing is due, so the sleep is the 100 ms cap.
  EXPECT_EQ(g_sleeps[0], 100);
}
