#pragma once
// Thin wrappers over the connection glue that the rest of the downloader calls.

#include <cstdint>
#include <string>

#include "Corvane/Sys/Socket.h"
#include "Glue/Conn-test.h"

// Starts the glue and switches its callbacks on.
bool StartNetwork();
// Socket buffer sizes for new sockets: the first is the receive buffer, the
// second the send buffer.
void SetSocketBufferSizes(int32_t first, int32_t second);
void SetNetworkCallbacks(bool on);
bool NetworkCallbacksOn();

// The IPv4 address word of a socket address (network order as stored); the
// port in host order when asked for.
uint32_t AddressOf(const Corvane::SocketAddress& address, uint16_t* port = nullptr);
// The first IPv4 address of a host (null: this computer), network order; 0 when
// it cannot be found.
uint32_t HostAddress(const char* host);
// The address pair of a connection whose socket is open.
bool ConnectionAddress(uint32_t handle, NetAddressPair* out);
// "a.b.c.d:port".
std::string AddressText(const Corvane::SocketAddress& address);
// address in network order, port in host order.
Corvane::SocketAddress MakeSocketAddress(uint32_t address, uint16_t port);

uint32_t ConnectTo(uint32_t address, uint16_t port, NetConnCallback callback, void* context, const void* data,
                   uint32_t length);
// True when the record is gone or has no socket.
bool IsConnectionClosed(uint32_t handle);
// Asks for the connection to be closed at the worker's next sweep.
void RequestClose(uint32_t handle);
void SendOn(uint32_t handle, const void* data, uint32_t length);
// option: the reuse-address flag.
bool StartListening(uint16_t port, NetConnCallback callback, void* context, bool option);
bool SetListening(uint16_t port, bool listen, bool option);
