#pragma once
// Tests of the peer side without sockets: component sets whose Connecter is
// driven through the glue callback with made-up handles; the peer wire, the
// upload and download sides, the choker, the picker and the piece state over
// real files are all real.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Glue/ConnectionLayer.h"
#include "PeerConnection.h"
#include "PeerSet/Tests/ComponentSet.h"
#include "PeerSet/Tests/SocketlessConnecter.h"
#include "PeerSet/Tests/WireBytes.h"
#include "Random.h"
#include "Tests/FakeClock.h"
#include "Tests/LogFixture.h"

namespace PeerSetTest {

using SocketlessSet = ComponentSet<SocketlessConnecter>;

// A random source that answers the values it was given, in order, then its
// fallback; it counts the draws.
class ScriptedRandom {
 public:
  void Push(std::initializer_list<uint32_t> values) { values_.insert(values_.end(), values); }
  void SetFallback(uint32_t value) { fallback_ = value; }
  uint32_t Next() {
    ++draws_;
    if (values_.empty()) return fallback_;
    const uint32_t v = values_.front();
    values_.erase(values_.begin());
    return v;
  }
  size_t Draws() const { return draws_; }
  size_t Left() const { return values_.size(); }
  std::function<uint32_t()> Source() {
    return [this] { return Next(); };
  }

 private:
  std::vector<uint32_t> values_;
  uint32_t fallback_ = 0;
  size_t draws_ = 0;
};

// A socketless set over a data root and a log folder of its own, on the fake
// core clock, with the downloader's generator seeded.
class SocketlessTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kStartNs = 1000000ull * 1000000000ull;  // a clock counting from boot

  SocketlessTest() : clock_(kStartNs) { DownloaderRandom::Instance().Seed(5); }

  // The set over a torrent; seeded sets have every piece.
  SocketlessSet& Make(const Torrent& torrent, bool seeded = false, SessionConfig config = SessionConfig()) {
    SetOptions options;
    options.folder = "dl" + std::to_string(sets_.size());
    options.seeded = seeded;
    options.peerTag = "S" + std::to_string(sets_.size());
    options.config = config;
    sets_.push_back(std::make_unique<SocketlessSet>(root_, torrent, options));
    SocketlessSet& set = *sets_.back();
    EXPECT_TRUE(set.Ready());
    return set;
  }

  // A peer whose handshake was accepted (two passes: the handshake, then
  // what followed it), with what it sent on connecting taken away.
  uint32_t Connect(SocketlessSet& set, uint32_t address, const std::string& peerTag, const std::string& after = "") {
    const uint32_t h = set.connecter->Accept(address, 6881);
    set.connecter->Feed(h, HandshakeFrom(set.Content().infoHash, PeerIdOf(peerTag)) + after);
    set.connecter->Process();
    set.connecter->Process();
    set.connecter->TakeSent(h);
    return h;
  }

  TestSupport::ScopedDataRoot root_;
  ScopedLogFolder logs_;
  ScopedFakeClock clock_;
  // Before the sets: their teardown still draws from it.
  ScriptedRandom random_;
  std::vector<std::unique_ptr<SocketlessSet>> sets_;
};

}  // namespace PeerSetTest
