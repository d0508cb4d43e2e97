// The glue's worker thread: starts queued connects under the half-open limit,
// completes and times them out, receives and sends on connected sockets,
// accepts on the listeners and walks closed records out of the table.

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "Corvane/Sys/Memory.h"
#include "Corvane/Sys/Socket.h"
#include "Glue/ConnGlue.h"

using Corvane::kInvalidSocket;
using Corvane::ScopedLock;
using Corvane::SocketHandle;

namespace {

// True just on the thread that runs NetConnWorkerMain, and so also inside the callbacks the worker
// makes. Being per thread, it needs no lock.
thread_local bool t_onWorker = false;

// A pinned record with the socket it had when the poll list was built. The locks are released
// before the poll, so later steps compare this copy with record->socket under dataLock before they
// touch the socket.
struct Polled {
  NetConn* record;
  SocketHandle socket;
};

class NetConnWorker {
 public:
  explicit NetConnWorker(NetConnGlue& glue) : g_(glue) {}

  void Run();

 private:
  uint32_t Housekeeping(uint32_t now);
  bool Sweep();
  bool ClosingStep(uint32_t now);
  void LeakSweep();
  uint32_t ListenerPoll(uint32_t now);
  uint32_t ConnectionPoll(uint32_t now);
  void CompleteConnect(NetConn* record, SocketHandle socket, uint32_t flags, uint32_t now);
  bool Receive(NetConn* record, SocketHandle socket, bool readable);
  void SendQueued(NetConn* record, SocketHandle socket);
  void FailConnect(NetConn* record, bool abortive);
  void CreateAccepted();

  // Takes a member pointer so that the queue pointer itself is read under queueLock. A queue that
  // does not exist counts as empty. The answer can be out of date once the lock is gone, so Sweep
  // and ClosingStep test the pointer again.
  bool QueueEmpty(ConnQueue* NetConnGlue::*queue) {
    ScopedLock lock(g_.queueLock);
    ConnQueue* q = g_.*queue;
    return !q || q->empty();
  }

  NetConnGlue& g_;
  // Pacing, kept from one pass to the next.
  uint32_t housekeepingLast_ = 0;
  uint32_t housekeepingInterval_ = 0;
  uint32_t housekeepingWait_ = kConnMaxWaitMs;
  uint32_t leakSweepLast_ = 0;
  uint32_t listenerLast_ = 0;
  uint32_t listenerInterval_ = 0;
  uint32_t listenerWait_ = kConnMaxWaitMs;
  uint32_t connectionWait_ = kConnMaxWaitMs;
  uint32_t idlePasses_ = 0;
  // Shared by the receives of all connections, so its content lasts only until the next one.
  // Receive copies what a callback left before it returns.
  uint8_t receiveBuffer_[kConnReceiveSize];
};

void NetConnWorker::Run() {
  const uint32_t start = g_.Now();
  housekeepingLast_ = start;
  leakSweepLast_ = start;
  listenerLast_ = start;
  while (!g_.stopRequested.load()) {
    const uint32_t now = g_.Now();
    housekeepingWait_ = Housekeeping(now);
    listenerWait_ = ListenerPoll(now);
    connectionWait_ = ConnectionPoll(now);
    CreateAccepted();
    g_.passes.fetch_add(1);

    // The shortest of the three waits decides. After a first and second pass with wait 0 the loop
    // goes straight on (1 / 3 and 2 / 3 are 0); the third gives 1, which becomes a sleep of 10 and
    // resets the count, so steady activity cannot keep the thread spinning.
    uint32_t wait = std::min({housekeepingWait_, listenerWait_, connectionWait_});
    if (wait == 0) {
      ++idlePasses_;
      wait = idlePasses_ >= 5 ? 10 : idlePasses_ / 3;
    }
    wait = std::min(wait, kConnMaxWaitMs);
    if (wait > 0) {
      g_.Sleep(std::max<uint32_t>(wait, 10));
      idlePasses_ = 0;
    }
  }
  g_.workerEnded.store(true);
}

// ---------------------------------------------------------------------------
// Housekeeping

uint32_t NetConnWorker::Housekeeping(uint32_t now) {
  // Too early: returns only the time left, so with an interval of 100 and 30 elapsed the caller
  // gets 70. A negative elapsed time, from a clock that stepped back, runs the work at once.
  const int32_t elapsed = ElapsedSince(now, housekeepingLast_);
  if (elapsed >= 0 && static_cast<uint32_t>(elapsed) < housekeepingInterval_) {
    return housekeepingInterval_ - static_cast<uint32_t>(elapsed);
  }
  housekeepingLast_ = now;
  uint32_t wait = kConnMaxWaitMs;
  // Sweep comes before ClosingStep, so a record moved now is already looked at in the same pass.
  if (!QueueEmpty(&NetConnGlue::activeQueue) && Sweep()) wait = 0;
  // A reported close may leave others waiting behind it: come back at once.
  if (!QueueEmpty(&NetConnGlue::closingQueue) && ClosingStep(now)) wait = 0;
  if (ElapsedSince(now, leakSweepLast_) >= static_cast<int32_t>(kConnLeakSweepMs) ||
      ElapsedSince(now, leakSweepLast_) < 0) {
    leakSweepLast_ = now;
    LeakSweep();
  }
  housekeepingInterval_ = wait;
  return wait;
}

// Turns the active queue round exactly once. The size is taken up front, each handle leaves at the
// front and goes to the back, to the closing queue, or nowhere when its record is gone. Those that
// stay keep their order. queueLock is taken before tableLock, as in the other methods here that
// hold both.
bool NetConnWorker::Sweep() {
  ScopedLock queues(g_.queueLock);
  ScopedLock table(g_.tableLock);
  ConnQueue* active = g_.activeQueue;
  ConnQueue* closing = g_.closingQueue;
  if (!active || !closing) return false;
  bool moved = false;
  for (size_t n = active->size(); n > 0; --n) {
    const uint32_t handle = active->front();
    active->pop_front();
    NetConn* record = g_.Lookup(handle);
    if (!record) continue;
    const int32_t state = record->state.load();
    const bool closeRequested = record->closeRequested.load() != 0;
    const bool hasSocket = record->socket.load() != kInvalidSocket;
    // These states need no more polling. A connected record whose socket Receive or SendQueued
    // closed is not finished, but it has no socket, and that alone moves it to the closing queue.
    const bool finished = state == kConnFailed || state == kConnToReport || state == kConnClosed;
    // A queued connect has no socket yet: it waits here for its turn.
    const bool stays = !closeRequested && (state == kConnWaiting || (hasSocket && !finished));
    if (stays) {
      active->push_back(handle);
      continue;
    }
    // Makes ClosingStep give the close report. Finished states are kept, so a failed connect that
    // was also asked to close still gets no close report.
    if (closeRequested && !finished && state != kConnLingering) record->state.store(kConnToReport);
    // A connect closed before it had a result does not get this call from CompleteConnect or
    // FailConnect, so it is made here.
    g_.EndPending(record);
    closing->push_back(handle);
    g_.movedToClosing.fetch_add(1);
    moved = true;
  }
  return moved;
}

// Moves closing records one stage per pass: to report, closed, lingering, freed. The loop stops at
// the first record to report, so one call makes at most one callback, and makes it after both
// locks are released. True means a report was made and more may wait behind it.
bool NetConnWorker::ClosingStep(uint32_t now) {
  NetConn* report = nullptr;
  {
    ScopedLock queues(g_.queueLock);
    ScopedLock table(g_.tableLock);
    ConnQueue* closing = g_.closingQueue;
    if (!closing) return false;
    for (auto it = closing->begin(); it != closing->end();) {
      NetConn* record = g_.Lookup(*it);
      if (!record) {
        it = closing->erase(it);
        continue;
      }
      // Someone still uses the record; it keeps its place and is looked at again in a later pass.
      if (record->pins > 0) {
        ++it;
        continue;
      }
      // The socket goes first and the state waits for the next pass, so the close report is made
      // only when the record no longer has a socket.
      if (record->socket.load() != kInvalidSocket) {
        g_.CloseSocket(record, false);
        ++it;
        continue;
      }
      const int32_t state = record->state.load();
      if (state == kConnFailed) {
        record->state.store(kConnClosed);  // no close report after a failed connect
      } else if (state == kConnToReport) {
        // The pin keeps the slot from being freed while the callback runs without the locks; both
        // this loop and LeakSweep pass over pinned records.
        g_.PinLocked(record);
        report = record;
        break;
      } else if (state == kConnClosed) {
        // The record stays in the table for kConnLingerMs after its close. The sum may wrap, which
        // is why the deadline is tested through the signed result of ElapsedSince and not with a
        // plain comparison.
        record->lingerDeadline = now + kConnLingerMs;
        record->state.store(kConnLingering);
      } else if (state == kConnLingering) {
        if (ElapsedSince(now, record->lingerDeadline) >= 0) {
          g_.FreeSlotLocked(record);
          it = closing->erase(it);
          continue;
        }
      } else if (state != 0) {
        // Reached, for example, by a record still marked connected whose socket was closed after a
        // receive error. It is reported in the next pass.
        record->state.store(kConnToReport);
      }
      ++it;
    }
  }
  if (!report) return false;
  g_.CallBack(report, kNetConnClosed, nullptr, nullptr);
  // Set only after the callback, so the linger time starts once the owner has been told.
  report->state.store(kConnClosed);
  g_.Unpin(report);
  return true;
}

// Frees slots that nothing refers to. Handles found in the four queues mark their slots; a slot in
// use that is neither marked nor pinned is given back. Both locks are held throughout, so no
// record can change queues between marking and freeing.
void NetConnWorker::LeakSweep() {
  ScopedLock queues(g_.queueLock);
  ScopedLock table(g_.tableLock);
  if (!g_.storage.Exists()) return;
  const uint32_t size = g_.storage.Size();
  bool* queued =
      static_cast<bool*>(Corvane::Memory::Allocate(size, 0, __FILE__, __LINE__, "bool[m_ConnStorage->size()]"));
  std::memset(queued, 0, size);
  for (ConnQueue* queue : {g_.listenerQueue, g_.stoppedQueue, g_.activeQueue, g_.closingQueue}) {
    if (!queue) continue;
    for (uint32_t handle : *queue)
      if (g_.Lookup(handle)) queued[handle & kConnSlotMask] = true;
  }
  // Slot 0 is not handed out: a handle whose slot bits are 0 means a free record.
  for (uint32_t i = 1; i < size; ++i) {
    NetConn* record = g_.storage.At(i);
    if ((record->handle.load() & kConnSlotMask) == 0 || queued[i] || record->pins > 0) continue;
    g_.FreeSlotLocked(record);
  }
  Corvane::Memory::Free(queued, 0, __FILE__, __LINE__, "bool[m_ConnStorage->size()]");
}

// ---------------------------------------------------------------------------
// Listeners

uint32_t NetConnWorker::ListenerPoll(uint32_t now) {
  const int32_t elapsed = ElapsedSince(now, listenerLast_);
  if (elapsed >= 0 && static_cast<uint32_t>(elapsed) < listenerInterval_) {
    return listenerInterval_ - static_cast<uint32_t>(elapsed);
  }
  listenerLast_ = now;
  std::vector<Polled> polled;
  std::vector<uint32_t> handles;
  {
    ScopedLock queues(g_.queueLock);
    ScopedLock table(g_.tableLock);
    if (g_.listenerQueue) {
      for (uint32_t handle : *g_.listenerQueue) {
        // The socket and flag arrays below have a fixed size on the stack, so the list may not
        // grow past it.
        if (polled.size() >= kConnMaxPollListeners) break;
        NetConn* record = g_.Lookup(handle);
        if (!record || record->state.load() != kConnListening) continue;
        const SocketHandle socket = record->socket.load();
        if (socket == kInvalidSocket) continue;
        g_.PinLocked(record);
        polled.push_back({record, socket});
        handles.push_back(handle);
      }
    }
  }
  bool acceptedAny = false;
  if (!polled.empty()) {
    SocketHandle sockets[kConnMaxPollListeners];
    uint32_t flags[kConnMaxPollListeners] = {};
    int count = static_cast<int>(polled.size());
    for (int i = 0; i < count; ++i) sockets[i] = polled[i].socket;
    Corvane::Socket::Poll(sockets, &count, flags, 0);
    for (size_t i = 0; i < polled.size(); ++i) {
      // At most one accept per listener and pass. A longer backlog is worked off by the shrinking
      // interval.
      if (!(flags[i] & Corvane::kPollReadable)) continue;
      NetConn* record = polled[i].record;
      AcceptedConnection entry;
      bool ok;
      {
        // The listener may have been stopped meanwhile; its old number may
        // already belong to another socket.
        ScopedLock data(g_.dataLock);
        if (record->socket.load() != polled[i].socket) continue;
        ok = Corvane::Socket::Accept(polled[i].socket, &entry.socket, &entry.peer);
      }
      if (!ok) {
        g_.acceptFailures.fetch_add(1);
        continue;
      }
      {
        // A snapshot of who owned the port at the accept. CreateAccepted compares it with the
        // listener again before it hands the connection out.
        ScopedLock table(g_.tableLock);
        entry.callback = record->callback;
        entry.context = record->context;
      }
      entry.listener = handles[i];
      g_.accepted.push_back(entry);
      g_.AddHistory(entry.peer, kHistoryAccepted);
      acceptedAny = true;
    }
    ScopedLock table(g_.tableLock);
    // The loop above leaves early entries with continue, not return, so each pin taken while
    // collecting is given back here.
    for (const Polled& p : polled) g_.UnpinLocked(p.record);
  }
  if (!polled.empty() && acceptedAny) {
    // Accepts halve the interval, 80 to 40 to 20 and in the end to 0, which polls again in the
    // next pass. Quiet passes add 20 up to kConnMaxWaitMs.
    listenerInterval_ /= 2;
  } else {
    listenerInterval_ = std::min(listenerInterval_ + 20, kConnMaxWaitMs);
  }
  return listenerInterval_;
}

// Gives each accepted socket a record. It takes entries from the back, so the newest is served
// first. The list is filled by ListenerPoll on this same thread and is used without a lock.
void NetConnWorker::CreateAccepted() {
  while (!g_.accepted.empty()) {
    AcceptedConnection entry = g_.accepted.back();
    g_.accepted.pop_back();
    bool served;
    {
      // Connections of a listener whose user retired (or handed the port to
      // another user) are not given to anybody.
      ScopedLock table(g_.tableLock);
      const NetConn* listener = g_.Lookup(entry.listener);
      served = listener && !listener->contextRetired.load() && listener->context == entry.context &&
               listener->callback == entry.callback;
    }
    const uint32_t handle = served ? NewConn() : 0;
    if (handle == 0) {
      // No record owns the socket yet, so it has to be closed here, both when the listener's user
      // is gone and when NewConn returns 0.
      Corvane::Socket::Close(&entry.socket, false);
      continue;
    }
    NetConn* record;
    {
      ScopedLock table(g_.tableLock);
      record = g_.Lookup(handle);
      record->callback = entry.callback;
      record->context = entry.context;
    }
    g_.acceptedCount.fetch_add(1);
    Corvane::Socket::SetNonBlocking(entry.socket);
    {
      ScopedLock data(g_.dataLock);
      record->addresses = NetAddressPair{};
      record->addresses.remote = entry.peer;
      record->socket.store(entry.socket);
      g_.ReadAddressesLocked(record);
    }
    record->state.store(kConnConnected);
    // Reported before the record is queued, so data and close events, which come from the queues,
    // follow the connected event.
    g_.CallBack(record, kNetConnConnected, nullptr, nullptr);
    // Queued before the pin is dropped, because LeakSweep frees a record that is neither queued
    // nor pinned.
    g_.Enqueue(&NetConnGlue::activeQueue, handle);
    g_.Unpin(record);
  }
}

// ---------------------------------------------------------------------------
// Connections

uint32_t NetConnWorker::ConnectionPoll(uint32_t now) {
  if (QueueEmpty(&NetConnGlue::activeQueue)) return std::min(connectionWait_ + 10, kConnMaxWaitMs);
  g_.RefreshHalfOpen(false);

  std::vector<Polled> polled;
  NetConn* starting = nullptr;
  uint32_t startingHandle = 0;
  {
    ScopedLock queues(g_.queueLock);
    ScopedLock table(g_.tableLock);
    ConnQueue* active = g_.activeQueue;
    if (active) {
      const int32_t sinceStart = ElapsedSince(now, g_.lastConnectStart.load());
      // After a clock step or a long quiet time the last start is moved to exactly one spacing
      // ago. The test below then lets a waiting connect start now.
      if (sinceStart < 0 || sinceStart >= 4001) g_.lastConnectStart.store(now - kConnStartSpacingMs);
      // Handles taken from the front go to the back, so when the poll limit ends the loop the next
      // pass carries on with the others. With a limit of 2, the queue A B C D becomes C D A B.
      for (size_t n = active->size(); n > 0 && polled.size() < kConnMaxPollConnections; --n) {
        const uint32_t handle = active->front();
        active->pop_front();
        NetConn* record = g_.Lookup(handle);
        if (!record) continue;
        const int32_t state = record->state.load();
        const SocketHandle socket = record->socket.load();
        if ((state == kConnConnecting || state == kConnConnected) && socket != kInvalidSocket) {
          g_.PinLocked(record);
          polled.push_back({record, socket});
        } else if (state == kConnWaiting && !starting && record->closeRequested.load() == 0 &&
                   ElapsedSince(now, g_.lastConnectStart.load()) >= static_cast<int32_t>(kConnStartSpacingMs)) {
          // The attempt counts as a start even when the limit holds it back.
          g_.lastConnectStart.store(now);
          // At most one connect starts per pass. It is only pinned here and begun after the loop,
          // when queueLock and tableLock are free again.
          if (g_.ConnectAllowed()) {
            g_.PinLocked(record);
            starting = record;
            startingHandle = handle;
            continue;  // appended again once its connect began
          }
        }
        active->push_back(handle);
      }
    }
  }
  if (starting) {
    g_.BeginConnect(starting);
    g_.Enqueue(&NetConnGlue::activeQueue, startingHandle);
    g_.Unpin(starting);
  }

  bool activity = false;
  if (!polled.empty()) {
    SocketHandle sockets[kConnMaxPollConnections];
    uint32_t flags[kConnMaxPollConnections] = {};
    int count = static_cast<int>(polled.size());
    for (int i = 0; i < count; ++i) sockets[i] = polled[i].socket;
    Corvane::Socket::Poll(sockets, &count, flags, 0);
    for (size_t i = 0; i < polled.size(); ++i) {
      NetConn* record = polled[i].record;
      if (flags[i]) activity = true;
      // The state is read again after the poll. A connect that completes now has its first data
      // read in the next pass.
      if (record->state.load() == kConnConnecting) {
        CompleteConnect(record, polled[i].socket, flags[i], now);
        continue;
      }
      // Called even when nothing is readable, because bytes a callback left earlier are offered
      // again.
      if (Receive(record, polled[i].socket, (flags[i] & Corvane::kPollReadable) != 0)) activity = true;
      if (flags[i] & Corvane::kPollWritable) SendQueued(record, polled[i].socket);
    }
    ScopedLock table(g_.tableLock);
    for (const Polled& p : polled) g_.UnpinLocked(p.record);
  }
  if (starting) activity = true;
  // Activity quarters the wait, 40 to 10 to 2 to 0; quiet passes add 10.
  connectionWait_ = activity ? connectionWait_ / 4 : std::min(connectionWait_ + 10, kConnMaxWaitMs);
  return connectionWait_;
}

// The state is stored before the callback. Sweep and ClosingStep later turn kConnFailed into
// kConnClosed without a second report, so the owner hears of a failed connect once.
void NetConnWorker::FailConnect(NetConn* record, bool abortive) {
  g_.AddHistory(record->addresses.remote, kHistoryFailed);
  g_.CloseSocket(record, abortive);
  g_.EndPending(record);
  record->state.store(kConnFailed);
  g_.connectFailures.fetch_add(1);
  g_.CallBack(record, kNetConnConnectFailed, nullptr, nullptr);
}

// Status 1 is connected, -1 is failed, and other values leave the connect pending until its
// deadline. The state change and the callback happen outside dataLock.
void NetConnWorker::CompleteConnect(NetConn* record, SocketHandle socket, uint32_t flags, uint32_t now) {
  int status = Corvane::Socket::PollFlagsToStatus(socket, flags);
  bool sameSocket;
  {
    ScopedLock data(g_.dataLock);
    sameSocket = record->socket.load() == socket;
    // A finished connect that failed can still look writable.
    if (sameSocket && status == 1 && Corvane::Socket::GetPendingError(socket) != 0) status = -1;
    if (sameSocket && status == 1) g_.ReadAddressesLocked(record);
  }
  // The socket was closed or replaced since the poll, so the flags say nothing about this record.
  // Sweep deals with a record that lost its socket.
  if (!sameSocket) return;
  if (status == 1) {
    record->state.store(kConnConnected);
    g_.AddHistory(record->addresses.remote, kHistoryConnected);
    g_.EndPending(record);
    g_.CallBack(record, kNetConnConnected, nullptr, nullptr);
  } else if (status == -1) {
    FailConnect(record, false);
  } else if (record->connectTimeout != 0 && ElapsedSince(now, record->connectDeadline) >= 0) {
    // A connectTimeout of 0 means no deadline. Unlike a refused connect, one that timed out is
    // closed abortively.
    FailConnect(record, true);
  }
}

// One receive of at most 8192 bytes, offered behind what the callback left
// last time. True when bytes were offered.
bool NetConnWorker::Receive(NetConn* record, SocketHandle socket, bool readable) {
  uint8_t* combined = nullptr;
  uint32_t total = 0;
  bool heap = false;
  {
    ScopedLock data(g_.dataLock);
    if (record->socket.load() != socket) return false;
    int64_t received = 0;
    // Once the held bytes reach the limit nothing more is read, and they alone are offered until
    // the callback takes some. Unread data then stays in the socket.
    if (readable && record->remainderLength < kConnReceiveHoldLimit) {
      received = Corvane::Socket::Receive(socket, receiveBuffer_, sizeof receiveBuffer_);
      if (received < 0 && Corvane::Socket::TranslateLastError(Corvane::kSocketOpReceive) == Corvane::kSocketTryAgain) {
        received = 0;
      } else if (received <= 0) {
        // Here 0 means the peer ended the stream and a negative value a real error. The state is
        // left alone; the missing socket makes Sweep move the record on.
        g_.CloseSocketLocked(record, false);
        return false;
      }
    }
    if (record->remainderLength == 0) {
      if (received == 0) return false;
      combined = receiveBuffer_;
      total = static_cast<uint32_t>(received);
    } else if (received == 0) {
      // The record gives up its buffer, which now belongs to this call and is freed at the end.
      combined = record->remainder;
      total = record->remainderLength;
      heap = true;
      record->remainder = nullptr;
      record->remainderLength = 0;
    } else {
      // Held bytes go first to keep the stream order: 300 held and 500 received are offered as one
      // block of 800.
      total = record->remainderLength + static_cast<uint32_t>(received);
      combined = static_cast<uint8_t*>(Corvane::Memory::Allocate(total, 0, __FILE__, __LINE__, "ConnRemainder"));
      std::memcpy(combined, record->remainder, record->remainderLength);
      std::memcpy(combined + record->remainderLength, receiveBuffer_, static_cast<size_t>(received));
      Corvane::Memory::Free(record->remainder, 0, __FILE__, __LINE__, "ConnRemainder");
      record->remainder = nullptr;
      record->remainderLength = 0;
      heap = true;
    }
  }
  // Preset to everything, so a callback that leaves the count alone has consumed all of it. No
  // lock is held during the call.
  uint32_t consumed = total;
  g_.CallBack(record, kNetConnData, combined, &consumed);
  consumed = std::min(consumed, total);
  // With 800 offered and 650 consumed, the last 150 are copied into a new buffer. The copy is
  // needed because combined is either freed below or is the shared receive buffer.
  if (consumed < total) {
    const uint32_t left = total - consumed;
    auto* rest = static_cast<uint8_t*>(Corvane::Memory::Allocate(left, 0, __FILE__, __LINE__, "ConnRemainder"));
    std::memcpy(rest, combined + consumed, left);
    ScopedLock data(g_.dataLock);
    record->remainder = rest;
    record->remainderLength = left;
  }
  if (heap) Corvane::Memory::Free(combined, 0, __FILE__, __LINE__, "ConnRemainder");
  return true;
}

// Sends at most the front entry per call, under dataLock from start to end. A null sendQueue means
// nothing is waiting, so an emptied queue is deleted.
void NetConnWorker::SendQueued(NetConn* record, SocketHandle socket) {
  ScopedLock data(g_.dataLock);
  if (record->socket.load() != socket) return;
  NetConnSendQueue* queue = record->sendQueue;
  if (!queue) return;
  if (queue->empty()) {
    delete queue;
    record->sendQueue = nullptr;
    return;
  }
  QueuedData& front = queue->front();
  const int64_t sent = Corvane::Socket::Send(socket, front.buffer, front.length);
  // Try-again leaves the entry as it is for the next writable poll; other errors close the socket.
  if (sent < 0) {
    if (Corvane::Socket::TranslateLastError(Corvane::kSocketOpSend) != Corvane::kSocketTryAgain)
      g_.CloseSocketLocked(record, false);
    return;
  }
  if (static_cast<uint64_t>(sent) < front.length) {
    // After 400 of 1000 bytes, the other 600 move to the start of the buffer. The pointer itself
    // must not advance, since it is what gets freed later.
    std::memmove(front.buffer, front.buffer + sent, front.length - static_cast<uint32_t>(sent));
    front.length -= static_cast<uint32_t>(sent);
    return;
  }
  Corvane::Memory::Free(front.buffer, 0, __FILE__, __LINE__, "QueuedData");
  queue->pop_front();
  if (queue->empty()) {
    delete queue;
    record->sendQueue = nullptr;
  }
}

}  // namespace

uint32_t NetConnWorkerMain(void* glue) {
  t_onWorker = true;
  auto* worker = CORVANE_TAGGED_NEW("NetConnWorker") NetConnWorker(*static_cast<NetConnGlue*>(glue));
  worker->Run();
  delete worker;
  t_onWorker = false;
  return 0;
}

bool OnNetConnWorker() { return t_onWorker; }
