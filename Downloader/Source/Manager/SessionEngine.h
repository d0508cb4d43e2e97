#pragma once
// What a download session asks of its engine object, and the factory that
// makes engine objects. The engine object registers its factory at start;
// tests register scripted engines. Without a factory a session's run fails
// (result 1) at once.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "LoadResponse.h"
#include "SessionConfig.h"
#include "TextUtilities.h"
#include "btsession/DownloadStatus.h"

class CDownloadSession;
class CReportParameter;

// The initialisation's arguments, in the order the engine object takes them.
struct SessionEngineArgs {
  const SessionConfig* config = nullptr;
  std::atomic<uint8_t>* stopRequested = nullptr;
  std::atomic<uint8_t>* engineFlag = nullptr;
  std::atomic<uint8_t>* allowFlag = nullptr;
  std::atomic<uint8_t>* controlFlag = nullptr;
  const ResponseInfo* response = nullptr;
  const ProfileSettings* settings = nullptr;
  uint32_t profile = 0;
  const char* metaPath = nullptr;  // null when empty
};

// The callbacks given to the engine object at its construction. They may be
// called from the engine object's threads.
struct SessionEngineCallbacks {
  std::function<void(const DownloadStatus& status)> status;
  std::function<void(const std::string& text)> log;
  std::function<bool(void* argument)> askFolder;  // a download of several files
  std::function<bool(void* argument)> askFile;    // a single file
  uint32_t engineWord = 0;
  CReportParameter* report = nullptr;
  std::function<bool(uint32_t first, uint32_t second)> firewall;
  // Port -1: the engine object is stopping.
  std::function<bool(const std::string& host, int32_t port)> portMapping;
  CDownloadSession* session = nullptr;
};

class SessionEngine {
 public:
  virtual ~SessionEngine() = default;
  // Initialisation and run results: 0 ready; 1 failed, 2 complete, 3 stopped.
  virtual uint32_t Initialize(const SessionEngineArgs& args) = 0;
  virtual uint32_t Run() = 0;
  virtual void Shutdown() = 0;
  virtual void SetLogPrefix(const std::string& prefix) = 0;
  virtual void SetMultiSession(bool multi) = 0;
  virtual bool IsFinished() const = 0;
  virtual bool NeedsRestart() const = 0;
  // The engine object's copy of the configuration allows a rebuild.
  virtual bool RestartAllowed() const = 0;
  virtual uint32_t GetErrorCode() const = 0;
  virtual uint64_t GetErrorDetail() const = 0;
  // Initialised and not shut down: queued peers may be connected.
  virtual bool TrackerReady() const = 0;
  // The connection layer's pending outgoing connects as last recorded.
  virtual uint32_t PendingConnections() const = 0;
  virtual void ConnectQueuedPeers() = 0;
  // Written into the engine object's copy of the configuration.
  virtual void SetDirectDownloadDisabled(bool disabled) = 0;
  virtual void SetDownloadPaused(bool paused) = 0;
  // Publishes the status once more (so an error reaches the caller).
  virtual void PublishStatus() = 0;
  // The tracker client announced the download and did not undo it.
  virtual bool TrackerStarted() const = 0;
};

using SessionEngineFactory = std::function<std::unique_ptr<SessionEngine>(const SessionEngineCallbacks& callbacks)>;
void SetSessionEngineFactory(SessionEngineFactory factory);
SessionEngineFactory GetSessionEngineFactory();
