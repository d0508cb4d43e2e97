/*
 * Runs a BtSession over real files while the test controls everything around it. SetUp installs a
 * process-wide factory that makes the recording parts, Init builds the session through Make if
 * there is none yet and calls Initialize, and TearDown shuts the session down and puts an empty
 * factory back. The recording parts write to records the fixture shares with them, so results can
 * still be read after the session is gone. Whatever the factory, the config or the hook supplies
 * has to be set before Init.
 */
#pragma once
// An engine object over real files in a fresh data root: a response record
// made by hand, a recording tracker client and direct downloader registered
// through the component factory, and clocks, free space and network state
// the test sets.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "LoadResponse.h"
#include "Sha1Digest.h"
#include "TestSupport/TempDir.h"
#include "Tests/LogFixture.h"
#include "btsession/btsession.h"

namespace SessionTest {

// Time moves only through AdvanceMs: Sleep just counts its calls, so the session's run loop spins
// without waiting and no timer advances by itself. The clocks share one source; with ms at 100000
// they read 100000 ms, 100 s and 100000000000 ns.
class ManualEnvironment : public EngineEnvironment {
 public:
  uint32_t NowMs() override { return ms.load(); }
  uint32_t NowSeconds() override { return ms.load() / 1000; }
  int64_t SystemTimeNs() override { return int64_t{ms.load()} * 1000000; }
  void Sleep(uint32_t) override { ++sleeps; }
  uint64_t FreeDiskSpace(const char*) override { return freeSpace.load(); }
  bool IsOffline() override { return offline.load(); }
  void AdvanceMs(uint32_t d) { ms += d; }

  std::atomic<uint32_t> ms{100000};
  std::atomic<uint64_t> freeSpace{uint64_t{1} << 40};
  std::atomic<bool> offline{false};
  std::atomic<uint32_t> sleeps{0};
};

// The lock guards both vectors. Add and Count take it themselves, and since std::mutex is not
// recursive, code that already holds it must touch the vectors directly, as SelectTracker does
// with announceList.
struct TrackerRecord {
  std::mutex lock;
  std::vector<std::string> calls;
  std::vector<std::string> announceList;
  void Add(const std::string& call) {
    std::lock_guard<std::mutex> hold(lock);
    calls.push_back(call);
  }
  // Compares whole texts, so arguments count: "Announce 2" is not found by asking for "Announce".
  size_t Count(const std::string& call) {
    std::lock_guard<std::mutex> hold(lock);
    size_t n = 0;
    for (const std::string& c : calls) n += c == call;
    return n;
  }
};

class RecordingTracker : public SessionTracker {
 public:
  RecordingTracker(BtSession& session, std::shared_ptr<TrackerRecord> record) : session_(session), record_(record) {}
  // The record outlives this object through its shared pointer, so a test can check that the
  // tracker was destroyed and what came before it.
  ~RecordingTracker() override { record_->Add("destroyed"); }
  void SetAnnounceList(const std::vector<std::string>& list) override {
    std::lock_guard<std::mutex> hold(record_->lock);
    record_->announceList = list;
  }
  void Start(Connecter* c) override { record_->Add(c ? "Start" : "Start(null)"); }
  // An empty announce list is what makes Initialize fail with error code 3 in these tests.
  bool SelectTracker() override {
    std::lock_guard<std::mutex> hold(record_->lock);
    return !record_->announceList.empty();
  }
  // The three digits are background, control and complete in that order: an unfinished download
  // outside the background profile with peer traffic on gives "UpdateInterval 010".
  void UpdateInterval(bool background, bool control, bool complete) override {
    record_->Add(std::string("UpdateInterval ") + (background ? "1" : "0") + (control ? "1" : "0") +
                 (complete ? "1" : "0"));
  }
  void Step() override {
    record_->Add("Step");
    // Runs inside BtSession::Step, so a hook can act in the middle of a step, for example by
    // setting the stop flag before the completed event is considered.
    if (onStep) onStep(session_);
  }
  void AnnounceNow() override { record_->Add("AnnounceNow"); }
  void Announce(int32_t event) override { record_->Add("Announce " + std::to_string(event)); }
  void Stop() override { record_->Add("Stop"); }
  void CancelAndWait() override { record_->Add("CancelAndWait"); }

  std::function<void(BtSession&)> onStep;

 private:
  BtSession& session_;
  std::shared_ptr<TrackerRecord> record_;
};

// The test writes forbidden and rate, and the direct downloader reads them. The other fields go
// the opposite way and hold what the session last asked for or how often it did so.
struct DirectRecord {
  std::atomic<bool> forbidden{false};
  std::atomic<uint32_t> rate{0};
  std::atomic<bool> enabled{false};
  std::atomic<bool> halved{false};
  std::atomic<uint32_t> steps{0};
  std::atomic<uint32_t> resets{0};
  std::atomic<bool> shutDown{false};
  std::atomic<uint32_t> threshold{0};
};

class RecordingDirect : public SessionDirect {
 public:
  RecordingDirect(std::shared_ptr<DirectRecord> record, uint32_t threshold) : record_(record) {
    record_->threshold = threshold;
  }
  uint64_t GetBytes() const override { return 0; }
  uint32_t GetRate() override { return record_->rate.load(); }
  std::string GetCurrentServer() const override { return "test"; }
  void SetEnabled(bool enabled) override { record_->enabled = enabled; }
  void Step() override { ++record_->steps; }
  bool IsForbidden() const override { return record_->forbidden.load(); }
  void SetLimit(uint32_t) override {}
  // Accepts the value unchanged, so the recorded threshold is exactly the one that was asked for.
  uint32_t ClampThreshold(uint32_t value) override {
    record_->threshold = value;
    return value;
  }
  void SetHalved(bool halved) override { record_->halved = halved; }
  void ResetRetry() override { ++record_->resets; }
  void SetServerList(const std::vector<ServerEntry>&) override {}
  void Shutdown() override { record_->shutDown = true; }

 private:
  std::shared_ptr<DirectRecord> record_;
};

// A download's content: files below the download folder, bytes, hashes.
struct Content {
  std::string name = "Game";
  std::vector<std::pair<std::string, int64_t>> files;  // paths with "\" below the root
  int32_t pieceLength = 16384;
  std::string data;
  bool single = false;

  // The files lie in data one after the other without gaps: with lengths 100 and 50, index 1
  // yields the 50 bytes from offset 100.
  std::string FileData(size_t index) const {
    int64_t at = 0;
    for (size_t i = 0; i < index; ++i) at += files[i].second;
    return data.substr(static_cast<size_t>(at), static_cast<size_t>(files[index].second));
  }
};

// The same seed and sizes give the same bytes on each run, so hashes and expected file contents
// can be computed again at any point of a test.
inline Content MakeContent(std::vector<std::pair<std::string, int64_t>> files, int32_t pieceLength, uint32_t seed = 7) {
  Content c;
  c.files = std::move(files);
  c.pieceLength = pieceLength;
  size_t total = 0;
  for (const auto& f : c.files) total += static_cast<size_t>(f.second);
  c.data.resize(total);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < total; ++i) {
    x = x * 1103515245u + 12345;
    // Takes bits 16 to 23, because the lowest bits of such a generator repeat after very few
    // steps.
    c.data[i] = static_cast<char>(x >> 16);
  }
  return c;
}

// Hashes the data piece by piece, with a shorter last piece where it does not divide evenly: 40000
// bytes at a piece length of 16384 give pieces of 16384, 16384 and 7232 bytes, so 60 hash bytes
// and a pieceCount of 3.
inline ResponseInfo MakeResponse(const Content& c, const std::string& announce = "http://127.0.0.1:9/announce") {
  ResponseInfo r;
  r.announce = announce;
  r.name = c.name;
  r.pieceLength = c.pieceLength;
  r.chunkLength = c.pieceLength;
  for (size_t at = 0; at < c.data.size(); at += static_cast<size_t>(c.pieceLength)) {
    const size_t n = std::min(c.data.size() - at, static_cast<size_t>(c.pieceLength));
    const Sha1Digest d = Sha1Digest::Of(c.data.data() + at, n);
    r.pieces.append(reinterpret_cast<const char*>(d.bytes.data()), 20);
  }
  r.pieceCount = static_cast<uint32_t>(r.pieces.size() / 20);
  for (const auto& [path, length] : c.files) r.files.push_back({path, length});
  // A totalLength above zero is what sends Initialize down its single-file branch; otherwise it
  // adds up the file lengths.
  if (c.single) {
    r.totalLength = c.files[0].second;
    r.files[0].path = c.name;
  }
  // Not the digest of an info dictionary, only 20 bytes that follow from the content. Two contents
  // with the same first 1000 bytes get the same info hash.
  const Sha1Digest h = Sha1Digest::Of(c.data.data(), std::min<size_t>(c.data.size(), 1000));
  std::copy(h.bytes.begin(), h.bytes.end(), r.infoHash.begin());
  return r;
}

// A port nobody listens on now (the kernel's choice, released again).
uint16_t FreePort();

class SessionFixture : public ::testing::Test {
 public:
  void SetUp() override {
    tracker = std::make_shared<TrackerRecord>();
    direct = std::make_shared<DirectRecord>();
    EngineComponentFactory factory;
    auto trackerRecord = tracker;
    auto directRecord = direct;
    auto* self = this;
    factory.makeTracker = [trackerRecord, self](BtSession& s) {
      auto t = std::make_unique<RecordingTracker>(s, trackerRecord);
      // The hook is copied when Initialize makes the tracker, so onTrackerStep has to be set
      // before Init; a later change does not reach the tracker.
      t->onStep = self->onTrackerStep;
      return t;
    };
    factory.makeDirect = [directRecord](BtSession&, const DirectDownloadArgs& args) {
      return std::make_unique<RecordingDirect>(directRecord, args.threshold);
    };
    SetEngineComponentFactory(factory);
    config.downloadFolder = "C:\\dl";
    config.downloadFolderState = 0;
    config.listenPort = 0;
    // With listenPort 0 and equal range limits, the session tries exactly this one port.
    const uint16_t port = FreePort();
    config.minPort = port;
    config.maxPort = port;
    config.upnpMode = 0;
    config.localDiscoveryOff = true;
    config.resolveLocalAddress = false;
    control = 1;
    allow = 1;
  }
  // The session has to go here and not with the members: statusLock and sessionLog are declared
  // after it and would be destroyed first, while its Shutdown still calls the status callback.
  void TearDown() override {
    if (session) session->Shutdown();
    session.reset();
    SetEngineComponentFactory(EngineComponentFactory());
  }

  BtSession& Make(CReportParameter* report = nullptr) {
    session = std::make_unique<BtSession>(
        [this](const DownloadStatus& s, void*) {
          std::lock_guard<std::mutex> hold(statusLock);
          ++published;
          lastState = s.state;
        },
        [this](const std::string& text, void*) {
          std::lock_guard<std::mutex> hold(statusLock);
          sessionLog.push_back(text);
        },
        nullptr, nullptr, 0, report, nullptr, nullptr, nullptr);
    // Set before Initialize, which already reads clocks and free space and may sleep while it
    // waits for the location lock.
    session->SetEnvironment(&env);
    return *session;
  }

  // A test that wants a report calls Make itself first; this call then uses that session.
  uint32_t Init(const ResponseInfo& response, uint32_t profile = 0) {
    if (!session) Make();
    return session->Initialize(config, &stop, &engine, &allow, &control, response, &settings, profile, nullptr);
  }

  // Host path of a Windows path below the data root.
  std::string Host(const std::string& windowsPath) const {
    // Drops the drive part, so "C:\dl\Game\a.bin" becomes "dl/Game/a.bin" below the root. A path
    // shorter than three characters makes substr throw.
    std::string relative = windowsPath.substr(3);
    for (char& ch : relative)
      if (ch == '\\') ch = '/';
    return root.Host(relative);
  }

  bool Logged(const std::string& line) {
    for (const std::string& l : logs.Lines(session->GetLog().Path())) {
      // Accepts the line alone or followed by a " (L:" suffix. The rfind with position 0 matches
      // only at the start of the logged line.
      if (l == line || l.rfind(line + " (L:", 0) == 0) return true;
    }
    return false;
  }

  TestSupport::ScopedDataRoot root;
  ScopedLogFolder logs;
  ManualEnvironment env;
  SessionConfig config;
  ProfileSettings settings;
  // Initialize keeps the addresses of these flags. They are declared before session and so outlive
  // it.
  std::atomic<uint8_t> stop{0}, engine{0}, allow{1}, control{1};
  std::shared_ptr<TrackerRecord> tracker;
  std::shared_ptr<DirectRecord> direct;
  std::function<void(BtSession&)> onTrackerStep;
  std::unique_ptr<BtSession> session;
  std::mutex statusLock;
  uint32_t published = 0;
  uint32_t lastState = 0;
  std::vector<std::string> sessionLog;
};

}  // namespace SessionTest
