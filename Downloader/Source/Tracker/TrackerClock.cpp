/*
 * Backs the clock with the core library; the 32-bit count wraps after about 49.7 days, so compare
 * differences.
 */
#include "Tracker/TrackerClock.h"

#include "Corvane/Sys/Thread.h"
#include "Corvane/Sys/Time.h"

uint32_t TrackerClock::NowMs() { return static_cast<uint32_t>(Corvane::Time::GetMilliseconds()); }

void TrackerClock::SleepMs(uint32_t milliseconds) { Corvane::Thread::Sleep(milliseconds); }

TrackerClock& TrackerClock::System() {
  static TrackerClock clock;
  return clock;
}
