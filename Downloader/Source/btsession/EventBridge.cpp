/*
 * Carries streaming events from the hooks to the attached engine object through two queues and one
 * worker thread. Attach resets the state and starts the worker, which registers the hooks, waits
 * until the download runs and then drains the queues. Queue resolves each range on the calling
 * thread and wakes the worker. Session calls that may take long run with lock_ released;
 * hooksInside_ and workerRunning_ tell Detach when the last of them is over.
 */
#include "btsession/EventBridge.h"

#include <chrono>

#include "Corvane/Sys/Thread.h"
#include "Streaming/Control/StreamingControl.h"

namespace {

struct CoreThreadArgument {
  void (*procedure)(void*);
  void* argument;
};

// Adapts the bridge's void procedure to the core's thread signature. The argument block comes from
// the heap because Attach may return before this runs; its fields are copied out so it can be
// freed before the long-running procedure starts.
uint32_t CoreThreadProc(void* raw) {
  CoreThreadArgument* a = static_cast<CoreThreadArgument*>(raw);
  void (*procedure)(void*) = a->procedure;
  void* argument = a->argument;
  delete a;
  procedure(argument);
  return 0;
}

}  // namespace

EventBridge& EventBridge::Instance() {
  static EventBridge bridge;
  return bridge;
}

// The pointer is read in its own scope because Detach locks the same non-recursive mutex. After an
// earlier Detach this second one returns at once, since attached_ is false.
EventBridge::~EventBridge() {
  BtSession* session;
  {
    std::lock_guard<std::mutex> hold(lock_);
    session = session_;
  }
  if (session) Detach(session);
}

bool EventBridge::Attach(BtSession* session) {
  ThreadStarter starter;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (attached_ || workerRunning_) return false;
    attached_ = true;
    stop_ = false;
    signalled_ = false;
    requestsAdded_ = false;
    requests_.clear();
    data_.clear();
    session_ = session;
    // Set before the thread exists, so a Detach right after Attach waits for a worker that has not
    // yet begun. A failed start takes it back below.
    workerRunning_ = true;
    starter = starter_;
  }
  bool started;
  if (starter) {
    started = starter(&EventBridge::WorkerEntry, this);
  } else {
    started = Corvane::Thread::CreateDetached(&CoreThreadProc, new CoreThreadArgument{&EventBridge::WorkerEntry, this},
                                              "EventBridge");
  }
  if (!started) {
    std::lock_guard<std::mutex> hold(lock_);
    attached_ = false;
    workerRunning_ = false;
  }
  return started;
}

// Does nothing for a session that is not the attached one. It must not be called from the worker
// or from inside a hook, as it would then wait for its own caller to finish.
void EventBridge::Detach(BtSession* session) {
  std::unique_lock<std::mutex> hold(lock_);
  if (!attached_ || session_ != session) return;
  // The streaming layer keeps hooks once set, so a null registration changes
  // nothing there; what keeps the events out is attached_ and stop_.
  Corvane::Streaming::SetPeerDownloadHooks(nullptr, nullptr, nullptr);
  stop_ = true;
  wake_.notify_all();
  // Waiting releases lock_, which the worker and the hooks need.
  done_.wait(hold, [this] { return !workerRunning_ && hooksInside_ == 0; });
  attached_ = false;
  requests_.clear();
  data_.clear();
}

bool EventBridge::IsAttached() const {
  std::lock_guard<std::mutex> hold(lock_);
  return attached_;
}

void EventBridge::Queue(uint32_t type, Corvane::FileHandle* file, int64_t offset, uint32_t length) {
  BtSession* session;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!attached_ || stop_ || !session_ || session_->IsStopping()) return;
    session = session_;
    // Counted before lock_ is released, so Detach cannot return, and the session cannot go, while
    // the range is being resolved.
    ++hooksInside_;
  }
  // The handle is resolved now: it may be closed, and its address reused,
  // before the worker gets to the event.
  int64_t position = 0;
  const bool ours = session->ResolveStreamedRange(file, offset, &position);
  std::lock_guard<std::mutex> hold(lock_);
  --hooksInside_;
  // Checked again because Detach may have set stop_ while the lock was free; the event is then
  // dropped, but the count has still gone down and done_ is still notified.
  if (ours && attached_ && !stop_) {
    (type == 0 ? requests_ : data_).push_back(StreamingEvent{type, position, length});
    if (type == 0) requestsAdded_ = true;
    signalled_ = true;
    wake_.notify_all();
  }
  if (hooksInside_ == 0) done_.notify_all();
}

void EventBridge::OnStreamingData(Corvane::FileHandle* file, int64_t offset, uint32_t length) {
  Instance().Queue(1, file, offset, length);
}

void EventBridge::OnStreamingRequest(Corvane::FileHandle* file, int64_t offset, uint32_t length) {
  Instance().Queue(0, file, offset, length);
}

// Exactly 5000 is not yet fast. The lock is held throughout, which keeps Detach from returning
// while the session is read.
bool EventBridge::IsPeerDownloadFast() {
  EventBridge& b = Instance();
  std::lock_guard<std::mutex> hold(b.lock_);
  return b.attached_ && b.session_ && b.session_->GetPublishedDownloadRate() > 5000;
}

bool EventBridge::ShouldStop() const { return stop_ || !session_ || session_->IsStopping(); }

void EventBridge::WorkerEntry(void* argument) { static_cast<EventBridge*>(argument)->Worker(); }

void EventBridge::Worker() {
  std::unique_lock<std::mutex> hold(lock_);
  if (!ShouldStop() && registerHooks_) {
    hold.unlock();
    Corvane::Streaming::SetPeerDownloadHooks(&EventBridge::OnStreamingData, &EventBridge::OnStreamingRequest,
                                             &EventBridge::IsPeerDownloadFast);
    hold.lock();
  }
  // Events wait in the queues until the download runs.
  while (!ShouldStop() && session_->BridgeState() != DownloadStatus::kRunning) {
    wake_.wait_for(hold, std::chrono::milliseconds(500), [this] { return stop_; });
  }
  while (!ShouldStop()) {
    wake_.wait_for(hold, std::chrono::milliseconds(100), [this] { return signalled_ || stop_; });
    // Cleared under the lock before draining: an event queued while the lock is free sets it
    // again, and the next wait returns at once.
    signalled_ = false;
    // Requests go first, then one priority flush for the whole batch, then data one at a time.
    // With R1, R2, D1 and D2 queued the order is R1, R2, flush, D1, D2; an R3 arriving during D1
    // is handled and flushed before D2.
    while (!ShouldStop()) {
      StreamingEvent event;
      if (!requests_.empty()) {
        event = requests_.front();
        requests_.pop_front();
      } else {
        if (requestsAdded_) {
          // Reset before unlocking, so a request that arrives during the flush causes another one.
          requestsAdded_ = false;
          BtSession* session = session_;
          hold.unlock();
          session->FlushStreamingPriority();
          hold.lock();
        }
        if (data_.empty()) break;
        event = data_.front();
        data_.pop_front();
      }
      BtSession* session = session_;
      hold.unlock();
      session->OnStreamingEvent(event);
      hold.lock();
    }
  }
  // The worker's last change, made under the lock; from here on Detach may return and the session
  // may be destroyed.
  workerRunning_ = false;
  done_.notify_all();
}

void EventBridge::SetThreadStarterForTesting(ThreadStarter starter) {
  std::lock_guard<std::mutex> hold(lock_);
  starter_ = std::move(starter);
}

void EventBridge::SetRegisterHooksForTesting(bool registerHooks) {
  std::lock_guard<std::mutex> hold(lock_);
  registerHooks_ = registerHooks;
}

size_t EventBridge::QueuedForTesting() const {
  std::lock_guard<std::mutex> hold(lock_);
  return requests_.size() + data_.size();
}

void EventBridge::ResetLastPiecesForTesting() {
  std::lock_guard<std::mutex> hold(lock_);
  lastPiece_[0] = lastPiece_[1] = -1;
}
