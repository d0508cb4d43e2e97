// The glue on real sockets on 127.0.0.1 with scripted Python peers: event
// sequences, partial consumption, closing and lingering, send errors,
// descriptor reuse, retired contexts, back-pressure, listeners and status.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <new>
#include <set>
#include <sstream>

#include "Glue/Tests/GlueTestSupport.h"
#include "TestSupport/RefusingPort.h"

namespace GlueTests {
namespace {

using GlueSockets = GlueTest;

std::string Bytes(size_t count, int offset = 0) {
  std::string s;
  for (size_t i = 0; i < count; ++i) s += static_cast<char>((i + offset) % 251);
  return s;
}

// Waits until the record is gone from the table (freed after lingering).
bool WaitFreed(uint32_t handle) {
  return WaitUntil([&] { return StateOf(handle) == -1; });
}

struct SequenceCase {
  const char* name;
  // Runs the scenario and answers the handle whose events are checked.
  std::function<uint32_t(GlueSockets*, Recorder&)> run;
  const char* expected;
};

TEST_F(GlueSockets, EventSequences) {
  TestSupport::RefusingPort refusing;
  ASSERT_NE(refusing.Port(), 0);
  const SequenceCase cases[] = {
      {"outgoing connect, data, peer closes",
       [](GlueSockets*, Recorder& recorder) -> uint32_t {
         PythonPeer server;
         const uint16_t port = server.Serve();
         const uint32_t handle = NetConn::Connect(Loopback(port), &Recorder::Callback, &recorder, nullptr, 0);
         EXPECT_EQ(server.Command("accept"), "ACCEPTED");
         EXPECT_TRUE(recorder.WaitForEvent(handle, kNetConnConnected));
         NetConn::Send(handle, "hello", 5);
         EXPECT_EQ(server.Command("recv 5"), "RECV " + Hex("hello"));
         EXPECT_EQ(server.Command("send " + Hex("world")), "SENT 5");
         EXPECT_TRUE(WaitUntil([&] { return recorder.Consumed(handle) == "world"; }));
         EXPECT_EQ(server.Command("close"), "CLOSED");
         EXPECT_TRUE(recorder.WaitForEvent(handle, kNetConnClosed));
         return handle;
       },
       "1 4* 2"},
      {"refused connect",
       [&refusing](GlueSockets*, Recorder& recorder) -> uint32_t {
         return NetConn::Connect(Loopback(refusing.Port()), &Recorder::Callback, &recorder, nullptr, 0);
       },
       "3"},
      {"accepted connection",
       [](GlueSockets*, Recorder& recorder) -> uint32_t {
         const uint16_t port = UnusedPort();
         EXPECT_TRUE(NetConn::Listen(port, &Recorder::Callback, &recorder, true, false));
         PythonPeer client;
         EXPECT_TRUE(client.Start({"connect", std::to_string(port)}));
         EXPECT_EQ(client.ReadLine().rfind("CONNECTED", 0), 0u);
         EXPECT_TRUE(recorder.WaitForEvent(0, kNetConnConnected));
         const uint32_t handle = recorder.Events().front().handle;
         EXPECT_EQ(client.Command("send " + Hex("hi")), "SENT 2");
         EXPECT_TRUE(WaitUntil([&] { return recorder.Consumed(handle) == "hi"; }));
         EXPECT_EQ(client.Command("close"), "CLOSED");
         EXPECT_TRUE(recorder.WaitForEvent(handle, kNetConnClosed));
         EXPECT_TRUE(SetListening(port, false, true));
         return handle;
       },
       "1 4* 2"},
      {"data sent while connecting arrive after it, in order",
       [](GlueSockets*, Recorder& recorder) -> uint32_t {
         PythonPeer server;
         const uint16_t port = server.Serve();
         const uint32_t handle = NetConn::Connect(Loopback(port), &Recorder::Callback, &recorder, "AB", 2);
         NetConn::Send(handle, "CD", 2);  // not connected yet: queued whole
         EXPECT_EQ(server.Command("accept"), "ACCEPTED");
         EXPECT_TRUE(recorder.WaitForEvent(handle, kNetConnConnected));
         NetConn::Send(handle, "EF", 2);
         EXPECT_EQ(server.Command("recv 6"), "RECV " + Hex("ABCDEF"));
         RequestClose(handle);
         EXPECT_TRUE(recorder.WaitForEvent(handle, kNetConnClosed));
         EXPECT_EQ(server.Command("waiteof"), "EOF 0");
         return handle;
       },
       "1 2"},
  };
  for (const SequenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder(&clock_);
    const uint32_t handle = c.run(this, recorder);
    ASSERT_NE(handle, 0u);
    // Until the record is freed nothing else may come: exactly one close, and
    // none after a failed connect.
    ASSERT_TRUE(WaitFreed(handle));
    EXPECT_EQ(recorder.Sequence(handle), c.expected);
  }
}

// A callback that consumes 30 of 100 bytes gets the other 70 again, in front of
// the next bytes, with the combined length.
TEST_F(GlueSockets, UnconsumedBytesComeAgainInFrontOfTheNextOnes) {
  PythonPeer server;
  const uint16_t port = server.Serve();
  Recorder recorder(&clock_);
  std::atomic<int> calls{0};
  recorder.SetConsumer([&](const std::string& offered) -> uint32_t {
    if (calls.fetch_add(1) == 0) return 30;
    // The rest alone may be offered again meanwhile: keep it.
    return offered.size() <= 70 ? 0 : static_cast<uint32_t>(offered.size());
  });
  const uint32_t handle = NetConn::Connect(Loopback(port), &Recorder::Callback, &recorder, nullptr, 0);
  ASSERT_EQ(server.Command("accept"), "ACCEPTED");
  const std::string first = Bytes(100);
  ASSERT_EQ(server.Command("send " + Hex(first)), "SENT 100");
  ASSERT_TRUE(WaitUntil([&] { return calls.load() >= 1; }));
  const std::string next = "12345";
  ASSERT_EQ(server.Command("send " + Hex(next)), "SENT 5");
  ASSERT_TRUE(recorder.WaitFor([&](const std::vector<Event>& events) {
    for (const Event& e : events)
      if (e.event == kNetConnData && e.data.size() > 70 && e.consumed == e.data.size()) return true;
    return false;
  }));
  std::vector<Event> data;
  for (const Event& e : recorder.EventsOf(handle))
    if (e.event == kNetConnData) data.push_back(e);
  ASSERT_GE(data.size(), 2u);
  EXPECT_EQ(data.front().data, first);
  EXPECT_EQ(data.front().consumed, 30u);
  for (size_t i = 1; i + 1 < data.size(); ++i) EXPECT_EQ(data[i].data, first.substr(30));
  EXPECT_EQ(data.back().data, first.substr(30) + next);
  EXPECT_EQ(data.back().data.size(), 75u);
}

// A callback that reports more than it was given consumes what it was given.
TEST_F(GlueSockets, AConsumedCountAboveTheLengthCountsAsEverything) {
  PythonPeer server;
  const uint16_t port = server.Serve();
  Recorder recorder(&clock_);
  recorder.SetConsumer([](const std::string&) -> uint32_t { return 0xFFFFFFFFu; });
  const uint32_t handle = NetConn::Connect(Loopback(port), &Recorder::Callback, &recorder, nullptr, 0);
  ASSERT_EQ(server.Command("accept"), "ACCEPTED");
  ASSERT_EQ(server.Command("send " + Hex("abc")), "SENT 3");
  ASSERT_TRUE(recorder.WaitForEvent(handle, kNetConnData));
  ASSERT_TRUE(WaitPasses(20));
  EXPECT_EQ(NetConnGlue::BufferedBytesForTesting(), 0u);
  ASSERT_EQ(server.Command("send " + Hex("de")), "SENT 2");
  ASSERT_TRUE(WaitUntil([&] { return recorder.EventsOf(handle).size() >= 3; }));
  EXPECT_EQ(recorder.EventsOf(handle)[2].data, "de");
}

class FrozenClock : public GlueTest {
 protected:
  bool ClockRuns() const override { return false; }

  // Moves the glue clock to the target in steps, letting the worker run.
  void AdvanceTo(uint32_t target) {
    while (ElapsedSince(target, clock_.Now()) > 0) {
      clock_.Advance(std::min<uint32_t>(50, target - clock_.Now()));
      ASSERT_TRUE(WaitPasses(2));
    }
  }
  // Moves the clock on in small steps until the condition holds.
  bool AdvanceUntil(const std::function<bool()>& condition, uint32_t step = 10, uint32_t limit = 60000) {
    for (uint32_t advanced = 0; !condition(); advanced += step) {
      if (advanced > limit) return false;
      clock_.Advance(step);
      if (!WaitPasses(2)) return false;
    }
    return true;
  }
};

// A closed record keeps its slot for 5000 ms after event 2, so late users find
// it closed rather than reused; a record in no queue is freed within about
// 2000 ms, and a fresh one still pinned by its maker never.
TEST_F(FrozenClock, LingerAndLeakSweep) {
  PythonPeer server;
  const uint16_t port = server.Serve();
  Recorder recorder(&clock_);
  const uint32_t handle = NetConn::Connect(Loopback(port), &Recorder::Callback, &recorder, nullptr, 0);
  ASSERT_EQ(server.Command("accept"), "ACCEPTED");
  ASSERT_TRUE(recorder.WaitForEvent(handle, kNetConnConnected));
  ASSERT_EQ(server.Command("close"), "CLOSED");
  ASSERT_TRUE(AdvanceUntil([&] { return recorder.Count(kNetConnClosed) == 1; }));
  ASSERT_TRUE(AdvanceUntil([&] { return StateOf(handle) == kConnLingering; }));
  uint32_t deadline;
  {
    NetConn* record = NetConn::Acquire(handle);
    ASSERT_NE(record, nullptr);
    deadline = record->lingerDeadline;
    NetConn::Release(record);
  }
  const int32_t afterClose = ElapsedSince(deadline, recorder.EventsOf(handle).back().time);
  EXPECT_GE(afterClose, 5000);
  EXPECT_LE(afterClose, 5000 + 2 * static_cast<int32_t>(kConnMaxWaitMs));
  AdvanceTo(deadline - 1);
  ASSERT_TRUE(WaitPasses(5));
  EXPECT_EQ(StateOf(handle), kConnLingering);
  EXPECT_TRUE(IsConnectionClosed(handle));
  AdvanceTo(deadline + kConnMaxWaitMs);
  EXPECT_TRUE(WaitFreed(handle));

  // Leak sweep: unpinned and in no queue is freed; still pinned by NewConn stays.
  const uint32_t pinned = NewConn();
  const uint32_t orphan = NewConn();
  NetConn* record = NetConn::Acquire(orphan);
  ASSERT_NE(record, nullptr);
  {
    NetConnGlue& g = NetConnGlue::Instance();
    Corvane::ScopedLock table(g.tableLock);
    g.UnpinLocked(record);  // its maker's pin
  }
  NetConn::Release(record);
  const uint32_t start = clock_.Now();
  AdvanceTo(start + kConnLeakSweepMs + kConnMaxWaitMs);
  EXPECT_TRUE(WaitFreed(orphan));
  AdvanceTo(start + 10 * kConnLeakSweepMs);
  EXPECT_EQ(StateOf(pinned), kConnAllocated);
  EXPECT_EQ(recorder.Sequence(handle), "1 2");
}

// Sending after the socket broke closes it (dropping the data) and the user
// learns of it through one event 2; the same for queued data.
TEST_F(GlueSockets, ASendErrorClosesTheConnectionAndReportsTheClose) {
  for (bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "queued send" : "direct send");
    PythonPeer server;
    const uint16_t port = server.Serve();
    Recorder recorder(&clock_);
    const uint32_t handle = NetConn::Connect(Loopback(port), &Recorder::Callback, &recorder, nullptr, 0);
    ASSERT_EQ(server.Command("accept"), "ACCEPTED");
    ASSERT_TRUE(recorder.WaitForEvent(handle, kNetConnConnected));
    if (queued) {
      // The peer reads nothing: most of 8 MiB waits in the send queue.
      const std::string big(8 << 20, 'x');
      NetConn::Send(handle, big.data(), static_cast<uint32_t>(big.size()));
      ASSERT_GT(NetConn::GetQueuedBytes(handle), 0u);
    }
    // Writing on this socket now fails (EPIPE) while nothing comes to read.
    ASSERT_EQ(::shutdown(SocketOf(handle), SHUT_WR), 0);
    if (!queued) NetConn::Send(handle, "late", 4);
    ASSERT_TRUE(recorder.WaitForEvent(handle, kNetConnClosed));
    EXPECT_TRUE(IsConnectionClosed(handle));
    ASSERT_TRUE(WaitFreed(handle));
    EXPECT_EQ(recorder.Sequence(handle), "1 2");
    EXPECT_EQ(NetConnGlue::BufferedBytesForTesting(), 0u);
  }
}

// Linux hands a closed descriptor's number to the next open at once: once the
// glue closed a connection, nothing it does may write to that number.
TEST_F(GlueSockets, ASendAfterTheCloseNeverReachesAFileWithTheSameNumber) {
  PythonPeer server;
  const uint16_t port = server.Serve();
  Recorder recorder(&clock_);
  const uint32_t handle = NetConn::Connect(Loopback(port), &Recorder::Callback, &recorder, nullptr, 0);
  ASSERT_EQ(server.Command("accept"), "ACCEPTED");
  ASSERT_TRUE(recorder.WaitForEvent(handle, kNetConnConnected));
  const int number = SocketOf(handle);
  ASSERT_GE(number, 0);
  ASSERT_EQ(server.Command("reset"), "RESET");
  ASSERT_TRUE(WaitUntil([&] { return IsConnectionClosed(handle); }));

  // Open files until one gets the connection's old number.
  const std::string path = dir_.Join("victim");
  std::vector<int> files;
  int victim = -1;
  for (int i = 0; i < 256 && victim < 0; ++i) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    if (fd == number)
      victim = fd;
    else
      files.push_back(fd);
  }
  for (int fd : files) ::close(fd);
  ASSERT_EQ(victim, number) << "the number went elsewhere";

  NetConn::Send(handle, "peer data", 9);
  ASSERT_TRUE(recorder.WaitForEvent(handle, kNetConnClosed));
  ASSERT_TRUE(WaitPasses(20));
  struct stat info {};
  ASSERT_EQ(::fstat(victim, &info), 0);
  EXPECT_EQ(info.st_size, 0);
  ::close(victim);
}

// Retiring a context stops the events of every record that carries it; a new
// object at the same address is served.
TEST_F(GlueSockets, ARetiredContextGetsNoEventAndANewObjectAtItsAddressDoes) {
  PythonPeer server;
  const uint16_t port = server.Serve();
  ASSERT_EQ(server.Command("acceptall"), "ACCEPTING");  // echoes every connection
  alignas(Recorder) unsigned char storage[sizeof(Recorder)];
  auto* retired = new (storage) Recorder(&clock_);
  Recorder other(&clock_);
  const uint32_t a = NetConn::Connect(Loopback(port), &Recorder::Callback, retired, nullptr, 0);
  ASSERT_TRUE(retired->WaitForEvent(a, kNetConnConnected));
  NetConn::AddImmediateConnects(1);  // no second's wait for the next connects
  const uint32_t b = NetConn::Connect(Loopback(port), &Recorder::Callback, &other, nullptr, 0);
  ASSERT_TRUE(other.WaitForEvent(b, kNetConnConnected));

  // A listener with the same context, and a connection it accepted.
  const uint16_t listenPort = UnusedPort();
  // Reusable, so the port can be bound again while its old connections wait.
  ASSERT_TRUE(NetConn::Listen(listenPort, &Recorder::Callback, retired, true, true));
  PythonPeer client;
  ASSERT_TRUE(client.Start({"connect", std::to_string(listenPort)}));
  ASSERT_EQ(client.ReadLine().rfind("CONNECTED", 0), 0u);
  ASSERT_TRUE(retired->WaitFor([](const std::vector<Event>& events) { return events.size() >= 2; }));
  const size_t seen = retired->Events().size();

  NetConn::RetireContext(retired);
  EXPECT_TRUE(NetConn::IsContextRetired(retired));
  NetConn::Send(a, "ping", 4);  // echoed back: no event 4
  NetConn::Send(b, "pong", 4);
  ASSERT_TRUE(other.WaitForEvent(b, kNetConnData));
  ASSERT_EQ(client.Command("send " + Hex("hello")), "SENT 5");
  PythonPeer late;  // accepted after the retirement
  ASSERT_TRUE(late.Start({"connect", std::to_string(listenPort)}));
  ASSERT_EQ(late.ReadLine().rfind("CONNECTED", 0), 0u);
  EXPECT_EQ(late.Command("recveof"), "EOF ");  // nobody to give it to
  RequestClose(a);
  ASSERT_TRUE(WaitFreed(a));
  EXPECT_EQ(retired->Events().size(), seen);

  // The user goes; a new one is made at the same address and takes over the
  // stopped port, as after a restart.
  EXPECT_TRUE(SetListening(listenPort, false, true));
  retired->~Recorder();
  auto* fresh = new (storage) Recorder(&clock_);
  ASSERT_EQ(static_cast<void*>(fresh), static_cast<void*>(retired));
  const uint32_t c = NetConn::Connect(Loopback(port), &Recorder::Callback, fresh, nullptr, 0);
  EXPECT_FALSE(NetConn::IsContextRetired(fresh));
  ASSERT_TRUE(fresh->WaitForEvent(c, kNetConnConnected));
  NetConn::Send(c, "again", 5);
  EXPECT_TRUE(WaitUntil([&] { return fresh->Consumed(c) == "again"; }));
  ASSERT_TRUE(NetConn::Listen(listenPort, &Recorder::Callback, fresh, true, true));
  PythonPeer third;
  ASSERT_TRUE(third.Start({"connect", std::to_string(listenPort)}));
  ASSERT_EQ(third.ReadLine().rfind("CONNECTED", 0), 0u);
  EXPECT_TRUE(WaitUntil([&] { return fresh->Count(kNetConnConnected) == 2; }));
  NetConn::AddImmediateConnects(-1);
  NetConn::Stop();
  fresh->~Recorder();
}

// A peer pours 64 MiB into a callback that takes nothing: the glue stops
// reading at 1 MiB, the peer's sends block, and once the callback consumes
// again every byte arrives in order.
TEST_F(GlueSockets, BackPressureBoundsMemoryAndLosesNothing) {
  constexpr uint64_t kTotal = 64ull << 20;
  PythonPeer server;
  const uint16_t port = server.Serve();
  std::atomic<bool> consume{false};
  std::atomic<uint64_t> delivered{0};
  std::atomic<uint32_t> largestOffer{0};
  std::atomic<bool> outOfOrder{false};
  std::atomic<bool> closed{false};
  struct Sink {
    std::atomic<bool>* consume;
    std::atomic<uint64_t>* delivered;
    std::atomic<uint32_t>* largestOffer;
    std::atomic<bool>* outOfOrder;
    std::atomic<bool>* closed;
  } sink{&consume, &delivered, &largestOffer, &outOfOrder, &closed};
  auto callback = [](uint32_t, const NetAddressPair*, int32_t event, void* context, const uint8_t* data,
                     uint32_t* length) -> bool {
    auto* s = static_cast<Sink*>(context);
    if (event == kNetConnClosed) s->closed->store(true);
    if (event != kNetConnData) return true;
    if (*length > s->largestOffer->load()) s->largestOffer->store(*length);
    if (!s->consume->load()) {
      *length = 0;
      return true;
    }
    uint64_t at = s->delivered->load();
    for (uint32_t i = 0; i < *length; ++i)
      if (data[i] != static_cast<uint8_t>((at + i) % 251)) s->outOfOrder->store(true);
    s->delivered->store(at + *length);
    return true;
  };
  const uint32_t handle = NetConn::Connect(Loopback(port), callback, &sink, nullptr, 0);
  ASSERT_NE(handle, 0u);
  ASSERT_EQ(server.Command("accept"), "ACCEPTED");
  ASSERT_EQ(server.Command("flood " + std::to_string(kTotal)), "FLOODING");

  ASSERT_TRUE(WaitUntil([&] { return largestOffer.load() >= kConnReceiveHoldLimit; }));
  // The peer's sends stop moving: nothing reads its bytes any more.
  uint64_t sent = 0, before = 0;
  ASSERT_TRUE(WaitUntil([&] {
    before = sent;
    EXPECT_TRUE(WaitPasses(200));
    const std::string line = server.Command("flooded");
    sent = std::stoull(line.substr(8));
    return sent == before || largestOffer.load() > kConnReceiveHoldLimit + kConnReceiveSize;
  }));
  EXPECT_LT(sent, 16ull << 20);
  EXPECT_LE(largestOffer.load(), kConnReceiveHoldLimit + kConnReceiveSize);
  EXPECT_LE(NetConnGlue::BufferedBytesForTesting(), kConnReceiveHoldLimit + kConnReceiveSize);
  EXPECT_EQ(delivered.load(), 0u);

  consume.store(true);
  ASSERT_TRUE(WaitUntil([&] { return delivered.load() == kTotal; }, 600));
  EXPECT_FALSE(outOfOrder.load());
  EXPECT_EQ(server.Command("flooded"), "FLOODED " + std::to_string(kTotal) + " 1");
  EXPECT_LE(largestOffer.load(), kConnReceiveHoldLimit + kConnReceiveSize);
  RequestClose(handle);
  EXPECT_TRUE(WaitUntil([&] { return closed.load(); }));
  Recorder::RetireAndDrain(&sink);
}

struct ListenCase {
  const char* name;
  std::function<bool(uint16_t port, Recorder& first, Recorder& second)> call;
  bool result;
  int32_t state;  // of the port's record afterwards, 0 when there is none
  bool firstServes;
};

// Opening, stopping and re-opening a port's listener.
TEST_F(GlueSockets, ListenerTable) {
  const auto open = [](uint16_t port, Recorder& r) { return StartListening(port, &Recorder::Callback, &r, false); };
  const ListenCase cases[] = {
      {"stop a port without a listener",
       [](uint16_t port, Recorder&, Recorder&) { return SetListening(port, false, true); }, true, kConnListenerStopped,
       false},
      {"open", [&](uint16_t port, Recorder& a, Recorder&) { return open(port, a); }, true, kConnListening, true},
      {"a second user is refused while the port listens",
       [&](uint16_t port, Recorder& a, Recorder& b) { return open(port, a) && !open(port, b); }, true, kConnListening,
       true},
      {"stop, then re-open without a callback",
       [&](uint16_t port, Recorder& a, Recorder&) {
         return open(port, a) && SetListening(port, false, true) && SetListening(port, true, true);
       },
       true, kConnListening, true},
      {"re-open while open changes nothing",
       [&](uint16_t port, Recorder& a, Recorder&) { return open(port, a) && SetListening(port, true, true); }, true,
       kConnListening, true},
      {"stopped port taken over by a new user",
       [&](uint16_t port, Recorder& a, Recorder& b) {
         return open(port, a) && SetListening(port, false, true) && open(port, b);
       },
       true, kConnListening, false},
      {"a port in use elsewhere",
       [&](uint16_t port, Recorder& a, Recorder&) {
         Corvane::SocketHandle s = Corvane::kInvalidSocket;
         Corvane::Socket::Listen(port, &s, false, 1, -1, -1);
         const bool opened = open(port, a);
         Corvane::Socket::Close(&s, false);
         return opened;
       },
       false, 0, false},
  };
  for (const ListenCase& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder first(&clock_), second(&clock_);
    const uint16_t port = UnusedPort();
    EXPECT_EQ(c.call(port, first, second), c.result);
    int32_t state = 0;
    {
      NetConnGlue& g = NetConnGlue::Instance();
      Corvane::ScopedLock queues(g.queueLock);
      Corvane::ScopedLock table(g.tableLock);
      for (ConnQueue* q : {g.listenerQueue, g.stoppedQueue})
        for (uint32_t h : *q)
          if (NetConn* r = g.Lookup(h); r && r->listenPort == port) state = r->state.load();
    }
    EXPECT_EQ(state, c.state);
    if (c.state == kConnListening) {
      PythonPeer client;
      ASSERT_TRUE(client.Start({"connect", std::to_string(port)}));
      ASSERT_EQ(client.ReadLine().rfind("CONNECTED", 0), 0u);
      Recorder& served = c.firstServes ? first : second;
      EXPECT_TRUE(served.WaitForEvent(0, kNetConnConnected));
      EXPECT_EQ((c.firstServes ? second : first).Events().size(), 0u);
    }
    NetConn::Stop();
    ASSERT_TRUE(NetConn::Start());
  }
}

// Every line of the status text, by section, after a scripted set-up on a
// frozen clock: a listener, a connect waiting for its turn, a failed connect
// lingering, an outgoing and an accepted connection.
TEST_F(FrozenClock, StatusLines) {
  Recorder recorder(&clock_);
  NetConnStatus status;
  EXPECT_FALSE(NetConn::GetStatus(&status));  // no table yet
  const uint16_t port = UnusedPort();
  ASSERT_TRUE(NetConn::Listen(port, &Recorder::Callback, &recorder, true, false));
  ASSERT_TRUE(NetConn::GetStatus(&status));
  EXPECT_EQ(status.text, "[L:6] 0.0.0.0:" + std::to_string(port) + "\n");
  EXPECT_EQ(status.snapshotNumber, 1u);

  const uint32_t outgoing = NetConn::Connect(Loopback(port), &Recorder::Callback, &recorder, nullptr, 0);
  ASSERT_TRUE(AdvanceUntil([&] { return recorder.Count(kNetConnConnected) == 2; }));
  // Less than a second passes from here on, so this one waits for its turn.
  const uint32_t waiting = NetConn::Connect(Loopback(port), &Recorder::Callback, &recorder, nullptr, 0);
  const uint32_t waitingAt = clock_.Now();
  TestSupport::RefusingPort refusing;
  const uint16_t refusedPort = refusing.Port();
  ASSERT_NE(refusedPort, 0);
  const uint32_t refused = ConnectNow(refusedPort, &recorder);
  ASSERT_TRUE(AdvanceUntil([&] { return StateOf(refused) == kConnLingering; }, 10, 500));
  ASSERT_EQ(recorder.Count(kNetConnConnectFailed), 1u);
  uint32_t accepted = 0;
  for (const Event& e : recorder.Events())
    if (e.event == kNetConnConnected && e.handle != outgoing) accepted = e.handle;
  NetAddressPair pair{};
  ASSERT_TRUE(ConnectionAddress(outgoing, &pair));
  const std::string local = std::to_string(ntohs(pair.local.port));
  const std::string p = std::to_string(port);

  ASSERT_TRUE(NetConn::GetStatus(&status));
  // Sections in order; within one the queue's rotation decides the order.
  std::vector<std::string> lines;
  std::istringstream in(status.text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 5u) << status.text;
  EXPECT_EQ(lines[0], "[L:6] 0.0.0.0:" + p);
  EXPECT_EQ(lines[1], "[p:3] 0 -> 127.0.0.1:" + p);
  EXPECT_EQ(lines[2], "[x:11] 0 -> 127.0.0.1:" + std::to_string(refusedPort));
  const std::set<std::string> connected = {lines[3], lines[4]};
  EXPECT_EQ(connected,
            (std::set<std::string>{"[c:5] " + local + " -> 127.0.0.1:" + p, "[c:5] " + p + " -> 127.0.0.1:" + local}));
  EXPECT_EQ(status.snapshotNumber, 2u);
  EXPECT_EQ(status.historySize, 3u);  // the listen port, the refused port, the accepted peer
  EXPECT_EQ(status.activeOutgoing, 1u);
  EXPECT_EQ(status.activeIncoming, 1u);
  EXPECT_EQ(status.outgoingMade, 3u);
  EXPECT_EQ(status.movedToClosing, 1u);
  EXPECT_EQ(status.accepted, 1u);
  EXPECT_EQ(status.listenersOpened, 1u);
  EXPECT_LE(status.connectFailures, 1u);
  EXPECT_EQ(status.acceptFailures, 0u);
  EXPECT_EQ(status.active, 2u);
  EXPECT_EQ(status.closing, 1u);
  EXPECT_EQ(status.pending, 1u);
  EXPECT_EQ(status.listeners, 1u);
  uint32_t kind = 0, time = 0;
  ASSERT_TRUE(NetConn::LookupHistory(htonl(INADDR_LOOPBACK), port, &kind, &time));
  EXPECT_EQ(kind, kHistoryAttempted);  // the waiting connect came last
  EXPECT_EQ(time, waitingAt);
  ASSERT_TRUE(NetConn::LookupHistory(htonl(INADDR_LOOPBACK), refusedPort, &kind, &time));
  EXPECT_EQ(kind, kHistoryFailed);
  ASSERT_TRUE(NetConn::LookupHistory(htonl(INADDR_LOOPBACK), ntohs(pair.local.port), &kind, &time));
  EXPECT_EQ(kind, kHistoryAccepted);
  EXPECT_FALSE(NetConn::LookupHistory(htonl(INADDR_LOOPBACK), 1, &kind, &time));
  EXPECT_EQ(StateOf(waiting), kConnWaiting);
  EXPECT_NE(accepted, 0u);

  // Each snapshot is the caller's own text.
  NetConnStatus later;
  ASSERT_TRUE(NetConn::GetStatus(&later));
  EXPECT_EQ(later.snapshotNumber, 3u);
  EXPECT_EQ(status.text.size(), later.text.size());
}

TEST_F(GlueSockets, QueuedBytes) {
  PythonPeer server;
  const uint16_t port = server.Serve();
  Recorder recorder(&clock_);
  const uint32_t handle = NetConn::Connect(Loopback(port), &Recorder::Callback, &recorder, "abc", 3);
  EXPECT_EQ(NetConn::GetQueuedBytes(handle), 0u);  // not connected yet
  ASSERT_EQ(server.Command("accept"), "ACCEPTED");
  ASSERT_TRUE(recorder.WaitForEvent(handle, kNetConnConnected));
  EXPECT_EQ(server.Command("recv 3"), "RECV " + Hex("abc"));
  EXPECT_EQ(NetConn::GetQueuedBytes(handle), 0u);
  // The peer reads nothing: most of 8 MiB stays queued.
  const std::string big(8 << 20, 'y');
  NetConn::Send(handle, big.data(), static_cast<uint32_t>(big.size()));
  const uint64_t queued = NetConn::GetQueuedBytes(handle);
  EXPECT_GT(queued, 0u);
  EXPECT_LE(queued, big.size());
  EXPECT_GE(NetConn::GetQueuedBytes(0), queued);
  EXPECT_EQ(NetConn::GetQueuedBytes(0x10000 | 0xFFF0), ~0ull);
}

}  // namespace
}  // namespace GlueTests
