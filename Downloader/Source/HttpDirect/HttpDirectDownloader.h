#pragma once
// HTTP direct download: whole pieces fetched from web servers while the
// session's download rate stays below a threshold. One piece at a time goes
// through the system's HTTP client with a PieceDownloadCallback; a complete
// piece is handed to the piece state, which checks it like a piece from a
// peer. The servers, each holding a range of pieces, come from the response
// file and the tracker's answer.
//
// Threads: the session thread runs Step, Store and the setters; the HTTP
// client's threads run the callback. The callback writes the piece buffer
// only while a piece is being fetched and publishes it with the piece-ready
// flag (release); the session thread reads it only after seeing the flag
// (acquire). Bytes received are counted in an atomic that Step moves into the
// session's measures. SetServerList (the tracker's request thread) swaps the
// list under a lock that Step takes; the limits are guarded by a lock of
// their own.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Connecter.h"
#include "LoadResponse.h"
#include "Streaming/Http/DownloadCallback.h"

class PiecePicker;
class RateMeasure;
class StorageWrapper;
class TimeLeftEstimator;
class HttpDirectDownloader;

// What HTTP direct download asks of its engine object.
class DirectDownloadSession {
 public:
  virtual ~DirectDownloadSession() = default;
  // The session was asked to stop.
  virtual bool IsStopping() const = 0;
  // The session's download rate, whole bytes per second.
  virtual uint32_t DownloadRate() = 0;
  // 2 while "[DownloaderFast]" is in force.
  virtual uint32_t GetProfile() const = 0;
  // The cookie of the configuration (both must be set to be sent).
  virtual std::string CookieName() const = 0;
  virtual std::string CookieValue() const = 0;
  // One line for the session's log.
  virtual void SessionLog(const std::string& line) = 0;
};

// One HTTP request for one piece; made with new, deletes itself when the
// request completed.
class PieceDownloadCallback : public Corvane::URL::DownloadCallback {
 public:
  PieceDownloadCallback(HttpDirectDownloader& owner, uint32_t piece, uint32_t expectedLength);
  ~PieceDownloadCallback() override;

  void GetRange(int64_t& first, int64_t& last) override;
  void GetCookie(const char*& name, const char*& data) override;
  bool OnData(const char* data, uint32_t length) override;
  void OnComplete(Corvane::URL::DownloadResult result) override;
  void OnContentRange(int64_t first, int64_t last, int64_t total) override;
  // A shutdown ends the transfer also while it stalls.
  bool IsCancelled() override;
  void SetCookie(const char* name, const char* value);
  void SetRange(int64_t begin, int64_t end);

  uint32_t Piece() const { return piece_; }
  uint32_t Received() const { return received_; }

 private:
  HttpDirectDownloader& owner_;
  uint32_t piece_;
  uint32_t received_ = 0;
  uint32_t expected_;
  std::string cookieName_;
  std::string cookieValue_;
  int64_t rangeBegin_ = -1;
  int64_t rangeEnd_ = -1;
  bool rangeAnswered_ = false;
};

class HttpDirectDownloader : public HttpDirectFigures {
 public:
  static constexpr uint32_t kNoLimit = 0x7FFFFFFF;
  static constexpr uint64_t kServerBytes = 4000000;  // then a server is chosen again
  static constexpr uint32_t kShutdownWaitMs = 10;

  // What starts a request: the system's HTTP client unless a test gives its
  // own. True when the request is on its way (one OnComplete follows).
  using RequestStarter = std::function<bool(const char* url, Corvane::URL::DownloadCallback* callback)>;
  // Raw 32-bit random values for the shuffles.
  using RandomSource = std::function<uint32_t()>;

  // The objects given stay the caller's and must outlive this one; the
  // measures may be null.
  HttpDirectDownloader(DirectDownloadSession& session, StorageWrapper& storage, PiecePicker& picker,
                       RateMeasure* downloadMeasure, TimeLeftEstimator* timeLeft, uint32_t ratePeriod,
                       uint32_t pieceLength, uint64_t chunkLength, uint32_t pieceCount, uint32_t threshold,
                       std::vector<ServerEntry> servers, RateMeasure* fastMeasure);
  ~HttpDirectDownloader() override;
  HttpDirectDownloader(const HttpDirectDownloader&) = delete;
  HttpDirectDownloader& operator=(const HttpDirectDownloader&) = delete;

  void SetEnabled(bool enabled) { enabled_.store(enabled); }
  void Step();
  void SetServerList(std::vector<ServerEntry> servers);
  // Unless halved: limit = value, threshold = min(threshold, value).
  void SetLimit(uint32_t value);
  // threshold = min(limit, value); answers it.
  uint32_t ClampThreshold(uint32_t value);
  void SetHalved(bool halved);
  void ResetRetry() {}
  // What the status list shows (the Connecter reads it through HttpDirectFigures).
  uint64_t GetBytes() const override { return httpBytes_.load(); }
  uint32_t GetRate() override;
  std::string GetCurrentServer() const override;
  // Stops the callbacks' transfers and waits until none is alive.
  void Shutdown();

  bool IsForbidden() const { return forbidden_.load(); }
  bool IsEnabled() const { return enabled_.load(); }
  uint32_t Threshold() const;
  uint32_t Limit() const;
  bool IsHalved() const;
  int32_t CurrentPiece() const { return currentPiece_.load(std::memory_order_acquire); }
  uint32_t LiveCallbacks() const { return liveCallbacks_.load(); }
  uint64_t BytesFromServer() const { return serverBytes_.load(); }
  std::vector<ServerEntry> Servers() const;

  // The address of a piece on a server, and the range within it (both -1:
  // the whole answer).
  struct PieceAddress {
    std::string url;
    int64_t rangeBegin = -1;
    int64_t rangeEnd = -1;
  };
  static PieceAddress AddressOf(const std::string& serverUrl, uint32_t piece, uint32_t pieceLength,
                                uint64_t chunkLength, uint32_t expectedLength);

  void SetRequestStarter(RequestStarter starter) { starter_ = std::move(starter); }
  void SetRandomSource(RandomSource random) { random_ = std::move(random); }
  void SetShutdownSleep(std::function<void(uint32_t)> sleep) { sleep_ = std::move(sleep); }

 private:
  friend class PieceDownloadCallback;
  // Callback side (the HTTP client's threads).
  bool DataReceived(PieceDownloadCallback& callback, const char* data, uint32_t length);
  void Completed(PieceDownloadCallback& callback, Corvane::URL::DownloadResult result, bool whole);
  void CallbackMade() { liveCallbacks_.fetch_add(1); }
  void CallbackGone() { liveCallbacks_.fetch_sub(1); }

  void MoveReceivedBytes();
  void Store();
  void PickAndRequest();
  void Request(int32_t piece, const std::string& serverUrl);
  uint32_t Random();
  template <class T>
  void Shuffle(std::vector<T>& list);

  DirectDownloadSession& session_;
  StorageWrapper& storage_;
  PiecePicker& picker_;
  RateMeasure* downloadMeasure_;
  TimeLeftEstimator* timeLeft_;
  std::unique_ptr<RateMeasure> httpMeasure_;
  RateMeasure* fastMeasure_;
  uint32_t pieceLength_;
  uint64_t chunkLength_;
  uint32_t pieceCount_;

  std::atomic<bool> enabled_{false};
  std::atomic<bool> forbidden_{false};
  std::atomic<bool> pieceReady_{false};
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> httpBytes_{0};
  std::atomic<uint64_t> pendingBytes_{0};  // received, not yet in the measures
  std::atomic<uint32_t> liveCallbacks_{0};
  std::atomic<int32_t> currentPiece_{-1};
  std::atomic<uint64_t> serverBytes_{0};
  uint32_t expectedLength_ = 0;
  std::vector<uint8_t> buffer_;  // the current piece; see the class comment

  mutable std::mutex limitLock_;
  uint32_t threshold_;
  uint32_t limit_ = kNoLimit;
  uint32_t savedLimit_ = 0;
  bool halved_ = false;

  mutable std::mutex serverLock_;
  std::vector<ServerEntry> servers_;
  std::string currentServer_;

  RequestStarter starter_;
  RandomSource random_;
  std::function<void(uint32_t)> sleep_;
};
