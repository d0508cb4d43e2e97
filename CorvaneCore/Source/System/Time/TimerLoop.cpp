// The timed-callback loop.

#include <time.h>

#include "Corvane/Sys/Time.h"

namespace Corvane::Time {
namespace {
void SleepMs(int64_t ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}
}  // namespace

bool TimerLoop::Add(int64_t due, void* argument, Callback callback) {
  if (!callback || count_ == kMaxEntries) return false;
  entries_[count_++] = Entry{due, argument, callback};
  return true;
}

void TimerLoop::Run() {
  while (run_.load()) {
    const int64_t now = GetSystemTime();
    for (int i = 0; i < count_;) {
      Entry& e = entries_[i];
      if (e.due <= now) {
        const int64_t next = e.callback(e.argument);
        if (next == 0) {
          // The last entry fills the gap and i stays put, so the moved entry is examined in this
          // same pass. Order is not kept.
          entries_[i] = entries_[--count_];
          continue;
        }
        e.due = next;
      }
      ++i;
    }
    int64_t waitMs = 100;
    // Read again because callbacks may have taken time.
    const int64_t after = GetSystemTime();
    for (int i = 0; i < count_; ++i) {
      const int64_t untilDue = (entries_[i].due - after) / 1000000;
      // Less than a millisecond left gives 0, and an overdue entry also gives 0, so the next pass
      // follows at once.
      if (untilDue < waitMs) waitMs = untilDue < 0 ? 0 : untilDue;
    }
    // A callback may have called Stop, and then the sleep is skipped.
    if (run_.load()) (sleep_ ? sleep_ : &SleepMs)(waitMs);
  }
  stopped_.store(true);
}

}  // namespace Corvane::Time
