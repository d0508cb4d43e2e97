#pragma once
// Outgoing connects with a connect time-out of their own. The glue's time-out
// is one process-wide setting that a connect reads when it is queued: peer
// connects (12.5 s) and tracker requests (none) set it around their connects
// from different threads. Setting it, connecting and putting it back run
// under one lock, so no connect takes another's time-out.

#include <cstdint>

#include "Glue/Conn-test.h"

// Leaves the time-out as it stands for the connect.
constexpr uint32_t kKeepConnectTimeout = 0xFFFFFFFF;

// timeoutMs: milliseconds, 0 none. immediate: the connect begins at once
// instead of waiting its turn (NetConn::AddImmediateConnects); its events may
// then come on the calling thread before this returns. Answers NetConn::Connect's
// handle.
uint32_t ConnectWithTimeout(const Corvane::SocketAddress& remote, uint32_t timeoutMs, bool immediate,
                            NetConnCallback callback, void* context, const void* data, uint32_t length);
