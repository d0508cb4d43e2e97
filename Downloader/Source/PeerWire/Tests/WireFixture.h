#pragma once
// The fixture of the peer wire's socket tests: the glue started over an
// empty TCP table, the downloader log in a temporary folder, a harness
// listening on 127.0.0.1, and a blocking socket that plays the far peer.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "Glue/ConnectionLayer.h"
#include "PeerWire/Tests/WireHarness.h"
#include "TestSupport/TempDir.h"
#include "Tests/LogFixture.h"
#include "Win32/winutilities.h"

namespace WireTest {

// The far end of one connection, as a plain blocking socket.
class RawPeer {
 public:
  ~RawPeer() { Close(); }
  bool Connect(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return false;
    sockaddr_in local{};
    socklen_t size = sizeof local;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size);
    localPort_ = ntohs(local.sin_port);
    return true;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  uint16_t LocalPort() const { return localPort_; }
  bool Send(const std::vector<uint8_t>& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }
  bool Send(const std::string& hex) { return Send(FromHex(hex)); }
  // Exactly n bytes, or fewer when the far side closed or the bound passed.
  std::vector<uint8_t> Read(size_t n, int seconds = 60) {
    std::vector<uint8_t> out;
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (out.size() < n && Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      uint8_t chunk[65536];
      const ssize_t got = ::recv(fd_, chunk, std::min(sizeof chunk, n - out.size()), 0);
      if (got <= 0) break;
      out.insert(out.end(), chunk, chunk + got);
    }
    return out;
  }
  std::string ReadHex(size_t n, int seconds = 60) { return ToHex(Read(n, seconds)); }
  // Bytes that arrive within the time, without waiting for a count.
  std::vector<uint8_t> ReadAvailable(int milliseconds) {
    std::vector<uint8_t> out;
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    while (Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 5) <= 0) continue;
      uint8_t chunk[65536];
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) break;
      out.insert(out.end(), chunk, chunk + got);
    }
    return out;
  }
  // True once the far side closed (reading and dropping what comes first).
  bool WaitClosed(int seconds = 60) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      uint8_t chunk[65536];
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
  uint16_t localPort_ = 0;
};

inline std::vector<uint8_t> U32(uint32_t v) {
  std::vector<uint8_t> b(4);
  PeerWire::PutUint32(b.data(), v);
  return b;
}
inline std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// A message of L, the id and u32 fields.
inline std::vector<uint8_t> Msg(uint8_t id, std::initializer_list<uint32_t> fields) {
  return PeerWire::Message(id, fields);
}
// A message with a raw payload.
inline std::vector<uint8_t> MsgBytes(uint8_t id, const std::vector<uint8_t>& payload) {
  return PeerWire::Message(id, payload.data(), static_cast<uint32_t>(payload.size()));
}
// A message whose L is given as it is, followed by the payload (id included).
inline std::vector<uint8_t> RawMsg(uint32_t length, const std::vector<uint8_t>& body) {
  return Cat({U32(length), body});
}
inline std::vector<uint8_t> PeerHandshake(const Sha1Digest& hash, const std::string& peerId) {
  return PeerWire::Handshake(hash, peerId);
}

inline const char* const kTableHeading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

class WireFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    SetTcpTablePath(dir_.WriteFile("tcp", kTableHeading));
    ASSERT_TRUE(StartNetwork());
  }
  void TearDown() override {
    if (harness_) {
      harness_->Shutdown();
      EXPECT_EQ(harness_->violations_, 0);
    }
    NetConn::Stop();
    SetNetworkCallbacks(false);
    NetConn::SetConnectTimeout(0);
    SetTcpTablePath("");
    harness_.reset();
  }

  Harness& MakeHarness(const Torrent& torrent, const std::vector<int32_t>& pieces) {
    harness_ = std::make_unique<Harness>(torrent, pieces);
    EXPECT_TRUE(harness_->Listen());
    return *harness_;
  }

  // The harness's connection of a raw peer, once the glue reported it.
  uint32_t WaitHandle(const RawPeer& peer) {
    uint32_t handle = 0;
    harness_->WaitFor([&] { return (handle = harness_->HandleByPort(peer.LocalPort())) != 0; });
    return handle;
  }
  // Waits until the connection buffered n bytes (or was closed or dropped).
  bool WaitBuffered(uint32_t handle, size_t n) {
    return harness_->WaitFor([&] {
      PeerConnection* c = harness_->Find(handle);
      return !c || c->IsClosed() || c->BufferedBytes() >= n;
    });
  }
  // Sends the bytes and steps the connection once they are all buffered.
  void Deliver(RawPeer& peer, uint32_t handle, const std::vector<uint8_t>& bytes) {
    const size_t before = harness_->Locked([&] {
      PeerConnection* c = harness_->Find(handle);
      return c ? c->BufferedBytes() : 0;
    });
    ASSERT_TRUE(peer.Send(bytes));
    ASSERT_TRUE(WaitBuffered(handle, before + bytes.size()));
    harness_->StepOne(handle);
  }
  // Connects a raw peer, exchanges handshakes and reads what this side sent
  // after its handshake (the bitfield when it has pieces).
  uint32_t Open(RawPeer& peer, const std::string& peerId = MakePeerId("peer")) {
    EXPECT_TRUE(peer.Connect(harness_->listenPort_));
    const uint32_t handle = WaitHandle(peer);
    EXPECT_NE(handle, 0u);
    Deliver(peer, handle, PeerHandshake(harness_->torrent_.infoHash, peerId));
    EXPECT_EQ(peer.Read(68).size(), 68u);
    const bool hasPieces = harness_->Locked([&] { return harness_->AmountLeft() < harness_->TotalLength(); });
    if (hasPieces) {
      const size_t bytes = (static_cast<size_t>(harness_->torrent_.numPieces) + 7) / 8;
      EXPECT_EQ(peer.Read(5 + bytes).size(), 5 + bytes);
    }
    return handle;
  }
  bool IsOpen(uint32_t handle) {
    return harness_->Locked([&] {
      PeerConnection* c = harness_->Find(handle);
      return c && !c->IsClosed();
    });
  }
  std::vector<std::string> LogOf(uint16_t remotePort) const {
    return logs_.Lines("Logs/127.0.0.1-" + std::to_string(remotePort) + ".log");
  }
  static bool Has(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  }

  // The data root first: the log folder's name is made inside it.
  TestSupport::ScopedDataRoot root_;
  TestSupport::TempDir dir_;
  ScopedLogFolder logs_;
  std::unique_ptr<Harness> harness_;
};

}  // namespace WireTest
