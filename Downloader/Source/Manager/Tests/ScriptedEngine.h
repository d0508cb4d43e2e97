/*
 * Stands in for the real engine by installing a factory that builds a ScriptedEngine for each
 * session that asks for one. Settings in the shared Script steer what Initialize returns and how
 * Run behaves, and the engines write counters and recorded arguments back into it. Initialize has
 * to come before Run, because it supplies the stop flag that Run polls. The Script is held by
 * reference, so it must outlive every engine built from it.
 */
#pragma once
// A scripted engine object for the session and manager tests: it records
// what the session tells it and runs until it is stopped, completing when
// the test says so. Everything it shares with the test is atomic or locked.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Manager/DownloadManager.h"

namespace ManagerTest {

// The condition is tested before the deadline, so one that already holds succeeds at once,
// whatever the limit. The steady clock keeps changes of the system time from shortening or
// stretching the wait.
inline bool WaitUntil(const std::function<bool()>& condition, int seconds = 60) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// What every engine made while a Script is registered shares with the test.
struct Script {
  // Zero means success. With any other value Initialize returns it and TrackerReady stays false.
  std::atomic<uint32_t> initializeResult{0};
  std::atomic<bool> complete{false};   // engines finish their download
  // Each Run uses up one: with 2, the next two runs end at once and the third runs normally.
  std::atomic<int> restartsWanted{0};  // the next runs ask for a rebuild
  std::atomic<bool> restartAllowed{true};
  std::atomic<uint32_t> pending{0};
  // The made counter only grows, while alive and running go down again when an engine is destroyed
  // or its Run ends.
  std::atomic<int> made{0}, alive{0}, running{0}, shutdowns{0}, connects{0}, pendingAsked{0}, published{0};

  std::mutex lock;
  // The prefixes and multi lists are indexed by order of construction, but args and the two lists
  // after it by order of Initialize calls. The same index need not mean the same engine in both
  // groups.
  std::vector<std::string> prefixes;  // each engine's log prefix ("" when none)
  std::vector<bool> multi;
  std::vector<SessionEngineArgs> args;
  std::vector<uint8_t> pausedAtStart, directOffAtStart;
};

class ScriptedEngine : public SessionEngine {
 public:
  ScriptedEngine(Script& script, const SessionEngineCallbacks& callbacks) : script_(script), callbacks_(callbacks) {
    script_.made++;
    script_.alive++;
    std::lock_guard hold(script_.lock);
    // The size before the append is this engine's own index: the third engine gets slot 2. The
    // lock covers both appends, so the two lists stay in step.
    slot_ = script_.prefixes.size();
    script_.prefixes.emplace_back();
    script_.multi.push_back(false);
  }
  ~ScriptedEngine() override { script_.alive--; }

  uint32_t Initialize(const SessionEngineArgs& args) override {
    {
      std::lock_guard hold(script_.lock);
      script_.args.push_back(args);
      // The flags are copied now because args keeps only a pointer to the config, whose contents
      // may change later.
      script_.pausedAtStart.push_back(args.config->downloadPaused);
      script_.directOffAtStart.push_back(args.config->directDownloadDisabled);
    }
    // The flag is borrowed from the caller and has to stay valid until Run returns.
    stop_ = args.stopRequested;
    restartAllowed_ = script_.restartAllowed.load();
    const uint32_t result = script_.initializeResult.load();
    ready_.store(result == 0);
    return result;
  }
  uint32_t Run() override {
    script_.running++;
    // A run that asks for a rebuild returns before any status is published, so the session never
    // sees it as running. needsRestart_ stays set for the life of this object.
    if (script_.restartsWanted.load() > 0) {
      script_.restartsWanted--;
      needsRestart_.store(true);
      script_.running--;
      return 1;
    }
    DownloadStatus status;
    status.state = DownloadStatus::kRunning;
    callbacks_.status(status);
    while (!stop_->load()) {
      // Completion does not end the loop; only the stop flag does. The finished_ test makes the
      // complete status go out once, and setting it before the callback lets the callback already
      // see IsFinished as true.
      if (script_.complete.load() && !finished_.load()) {
        finished_.store(true);
        status.state = DownloadStatus::kComplete;
        callbacks_.status(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    script_.running--;
    return finished_.load() ? 2 : 3;
  }
  void Shutdown() override {
    ready_.store(false);
    script_.shutdowns++;
  }
  void SetLogPrefix(const std::string& prefix) override {
    std::lock_guard hold(script_.lock);
    script_.prefixes[slot_] = prefix;
  }
  void SetMultiSession(bool multi) override {
    std::lock_guard hold(script_.lock);
    script_.multi[slot_] = multi;
  }
  bool IsFinished() const override { return finished_.load(); }
  bool NeedsRestart() const override { return needsRestart_.load(); }
  bool RestartAllowed() const override { return restartAllowed_; }
  uint32_t GetErrorCode() const override { return 0; }
  uint64_t GetErrorDetail() const override { return 0; }
  bool TrackerReady() const override { return ready_.load(); }
  uint32_t PendingConnections() const override {
    script_.pendingAsked++;
    return script_.pending.load();
  }
  void ConnectQueuedPeers() override { script_.connects++; }
  void SetDirectDownloadDisabled(bool disabled) override { directOff_.store(disabled); }
  void SetDownloadPaused(bool paused) override { paused_.store(paused); }
  void PublishStatus() override { script_.published++; }
  bool TrackerStarted() const override { return false; }

  std::atomic<bool> paused_{false}, directOff_{false};

 private:
  Script& script_;
  SessionEngineCallbacks callbacks_;
  size_t slot_ = 0;
  std::atomic<uint8_t>* stop_ = nullptr;
  std::atomic<bool> ready_{false}, finished_{false}, needsRestart_{false};
  bool restartAllowed_ = true;
};

// Registers engines of the script for the scope.
class ScopedScript {
 public:
  ScopedScript() {
    // The factory captures this object, so the destructor has to unregister it before the script
    // goes away.
    SetSessionEngineFactory([this](const SessionEngineCallbacks& callbacks) {
      auto engine = std::make_unique<ScriptedEngine>(script, callbacks);
      {
        std::lock_guard hold(enginesLock_);
        // Ownership goes to the caller of the factory. last_ only observes, and it dangles once
        // that engine is destroyed.
        last_ = engine.get();
      }
      return std::unique_ptr<SessionEngine>(std::move(engine));
    });
  }
  ~ScopedScript() { SetSessionEngineFactory(nullptr); }
  ScriptedEngine* Last() {
    std::lock_guard hold(enginesLock_);
    return last_;
  }

  Script script;

 private:
  std::mutex enginesLock_;
  ScriptedEngine* last_ = nullptr;
};

}  // namespace ManagerTest
