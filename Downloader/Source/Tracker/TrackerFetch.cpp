// The blocking fetch of the tracker client over the raw HTTP client. One
// process-wide record under the fetch lock holds the fetch under way; its
// number is the request's context, so a late report of an earlier (cancelled)
// fetch changes nothing.

#include <cstdint>
#include <mutex>
#include <string>

#include "Corvane/Sys/Log.h"
#include "Corvane/Sys/Mutex.h"
#include "Tracker/TrackerClient.h"

namespace {

struct FetchState {
  static FetchState& Instance() {
    static FetchState state;
    return state;
  }
  Corvane::Mutex lock;
  uint32_t number = 0;
  bool done = false;
  bool error = false;
  std::string body;
  uint32_t status = 0;
  uint32_t start = 0;
  uint32_t connect = 0;
  TrackerClock* clock = &TrackerClock::System();
};

void FetchEvent(int32_t event, uint32_t status, void* context, const uint8_t* data, uint32_t length) {
  FetchState& state = FetchState::Instance();
  Corvane::ScopedLock hold(state.lock);
  if (reinterpret_cast<uintptr_t>(context) != state.number || state.done) return;
  const uint32_t now = state.clock->NowMs();
  switch (event) {
    case kRawHttpConnected:
      state.connect = now - state.start;
      state.start = now;
      break;
    case kRawHttpConnectFailed:
      state.connect = now - state.start;
      state.done = true;
      state.error = true;
      state.status = status;
      break;
    default:
      if (data && length) state.body.assign(reinterpret_cast<const char*>(data), length);
      state.done = true;
      state.status = status;
      break;
  }
}

}  // namespace

Corvane::Mutex& ProcessTrackerLock() {
  static Corvane::Mutex lock;
  return lock;
}

namespace RawHttp {

bool GetBlocking(const char* url, std::string* body, const std::atomic<bool>* cancel, uint32_t* status,
                 uint32_t* connectTime, const RawHttpHook& hook, TrackerClock* clock) {
  // Fetches share one record: a caller without the tracker lock is
  // serialised here too (the lock is re-entrant; it comes before the fetch
  // lock).
  Corvane::ScopedLock tracker(ProcessTrackerLock());
  FetchState& state = FetchState::Instance();
  std::unique_lock hold(state.lock);
  state.clock = clock ? clock : &TrackerClock::System();
  ++state.number;
  if (state.number == 0) ++state.number;  // 0 is no request's context
  state.done = false;
  state.error = false;
  state.body.clear();
  state.status = 0;
  state.connect = 0;
  state.start = state.clock->NowMs();
  const uint32_t handle =
      RawHttp::Get(url, reinterpret_cast<void*>(static_cast<uintptr_t>(state.number)), &FetchEvent, hook);
  if (handle == 0) {
    // Refused, or no address for the host (reported above): nothing will
    // answer, so no cancel needs to end it.
    state.error = true;
  }
  while (!state.error && !state.done) {
    TrackerClock* sleeper = state.clock;
    hold.unlock();
    sleeper->SleepMs(TrackerClient::kAnnounceWaitStepMs);
    hold.lock();
    if (!state.done && cancel && cancel->load()) state.error = true;
  }
  state.done = true;
  if (connectTime) *connectTime = state.connect;
  RawHttp::Close(handle);
  Corvane::Log::Flush(0);
  if (body) *body = state.body;
  if (status) *status = state.status;
  state.clock = &TrackerClock::System();
  return !state.error;
}

}  // namespace RawHttp
