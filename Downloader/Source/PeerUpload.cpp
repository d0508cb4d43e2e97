#include "PeerUpload.h"

#include <cstdint>
#include <vector>

#include "PeerConnection.h"
#include "PeerWireHost.h"

PeerUpload::PeerUpload(PeerConnection& connection, PeerWireHost& host, uint32_t maxSliceLength, double ratePeriod,
                       double rateFudge)
    : connection_(connection), host_(host), maxSliceLength_(maxSliceLength), rate_(ratePeriod, rateFudge) {}

void PeerUpload::GotInterested() {
  if (interested_) return;
  interested_ = true;
  host_.InterestChanged(connection_);
}

void PeerUpload::GotNotInterested() {
  if (!interested_) return;
  interested_ = false;
  requests_.clear();
  host_.InterestChanged(connection_);
}

void PeerUpload::GotRequest(uint32_t index, uint32_t begin, uint32_t length) {
  // Unsigned, and never 0: a length of 2^31 or more would be an allocation of
  // gigabytes, and an empty block a piece message peers close on.
  if (!interested_ || length == 0 || length > maxSliceLength_ || requests_.size() >= kMaxBufferedRequests) {
    connection_.Close();
    return;
  }
  if (choked_) return;
  requests_.emplace(std::make_pair(index, begin), length);
  Flush();
}

void PeerUpload::GotCancel(uint32_t index, uint32_t begin, uint32_t) { requests_.erase(std::make_pair(index, begin)); }

void PeerUpload::Choke() {
  if (choked_) return;
  choked_ = true;
  requests_.clear();
  connection_.SendChoke();
}

void PeerUpload::Unchoke() {
  if (!choked_) return;
  choked_ = false;
  connection_.SendUnchoke();
}

void PeerUpload::Flush() {
  while (!requests_.empty() && !connection_.IsClosed() && connection_.IsFlushed()) {
    const auto first = requests_.begin();
    const uint32_t index = first->first.first;
    const uint32_t begin = first->first.second;
    const uint32_t length = first->second;
    requests_.erase(first);
    // No piece reaches 2^31 bytes: such a block cannot be served.
    if (begin > INT32_MAX) continue;
    // Exactly the block: the length was checked against the longest slice.
    std::vector<uint8_t> block(length);
    if (!host_.GetPiece(static_cast<int32_t>(index), static_cast<int32_t>(begin), static_cast<int32_t>(length),
                        block.data()))
      continue;  // dropped without a message
    rate_.Update(static_cast<int32_t>(length));
    connection_.SendPiece(index, begin, block.data(), length);
  }
}
