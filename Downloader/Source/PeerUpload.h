#pragma once
// The upload side of one peer connection: whether this side chokes the peer,
// whether the peer is interested, the peer's buffered block requests and the
// rate at which this side sends it data. The choker decides choking; the
// blocks come from the piece state through the connection's host.
//
// Used only under the Connecter's lock; no lock of its own.

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>

#include "RateMeasure.h"

class PeerConnection;
class PeerWireHost;

class PeerUpload {
 public:
  // Requests from one peer held at once; one more closes the connection.
  static constexpr size_t kMaxBufferedRequests = 101;

  PeerUpload(PeerConnection& connection, PeerWireHost& host, uint32_t maxSliceLength, double ratePeriod,
             double rateFudge);
  PeerUpload(const PeerUpload&) = delete;
  PeerUpload& operator=(const PeerUpload&) = delete;

  void GotInterested();
  void GotNotInterested();
  void GotRequest(uint32_t index, uint32_t begin, uint32_t length);
  // Whatever its length: a request is known by its index and begin.
  void GotCancel(uint32_t index, uint32_t begin, uint32_t length);
  void Choke();
  void Unchoke();
  // Sends buffered blocks, smallest (index, begin) first, while the glue has
  // taken everything sent before.
  void Flush();

  bool IsChoked() const { return choked_; }
  bool IsInterested() const { return interested_; }
  double GetRate() { return rate_.GetRate(0); }
  size_t BufferedRequests() const { return requests_.size(); }
  bool HasRequests() const { return !requests_.empty(); }

 private:
  PeerConnection& connection_;
  PeerWireHost& host_;
  uint32_t maxSliceLength_;
  bool choked_ = true;
  bool interested_ = false;
  RateMeasure rate_;
  // (index, begin) -> length: one (index, begin) is held at most once.
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> requests_;
};
