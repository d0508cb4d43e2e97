#pragma once
// Milliseconds and sleeps of the tracker client: the low 32 bits of the core
// monotonic clock and real sleeps, or a test's own.

#include <cstdint>

class TrackerClock {
 public:
  virtual ~TrackerClock() = default;
  virtual uint32_t NowMs();
  virtual void SleepMs(uint32_t milliseconds);
  // The system's clock, shared.
  static TrackerClock& System();
};
