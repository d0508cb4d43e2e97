/*
 * Runs a set of downloads, each on its own thread around an engine object, under one manager
 * thread. StartAll numbers the sessions and starts their threads, which park on startEvent until
 * the manager thread releases them; RunSession then makes and runs the engine and replaces it on a
 * restart. Completion travels back as a flag the manager thread polls. StopAll only asks; the
 * manager thread's Shutdown waits for the sessions and stops their engines. Code that needs both
 * locks takes listLock before engineLock. The threads are detached, so waiters watch threadActive_
 * under threadLock_ instead of joining.
 */
#include "Manager/DownloadManager.h"

#include <chrono>
#include <thread>
#include <vector>

#include "Corvane/Sys/Time.h"

namespace {

void SleepMs(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

std::mutex& FactoryLock() {
  static std::mutex lock;
  return lock;
}

SessionEngineFactory& Factory() {
  static SessionEngineFactory factory;
  return factory;
}

}  // namespace

void SetSessionEngineFactory(SessionEngineFactory factory) {
  std::lock_guard hold(FactoryLock());
  Factory() = std::move(factory);
}

// Returns a copy, so the caller runs the factory without holding the lock.
SessionEngineFactory GetSessionEngineFactory() {
  std::lock_guard hold(FactoryLock());
  return Factory();
}

// --- CDownloadSession -----------------------------------------------------------

CDownloadSession::CDownloadSession(CDownloadManager* owner) : manager(owner) { Corvane::Event::Create(startEvent); }

CDownloadSession::~CDownloadSession() {
  // Nothing of this session may outlive it: its thread, the port mapping and
  // the engine object end first.
  RequestStop();
  WaitForThread();
  if (portMappingThread_ && portMappingThread_->joinable()) portMappingThread_->join();
  ReleaseEngine();
}

// Must come before the thread runs, since RunSession reads config and responseInfo without a lock.
// The configured server goes behind those the response file names. False leaves config as it was.
bool CDownloadSession::Open(const char* path, DownloadItem* item) {
  if (!LoadResponse(path, &responseInfo)) return false;
  config = item->config;
  if (!config.serverUrl.empty()) {
    const UrlParts parts = SplitUrl(config.serverUrl);
    ServerEntry entry;
    entry.url = config.serverUrl;
    entry.scheme = parts.scheme;
    entry.host = parts.host;
    entry.path = parts.path;
    entry.begin = 0;
    entry.end = -1;
    responseInfo.servers.push_back(entry);
  }
  return OnOpened();
}

void CDownloadSession::SetStatus(const DownloadStatus&) {}
void CDownloadSession::Log(const std::string&) {}
bool CDownloadSession::OnOpened() { return true; }
void CDownloadSession::OnRestart() {}
// Only leaves a note with the manager. The check over all sessions takes listLock, so it is left
// to the manager thread and not done inside an engine's status report.
void CDownloadSession::OnComplete() {
  if (manager) manager->NoteSessionComplete(index.load());
}
void CDownloadSession::OnFinal() {
  if (manager) manager->OnSessionFinal(index.load());
}
void CDownloadSession::OnThreadEnd(uint32_t) {}
uint32_t CDownloadSession::InitialProfile() { return 0; }

// A running engine is told directly. Without one the choice is stored, and RunSession copies it
// into the configuration of the engine it makes next.
void CDownloadSession::SetDirectDownload(bool enable) {
  Corvane::ScopedLock hold(engineLock);
  if (engine && running.load())
    engine->SetDirectDownloadDisabled(!enable);
  else
    directDownloadDisabled.store(!enable);
}

// Resume wins when both are set: paused is then false. With neither set only controlFlag is
// cleared, and the pause state stays as it is.
void CDownloadSession::SetDownloading(bool resume, bool pause) {
  controlFlag.store((resume || pause) ? 1 : 0);
  if (!resume && !pause) return;
  const bool paused = !resume;
  Corvane::ScopedLock hold(engineLock);
  if (engine && running.load())
    engine->SetDownloadPaused(paused);
  else
    downloadPaused.store(paused);
}

void CDownloadSession::SetNumber(int32_t number, bool prefix, bool multi) {
  index.store(number);
  prefixLogs = prefix;
  multiSession = multi;
  // Numbers count from 0 but logs count from 1: session 0 writes "[1] ".
  if (prefix) logPrefix = "[" + std::to_string(number + 1) + "] ";
  Corvane::ScopedLock hold(engineLock);
  if (engine && prefixLogs) engine->SetLogPrefix(logPrefix);
}

bool CDownloadSession::StartThread() {
  {
    std::lock_guard hold(threadLock_);
    if (threadActive_) return false;
    threadActive_ = true;
  }
  // Set before the thread runs, so the manager's wind-down sees a session
  // whose thread has not been scheduled yet.
  running.store(true);
  // A detached thread cannot be joined; threadActive_, set above and cleared as the thread's last
  // step, takes the place of the join.
  std::thread(ThreadMain, this).detach();
  return true;
}

// stopAsked_ is the lasting request; the other two words are rewritten from it before each engine
// run. The lock keeps that rewrite from wiping out a stop that arrives at the same moment. The
// signal wakes a thread still parked on startEvent, which then ends without making an engine.
void CDownloadSession::RequestStop() {
  std::lock_guard hold(stopLock_);
  stopAsked_ = true;
  stopRequested.store(1);
  stopWord.store(1);
  Corvane::Event::Signal(startEvent);
}

// Returns at once when no thread was started. Calling it from the session's own thread, hooks
// included, would wait forever, because the flag is cleared only after the hooks return.
void CDownloadSession::WaitForThread() {
  std::unique_lock hold(threadLock_);
  threadEnded_.wait(hold, [this] { return !threadActive_; });
}

void CDownloadSession::ThreadMain(CDownloadSession* session) {
  session->completionFired.store(false);
  Corvane::Event::Wait(session->startEvent);
  if (!session->stopRequested.load()) {
    const uint32_t result = session->RunSession();
    session->OnThreadEnd(result);
  }
  // This is not yet the end of the thread, which still takes threadLock_ below. Whoever deletes
  // the session has to go by WaitForThread, not by this flag.
  session->running.store(false);
  // The last touch of the session: a waiter may delete it once the lock is free.
  std::lock_guard hold(session->threadLock_);
  session->threadActive_ = false;
  // Notified with the lock held, so a waiter cannot wake and destroy the condition variable during
  // the call.
  session->threadEnded_.notify_all();
}

SessionEngineCallbacks CDownloadSession::MakeCallbacks() {
  SessionEngineCallbacks callbacks;
  callbacks.status = [this](const DownloadStatus& status) {
    SetStatus(status);
    if (completionFired.load()) return;
    // Reads the atomic pointer instead of engine, so a status report needs no engineLock. The
    // exchange lets just one of several simultaneous reports fire the completion.
    SessionEngine* current = currentEngine_.load();
    if (current && current->IsFinished() && !completionFired.exchange(true)) OnComplete();
  };
  callbacks.log = [this](const std::string& text) { Log(text); };
  callbacks.engineWord = engineWord;
  callbacks.report = &report;
  callbacks.firewall = [this](uint32_t first, uint32_t second) {
    return networkConfig.EnableFirewall(static_cast<int32_t>(first), static_cast<int32_t>(second));
  };
  callbacks.portMapping = [this](const std::string& host, int32_t port) { return PortMappingCallback(host, port); };
  callbacks.session = this;
  return callbacks;
}

// One round of the loop is one engine's life. Result starts at 1, so a first round in which no
// engine can be made ends in OnFinal below.
uint32_t CDownloadSession::RunSession() {
  uint32_t result = 1;
  for (;;) {
    report.Reset();
    SessionEngineCallbacks callbacks = MakeCallbacks();
    const SessionEngineFactory factory = GetSessionEngineFactory();
    std::unique_ptr<SessionEngine> made = factory ? factory(callbacks) : nullptr;
    if (!made) break;
    SessionEngine* current = made.get();
    {
      Corvane::ScopedLock hold(engineLock);
      engine = std::move(made);
      currentEngine_.store(current);
      engineShutDown_ = false;
      if (prefixLogs) engine->SetLogPrefix(logPrefix);
      if (multiSession) engine->SetMultiSession(true);
    }
    {
      std::lock_guard hold(stopLock_);
      // Clears a stop that PortMappingCallback set while the previous engine was ending, but keeps
      // one asked through RequestStop, so a restart cannot lose the user's stop.
      stopRequested.store(stopAsked_ ? 1 : 0);
      stopWord.store(stopAsked_ ? 1 : 0);
    }
    // Each round starts from the opened configuration plus the currently stored switches. The
    // local hides the member of the same name until the round ends.
    SessionConfig running = config;
    running.directDownloadDisabled = directDownloadDisabled.load();
    running.downloadPaused = downloadPaused.load();
    SessionEngineArgs args;
    args.config = &running;
    args.stopRequested = &stopRequested;
    args.engineFlag = &engineFlag;
    args.allowFlag = &allowFlag;
    args.controlFlag = &controlFlag;
    args.response = &responseInfo;
    args.settings = &settings;
    args.profile = InitialProfile();
    args.metaPath = streamingMetainfoPath.empty() ? nullptr : streamingMetainfoPath.c_str();
    result = current->Initialize(args);
    if (result == 0) result = current->Run();
    if (current->RestartAllowed() && current->NeedsRestart()) {
      {
        Corvane::ScopedLock hold(engineLock);
        // ReleaseEngine stops the old engine outside engineLock; this mark keeps the manager's
        // pass from handing it peers meanwhile.
        restarting = true;
      }
      ReleaseEngine();
      {
        Corvane::ScopedLock hold(engineLock);
        restarting = false;
      }
      OnRestart();
      continue;
    }
    break;
  }

  // Recorded as 0 for no gateway, 1 for a mapped port and 2 for a gateway without a mapping. This
  // is read before the mapping is shut down below.
  if (networkConfig.GatewayFound()) {
    report.upnpResult = networkConfig.Mapped() ? 1 : 2;
    report.deviceName = networkConfig.Model();
  } else {
    report.upnpResult = 0;
  }
  networkConfig.DisableFirewall();
  if (config.upnpMode != 0) networkConfig.UPnP_Shutdown();

  report.endTime = static_cast<uint32_t>(Corvane::Time::GetSeconds());
  {
    Corvane::ScopedLock hold(engineLock);
    if (engine) {
      if (engine->TrackerStarted()) report.Send();
      // Copied into the session so that the error can still be read after the engine is released;
      // OnThreadEnd relies on it.
      errorCode = engine->GetErrorCode();
      errorDetail = engine->GetErrorDetail();
    }
  }
  if (result == 1) OnFinal();
  return result;
}

bool CDownloadSession::PortMappingCallback(const std::string& host, int32_t port) {
  // Port -1 asks for the end of the mapping. MapPort was given the address of stopWord, so the
  // word is set before the join.
  if (port == -1) {
    stopRequested.store(1);
    stopWord.store(1);
    if (portMappingThread_) {
      if (portMappingThread_->joinable()) portMappingThread_->join();
      portMappingThread_.reset();
    }
    return true;
  }
  if (config.upnpMode == 0) {
    Log("UPnP option is disabled.");
    return false;
  }
  // One worker at a time: the join lets the host and port be changed while no thread reads them,
  // and a std::thread must not be destroyed while still joinable.
  if (portMappingThread_ && portMappingThread_->joinable()) portMappingThread_->join();
  portMappingHost = host;
  portMappingPort = port;
  portMappingThread_ = std::make_unique<std::thread>([this] { PortMappingWork(); });
  return true;
}

void CDownloadSession::PortMappingWork() {
  if (!stopRequested.load()) {
    portMappingDone.store(false);
    networkConfig.MapPort(portMappingHost.c_str(), portMappingPort, static_cast<int32_t>(config.upnpMode), &stopWord);
  }
  portMappingDone.store(true);
}

bool CDownloadSession::HasEngine() {
  Corvane::ScopedLock hold(engineLock);
  return engine != nullptr;
}

bool CDownloadSession::IsEngineComplete() {
  Corvane::ScopedLock hold(engineLock);
  return engine && engine->IsFinished();
}

// The manager calls this with listLock held. The limit is compared with this session's own pending
// connections, and stopAll is read again because waiting for engineLock may have taken a while.
void CDownloadSession::ConnectQueuedPeersIfReady(uint32_t pendingLimit, const std::atomic<bool>& stopAll) {
  Corvane::ScopedLock hold(engineLock);
  if (stopAll.load() || restarting || !engine || engineShutDown_ || !engine->TrackerReady()) return;
  if (engine->PendingConnections() < pendingLimit) engine->ConnectQueuedPeers();
}

// Stops an engine once: the mark is set under the lock, so a second caller returns immediately,
// possibly before the first one's Shutdown is through. The object stays in place until
// ReleaseEngine.
void CDownloadSession::ShutdownEngine() {
  SessionEngine* current = nullptr;
  {
    Corvane::ScopedLock hold(engineLock);
    if (!engine || engineShutDown_) return;
    engineShutDown_ = true;
    current = engine.get();
  }
  // Outside the engine lock: the engine object's threads may report while it
  // stops, and a report can reach the manager's list lock. The manager skips
  // an engine object marked shut down; only this session's own callers
  // delete it.
  current->Shutdown();
}

void CDownloadSession::ReleaseEngine() {
  ShutdownEngine();
  // Declared outside the block so that the engine is destroyed after engineLock is free; its
  // destructor may have to wait for threads that report to this session.
  std::unique_ptr<SessionEngine> gone;
  {
    Corvane::ScopedLock hold(engineLock);
    gone = std::move(engine);
    currentEngine_.store(nullptr);
    engineShutDown_ = false;
  }
}

// --- CQVDownloadSession ---------------------------------------------------------

CQVDownloadSession::CQVDownloadSession(CDownloadManager* owner) : CDownloadSession(owner) {}

CQVDownloadSession::~CQVDownloadSession() {
  // The thread calls this class's hooks: it ends before the members go.
  RequestStop();
  WaitForThread();
}

void CQVDownloadSession::SetStatus(const DownloadStatus& status) {
  Corvane::ScopedLock hold(statusLock_);
  status_ = status;
}

DownloadStatus CQVDownloadSession::CopyStatus() {
  Corvane::ScopedLock hold(statusLock_);
  return status_;
}

bool CQVDownloadSession::OnOpened() {
  if (identitySet) report.SetIdentity(programName, programVersion, programLocale);
  if (!config.downloadFolder.empty()) config.downloadFolderState = 0;
  return true;
}

// Null and empty both take the default. Call it before Open, since OnOpened is where the identity
// reaches the report.
void CQVDownloadSession::SetIdentity(const char* name, const char* version, const char* locale) {
  identitySet = true;
  programName = name && *name ? name : "VAZER";
  programVersion = version && *version ? version : "-1";
  programLocale = locale && *locale ? locale : "Unknown";
}

void CQVDownloadSession::OnComplete() {
  if (completeEvent) Corvane::Event::Signal(*completeEvent);
  if (completeCallback) completeCallback(item, userData);
  CDownloadSession::OnComplete();
}

// After an error nobody asked to stop, the engine publishes its status once more so that the
// listener sees the final state. The callback runs on the session's thread and must neither wait
// for that thread nor delete the session.
void CQVDownloadSession::OnThreadEnd(uint32_t result) {
  if (!stopRequested.load() && errorCode != 0) {
    Corvane::ScopedLock hold(engineLock);
    if (engine) engine->PublishStatus();
  }
  if (endEvent) Corvane::Event::Signal(*endEvent);
  if (endCallback) endCallback(item, result, userData);
}

// --- CDownloadManager -----------------------------------------------------------

CDownloadManager::CDownloadManager() = default;

CDownloadManager::~CDownloadManager() {
  StopAll();
  WaitForThread();
}

void CDownloadManager::OnThreadStart() {}
void CDownloadManager::OnBeforeStart() {}
void CDownloadManager::OnSessionFinal(int32_t) {}
void CDownloadManager::OnAllComplete() {}
void CDownloadManager::OnBeforeStopAll() {}
void CDownloadManager::OnThreadEnd() {}
void CDownloadManager::OnAllStopped() {}
void CDownloadManager::SelectSession(int32_t) {}

void CDownloadManager::OnSessionComplete(int32_t) {
  bool all = true;
  {
    Corvane::ScopedLock hold(listLock);
    // A session without an engine counts as not complete, so one that has not made its engine yet
    // holds back the call.
    for (CDownloadSession* session : sessions) all = all && session->IsEngineComplete();
  }
  // Two sessions completing at once both see everything complete: the
  // caller hears it once per start.
  if (all && !allCompleteFired_.exchange(true)) OnAllComplete();
}

void CDownloadManager::NoteSessionComplete(int32_t index) {
  // The index goes in before the flag, so the manager thread finds it once it sees the flag. Two
  // completions between passes merge into one call, which is enough because the check covers all
  // sessions.
  completedIndex_.store(index);
  completionPending_.store(true);
}

size_t CDownloadManager::AddSession(CDownloadSession* session) {
  Corvane::ScopedLock hold(listLock);
  sessions.insert(session);
  return sessions.size();
}

size_t CDownloadManager::SessionCount() {
  Corvane::ScopedLock hold(listLock);
  return sessions.size();
}

void CDownloadManager::RemoveSession(CDownloadSession* session) {
  Corvane::ScopedLock hold(listLock);
  sessions.erase(session);
}

// Answers 0 when there is nothing to start or a run is still on, otherwise the number of sessions.
size_t CDownloadManager::StartAll() {
  size_t count = 0;
  {
    Corvane::ScopedLock hold(listLock);
    if (sessions.empty()) return 0;
    if (started.load()) return 0;
    {
      // The previous run's thread has wound down once started was cleared;
      // wait for its last steps so the two never overlap.
      std::unique_lock wait(threadLock_);
      // Waits with listLock held. That works because the old thread takes listLock no more once it
      // has cleared started; keep it so in ThreadMain.
      threadEnded_.wait(wait, [this] { return !threadActive_; });
      threadActive_ = true;
    }
    secondNumber = -1;
    allCompleteFired_.store(false);
    const bool several = sessions.size() >= 2;
    int32_t number = 0;
    // The set orders by pointer, so numbers need not follow the order of adding. The number and
    // log prefix are set before the thread that uses them starts.
    for (CDownloadSession* session : sessions) {
      session->SetNumber(number++, several, several);
      session->StartThread();
    }
    count = sessions.size();
    started.store(true);
  }
  std::thread(ThreadMain, this).detach();
  if (currentNumber != 0) {
    currentNumber = 0;
    SelectSession(0);
  }
  return count;
}

// Asks and returns without waiting, so the manager thread may call it from its own hooks. The hook
// runs before the flag is set; the exchange then lets a single caller pass the request on.
void CDownloadManager::StopAll() {
  if (stopAll.load()) return;
  OnBeforeStopAll();
  if (stopAll.exchange(true)) return;
  Corvane::ScopedLock hold(listLock);
  for (CDownloadSession* session : sessions) session->RequestStop();
}

void CDownloadManager::WaitForThread() {
  std::unique_lock hold(threadLock_);
  threadEnded_.wait(hold, [this] { return !threadActive_; });
}

void CDownloadManager::ThreadMain(CDownloadManager* manager) {
  manager->OnThreadStart();
  manager->OnBeforeStart();
  {
    Corvane::ScopedLock hold(manager->listLock);
    for (CDownloadSession* session : manager->sessions) Corvane::Event::Signal(session->startEvent);
  }
  while (!manager->stopAll.load()) {
    {
      Corvane::ScopedLock hold(manager->listLock);
      // Five per session: with 3 sessions, each may have up to 15 pending connections before its
      // queue is left alone for this pass.
      const uint32_t limit = 5 * static_cast<uint32_t>(manager->sessions.size());
      for (CDownloadSession* session : manager->sessions) {
        if (manager->stopAll.load()) break;
        session->ConnectQueuedPeersIfReady(limit, manager->stopAll);
      }
    }
    // Called with listLock free, because the check takes it and a completion hook may go on to
    // StopAll.
    if (manager->completionPending_.exchange(false)) manager->OnSessionComplete(manager->completedIndex_.load());
    SleepMs(50);
  }
  manager->Shutdown();
  manager->started.store(false);
  std::lock_guard hold(manager->threadLock_);
  manager->threadActive_ = false;
  manager->threadEnded_.notify_all();
}

// Winds down in a fixed order: session threads first, then OnThreadEnd, then the engines, then the
// sessions if owned, and OnAllStopped last. The loop repeats the request until no session runs,
// which also reaches one added after StopAll.
void CDownloadManager::Shutdown() {
  SleepMs(100);
  for (;;) {
    Corvane::ScopedLock hold(listLock);
    CDownloadSession* runningSession = nullptr;
    for (CDownloadSession* session : sessions)
      if (session->IsRunning()) {
        runningSession = session;
        break;
      }
    if (!runningSession) break;
    runningSession->RequestStop();
    SleepMs(50);
  }
  SleepMs(10);
  OnThreadEnd();
  SleepMs(10);
  {
    Corvane::ScopedLock hold(listLock);
    for (CDownloadSession* session : sessions) session->ShutdownEngine();
  }
  if (!ownsNothing) {
    std::set<CDownloadSession*> taken;
    {
      Corvane::ScopedLock hold(listLock);
      // Emptied under the lock but destroyed outside it: DestroySession waits for threads, and its
      // RemoveSession then finds nothing to erase.
      taken.swap(sessions);
    }
    for (CDownloadSession* session : taken) DestroySession(session);
  }
  SleepMs(10);
  // Runs while started and threadActive_ are still set, so a StartAll from this hook answers 0 and
  // a WaitForThread would never return.
  OnAllStopped();
}

// --- CQVDownloadManager ---------------------------------------------------------

CQVDownloadManager::CQVDownloadManager() { ownsNothing = true; }

CQVDownloadManager::~CQVDownloadManager() {
  // The thread calls this class's hooks: wind it down while they exist.
  StopAll();
  WaitForThread();
  // The sessions belong to the facade's items; their threads and engine
  // objects end here all the same.
  Corvane::ScopedLock hold(listLock);
  for (CDownloadSession* session : sessions) {
    session->RequestStop();
    session->WaitForThread();
    session->ShutdownEngine();
    // The session may outlive the manager; its completion and final hooks test this pointer before
    // using it.
    session->manager = nullptr;
  }
  sessions.clear();
}

// The event comes before the callback, and the stop last, so the callback still sees the run
// going.
void CQVDownloadManager::OnAllComplete() {
  if (allCompleteEvent) Corvane::Event::Signal(*allCompleteEvent);
  if (allCompleteCallback) allCompleteCallback(userData);
  if (stopWhenComplete) StopAll();
}

void CQVDownloadManager::OnAllStopped() {
  if (allStoppedEvent) Corvane::Event::Signal(*allStoppedEvent);
  if (allStoppedCallback) allStoppedCallback(userData);
}

// The new session is not in the set yet; AddSession puts it there.
CDownloadSession* CQVDownloadManager::CreateSession() { return new CQVDownloadSession(this); }

// Leaving the set comes first: it waits for a manager pass in progress, and later passes no longer
// see the session. The thread must have ended before the engine is released and the object
// deleted, so this cannot be called from the session's own hooks.
void CQVDownloadManager::DestroySession(CDownloadSession* session) {
  if (!session) return;
  RemoveSession(session);
  session->RequestStop();
  session->WaitForThread();
  session->ReleaseEngine();
  delete session;
}
