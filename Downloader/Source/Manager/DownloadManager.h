#pragma once
// Download sessions and the download manager. A session owns one download:
// its response file data, configuration, network configuration, statistics
// report, thread and engine object. Its thread waits for the start event,
// builds the engine object, initialises and runs it (again after a rebuild
// the engine object asks for) and reports the end. The manager keeps the
// sessions, starts their threads, paces queued connects across them on its
// own thread every 50 ms, stops everything when asked or once all completed,
// and tells the caller when all completed and when everything stopped.
//
// Lock order: the manager's list lock, a session's engine lock, the engine
// object's own locks. Flags other threads poll are atomic.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "Corvane/Sys/Event.h"
#include "Corvane/Sys/Mutex.h"
#include "Manager/SessionEngine.h"
#include "Network/NetworkConfig.h"
#include "Reports/ReportParameter.h"

class CDownloadManager;
struct DownloadItem;

class CDownloadSession {
 public:
  explicit CDownloadSession(CDownloadManager* manager);
  virtual ~CDownloadSession();
  CDownloadSession(const CDownloadSession&) = delete;
  CDownloadSession& operator=(const CDownloadSession&) = delete;

  // Loads the response file and copies the item's configuration.
  virtual bool Open(const char* path, DownloadItem* item);
  virtual void SetStatus(const DownloadStatus& status);
  virtual void Log(const std::string& text);
  virtual bool OnOpened();
  virtual void OnRestart();
  virtual void OnComplete();
  virtual void OnFinal();
  virtual void OnThreadEnd(uint32_t result);
  virtual uint32_t InitialProfile();

  void SetDirectDownload(bool enable);
  void SetDownloading(bool resume, bool pause);
  void SetNumber(int32_t number, bool prefix, bool multi);

  // Starts the session thread, which waits for the start event.
  bool StartThread();
  // stopRequested, stopWord and the start event.
  void RequestStop();
  // Waits until the session thread ended (at once when none runs).
  void WaitForThread();
  bool IsRunning() const { return running.load(); }

  bool HasEngine();
  // Under the engine lock: an engine object whose download is complete.
  bool IsEngineComplete();
  // The manager's pacing: connects queued peers when the engine object is
  // ready and fewer than the limit of connects are pending.
  void ConnectQueuedPeersIfReady(uint32_t pendingLimit, const std::atomic<bool>& stopAll);
  // Shuts the engine object down once (also when asked again).
  void ShutdownEngine();
  // Shuts down and deletes the engine object.
  void ReleaseEngine();

  // The port-mapping callback's work (public for the engine callbacks).
  bool PortMappingCallback(const std::string& host, int32_t port);

  ResponseInfo responseInfo;
  SessionConfig config;
  ProfileSettings settings;
  CNetworkConfig networkConfig;
  CReportParameter report;
  std::atomic<uint8_t> stopRequested{0};
  std::atomic<uint32_t> stopWord{0};
  std::atomic<uint8_t> engineFlag{0};
  std::atomic<uint8_t> allowFlag{1};
  std::atomic<uint8_t> controlFlag{1};
  uint32_t engineWord = 0;
  CDownloadManager* manager;
  std::atomic<int32_t> index{-1};
  std::string logPrefix;
  uint32_t errorCode = 0;
  uint64_t errorDetail = 0;
  Corvane::Event startEvent;
  std::atomic<bool> running{false};
  std::string portMappingHost;
  int32_t portMappingPort = 0;
  bool restarting = false;  // under engineLock
  std::atomic<bool> completionFired{false};
  bool prefixLogs = true;
  bool multiSession = true;
  std::string streamingMetainfoPath;
  std::atomic<bool> portMappingDone{false};
  // What the option setters write while no engine object runs; the engine
  // object's copy of the configuration takes them when it runs.
  std::atomic<bool> downloadPaused{false};
  std::atomic<bool> directDownloadDisabled{false};

  // Guards engine and restarting against the manager thread.
  Corvane::Mutex engineLock;

 protected:
  std::unique_ptr<SessionEngine> engine;

 private:
  static void ThreadMain(CDownloadSession* session);
  uint32_t RunSession();
  void PortMappingWork();
  SessionEngineCallbacks MakeCallbacks();

  bool engineShutDown_ = false;  // under engineLock
  // A stop the caller asked for. The run clears stopRequested at each start
  // of an engine object (the engine's own stop sets it); a stop asked for
  // meanwhile must survive that.
  std::mutex stopLock_;
  bool stopAsked_ = false;
  // The engine object the status callback asks, without the engine lock:
  // the engine object may call it while holding its own locks.
  std::atomic<SessionEngine*> currentEngine_{nullptr};
  std::mutex threadLock_;
  std::condition_variable threadEnded_;
  bool threadActive_ = false;
  std::unique_ptr<std::thread> portMappingThread_;
};

class CQVDownloadSession : public CDownloadSession {
 public:
  using CompleteCallback = void (*)(DownloadItem* item, void* userData);
  using EndCallback = void (*)(DownloadItem* item, uint32_t result, void* userData);

  explicit CQVDownloadSession(CDownloadManager* manager);
  ~CQVDownloadSession() override;

  void SetStatus(const DownloadStatus& status) override;
  bool OnOpened() override;
  void OnComplete() override;
  void OnThreadEnd(uint32_t result) override;

  void SetIdentity(const char* name, const char* version, const char* locale);
  DownloadStatus CopyStatus();

  // The caller's words from AddDownload.
  Corvane::Event* completeEvent = nullptr;
  CompleteCallback completeCallback = nullptr;
  Corvane::Event* endEvent = nullptr;
  EndCallback endCallback = nullptr;
  void* userData = nullptr;
  DownloadItem* item = nullptr;

  bool identitySet = false;
  std::string programName = "VAZER", programVersion = "-1", programLocale = "Unknown";

 private:
  Corvane::Mutex statusLock_;
  DownloadStatus status_;
};

class CDownloadManager {
 public:
  CDownloadManager();
  virtual ~CDownloadManager();
  CDownloadManager(const CDownloadManager&) = delete;
  CDownloadManager& operator=(const CDownloadManager&) = delete;

  virtual void OnThreadStart();
  virtual void OnBeforeStart();
  virtual void OnSessionComplete(int32_t index);
  virtual void OnSessionFinal(int32_t index);
  virtual void OnAllComplete();
  virtual void OnBeforeStopAll();
  virtual void OnThreadEnd();
  virtual void OnAllStopped();
  virtual void SelectSession(int32_t number);
  virtual CDownloadSession* CreateSession() = 0;
  virtual void DestroySession(CDownloadSession* session) = 0;

  // A session's download completed. Called from the engine object's thread,
  // which may hold the engine object's step lock: the check of all sessions
  // (OnSessionComplete, under the list lock) runs on the manager thread at
  // its next pass, so the step lock is never taken before the list lock.
  void NoteSessionComplete(int32_t index);
  // Answers the number of sessions.
  size_t AddSession(CDownloadSession* session);
  // Numbers the sessions, starts their threads and the manager thread;
  // the number of sessions, 0 when none or already started.
  size_t StartAll();
  void StopAll();
  // Waits until the manager thread ended (at once when none runs).
  void WaitForThread();
  bool IsStarted() const { return started.load(); }
  size_t SessionCount();
  // Takes the session out of the list (when it is there).
  void RemoveSession(CDownloadSession* session);

  bool ownsNothing = false;
  std::atomic<bool> started{false};
  int32_t currentNumber = -1;
  int32_t secondNumber = -1;
  std::atomic<bool> stopAll{false};

 protected:
  Corvane::Mutex listLock;
  std::set<CDownloadSession*> sessions;  // under listLock

 private:
  static void ThreadMain(CDownloadManager* manager);
  void Shutdown();

  std::mutex threadLock_;
  std::condition_variable threadEnded_;
  bool threadActive_ = false;
  std::atomic<bool> allCompleteFired_{false};
  std::atomic<bool> completionPending_{false};
  std::atomic<int32_t> completedIndex_{-1};
};

class CQVDownloadManager : public CDownloadManager {
 public:
  using AskCallback = bool (*)(void* argument);
  using AllCallback = void (*)(void* userData);

  CQVDownloadManager();
  ~CQVDownloadManager() override;

  void OnAllComplete() override;
  void OnAllStopped() override;
  CDownloadSession* CreateSession() override;
  void DestroySession(CDownloadSession* session) override;

  // The values of the facade's global settings.
  Corvane::Event* allStoppedEvent = nullptr;
  Corvane::Event* allCompleteEvent = nullptr;
  AllCallback allStoppedCallback = nullptr;
  AllCallback allCompleteCallback = nullptr;
  void* userData = nullptr;
  AskCallback askA = nullptr;
  AskCallback askB = nullptr;
  bool stopWhenComplete = true;
};

// The facade's handle of one download.
struct DownloadItem {
  SessionConfig config;
  CQVDownloadSession* session = nullptr;
};
