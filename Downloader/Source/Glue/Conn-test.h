#pragma once
// The connection glue: the downloader's only layer over TCP sockets.
//
// Every socket of the downloader (outgoing peer connections, listening ports,
// accepted peers, the raw HTTP client's connections) is a record in one
// process-wide table, driven by one worker thread with non-blocking sockets and
// zero-time-out polls. Callers hold a 32-bit handle (slot in the low 16 bits,
// generation in the high 16) and get events through the callback they give per
// connection; they never see a socket.

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>

#include "Corvane/Sys/Socket.h"

// Events of a connection's callback.
enum NetConnEvent : int32_t {
  kNetConnConnected = 1,  // outgoing connect finished, or accepted connection made
  kNetConnClosed = 2,
  kNetConnConnectFailed = 3,  // refused, error or time-out; no kNetConnClosed follows
  kNetConnData = 4,           // data and length given; the callback stores the count it consumed
};

// Record states.
enum NetConnState : int32_t {
  kConnAllocated = 1,
  kConnWaiting = 3,  // outgoing, waiting for its turn to connect
  kConnConnecting = 4,
  kConnConnected = 5,
  kConnListening = 6,
  kConnListenerStopped = 7,
  kConnFailed = 8,  // connect failed or timed out, event 3 given
  kConnToReport = 9,
  kConnClosed = 10,
  kConnLingering = 11,
};

// Remote then local IPv4 socket address; callbacks get a pointer to it.
struct NetAddressPair {
  Corvane::SocketAddress remote;
  Corvane::SocketAddress local;
};
static_assert(sizeof(NetAddressPair) == 32, "the address pair is 32 bytes");

// callback(handle, addresses, event, context, data, length): data and length
// are null except for kNetConnData. The result is ignored.
using NetConnCallback = bool (*)(uint32_t handle, const NetAddressPair* addresses, int32_t event, void* context,
                                 const uint8_t* data, uint32_t* length);

// Bytes waiting to be sent: a private copy owned by the glue.
struct QueuedData {
  uint8_t* buffer = nullptr;
  uint32_t length = 0;
};
using NetConnSendQueue = std::deque<QueuedData>;

// A status snapshot. The text is the caller's own copy (empty when no record
// has a line).
struct NetConnStatus {
  uint32_t snapshotNumber = 0;
  uint32_t historySize = 0;
  uint32_t activeOutgoing = 0;
  uint32_t activeIncoming = 0;
  uint32_t outgoingMade = 0;
  uint32_t movedToClosing = 0;
  uint32_t accepted = 0;
  uint32_t listenersOpened = 0;
  uint32_t connectFailures = 0;
  uint32_t acceptFailures = 0;
  uint32_t active = 0;
  uint32_t closing = 0;
  uint32_t pending = 0;
  uint32_t listeners = 0;
  std::string text;
};

// Connect history kinds.
enum NetConnHistoryKind : uint32_t {
  kHistoryAttempted = 1,
  kHistoryFailed = 2,
  kHistoryConnected = 3,
  kHistoryAccepted = 4,
};

// One slot of the table. Records never move once made, but a pointer is only
// meaningful between NetConn::Acquire and NetConn::Release: after that the
// slot may be freed and handed to another connection.
struct NetConn {
  std::atomic<uint32_t> handle{0};
  uint32_t slot = 0;
  uint32_t pins = 0;  // table lock
  std::atomic<uint8_t> closeRequested{0};
  std::atomic<int32_t> state{0};
  // Closed or replaced only under the data lock, and used by the glue only
  // under it, so a number the system has handed to another file is never
  // written to or read from.
  std::atomic<Corvane::SocketHandle> socket{Corvane::kInvalidSocket};
  NetAddressPair addresses{};  // data lock once the record is queued
  uint16_t listenPort = 0;     // host order
  uint8_t outgoing = 0;
  void* context = nullptr;
  NetConnCallback callback = nullptr;
  std::atomic<bool> contextRetired{false};
  NetConnSendQueue* sendQueue = nullptr;    // data lock
  uint8_t* remainder = nullptr;             // data lock
  uint32_t remainderLength = 0;             // data lock
  uint32_t lingerDeadline = 0;              // worker
  uint32_t connectTimeout = 0;              // until the connect begins; 0 = none
  uint32_t connectDeadline = 0;             // once it began, when connectTimeout is set
  uint32_t connectBegan = 0;                // glue clock at the begin of the connect
  std::atomic<bool> pendingCounted{false};  // counted among the connects under way

  // Starts the socket library, the queues and the worker; true also when
  // already started, false while a stop is under way.
  static bool Start();
  // Ends the worker and closes every socket; false while another stop is under
  // way. Must not be called from a glue callback.
  static bool Stop();
  static bool IsStarted();

  // Pins a valid record; null for 0, a stale handle or a slot beyond the table.
  static NetConn* Acquire(uint32_t handle);
  static void Release(NetConn* record);

  // Queues an outgoing connection to remote (IPv4 socket address, port and
  // address in network order); data, when given, are the first bytes sent.
  // 0 when the glue is not started or the table is full.
  static uint32_t Connect(const Corvane::SocketAddress& remote, NetConnCallback callback, void* context,
                          const void* data, uint32_t length);
  // Opens (listen) or stops the listener of a port.
  static bool Listen(uint16_t port, NetConnCallback callback, void* context, bool listen, bool reuseAddress);
  // Sends now when nothing waits, queues the rest; ignores a stale handle.
  static void Send(uint32_t handle, const void* data, uint32_t length);
  // Queued bytes of a connected record, of all connected records for 0, or all
  // bits set for a stale handle.
  static uint64_t GetQueuedBytes(uint32_t handle);
  // False when the glue is not running or the table does not exist yet.
  static bool GetStatus(NetConnStatus* status);
  // Connect time-out in milliseconds for connections made afterwards; 0 = none.
  static void SetConnectTimeout(uint32_t milliseconds);
  static uint32_t GetConnectTimeout();
  // While the count is above 0, Connect begins at once instead of queueing.
  static void AddImmediateConnects(int32_t delta);
  // Stops the callbacks of every record carrying the context now; records made
  // later with an equal context value are served again.
  static void RetireContext(void* context);
  static bool IsContextRetired(void* context);
  // The connect history entry of an address (network order) and port.
  static bool LookupHistory(uint32_t address, uint16_t port, uint32_t* kind, uint32_t* time);
};

// A free slot, cleared, in state 1 and pinned until its maker queues it; 0 when
// the glue is not started or all 65,535 slots are in use.
uint32_t NewConn();
