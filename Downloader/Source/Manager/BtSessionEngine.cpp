#include "Manager/BtSessionEngine.h"

#include <atomic>
#include <memory>
#include <string>

#include "Corvane/Sys/Mutex.h"
#include "btsession/btsession.h"

namespace {

// The engine object behind the session's seam. The status callback keeps
// the figures the manager thread reads, so it never reads the engine
// object's own record while the session thread writes it.
class BtSessionEngine : public SessionEngine {
 public:
  explicit BtSessionEngine(const SessionEngineCallbacks& callbacks)
      : callbacks_(callbacks),
        engine_(
            [this](const DownloadStatus& status, void*) {
              pending_.store(status.pendingConnections);
              if (callbacks_.status) callbacks_.status(status);
            },
            [this](const std::string& text, void*) {
              if (callbacks_.log) callbacks_.log(text);
            },
            [this](std::string* path, void*) { return callbacks_.askFolder && callbacks_.askFolder(path); },
            [this](std::string* path, void*) { return callbacks_.askFile && callbacks_.askFile(path); },
            callbacks.engineWord, callbacks.report,
            [this](uint32_t port, int32_t state, void*) {
              if (callbacks_.firewall) callbacks_.firewall(port, static_cast<uint32_t>(state));
            },
            [this](const std::string& address, int32_t port, void*) {
              if (callbacks_.portMapping) callbacks_.portMapping(address, port);
            },
            nullptr) {}

  uint32_t Initialize(const SessionEngineArgs& a) override {
    return engine_.Initialize(*a.config, a.stopRequested, a.engineFlag, a.allowFlag, a.controlFlag, *a.response,
                              a.settings, a.profile, a.metaPath);
  }
  uint32_t Run() override { return engine_.Run(); }
  void Shutdown() override { engine_.Shutdown(); }
  void SetLogPrefix(const std::string& prefix) override { engine_.SetLogPrefix(prefix); }
  void SetMultiSession(bool multi) override { engine_.SetMultiSession(multi); }
  bool IsFinished() const override { return engine_.IsFinished(); }
  bool NeedsRestart() const override { return engine_.NeedsRestart(); }
  bool RestartAllowed() const override { return engine_.RestartOnBrokenPiece(); }
  uint32_t GetErrorCode() const override { return engine_.GetErrorCode(); }
  uint64_t GetErrorDetail() const override { return engine_.GetErrorDetail(); }
  bool TrackerReady() const override { return engine_.TrackerReady(); }
  uint32_t PendingConnections() const override { return pending_.load(); }
  // One front entry of the peer queue per pass of the manager.
  void ConnectQueuedPeers() override { engine_.ConnectQueuedPeers(1); }
  // Under the step lock: every step reads the configuration copy.
  void SetDirectDownloadDisabled(bool disabled) override {
    Corvane::ScopedLock hold(engine_.StepLock());
    engine_.SetDirectDownloadDisabled(disabled);
  }
  void SetDownloadPaused(bool paused) override {
    Corvane::ScopedLock hold(engine_.StepLock());
    engine_.SetDownloadPaused(paused);
  }
  void PublishStatus() override { engine_.PublishStatus(); }
  // The engine object's tracker seam keeps no announced state yet, so no
  // download counts as announced and no statistics report is sent.
  bool TrackerStarted() const override { return false; }

 private:
  SessionEngineCallbacks callbacks_;
  std::atomic<uint32_t> pending_{0};
  BtSession engine_;
};

}  // namespace

std::unique_ptr<SessionEngine> MakeBtSessionEngine(const SessionEngineCallbacks& callbacks) {
  return std::make_unique<BtSessionEngine>(callbacks);
}
