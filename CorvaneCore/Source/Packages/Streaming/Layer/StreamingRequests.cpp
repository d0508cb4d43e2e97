/*
 * Carries block requests from readers to fetching threads and reports the outcome back through the
 * waiter. Put places a request in a priority queue, a take moves it to taken_, and Complete or
 * Requeue ends that stay. Start has to run first, since requests put in while stopped fail at
 * once. Queues, taken_ and the running flag share one lock, and the methods here release their
 * hold on it before Finish wakes a reader and frees the request.
 */
#include "Layer/StreamingRequests.h"

#include "Corvane/Sys/Mutex.h"

namespace Corvane::Streaming {

namespace {

// The order of the stores matters: pending is cleared last, so a reader that sees it at 0 also
// sees the final success and remaining values. The request's waiter reference is dropped only
// after the signal, which keeps the event alive until then.
void Finish(StreamingRequest* request, bool success, uint32_t remaining) {
  if (StreamingWaiter* w = request->waiter) {
    w->remaining.store(remaining);
    w->success.store(success ? 1 : 0);
    w->pending.store(0);
    Event::Signal(*w->event);
    StreamingWaiter::Free(w);
  }
  delete request->segment;
  delete request;
}

}  // namespace

RequestQueues& Requests() {
  static RequestQueues* const queues = new RequestQueues();
  return *queues;
}

void RequestQueues::EnsureEventsLocked() {
  if (!work_.IsValid()) Event::Create(work_);
  if (!pacing_.IsValid()) Event::Create(pacing_);
}

// The caller holds the lock. Taken requests are not counted.
size_t RequestQueues::QueuedLocked() const {
  size_t n = 0;
  for (const auto& q : queues_) n += q.size();
  return n;
}

StreamingWaiter* StreamingWaiter::Create() {
  auto* w = new StreamingWaiter();
  w->event = new Event();
  Event::Create(*w->event);
  return w;
}

void StreamingWaiter::Free(StreamingWaiter* waiter) {
  // fetch_sub returns the old count. With a maker and one request it is 2: the first drop sees 2
  // and leaves, the second sees 1 and deletes.
  if (!waiter || waiter->references.fetch_sub(1) != 1) return;
  delete waiter->event;
  delete waiter;
}

// Looping on pending sends a wake-up without completion back to sleep, and a request completed
// beforehand costs no wait. The maker's reference is kept, so Free is still due.
bool StreamingWaiter::Wait(StreamingWaiter* waiter) {
  while (waiter->pending.load()) Event::Wait(*waiter->event);
  return waiter->success.load() != 0;
}

void RequestQueues::Start() {
  ScopedLock lock(lock_);
  EnsureEventsLocked();
  running_ = true;
}

// Taken requests are only marked inactive here; their fetchers still hold the pointers and must
// complete them.
void RequestQueues::Stop() {
  std::deque<StreamingRequest*> dropped;
  {
    ScopedLock lock(lock_);
    running_ = false;
    for (int i = 0; i < kPriorityCount; ++i) {
      for (StreamingRequest* r : queues_[i]) dropped.push_back(r);
      queues_[i].clear();
    }
    for (StreamingRequest* r : taken_) r->active.store(0);
  }
  for (StreamingRequest* r : dropped) Finish(r, false, 0);
  if (work_.IsValid()) SignalWake();
}

bool RequestQueues::IsRunning() {
  ScopedLock lock(lock_);
  return running_;
}

bool RequestQueues::Put(int32_t priority, StreamingRequest* request, bool front) {
  // Added before the request becomes visible: a fetcher could otherwise complete it first and free
  // the waiter while the reader still uses it.
  if (request->waiter) request->waiter->references.fetch_add(1);
  // Out-of-range priorities are clamped, so -2 goes to queue 0 and 9 to queue 6. No event is
  // signalled here; a thread asleep in WaitAndTake needs SignalWake or its timeout.
  if (priority < 0) priority = 0;
  if (priority >= RequestQueues::kPriorityCount) priority = RequestQueues::kPriorityCount - 1;
  {
    ScopedLock lock(lock_);
    if (running_) {
      if (front)
        queues_[priority].push_front(request);
      else
        queues_[priority].push_back(request);
      return true;
    }
  }
  Finish(request, false, 0);
  return false;
}

bool RequestQueues::Queue(int32_t priority, StreamingRequest* request) { return Put(priority, request, false); }
bool RequestQueues::QueueFirst(int32_t priority, StreamingRequest* request) { return Put(priority, request, true); }

StreamingRequest* RequestQueues::Take() {
  ScopedLock lock(lock_);
  for (int i = 0; i < kPriorityCount; ++i) {
    if (queues_[i].empty()) continue;
    StreamingRequest* r = queues_[i].front();
    queues_[i].pop_front();
    // Recorded under the same lock hold as the pop, so CancelHandle finds the request either
    // queued or taken.
    taken_.insert(r);
    return r;
  }
  return nullptr;
}

StreamingRequest* RequestQueues::WaitAndTake(uint32_t milliseconds) {
  if (StreamingRequest* r = Take()) return r;
  {
    ScopedLock lock(lock_);
    EnsureEventsLocked();
  }
  // Waits without the lock, which other threads need to queue or signal. The result may still be
  // null, after a timeout or when another thread took the request first.
  Event::WaitTimeout(milliseconds, work_);
  return Take();
}

void RequestQueues::Complete(StreamingRequest* request, bool success) {
  if (!request) return;
  uint32_t remaining;
  {
    ScopedLock lock(lock_);
    // Erased before Finish deletes it, so Stop and CancelHandle never touch a freed request.
    taken_.erase(request);
    remaining = static_cast<uint32_t>(QueuedLocked());
  }
  Finish(request, success, remaining);
}

// On return a fetcher may still be using the handle through a taken request, which stays in taken_
// until completed.
void RequestQueues::CancelHandle(FileHandle* handle) {
  std::deque<StreamingRequest*> dropped;
  {
    ScopedLock lock(lock_);
    for (int i = 0; i < kPriorityCount; ++i) {
      auto& q = queues_[i];
      for (auto it = q.begin(); it != q.end();) {
        if ((*it)->handle == handle) {
          dropped.push_back(*it);
          it = q.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (StreamingRequest* r : taken_) {
      if (r->handle == handle) r->active.store(0);
    }
  }
  for (StreamingRequest* r : dropped) Finish(r, false, 0);
}

size_t RequestQueues::QueuedCount() {
  ScopedLock lock(lock_);
  return QueuedLocked();
}

Mutex& RequestQueues::Lock() { return lock_; }

StreamingRequest* RequestQueues::TakeFrom(int32_t priority) {
  if (priority < 0 || priority >= kPriorityCount) return nullptr;
  ScopedLock lock(lock_);
  auto& q = queues_[priority];
  if (q.empty()) return nullptr;
  StreamingRequest* r = q.front();
  q.pop_front();
  taken_.insert(r);
  return r;
}

size_t RequestQueues::QueuedCount(int32_t priority) {
  if (priority < 0 || priority >= kPriorityCount) return 0;
  ScopedLock lock(lock_);
  return queues_[priority].size();
}

// Takes no new waiter reference, as the one from Put is still held. The active flag is not reset
// either, so a cancelled request stays cancelled.
bool RequestQueues::Requeue(int32_t priority, StreamingRequest* request) {
  if (priority < 0) priority = 0;
  if (priority >= kPriorityCount) priority = kPriorityCount - 1;
  {
    ScopedLock lock(lock_);
    taken_.erase(request);
    if (running_) {
      queues_[priority].push_back(request);
      return true;
    }
  }
  Finish(request, false, 0);
  return false;
}

void RequestQueues::ForEachQueued(int32_t priority, void (*visit)(StreamingRequest*, void*), void* context) {
  if (priority < 0 || priority >= kPriorityCount) return;
  ScopedLock lock(lock_);
  // The visitor must not add to or remove from this queue, since that would invalidate the
  // iteration.
  for (StreamingRequest* r : queues_[priority]) visit(r, context);
}

// The lock covers only the creation of the event; the returned reference is used without it.
Event& RequestQueues::WorkEvent() {
  ScopedLock lock(lock_);
  EnsureEventsLocked();
  return work_;
}
Event& RequestQueues::PacingEvent() {
  ScopedLock lock(lock_);
  EnsureEventsLocked();
  return pacing_;
}
void RequestQueues::SignalWake() {
  Event::Signal(WorkEvent());
  Event::Signal(PacingEvent());
}

}  // namespace Corvane::Streaming
