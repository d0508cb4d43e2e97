/*
 * Stands in for the surroundings of a TrackerClient so that its announces can be driven and
 * inspected from a test. The client reads its figures from a RecordingSession and its time from a
 * FakeTrackerClock, and sends its requests to the address that TrackerResponder::Url gives. The
 * client's request thread and the responder's own thread run beside the test, so what they record
 * sits behind mutexes or in atomics, and the getters hand out copies. A test scripts the answers
 * up front, usually through HttpAnswer, triggers an announce, waits with WaitUntil and then
 * compares the recorded requests and calls.
 */
#pragma once
// What the tracker client's tests share: a recording engine object, a clock
// the test or the client's own sleeps move, a loopback responder with canned
// answers (or none), and opentracker started on 127.0.0.1.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Tracker/TrackerClient.h"
#include "Tracker/TrackerSession.h"
#include "btsession/DownloadStatus.h"

namespace TrackerTests {

using Clock = std::chrono::steady_clock;

// Waits up to the bound; tests never depend on how fast a loaded machine gets
// there.
inline bool WaitUntil(const std::function<bool()>& condition, int seconds = 60) {
  // Measured in real time, so moving a FakeTrackerClock neither shortens nor lengthens the wait.
  // The condition is tested before the deadline, so it runs at least once even with a bound of 0.
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Each sleep moves the clock on by the time asked for and really waits a
// moment, so other threads get their turn.
class FakeTrackerClock : public TrackerClock {
 public:
  explicit FakeTrackerClock(uint32_t start = 5000000) : now_(start) {}
  uint32_t NowMs() override { return now_.load(); }
  void SleepMs(uint32_t milliseconds) override {
    // Atomic because the request thread sleeps on this clock while the test reads or advances it.
    // The addition wraps at 2^32 like a real millisecond stamp, so a start value close to the top
    // exercises the wrap.
    now_.fetch_add(milliseconds);
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  void Advance(uint32_t milliseconds) { now_.fetch_add(milliseconds); }

 private:
  std::atomic<uint32_t> now_;
};

// The engine object as the tracker client sees it; every call recorded.
class RecordingSession : public TrackerSession {
  // Runs f under lock_ and returns its result by value, so a getter's copy is complete before
  // another thread can change the original. lock_ is not recursive: f must not call a method that
  // locks again.
  template <class F>
  auto Locked(F f) const -> decltype(f()) {
    std::lock_guard hold(lock_);
    return f();
  }

 public:
  // The sizes match what BuildAnnounceUrl sends at most: 20 bytes of info hash, 20 of peer id and
  // 8 of key, so none of the defaults is cut.
  RecordingSession() : infoHash_(20, '\x11'), peerId_("CRV-peer-id-20-bytes"), key_("0A1B2C3D") {}

  std::string InfoHash() const override {
    return Locked([&] { return infoHash_; });
  }
  std::string PeerId() const override {
    return Locked([&] { return peerId_; });
  }
  std::string AnnounceKey() const override {
    return Locked([&] { return key_; });
  }
  uint16_t ListenPort() const override { return port.load(); }
  bool NoIncomingRaised() const override { return noIncoming.load(); }
  uint64_t HttpDirectBytes() const override { return httpBytes.load(); }
  uint32_t CountConnections() override { return connections.load(); }
  uint32_t CountInterested() override { return interested.load(); }
  DownloadStatus& Status() override { return status; }

  void LogCallback(const std::string& text) override {
    std::lock_guard hold(lock_);
    logs_.push_back(text);
  }
  void LogFile(const std::string& line) override {
    std::lock_guard hold(lock_);
    fileLines_.push_back(line);
  }
  bool ControlFlag() const override { return controlFlag.load(); }
  bool StopRequested() const override { return stopRequested.load(); }
  void SetStopLoop() override { stopLoop.store(true); }
  bool CompletionInFlight() const override { return completionInFlight.load(); }
  void ClearCompletionOwed() override { completionOwed.store(false); }
  void ClearCompletionInFlight() override { completionInFlight.store(false); }
  void QueuePeers(const std::vector<PeerEntry>& peers) override {
    std::lock_guard hold(lock_);
    // Counts calls, not peers: an empty list still adds one, which lets a test tell "queued
    // nothing" from "never called".
    queueCalls_ += 1;
    for (const PeerEntry& p : peers) queued_.push_back(p);
  }
  // Only counted. PeerId and AnnounceKey go on returning the same values until a test sets others.
  void RenewPeerIdAndKey() override { renewals.fetch_add(1); }
  void SetDirectServerList(std::vector<ServerEntry> servers) override {
    std::lock_guard hold(lock_);
    servers_ = std::move(servers);
    serverLists_ += 1;
  }
  void SetDirectDownloadLimit(uint32_t threshold) override {
    std::lock_guard hold(lock_);
    limits_.push_back(threshold);
  }

  void SetInfoHash(const std::string& hash) {
    Locked([&] { return infoHash_ = hash; });
  }
  void SetPeerId(const std::string& id) {
    Locked([&] { return peerId_ = id; });
  }

  std::vector<std::string> Logs() const {
    return Locked([&] { return logs_; });
  }
  std::vector<std::string> FileLines() const {
    return Locked([&] { return fileLines_; });
  }
  std::vector<PeerEntry> Queued() const {
    return Locked([&] { return queued_; });
  }
  int QueueCalls() const {
    return Locked([&] { return queueCalls_; });
  }
  std::vector<ServerEntry> Servers() const {
    return Locked([&] { return servers_; });
  }
  std::vector<uint32_t> Limits() const {
    return Locked([&] { return limits_; });
  }
  bool Logged(const std::string& text) const {
    // Walks a copy taken under the lock, so the client may keep logging meanwhile. The whole line
    // has to match, not a part of it.
    for (const std::string& l : Logs())
      if (l == text) return true;
    return false;
  }
  size_t LogCount(const std::string& text) const {
    size_t n = 0;
    // The comparison yields 0 or 1, so n grows by one for each line equal to the text.
    for (const std::string& l : Logs()) n += l == text;
    return n;
  }
  // "a.b.c.d:port" of every queued peer.
  std::vector<std::string> QueuedAddresses() const {
    std::vector<std::string> out;
    for (const PeerEntry& p : Queued()) out.push_back(p.address + ":" + std::to_string(p.port));
    return out;
  }
  void ClearQueued() {
    Locked([&] {
      queued_.clear();
      return 0;
    });
  }

  // Tests set these directly to steer the client, and read back the ones it changes. The defaults
  // describe a healthy download: with controlFlag true and stopRequested false, a good reply gets
  // its peers queued.
  std::atomic<uint16_t> port{6881};
  std::atomic<bool> noIncoming{false};
  std::atomic<uint64_t> httpBytes{0};
  std::atomic<uint32_t> connections{0};
  std::atomic<uint32_t> interested{0};
  std::atomic<bool> controlFlag{true};
  std::atomic<bool> stopRequested{false};
  std::atomic<bool> stopLoop{false};
  std::atomic<bool> completionInFlight{false};
  std::atomic<bool> completionOwed{false};
  std::atomic<int> renewals{0};
  DownloadStatus status;

 private:
  mutable std::mutex lock_;
  std::string infoHash_;
  std::string peerId_;
  std::string key_;
  std::vector<std::string> logs_;
  std::vector<std::string> fileLines_;
  std::vector<PeerEntry> queued_;
  int queueCalls_ = 0;
  std::vector<ServerEntry> servers_;
  int serverLists_ = 0;
  std::vector<uint32_t> limits_;
};

// Accepts connections on 127.0.0.1, records each request and answers the
// n-th one with the n-th canned answer, then closes; requests beyond the
// answers are held open without a word until the responder goes.
class TrackerResponder {
 public:
  explicit TrackerResponder(std::vector<std::string> answers) : answers_(std::move(answers)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the system picks a free one and getsockname reads it back. Test
    // runs side by side therefore do not collide on a fixed port.
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 16);
    socklen_t size = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // Started last, when the socket is listening and port_ is set. A client may connect as soon as
    // the constructor returns, even before Serve reaches accept.
    thread_ = std::thread([this] { Serve(); });
  }
  ~TrackerResponder() { Close(); }
  void Close() {
    // The exchange lets only the first call through, so the destructor may follow an explicit
    // Close.
    if (stop_.exchange(true)) return;
    // Wakes Serve out of a blocking accept. The descriptor is closed only after the join, so its
    // number cannot be reused while the thread still works with it.
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
    std::lock_guard hold(lock_);
    for (int held : held_) close(held);
    held_.clear();
  }
  uint16_t Port() const { return port_; }
  std::string Url(const std::string& path = "/announce") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> Requests() const {
    std::lock_guard hold(lock_);
    return requests_;
  }
  // The request target of the n-th request ("/announce?...").
  std::string Target(size_t n) const {
    const std::vector<std::string> all = Requests();
    if (n >= all.size()) return {};
    const std::string& r = all[n];
    // In "GET /announce?x HTTP/1.0" the first space is at 3, so the target begins at 4; the
    // version starts at 15, which leaves the 11 characters "/announce?x".
    const size_t begin = r.find(' ') + 1;
    return r.substr(begin, r.find(" HTTP/1.0") - begin);
  }

 private:
  void Serve() {
    size_t served = 0;
    while (!stop_.load()) {
      const int connection = accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      std::string request;
      char buffer[4096];
      // Reads up to the blank line that ends the headers, however the bytes are split over
      // packets. If the client closes early, the part received so far is still recorded, possibly
      // as an empty string.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      {
        std::lock_guard hold(lock_);
        // Recorded before the answer goes out, so a client that has its answer can already be
        // found in Requests().
        requests_.push_back(request);
      }
      if (served < answers_.size()) {
        const std::string& answer = answers_[served++];
        // MSG_NOSIGNAL turns a write to a client that has already hung up into an error return
        // instead of a SIGPIPE that would end the test process.
        send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
        close(connection);
      } else {
        std::lock_guard hold(lock_);
        // Kept open so the client sits waiting for a reply, which is how a test gets a request to
        // cancel or time out. Serve goes straight back to accept, so later connections are still
        // taken.
        held_.push_back(connection);
      }
    }
  }

  std::vector<std::string> answers_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex lock_;
  std::vector<std::string> requests_;
  std::vector<int> held_;
  std::thread thread_;
};

// An HTTP/1.0 answer with a body.
inline std::string HttpAnswer(const std::string& body, int status = 200) {
  // The length is taken from the body, so HttpAnswer("abc") announces 3. The status changes only
  // the first line; a body is sent with error codes too.
  return "HTTP/1.0 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

}  // namespace TrackerTests
