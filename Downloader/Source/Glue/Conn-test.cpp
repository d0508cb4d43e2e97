/*
 * Runs TCP connections and listeners behind integer handles, with a table of records, queues of
 * handles and one worker thread shared by the whole process. Start readies the queues and the
 * worker; Connect and Listen then claim a slot, fill its record and put the handle in the queue
 * that fits its state. Send writes straight to the socket when it can and queues the rest on the
 * record. Where locks nest, the order is startStopLock, queueLock, tableLock, dataLock, and new
 * code must keep to it. Stop ends the worker first and only then tears down queues, records and
 * history.
 */
#include "Glue/Conn-test.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Corvane/Sys/Debug.h"
#include "Corvane/Sys/Log.h"
#include "Corvane/Sys/Memory.h"
#include "Corvane/Sys/Module.h"
#include "Corvane/Sys/Time.h"
#include "DownloaderLog.h"
#include "Glue/ConnGlue.h"
#include "Glue/ConnectionLayer.h"
#include "Win32/winutilities.h"

using Corvane::kInvalidSocket;
using Corvane::ScopedLock;
using Corvane::SocketAddress;
using Corvane::SocketHandle;

namespace {

constexpr const char* kModuleName = "Corvane::Net::Conn";

void ShutdownModule() { NetConn::Stop(); }

// The glue's one use of its module, held from the first start to process
// exit; its release stops the glue before the modules it leans on go.
struct UseGlueModule {
  UseGlueModule() {
    Corvane::Using::Acquire(kModuleName);
    Corvane::Using::SetShutdownRoutine(kModuleName, &ShutdownModule);
    Corvane::Using::AddDependency(kModuleName, "Corvane::Memory");
    Corvane::Using::AddDependency(kModuleName, "Corvane::File");
    Corvane::Using::AddDependency(kModuleName, "Corvane::Debug");
  }
  ~UseGlueModule() { Corvane::Using::Release(kModuleName); }
};

// The function-local static acquires the module on the first call only, so a Start after a Stop
// does not acquire it a second time. Its destructor runs at process exit.
void UseModuleOnce() { static UseGlueModule use; }

// The cast to 32 bits makes the clock wrap after 4294967296 ms, about 49.7 days. Times from it can
// be compared by their difference, as ElapsedSince does, but not by size.
uint32_t RealNow() { return static_cast<uint32_t>(Corvane::Time::GetMilliseconds()); }
void RealSleep(uint32_t ms) { Corvane::Thread::Sleep(ms); }

// The caller owns the copy and must give it back through FreeBytes with the same tag.
uint8_t* CopyBytes(const void* data, uint32_t length, const char* tag) {
  auto* buffer = static_cast<uint8_t*>(Corvane::Memory::Allocate(length, 0, __FILE__, __LINE__, tag));
  std::memcpy(buffer, data, length);
  return buffer;
}

void FreeBytes(uint8_t* buffer, const char* tag) { Corvane::Memory::Free(buffer, 0, __FILE__, __LINE__, tag); }

ConnQueue* NewQueue() { return CORVANE_TAGGED_NEW("ConnQueue") ConnQueue(); }

void DeleteQueue(ConnQueue*& queue) {
  delete queue;
  queue = nullptr;
}

bool RemoveFrom(ConnQueue* queue, uint32_t handle) {
  if (!queue) return false;
  auto it = std::find(queue->begin(), queue->end(), handle);
  if (it == queue->end()) return false;
  queue->erase(it);
  return true;
}

// Bounded texts of the status snapshot: whole lines only.
class StatusText {
 public:
  explicit StatusText(size_t capacity) : capacity_(capacity) {}
  void Add(const char* line) {
    const size_t n = std::strlen(line);
    // The extra 1 keeps room for a terminator. With a capacity of 1024 and 1000 characters held, a
    // line of 23 still fits and one of 24 is skipped whole; a shorter line after it may still go
    // in.
    if (text_.size() + n + 1 > capacity_) return;
    text_ += line;
  }
  const std::string& Text() const { return text_; }

 private:
  size_t capacity_;
  std::string text_;
};

const char* StateLetter(const NetConn* record) {
  const int32_t state = record->state.load();
  if (state == kConnListening) return "L";
  if (state == kConnWaiting || state == kConnConnecting) return "p";
  if (state == kConnConnected) return "c";
  // The remaining states share two letters, told apart by whether a socket is still open.
  return record->socket.load() != kInvalidSocket ? "?" : "x";
}

void ConnectionLine(const NetConn* record, char* line, size_t size) {
  // The address is stored in network byte order, so its bytes in memory are already in dotted
  // order on any host. The ports need ntohs for the same reason.
  const auto* remote = reinterpret_cast<const uint8_t*>(&record->addresses.remote.address);
  std::snprintf(line, size, "[%s:%d] %d -> %d.%d.%d.%d:%d\n", StateLetter(record), record->state.load(),
                ntohs(record->addresses.local.port), remote[0], remote[1], remote[2], remote[3],
                ntohs(record->addresses.remote.port));
}

// Unlike the ports in addresses, listenPort is printed as Listen received it, without ntohs.
void ListenerLine(const NetConn* record, char* line, size_t size) {
  const auto* local = reinterpret_cast<const uint8_t*>(&record->addresses.local.address);
  std::snprintf(line, size, "[%s:%d] %d.%d.%d.%d:%d\n", StateLetter(record), record->state.load(), local[0], local[1],
                local[2], local[3], record->listenPort);
}

}  // namespace

// ---------------------------------------------------------------------------
// Storage

int NetConnStorage::BlockOf(uint32_t index) {
  // Block 0 holds the first kConnFirstTableSize slots, and each later block is as large as all
  // blocks before it. With F for that size, index F gives a quotient of 1 and block 1, 2F to 4F-1
  // give block 2, and 4F to 8F-1 give block 3.
  if (index < kConnFirstTableSize) return 0;
  return 32 - __builtin_clz(index / kConnFirstTableSize);
}

NetConn* NetConnStorage::At(uint32_t index) const {
  const int block = BlockOf(index);
  return &blocks_[block][index - BlockStart(block)];
}

void NetConnStorage::Create() {
  blocks_[0] = CORVANE_TAGGED_NEW("NetConnStorage") NetConn[kConnFirstTableSize];
  size_ = kConnFirstTableSize;
  for (uint32_t i = 0; i < size_; ++i) {
    blocks_[0][i].slot = i;
    // A slot is free when the slot bits of its handle are zero. Slot 0 gets all bits set, so it
    // never looks free and handle 0 can mean "none"; the others start free at the first
    // generation.
    blocks_[0][i].handle.store(i == 0 ? 0xFFFFFFFFu : kConnGenerationStep);
  }
}

// Doubles the table by adding one block. Existing records stay where they are, so a NetConn
// pointer remains valid across growth.
bool NetConnStorage::Grow() {
  if (size_ >= kConnMaxTableSize) return false;
  const int block = BlockOf(size_);
  const uint32_t count = size_ == kConnFirstTableSize ? kConnFirstTableSize : size_;
  blocks_[block] = CORVANE_TAGGED_NEW("NetConnStorage") NetConn[count];
  for (uint32_t i = 0; i < count; ++i) {
    blocks_[block][i].slot = size_ + i;
    blocks_[block][i].handle.store(kConnGenerationStep);
  }
  size_ += count;
  return true;
}

void NetConnStorage::Destroy() {
  for (NetConn*& block : blocks_) {
    delete[] block;
    block = nullptr;
  }
  size_ = 0;
}

// ---------------------------------------------------------------------------
// Glue state

NetConnGlue::NetConnGlue() {
  timing_.now = &RealNow;
  timing_.sleep = &RealSleep;
}

NetConnGlue& NetConnGlue::Instance() {
  static NetConnGlue glue;
  return glue;
}

// A handle is generation bits plus slot number. Comparing the whole value rejects a handle kept
// from an earlier use of the slot, since freeing moves the generation on. Callers that race with
// allocation or freeing must hold tableLock.
NetConn* NetConnGlue::Lookup(uint32_t handle) const {
  const uint32_t index = handle & kConnSlotMask;
  if (handle == 0 || index == 0 || index >= storage.Size()) return nullptr;
  NetConn* record = storage.At(index);
  return record->handle.load() == handle ? record : nullptr;
}

// The caller must hold tableLock. The new record carries one pin that belongs to the caller, who
// has to drop it with Unpin; Connect and Listen do so as their last step. Returns 0 when the glue
// is not started or the table is full.
uint32_t NetConnGlue::AllocateLocked() {
  if (runState.load() != kStarted) return 0;
  if (!storage.Exists()) {
    storage.Create();
    lastAllocated = 0;
  }
  const uint32_t size = storage.Size();
  uint32_t chosen = 0;
  uint32_t index = lastAllocated;
  // The search goes round from the slot after the last one handed out, which delays reuse of a
  // slot just freed. With size 4 and lastAllocated 3 it looks at 1, 2 and 3, skipping slot 0.
  for (uint32_t n = 0; n + 1 < size; ++n) {
    index = index + 1 < size ? index + 1 : 1;
    if ((storage.At(index)->handle.load() & kConnSlotMask) == 0) {
      chosen = index;
      break;
    }
  }
  if (chosen == 0) {
    // The table only grows: records never move, so nothing waits for pins.
    if (!storage.Grow()) {
      Corvane::Log::Printf(0, DownloaderLogPath(), "NewConn: all %u connection slots are in use\n",
                           kConnMaxTableSize - 1);
      return 0;
    }
    // The old size is the index of the first slot in the block just added, which is free.
    chosen = size;
  }
  lastAllocated = chosen;
  NetConn* record = storage.At(chosen);
  const uint32_t handle = record->handle.load() | chosen;
  record->slot = chosen;
  record->pins = 1;
  ++globalPins;
  record->closeRequested.store(0);
  record->state.store(kConnAllocated);
  record->socket.store(kInvalidSocket);
  record->addresses = NetAddressPair{};
  record->listenPort = 0;
  record->outgoing = 0;
  record->context = nullptr;
  record->callback = nullptr;
  record->contextRetired.store(false);
  record->sendQueue = nullptr;
  record->remainder = nullptr;
  record->remainderLength = 0;
  record->lingerDeadline = 0;
  record->connectTimeout = 0;
  record->connectDeadline = 0;
  record->connectBegan = 0;
  record->pendingCounted.store(false);
  // Stored last: until the slot bits are in the handle, Lookup does not match this record, so a
  // half-reset one is not found.
  record->handle.store(handle);
  return handle;
}

// The caller must hold tableLock and must not hold dataLock, which is taken here. Any handle still
// kept in a queue stops resolving once this returns.
void NetConnGlue::FreeSlotLocked(NetConn* record) {
  {
    ScopedLock data(dataLock);
    CloseSocketLocked(record, false);
    FreeDataLocked(record);
  }
  EndPending(record);
  record->state.store(0);
  // Clears the slot bits, which marks the slot free, and steps the generation. Slot 5 of
  // generation 7 becomes slot bits 0 of generation 8, so the old handle no longer matches.
  record->handle.store((record->handle.load() & ~kConnSlotMask) + kConnGenerationStep);
}

void NetConnGlue::PinLocked(NetConn* record) {
  ++record->pins;
  ++globalPins;
}

void NetConnGlue::UnpinLocked(NetConn* record) {
  // A pin count of zero is left alone, as the unsigned counters would otherwise wrap.
  if (record->pins == 0) return;
  --record->pins;
  --globalPins;
}

void NetConnGlue::Unpin(NetConn* record) {
  ScopedLock table(tableLock);
  UnpinLocked(record);
}

void NetConnGlue::CloseSocketLocked(NetConn* record, bool abortive) {
  SocketHandle socket = record->socket.load();
  if (socket == kInvalidSocket) return;
  Corvane::Socket::Close(&socket, abortive);
  // Marking the socket invalid makes a second close do nothing, so the various closing paths may
  // overlap.
  record->socket.store(kInvalidSocket);
}

void NetConnGlue::CloseSocket(NetConn* record, bool abortive) {
  ScopedLock data(dataLock);
  CloseSocketLocked(record, abortive);
}

void NetConnGlue::FreeDataLocked(NetConn* record) {
  if (record->sendQueue) {
    // The queue entries hold raw buffers from CopyBytes, so these are freed one by one before the
    // queue itself is deleted.
    for (QueuedData& entry : *record->sendQueue) FreeBytes(entry.buffer, "QueuedData");
    delete record->sendQueue;
    record->sendQueue = nullptr;
  }
  if (record->remainder) FreeBytes(record->remainder, "ConnRemainder");
  record->remainder = nullptr;
  record->remainderLength = 0;
}

// Each side is replaced only when its query succeeds, so an address set earlier, such as the
// target given to Connect, survives a failed query. Ports and addresses stay in network byte
// order.
void NetConnGlue::ReadAddressesLocked(NetConn* record) {
  const SocketHandle socket = record->socket.load();
  if (socket == kInvalidSocket) return;
  sockaddr_in in{};
  socklen_t length = sizeof in;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&in), &length) == 0) {
    record->addresses.local = SocketAddress{};
    record->addresses.local.family = AF_INET;
    record->addresses.local.port = in.sin_port;
    record->addresses.local.address = in.sin_addr.s_addr;
  }
  length = sizeof in;
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&in), &length) == 0) {
    record->addresses.remote = SocketAddress{};
    record->addresses.remote.family = AF_INET;
    record->addresses.remote.port = in.sin_port;
    record->addresses.remote.address = in.sin_addr.s_addr;
  }
}

void NetConnGlue::AddHistory(const SocketAddress& address, uint32_t kind) {
  const std::string key = AddressText(address);
  const uint32_t now = Now();
  ScopedLock lock(historyLock);
  // There is one entry for each address text, and the newest event replaces the older one. A
  // successful connect therefore goes from attempted to connected in the same entry.
  ConnHistoryEntry& entry = history[key];
  entry.kind = kind;
  entry.time = now;
}

// Returns false when nothing was delivered: no callback set, callbacks switched off, or the
// context retired. The callback runs on the calling thread.
bool NetConnGlue::CallBack(NetConn* record, int32_t event, const uint8_t* data, uint32_t* length) {
  if (!record->callback || !callbacksOn.load() || record->contextRetired.load()) return false;
  record->callback(record->handle.load(), &record->addresses, event, record->context, data, length);
  return true;
}

// A count younger than kConnHalfOpenCacheMs is reused unless force is set, because listing the
// system's connections is a costly call. A failed listing is cached as -1.
int32_t NetConnGlue::RefreshHalfOpen(bool force) {
  ScopedLock lock(halfOpenLock);
  const uint32_t now = Now();
  if (!force && halfOpenValid.load() &&
      ElapsedSince(now, halfOpenTime.load()) < static_cast<int32_t>(kConnHalfOpenCacheMs)) {
    return halfOpenCount.load();
  }
  std::vector<TcpConnectionRow> rows;
  if (ListTcpConnections(rows)) {
    int32_t count = 0;
    for (const TcpConnectionRow& row : rows)
      if (row.state == 3 || row.state == 4) ++count;
    halfOpenCount.store(count);
  } else {
    halfOpenCount.store(-1);
  }
  halfOpenTime.store(now);
  halfOpenValid.store(true);
  // The limit is raised to at least 4 on each real refresh.
  if (halfOpenLimit.load() < 4) halfOpenLimit.store(4);
  return halfOpenCount.load();
}

int32_t NetConnGlue::CachedHalfOpen() { return halfOpenValid.load() ? halfOpenCount.load() : -1; }

bool NetConnGlue::ConnectAllowed() {
  const int32_t halfOpen = CachedHalfOpen();
  const int32_t pending = pendingConnects.load();
  // The larger of the two counts decides. With a limit of 4, 2 pending and 5 half-open refuse a
  // connect; 3 pending and an unknown count of -1 allow it.
  return std::max(pending, halfOpen) < halfOpenLimit.load();
}

void NetConnGlue::EndPending(NetConn* record) {
  // The exchange lets only the first call for a connect lower the count. BeginConnect and
  // FreeSlotLocked both come here, and without the flag a failed connect would be subtracted
  // twice.
  if (record->pendingCounted.exchange(false)) pendingConnects.fetch_sub(1);
}

// Opens the socket and settles the record in one of three states. Success and immediate failure
// finish the history entry and the pending count before the callback runs. When Connect returns
// false but hands back a socket, the attempt is still under way: the record stays pending and no
// callback is made. No glue lock may be held by the caller, since the callback may call back into
// the glue.
void NetConnGlue::BeginConnect(NetConn* record) {
  const uint32_t now = Now();
  record->connectBegan = now;
  // A timeout of 0 leaves connectDeadline at the 0 that AllocateLocked stored.
  if (record->connectTimeout != 0) record->connectDeadline = now + record->connectTimeout;
  pendingConnects.fetch_add(1);
  record->pendingCounted.store(true);
  SocketAddress remote = record->addresses.remote;
  SocketHandle socket = kInvalidSocket;
  const bool connected =
      Corvane::Socket::Connect(&remote, &socket, receiveBufferSize.load(), sendBufferSize.load(), false);
  if (connected) {
    {
      ScopedLock data(dataLock);
      record->socket.store(socket);
      ReadAddressesLocked(record);
    }
    record->state.store(kConnConnected);
    AddHistory(record->addresses.remote, kHistoryConnected);
    EndPending(record);
    CallBack(record, kNetConnConnected, nullptr, nullptr);
  } else if (socket == kInvalidSocket) {
    record->state.store(kConnFailed);
    AddHistory(record->addresses.remote, kHistoryFailed);
    EndPending(record);
    CallBack(record, kNetConnConnectFailed, nullptr, nullptr);
  } else {
    {
      ScopedLock data(dataLock);
      record->socket.store(socket);
    }
    record->state.store(kConnConnecting);
  }
}

// The queue is passed as a member pointer so that it is read under queueLock, the lock under which
// Stop deletes the queues. A null queue drops the handle.
void NetConnGlue::Enqueue(ConnQueue* NetConnGlue::*queue, uint32_t handle) {
  ScopedLock lock(queueLock);
  if (ConnQueue* q = this->*queue) q->push_back(handle);
}

// A new object can sit at the address of a retired one. Connect and Listen take the address off
// the list here so that the new user is not treated as retired.
void NetConnGlue::ForgetRetired(void* context) {
  if (!context) return;
  ScopedLock lock(deadContextLock);
  deadContexts.erase(std::remove(deadContexts.begin(), deadContexts.end(), context), deadContexts.end());
}

SocketAddress NetConnGlue::LocalHostAddress() {
  // The lookup runs at most once for each start, with hostLock_ held. Its result is not checked,
  // so a failure is remembered too until ResetForStart clears hostKnown_.
  ScopedLock lock(hostLock_);
  if (!hostKnown_) {
    host_ = SocketAddress{};
    host_.family = AF_INET;
    Corvane::Net::GetHostAddress(nullptr, &host_);
    hostKnown_ = true;
  }
  return host_;
}

// Counters, caches and queues start afresh, while settings such as the connect timeout, the buffer
// sizes and the immediate-connect count carry over from one run to the next.
void NetConnGlue::ResetForStart() {
  stopRequested.store(false);
  workerEnded.store(false);
  outgoingMade.store(0);
  movedToClosing.store(0);
  acceptedCount.store(0);
  listenersOpened.store(0);
  connectFailures.store(0);
  acceptFailures.store(0);
  pendingConnects.store(0);
  // Dated back by one spacing, so the time since the last connect already equals
  // kConnStartSpacingMs when the run begins.
  lastConnectStart.store(Now() - kConnStartSpacingMs);
  {
    ScopedLock lock(halfOpenLock);
    halfOpenValid.store(false);
    halfOpenCount.store(-1);
  }
  {
    ScopedLock lock(hostLock_);
    hostKnown_ = false;
  }
  {
    ScopedLock lock(queueLock);
    listenerQueue = NewQueue();
    stoppedQueue = NewQueue();
    activeQueue = NewQueue();
    closingQueue = NewQueue();
    snapshotNumber = 0;
  }
  accepted.clear();
}

void NetConnGlue::SetTimingForTesting(std::function<uint32_t()> now, std::function<void(uint32_t)> sleep) {
  NetConnGlue& g = Instance();
  g.timing_.now = now ? std::move(now) : std::function<uint32_t()>(&RealNow);
  g.timing_.sleep = sleep ? std::move(sleep) : std::function<void(uint32_t)>(&RealSleep);
}

uint64_t NetConnGlue::PassCountForTesting() { return Instance().passes.load(); }

uint32_t NetConnGlue::TableSizeForTesting() {
  NetConnGlue& g = Instance();
  ScopedLock table(g.tableLock);
  return g.storage.Size();
}

uint32_t NetConnGlue::GlobalPinsForTesting() {
  NetConnGlue& g = Instance();
  ScopedLock table(g.tableLock);
  return g.globalPins;
}

uint64_t NetConnGlue::BufferedBytesForTesting() {
  NetConnGlue& g = Instance();
  ScopedLock table(g.tableLock);
  ScopedLock data(g.dataLock);
  uint64_t total = 0;
  for (uint32_t i = 1; i < g.storage.Size(); ++i) {
    const NetConn* record = g.storage.At(i);
    total += record->remainderLength;
    if (record->sendQueue)
      for (const QueuedData& entry : *record->sendQueue) total += entry.length;
  }
  return total;
}

int32_t NetConnGlue::PendingConnectsForTesting() { return Instance().pendingConnects.load(); }

// ---------------------------------------------------------------------------
// Operations

bool NetConn::Start() {
  NetConnGlue& g = NetConnGlue::Instance();
  ScopedLock lock(g.startStopLock);
  const int32_t state = g.runState.load();
  if (state == NetConnGlue::kStopping || state == NetConnGlue::kStarting) return false;
  if (state == NetConnGlue::kStarted) return true;
  UseModuleOnce();
  g.runState.store(NetConnGlue::kStarting);
  if (!Corvane::Net::Startup()) {
    g.runState.store(NetConnGlue::kStopped);
    return false;
  }
  g.ResetForStart();
  g.runState.store(NetConnGlue::kStarted);
  if (!Corvane::Thread::Create(&NetConnWorkerMain, &g, &g.worker, nullptr)) {
    Corvane::Thread::Release(g.worker);
    g.worker = nullptr;
    // Leaving kStarted first makes new operations refuse before the queues are deleted.
    g.runState.store(NetConnGlue::kStopping);
    {
      ScopedLock queues(g.queueLock);
      DeleteQueue(g.listenerQueue);
      DeleteQueue(g.stoppedQueue);
      DeleteQueue(g.activeQueue);
      DeleteQueue(g.closingQueue);
    }
    Corvane::Net::Shutdown();
    g.runState.store(NetConnGlue::kStopped);
    return false;
  }
  return true;
}

bool NetConn::Stop() {
  NetConnGlue& g = NetConnGlue::Instance();
  {
    ScopedLock lock(g.startStopLock);
    const int32_t state = g.runState.load();
    if (state == NetConnGlue::kStopping || state == NetConnGlue::kStarting) return false;
    if (state != NetConnGlue::kStarted) return true;
    // From a callback the wait for the worker would never end.
    if (OnNetConnWorker()) return false;
    // The state changes under the lock, but the wait for the worker happens without it. Until
    // kStopped is stored at the end, another Start or Stop returns false instead of blocking.
    g.runState.store(NetConnGlue::kStopping);
  }
  g.stopRequested.store(true);
  while (!g.workerEnded.load()) Corvane::Thread::Sleep(1);
  // All teardown comes after the join, so the worker can no longer touch the queues, the records
  // or the accepted list, which is cleared here without a lock.
  Corvane::Thread::Join(g.worker);
  Corvane::Thread::Release(g.worker);
  g.worker = nullptr;
  {
    ScopedLock queues(g.queueLock);
    DeleteQueue(g.listenerQueue);
    DeleteQueue(g.stoppedQueue);
    DeleteQueue(g.activeQueue);
    DeleteQueue(g.closingQueue);
  }
  {
    ScopedLock table(g.tableLock);
    {
      ScopedLock data(g.dataLock);
      for (uint32_t i = 1; i < g.storage.Size(); ++i) {
        NetConn* record = g.storage.At(i);
        if ((record->handle.load() & kConnSlotMask) == 0) continue;
        g.CloseSocketLocked(record, true);
        record->state.store(kConnClosed);
        g.FreeDataLocked(record);
      }
    }
    g.storage.Destroy();
    g.globalPins = 0;
    g.lastAllocated = 0;
  }
  for (AcceptedConnection& entry : g.accepted) Corvane::Socket::Close(&entry.socket, true);
  g.accepted.clear();
  {
    ScopedLock lock(g.historyLock);
    g.history.clear();
  }
  {
    ScopedLock lock(g.deadContextLock);
    g.deadContexts.clear();
  }
  g.pendingConnects.store(0);
  Corvane::Net::Shutdown();
  ScopedLock lock(g.startStopLock);
  g.runState.store(NetConnGlue::kStopped);
  return true;
}

bool NetConn::IsStarted() { return NetConnGlue::Instance().runState.load() == NetConnGlue::kStarted; }

uint32_t NewConn() {
  NetConnGlue& g = NetConnGlue::Instance();
  ScopedLock table(g.tableLock);
  return g.AllocateLocked();
}

NetConn* NetConn::Acquire(uint32_t handle) {
  NetConnGlue& g = NetConnGlue::Instance();
  ScopedLock table(g.tableLock);
  NetConn* record = g.Lookup(handle);
  if (record) g.PinLocked(record);
  return record;
}

void NetConn::Release(NetConn* record) {
  if (!record) return;
  NetConnGlue::Instance().Unpin(record);
}

// Returns 0 when not started or out of slots. The data, if given, is copied and queued ahead of
// anything passed to Send later.
uint32_t NetConn::Connect(const SocketAddress& remote, NetConnCallback callback, void* context, const void* data,
                          uint32_t length) {
  NetConnGlue& g = NetConnGlue::Instance();
  if (!IsStarted()) return 0;
  const uint32_t handle = NewConn();
  if (handle == 0) return 0;
  NetConn* record;
  {
    ScopedLock table(g.tableLock);
    record = g.Lookup(handle);
  }
  if (!record) return 0;
  g.outgoingMade.fetch_add(1);
  SocketAddress address = remote;
  address.family = AF_INET;
  std::memset(address.zero, 0, sizeof address.zero);
  g.AddHistory(address, kHistoryAttempted);
  // This has to come before the context is stored for callbacks.
  g.ForgetRetired(context);
  {
    // RetireContext reads contexts under the table lock.
    ScopedLock table(g.tableLock);
    record->callback = callback;
    record->context = context;
  }
  const SocketAddress local = g.LocalHostAddress();  // may resolve: not under a glue lock
  {
    ScopedLock lock(g.dataLock);
    record->sendQueue = CORVANE_TAGGED_NEW("QueuedData") NetConnSendQueue();
    if (data && length) record->sendQueue->push_back(QueuedData{CopyBytes(data, length, "QueuedData"), length});
    record->addresses = NetAddressPair{};
    record->addresses.remote = address;
    record->addresses.local = local;
  }
  record->outgoing = 1;
  record->connectTimeout = g.connectTimeout.load();
  // The immediate path does not ask ConnectAllowed and opens the socket on this thread, so the
  // callback can run before the handle is returned to the caller. Otherwise the record is only
  // marked kConnWaiting and no socket is opened here.
  if (g.immediateConnects.load() > 0) {
    g.RefreshHalfOpen(true);
    g.lastConnectStart.store(g.Now());
    g.BeginConnect(record);
  } else {
    record->state.store(kConnWaiting);
    g.RefreshHalfOpen(false);
  }
  g.Enqueue(&NetConnGlue::activeQueue, handle);
  g.Unpin(record);
  return handle;
}

// Starts, stops or takes over the listener of a port. A null callback with a null context only
// switches a known port on or off, keeping its user. With listen false, an existing port is
// stopped but keeps its callback and context whatever is passed.
bool NetConn::Listen(uint16_t port, NetConnCallback callback, void* context, bool listen, bool reuseAddress) {
  NetConnGlue& g = NetConnGlue::Instance();
  if (!IsStarted()) return false;
  // Held to the end, so the search and the move between queues are one step for others. Handles
  // are therefore pushed directly below and not through Enqueue, which takes this lock itself.
  ScopedLock queues(g.queueLock);
  if (!g.listenerQueue || !g.stoppedQueue) return false;

  NetConn* record = nullptr;
  uint32_t handle = 0;
  ConnQueue* foundIn = nullptr;
  {
    ScopedLock table(g.tableLock);
    for (ConnQueue* queue : {g.listenerQueue, g.stoppedQueue}) {
      for (uint32_t h : *queue) {
        NetConn* r = g.Lookup(h);
        if (r && r->listenPort == port) {
          record = r;
          handle = h;
          foundIn = queue;
          break;
        }
      }
      if (record) break;
    }
    if (record) {
      // From here the handle is in no queue, so each way out must push it back or free the slot.
      RemoveFrom(foundIn, handle);
      g.PinLocked(record);
    }
  }

  ConnQueue* wanted = listen ? g.listenerQueue : g.stoppedQueue;
  if (!record) {
    // Called with tableLock released, since NewConn takes it.
    handle = NewConn();
    if (handle == 0) return false;
    {
      ScopedLock table(g.tableLock);
      record = g.Lookup(handle);
      record->listenPort = port;
      record->callback = callback;
      record->context = context;
    }
    g.ForgetRetired(context);
  } else if (!callback && !context) {
    if (foundIn == wanted) {
      wanted->push_back(handle);
      g.Unpin(record);
      return true;
    }
  } else if (listen) {
    // A listening record without a socket does not count as live and can be taken over like a
    // stopped one.
    if (record->state.load() == kConnListening && record->socket.load() != kInvalidSocket) {
      // The port has a live listener: it stays as it is.
      foundIn->push_back(handle);
      g.Unpin(record);
      return false;
    }
    // A stopped port taken over by a new user.
    {
      ScopedLock table(g.tableLock);
      record->callback = callback;
      record->context = context;
      record->contextRetired.store(false);
    }
    g.ForgetRetired(context);
  }

  if (listen) {
    record->state.store(kConnListening);
    SocketHandle socket = kInvalidSocket;
    if (!Corvane::Socket::Listen(port, &socket, reuseAddress, 10, g.receiveBufferSize.load(),
                                 g.sendBufferSize.load())) {
      ScopedLock table(g.tableLock);
      g.UnpinLocked(record);
      // The handle is already out of its queue, so the port is forgotten completely, even if it
      // was known before as a stopped one.
      g.FreeSlotLocked(record);
      return false;
    }
    {
      ScopedLock data(g.dataLock);
      g.CloseSocketLocked(record, false);
      record->socket.store(socket);
    }
    g.listenersOpened.fetch_add(1);
  } else {
    record->state.store(kConnListenerStopped);
    g.CloseSocket(record, false);
  }
  wanted->push_back(handle);
  g.Unpin(record);
  return true;
}

void NetConn::Send(uint32_t handle, const void* data, uint32_t length) {
  NetConnGlue& g = NetConnGlue::Instance();
  NetConn* record = Acquire(handle);
  if (!record) return;
  if (data && length) {
    ScopedLock lock(g.dataLock);
    const int32_t state = record->state.load();
    const SocketHandle socket = record->socket.load();
    // Counts the bytes that need no queueing, whether sent or dropped. If the socket takes 600 of
    // 1000, the last 400 are copied to the queue; setting it to the full length discards the data.
    uint32_t sent = 0;
    if (state == kConnConnected) {
      if (socket == kInvalidSocket) {
        // Queued data must go out first. When the queue is not empty the branch below is skipped,
        // sent stays 0 and the whole block joins the end, which keeps the byte order.
        sent = length;  // closed: nothing can go out any more
      } else if (!record->sendQueue || record->sendQueue->empty()) {
        const int64_t n = Corvane::Socket::Send(socket, data, length);
        if (n >= 0) {
          sent = static_cast<uint32_t>(n);
        } else if (Corvane::Socket::TranslateLastError(Corvane::kSocketOpSend) != Corvane::kSocketTryAgain) {
          g.CloseSocketLocked(record, false);
          sent = length;
        }
      }
    } else if (state != kConnAllocated && state != kConnWaiting && state != kConnConnecting) {
      sent = length;  // listeners and records on their way out take no data
    }
    if (sent < length) {
      if (!record->sendQueue) record->sendQueue = CORVANE_TAGGED_NEW("QueuedData") NetConnSendQueue();
      const auto* bytes = static_cast<const uint8_t*>(data) + sent;
      record->sendQueue->push_back(QueuedData{CopyBytes(bytes, length - sent, "QueuedData"), length - sent});
    }
  }
  // The pin is dropped after dataLock is released, because Release takes tableLock and that lock
  // comes before dataLock in the order.
  Release(record);
}

// Handle 0 gives the sum over all records in use, and a handle that does not resolve gives the
// largest 64-bit value. Only connected records count, so data waiting for a connect to finish
// reports 0.
uint64_t NetConn::GetQueuedBytes(uint32_t handle) {
  NetConnGlue& g = NetConnGlue::Instance();
  auto queued = [](const NetConn* record) {
    uint64_t total = 0;
    if (record->state.load() == kConnConnected && record->sendQueue)
      for (const QueuedData& entry : *record->sendQueue) total += entry.length;
    return total;
  };
  if (handle == 0) {
    ScopedLock table(g.tableLock);
    ScopedLock data(g.dataLock);
    uint64_t total = 0;
    for (uint32_t i = 1; i < g.storage.Size(); ++i) {
      const NetConn* record = g.storage.At(i);
      if ((record->handle.load() & kConnSlotMask) != 0) total += queued(record);
    }
    return total;
  }
  NetConn* record = Acquire(handle);
  if (!record) return ~0ull;
  uint64_t total;
  {
    ScopedLock data(g.dataLock);
    total = queued(record);
  }
  Release(record);
  return total;
}

bool NetConn::GetStatus(NetConnStatus* status) {
  if (!status) return false;
  NetConnGlue& g = NetConnGlue::Instance();
  if (!IsStarted()) return false;
  ScopedLock queues(g.queueLock);
  ScopedLock table(g.tableLock);
  // The table is made by the first allocation, so this returns false until a connection or
  // listener has been created.
  if (!g.storage.Exists() || !g.activeQueue) return false;
  NetConnStatus s;
  {
    ScopedLock history(g.historyLock);
    s.historySize = static_cast<uint32_t>(g.history.size());
  }
  s.outgoingMade = g.outgoingMade.load();
  s.movedToClosing = g.movedToClosing.load();
  s.accepted = g.acceptedCount.load();
  s.listenersOpened = g.listenersOpened.load();
  s.connectFailures = g.connectFailures.load();
  s.acceptFailures = g.acceptFailures.load();

  StatusText listeners(1024), pending(1024), closing(4096), connected(4096);
  char line[128];
  ScopedLock data(g.dataLock);
  for (uint32_t handle : *g.activeQueue) {
    const NetConn* record = g.Lookup(handle);
    if (!record) continue;
    ConnectionLine(record, line, sizeof line);
    const int32_t state = record->state.load();
    if (state == kConnWaiting || state == kConnConnecting) {
      ++s.pending;
      pending.Add(line);
    } else {
      ++s.active;
      if (record->outgoing)
        ++s.activeOutgoing;
      else
        ++s.activeIncoming;
      connected.Add(line);
    }
  }
  for (uint32_t handle : *g.closingQueue) {
    const NetConn* record = g.Lookup(handle);
    if (!record) continue;
    ++s.closing;
    ConnectionLine(record, line, sizeof line);
    closing.Add(line);
  }
  for (uint32_t handle : *g.listenerQueue) {
    const NetConn* record = g.Lookup(handle);
    if (!record) continue;
    ++s.listeners;
    ListenerLine(record, line, sizeof line);
    listeners.Add(line);
  }
  s.text = listeners.Text() + pending.Text() + closing.Text() + connected.Text();
  // The number moves on only for a snapshot that has text. The counts include records whose line
  // did not fit in the text.
  if (!s.text.empty()) ++g.snapshotNumber;
  s.snapshotNumber = g.snapshotNumber;
  *status = std::move(s);
  return true;
}

void NetConn::SetConnectTimeout(uint32_t milliseconds) { NetConnGlue::Instance().connectTimeout.store(milliseconds); }

uint32_t NetConn::GetConnectTimeout() { return NetConnGlue::Instance().connectTimeout.load(); }

// Works as a counter, so several users can each add 1 and later take it back; connects are
// immediate while the sum is above zero.
void NetConn::AddImmediateConnects(int32_t delta) { NetConnGlue::Instance().immediateConnects.fetch_add(delta); }

// The list answers IsContextRetired later, and the flag on each current record makes CallBack skip
// it. Both are needed: CallBack does not look at the list. A callback already running is not
// waited for.
void NetConn::RetireContext(void* context) {
  NetConnGlue& g = NetConnGlue::Instance();
  {
    ScopedLock lock(g.deadContextLock);
    if (std::find(g.deadContexts.begin(), g.deadContexts.end(), context) == g.deadContexts.end())
      g.deadContexts.push_back(context);
  }
  ScopedLock table(g.tableLock);
  for (uint32_t i = 1; i < g.storage.Size(); ++i) {
    NetConn* record = g.storage.At(i);
    if ((record->handle.load() & kConnSlotMask) != 0 && record->context == context) record->contextRetired.store(true);
  }
}

bool NetConn::IsContextRetired(void* context) {
  NetConnGlue& g = NetConnGlue::Instance();
  ScopedLock lock(g.deadContextLock);
  return std::find(g.deadContexts.begin(), g.deadContexts.end(), context) != g.deadContexts.end();
}

bool NetConn::LookupHistory(uint32_t address, uint16_t port, uint32_t* kind, uint32_t* time) {
  NetConnGlue& g = NetConnGlue::Instance();
  // The key must be the same text AddHistory builds, port included. Either output pointer may be
  // null, and the time is on the glue's millisecond clock.
  const std::string key = AddressText(MakeSocketAddress(address, port));
  ScopedLock lock(g.historyLock);
  auto it = g.history.find(key);
  if (it == g.history.end()) return false;
  if (kind) *kind = it->second.kind;
  if (time) *time = it->second.time;
  return true;
}
