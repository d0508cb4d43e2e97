#pragma once
// IPv4 TCP sockets: creation with chosen buffer sizes, listening, connecting,
// accepting, blocking mode, closing, waiting on many sockets, and host
// lookup. Failures give a false result plus a code in the calling thread's
// network error word (Net::GetError); the thread's last socket error holds
// the cause in the Winsock numbering the callers test (10035 would-block,
// 10061 refused, ...). Sends never raise SIGPIPE.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace Corvane {

// A socket is a descriptor in 32 bits; -1 means none.
using SocketHandle = int32_t;
constexpr SocketHandle kInvalidSocket = -1;

// The system's IPv4 socket address, 16 bytes: family (2 = IPv4), port and
// address in network byte order, 8 zero bytes.
struct SocketAddress {
  uint16_t family = 0;
  uint16_t port = 0;     // network byte order
  uint32_t address = 0;  // network byte order
  uint8_t zero[8] = {};
};
static_assert(sizeof(SocketAddress) == 16, "SocketAddress is 16 bytes");

// Network error words.
enum NetError : int32_t {
  kNetErrorCreate = 8000,
  kNetErrorNonBlocking = 8001,
  kNetErrorBlocking = 8002,
  kNetErrorReuseAddress = 8005,
  kNetErrorBind = 8007,
  kNetErrorListen = 8008,
  kNetErrorConnect = 8009,
  kNetErrorStartup = 8010,
};

// Operation codes for translating the would-block condition, and the codes
// they translate to.
constexpr int32_t kSocketOpConnect = 7000;
constexpr int32_t kSocketOpSend = 7001;
constexpr int32_t kSocketOpReceive = 7002;
constexpr int32_t kSocketInProgress = 9000;
constexpr int32_t kSocketTryAgain = 9001;

// Winsock error numbers the callers compare against.
constexpr int32_t kWsaInterrupted = 10004;
constexpr int32_t kWsaAccessDenied = 10013;
constexpr int32_t kWsaFault = 10014;
constexpr int32_t kWsaInvalidArgument = 10022;
constexpr int32_t kWsaTooManyFiles = 10024;
constexpr int32_t kWsaWouldBlock = 10035;
constexpr int32_t kWsaAlready = 10037;
constexpr int32_t kWsaNotSocket = 10038;
constexpr int32_t kWsaMessageSize = 10040;
constexpr int32_t kWsaProtocolNotSupported = 10043;
constexpr int32_t kWsaOperationNotSupported = 10045;
constexpr int32_t kWsaFamilyNotSupported = 10047;
constexpr int32_t kWsaAddressInUse = 10048;
constexpr int32_t kWsaAddressNotAvailable = 10049;
constexpr int32_t kWsaNetworkDown = 10050;
constexpr int32_t kWsaNetworkUnreachable = 10051;
constexpr int32_t kWsaConnectionAborted = 10053;
constexpr int32_t kWsaConnectionReset = 10054;
constexpr int32_t kWsaNoBuffers = 10055;
constexpr int32_t kWsaIsConnected = 10056;
constexpr int32_t kWsaNotConnected = 10057;
constexpr int32_t kWsaShutdown = 10058;
constexpr int32_t kWsaTimedOut = 10060;
constexpr int32_t kWsaConnectionRefused = 10061;
constexpr int32_t kWsaHostDown = 10064;
constexpr int32_t kWsaHostUnreachable = 10065;

// Poll flags per socket.
constexpr uint32_t kPollReadable = 1;
constexpr uint32_t kPollWritable = 2;
constexpr uint32_t kPollError = 4;

// At most this many sockets are waited on per list.
constexpr int kSocketWaitLimit = 64;

namespace Net {

// The socket library needs no start on this platform; both always succeed.
bool Startup();
bool Shutdown();

// The calling thread's network error word (nothing resets it on success).
void SetError(int32_t code);
int32_t GetError();

// Resolves a host name (null: this computer's name) to IPv4 addresses,
// sorted by address and then shuffled. records receive the address only
// (family and port stay 0); count is the room on entry and the number
// written on return. False when nothing resolves.
bool GetHostAddresses(const char* hostName, SocketAddress* records, int* count);
// The first address of GetHostAddresses into out's address field.
bool GetHostAddress(const char* hostName, SocketAddress* out);

// Sorts ascending in dotted order, then shuffles with a generator of its own
// seeded with seed (five draws discarded first).
void SortAndShuffle(SocketAddress* records, int count, uint32_t seed);

// The name resolver: fills addresses (network byte order) for a name; true
// when any was found. Tests replace it; an empty function restores the
// system resolver.
using Resolver = std::function<bool(const std::string& name, std::vector<uint32_t>& addresses)>;
void SetResolver(Resolver resolver);

// Names in the reserved "invalid" domain ("invalid" itself and every name
// ending in ".invalid", in any case, with or without the final dot) name no
// host: the system resolver answers them as unknown without asking a name
// server, so settings that stand in for real hosts with such names send
// nothing off the machine.
bool IsReservedInvalidName(std::string_view name);

}  // namespace Net

namespace Socket {

// A TCP stream socket. Buffer sizes: -1 keeps the system's, 0 means 16384,
// else the size in bytes. False with 8000 when no socket can be made.
bool Create(SocketHandle* out, int32_t receiveBuffer, int32_t sendBuffer);

// A non-blocking listening socket on port (0: any free port). bindAddress is
// an IPv4 address in host byte order; the default is every local address.
bool Listen(uint16_t port, SocketHandle* out, bool reuseAddress, int backlog, int32_t receiveBuffer, int32_t sendBuffer,
            uint32_t bindAddress = 0);

// Connects to address (its port and address fields; the family is set here).
// True when connected at once. A non-blocking connect still in progress gives
// false and leaves the socket open in *out; any other failure closes it and
// sets 8009.
bool Connect(SocketAddress* address, SocketHandle* out, int32_t receiveBuffer, int32_t sendBuffer, bool blocking);

bool Accept(SocketHandle listening, SocketHandle* out, SocketAddress* peer);
bool SetNonBlocking(SocketHandle socket);  // 8001 on failure
bool SetBlocking(SocketHandle socket);     // 8002 on failure

// Closes *socket (nothing when it holds -1) and stores -1; abortive resets the
// connection instead of closing it gracefully. The thread's last socket error
// is kept as it was.
bool Close(SocketHandle* socket, bool abortive);

// Waits until a socket of readList is readable or one of writeList writable
// (lists ended by -1, or null). Time-outs are in microseconds; below 0 waits
// without limit. Each list is rewritten with its ready sockets only. With
// both lists empty it sleeps for the time-out and returns false.
bool Select(SocketHandle* readList, SocketHandle* writeList, int64_t timeoutMicroseconds);

// Waits on up to 64 sockets for readable, writable and error at once;
// flags[i] gets the kPoll* sum for sockets[i]; *count becomes the number of
// sockets with any flag. With *count <= 0 it sleeps and returns false.
bool Poll(const SocketHandle* sockets, int* count, uint32_t* flags, int64_t timeoutMicroseconds);
int PollFlagsToStatus(SocketHandle socket, uint32_t flags);  // -1 error, 1 writable, else 0

// Sends and receives without raising SIGPIPE: bytes moved, or -1 with the
// thread's last socket error set. Receive gives 0 when the peer closed.
int64_t Send(SocketHandle socket, const void* data, size_t length);
int64_t Receive(SocketHandle socket, void* buffer, size_t length);

// The socket's pending error (a finished non-blocking connect), 0 for none.
int32_t GetPendingError(SocketHandle socket);
// The local port the socket is bound to (host byte order), 0 when unknown.
uint16_t GetLocalPort(SocketHandle socket);

// The thread's last socket error, translated for an operation: would-block
// becomes 9000 for connecting and 9001 for sending and receiving.
int32_t TranslateLastError(int32_t operation);
int32_t TranslateError(int32_t error, int32_t operation);
void SetLastError(int32_t error);
int32_t GetLastError();
// The Winsock number for a system errno value.
int32_t ErrorFromErrno(int error);

}  // namespace Socket

}  // namespace Corvane
