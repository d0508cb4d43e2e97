#pragma once
// Core time and clocks.
//
// Core time: signed 64-bit nanoseconds since 2000-01-01 00:00:00 UTC. It
// converts to and from FILETIME values (100-ns units since 1601-01-01) and
// calendar records. The monotonic clocks use a high-resolution counter where
// it has been judged trustworthy and fall back to the 64-bit tick count
// otherwise. Every source of time comes from a ClockSource, which tests can
// replace (tick wrap, untrusted counter) without waiting.

#include <atomic>
#include <cstdint>

namespace Corvane {

namespace Time {

constexpr uint64_t kFileTimeOf2000 = 125911584000000000ull;
constexpr uint64_t kFileTimeMinForCore = 0x0077A5D6AA8BF851ull;  // at or below: INT64_MIN
constexpr uint64_t kFileTimeMaxForCore = 0x030701FFA04E87AEull;  // above: INT64_MAX

struct CalendarTime {
  int32_t year = 0;
  int32_t month = 0;  // 1-12
  int32_t day = 0;    // 1-31
  int32_t hour = 0;
  int32_t minute = 0;
  int32_t second = 0;
  int32_t nanosecond = 0;  // 0-999999999
  int32_t weekday = 0;     // 0 = Sunday
  int32_t dayOfYear = 0;   // 0-based
};

int64_t FromFileTime(uint64_t fileTime);
uint64_t ToFileTime(int64_t coreTime);
// Year to second plus nanosecond; weekday and day of year are ignored.
// Fields the calendar conversion rejects (month outside 1-12, day outside the
// month, hour/minute/second out of range, year outside 1601-30827) give
// INT64_MIN.
int64_t FromCalendar(const CalendarTime& calendar);
void ToCalendar(int64_t coreTime, CalendarTime* calendar);

// The calendar conversions of FILETIME values (millisecond precision, as the
// platform's SYSTEMTIME has): years 1601-30827. False for values outside.
bool FileTimeToCalendar(uint64_t fileTime, CalendarTime* calendar);
bool CalendarToFileTime(const CalendarTime& calendar, uint64_t* fileTime);
bool IsLeapYear(int32_t year);

// Where the clocks get their readings. The default source reads the host's
// monotonic and real-time clocks.
class ClockSource {
 public:
  virtual ~ClockSource() = default;
  // The 32-bit millisecond system tick count (wraps every 49.7 days).
  virtual uint32_t TickCount() = 0;
  // Counter frequency in ticks per second; 0 when there is no counter.
  virtual uint64_t CounterFrequency() = 0;
  virtual uint64_t ReadCounter() = 0;
  // System time as FILETIME.
  virtual uint64_t SystemFileTime() = 0;
  // Major and minor version of the system, for the counter trust test.
  virtual void SystemVersion(uint32_t* major, uint32_t* minor) = 0;
  // Gives up the rest of the time slice (the tick lock's back-off).
  virtual void Yield() = 0;
};

ClockSource& DefaultClockSource();
// Replaces the clock source (null restores the default); drops the
// calibration and the tick state so the next clock call starts afresh. The
// source must outlive its use. Not for use while other threads read clocks.
void SetClockSource(ClockSource* source);

struct ClockCalibration {
  double nanosecondsPerTick = 0;
  double microsecondsPerTick = 0;
  double millisecondsPerTick = 0;
  double secondsPerTick = 0;
  bool counterUsable = false;
  uint64_t counterFrequency = 0;  // 0 when not usable
  uint64_t counterAtCalibration = 0;
  int64_t coreTimeAtCalibration = 0;
};

// Runs the counter trust test and fills the record.
void CalibrateClock(ClockCalibration* record);
// The process's record, made on first use.
const ClockCalibration& EnsureCalibrated();
// Releases the calibration; a later clock call calibrates again.
void Shutdown();

// 64-bit milliseconds of tick count, surviving the 32-bit wrap (provided it is
// called at least once every 49.7 days).
uint64_t GetTickCount64();
int64_t GetSeconds();
int64_t GetMilliseconds();
int64_t GetMicroseconds();
int64_t GetNanoseconds();
// Wall clock as core time.
int64_t GetSystemTime();

// A loop of timed callbacks (no part of the system starts one). While the
// run flag is set, every entry whose due time (core time) has come is called
// with its argument; a non-zero result is the entry's next due time, zero
// removes it. Between passes the loop sleeps until the earliest due time, at
// most 100 ms. The sleep is injectable for tests.
class TimerLoop {
 public:
  using Callback = int64_t (*)(void* argument);
  using SleepFunction = void (*)(int64_t milliseconds);
  static constexpr int kMaxEntries = 32;

  explicit TimerLoop(SleepFunction sleep = nullptr) : sleep_(sleep) {}
  // False when the table is full. Not for use while the loop runs.
  bool Add(int64_t due, void* argument, Callback callback);
  // Runs until Stop(); sets the stopped flag when it ends.
  void Run();
  void Stop() { run_.store(false); }
  bool IsStopped() const { return stopped_.load(); }
  int Count() const { return count_; }

 private:
  struct Entry {
    int64_t due;
    void* argument;
    Callback callback;
  };
  SleepFunction sleep_;
  Entry entries_[kMaxEntries] = {};
  int count_ = 0;
  std::atomic<bool> run_{true};
  std::atomic<bool> stopped_{false};
};

}  // namespace Time

namespace Hardware {
// Processor clock in Hz, cached after the first success.
uint64_t GetCpuFrequency();
// The processor's time-stamp counter (defined with the system information).
uint64_t ReadTimeStampCounter();
}  // namespace Hardware

// Pseudo-random value for unique temporary file names ("%s.%08x.temp"):
// two steps of x = x * 1103515245 + 12345 over one process-wide state, the
// high halves of both new states joined. Thread-safe; cannot fail.
uint32_t TempNameRandom();
// Reseeds the state (start-up seeds it from GetMilliseconds).
void SeedTempNameRandom(uint32_t seed);

}  // namespace Corvane
