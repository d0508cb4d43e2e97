/*
 * Gives callers plain functions over the connection glue, working on handles and addresses.
 * Functions that need a record acquire it by handle and release it before they return, so no
 * record pointer reaches the caller. Settings go directly to the one NetConnGlue instance, while
 * connects, sends and listens are passed on to NetConn. StartNetwork switches the callbacks on
 * only after the start succeeded.
 */
#include "Glue/ConnectionLayer.h"

#include <arpa/inet.h>

#include <cstdio>

#include "Glue/ConnGlue.h"

bool StartNetwork() {
  if (!NetConn::Start()) return false;
  SetNetworkCallbacks(true);
  return true;
}

void SetSocketBufferSizes(int32_t first, int32_t second) {
  NetConnGlue& g = NetConnGlue::Instance();
  g.receiveBufferSize.store(first);
  g.sendBufferSize.store(second);
}

void SetNetworkCallbacks(bool on) { NetConnGlue::Instance().callbacksOn.store(on); }

bool NetworkCallbacksOn() { return NetConnGlue::Instance().callbacksOn.load(); }

uint32_t AddressOf(const Corvane::SocketAddress& address, uint16_t* port) {
  if (port) *port = ntohs(address.port);
  return address.address;
}

uint32_t HostAddress(const char* host) {
  Corvane::SocketAddress found{};
  if (!Corvane::Net::GetHostAddress(host, &found)) return 0;
  return found.address;
}

// False for a null out, an unknown handle or a record without a socket, and *out is then
// untouched. dataLock covers both the socket test and the copy.
bool ConnectionAddress(uint32_t handle, NetAddressPair* out) {
  if (!out) return false;
  NetConn* record = NetConn::Acquire(handle);
  if (!record) return false;
  bool copied = false;
  {
    NetConnGlue& g = NetConnGlue::Instance();
    Corvane::ScopedLock data(g.dataLock);
    if (record->socket.load() != Corvane::kInvalidSocket) {
      // A connect still under way has its local half already; it is read
      // only when the connect completes.
      if (record->addresses.local.address == 0) g.ReadAddressesLocked(record);
      *out = record->addresses;
      copied = true;
    }
  }
  NetConn::Release(record);
  return copied;
}

std::string AddressText(const Corvane::SocketAddress& address) {
  char dotted[INET_ADDRSTRLEN] = {};
  in_addr in{};
  in.s_addr = address.address;
  inet_ntop(AF_INET, &in, dotted, sizeof dotted);
  // The longest text fits: 15 characters of address, a colon, 5 digits and the end zero make 22 of
  // 24.
  char text[INET_ADDRSTRLEN + 8];
  std::snprintf(text, sizeof text, "%s:%u", dotted, static_cast<unsigned>(ntohs(address.port)));
  return text;
}

Corvane::SocketAddress MakeSocketAddress(uint32_t address, uint16_t port) {
  Corvane::SocketAddress a{};
  a.family = AF_INET;
  a.port = htons(port);
  a.address = address;
  return a;
}

uint32_t ConnectTo(uint32_t address, uint16_t port, NetConnCallback callback, void* context, const void* data,
                   uint32_t length) {
  return NetConn::Connect(MakeSocketAddress(address, port), callback, context, data, length);
}

bool IsConnectionClosed(uint32_t handle) {
  NetConn* record = NetConn::Acquire(handle);
  if (!record) return true;
  // A connect still waiting in the queue has no socket yet and so also counts as closed.
  const bool closed = record->socket.load() == Corvane::kInvalidSocket;
  NetConn::Release(record);
  return closed;
}

// Only sets a flag. The worker's Sweep acts on it, so events can still arrive after this returns,
// and the close report comes from the worker thread.
void RequestClose(uint32_t handle) {
  NetConn* record = NetConn::Acquire(handle);
  if (!record) return;
  record->closeRequested.store(1);
  NetConn::Release(record);
}

void SendOn(uint32_t handle, const void* data, uint32_t length) { NetConn::Send(handle, data, length); }

bool StartListening(uint16_t port, NetConnCallback callback, void* context, bool option) {
  return NetConn::Listen(port, callback, context, true, option);
}

bool SetListening(uint16_t port, bool listen, bool option) {
  return NetConn::Listen(port, nullptr, nullptr, listen, option);
}
