#pragma once
// The glue's process-wide state, shared by the operations and the worker
// thread. Lock order: queue lock, table lock, then the history or the data
// lock; the half-open lock is taken last and alone holds nothing else.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Corvane/Sys/Mutex.h"
#include "Corvane/Sys/Socket.h"
#include "Corvane/Sys/Thread.h"
#include "Glue/Conn-test.h"

// Handles hold 16 slot bits; slot 0 is reserved.
constexpr uint32_t kConnSlotMask = 0xFFFF;
constexpr uint32_t kConnGenerationStep = 0x10000;
constexpr uint32_t kConnFirstTableSize = 64;
constexpr uint32_t kConnMaxTableSize = 0x10000;

constexpr uint32_t kConnReceiveSize = 8192;
// While this much received data waits unconsumed the socket is not read, so the
// peer's sends block in TCP instead of growing the glue's memory.
constexpr uint32_t kConnReceiveHoldLimit = 1u << 20;
constexpr uint32_t kConnLingerMs = 5000;
constexpr uint32_t kConnLeakSweepMs = 2000;
constexpr uint32_t kConnHalfOpenCacheMs = 250;
constexpr uint32_t kConnStartSpacingMs = 1000;
constexpr uint32_t kConnMaxPollConnections = 32;
constexpr uint32_t kConnMaxPollListeners = 16;
constexpr uint32_t kConnMaxWaitMs = 100;

// Milliseconds of the glue clock wrap every 49.7 days: compare by difference.
inline int32_t ElapsedSince(uint32_t now, uint32_t then) { return static_cast<int32_t>(now - then); }

using ConnQueue = std::deque<uint32_t>;

// Slots in blocks of 64, 64, 128, 256, ... that are never moved or freed while
// the glue runs, so growing never waits for pinned records and a pointer stays
// good for as long as its record is pinned.
class NetConnStorage {
 public:
  static constexpr int kMaxBlocks = 11;

  bool Exists() const { return size_ != 0; }
  uint32_t Size() const { return size_; }
  NetConn* At(uint32_t index) const;
  void Create();
  // Doubles the table; false once it holds every slot a handle can name.
  bool Grow();
  void Destroy();

 private:
  static int BlockOf(uint32_t index);
  static uint32_t BlockStart(int block) { return block == 0 ? 0 : kConnFirstTableSize << (block - 1); }

  NetConn* blocks_[kMaxBlocks] = {};
  uint32_t size_ = 0;
};

// An accepted socket waiting for the worker to give it a record.
struct AcceptedConnection {
  NetConnCallback callback = nullptr;
  void* context = nullptr;
  uint32_t listener = 0;
  Corvane::SocketHandle socket = Corvane::kInvalidSocket;
  Corvane::SocketAddress peer{};
};

struct ConnHistoryEntry {
  uint32_t kind = 0;
  uint32_t time = 0;
};

// Where the glue reads its clock and how its worker sleeps; tests put in a
// clock of their own (set only while the glue is stopped).
struct NetConnTiming {
  std::function<uint32_t()> now;
  std::function<void(uint32_t)> sleep;
};

class NetConnGlue {
 public:
  enum RunState : int32_t { kNotStarted, kStarting, kStarted, kStopping, kStopped };

  static NetConnGlue& Instance();

  uint32_t Now() const { return timing_.now(); }
  void Sleep(uint32_t ms) const { timing_.sleep(ms); }
  bool Running() const { return runState.load() == kStarted || runState.load() == kStarting; }

  // Table lock held: the record of a valid handle, or null.
  NetConn* Lookup(uint32_t handle) const;
  // Table lock held: a new record, pinned once.
  uint32_t AllocateLocked();
  // Table lock held, record unpinned: closes its socket, frees its data and
  // bumps the generation so every older handle stops matching.
  void FreeSlotLocked(NetConn* record);
  void PinLocked(NetConn* record);
  void UnpinLocked(NetConn* record);
  void Unpin(NetConn* record);

  // Data lock held.
  void CloseSocketLocked(NetConn* record, bool abortive);
  void CloseSocket(NetConn* record, bool abortive);
  void FreeDataLocked(NetConn* record);
  void ReadAddressesLocked(NetConn* record);

  void AddHistory(const Corvane::SocketAddress& address, uint32_t kind);
  // The event for a record, when it has a callback, callbacks are on and its
  // context was not retired; false when dropped.
  bool CallBack(NetConn* record, int32_t event, const uint8_t* data, uint32_t* length);
  // The machine's half-open connects, cached for 250 ms; -1 when unknown.
  int32_t RefreshHalfOpen(bool force);
  int32_t CachedHalfOpen();
  bool ConnectAllowed();
  // State 3 to 4, 5 or 8; may call back (event 1 or 3).
  void BeginConnect(NetConn* record);
  void EndPending(NetConn* record);
  void Enqueue(ConnQueue* NetConnGlue::*queue, uint32_t handle);
  void ForgetRetired(void* context);
  void ResetForStart();
  Corvane::SocketAddress LocalHostAddress();

  // Tests.
  static void SetTimingForTesting(std::function<uint32_t()> now, std::function<void(uint32_t)> sleep);
  static uint64_t PassCountForTesting();
  static uint32_t TableSizeForTesting();
  static uint32_t GlobalPinsForTesting();
  // Bytes held in receive remainders and send queues.
  static uint64_t BufferedBytesForTesting();
  static int32_t PendingConnectsForTesting();

  Corvane::Mutex startStopLock;
  Corvane::Mutex queueLock;
  Corvane::Mutex tableLock;
  Corvane::Mutex dataLock;
  Corvane::Mutex historyLock;
  Corvane::Mutex deadContextLock;
  Corvane::Mutex halfOpenLock;

  // Settings.
  std::atomic<int32_t> receiveBufferSize{8192};
  std::atomic<int32_t> sendBufferSize{32768};
  std::atomic<bool> callbacksOn{false};
  std::atomic<uint32_t> connectTimeout{0};
  std::atomic<int32_t> immediateConnects{0};
  std::atomic<int32_t> halfOpenLimit{8};

  // Run state.
  std::atomic<int32_t> runState{kNotStarted};
  std::atomic<bool> stopRequested{false};
  std::atomic<bool> workerEnded{false};
  Corvane::ThreadRecord* worker = nullptr;
  std::atomic<uint64_t> passes{0};

  // Table lock.
  NetConnStorage storage;
  uint32_t globalPins = 0;
  uint32_t lastAllocated = 0;

  // Queue lock.
  ConnQueue* listenerQueue = nullptr;
  ConnQueue* stoppedQueue = nullptr;
  ConnQueue* activeQueue = nullptr;
  ConnQueue* closingQueue = nullptr;
  uint32_t snapshotNumber = 0;

  // Worker thread only.
  std::vector<AcceptedConnection> accepted;

  // History lock.
  std::unordered_map<std::string, ConnHistoryEntry> history;
  // Dead-context lock.
  std::vector<void*> deadContexts;

  // Counters.
  std::atomic<uint32_t> outgoingMade{0};
  std::atomic<uint32_t> movedToClosing{0};
  std::atomic<uint32_t> acceptedCount{0};
  std::atomic<uint32_t> listenersOpened{0};
  std::atomic<uint32_t> connectFailures{0};
  std::atomic<uint32_t> acceptFailures{0};
  std::atomic<int32_t> pendingConnects{0};
  std::atomic<uint32_t> lastConnectStart{0};

  // Written under the half-open lock, read without it.
  std::atomic<int32_t> halfOpenCount{-1};
  std::atomic<uint32_t> halfOpenTime{0};
  std::atomic<bool> halfOpenValid{false};

 private:
  NetConnGlue();

  NetConnTiming timing_;
  Corvane::Mutex hostLock_;
  bool hostKnown_ = false;
  Corvane::SocketAddress host_{};
};

// The worker thread's procedure (argument: the glue).
uint32_t NetConnWorkerMain(void* glue);
// True on the worker thread (where Stop would wait for itself).
bool OnNetConnWorker();
