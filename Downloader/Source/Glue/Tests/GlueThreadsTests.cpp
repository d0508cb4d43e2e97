// Status snapshots taken on several threads while others connect, send, close
// and make the table grow.

#include <cstdio>
#include <random>
#include <set>
#include <sstream>

#include "Glue/Tests/GlueTestSupport.h"

namespace GlueTests {
namespace {

using GlueStatusThreads = GlueTest;

// "[c:5] 40000 -> 127.0.0.1:6881" or, for a listener, "[L:6] 0.0.0.0:6881".
bool WellFormed(const std::string& line) {
  char letter = 0;
  int state, port, a, b, c, d, remotePort, used = -1;
  // The result of sscanf does not count %n, so 8 means that all eight fields were read. The stored
  // position must then equal the line's length, which rejects trailing text; the sample line with
  // port 40000 gives 29.
  if (std::sscanf(line.c_str(), "[%c:%d] %d -> %d.%d.%d.%d:%d%n", &letter, &state, &port, &a, &b, &c, &d, &remotePort,
                  &used) == 8 &&
      used == static_cast<int>(line.size()))
    return std::string("pcx?").find(letter) != std::string::npos;
  // A listener line stops the first scan at the dot after its first number and gets its turn here.
  // The reset drops a position the first scan may have stored.
  used = -1;
  if (std::sscanf(line.c_str(), "[%c:%d] %d.%d.%d.%d:%d%n", &letter, &state, &a, &b, &c, &d, &port, &used) == 7 &&
      used == static_cast<int>(line.size()))
    return std::string("Lx?").find(letter) != std::string::npos;
  return false;
}

TEST_F(GlueStatusThreads, SnapshotsWhileConnectionsComeAndGo) {
  PythonPeer server;
  const uint16_t echoPort = server.Serve();
  ASSERT_EQ(server.Command("acceptall"), "ACCEPTING");
  const uint16_t listenPort = UnusedPort();
  Recorder listener(&clock_);
  ASSERT_TRUE(NetConn::Listen(listenPort, &Recorder::Callback, &listener, true, false));
  Recorder outgoing(&clock_);
  // Taken back by the -1 after the threads are joined.
  NetConn::AddImmediateConnects(1);

  std::mutex handlesLock;
  std::vector<uint32_t> handles;
  std::atomic<bool> done{false};
  std::atomic<int> badLines{0};
  std::atomic<int> snapshots{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      uint32_t lastNumber = 0;
      while (!done.load()) {
        NetConnStatus status;
        if (!NetConn::GetStatus(&status)) continue;
        ++snapshots;
        // Each thread compares with its own last snapshot; equal numbers pass, a falling one
        // counts as bad.
        if (status.snapshotNumber < lastNumber) ++badLines;
        lastNumber = status.snapshotNumber;
        std::istringstream in(status.text);
        for (std::string line; std::getline(in, line);)
          if (!WellFormed(line)) ++badLines;
      }
    });
  }
  // Two threads of 160 connects make the 320 awaited below, each alternating between the echo
  // server and the glue's own listener.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 160; ++i) {
        const uint16_t port = (i + t) % 2 ? echoPort : listenPort;
        const uint32_t h = NetConn::Connect(Loopback(port), &Recorder::Callback, &outgoing, "hello", 5);
        std::lock_guard lock(handlesLock);
        handles.push_back(h);
      }
    });
  }
  threads.emplace_back([&] {
    std::mt19937 random(7);
    while (!done.load()) {
      uint32_t h = 0;
      {
        // Handles stay in the list after a close, so the calls below also meet closed ones, and 0
        // while the list is empty. The lock ends before those calls and does not hold up the
        // connecting threads.
        std::lock_guard lock(handlesLock);
        if (!handles.empty()) h = handles[random() % handles.size()];
      }
      NetConn::Send(h, "data", 4);
      NetConn::GetQueuedBytes(h);
      IsConnectionClosed(h);
      if (random() % 4 == 0) RequestClose(h);
      std::this_thread::yield();
    }
  });
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(handlesLock);
    return handles.size() == 320;
  }));
  EXPECT_TRUE(WaitUntil([&] { return NetConnGlue::TableSizeForTesting() > 256; }));
  EXPECT_TRUE(WaitUntil([&] { return snapshots.load() > 300; }));
  done.store(true);
  // The threads use this function's locals by reference, so they must end before it does.
  for (std::thread& t : threads) t.join();
  NetConn::AddImmediateConnects(-1);
  EXPECT_EQ(badLines.load(), 0);
  // Every connect was answered: connected, failed, or closed on request while
  // it was still under way.
  EXPECT_TRUE(WaitUntil([&] {
    // A set counts a handle once, however many events it got; data alone is no answer.
    std::set<uint32_t> answered;
    for (const Event& e : outgoing.Events())
      if (e.event != kNetConnData) answered.insert(e.handle);
    return answered.size() == 320;
  }));
  // Stops the glue while both recorders, whose addresses it was given, still exist.
  NetConn::Stop();
}

}  // namespace
}  // namespace GlueTests
