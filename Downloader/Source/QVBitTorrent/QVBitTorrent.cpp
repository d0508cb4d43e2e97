/*
 * These are the calls through which a host program runs downloads. Initialize comes first, since
 * opening, adding and starting fail until it has succeeded; then come OpenDownload, the identity
 * and options, AddDownload and StartDownloads, with CloseDownload to end each item. An item and
 * its session point at each other: the item is allocated here, while the session is made by the
 * manager that FacadeState holds. Calls taking an item accept null.
 */
#include "QVBitTorrent/QVBitTorrent.h"

#include <memory>
#include <mutex>
#include <string>

#include "Corvane/Sys/File.h"
#include "DownloaderLog.h"
#include "Glue/ConnectionLayer.h"
#include "Manager/BtSessionEngine.h"
#include "Manager/DownloadManager.h"
#include "Network/RegionTable.h"
#include "Platform/Registry/Registry.h"
#include "QVBitTorrent/FacadeState.h"

namespace Reg = Platform::Registry;

namespace {

constexpr const char* kDownloaderKey = "Software\\Corvane Entertainment\\Corvane Downloader";

// The current user's "Logging" number: a REG_DWORD as it is, a REG_SZ read as
// decimal; 0 when absent.
uint32_t LoadLoggingNumber() {
  const std::optional<Reg::Value> value = Reg::ReadValue(Reg::Hive::CurrentUser, kDownloaderKey, "Logging");
  if (!value) return 0;
  if (value->type == Reg::kTypeDword) {
    uint32_t number = 0;
    // The low byte comes first, and missing bytes count as zero: the bytes 2, 1 give 2 + 256 =
    // 258.
    for (size_t i = 0; i < value->data.size() && i < 4; ++i)
      number |= static_cast<uint32_t>(static_cast<uint8_t>(value->data[i])) << (8 * i);
    return number;
  }
  if (value->type == Reg::kTypeString) {
    const std::string text = Reg::Utf8FromUtf16Bytes(value->data);
    uint32_t number = 0;
    // Reading stops at the first character that is no digit, so "12ab" gives 12 and a text without
    // leading digits gives 0.
    for (const char c : text) {
      if (c < '0' || c > '9') break;
      number = number * 10 + static_cast<uint32_t>(c - '0');
    }
    return number;
  }
  return 0;
}

// Folds a null item and an item without a session into one null, so callers need a single test.
CQVDownloadSession* SessionOf(DownloadItem* item) { return item ? item->session : nullptr; }

}  // namespace

FacadeState& FacadeState::Instance() {
  static FacadeState state;
  return state;
}

FacadeState::~FacadeState() { Reset(); }

// The lock covers making and reading the pointer, not the use of the manager; the reference is
// good only until Reset.
CQVDownloadManager& FacadeState::Manager() {
  std::lock_guard hold(lock_);
  if (!manager_) manager_ = std::make_unique<CQVDownloadManager>();
  return *manager_;
}

// Null when no manager exists; unlike Manager it never makes one, which matters to a close that
// comes late.
CQVDownloadManager* FacadeState::ExistingManager() {
  std::lock_guard hold(lock_);
  return manager_.get();
}

void FacadeState::Reset() {
  std::unique_ptr<CQVDownloadManager> gone;
  {
    std::lock_guard hold(lock_);
    // The manager is moved out under the lock but destroyed after it is released. Its destructor
    // waits for threads, and one of them asking for the manager would otherwise block on lock_ and
    // never end.
    gone = std::move(manager_);
  }
  // The manager's destructor stops every session, waits for the manager
  // thread and the session threads and shuts the engine objects down.
  gone.reset();
  initialised.store(false);
}

namespace CQVBitTorrent {

bool Initialize() {
  const bool started = StartNetwork();
  const uint32_t logging = LoadLoggingNumber();
  DownloaderLog& log = DownloaderLog::Instance();
  log.SetFolder("Logs/");
  // One number serves twice: zero turns the log off, anything else turns it on and is also its
  // level.
  log.SetEnabled(logging != 0);
  log.SetLevel(logging);
  RegionTable::Instance().Build();
  // A factory set before this call stays in place.
  if (!GetSessionEngineFactory()) SetSessionEngineFactory(MakeBtSessionEngine);
  // Stored last, so a call that sees the flag finds the log, region table and factory ready. If
  // the network did not start, the flag stays false and OpenDownload returns null.
  FacadeState::Instance().initialised.store(started);
  return started;
}

DownloadItem* OpenDownload(const char* path, const char* folder) {
  FacadeState& facade = FacadeState::Instance();
  if (!facade.initialised.load() || !path) return nullptr;
  if (Corvane::File::GetPathType(path) != 1) return nullptr;
  auto* item = new DownloadItem;
  CQVDownloadManager& manager = facade.Manager();
  item->session = static_cast<CQVDownloadSession*>(manager.CreateSession());
  // Folder and back pointer are set before Open, so they are in place while it runs.
  if (folder) item->config.downloadFolder = folder;
  item->session->item = item;
  if (!item->session->Open(path, item)) {
    // The session goes before the item because it holds a pointer to it; a failed open leaves
    // neither behind.
    manager.DestroySession(item->session);
    delete item;
    return nullptr;
  }
  return item;
}

void SetIdentity(DownloadItem* item, const char* name, const char* version, const char* locale) {
  CQVDownloadSession* session = SessionOf(item);
  if (!session) return;
  // Null texts become empty ones. The session takes them first because the report is then filled
  // from the session's own fields.
  session->SetIdentity(name ? name : "", version ? version : "", locale ? locale : "");
  // An identity given after the opening still reaches the report.
  session->report.SetIdentity(session->programName, session->programVersion, session->programLocale);
}

bool SetOption(DownloadItem* item, uint32_t index, const void* value) {
  CQVDownloadSession* session = SessionOf(item);
  if (!session || !value) return false;
  // Only the first byte counts, so a 32-bit 256, stored low byte first, reads as off. For
  // kOptionMetainfoPath the value is a zero-terminated text instead and the flag goes unused.
  const bool flag = *static_cast<const uint8_t*>(value) != 0;
  // Options are taken only while the state is 0; later calls change nothing and return false.
  if (session->CopyStatus().state != 0) return false;
  switch (index) {
    case kOptionStreamingMode:
      session->config.streamingMode = flag;
      break;
    case kOptionDownloading:
      session->SetDownloading(flag, flag);
      break;
    case kOptionDirectDownload:
      session->SetDirectDownload(flag);
      break;
    case kOptionFlag3:
      session->config.optionFlag3 = flag;
      break;
    case kOptionResumeFile:
      session->config.resumeFileEnabled = flag;
      break;
    case kOptionMetainfoPath:
      session->streamingMetainfoPath = static_cast<const char*>(value);
      break;
    // An unknown index changes nothing but still returns true.
    default:
      break;
  }
  return true;
}

bool AddDownload(DownloadItem* item, Corvane::Event* completeEvent, CompleteCallback completeCallback,
                 Corvane::Event* endEvent, EndCallback endCallback, void* userData) {
  FacadeState& facade = FacadeState::Instance();
  CQVDownloadSession* session = SessionOf(item);
  if (!facade.initialised.load() || !session) return false;
  // Events, callbacks and user data are filled in before AddSession, so the manager receives a
  // session that can already report its end.
  session->completeEvent = completeEvent;
  session->completeCallback = completeCallback;
  session->endEvent = endEvent;
  session->endCallback = endCallback;
  session->userData = userData;
  session->item = item;
  facade.Manager().AddSession(session);
  return true;
}

bool SetGlobalSettings(AskCallback askA, AskCallback askB, bool stopWhenComplete, Corvane::Event* allCompleteEvent,
                       Corvane::Event* allStoppedEvent, AllCallback allCompleteCallback, AllCallback allStoppedCallback,
                       void* userData) {
  FacadeState& facade = FacadeState::Instance();
  if (!facade.initialised.load()) return false;
  // Makes the manager if there is none yet. Each call replaces the whole set, so a null or false
  // argument clears what an earlier call gave.
  CQVDownloadManager& manager = facade.Manager();
  manager.askA = askA;
  manager.askB = askB;
  manager.stopWhenComplete = stopWhenComplete;
  manager.allCompleteEvent = allCompleteEvent;
  manager.allStoppedEvent = allStoppedEvent;
  manager.allCompleteCallback = allCompleteCallback;
  manager.allStoppedCallback = allStoppedCallback;
  manager.userData = userData;
  return true;
}

bool StartDownloads() {
  FacadeState& facade = FacadeState::Instance();
  if (!facade.initialised.load()) return false;
  return facade.Manager().StartAll() != 0;
}

bool IsSessionIdle(DownloadItem* item) {
  CQVDownloadSession* session = SessionOf(item);
  // A missing session also gives false, so false alone does not prove that an engine exists.
  return session && !session->HasEngine();
}

void Pause(DownloadItem* item, bool alsoPeers) {
  CQVDownloadSession* session = SessionOf(item);
  // Without controlFlag set, Pause and Resume do nothing.
  if (!session || !session->controlFlag.load()) return;
  session->SetDirectDownload(false);
  session->SetDownloading(false, alsoPeers);
}

void Resume(DownloadItem* item) {
  CQVDownloadSession* session = SessionOf(item);
  if (!session || !session->controlFlag.load()) return;
  // Direct download is switched on whatever its setting was before the pause, and both downloading
  // arguments are true, so this undoes either form of Pause.
  session->SetDirectDownload(true);
  session->SetDownloading(true, true);
}

bool CloseDownload(DownloadItem* item) {
  // Closing nothing counts as success. Otherwise the item is freed here, and the caller must not
  // use its pointer again.
  if (!item) return true;
  if (item->session) {
    // Stops the session and waits for its thread before the engine object
    // and the session go.
    CQVDownloadManager* manager = FacadeState::Instance().ExistingManager();
    if (manager) {
      manager->DestroySession(item->session);
    } else {
      // The manager is gone (process exit): nothing else knows the session.
      delete item->session;
    }
    item->session = nullptr;
  }
  delete item;
  return true;
}

}  // namespace CQVBitTorrent
