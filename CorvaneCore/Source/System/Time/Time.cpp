// Core time, calendar conversion and the clocks.

#include "Corvane/Sys/Time.h"

#include <sched.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>

#include "Corvane/Sys/Module.h"
#include "Platform/Config.h"

namespace Corvane {
namespace Time {
namespace {

constexpr int64_t kNsPerSecond = 1000000000;
constexpr uint64_t kFileTimePerDay = 864000000000ull;  // 100-ns units
constexpr int32_t kMinYear = 1601;
// The last full year whose file times fit a signed 64-bit value.
constexpr int32_t kMaxYear = 30827;
// For a common year. Users add the leap day themselves for months after February.
constexpr int32_t kDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

// Days since 1970-01-01 of a proleptic Gregorian date (Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // January and February count as part of the previous year, so a year starts in March and the
  // leap day is its last day. 2000-01-01 becomes year 1999, day 306, and comes out as 10957.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // (153 * month + 2) / 5 gives the days before a month counted from March: 0, 31, 61, 92 and so
  // on.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, using the same 400-year eras of 146097 days and March-based years.
// For 10957 it finds era 4, year 399 and day 306, which is 2000-01-01.
void CivilFromDays(int64_t z, int32_t* year, int32_t* month, int32_t* day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days passed so far, so that dividing by 365 gives the year within the era.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<int32_t>(yoe + era * 400 + (m <= 2));
  *month = static_cast<int32_t>(m);
  *day = static_cast<int32_t>(d);
}

// 1601-01-01 as days since 1970-01-01.
const int64_t kDays1601 = DaysFromCivil(1601, 1, 1);

// The month indexes the table, so it must already be known to be 1 to 12.
int32_t DaysInMonth(int32_t year, int32_t month) {
  static const int32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

class HostClockSource final : public ClockSource {
 public:
  // Cutting to 32 bits makes this wrap after about 49.7 days, which GetTickCount64 makes up for.
  uint32_t TickCount() override { return static_cast<uint32_t>(MonotonicNs() / 1000000); }
  uint64_t CounterFrequency() override { return 1000000000ull; }
  uint64_t ReadCounter() override { return MonotonicNs(); }
  // Reads the real-time clock, which can be set while running. Ticks and counter use the monotonic
  // clock, so such a change does not move them.
  uint64_t SystemFileTime() override {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // 1601 -> 1970 is 11644473600 s.
    return static_cast<uint64_t>(ts.tv_sec + 11644473600ll) * 10000000ull + static_cast<uint64_t>(ts.tv_nsec) / 100;
  }
  void SystemVersion(uint32_t* major, uint32_t* minor) override {
    const Platform::Config::OsVersion v = Platform::Config::GetOsVersion();
    *major = v.major;
    *minor = v.minor;
  }
  void Yield() override { sched_yield(); }

 private:
  static uint64_t MonotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
  }
};

// Null stands for the default source.
std::atomic<ClockSource*> g_source{nullptr};
// Null until the first clock call after start or shutdown. The record comes from malloc and is
// released with free in Shutdown.
std::atomic<ClockCalibration*> g_calibration{nullptr};

// last and wrapOffset change together, and GetTickCount64 touches them only while it holds the
// lock. The lock is free at 0.
struct TickState {
  uint32_t last = 0;
  uint64_t wrapOffset = 0;
  std::atomic<int32_t> lock{0};
};
TickState g_tick;

ClockSource& Source() {
  ClockSource* s = g_source.load(std::memory_order_acquire);
  return s ? *s : DefaultClockSource();
}

// Waits until the tick count differs from `from`; false when it never moves
// (a stuck source must not hang the process).
bool WaitForTickChange(ClockSource& s, uint32_t from, uint32_t* tick, uint64_t* counter) {
  for (uint32_t i = 0; i < 50000000; ++i) {
    const uint32_t t = s.TickCount();
    // Read right after the tick, so the two values describe nearly the same moment.
    const uint64_t c = s.ReadCounter();
    if (t != from) {
      *tick = t;
      *counter = c;
      return true;
    }
  }
  return false;
}

// Compares the counter with the tick count over up to three tick changes.
bool CounterAgreesWithTicks(ClockSource& s, uint64_t frequency) {
  uint32_t t0;
  uint64_t c0;
  // Starts the measurement at the moment a tick changes, so a partly elapsed tick does not distort
  // it.
  if (!WaitForTickChange(s, s.TickCount(), &t0, &c0)) return false;
  uint32_t t = t0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    uint32_t t1;
    uint64_t c1;
    if (!WaitForTickChange(s, t, &t1, &c1)) return false;
    t = t1;
    // Both spans run from the first change, so they grow with each attempt and the coarse tick
    // step matters less.
    const double counterSeconds = static_cast<double>(c1 - c0) / static_cast<double>(frequency);
    const double tickSeconds = static_cast<double>(static_cast<uint32_t>(t1 - t0)) / 1000.0;
    // A counter span of 10.5 ms against 10 ms of ticks is off by about 5% and passes. 1 s against
    // 1 ms is off by 99.9% and fails. The check for a positive span comes first because it is the
    // divisor.
    if (counterSeconds > 0 && std::fabs(counterSeconds - tickSeconds) / counterSeconds < 0.1) return true;
  }
  return false;
}

void ShutdownModule() { Shutdown(); }

// Seeds the temporary-name generator and registers the module at start-up.
struct StartUp {
  StartUp() {
    Using::Acquire("Corvane::Time");
    Using::SetShutdownRoutine("Corvane::Time", &ShutdownModule);
    // This clock call also performs the first calibration, during static initialisation.
    SeedTempNameRandom(static_cast<uint32_t>(GetMilliseconds()));
  }
  ~StartUp() { Using::Release("Corvane::Time"); }
};

}  // namespace

bool IsLeapYear(int32_t year) { return year % 400 == 0 || (year % 4 == 0 && year % 100 != 0); }

int64_t FromFileTime(uint64_t fileTime) {
  // Both limits are checked before the multiplication by 100, which could otherwise overflow.
  if (fileTime <= kFileTimeMinForCore) return INT64_MIN;
  if (fileTime > kFileTimeMaxForCore) return INT64_MAX;
  return (static_cast<int64_t>(fileTime) - static_cast<int64_t>(kFileTimeOf2000)) * 100;
}

uint64_t ToFileTime(int64_t coreTime) {
  int64_t q = coreTime / 100;
  // Division truncates toward zero, so a negative remainder needs one step down: -1 gives 0, then
  // -1. Even INT64_MIN stays positive once the offset of 2000 is added.
  if (coreTime % 100 < 0) --q;
  return static_cast<uint64_t>(q + static_cast<int64_t>(kFileTimeOf2000));
}

bool FileTimeToCalendar(uint64_t fileTime, CalendarTime* calendar) {
  // On failure the output is left untouched.
  if (!calendar || fileTime > static_cast<uint64_t>(INT64_MAX)) return false;
  const uint64_t days = fileTime / kFileTimePerDay;
  const uint64_t rest = fileTime % kFileTimePerDay;
  CalendarTime c;
  CivilFromDays(kDays1601 + static_cast<int64_t>(days), &c.year, &c.month, &c.day);
  const uint64_t seconds = rest / 10000000;
  c.hour = static_cast<int32_t>(seconds / 3600);
  c.minute = static_cast<int32_t>(seconds / 60 % 60);
  c.second = static_cast<int32_t>(seconds % 60);
  // For a rest of 1234567 units this gives 123 ms, stored as 123000000 ns. ToCalendar replaces the
  // value with the full one.
  c.nanosecond = static_cast<int32_t>(rest % 10000000 / 10000 * 1000000);  // milliseconds only
  c.weekday = static_cast<int32_t>((days + 1) % 7);                        // 1601-01-01 was a Monday
  // Counted from 0: 1 March 2000 is 59 + 1 - 1 + 1 = 60.
  c.dayOfYear = kDaysBeforeMonth[c.month - 1] + c.day - 1 + (c.month > 2 && IsLeapYear(c.year) ? 1 : 0);
  *calendar = c;
  return true;
}

bool CalendarToFileTime(const CalendarTime& c, uint64_t* fileTime) {
  // The month is checked before the day because DaysInMonth indexes a table with it. Nanosecond,
  // weekday and day of year are not looked at.
  if (!fileTime || c.year < kMinYear || c.year > kMaxYear || c.month < 1 || c.month > 12 || c.day < 1 ||
      c.day > DaysInMonth(c.year, c.month) || c.hour < 0 || c.hour > 23 || c.minute < 0 || c.minute > 59 ||
      c.second < 0 || c.second > 59) {
    return false;
  }
  const int64_t days = DaysFromCivil(c.year, c.month, c.day) - kDays1601;
  *fileTime = static_cast<uint64_t>(days) * kFileTimePerDay +
              static_cast<uint64_t>(c.hour * 3600 + c.minute * 60 + c.second) * 10000000ull;
  return true;
}

int64_t FromCalendar(const CalendarTime& calendar) {
  uint64_t ft;
  // The nanosecond is checked here because CalendarToFileTime ignores it.
  if (!CalendarToFileTime(calendar, &ft) || calendar.nanosecond < 0 || calendar.nanosecond >= kNsPerSecond) {
    return INT64_MIN;
  }
  const int64_t t = FromFileTime(ft);
  // Adding nanoseconds to INT64_MIN would hide that the time was out of range, and adding them
  // near INT64_MAX would overflow.
  if (t == INT64_MIN || t > INT64_MAX - calendar.nanosecond) return t;
  return t + calendar.nanosecond;
}

void ToCalendar(int64_t coreTime, CalendarTime* calendar) {
  if (!calendar) return;
  int64_t ns = coreTime % kNsPerSecond;
  // Rounds down as ToFileTime does, so the nanosecond belongs to the second found there: -1
  // becomes 999999999 of the second before.
  if (ns < 0) ns += kNsPerSecond;
  FileTimeToCalendar(ToFileTime(coreTime), calendar);  // every core time is in range
  calendar->nanosecond = static_cast<int32_t>(ns);
}

ClockSource& DefaultClockSource() {
  // Never destroyed: threads still running while the process exits (the
  // log's flush thread) read the clocks after static destruction began.
  alignas(HostClockSource) static unsigned char storage[sizeof(HostClockSource)];
  static HostClockSource* source = new (storage) HostClockSource;
  return *source;
}

void SetClockSource(ClockSource* source) {
  // The source is stored before the calibration is dropped, so the next calibration measures the
  // new source.
  g_source.store(source, std::memory_order_release);
  Shutdown();
  // A lower first tick from the new source would otherwise be taken for a wrap.
  g_tick.last = 0;
  g_tick.wrapOffset = 0;
}

void CalibrateClock(ClockCalibration* record) {
  if (!record) return;
  ClockSource& s = Source();
  *record = ClockCalibration();
  uint32_t major = 0, minor = 0;
  s.SystemVersion(&major, &minor);
  const uint64_t frequency = s.CounterFrequency();
  bool usable = false;
  if (major >= 6)
    usable = frequency != 0;
  else if (major == 5 && minor >= 1 && frequency != 0)
    usable = CounterAgreesWithTicks(s, frequency);
  // The record keeps its default values, and the clock functions then use ticks and file time.
  if (!usable) return;
  record->counterUsable = true;
  record->counterFrequency = frequency;
  // Counter and system time are read one after the other, since GetSystemTime adds the ticks
  // elapsed since the first to the second.
  record->counterAtCalibration = s.ReadCounter();
  record->coreTimeAtCalibration = FromFileTime(s.SystemFileTime());
  const double f = static_cast<double>(frequency);
  record->nanosecondsPerTick = 1e9 / f;
  record->microsecondsPerTick = 1e6 / f;
  record->millisecondsPerTick = 1000.0 / f;
  record->secondsPerTick = 1.0 / f;
}

// Threads may calibrate at the same time. The first to store its record wins, and the others free
// theirs and use the winner's, which the failed exchange has loaded into c.
const ClockCalibration& EnsureCalibrated() {
  ClockCalibration* c = g_calibration.load(std::memory_order_acquire);
  if (c) return *c;
  // From the run-time heap: the allocator may itself want the clock.
  void* block = std::malloc(sizeof(ClockCalibration));
  if (!block) std::abort();
  auto* fresh = new (block) ClockCalibration();
  CalibrateClock(fresh);
  if (g_calibration.compare_exchange_strong(c, fresh, std::memory_order_acq_rel)) return *fresh;
  std::free(block);
  return *c;
}

void Shutdown() {
  ClockCalibration* c = g_calibration.exchange(nullptr, std::memory_order_acq_rel);
  if (!c) return;
  // A clock call on another thread may still be reading the record, so it is
  // kept until the next shutdown rather than freed at once.
  static std::atomic<ClockCalibration*> retired{nullptr};
  // Frees the record of the shutdown before this one. A reference from EnsureCalibrated therefore
  // outlives one shutdown that finds a record, but not two.
  ClockCalibration* old = retired.exchange(c, std::memory_order_acq_rel);
  if (old) std::free(old);
}

uint64_t GetTickCount64() {
  ClockSource& s = Source();
  // The thread that raises the count from 0 to 1 holds the lock. The others undo their increment
  // and yield before trying again.
  while (g_tick.lock.fetch_add(1, std::memory_order_acquire) + 1 != 1) {
    g_tick.lock.fetch_sub(1, std::memory_order_relaxed);
    s.Yield();
  }
  // Has to be read under the lock: a reading taken earlier and stored after a newer one would look
  // like a wrap and add 2^32.
  const uint32_t now = s.TickCount();
  if (now < g_tick.last) g_tick.wrapOffset += uint64_t{1} << 32;
  g_tick.last = now;
  const uint64_t result = g_tick.last + g_tick.wrapOffset;
  g_tick.lock.fetch_sub(1, std::memory_order_release);
  return result;
}

// Counts from the counter's own zero, not from calibration. Without a usable counter the ticks
// give the value.
int64_t GetSeconds() {
  const ClockCalibration& c = EnsureCalibrated();
  if (c.counterUsable) return static_cast<int64_t>(static_cast<double>(Source().ReadCounter()) * c.secondsPerTick);
  return static_cast<int64_t>(GetTickCount64() / 1000);
}

int64_t GetMilliseconds() {
  const ClockCalibration& c = EnsureCalibrated();
  if (c.counterUsable) {
    return static_cast<int64_t>(static_cast<double>(Source().ReadCounter()) * c.millisecondsPerTick);
  }
  return static_cast<int64_t>(GetTickCount64());
}

int64_t GetMicroseconds() {
  const ClockCalibration& c = EnsureCalibrated();
  if (c.counterUsable) {
    return static_cast<int64_t>(static_cast<double>(Source().ReadCounter()) * c.microsecondsPerTick);
  }
  // Whole milliseconds scaled up, so the result moves in steps of 1000.
  return static_cast<int64_t>(GetTickCount64() * 1000);
}

int64_t GetNanoseconds() {
  const ClockCalibration& c = EnsureCalibrated();
  if (c.counterUsable) {
    return static_cast<int64_t>(static_cast<double>(Source().ReadCounter()) * c.nanosecondsPerTick);
  }
  return static_cast<int64_t>(GetTickCount64() * 1000000);
}

int64_t GetSystemTime() {
  const ClockCalibration& c = EnsureCalibrated();
  if (c.counterUsable) {
    // Only the ticks since calibration are scaled, which keeps the number passed through double
    // small. Later changes to the system clock do not show until the next calibration.
    const uint64_t delta = Source().ReadCounter() - c.counterAtCalibration;
    return c.coreTimeAtCalibration + static_cast<int64_t>(static_cast<double>(delta) * c.nanosecondsPerTick);
  }
  return FromFileTime(Source().SystemFileTime());
}

namespace {
// Defined after the state it uses, since objects in one source file are initialised in order. The
// generator state below has a constant initial value, so the seed stored here is not overwritten.
StartUp g_startUp;
}

}  // namespace Time

namespace {
std::atomic<uint32_t> g_tempNameState{0};
}

void SeedTempNameRandom(uint32_t seed) { g_tempNameState.store(seed, std::memory_order_relaxed); }

uint32_t TempNameRandom() {
  uint32_t x = g_tempNameState.load(std::memory_order_relaxed);
  uint32_t first, second;
  do {
    first = x * 1103515245u + 12345u;
    // The upper halves of two steps form the result, because the low bits of such a generator
    // repeat after short periods.
    second = first * 1103515245u + 12345u;
  } while (!g_tempNameState.compare_exchange_weak(x, second, std::memory_order_relaxed));
  // The exchange stored the second step as the new state. When another thread got in first, x was
  // reloaded and both steps were redone, so no two calls share a step.
  return (first & 0xFFFF0000u) | (second >> 16);
}

}  // namespace Corvane
