/*
 * Wraps the byte vectors made by PeerWire's encoders as strings, one complete handshake or message
 * per call, so that a test can join them into a stream, and builds the piece sets that BitfieldMsg
 * sends.
 */
#pragma once
// The bytes a peer sends: handshake and messages built with the peer wire's
// own encoders, and piece sets.

#include <initializer_list>
#include <string>
#include <vector>

#include "Bitfield.h"
#include "PeerConnection.h"
#include "Sha1Digest.h"

namespace PeerSetTest {

// Wire bytes a peer sends.
inline std::string Wire(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }
inline std::string HandshakeFrom(const Sha1Digest& infoHash, const std::string& peerId) {
  return Wire(PeerWire::Handshake(infoHash, peerId));
}
inline std::string Msg(uint8_t id, std::initializer_list<uint32_t> words = {}) {
  return Wire(PeerWire::Message(id, words));
}
inline std::string BitfieldMsg(const Bitfield& have) {
  const std::vector<uint8_t> bytes = have.ToBytes();
  return Wire(PeerWire::Message(PeerWire::kBitfield, bytes.data(), static_cast<uint32_t>(bytes.size())));
}
// The payload is two 4-byte words, index at offset 0 and begin at offset 4, and then the block
// from offset 8. A 16-byte block thus gives a 24-byte payload, and an empty block still gives the
// 8 bytes.
inline std::string PieceMsg(uint32_t index, uint32_t begin, const std::string& block) {
  std::vector<uint8_t> payload(8 + block.size());
  PeerWire::PutUint32(payload.data(), index);
  PeerWire::PutUint32(payload.data() + 4, begin);
  std::copy(block.begin(), block.end(), payload.begin() + 8);
  return Wire(PeerWire::Message(PeerWire::kPiece, payload.data(), static_cast<uint32_t>(payload.size())));
}
inline Bitfield AllOf(int32_t count) {
  Bitfield b(count);
  for (int32_t i = 0; i < count; ++i) b.Set(i, true);
  return b;
}
// The count sets the size of the field, not the number of pieces in it: Only(12, {8}) is a field
// of twelve with one piece set.
inline Bitfield Only(int32_t count, std::initializer_list<int32_t> pieces) {
  Bitfield b(count);
  for (int32_t p : pieces) b.Set(p, true);
  return b;
}

}  // namespace PeerSetTest
