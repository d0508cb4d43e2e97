#pragma once
// A snapshot of one peer connection: what the connection dump, the
// closed-connection history and the status display show of it.

#include <array>
#include <cstdint>
#include <string>

struct ConnectionInfo {
  std::string address;
  std::array<uint8_t, 20> peerId{};
  bool locallyInitiated = false;
  bool peerChokesUs = false;
  bool weChokePeer = false;
  bool weAreInterested = false;
  bool peerIsInterested = false;
  bool reservedFlag = false;  // always false
  int64_t bytesUploaded = 0;
  double uploadRate = 0;  // bytes per second
  int64_t bytesDownloaded = 0;
  double downloadRate = 0;
  double completion = 0;  // fraction of all pieces the peer has
  uint32_t secondsConnected = 0;
  uint32_t startTime = 0;  // seconds
  uint32_t queuedUploadRequests = 0;
  uint32_t outstandingRequests = 0;
  uint32_t badPieces = 0;
  uint32_t localPeer = 0;  // 0 or 1
  int64_t queuedSendBytes = 0;
  // Set on the copies the closed-connection history keeps.
  bool closed = false;
  // A second text: the HTTP direct entry's current server.
  std::string detail;
};
