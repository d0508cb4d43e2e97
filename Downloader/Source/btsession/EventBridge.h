#pragma once
// The link between a download in streaming mode and the streaming layer that
// fills the same files on demand. The streaming layer reports ranges it is
// about to fetch (their pieces go to the front of the picker) and ranges it
// stored (their pieces are read back, checked and counted as had), and asks
// whether the peer download runs fast enough to hold its background fetching
// back. One bridge per process, at most one download attached.
//
// Hooks run on the streaming layer's threads and only queue; a worker thread
// hands the events to the engine object. Detach waits until no hook is
// inside and the worker has ended, so the engine object may go afterwards.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "btsession/btsession.h"

namespace Corvane {
struct FileHandle;
}

class EventBridge {
 public:
  using ThreadStarter = std::function<bool(void (*procedure)(void*), void* argument)>;

  static EventBridge& Instance();

  // False when a download is attached already or the worker could not start.
  bool Attach(BtSession* session);
  void Detach(BtSession* session);
  bool IsAttached() const;

  // The hooks the streaming layer calls.
  static void OnStreamingData(Corvane::FileHandle* file, int64_t offset, uint32_t length);
  static void OnStreamingRequest(Corvane::FileHandle* file, int64_t offset, uint32_t length);
  static bool IsPeerDownloadFast();

  // The last piece of each event type, shared by every download of the
  // process; -1 at start.
  int32_t& LastPiece(uint32_t type) { return lastPiece_[type ? 1 : 0]; }

  // Tests: how the worker thread is started (null: the core's detached thread).
  void SetThreadStarterForTesting(ThreadStarter starter);
  // Tests: whether the hooks register with the streaming layer.
  void SetRegisterHooksForTesting(bool registerHooks);
  size_t QueuedForTesting() const;
  void ResetLastPiecesForTesting();

  ~EventBridge();

 private:
  EventBridge() = default;
  void Queue(uint32_t type, Corvane::FileHandle* file, int64_t offset, uint32_t length);
  static void WorkerEntry(void* argument);
  void Worker();
  bool ShouldStop() const;  // lock_ held

  mutable std::mutex lock_;  // the queues, the flags, session_
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<StreamingEvent> requests_;
  std::deque<StreamingEvent> data_;
  BtSession* session_ = nullptr;
  bool attached_ = false;
  bool stop_ = false;
  bool requestsAdded_ = false;
  bool workerRunning_ = false;
  bool signalled_ = false;
  uint32_t hooksInside_ = 0;
  int32_t lastPiece_[2] = {-1, -1};
  ThreadStarter starter_;
  bool registerHooks_ = true;
};
