#pragma once
// Socket operations of the local message channel: length-prefixed blocks,
// receives that wait for data, and the connect loop with its time-out. Every
// wait watches the owning channel's stop flag, so stopping one channel never
// disturbs another.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "Corvane/Sys/Socket.h"

namespace Corvane::ChannelSocket {

using StopFlag = std::atomic<bool>;

// Sends all bytes: waits (steps, watching stop) until writable, then sends,
// repeating a send that would block at most 3 times once part of the bytes
// went out. With a time-out (0 or more) the whole send must end within it.
// length, or -1; *sent receives the bytes that did go out. waiting, when
// given, counts this send while it waits for the peer to make room.
int64_t SendAll(SocketHandle socket, const void* data, size_t length, const StopFlag* stop, size_t* sent,
                int64_t timeoutMicroseconds = -1, std::atomic<uint32_t>* waiting = nullptr);
// The 32-bit little-endian length, then the data.
int64_t SendBlock(SocketHandle socket, const void* data, uint32_t length, const StopFlag* stop, size_t* sent = nullptr);

// Receives a length-prefixed block of at most capacity bytes: its length,
// or -1 (also when the announced length exceeds capacity).
int64_t ReceiveBlock(SocketHandle socket, void* buffer, uint32_t capacity, int32_t mode, const StopFlag* stop);
// The same, all of it within the time-out however the peer spaces its bytes
// (a handshake, which a peer must not drag out).
int64_t ReceiveBlockWithin(SocketHandle socket, void* buffer, uint32_t capacity, int64_t timeoutMicroseconds,
                           const StopFlag* stop);
// Receives exactly length bytes; mode 1 waits for data (ReceiveWithWait),
// mode 0 calls the system receive directly. -1 on failure, a closed
// connection or stop.
int64_t ReceiveAll(void* buffer, SocketHandle socket, size_t length, int32_t mode, const StopFlag* stop);
int64_t ReceiveWithWait(SocketHandle socket, void* buffer, size_t length, int retries, const StopFlag* stop);

// Connects to host:port (mode 0 blocking, else non-blocking), trying again
// every 500 ms until timeoutMicroseconds have passed. The socket, or -1.
SocketHandle Connect(int32_t mode, const char* host, uint16_t port, int64_t timeoutMicroseconds, const StopFlag* stop);
// Listens on 127.0.0.1 only (port 0: any free port), backlog 10.
SocketHandle Listen(uint16_t port);
// Accepts; peerName (50 bytes) receives the peer's dotted address.
SocketHandle Accept(SocketHandle listening, char* peerName);
// True when the socket became readable (or closed, or failed) within 500 ms;
// false at once when stop is set.
bool WaitReadable(SocketHandle socket, const StopFlag* stop = nullptr);

}  // namespace Corvane::ChannelSocket
