#pragma once
// Auto-reset events: created unsignalled; a signal wakes exactly one waiter
// (or stays set until the next wait when nobody waits).

#include <cstdint>

namespace Corvane {

// Wait results, with the values of the platform the system was written for.
constexpr uint32_t kWaitObject0 = 0;
constexpr uint32_t kWaitTimeout = 0x102;
constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;
constexpr uint32_t kInfinite = 0xFFFFFFFFu;

class Event {
 public:
  Event() = default;  // holds no event until Create
  ~Event() { Close(*this); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  static bool Create(Event& e);    // auto-reset, unsignalled; false when refused
  static uint32_t Wait(Event& e);  // kWaitObject0, or kWaitFailed without an event
  // The event when it was signalled within the time; null on time-out or
  // failure. kInfinite waits without limit.
  static Event* WaitTimeout(uint32_t milliseconds, Event& e);
  static bool Signal(Event& e);
  static bool Close(Event& e);

  bool IsValid() const { return state_ != nullptr; }

  struct State;

 private:
  State* state_ = nullptr;
};

}  // namespace Corvane
