// One step of local peer discovery: DnsSdPeers::Poll with 50 resolved peers
// in its table and nothing arriving (BM_DnsSdPoll), against a bare poll(2)
// with a zero time-out on the same three descriptors (BM_BarePoll). The
// library is the tests' socket-pair stand-in, so only our own work differs.

#include <benchmark/benchmark.h>
#include <poll.h>

#include <string>

#include "Network/DnsSd.h"
#include "Network/Tests/FakeDnsSd.h"
#include "TestSupport/Bench/Bench.h"

namespace {

const TestSupport::Bench::Description kAbout(
    "DnsSdPeers::Poll with 50 resolved peers and nothing arriving, against bare poll(2) on its descriptors");
const TestSupport::Bench::Ratio kRatios[] = {{"BM_DnsSdPoll", "BM_BarePoll", "<= 3"}};

struct Discovery {
  FakeDnsSd fake;
  DnsSdPeers peers;
  int fds[3] = {-1, -1, -1};
  int count = 0;
  Discovery() {
    peers.Register("QVDN1-QUJD", "_qvdn._tcp", 6881);
    peers.Browse("_qvdn._tcp");
    std::vector<std::string> names;
    for (int i = 0; i < 50; ++i) {
      names.push_back("QVDN1-peer" + std::to_string(100 + i));
      fake.SetHost(names.back(), {"peer" + std::to_string(i) + ".local.", static_cast<uint16_t>(7000 + i)});
    }
    fake.AnnounceTogether(names, "_qvdn._tcp.");
    // Every reply read and every peer resolved: the steady state of a run.
    for (int i = 0; i < 400 && (peers.Resolving() || Unresolved() > 0 || i < 4); ++i) peers.Poll();
    count = peers.Descriptors(fds, 3);
  }
  int Unresolved() const {
    int n = 0;
    for (const auto& [name, peer] : peers.Peers()) n += peer.hostTarget.empty() ? 1 : 0;
    return n;
  }
};

void BM_DnsSdPoll(benchmark::State& state) {
  Discovery& d = TestSupport::Bench::Owned<Discovery>();
  if (d.Unresolved() != 0) state.SkipWithError("peers left unresolved");
  for (auto _ : state) benchmark::DoNotOptimize(d.peers.Poll());
  state.counters["peers"] = static_cast<double>(d.peers.Peers().size());
}

void BM_BarePoll(benchmark::State& state) {
  Discovery& d = TestSupport::Bench::Owned<Discovery>();
  pollfd fds[3];
  for (int i = 0; i < d.count; ++i) fds[i] = {d.fds[i], POLLIN, 0};
  for (auto _ : state) benchmark::DoNotOptimize(poll(fds, static_cast<nfds_t>(d.count), 0));
  state.counters["descriptors"] = d.count;
}

BENCHMARK(BM_DnsSdPoll);
BENCHMARK(BM_BarePoll);

}  // namespace
