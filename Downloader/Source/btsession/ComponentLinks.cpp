// The engine object's built-in tracker client and HTTP direct downloader: the
// real ones, each with the small object that answers what it asks of the
// engine object.

#include "btsession/ComponentLinks.h"

#include "HttpDirect/HttpDirectDownloader.h"
#include "Tracker/TrackerClient.h"
#include "Tracker/TrackerSession.h"
#include "btsession/btsession.h"

namespace {

// Forwards what TrackerClient asks to the engine object and keeps nothing of its own but the
// reference, so the BtSession must outlive it. The connecter and the direct downloader may both be
// absent: counts then read as 0, and settings meant for the downloader are dropped.
class TrackerLink final : public TrackerSession {
 public:
  explicit TrackerLink(BtSession& s) : s_(s) {}
  // Returns the 20 raw hash bytes, not hex text. The length is passed explicitly because the hash
  // may contain a zero byte, at which a plain C string conversion would end.
  std::string InfoHash() const override {
    uint8_t hash[20];
    s_.GetInfoHash(hash);
    return std::string(reinterpret_cast<const char*>(hash), 20);
  }
  std::string PeerId() const override { return s_.GetPeerId(); }
  std::string AnnounceKey() const override { return s_.GetAnnounceKey(); }
  uint16_t ListenPort() const override { return static_cast<uint16_t>(s_.GetListenPort()); }
  bool NoIncomingRaised() const override { return s_.NoIncomingRaised(); }
  uint64_t HttpDirectBytes() const override { return s_.GetDirect() ? s_.GetDirect()->GetBytes() : 0; }
  // The connecter also fills two separate figures through its pointer arguments; they are
  // discarded here and only the return value is passed on.
  uint32_t CountConnections() override {
    uint32_t a = 0, b = 0;
    return s_.GetConnecter() ? s_.GetConnecter()->CountConnections(&a, &b) : 0;
  }
  uint32_t CountInterested() override { return s_.GetConnecter() ? s_.GetConnecter()->CountInterested() : 0; }
  DownloadStatus& Status() override { return s_.Status(); }
  void LogCallback(const std::string& text) override { s_.Log(text); }
  void LogFile(const std::string& line) override { s_.GetLog().Write(line); }
  // The sense is inverted: true while the download is not paused.
  bool ControlFlag() const override { return !s_.IsPaused(); }
  bool StopRequested() const override { return s_.IsStopping(); }
  void SetStopLoop() override { s_.RequestStopLoop(); }
  bool CompletionInFlight() const override { return s_.CompletionInFlight(); }
  void ClearCompletionOwed() override { s_.ClearCompletionOwed(); }
  void ClearCompletionInFlight() override { s_.ClearCompletionInFlight(); }
  void QueuePeers(const std::vector<PeerEntry>& peers) override { s_.QueuePeers(peers); }
  void RenewPeerIdAndKey() override { s_.RenewPeerIdAtNextStep(); }
  void SetDirectServerList(std::vector<ServerEntry> servers) override {
    if (SessionDirect* d = s_.GetDirect()) d->SetServerList(servers);
  }
  // The downloader takes the value as given for its limit, while the engine object gets it after
  // ClampThreshold, so the two may differ. Without a direct downloader neither is changed.
  void SetDirectDownloadLimit(uint32_t threshold) override {
    if (SessionDirect* d = s_.GetDirect()) {
      d->SetLimit(threshold);
      s_.SetDirectThresholdAtNextStep(d->ClampThreshold(threshold));
    }
  }

 private:
  BtSession& s_;
};

// Owns the TrackerClient together with the link it calls back through. CancelAndWait destroys the
// client, which is why each forwarding method tests client_ first: later calls do nothing, and
// SelectTracker answers false just as it does for an empty announce list.
class RealTracker final : public SessionTracker {
 public:
  // The client is built without knowing the session; it receives link_ and the configuration only
  // in Start.
  explicit RealTracker(BtSession& s) : link_(s), session_(s), client_(std::make_unique<TrackerClient>()) {}
  void SetAnnounceList(const std::vector<std::string>& list) override {
    if (client_) client_->SetTrackerList(list);
  }
  // The connecter argument is ignored, because TrackerLink asks the session for its connecter at
  // each call and so copes with one that is null.
  void Start(Connecter*) override {
    if (client_) client_->Start(link_, session_.GetConfig());
  }
  bool SelectTracker() override { return client_ && client_->SelectTracker(); }
  void UpdateInterval(bool background, bool controlFlag, bool complete) override {
    if (client_) client_->UpdateInterval(background, controlFlag, complete);
  }
  void Step() override {
    if (client_) client_->Step();
  }
  void AnnounceNow() override {
    if (client_) client_->AnnounceNow();
  }
  // The signed event is passed on as unsigned, so 2 stays 2 while a negative value would wrap to a
  // very large number.
  void Announce(int32_t event) override {
    if (client_) client_->Announce(static_cast<uint32_t>(event));
  }
  void Stop() override {
    if (client_) client_->Stop();
  }
  // The client's destructor cancels a running request and waits for it.
  void CancelAndWait() override { client_.reset(); }

 private:
  // Must stay declared before client_. Members are destroyed in reverse order, so the client's
  // destructor finishes waiting for its request while the link that request may call still exists.
  TrackerLink link_;
  BtSession& session_;
  std::unique_ptr<TrackerClient> client_;
};

// The same kind of forwarder for HttpDirectDownloader: stop flag, rate, profile, cookie and log
// lines come from the engine object at the time of each call, so later changes there are seen
// without handing them over again.
class DirectLink final : public DirectDownloadSession {
 public:
  explicit DirectLink(BtSession& s) : s_(s) {}
  bool IsStopping() const override { return s_.IsStopping(); }
  uint32_t DownloadRate() override { return static_cast<uint32_t>(s_.GetDownloadRate()); }
  uint32_t GetProfile() const override { return s_.GetProfile(); }
  std::string CookieName() const override { return s_.GetConfig().cookieName; }
  std::string CookieValue() const override { return s_.GetConfig().cookieValue; }
  void SessionLog(const std::string& line) override { s_.Log(line); }

 private:
  BtSession& s_;
};

// Joins the SessionDirect interface to a HttpDirectDownloader held by value, so the downloader
// lives exactly as long as this object and, unlike the tracker's client, needs no null checks.
class RealDirect final : public SessionDirect {
 public:
  // storage and picker are dereferenced here, so both must be set although their defaults are
  // null; the measures and the estimator go on as pointers. The int64_t piece length is narrowed
  // to 32 bits and must therefore stay below 4 GiB: exactly 4294967296 would arrive as 0.
  RealDirect(BtSession& s, const DirectDownloadArgs& a)
      : link_(s),
        direct_(link_, *a.storage, *a.picker, a.downloaded, a.timeLeft, a.ratePeriod,
                static_cast<uint32_t>(a.pieceLength), static_cast<uint64_t>(a.chunkLength),
                static_cast<uint32_t>(a.pieceCount), a.threshold, a.servers, a.downloadedWhileFast) {}
  uint64_t GetBytes() const override { return direct_.GetBytes(); }
  uint32_t GetRate() override { return direct_.GetRate(); }
  std::string GetCurrentServer() const override { return direct_.GetCurrentServer(); }
  void SetEnabled(bool enabled) override { direct_.SetEnabled(enabled); }
  void Step() override { direct_.Step(); }
  bool IsForbidden() const override { return direct_.IsForbidden(); }
  void SetLimit(uint32_t value) override { direct_.SetLimit(value); }
  uint32_t ClampThreshold(uint32_t value) override { return direct_.ClampThreshold(value); }
  void SetHalved(bool halved) override { direct_.SetHalved(halved); }
  void ResetRetry() override { direct_.ResetRetry(); }
  void SetServerList(const std::vector<ServerEntry>& servers) override { direct_.SetServerList(servers); }
  void Shutdown() override { direct_.Shutdown(); }
  HttpDirectDownloader& Downloader() { return direct_; }

 private:
  // Must stay declared before direct_, which is constructed with a reference to it and is
  // destroyed first.
  DirectLink link_;
  HttpDirectDownloader direct_;
};

}  // namespace

// The caller owns the result, which keeps a reference to the session and so has to be destroyed
// before it.
std::unique_ptr<SessionTracker> MakeBuiltInTracker(BtSession& session) {
  return std::make_unique<RealTracker>(session);
}

// The same ownership holds here. The wrapper does not keep args itself, so the struct may be a
// temporary.
std::unique_ptr<SessionDirect> MakeBuiltInDirect(BtSession& session, const DirectDownloadArgs& args) {
  return std::make_unique<RealDirect>(session, args);
}
