#pragma once
// The local message channel: small fixed-format messages between two
// processes of this machine over TCP. Each message is a 52-byte header
// (little-endian on the wire) and an optional payload; a message may ask for
// a reply, which is matched to its request through the sequence number.
// One reader thread per connection hands every message that is not a reply
// to the request handler.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Corvane/Sys/Event.h"
#include "Corvane/Sys/Mutex.h"
#include "Corvane/Sys/Socket.h"

namespace Corvane {

struct CommMessageHeader;
struct ThreadRecord;

namespace CommChannel {

constexpr size_t kHeaderSize = 52;
// The largest payload accepted from a peer; the channel carries short
// texts, so anything bigger is a broken or hostile peer.
constexpr uint32_t kMaxPayload = 1u << 20;

constexpr uint8_t kFlagExpectsReply = 0x01;
constexpr uint8_t kFlagIsReply = 0x02;

constexpr uint16_t kCodeConnectRequest = 0x7000;

// Last-error codes of a channel.
enum Error : int32_t {
  kErrorNone = 0,
  kErrorNoReply = 1,
  kErrorReceive = 2,
  kErrorSend = 3,
  kErrorNoMemory = 4,
  kErrorNoConnection = 5,
  kErrorNoPendingEntry = 6,
  kErrorConnect = 7,
  kErrorNoHandler = 8,
  kErrorNoHost = 9,
};

constexpr uint32_t kUnlimitedAccepts = 0xEFFFFFFFu;
// What a server takes from its peers at most (each settable): connections
// (handshakes under way included), payload bytes received and not yet
// handled over all connections, the time a peer has for its connection
// request, and the time a message has to leave. A peer that passes a bound
// loses its own connection; the others go on.
constexpr uint32_t kDefaultConnectionLimit = 64;
constexpr uint64_t kDefaultBufferedBytesLimit = 64u << 20;
constexpr uint32_t kDefaultHandshakeTimeoutMs = 5000;
constexpr uint32_t kDefaultSendTimeoutMs = 10000;
constexpr int kPendingTableSize = 100;

// A request handler's result 2 installs header->nextHandler for the rest of
// the connection; other results are ignored.
constexpr int32_t kHandlerReplace = 2;

using RequestHandler = int32_t (*)(CommMessageHeader* header, void* userData);
using ReplyCallback = void (*)(CommMessageHeader* reply, void* userData);

}  // namespace CommChannel

// The header in memory. Serialise/Parse turn it into the 52 wire bytes field
// by field; the payload pointer never travels (the wire carries 0 there).
struct CommMessageHeader {
  uint8_t byteOrder = 0;  // 0: little-endian sender
  uint8_t flags = 0;      // CommChannel::kFlag*
  uint16_t reserved0 = 0;
  uint16_t code = 0;
  uint16_t reserved1 = 0;
  uint32_t param1 = 0;
  uint32_t param2 = 0;
  uint32_t param3 = 0;  // offset 16; the channel itself leaves it alone
  uint8_t reserved2[16] = {};
  int32_t sequence = 0;
  uint32_t reserved3 = 0;
  uint32_t payloadLength = 0;
  const void* payload = nullptr;  // in memory only
  // In memory only: the handler a request handler installs by returning 2.
  CommChannel::RequestHandler nextHandler = nullptr;
  // In memory only: the connection a received message came in on (what a
  // server passes to Send to answer it).
  int32_t connection = -1;
};

namespace CommChannel {

void Serialise(const CommMessageHeader& header, uint8_t out[kHeaderSize]);
// length is the block length received (at most 52; missing bytes read 0).
void Parse(const uint8_t* in, size_t length, CommMessageHeader* header);

// A payload handed to a waiting sender with its reply belongs to it: free it
// with this (payload becomes null).
void FreePayload(CommMessageHeader* header);

struct CommConnection {
  SocketHandle socket = kInvalidSocket;
  char peerName[50] = {};
  RequestHandler handler = nullptr;
};

using AcceptFilter = int32_t (*)(CommConnection* connection, void* userData);

class CCommChannel {
 public:
  explicit CCommChannel(bool client);
  virtual ~CCommChannel();
  CCommChannel(const CCommChannel&) = delete;
  CCommChannel& operator=(const CCommChannel&) = delete;

  // Set before connecting or serving.
  RequestHandler requestHandler = nullptr;
  void* userData = nullptr;

  // Client: connects to host:port, exchanges the connection request and
  // starts the reader thread. 0, or -1 with LastError() set. outReader, when
  // given, receives a reference to the reader's record (Thread::Release it).
  int Connect(uint16_t port, const char* hostName, ThreadRecord** outReader = nullptr);

  // Server: listens on 127.0.0.1 (port 0 picks a free one, see Port()) and
  // starts the accept thread. Each accepted connection's request is read on
  // a thread of its own (which then reads its messages), so a slow peer
  // never holds up the next one. 0, or -1 with LastError() set.
  int Serve(uint16_t port, uint32_t maxAccepts = kUnlimitedAccepts, AcceptFilter filter = nullptr);

  // Sends a message (header plus the payload it points to). With a reply
  // buffer, waits until the reply has been copied into it (0) or until it
  // cannot come (-1, error 1). With only a callback, returns at once and the
  // callback runs on the reader thread when the reply arrives. connection -1
  // means the client socket.
  int Send(CommMessageHeader* header, ReplyCallback callback, CommMessageHeader* replyBuffer,
           SocketHandle connection = kInvalidSocket);

  // Clears the header; for a reply, copies the request's sequence number and
  // marks it a reply when the request expected one.
  static void InitMessage(CommMessageHeader* header, const CommMessageHeader* request);

  bool IsConnected(SocketHandle connection = kInvalidSocket);
  // Stops the threads and waits for them; later Sends fail.
  void StopThreads();
  void Destroy();

  int32_t LastError() const { return lastError_.load(); }
  uint16_t Port() const { return port_; }
  bool IsClient() const { return client_; }
  uint32_t ListenRestarts() const { return listenRestarts_.load(); }
  std::vector<CommConnection> Connections();

  // Tuning, mostly for tests: how long a pending reply is waited for (10000
  // ms), the connect time-out (5 s), and whether a waiting Send wakes when
  // its reply arrives (true) or only looks every 500 ms.
  void SetPendingLifetime(uint32_t milliseconds) { pendingLifetime_ = milliseconds; }
  void SetConnectTimeout(int64_t microseconds) { connectTimeout_ = microseconds; }
  void SetEventDrivenWait(bool eventDriven) { eventDrivenWait_ = eventDriven; }
  // The bounds above; set before serving.
  void SetConnectionLimit(uint32_t connections) { connectionLimit_ = connections; }
  void SetBufferedBytesLimit(uint64_t bytes) { bufferedBytesLimit_ = bytes; }
  void SetHandshakeTimeout(uint32_t milliseconds) { handshakeTimeoutMs_ = milliseconds; }
  void SetSendTimeout(uint32_t milliseconds) { sendTimeoutMs_ = milliseconds; }
  // Sends now waiting for their peer to make room (for tests).
  uint32_t SendsWaiting() const { return sendsWaiting_.load(); }

  struct Worker;
  struct Pending;
  struct SendState;

 private:
  enum class PendingState : uint8_t { Free, Waiting, Replied, Lost, Stale };

  void SetError(int32_t code) { lastError_.store(code); }
  void ReaderLoop(SocketHandle socket, const std::string& peerName);
  void AcceptLoop(SocketHandle listening);
  void HandshakeAndRead(SocketHandle socket, const std::string& peerName);
  bool ReceiveRequest(SocketHandle socket, const std::string& peerName, CommMessageHeader* request);
  std::shared_ptr<SendState> SendStateFor(SocketHandle socket);
  void NoteReceiveFailure(SocketHandle socket);
  bool StartReader(SocketHandle socket, const char* peerName, ThreadRecord** outRecord = nullptr);
  bool StartThread(void (*body)(CCommChannel*, SocketHandle, const std::string&), SocketHandle socket,
                   const std::string& peerName, ThreadRecord** outRecord = nullptr);
  void ReapFinishedThreadsLocked();
  void RegisterConnection(SocketHandle socket, const std::string& peerName);
  void DropConnection(SocketHandle socket);
  void SweepPendingLocked(uint32_t now);
  int AllocatePendingLocked(uint32_t now);
  bool CompleteReply(SocketHandle socket, CommMessageHeader* header, uint8_t* payload);
  RequestHandler HandlerFor(SocketHandle socket);
  void SetHandlerFor(SocketHandle socket, RequestHandler handler);
  int WaitForReply(int slot, uint64_t ticket);
  bool Stopping() const { return stop_.load(); }

  static void ReaderEntry(CCommChannel* self, SocketHandle socket, const std::string& peer);
  static void AcceptEntry(CCommChannel* self, SocketHandle socket, const std::string& peer);
  static void HandshakeEntry(CCommChannel* self, SocketHandle socket, const std::string& peer);

  std::vector<std::unique_ptr<Worker>> threads_;
  const bool client_;
  std::atomic<uint32_t> pendingLifetime_{10000};
  std::vector<CommConnection> connections_;
  std::unique_ptr<Pending[]> pending_;
  int freeHint_ = 0;
  int pendingCount_ = 0;
  int32_t sequence_ = kPendingTableSize + 1;
  uint64_t nextTicket_ = 1;
  int runningCount_ = 0;
  std::atomic<int32_t> lastError_{0};
  Mutex lock_;
  std::atomic<bool> stop_{false};
  int32_t socketMode_ = 1;
  std::atomic<int64_t> connectTimeout_{5000000};
  std::atomic<bool> eventDrivenWait_{true};
  std::atomic<uint32_t> sendTimeoutMs_{kDefaultSendTimeoutMs};
  std::atomic<uint32_t> sendsWaiting_{0};
  std::map<SocketHandle, std::shared_ptr<SendState>> sendStates_;  // lock_
  uint16_t port_ = 0;
  SocketHandle clientSocket_ = kInvalidSocket;
  std::string hostName_;
  // Server only.
  std::atomic<uint32_t> listenRestarts_{0};
  uint32_t remainingAccepts_ = kUnlimitedAccepts;
  AcceptFilter acceptFilter_ = nullptr;
  std::atomic<uint32_t> connectionLimit_{kDefaultConnectionLimit};
  std::atomic<uint64_t> bufferedBytesLimit_{kDefaultBufferedBytesLimit};
  std::atomic<uint64_t> bufferedBytes_{0};
  std::atomic<uint32_t> handshakeTimeoutMs_{kDefaultHandshakeTimeoutMs};
  uint32_t handshaking_ = 0;              // lock_: accepted, request not yet answered
  uint32_t reserved_ = 0;                 // lock_: of the remaining accepts, those handshakes may still take
  Event acceptWake_;                      // a handshake ended
  std::atomic<bool> acceptEnded_{false};  // the accept thread closed its listening socket
  SocketHandle listenSocket_ = kInvalidSocket;
  bool destroyed_ = false;
};

// The installer's side of hidden processing: a client channel.
class CClientChannel : public CCommChannel {
 public:
  CClientChannel() : CCommChannel(true) {}
  ~CClientChannel() override = default;
};

}  // namespace CommChannel
}  // namespace Corvane
