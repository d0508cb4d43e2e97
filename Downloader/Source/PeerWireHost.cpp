/*
 * Fills the wire settings from a session's configuration and gives PeerWireHost its default clock
 * and socket calls, which pass straight on to the core clock and the glue. No state is kept here.
 */
#include "PeerWireHost.h"

#include "Corvane/Sys/Time.h"
#include "Glue/ConnectionLayer.h"
#include "SessionConfig.h"

PeerWireSettings PeerWireSettings::FromConfig(const SessionConfig& config) {
  PeerWireSettings s;
  s.keepAliveInterval = config.keepAliveInterval;
  s.idleTimeout = config.idleTimeout;
  s.noPieceTimeout = config.noPieceTimeout;
  s.maxMessageLength = config.maxSliceSize;
  s.maxConnectionsPerPeerId = config.maxConnectionsPerPeerId;
  s.ratePeriod = config.ratePeriod;
  s.rateFudge = config.rateFudge;
  return s;
}

uint32_t PeerWireHost::NowSeconds() const { return static_cast<uint32_t>(Corvane::Time::GetSeconds()); }

bool PeerWireHost::ConnectionAddresses(uint32_t netConn, NetAddressPair* out) {
  return ConnectionAddress(netConn, out);
}

// The leading :: is needed: inside the member the bare name would find the member itself and
// recurse without end.
bool PeerWireHost::IsConnectionClosed(uint32_t netConn) { return ::IsConnectionClosed(netConn); }

void PeerWireHost::Send(uint32_t netConn, const void* data, uint32_t length) { NetConn::Send(netConn, data, length); }

uint64_t PeerWireHost::QueuedBytes(uint32_t netConn) { return NetConn::GetQueuedBytes(netConn); }

void PeerWireHost::RequestClose(uint32_t netConn) { ::RequestClose(netConn); }
