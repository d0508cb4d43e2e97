/*
 * Queues one connect with the process-wide connect time-out changed around it, then puts the old
 * value back before another caller can get the lock.
 */
#include "Glue/TimedConnect.h"

#include "Corvane/Sys/Mutex.h"

namespace {

Corvane::Mutex& ConnectTimeoutLock() {
  static Corvane::Mutex lock;
  return lock;
}

}  // namespace

uint32_t ConnectWithTimeout(const Corvane::SocketAddress& remote, uint32_t timeoutMs, bool immediate,
                            NetConnCallback callback, void* context, const void* data, uint32_t length) {
  Corvane::ScopedLock hold(ConnectTimeoutLock());
  const uint32_t previous = NetConn::GetConnectTimeout();
  if (timeoutMs != kKeepConnectTimeout) NetConn::SetConnectTimeout(timeoutMs);
  // Raised only around this one connect and taken back right after, so later connects wait their
  // turn again.
  if (immediate) NetConn::AddImmediateConnects(1);
  const uint32_t handle = NetConn::Connect(remote, callback, context, data, length);
  if (immediate) NetConn::AddImmediateConnects(-1);
  NetConn::SetConnectTimeout(previous);
  return handle;
}
