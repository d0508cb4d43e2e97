/*
 * Derives its time readings from one nanosecond counter, so ticks, counter and file time move
 * together when a test advances it.
 */
#pragma once
// A monotonic clock the test moves by hand, installed as the core's clock
// source for the scope.

#include <atomic>
#include <cstdint>

#include "Corvane/Sys/Time.h"

class ScopedFakeClock final : public Corvane::Time::ClockSource {
 public:
  explicit ScopedFakeClock(uint64_t startNs) : now_(startNs) { Corvane::Time::SetClockSource(this); }
  ~ScopedFakeClock() override { Corvane::Time::SetClockSource(nullptr); }

  void AdvanceMs(uint64_t ms) { now_ += ms * 1000000; }
  void AdvanceNs(uint64_t ns) { now_ += ns; }
  uint64_t Ns() const { return now_; }

  // The cast keeps the low 32 bits, so the tick wraps to 0 after 2^32 ms.
  uint32_t TickCount() override { return static_cast<uint32_t>(now_ / 1000000); }
  uint64_t CounterFrequency() override { return 1000000000; }
  uint64_t ReadCounter() override { return now_; }
  // File time counts 100 ns units, so advancing by 1 ms adds 10000.
  uint64_t SystemFileTime() override { return Corvane::Time::kFileTimeOf2000 + now_ / 100; }
  void SystemVersion(uint32_t* major, uint32_t* minor) override {
    *major = 6;
    *minor = 1;
  }
  void Yield() override {}

 private:
  std::atomic<uint64_t> now_;
};
