#pragma once
// Component sets over the real connection glue on 127.0.0.1: the glue's own
// test clock (frozen or running), an empty TCP table, a data root and a log
// folder; plain blocking sockets as peers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "Glue/Tests/GlueTestSupport.h"
#include "PeerSet/Tests/ComponentSet.h"
#include "PeerSet/Tests/WireBytes.h"
#include "Tests/LogFixture.h"

namespace PeerSetTest {

using GlueTests::WaitUntil;

// A peer made of one blocking socket.
class RawPeer {
 public:
  RawPeer() = default;
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  ~RawPeer() { Close(); }

  // 0 connected, else the errno of the connect (ECONNREFUSED: nobody listens).
  int Connect(uint16_t port) {
    Close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      const int error = errno;
      Close();
      return error;
    }
    timeval timeout{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return 0;
  }
  bool Send(const std::string& bytes) {
    return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  uint16_t LocalPort() const {
    sockaddr_in in{};
    socklen_t length = sizeof in;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&in), &length) != 0) return 0;
    return ntohs(in.sin_port);
  }
  std::string AddressText() const { return "127.0.0.1:" + std::to_string(LocalPort()); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool IsOpen() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A Connecter whose seconds (connection ages, the history purge, the
// throttle) stand still once set; 0 follows the core clock. The core clock
// itself is not swapped while other threads read it.
class ClockedConnecter : public Connecter {
 public:
  using Connecter::Connecter;
  ~ClockedConnecter() override { Retire(); }
  uint32_t NowSeconds() const override {
    const uint32_t s = seconds.load();
    return s != 0 ? s : Connecter::NowSeconds();
  }
  std::atomic<uint32_t> seconds{0};
};

class GlueSetTest : public GlueTests::GlueTest {
 protected:
  using Set = ComponentSet<ClockedConnecter>;

  void TearDown() override {
    // The connections go back to the glue before it stops.
    sets_.clear();
    GlueTest::TearDown();
  }

  Set& MakeSet(const Torrent& torrent, bool seeded = false, SessionConfig config = SessionConfig()) {
    SetOptions options;
    options.folder = "set" + std::to_string(sets_.size());
    options.seeded = seeded;
    options.peerTag = "G" + std::to_string(sets_.size());
    options.config = config;
    sets_.push_back(std::make_unique<Set>(root_, torrent, options));
    Set& set = *sets_.back();
    EXPECT_TRUE(set.Ready());
    return set;
  }

  // Process until the condition holds.
  static bool ProcessUntil(Set& set, const std::function<bool()>& condition, int seconds = 60) {
    return WaitUntil(
        [&] {
          set.connecter->Process();
          return condition();
        },
        seconds);
  }

  // Listens on a port nobody uses, exactly.
  static uint16_t ListenSomewhere(Set& set) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      const uint16_t port = GlueTests::UnusedPort();
      if (port != 0 && set.connecter->Listen(port, true)) return port;
    }
    ADD_FAILURE() << "no port to listen on";
    return 0;
  }

  std::vector<std::string> DownloaderLog() const { return logs_.Lines("Logs/Downloader.log"); }

  TestSupport::ScopedDataRoot root_;
  ScopedLogFolder logs_;
  std::vector<std::unique_ptr<Set>> sets_;
};

}  // namespace PeerSetTest
