#include "Layer/StreamingRequests.h"

#include <deque>
#include <set>

#include "Corvane/Sys/Mutex.h"

namespace Corvane::Streaming {

namespace {

Mutex g_requestLock;
// Never destroyed: fetching threads may still wait at exit.
std::deque<StreamingRequest*>* const g_queues = new std::deque<StreamingRequest*>[StreamingRequests::kPriorityCount];
std::set<StreamingRequest*>* const g_taken = new std::set<StreamingRequest*>();
bool g_running = false;
Event& g_work = *new Event();
Event& g_pacing = *new Event();

void EnsureEvents() {
  if (!g_work.IsValid()) Event::Create(g_work);
  if (!g_pacing.IsValid()) Event::Create(g_pacing);
}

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

size_t QueuedLocked() {
  size_t n = 0;
  for (int i = 0; i < StreamingRequests::kPriorityCount; ++i) n += g_queues[i].size();
  return n;
}

}  // namespace

StreamingWaiter* StreamingWaiter::Create() {
  auto* w = new StreamingWaiter();
  w->event = new Event();
  Event::Create(*w->event);
  return w;
}

void StreamingWaiter::Free(StreamingWaiter* waiter) {
  if (!waiter || waiter->references.fetch_sub(1) != 1) return;
  delete waiter->event;
  delete waiter;
}

bool StreamingWaiter::Wait(StreamingWaiter* waiter) {
  while (waiter->pending.load()) Event::Wait(*waiter->event);
  return waiter->success.load() != 0;
}

void StreamingRequests::Start() {
  ScopedLock lock(g_requestLock);
  EnsureEvents();
  g_running = true;
}

void StreamingRequests::Stop() {
  std::deque<StreamingRequest*> dropped;
  {
    ScopedLock lock(g_requestLock);
    g_running = false;
    for (int i = 0; i < kPriorityCount; ++i) {
      for (StreamingRequest* r : g_queues[i]) dropped.push_back(r);
      g_queues[i].clear();
    }
    for (StreamingRequest* r : *g_taken) r->active.store(0);
  }
  for (StreamingRequest* r : dropped) Finish(r, false, 0);
  if (g_work.IsValid()) SignalWake();
}

bool StreamingRequests::IsRunning() {
  ScopedLock lock(g_requestLock);
  return g_running;
}

namespace {
bool Put(int32_t priority, StreamingRequest* request, bool front) {
  if (request->waiter) request->waiter->references.fetch_add(1);
  if (priority < 0) priority = 0;
  if (priority >= StreamingRequests::kPriorityCount) priority = StreamingRequests::kPriorityCount - 1;
  {
    ScopedLock lock(g_requestLock);
    if (g_running) {
      if (front)
        g_queues[priority].push_front(request);
      else
        g_queues[priority].push_back(request);
      return true;
    }
  }
  Finish(request, false, 0);
  return false;
}
}  // namespace

bool StreamingRequests::Queue(int32_t priority, StreamingRequest* request) { return Put(priority, request, false); }
bool StreamingRequests::QueueFirst(int32_t priority, StreamingRequest* request) { return Put(priority, request, true); }

StreamingRequest* StreamingRequests::Take() {
  ScopedLock lock(g_requestLock);
  for (int i = 0; i < kPriorityCount; ++i) {
    if (g_queues[i].empty()) continue;
    StreamingRequest* r = g_queues[i].front();
    g_queues[i].pop_front();
    g_taken->insert(r);
    return r;
  }
  return nullptr;
}

StreamingRequest* StreamingRequests::WaitAndTake(uint32_t milliseconds) {
  if (StreamingRequest* r = Take()) return r;
  {
    ScopedLock lock(g_requestLock);
    EnsureEvents();
  }
  Event::WaitTimeout(milliseconds, g_work);
  return Take();
}

void StreamingRequests::Complete(StreamingRequest* request, bool success) {
  if (!request) return;
  uint32_t remaining;
  {
    ScopedLock lock(g_requestLock);
    g_taken->erase(request);
    remaining = static_cast<uint32_t>(QueuedLocked());
  }
  Finish(request, success, remaining);
}

void StreamingRequests::CancelHandle(FileHandle* handle) {
  std::deque<StreamingRequest*> dropped;
  {
    ScopedLock lock(g_requestLock);
    for (int i = 0; i < kPriorityCount; ++i) {
      auto& q = g_queues[i];
      for (auto it = q.begin(); it != q.end();) {
        if ((*it)->handle == handle) {
          dropped.push_back(*it);
          it = q.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (StreamingRequest* r : *g_taken) {
      if (r->handle == handle) r->active.store(0);
    }
  }
  for (StreamingRequest* r : dropped) Finish(r, false, 0);
}

size_t StreamingRequests::QueuedCount() {
  ScopedLock lock(g_requestLock);
  return QueuedLocked();
}

Mutex& StreamingRequests::Lock() { return g_requestLock; }

StreamingRequest* StreamingRequests::TakeFrom(int32_t priority) {
  if (priority < 0 || priority >= kPriorityCount) return nullptr;
  ScopedLock lock(g_requestLock);
  auto& q = g_queues[priority];
  if (q.empty()) return nullptr;
  StreamingRequest* r = q.front();
  q.pop_front();
  g_taken->insert(r);
  return r;
}

size_t StreamingRequests::QueuedCount(int32_t priority) {
  if (priority < 0 || priority >= kPriorityCount) return 0;
  ScopedLock lock(g_requestLock);
  return g_queues[priority].size();
}

bool StreamingRequests::Requeue(int32_t priority, StreamingRequest* request) {
  if (priority < 0) priority = 0;
  if (priority >= kPriorityCount) priority = kPriorityCount - 1;
  {
    ScopedLock lock(g_requestLock);
    g_taken->erase(request);
    if (g_running) {
      g_queues[priority].push_back(request);
      return true;
    }
  }
  Finish(request, false, 0);
  return false;
}

void StreamingRequests::ForEachQueued(int32_t priority, void (*visit)(StreamingRequest*, void*), void* context) {
  if (priority < 0 || priority >= kPriorityCount) return;
  ScopedLock lock(g_requestLock);
  for (StreamingRequest* r : g_queues[priority]) visit(r, context);
}

Event& StreamingRequests::WorkEvent() {
  ScopedLock lock(g_requestLock);
  EnsureEvents();
  return g_work;
}
Event& StreamingRequests::PacingEvent() {
  ScopedLock lock(g_requestLock);
  EnsureEvents();
  return g_pacing;
}
void StreamingRequests::SignalWake() {
  Event::Signal(WorkEvent());
  Event::Signal(PacingEvent());
}

}  // namespace Corvane::Streaming
