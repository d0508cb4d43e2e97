/*
 * Exchanges messages over TCP connections, each a serialised header block with an optional payload
 * block. Connect and Serve lead through a connection-request handshake to one reader thread per
 * connection, which gives replies to CompleteReply and other messages to the request handler. Send
 * registers a request in the pending table, whose slot number travels as the sequence, writes the
 * message and may wait in WaitForReply. lock_ guards the shared tables; a connection's SendState
 * lock is taken before lock_, never while holding it. requestHandler must be set before Connect or
 * Serve, and Destroy stops and joins the threads.
 */
#include "Corvane/Sys/CommChannel.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Corvane/Sys/ByteOrder.h"
#include "Corvane/Sys/SystemInfo.h"
#include "Corvane/Sys/Thread.h"
#include "Network/ChannelSocket.h"

namespace Corvane::CommChannel {
namespace {

void Copy49(char* out, const std::string& text) { std::snprintf(out, 50, "%s", text.c_str()); }

}  // namespace

// Writes each field at a fixed offset, multi-byte numbers little-endian, so host byte order and
// struct padding do not reach the peer.
void Serialise(const CommMessageHeader& h, uint8_t out[kHeaderSize]) {
  out[0] = h.byteOrder;
  out[1] = h.flags;
  StoreLE16(out + 2, h.reserved0);
  StoreLE16(out + 4, h.code);
  StoreLE16(out + 6, h.reserved1);
  StoreLE32(out + 8, h.param1);
  StoreLE32(out + 12, h.param2);
  StoreLE32(out + 16, h.param3);
  std::memcpy(out + 20, h.reserved2, sizeof h.reserved2);
  StoreLE32(out + 36, static_cast<uint32_t>(h.sequence));
  StoreLE32(out + 40, h.reserved3);
  StoreLE32(out + 44, h.payloadLength);
  StoreLE32(out + 48, 0);  // the payload's address means nothing to the peer
}

void Parse(const uint8_t* in, size_t length, CommMessageHeader* h) {
  uint8_t raw[kHeaderSize] = {};
  // A block shorter than the header leaves the missing fields 0; anything beyond kHeaderSize is
  // ignored.
  std::memcpy(raw, in, std::min(length, kHeaderSize));
  *h = CommMessageHeader{};
  h->byteOrder = raw[0];
  h->flags = raw[1];
  h->reserved0 = LoadLE16(raw + 2);
  h->code = LoadLE16(raw + 4);
  h->reserved1 = LoadLE16(raw + 6);
  h->param1 = LoadLE32(raw + 8);
  h->param2 = LoadLE32(raw + 12);
  h->param3 = LoadLE32(raw + 16);
  std::memcpy(h->reserved2, raw + 20, sizeof h->reserved2);
  h->sequence = static_cast<int32_t>(LoadLE32(raw + 36));
  h->reserved3 = LoadLE32(raw + 40);
  h->payloadLength = LoadLE32(raw + 44);
  h->payload = nullptr;  // whatever the peer put there is not an address here
}

void FreePayload(CommMessageHeader* header) {
  if (!header) return;
  // Matches the new uint8_t[] in ReaderLoop, for a payload that CompleteReply handed to a reply
  // buffer. Nulling the pointer makes a second call do nothing.
  delete[] static_cast<const uint8_t*>(header->payload);
  header->payload = nullptr;
}

// One channel thread with its arguments. The thread holds a plain pointer to it, so the object
// stays on the heap in threads_ until the thread is joined.
struct CCommChannel::Worker {
  ThreadRecord* record = nullptr;
  std::atomic<bool> done{false};
  CCommChannel* channel = nullptr;
  void (*body)(CCommChannel*, SocketHandle, const std::string&) = nullptr;
  SocketHandle socket = kInvalidSocket;
  std::string peerName;

  static uint32_t Main(void* argument) {
    auto* w = static_cast<Worker*>(argument);
    w->body(w->channel, w->socket, w->peerName);
    // Set last: a true value promises that the thread needs no channel lock any more, so it can be
    // joined even while lock_ is held.
    w->done.store(true);
    return 0;
  }
  // Waits for the thread and drops the record.
  void Finish() {
    if (!record) return;
    Thread::Join(record);
    Thread::Release(record);
    record = nullptr;
  }
};

// One connection's sending side: a message leaves whole before the next one
// starts, and the socket is closed only while no message is on its way.
struct CCommChannel::SendState {
  Mutex lock;
  bool closed = false;  // under lock
  // A send that failed ended the connection: the reader that then wakes on
  // it must not overwrite the sender's error with its own.
  std::atomic<bool> endedBySend{false};
};

struct CCommChannel::Pending {
  // Free becomes Waiting in Send. From there a reply for a waiting sender makes it Replied, expiry
  // makes it Stale, and a dropped connection makes it Lost if a sender is waiting. Every state but
  // Free counts in pendingCount_.
  PendingState state = PendingState::Free;
  ReplyCallback callback = nullptr;
  CommMessageHeader* replyBuffer = nullptr;
  int slot = 0;
  SocketHandle socket = kInvalidSocket;
  uint32_t registered = 0;
  uint32_t lifetime = 0;
  uint32_t staleSince = 0;
  uint64_t ticket = 0;  // tells one registration of the slot from the next
  Event wake;
};

CCommChannel::CCommChannel(bool client) : client_(client), pending_(new Pending[kPendingTableSize]) {
  for (int i = 0; i < kPendingTableSize; ++i) Event::Create(pending_[i].wake);
  Event::Create(acceptWake_);
}

CCommChannel::~CCommChannel() {
  // Handshake threads signal acceptWake_, so all threads must be joined before the event is
  // closed.
  Destroy();
  Event::Close(acceptWake_);
}

void CCommChannel::InitMessage(CommMessageHeader* header, const CommMessageHeader* request) {
  if (!header) return;
  *header = CommMessageHeader{};
  if (request) {
    // The reply repeats the request's sequence, which is the slot number its sender looks up:
    // sequence 7 finds pending_[6].
    header->sequence = request->sequence;
    if (request->flags & kFlagExpectsReply) header->flags |= kFlagIsReply;
  }
}

std::vector<CommConnection> CCommChannel::Connections() {
  ScopedLock lock(lock_);
  return connections_;
}

bool CCommChannel::IsConnected(SocketHandle connection) {
  ScopedLock lock(lock_);
  if (client_) return clientSocket_ != kInvalidSocket;
  return std::any_of(connections_.begin(), connections_.end(),
                     [connection](const CommConnection& c) { return c.socket == connection; });
}

// ---- pending replies ------------------------------------------------------

void CCommChannel::SweepPendingLocked(uint32_t now) {
  // Unsigned subtraction gives the right age across a wrap of the 32-bit clock: registered at
  // 4294967290 and now 10 is 16 ms. With a lifetime of 1000, the first sweep after more than 1000
  // ms makes a request Stale, and one more than 1000 ms later frees it.
  for (int i = 0; i < kPendingTableSize; ++i) {
    Pending& p = pending_[i];
    if (p.state == PendingState::Waiting && now - p.registered > p.lifetime) {
      // Expired: the slot stays reserved for one more lifetime so a late
      // reply to it is recognised and dropped, not taken for a newer request.
      p.state = PendingState::Stale;
      p.staleSince = now;
      Event::Signal(p.wake);
    } else if (p.state == PendingState::Stale && now - p.staleSince > p.lifetime) {
      p.state = PendingState::Free;
      --pendingCount_;
    }
  }
}

int CCommChannel::AllocatePendingLocked(uint32_t now) {
  for (int round = 0; round < 2; ++round) {
    if (pendingCount_ < kPendingTableSize) {
      for (int n = 0; n < kPendingTableSize; ++n) {
        // Searching from behind the last slot handed out delays the reuse of a sequence number,
        // which helps keep a late reply from meeting a new request.
        const int i = (freeHint_ + n) % kPendingTableSize;
        if (pending_[i].state == PendingState::Free) {
          freeHint_ = (i + 1) % kPendingTableSize;
          // The slot still reads Free here; the caller has to set its state before letting go of
          // the lock, or a second request would get the same slot.
          ++pendingCount_;
          return i;
        }
      }
    }
    SweepPendingLocked(now);
  }
  return -1;
}

// Returns false, with the payload untouched, for a message that is not a reply. True means the
// message is used up: the payload was either deleted or handed to a waiting sender, and the caller
// must not touch it again.
bool CCommChannel::CompleteReply(SocketHandle socket, CommMessageHeader* header, uint8_t* payload) {
  // Only a reply completes a request: the peer numbers its own requests from
  // 1 to 100 too.
  if (!(header->flags & kFlagIsReply)) return false;
  const int32_t seq = header->sequence;
  ReplyCallback callback = nullptr;
  uint64_t ticket = 0;
  bool withBuffer = false;
  {
    ScopedLock lock(lock_);
    // seq comes from the peer, so it is range-checked before it serves as an index; the socket
    // test then stops one peer from answering a request sent to another.
    Pending* p = (seq >= 1 && seq <= kPendingTableSize) ? &pending_[seq - 1] : nullptr;
    if (!p || p->socket != socket || p->state != PendingState::Waiting) {
      if (p && p->socket == socket && p->state == PendingState::Stale) {
        p->state = PendingState::Free;  // the late reply it was kept for
        --pendingCount_;
      }
      delete[] payload;
      return true;  // a reply nobody waits for any more
    }
    callback = p->callback;
    ticket = p->ticket;
    withBuffer = p->replyBuffer != nullptr;
    if (withBuffer && !callback) {
      *p->replyBuffer = *header;
      p->replyBuffer->payload = payload;  // now the waiting sender's
      p->state = PendingState::Replied;
      Event::Signal(p->wake);
      return true;
    }
    // A callback-only request is over now, and freeing its slot first lets the callback send a new
    // request even when the table was full. With a buffer the slot stays Waiting, so the sender
    // waits until the callback has returned.
    if (!withBuffer) {
      p->state = PendingState::Free;
      --pendingCount_;
    }
  }
  // Called without the lock. The payload is deleted after the callback returns unless it goes on
  // to a reply buffer, so the callback must not keep the pointer.
  if (callback) callback(header, userData);
  if (withBuffer) {
    ScopedLock lock(lock_);
    Pending& p = pending_[seq - 1];
    // While the callback ran, the sender may have given up and the slot may have gone to another
    // request; the old buffer may then no longer exist.
    if (p.ticket == ticket && p.state == PendingState::Waiting) {
      *p.replyBuffer = *header;
      p.replyBuffer->payload = payload;
      p.state = PendingState::Replied;
      Event::Signal(p.wake);
      return true;
    }
  }
  delete[] payload;
  return true;
}

int CCommChannel::WaitForReply(int index, uint64_t ticket) {
  Pending& p = pending_[index];
  for (;;) {
    uint32_t waitMs = 500;
    {
      ScopedLock lock(lock_);
      if (p.ticket != ticket) {
        SetError(kErrorNoReply);
        return -1;
      }
      const uint32_t now = Time::ClockMilliseconds();
      switch (p.state) {
        case PendingState::Replied:
          p.state = PendingState::Free;
          --pendingCount_;
          return 0;
        case PendingState::Lost:
          p.state = PendingState::Free;
          --pendingCount_;
          SetError(kErrorNoReply);
          return -1;
        case PendingState::Waiting: {
          const uint32_t age = now - p.registered;
          if (age > p.lifetime || Stopping()) {
            // From here on a reply is no longer copied to the buffer, so the caller may drop it
            // after -1. The slot stays counted until the late reply, a sweep or the connection's
            // end frees it.
            p.state = PendingState::Stale;
            p.staleSince = now;
            SetError(kErrorNoReply);
            return -1;
          }
          // A lifetime of 1200 with age 1000 waits min(500, 1200 - 1000 + 1) = 201 ms, just enough
          // for the age to pass the lifetime.
          waitMs = std::min<uint32_t>(waitMs, p.lifetime - age + 1);
          break;
        }
        default:  // expired by a sweep, or freed with its connection
          SetError(kErrorNoReply);
          return -1;
      }
    }
    // The loop reads the state again after either wait, so a missed or leftover signal costs time
    // but does not change the result.
    if (eventDrivenWait_.load())
      Event::WaitTimeout(waitMs, p.wake);
    else
      Thread::SleepMicroseconds(500000);
  }
}

// ---- sending --------------------------------------------------------------

int CCommChannel::Send(CommMessageHeader* header, ReplyCallback callback, CommMessageHeader* replyBuffer,
                       SocketHandle connection) {
  // Without callback or buffer the message just goes out. With a callback alone, Send returns
  // after sending and the reader thread calls it later; with a buffer, Send blocks until the reply
  // is in or given up. The caller's header is changed: byte order, flags and sequence are filled
  // in as needed.
  if (!header) return -1;
  if (header->payloadLength > 0 && !header->payload) {
    SetError(kErrorSend);
    return -1;
  }
  std::shared_ptr<SendState> state;
  SocketHandle socket;
  int index = -1;
  uint64_t ticket = 0;
  std::vector<uint8_t> message;
  {
    ScopedLock lock(lock_);
    const uint32_t now = Time::ClockMilliseconds();
    SweepPendingLocked(now);
    if (connection == kInvalidSocket) {
      if (!client_) {
        SetError(kErrorNoConnection);
        return -1;
      }
      socket = clientSocket_;
    } else {
      socket = std::any_of(connections_.begin(), connections_.end(),
                           [connection](const CommConnection& c) { return c.socket == connection; })
                   ? connection
                   : kInvalidSocket;
    }
    auto found = socket == kInvalidSocket ? sendStates_.end() : sendStates_.find(socket);
    if (found == sendStates_.end() || Stopping()) {
      SetError(kErrorSend);
      return -1;
    }
    // The shared pointer keeps the send lock alive if the reader drops the connection before this
    // send gets to it.
    state = found->second;
    header->byteOrder = HostIsBigEndian() ? 1 : 0;

    if (!callback && !replyBuffer) {
      if (!(header->flags & kFlagIsReply)) {
        int64_t next = static_cast<int64_t>(sequence_) + 1;
        // Restarts above the slot numbers 1 to kPendingTableSize, which belong to requests that
        // expect a reply.
        if (next > INT32_MAX) next = kPendingTableSize + 1;
        sequence_ = static_cast<int32_t>(next);
        header->sequence = sequence_;
      }
    } else {
      header->flags |= kFlagExpectsReply;
      index = AllocatePendingLocked(now);
      if (index < 0) {
        SetError(kErrorNoPendingEntry);
        return -1;
      }
      Pending& p = pending_[index];
      Event::WaitTimeout(0, p.wake);  // forget a wake-up meant for an earlier use
      p.state = PendingState::Waiting;
      p.callback = callback;
      p.replyBuffer = replyBuffer;
      p.slot = index + 1;
      p.socket = socket;
      p.registered = now;
      p.lifetime = pendingLifetime_.load();
      p.ticket = ticket = nextTicket_++;
      if (replyBuffer) *replyBuffer = CommMessageHeader{};
      header->sequence = p.slot;
    }
    uint8_t raw[kHeaderSize];
    Serialise(*header, raw);
    // A 10-byte payload adds 4 + 10 bytes after the header block; without a payload there is no
    // second block, and the reader expects none when payloadLength is 0.
    message.resize(4 + kHeaderSize + (header->payloadLength ? 4 + header->payloadLength : 0));
    StoreLE32(message.data(), kHeaderSize);
    std::memcpy(message.data() + 4, raw, kHeaderSize);
    if (header->payloadLength) {
      StoreLE32(message.data() + 4 + kHeaderSize, header->payloadLength);
      std::memcpy(message.data() + 8 + kHeaderSize, header->payload, header->payloadLength);
    }
  }

  // Header block and payload block leave in one piece, outside the channel's
  // lock: a peer that reads slowly holds up only its own connection. A
  // message cut short would leave the peer reading the rest as the next
  // header, and one the peer does not take within the send time-out means a
  // peer that stopped reading: either ends the connection (the reader then
  // drops it).
  int64_t result = -1;
  {
    ScopedLock hold(state->lock);
    // DropConnection sets closed under this lock, so a send that had to wait for it does not write
    // to a socket number the system may have given to something else.
    if (!state->closed && !Stopping()) {
      size_t sent = 0;
      const int64_t timeout = static_cast<int64_t>(sendTimeoutMs_.load()) * 1000;
      result = ChannelSocket::SendAll(socket, message.data(), message.size(), &stop_, &sent, timeout, &sendsWaiting_);
      if (result < 0 && !Stopping()) {
        // Set before the shutdown wakes the reader, which checks it in NoteReceiveFailure. The
        // socket is only shut down here; closing it is left to DropConnection.
        state->endedBySend = true;
        ::shutdown(socket, SHUT_RDWR);
      }
    }
  }
  if (result < 0) {
    ScopedLock lock(lock_);
    if (index >= 0) {
      Pending& p = pending_[index];
      // The reader may have dropped the connection meanwhile, which marks the slot Lost or frees
      // it for another request; the ticket keeps this from freeing someone else's slot.
      if (p.ticket == ticket && (p.state == PendingState::Waiting || p.state == PendingState::Lost)) {
        p.state = PendingState::Free;
        --pendingCount_;
      }
    }
    SetError(kErrorSend);
    return -1;
  }
  if (!replyBuffer) return 0;
  // The reply may already be in; then the first look finds Replied. A handler or callback must not
  // wait like this on its own connection, as the thread that would receive the reply is the one
  // waiting.
  return WaitForReply(index, ticket);
}

// ---- connections and threads ----------------------------------------------

void CCommChannel::RegisterConnection(SocketHandle socket, const std::string& peerName) {
  // Called again by ReaderLoop for a known socket, this only refreshes the name and keeps the
  // handler. Connect and HandshakeAndRead get here with lock_ already held, so the lock has to
  // admit its own holder again.
  ScopedLock lock(lock_);
  for (CommConnection& c : connections_) {
    if (c.socket == socket) {
      Copy49(c.peerName, peerName);
      return;
    }
  }
  CommConnection c;
  c.socket = socket;
  Copy49(c.peerName, peerName);
  c.handler = requestHandler;
  connections_.push_back(c);
  if (!sendStates_.count(socket)) sendStates_[socket] = std::make_shared<SendState>();
}

std::shared_ptr<CCommChannel::SendState> CCommChannel::SendStateFor(SocketHandle socket) {
  ScopedLock lock(lock_);
  auto it = sendStates_.find(socket);
  return it == sendStates_.end() ? nullptr : it->second;
}

void CCommChannel::DropConnection(SocketHandle socket) {
  // A message on its way finishes (or fails) before the socket goes.
  std::shared_ptr<SendState> state = SendStateFor(socket);
  if (state) Mutex::Enter(state->lock);
  if (state) state->closed = true;
  ScopedLock lock(lock_);
  sendStates_.erase(socket);
  connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                    [socket](const CommConnection& c) { return c.socket == socket; }),
                     connections_.end());
  // A waiting sender collects Lost or Replied itself, so those slots stay taken. Callback-only and
  // stale requests have nobody to do so and are freed here, without the callback being called.
  for (int i = 0; i < kPendingTableSize; ++i) {
    Pending& p = pending_[i];
    if (p.socket != socket || p.state == PendingState::Free) continue;
    if (p.state == PendingState::Waiting && p.replyBuffer) {
      p.state = PendingState::Lost;  // the waiter frees it
      Event::Signal(p.wake);
    } else if (p.state != PendingState::Replied && p.state != PendingState::Lost) {
      p.state = PendingState::Free;
      --pendingCount_;
    }
  }
  if (client_ && clientSocket_ == socket) clientSocket_ = kInvalidSocket;
  SocketHandle s = socket;
  // Closed only after the socket has left the tables above, since the system may reuse its number
  // at once for a new connection.
  Socket::Close(&s, false);
  lock.Release();
  if (state) Mutex::Leave(state->lock);
}

RequestHandler CCommChannel::HandlerFor(SocketHandle socket) {
  ScopedLock lock(lock_);
  for (const CommConnection& c : connections_)
    if (c.socket == socket) return c.handler;
  return requestHandler;
}

void CCommChannel::SetHandlerFor(SocketHandle socket, RequestHandler handler) {
  ScopedLock lock(lock_);
  for (CommConnection& c : connections_)
    if (c.socket == socket) c.handler = handler;
}

void CCommChannel::ReapFinishedThreadsLocked() {
  for (auto it = threads_.begin(); it != threads_.end();) {
    // Joining a thread that still runs could hang here, since it needs lock_ to finish and the
    // caller holds it.
    if ((*it)->done.load()) {
      (*it)->Finish();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

bool CCommChannel::StartThread(void (*body)(CCommChannel*, SocketHandle, const std::string&), SocketHandle socket,
                               const std::string& peerName, ThreadRecord** outRecord) {
  ScopedLock lock(lock_);
  // Tested under the lock: StopThreads looks through threads_ under the same lock after setting
  // stop_, so a new thread is either refused or seen there.
  if (Stopping()) return false;
  ReapFinishedThreadsLocked();
  auto worker = std::make_unique<Worker>();
  worker->channel = this;
  worker->body = body;
  worker->socket = socket;
  worker->peerName = peerName;
  const char* name = body == &CCommChannel::AcceptEntry ? "Comm Channel Accept" : "Comm Channel Reader";
  if (!Thread::Create(&Worker::Main, worker.get(), &worker->record, name)) {
    Thread::Release(worker->record);  // refused: nothing runs, nothing to wait for
    return false;
  }
  if (outRecord) {
    Atomic::Increment(worker->record->refCount);  // the caller's own reference
    *outRecord = worker->record;
  }
  threads_.push_back(std::move(worker));
  return true;
}

bool CCommChannel::StartReader(SocketHandle socket, const char* peerName, ThreadRecord** outRecord) {
  const std::string peer = peerName ? peerName : "";
  // Registered before the thread runs, so a Send right after Connect finds it.
  RegisterConnection(socket, peer);
  if (StartThread(&CCommChannel::ReaderEntry, socket, peer, outRecord)) return true;
  ScopedLock lock(lock_);
  connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                    [socket](const CommConnection& c) { return c.socket == socket; }),
                     connections_.end());
  return false;
}

void CCommChannel::ReaderEntry(CCommChannel* self, SocketHandle socket, const std::string& peer) {
  self->ReaderLoop(socket, peer);
}

void CCommChannel::AcceptEntry(CCommChannel* self, SocketHandle socket, const std::string&) {
  self->AcceptLoop(socket);
}

void CCommChannel::HandshakeEntry(CCommChannel* self, SocketHandle socket, const std::string& peer) {
  self->HandshakeAndRead(socket, peer);
}

void CCommChannel::NoteReceiveFailure(SocketHandle socket) {
  // Has to run before DropConnection, which removes the state looked up here.
  std::shared_ptr<SendState> state = SendStateFor(socket);
  if (!state || !state->endedBySend.load()) SetError(kErrorReceive);
}

void CCommChannel::ReaderLoop(SocketHandle socket, const std::string& peerName) {
  {
    ScopedLock lock(lock_);
    ++runningCount_;
  }
  RegisterConnection(socket, peerName);
  const int32_t mode = socketMode_;
  while (!Stopping()) {
    if (!ChannelSocket::WaitReadable(socket, &stop_)) continue;
    if (Stopping()) break;
    uint8_t raw[kHeaderSize];
    const int64_t n = ChannelSocket::ReceiveBlock(socket, raw, kHeaderSize, mode, &stop_);
    if (n < 0) {
      NoteReceiveFailure(socket);
      break;
    }
    CommMessageHeader header;
    Parse(raw, static_cast<size_t>(n), &header);
    uint8_t* payload = nullptr;
    if (header.payloadLength > 0) {
      // Bounded before anything is allocated: the length comes from the peer.
      if (header.payloadLength > kMaxPayload) {
        SetError(kErrorReceive);
        break;
      }
      // All connections together hold at most the buffered-bytes bound;
      // the one that would pass it ends.
      const uint64_t held = bufferedBytes_.fetch_add(header.payloadLength) + header.payloadLength;
      if (held > bufferedBytesLimit_.load()) {
        bufferedBytes_.fetch_sub(header.payloadLength);
        SetError(kErrorReceive);
        break;
      }
      // Zero-filled because the second block may be shorter than the header announced; the rest
      // then reads as 0.
      payload = new uint8_t[header.payloadLength]();
      if (ChannelSocket::ReceiveBlock(socket, payload, header.payloadLength, mode, &stop_) < 0) {
        delete[] payload;
        bufferedBytes_.fetch_sub(header.payloadLength);
        NoteReceiveFailure(socket);
        break;
      }
    }
    header.payload = payload;
    header.connection = socket;
    // Kept now, as the handler gets the header and could change payloadLength, while the total
    // must drop by exactly what was added.
    const uint32_t length = payload ? header.payloadLength : 0;
    if (CompleteReply(socket, &header, payload)) {
      bufferedBytes_.fetch_sub(length);
      continue;
    }
    const RequestHandler handler = HandlerFor(socket);
    // Runs on this thread without the lock, so the connection's next message waits for it, and the
    // payload is deleted once it returns.
    const int32_t result = handler ? handler(&header, userData) : -1;
    if (result == kHandlerReplace && header.nextHandler) SetHandlerFor(socket, header.nextHandler);
    delete[] payload;
    bufferedBytes_.fetch_sub(length);
  }
  {
    ScopedLock lock(lock_);
    --runningCount_;
  }
  DropConnection(socket);
}

void CCommChannel::AcceptLoop(SocketHandle listening) {
  {
    ScopedLock lock(lock_);
    ++runningCount_;
  }
  const bool limited = remainingAccepts_ != kUnlimitedAccepts;
  while (!Stopping()) {
    if (limited) {
      ScopedLock lock(lock_);
      if (remainingAccepts_ == 0) break;
      // With 2 accepts left and 2 reserved the loop waits. If one handshake fails, reserved_ drops
      // to 1 and another connection is taken; if it succeeds, both drop to 1 and the wait goes on.
      if (reserved_ >= remainingAccepts_) {
        // Every accept left is promised to a handshake under way: wait for
        // its outcome before taking another connection.
        lock.Release();
        Event::WaitTimeout(500, acceptWake_);
        continue;
      }
    }
    if (!ChannelSocket::WaitReadable(listening, &stop_)) continue;
    if (Stopping()) break;
    char peer[50] = {};
    SocketHandle socket = ChannelSocket::Accept(listening, peer);
    if (socket == kInvalidSocket) {
      if (Socket::TranslateLastError(kSocketOpReceive) == kSocketTryAgain) continue;  // someone else's
      Socket::Close(&listening, true);
      Thread::SleepMicroseconds(1000000);
      listenRestarts_.fetch_add(1);
      // port_ is the port really bound, so a server started with port 0 tries to come back on the
      // same one.
      listening = ChannelSocket::Listen(port_);
      if (listening == kInvalidSocket) {
        SetError(kErrorConnect);
        break;
      }
      continue;
    }
    {
      ScopedLock lock(lock_);
      // Handshakes under way count too: with a limit of 8, 6 connections and 2 handshakes turn the
      // next one away.
      if (connections_.size() + handshaking_ >= connectionLimit_.load()) {
        // Full: this connection ends, the others go on.
        lock.Release();
        Socket::Close(&socket, false);
        continue;
      }
      ++handshaking_;
      if (limited) ++reserved_;
    }
    Socket::SetNonBlocking(socket);
    int one = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!StartThread(&CCommChannel::HandshakeEntry, socket, peer)) {
      ScopedLock lock(lock_);
      --handshaking_;
      if (limited) --reserved_;
      lock.Release();
      Socket::Close(&socket, false);
    }
  }
  {
    ScopedLock lock(lock_);
    --runningCount_;
    if (listenSocket_ == listening) listenSocket_ = kInvalidSocket;
  }
  // The port closes before the flag is set, as the last handshake takes the flag as proof that
  // nobody listens.
  Socket::Close(&listening, false);
  acceptEnded_.store(true);
}

bool CCommChannel::ReceiveRequest(SocketHandle socket, const std::string& peerName, CommMessageHeader* request) {
  // The peer's first block must be a connection request, within the
  // handshake time-out, from a peer the filter lets in.
  const int64_t timeout = static_cast<int64_t>(handshakeTimeoutMs_.load()) * 1000;
  uint8_t raw[kHeaderSize];
  const int64_t n = ChannelSocket::ReceiveBlockWithin(socket, raw, kHeaderSize, timeout, &stop_);
  if (n < 0) return false;
  Parse(raw, static_cast<size_t>(n), request);
  if (request->code != kCodeConnectRequest) return false;
  CommConnection candidate;
  candidate.socket = socket;
  Copy49(candidate.peerName, peerName);
  return !(acceptFilter_ && acceptFilter_(&candidate, userData) == -1);
}

void CCommChannel::HandshakeAndRead(SocketHandle socket, const std::string& peerName) {
  CommMessageHeader request;
  bool ok = ReceiveRequest(socket, peerName, &request);
  bool last = false;
  {
    ScopedLock lock(lock_);
    --handshaking_;
    if (remainingAccepts_ != kUnlimitedAccepts) {
      --reserved_;
      // An accept is spent only by a handshake that succeeded; a failed one just gives its
      // reservation back.
      if (ok && remainingAccepts_ > 0) {
        last = --remainingAccepts_ == 0;
      } else {
        ok = false;
      }
    }
    // Registered before the accept thread may count again.
    if (ok) RegisterConnection(socket, peerName);
  }
  Event::Signal(acceptWake_);
  // The last accept answers only once nobody listens any more: a peer that
  // comes after it must find the port closed, not a connection that ends.
  while (ok && last && !acceptEnded_.load() && !Stopping()) Thread::Sleep(1);
  if (ok) {
    // Code 0 is what Connect takes as acceptance; the other header fields go back as they were
    // parsed.
    request.code = 0;
    uint8_t raw[kHeaderSize];
    Serialise(request, raw);
    ok = ChannelSocket::SendBlock(socket, raw, kHeaderSize, &stop_) >= 0;
    if (!ok) {
      DropConnection(socket);  // closes it
      return;
    }
  }
  if (!ok) {
    Socket::Close(&socket, false);
    return;
  }
  ReaderLoop(socket, peerName);
}

int CCommChannel::Connect(uint16_t port, const char* hostName, ThreadRecord** outReader) {
  if (!hostName) {
    SetError(kErrorNoHost);
    return -1;
  }
  if (!requestHandler) {
    SetError(kErrorNoHandler);
    return -1;
  }
  ScopedLock lock(lock_);
  hostName_ = std::string(hostName).substr(0, 99);
  port_ = port;
  SocketHandle socket = ChannelSocket::Connect(socketMode_, hostName_.c_str(), port, connectTimeout_.load(), &stop_);
  if (socket == kInvalidSocket) {
    SetError(kErrorConnect);
    return -1;
  }
  int one = 1;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  CommMessageHeader request;
  request.code = kCodeConnectRequest;
  uint8_t raw[kHeaderSize];
  Serialise(request, raw);
  if (ChannelSocket::SendBlock(socket, raw, kHeaderSize, &stop_) < 0) {
    Socket::Close(&socket, false);
    SetError(kErrorSend);
    return -1;
  }
  const int64_t n = ChannelSocket::ReceiveBlock(socket, raw, kHeaderSize, socketMode_, &stop_);
  CommMessageHeader answer;
  if (n >= 0) Parse(raw, static_cast<size_t>(n), &answer);
  // A refused peer sees its connection closed, so n is negative; code 0 is the only answer
  // accepted.
  if (n < 0 || answer.code != 0) {
    Socket::Close(&socket, false);
    SetError(kErrorReceive);
    return -1;
  }
  clientSocket_ = socket;
  // Once the reader runs, it closes the socket when it ends; only a failed start leaves that to
  // this method.
  if (!StartReader(socket, "<none>", outReader)) {
    clientSocket_ = kInvalidSocket;
    Socket::Close(&socket, false);
    return -1;
  }
  return 0;
}

int CCommChannel::Serve(uint16_t port, uint32_t maxAccepts, AcceptFilter filter) {
  if (!requestHandler) {
    SetError(kErrorNoHandler);
    return -1;
  }
  ScopedLock lock(lock_);
  SocketHandle listening = ChannelSocket::Listen(port);
  if (listening == kInvalidSocket) {
    SetError(kErrorConnect);
    return -1;
  }
  // These settings come before the thread starts, because AcceptLoop first reads remainingAccepts_
  // and ReceiveRequest reads acceptFilter_ without the lock.
  port_ = Socket::GetLocalPort(listening);
  remainingAccepts_ = maxAccepts == 0 ? kUnlimitedAccepts : maxAccepts;
  acceptFilter_ = filter;
  listenSocket_ = listening;
  acceptEnded_.store(false);
  if (!StartThread(&CCommChannel::AcceptEntry, listening, std::string())) {
    listenSocket_ = kInvalidSocket;
    Socket::Close(&listening, false);
    return -1;
  }
  return 0;
}

// Must not be called from a handler or callback: it waits until every channel thread is done and
// would wait for its own.
void CCommChannel::StopThreads() {
  stop_.store(true);
  // Wakes senders blocked in WaitForReply, which then see the stop and return -1.
  for (int i = 0; i < kPendingTableSize; ++i) Event::Signal(pending_[i].wake);
  for (;;) {
    {
      ScopedLock lock(lock_);
      if (std::all_of(threads_.begin(), threads_.end(), [](const auto& t) { return t->done.load(); })) break;
    }
    // Slept without the lock, since finishing threads need it to drop their connections.
    Thread::SleepMicroseconds(20000);
  }
  std::vector<std::unique_ptr<Worker>> finished;
  {
    ScopedLock lock(lock_);
    finished.swap(threads_);
    clientSocket_ = kInvalidSocket;
  }
  for (auto& t : finished) t->Finish();
}

void CCommChannel::Destroy() {
  if (destroyed_) return;
  // After this no reader is left to close a socket, so whatever remains in connections_ is closed
  // here.
  StopThreads();
  ScopedLock lock(lock_);
  for (CommConnection& c : connections_) {
    SocketHandle s = c.socket;
    Socket::Close(&s, false);
  }
  connections_.clear();
  destroyed_ = true;
}

}  // namespace Corvane::CommChannel
