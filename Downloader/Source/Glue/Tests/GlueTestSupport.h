#pragma once
// What the glue's tests share: a clock of their own for the glue, recorders of
// callback events, a scripted Python peer and a fixture that starts the glue
// over an empty TCP table.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Glue/Conn-test.h"
#include "Glue/ConnGlue.h"
#include "Glue/ConnectionLayer.h"
#include "TestSupport/LineProgram.h"
#include "TestSupport/Network/NetworkNamespace.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/Tools.h"
#include "Win32/winutilities.h"

extern char** environ;

namespace GlueTests {

using Clock = std::chrono::steady_clock;

// Waits up to the bound for the condition; tests never depend on how fast a
// loaded machine gets there.
inline bool WaitUntil(const std::function<bool()>& condition, int seconds = 60) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The glue's clock. Running, each of the worker's sleeps moves it on by the
// time asked for (and really waits a moment, so peers get their turn); frozen,
// only the test moves it.
class GlueClock {
 public:
  struct Sleep {
    uint32_t milliseconds;
    uint64_t passes;  // worker passes made before this sleep
  };

  void Reset(uint32_t start, bool running) {
    now_.store(start);
    running_.store(running);
    std::lock_guard lock(lock_);
    sleeps_.clear();
  }
  uint32_t Now() const { return now_.load(); }
  void Advance(uint32_t ms) { now_.fetch_add(ms); }
  void SetRunning(bool running) { running_.store(running); }

  void OnSleep(uint32_t ms) {
    {
      std::lock_guard lock(lock_);
      if (sleeps_.size() < 100000) sleeps_.push_back({ms, NetConnGlue::PassCountForTesting()});
    }
    if (running_.load()) now_.fetch_add(ms);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  std::vector<Sleep> Sleeps() {
    std::lock_guard lock(lock_);
    return sleeps_;
  }

 private:
  std::atomic<uint32_t> now_{0};
  std::atomic<bool> running_{true};
  std::mutex lock_;
  std::vector<Sleep> sleeps_;
};

// Waits until the worker made count more passes.
inline bool WaitPasses(uint64_t count) {
  const uint64_t target = NetConnGlue::PassCountForTesting() + count;
  return WaitUntil([&] { return NetConnGlue::PassCountForTesting() >= target; });
}

struct Event {
  uint32_t handle = 0;
  int32_t event = 0;
  std::string data;   // bytes offered with event 4
  uint32_t time = 0;  // glue clock when it came
  uint32_t consumed = 0;
};

// Records the events of the connections that carry it as their context.
class Recorder {
 public:
  using Consumer = std::function<uint32_t(const std::string& offered)>;

  static bool Callback(uint32_t handle, const NetAddressPair*, int32_t event, void* context, const uint8_t* data,
                       uint32_t* length) {
    auto* self = static_cast<Recorder*>(context);
    Event e;
    e.handle = handle;
    e.event = event;
    e.time = self->clock_ ? self->clock_->Now() : 0;
    if (event == kNetConnData && data && length) {
      e.data.assign(reinterpret_cast<const char*>(data), *length);
      Consumer consumer;
      {
        std::lock_guard lock(self->lock_);
        consumer = self->consumer_;
      }
      e.consumed = consumer ? consumer(e.data) : *length;
      *length = e.consumed;
    }
    std::function<void(const Event&)> hook;
    {
      std::lock_guard lock(self->lock_);
      hook = self->hook_;
    }
    if (hook) hook(e);
    std::lock_guard lock(self->lock_);
    self->events_.push_back(std::move(e));
    self->changed_.notify_all();
    return true;
  }

  explicit Recorder(GlueClock* clock = nullptr) : clock_(clock) {}
  // No callback may reach a recorder that is gone: retire it and let the
  // worker finish the pass it may be in.
  ~Recorder() { RetireAndDrain(this); }

  static void RetireAndDrain(void* context) {
    NetConn::RetireContext(context);
    if (NetConn::IsStarted()) WaitPasses(2);
  }

  void SetConsumer(Consumer consumer) {
    std::lock_guard lock(lock_);
    consumer_ = std::move(consumer);
  }
  // Runs on the worker thread inside the callback.
  void SetHook(std::function<void(const Event&)> hook) {
    std::lock_guard lock(lock_);
    hook_ = std::move(hook);
  }

  std::vector<Event> Events() {
    std::lock_guard lock(lock_);
    return events_;
  }
  std::vector<Event> EventsOf(uint32_t handle) {
    std::vector<Event> result;
    for (const Event& e : Events())
      if (e.handle == handle) result.push_back(e);
    return result;
  }
  // Event numbers in order, runs of data events as "4*": "1 4* 2".
  std::string Sequence(uint32_t handle) {
    std::string text;
    int32_t last = 0;
    for (const Event& e : EventsOf(handle)) {
      if (e.event == kNetConnData && last == kNetConnData) continue;
      if (!text.empty()) text += ' ';
      text += e.event == kNetConnData ? "4*" : std::to_string(e.event);
      last = e.event;
    }
    return text;
  }
  // The bytes consumed from a connection's data events, in order.
  std::string Consumed(uint32_t handle) {
    std::string all;
    for (const Event& e : EventsOf(handle))
      if (e.event == kNetConnData) all += e.data.substr(0, e.consumed);
    return all;
  }
  bool WaitFor(const std::function<bool(const std::vector<Event>&)>& condition, int seconds = 60) {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, std::chrono::seconds(seconds), [&] { return condition(events_); });
  }
  bool WaitForEvent(uint32_t handle, int32_t event, int seconds = 60) {
    return WaitFor(
        [&](const std::vector<Event>& events) {
          for (const Event& e : events)
            if ((handle == 0 || e.handle == handle) && e.event == event) return true;
          return false;
        },
        seconds);
  }
  size_t Count(int32_t event) {
    size_t n = 0;
    for (const Event& e : Events())
      if (e.event == event) ++n;
    return n;
  }

 private:
  GlueClock* clock_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  Consumer consumer_;
  std::function<void(const Event&)> hook_;
};

// The scripted peer, glue_peer.py, driven line by line.
class PythonPeer {
 public:
  static std::string ScriptPath() {
    if (const char* source = std::getenv("CORVANE_SOURCE_DIR"))
      return std::string(source) + "/Downloader/Source/Glue/Tests/glue_peer.py";
    return GLUE_TEST_FOLDER "/glue_peer.py";
  }

  // "serve" or "connect PORT".
  bool Start(const std::vector<std::string>& arguments) {
    std::vector<std::string> words = {"python3", "-u", ScriptPath()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return program_.Start(std::move(words));
  }

  // The next line the peer prints ("" after the bound or at its end).
  std::string ReadLine(int seconds = 60) { return program_.ReadLine(seconds); }

  // Sends one command and answers the peer's line.
  std::string Command(const std::string& line, int seconds = 60) { return program_.Command(line, seconds); }
  // Sends a command whose answer the test collects later with ReadLine.
  void Post(const std::string& line) { program_.Post(line); }

  // Starts "serve" and answers its port (0 on failure).
  uint16_t Serve() {
    if (!Start({"serve"})) return 0;
    const std::string line = ReadLine();
    if (line.rfind("PORT ", 0) != 0) {
      ADD_FAILURE() << "the peer did not start: " << line;
      return 0;
    }
    return static_cast<uint16_t>(std::stoi(line.substr(5)));
  }

 private:
  TestSupport::LineProgram program_;
};

inline std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    text += digits[c >> 4];
    text += digits[c & 15];
  }
  return text;
}

inline Corvane::SocketAddress Loopback(uint16_t port) { return MakeSocketAddress(htonl(INADDR_LOOPBACK), port); }

// A port on 127.0.0.1 that nobody listens on (bound once to find it).
inline uint16_t UnusedPort() {
  Corvane::SocketHandle s = Corvane::kInvalidSocket;
  if (!Corvane::Socket::Listen(0, &s, false, 1, -1, -1, INADDR_LOOPBACK)) return 0;
  const uint16_t port = Corvane::Socket::GetLocalPort(s);
  Corvane::Socket::Close(&s, false);
  return port;
}

inline int32_t StateOf(uint32_t handle) {
  NetConn* record = NetConn::Acquire(handle);
  if (!record) return -1;
  const int32_t state = record->state.load();
  NetConn::Release(record);
  return state;
}

inline Corvane::SocketHandle SocketOf(uint32_t handle) {
  NetConn* record = NetConn::Acquire(handle);
  if (!record) return Corvane::kInvalidSocket;
  const Corvane::SocketHandle socket = record->socket.load();
  NetConn::Release(record);
  return socket;
}

const char* const kTableHeading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// Starts the glue with callbacks on, over an empty TCP table and the test's
// clock, in a network namespace of the test's own (where one can be made), so
// a port the test found free or refusing stays so, and the rows of tests
// running beside it stay out of the table; stops it and restores every
// setting afterwards.
class GlueTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kStart = 1000000;

  void SetUp() override {
    if (!TestSupport::HasTool("python3")) GTEST_SKIP() << "python3 is not installed";
    ASSERT_EQ(access(PythonPeer::ScriptPath().c_str(), R_OK), 0) << PythonPeer::ScriptPath();
    SetTcpTablePath(dir_.WriteFile("tcp", kTableHeading));
    clock_.Reset(StartTime(), ClockRuns());
    NetConnGlue::SetTimingForTesting([this] { return clock_.Now(); }, [this](uint32_t ms) { clock_.OnSleep(ms); });
    ASSERT_TRUE(StartNetwork());
  }

  void TearDown() override {
    NetConn::Stop();
    SetNetworkCallbacks(false);
    SetSocketBufferSizes(8192, 32768);
    NetConn::SetConnectTimeout(0);
    NetConnGlue::Instance().immediateConnects.store(0);
    NetConnGlue::Instance().halfOpenLimit.store(8);
    NetConnGlue::SetTimingForTesting(nullptr, nullptr);
    SetTcpTablePath("");
  }

  virtual uint32_t StartTime() const { return kStart; }
  virtual bool ClockRuns() const { return true; }

  // Connects at once instead of in the one-per-second queue.
  uint32_t ConnectNow(uint16_t port, Recorder* recorder, const std::string& data = "") {
    NetConn::AddImmediateConnects(1);
    const uint32_t handle = NetConn::Connect(Loopback(port), &Recorder::Callback, recorder, data.data(),
                                             static_cast<uint32_t>(data.size()));
    NetConn::AddImmediateConnects(-1);
    return handle;
  }

  // Made before SetUp starts the glue's worker, left after TearDown stopped it.
  TestSupport::OwnNetworkNamespace network_;
  TestSupport::TempDir dir_;
  GlueClock clock_;
};

}  // namespace GlueTests
