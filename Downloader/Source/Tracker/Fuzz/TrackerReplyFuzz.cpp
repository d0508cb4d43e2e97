// The tracker's answer: the parse, then the handling with an engine object
// that checks what reaches it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "LoadResponse.h"
#include "Tracker/TrackerClient.h"
#include "Tracker/TrackerSession.h"
#include "btsession/DownloadStatus.h"

namespace {

// Feeds one arbitrary input to the tracker reply code twice: ParseReply's result is checked
// directly, then HandleReply drives a started client whose calls into CheckingSession are checked
// on arrival. A broken rule aborts the process, which libFuzzer records as a crash. Session and
// client persist between inputs, and session.size has to be set before each HandleReply because
// the server bound reads it.
void Check(bool condition) {
  if (!condition) std::abort();
}

bool UsablePeer(const PeerEntry& p) { return !p.address.empty() && p.port >= 1 && p.port <= 65535; }

class CheckingSession : public TrackerSession {
 public:
  std::string InfoHash() const override { return std::string(20, 'h'); }
  std::string PeerId() const override { return std::string(20, 'p'); }
  std::string AnnounceKey() const override { return "00000000"; }
  uint16_t ListenPort() const override { return 6881; }
  bool NoIncomingRaised() const override { return false; }
  uint64_t HttpDirectBytes() const override { return 0; }
  uint32_t CountConnections() override { return 0; }
  uint32_t CountInterested() override { return 0; }
  DownloadStatus& Status() override { return status; }
  void LogCallback(const std::string&) override {}
  void LogFile(const std::string&) override {}
  // With this false, or StopRequested true, the client queues no peers, and the peer check below
  // would have nothing to look at.
  bool ControlFlag() const override { return true; }
  bool StopRequested() const override { return false; }
  void SetStopLoop() override {}
  bool CompletionInFlight() const override { return false; }
  void ClearCompletionOwed() override {}
  void ClearCompletionInFlight() override {}
  void QueuePeers(const std::vector<PeerEntry>& peers) override {
    for (const PeerEntry& p : peers) Check(UsablePeer(p));
  }
  void RenewPeerIdAndKey() override {}
  void SetDirectServerList(std::vector<ServerEntry> servers) override {
    // A reply without servers must not reach this call at all.
    Check(!servers.empty());
    Check(servers.size() <= kMaxDirectDownloadAddresses + size);
  }
  // A zero threshold has to be dropped by the client; the upper bound is the largest signed 32-bit
  // value.
  void SetDirectDownloadLimit(uint32_t threshold) override { Check(threshold > 0 && threshold <= 0x7FFFFFFF); }
  DownloadStatus status;
  size_t size = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const TrackerReply reply = TrackerClient::ParseReply(data, size);
  for (const PeerEntry& p : reply.peers) Check(UsablePeer(p));
  if (reply.failure) Check(reply.peers.empty() && reply.servers.empty());
  // Each server costs at least a few bytes of input, except those one "url"
  // text stands for (bounded).
  Check(reply.servers.size() <= kMaxDirectDownloadAddresses + size);

  // Declared before the client so that it is destroyed after it.
  static CheckingSession session;
  static TrackerClient client;
  static bool started = false;
  if (!started) {
    SessionConfig config;
    // Keeps the fuzzer off the network.
    config.announceDisabled = true;
    client.Start(session, config);
    started = true;
  }
  session.size = size;
  const std::string body(reinterpret_cast<const char*>(data), size);
  // Status 200 and no event make the client read the body; other statuses and "completed" answers
  // are handled without parsing it.
  client.HandleReply(kTrackerEventNone, body, 200);
  return 0;
}
