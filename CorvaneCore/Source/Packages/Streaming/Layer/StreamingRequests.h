#pragma once
// The request queues between readers of streamed files and the threads that
// fetch blocks. A reader that needs missing blocks queues requests (with a
// waiter) and sleeps on the waiter's event; a fetching thread takes the next
// request (queue 0 first), marks its blocks in transfer, delivers them with
// Storage::StoreBlock and completes the request, which wakes the reader.
//
// Every request is completed exactly once: by its fetcher (Complete), by a
// flush of its handle while it is still queued, or by Stop. A waiter is
// therefore never left waiting, also when streaming shuts down.
//
// A fetcher's part, per taken request:
//   - skip it (Complete with false) when `active` is 0 or a
//     StreamingDownloadUse on the handle's entry holds null (closing);
//   - mark the blocks of the fetch range that are not stored in transfer
//     (StreamingFile::SetBlockStates, kBlockInTransfer);
//   - hand over each fetched block with Storage::StoreBlock(request->layer
//     ->below, request->handle, data, block offset, block length);
//   - set blocks it could not fetch back to absent, then Complete: success
//     false when nothing usable arrived (readers see missing blocks either way).

#include <atomic>
#include <cstdint>
#include <deque>
#include <set>

#include "Corvane/Sys/Event.h"
#include "Corvane/Sys/File.h"
#include "Corvane/Sys/Mutex.h"

namespace Corvane::Streaming {

enum SegmentStatus : uint32_t {
  kSegmentPresent = 0,
  kSegmentBusy = 1,
  kSegmentMissing = 2,
  kSegmentRequested = 3,
  kSegmentFetchOnly = 4,
};

// One piece of a byte range inside one block.
struct StreamingSegment {
  int64_t offset = 0;  // 0 for fetch only
  uint32_t length = 0;
  int64_t fetchOffset = 0;  // block start to fetch (missing, requested, fetch only)
  uint32_t fetchLength = 0;
  uint32_t status = kSegmentPresent;
};

struct StreamingWaiter {
  Event* event = nullptr;
  std::atomic<uint32_t> remaining{0};  // requests still queued when it completed
  std::atomic<uint8_t> pending{1};     // cleared when it completed
  std::atomic<uint8_t> success{0};
  // The maker and a queued request each hold one; the last drop frees it,
  // so a completing thread never signals a freed event.
  std::atomic<int32_t> references{1};

  static StreamingWaiter* Create();
  static void Free(StreamingWaiter* waiter);  // drops the maker's reference
  static bool Wait(StreamingWaiter* waiter);  // true when it completed with success
};

struct StreamingRequest {
  FileStackLayer* layer = nullptr;  // the streaming layer; null when none
  std::atomic<uint32_t> active{1};  // 0: cancelled by a flush of the handle
  FileHandle* handle = nullptr;
  StreamingSegment* segment = nullptr;  // owned
  StreamingWaiter* waiter = nullptr;    // not owned; may be null
};

// The seven request queues (index = priority, 0 first), the request lock
// and the events that wake the background download threads. One process-wide
// object, Requests(), made on first use and never destroyed: fetching
// threads may still wait on its events at exit.
class RequestQueues {
 public:
  static constexpr int kPriorityCount = 7;

  void Start();
  // Completes every queued request with failure; later requests fail at once.
  void Stop();
  bool IsRunning();

  // Takes ownership. False when the queues are stopped: the request is then
  // completed with failure at once.
  bool Queue(int32_t priority, StreamingRequest* request);
  bool QueueFirst(int32_t priority, StreamingRequest* request);

  // The next request, queue 0 first; null when none. The caller must Complete it.
  StreamingRequest* Take();
  // Waits up to the time for the work event when nothing is queued.
  StreamingRequest* WaitAndTake(uint32_t milliseconds);
  // Wakes its waiter (success as given) and frees the request.
  void Complete(StreamingRequest* request, bool success);

  // Queued requests of the handle are completed with failure; taken ones are
  // marked inactive (their fetcher completes them).
  void CancelHandle(FileHandle* handle);
  size_t QueuedCount();

  // For the background download threads, which take requests in their own
  // order of queues: the request lock (re-entrant), the front request of one
  // queue (taken, as Take), one queue's size, a taken request put back at the
  // end of its queue (false when stopped: then completed with failure), and a
  // visit of one queue's requests with the request lock held.
  Mutex& Lock();
  StreamingRequest* TakeFrom(int32_t priority);
  size_t QueuedCount(int32_t priority);
  bool Requeue(int32_t priority, StreamingRequest* request);
  void ForEachQueued(int32_t priority, void (*visit)(StreamingRequest* request, void* context), void* context);

  Event& WorkEvent();
  Event& PacingEvent();
  void SignalWake();  // both events

 private:
  bool Put(int32_t priority, StreamingRequest* request, bool front);
  void EnsureEventsLocked();
  size_t QueuedLocked() const;

  Mutex lock_;  // the request lock
  std::deque<StreamingRequest*> queues_[kPriorityCount];
  std::set<StreamingRequest*> taken_;  // taken by a download thread, not completed
  bool running_ = false;
  Event work_;
  Event pacing_;
};
RequestQueues& Requests();
}  // namespace Corvane::Streaming
