#pragma once
// A Connecter without sockets: its connections are made by calling the glue
// callback with made-up handles, as the glue would, and what they send is
// recorded and cut into messages. Everything behind it is real. No gtest
// here: the peer side's fuzz target uses it too.

#include <arpa/inet.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Connecter.h"
#include "Glue/ConnectionLayer.h"
#include "PeerConnection.h"

namespace PeerSetTest {

// One message this side sent: its id and payload words (the bitfield's
// bytes in `bytes`); id -1 is the handshake, -2 a keep-alive.
struct Sent {
  int32_t id = 0;
  std::vector<uint32_t> words;
  std::string bytes;
};

inline std::string Describe(const Sent& s) {
  static const char* names[] = {"choke",    "unchoke", "interested", "not interested", "have",
                                "bitfield", "request", "piece",      "cancel"};
  if (s.id == -1) return "handshake";
  if (s.id == -2) return "keepalive";
  std::string text = s.id >= 0 && s.id <= 8 ? names[s.id] : "unknown";
  for (uint32_t w : s.words) text += " " + std::to_string(w);
  return text;
}

class SocketlessConnecter : public Connecter {
 public:
  using Connecter::Connecter;
  ~SocketlessConnecter() override { Retire(); }

  // A connection from (or, locally initiated, to) a.b.c.d:port, made through
  // the glue callback as the worker would. Answers the handle.
  uint32_t Accept(uint32_t hostOrderAddress, uint16_t port, bool locallyInitiated = false) {
    const uint32_t handle = nextHandle_++;
    NetAddressPair pair{};
    pair.remote = MakeSocketAddress(htonl(hostOrderAddress), port);
    pair.local = MakeSocketAddress(htonl(0x7F000001), locallyInitiated ? 40000 : ListenPort());
    {
      std::lock_guard<std::mutex> hold(lock_);
      peers_[handle].pair = pair;
    }
    GlueCallback(handle, &pair, kNetConnConnected, this, nullptr, nullptr);
    return handle;
  }
  // Bytes from the peer; answers what the connection took.
  uint32_t Feed(uint32_t handle, const std::string& bytes) {
    uint32_t length = static_cast<uint32_t>(bytes.size());
    NetAddressPair pair = PairOf(handle);
    GlueCallback(handle, &pair, kNetConnData, this, reinterpret_cast<const uint8_t*>(bytes.data()), &length);
    return length;
  }
  void PeerCloses(uint32_t handle) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      peers_[handle].socketClosed = true;
    }
    NetAddressPair pair = PairOf(handle);
    GlueCallback(handle, &pair, kNetConnClosed, this, nullptr, nullptr);
  }

  // The messages sent on the connection since the last call.
  std::vector<Sent> TakeSent(uint32_t handle) {
    std::lock_guard<std::mutex> hold(lock_);
    Peer& p = peers_[handle];
    std::vector<Sent> out;
    for (;;) {
      std::string& b = p.sent;
      if (!p.handshakeSeen) {
        if (b.size() < PeerWire::kHandshakeLength) break;
        out.push_back({-1, {}, b.substr(0, PeerWire::kHandshakeLength)});
        b.erase(0, PeerWire::kHandshakeLength);
        p.handshakeSeen = true;
        continue;
      }
      if (b.size() < 4) break;
      const uint32_t length = PeerWire::GetUint32(reinterpret_cast<const uint8_t*>(b.data()));
      if (b.size() < 4 + static_cast<size_t>(length)) break;
      Sent s;
      if (length == 0) {
        s.id = -2;
      } else {
        s.id = static_cast<uint8_t>(b[4]);
        const std::string payload = b.substr(5, length - 1);
        if (s.id == PeerWire::kBitfield || s.id == PeerWire::kPiece) {
          s.bytes = payload;
          if (s.id == PeerWire::kPiece && payload.size() >= 8) {
            s.words = {PeerWire::GetUint32(reinterpret_cast<const uint8_t*>(payload.data())),
                       PeerWire::GetUint32(reinterpret_cast<const uint8_t*>(payload.data() + 4))};
            s.bytes = payload.substr(8);
          }
        } else {
          for (size_t at = 0; at + 4 <= payload.size(); at += 4)
            s.words.push_back(PeerWire::GetUint32(reinterpret_cast<const uint8_t*>(payload.data() + at)));
        }
      }
      b.erase(0, 4 + static_cast<size_t>(length));
      out.push_back(std::move(s));
    }
    return out;
  }
  std::vector<std::string> TakeSentText(uint32_t handle) {
    std::vector<std::string> out;
    for (const Sent& s : TakeSent(handle)) out.push_back(Describe(s));
    return out;
  }
  bool CloseRequested(uint32_t handle) {
    std::lock_guard<std::mutex> hold(lock_);
    return peers_[handle].closeRequested;
  }
  void SetQueuedBytes(uint32_t handle, uint64_t bytes) {
    std::lock_guard<std::mutex> hold(lock_);
    peers_[handle].queued = bytes;
  }

  // --- The glue calls of the connections
  bool ConnectionAddresses(uint32_t netConn, NetAddressPair* out) override {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = peers_.find(netConn);
    if (found == peers_.end() || found->second.socketClosed) return false;
    *out = found->second.pair;
    return true;
  }
  bool IsConnectionClosed(uint32_t netConn) override {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = peers_.find(netConn);
    return found == peers_.end() || found->second.socketClosed || found->second.closeRequested;
  }
  void Send(uint32_t netConn, const void* data, uint32_t length) override {
    std::lock_guard<std::mutex> hold(lock_);
    peers_[netConn].sent.append(static_cast<const char*>(data), length);
  }
  uint64_t QueuedBytes(uint32_t netConn) override {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = peers_.find(netConn);
    return found == peers_.end() ? ~0ull : found->second.queued;
  }
  void RequestClose(uint32_t netConn) override {
    std::lock_guard<std::mutex> hold(lock_);
    peers_[netConn].closeRequested = true;
  }

 private:
  struct Peer {
    NetAddressPair pair{};
    std::string sent;
    bool handshakeSeen = false;
    bool closeRequested = false;
    bool socketClosed = false;
    uint64_t queued = 0;
  };
  NetAddressPair PairOf(uint32_t handle) {
    std::lock_guard<std::mutex> hold(lock_);
    return peers_[handle].pair;
  }

  std::mutex lock_;
  std::map<uint32_t, Peer> peers_;
  uint32_t nextHandle_ = 0x10001;
};

}  // namespace PeerSetTest
