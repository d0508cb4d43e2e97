#pragma once
// Which peers this side uploads to. The connections of a session sit in one
// ordered list; every change of the set, and every change of interest of a
// peer this side uploads to, re-decides the slots (Rechoke), and every third
// round robin (each 30 s) rotates the list so choked peers get a turn. While
// downloading the peers that give the best download rate are preferred, once
// complete those that take the most upload; one more slot goes to the
// connection at a random position. The session's rate state narrows it to
// one random slot (start-up) or none (slow).
//
// No lock of its own: every call comes under the Connecter's lock.

#include <cstdint>
#include <functional>
#include <vector>

class PeerConnection;
class PeerSetSession;

class Choker {
 public:
  // A raw 32-bit random value; positions are taken modulo the range.
  using RandomSource = std::function<uint32_t()>;

  // A maximum of 0 counts as 1: one slot, the random one.
  Choker(PeerSetSession& session, uint32_t maxUploads, int32_t minUploads);
  Choker(const Choker&) = delete;
  Choker& operator=(const Choker&) = delete;

  void SetMaxUploads(uint32_t maxUploads) { maxUploads_ = maxUploads; }
  void SetMinUploads(int32_t minUploads) { minUploads_ = minUploads; }

  // Inserted at max(p, 0) with p drawn from -2 to n (n connections before):
  // the front is three times as likely as any other place.
  void ConnectionMade(PeerConnection& connection);
  void ConnectionLost(PeerConnection& connection);
  void InterestChanged(PeerConnection& connection);
  void RoundRobin();
  void Rechoke();
  uint32_t PreferredCount() const { return static_cast<uint32_t>(preferred_.size()); }

  void SetRandomSource(RandomSource random);
  const std::vector<PeerConnection*>& Connections() const { return connections_; }
  uint32_t RoundRobinCount() const { return roundRobinCount_; }
  uint32_t MaxUploads() const { return maxUploads_; }
  int32_t MinUploads() const { return minUploads_; }

 private:
  struct Preferred {
    PeerConnection* connection;
    int64_t rate;
  };

  PeerSetSession& session_;
  uint32_t maxUploads_;
  int32_t minUploads_;
  std::vector<PeerConnection*> connections_;
  uint32_t roundRobinCount_ = 0;
  std::vector<Preferred> preferred_;
  RandomSource random_;
};
