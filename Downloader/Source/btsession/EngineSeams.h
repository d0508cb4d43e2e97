#pragma once
// What the engine object needs of the parts around it that it does not build
// itself: the clocks, pauses, free space and network state it reads (tests
// move them by hand), the tracker client and the HTTP direct downloader
// (made through a factory the downloader registers; tests register recording
// ones), the statistics report it fills and the session it reports to.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Connecter.h"
#include "LoadResponse.h"
#include "Reports/ReportParameter.h"
#include "storagewrapper/PieceReportCounters.h"

class BtSession;
class PiecePicker;
class RateMeasure;
class StorageWrapper;
class TimeLeftEstimator;

// Clocks, pauses and machine facts. The default reads the core clocks, the
// file layer's free space and the host's interfaces.
class EngineEnvironment {
 public:
  virtual ~EngineEnvironment() = default;
  // Low 32 bits of the monotonic millisecond clock.
  virtual uint32_t NowMs();
  // Monotonic seconds (low 32 bits).
  virtual uint32_t NowSeconds();
  // Core system time in nanoseconds.
  virtual int64_t SystemTimeNs();
  virtual void Sleep(uint32_t milliseconds);
  // Bytes free on the volume of the path (the working directory's for null).
  virtual uint64_t FreeDiskSpace(const char* path);
  virtual bool IsOffline();

  static EngineEnvironment& Default();
};

// The tracker client as the engine object drives it.
class SessionTracker {
 public:
  virtual ~SessionTracker() = default;
  virtual void SetAnnounceList(const std::vector<std::string>& list) = 0;
  virtual void Start(Connecter* connecter) = 0;
  // False when the announce list is empty.
  virtual bool SelectTracker() = 0;
  virtual void UpdateInterval(bool background, bool controlFlag, bool complete) = 0;
  virtual void Step() = 0;
  virtual void AnnounceNow() = 0;
  // 2: the "completed" announce.
  virtual void Announce(int32_t event) = 0;
  // The final "stopped" announce.
  virtual void Stop() = 0;
  // Ends a running request and returns once none runs, so the components a
  // request thread reads may go.
  virtual void CancelAndWait() = 0;
};

// What the HTTP direct downloader is built from.
struct DirectDownloadArgs {
  StorageWrapper* storage = nullptr;
  PiecePicker* picker = nullptr;
  RateMeasure* downloaded = nullptr;  // measure 2
  TimeLeftEstimator* timeLeft = nullptr;
  uint32_t ratePeriod = 20;
  int64_t pieceLength = 0;
  int64_t chunkLength = 0;
  int32_t pieceCount = 0;
  uint32_t threshold = 0;
  std::vector<ServerEntry> servers;
  RateMeasure* downloadedWhileFast = nullptr;  // measure 7
};

// The HTTP direct downloader as the engine object drives it.
class SessionDirect : public HttpDirectFigures {
 public:
  virtual void SetEnabled(bool enabled) = 0;
  virtual void Step() = 0;
  // A server answered 403.
  virtual bool IsForbidden() const = 0;
  virtual void SetLimit(uint32_t value) = 0;
  virtual uint32_t ClampThreshold(uint32_t value) = 0;
  virtual void SetHalved(bool halved) = 0;
  virtual void ResetRetry() = 0;
  virtual void SetServerList(const std::vector<ServerEntry>& servers) = 0;
  // Ends every request; no callback comes afterwards.
  virtual void Shutdown() = 0;
};

struct EngineComponentFactory {
  std::function<std::unique_ptr<SessionTracker>(BtSession&)> makeTracker;
  std::function<std::unique_ptr<SessionDirect>(BtSession&, const DirectDownloadArgs&)> makeDirect;
};
// The factory engine objects made afterwards use; an empty member gives the
// built-in stand-in (a tracker client that only keeps its list, a direct
// downloader with no servers).
void SetEngineComponentFactory(const EngineComponentFactory& factory);
EngineComponentFactory GetEngineComponentFactory();
