/*
 * Carries one download through its life: Initialize works out names, takes the location lock,
 * opens and checks the storage and builds the components, Run repeats Step until a stop or an
 * error, and Shutdown takes everything apart. Step drives the direct downloader, the peer
 * connections, the tracker and the statistics on one thread. Other threads reach the session
 * through atomics that Step picks up, through the peer queue under peerLock_, or through
 * stepLock_, which the streaming calls share with the loop. Results travel as return codes, with
 * errorCode_ and errorDetail_ giving the cause, and as status_, which PublishStatus hands to the
 * callback.
 */
#include "btsession/btsession.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "Corvane/Sys/File.h"
#include "Corvane/Sys/Hash.h"
#include "Corvane/Sys/Log.h"
#include "Corvane/Sys/Sha1.h"
#include "Corvane/Sys/Thread.h"
#include "Corvane/Sys/Time.h"
#include "Glue/ConnectionLayer.h"
#include "Network/RegionTable.h"
#include "TextUtilities.h"
#include "btsession/Bandwidth.h"
#include "btsession/ComponentLinks.h"
#include "btsession/EventBridge.h"

using Corvane::ScopedLock;

namespace {

constexpr char kTestModeLog[] = "Logs/downloader-testmode.log";

// Serialises the named-lock attempts and releases of every download.
Corvane::Mutex& LocationLockLock() {
  static Corvane::Mutex lock;
  return lock;
}

// The peer-id counter and the node address.
struct PeerIdState {
  Corvane::Mutex lock;
  uint32_t counter = 0;
};
PeerIdState& PeerIds() {
  static PeerIdState state;
  return state;
}

std::string LastPiece(const std::string& text) {
  const std::vector<std::string> parts = SplitText(text, "\\");
  return parts.empty() ? std::string() : parts.back();
}

// Adds a backslash only where the text does not already end in one. An empty text would get a
// leading backslash, so callers pass a folder that is not empty.
void AppendWithSeparator(std::string* text, const std::string& part) {
  if (text->empty() || text->back() != '\\') *text += '\\';
  *text += part;
}

// The folder a path lies in (Windows form).
std::string FolderOf(const std::string& path) {
  // Accepts both separators: "C:\dl\a.bin" gives "C:\dl", and a name without a separator gives an
  // empty text.
  const size_t at = path.find_last_of("\\/");
  return at == std::string::npos ? std::string() : path.substr(0, at);
}

}  // namespace

// --- Environment -------------------------------------------------------------------

uint32_t EngineEnvironment::NowMs() { return static_cast<uint32_t>(Corvane::Time::GetMilliseconds()); }
uint32_t EngineEnvironment::NowSeconds() { return static_cast<uint32_t>(Corvane::Time::GetSeconds()); }
int64_t EngineEnvironment::SystemTimeNs() { return Corvane::Time::GetSystemTime(); }
void EngineEnvironment::Sleep(uint32_t milliseconds) { Corvane::Thread::Sleep(milliseconds); }
uint64_t EngineEnvironment::FreeDiskSpace(const char* path) { return ::FreeDiskSpace(path); }
bool EngineEnvironment::IsOffline() { return ::IsOffline(); }
// The constructor points each session at this object; SetEnvironment can replace it before
// Initialize.
EngineEnvironment& EngineEnvironment::Default() {
  static EngineEnvironment environment;
  return environment;
}

namespace {

struct FactoryHolder {
  Corvane::Mutex lock;
  EngineComponentFactory factory;
};
FactoryHolder& Factory() {
  static FactoryHolder holder;
  return holder;
}

}  // namespace

void SetEngineComponentFactory(const EngineComponentFactory& factory) {
  ScopedLock hold(Factory().lock);
  Factory().factory = factory;
}

// Returns a copy, so the maker functions run without the lock held, and a factory set later
// affects only components that are made after that.
EngineComponentFactory GetEngineComponentFactory() {
  ScopedLock hold(Factory().lock);
  return Factory().factory;
}

// --- Construction -----------------------------------------------------------------------

BtSession::BtSession(StatusCallback statusCallback, LogCallback logCallback, AskCallback askFolder, AskCallback askFile,
                     uint32_t modeWord, CReportParameter* report, FirewallCallback firewallCallback,
                     PortMappingCallback portMappingCallback, void* context)
    : statusCallback_(std::move(statusCallback)),
      logCallback_(std::move(logCallback)),
      askFolder_(std::move(askFolder)),
      askFile_(std::move(askFile)),
      context_(context),
      modeWord_(modeWord),
      firewallCallback_(std::move(firewallCallback)),
      portMappingCallback_(std::move(portMappingCallback)),
      report_(report),
      env_(&EngineEnvironment::Default()) {
  values_.directDownloadThreshold = kDefaultDirectDownloadThreshold;
}

// Shutdown calls the status and port mapping callbacks, so whatever they use must still exist if
// the session is destroyed without an earlier Shutdown.
BtSession::~BtSession() {
  if (!shutDown_) Shutdown();
}

// Returns kFailed in each case so that callers can return it directly. failedState is false for
// failures early in Initialize, which leave the published state as it was, and true once the
// storage work has begun.
uint32_t BtSession::Fail(uint32_t code, bool failedState) {
  errorCode_.store(code);
  if (failedState) SetState(DownloadStatus::kFailed);
  return kFailed;
}

// status_ belongs to the thread that runs the session, while publishedState_ is the atomic copy.
// Both have to change together, so the state is set through here.
void BtSession::SetState(uint32_t state) {
  status_.state = state;
  publishedState_.store(state);
}

std::string BtSession::WorkingDirectory() const {
  char buffer[Corvane::kFilePathBufferSize];
  buffer[0] = 0;
  // Blanks the buffer again on failure, so that callers see an empty text and not whatever the
  // call left behind.
  if (!Corvane::File::GetWorkingDirectory(buffer, 260)) buffer[0] = 0;
  return buffer;
}

// --- Initialisation ------------------------------------------------------------------------

uint32_t BtSession::Initialize(const SessionConfig& config, std::atomic<uint8_t>* stopRequested,
                               std::atomic<uint8_t>* engineFlag, std::atomic<uint8_t>* allowFlag,
                               std::atomic<uint8_t>* controlFlag, const ResponseInfo& response,
                               const ProfileSettings* settings, uint32_t profile, const char* metaPath) {
  values_.config = config;
  files_ = response.files;
  // Only the addresses of the flags, and of the settings when given, are kept, so these objects
  // must outlive the session. The allow flag is also written: Step sets it to 1 when the network
  // comes back.
  stopRef_ = stopRequested;
  engineFlagRef_ = engineFlag;
  allowRef_ = allowFlag;
  controlRef_ = controlFlag;
  settings_ = settings ? settings : &emptySettings_;
  responseName_ = response.name;

  // The value is unsigned, so one upper bound covers the range. It is checked before the profile
  // is applied to the configuration that the components are later built from.
  if (profile > kProfileFast) return Fail(1, false);
  ApplyProfileSettings(values_, profile, *settings_, *this);
  values_.profile = values_.requestedProfile = profile;
  status_.profile = profile;

  {
    EngineComponentFactory factory = GetEngineComponentFactory();
    // A factory may leave the maker empty or return null from it; both lead to the built-in
    // tracker.
    tracker_ = factory.makeTracker ? factory.makeTracker(*this) : nullptr;
    if (!tracker_) tracker_ = MakeBuiltInTracker(*this);
  }
  Log("Downloader initializing...");

  // The digest trackers and peers know, of the info dictionary's bytes as
  // they stand (a re-encoding drops keys such as "private").
  std::copy(response.infoHash.begin(), response.infoHash.end(), infoHash_.begin());
  infoHashChecksum_ = Corvane::Adler32(infoHash_.data(), infoHash_.size(), 0);
  infoHashText_ = HexText(infoHash_.data(), 20);
  status_.infoHashText = infoHashText_;
  if (report_) report_->torrentId = infoHashText_;

  // A reference into the stored configuration, so a folder chosen through a callback replaces the
  // configured one for all later steps too.
  std::string& folder = values_.config.downloadFolder;
  if (values_.config.downloadFolderState != 0) {
    // The callback may change the process's working directory. It is put back whatever the answer
    // was, because relative paths and the default location below depend on it.
    const std::string working = WorkingDirectory();
    std::string buffer = response.name.substr(0, 260);
    bool ok;
    // Fewer than two files ask for a file path, otherwise for a folder; the response name is the
    // proposal. A missing callback counts as a refusal and ends in error code 9 before any lock is
    // taken.
    if (files_.size() < 2) {
      ok = askFile_ && askFile_(&buffer, context_);
      if (ok && Corvane::File::GetPathType(buffer.c_str()) == 1) Corvane::File::Delete(buffer.c_str());
    } else {
      ok = askFolder_ && askFolder_(&buffer, context_);
    }
    if (!working.empty()) Corvane::File::SetWorkingDirectory(working.c_str());
    if (!ok) return Fail(9, false);
    folder = buffer;
  }
  downloadFolder_ = folder;

  const std::string working = WorkingDirectory();
  // The lock name stands for the place the download occupies. With folder "C:\dl", name "Game" and
  // several files it is "C:\dl\Game", and a folder already ending in "Game" is used as it is. With
  // multiSession_ the info hash is appended, so different downloads can share a folder.
  std::string lockName;
  if (!folder.empty()) {
    lockName = folder;
    if (files_.size() >= 2 && LastPiece(folder) != response.name) AppendWithSeparator(&lockName, response.name);
    if (multiSession_) AppendWithSeparator(&lockName, infoHashText_);
  } else {
    lockName = working + "\\" + response.name;
    if (response.totalLength > 0 && !files_.empty()) lockName += "\\" + files_[0].path;
  }
  locationName_ = lockName;
  // Another session may just be leaving the same place, so five tries are made with 10 ms after
  // each. The mutex is released before sleeping, because Shutdown needs it to give a name back.
  // After the fifth failure the result is error code 6.
  for (int attempt = 0; attempt < 5 && !locationLock_; ++attempt) {
    {
      ScopedLock hold(LocationLockLock());
      locationLock_ = AcquireNamedLock(lockName);
    }
    if (!locationLock_) env_->Sleep(10);
  }
  if (!locationLock_) return Fail(6, false);

  // The folder goes into the hash for the peer id and announce key. Without a configured folder it
  // is built from the working directory and, unless the response ignores its root, the response
  // name.
  std::string identityFolder = folder;
  if (identityFolder.empty()) {
    identityFolder = working;
    if (!response.ignoreRoot && !response.name.empty()) identityFolder += "\\" + response.name;
  }
  {
    std::string id, key;
    MakePeerId(&id, &key, identityFolder);
    ScopedLock hold(identityLock_);
    peerId_ = id;
    announceKey_ = key;
  }
  // The id contains a zero byte and raw hash bytes, so it is escaped before it serves as a folder
  // name. It must exist by now, because the log opens below that folder.
  logSubfolder_ = EscapeFileName(GetPeerId(), true);
  log_.Open(logSubfolder_.c_str(), "peer.log");
  log_.Write("infohash: " + infoHashText_);

  {
    // A configured tracker list replaces the response's announce address completely; the two are
    // not merged. Entries are separated by "|", and an empty text gives an empty list.
    const std::string& text = values_.config.trackerList.empty() ? response.announce : values_.config.trackerList;
    std::vector<std::string> list;
    if (!text.empty()) list = SplitText(text, "|");
    tracker_->SetAnnounceList(list);
  }

  // Names arrived checked from the response; the storage confines them
  // to the download root again.
  totalLength_ = 0;
  std::string root;
  // A totalLength above zero marks a single-file download. Otherwise the size is the sum over the
  // files, added up in the other branch.
  if (response.totalLength > 0) {
    totalLength_ = static_cast<uint64_t>(response.totalLength);
    if (!files_.empty()) {
      if (multiSession_ && !folder.empty()) {
        std::string path = folder;
        AppendWithSeparator(&path, files_[0].path);
        files_[0].path = path;
        root = folder;
      } else if (!folder.empty()) {
        // Here the configured folder is itself the target file: "C:\dl\a.bin" becomes the file's
        // path and "C:\dl" the root the storage may write to.
        files_[0].path = folder;
        root = FolderOf(folder);
      } else {
        root = working;
      }
      rootPath_ = files_[0].path;
    }
  } else {
    // The parts in front of each file path. Folder "C:\dl", name "Game" and file "data\a.bin" give
    // "C:\dl\Game\data\a.bin". Folder "C:\DL\game" does not get the name a second time, since the
    // comparison ignores case, and ignoreRoot leaves the name out altogether.
    std::vector<std::string> parts;
    if (!folder.empty()) {
      parts.push_back(folder);
      if (!response.ignoreRoot && ToLowerCopy(response.name) != ToLowerCopy(LastPiece(folder)))
        parts.push_back(response.name);
      root = folder;
    } else {
      if (!response.ignoreRoot) parts.push_back(response.name);
      root = working;
    }
    rootPath_ = JoinTexts(parts, "\\");
    for (ResponseFileEntry& file : files_) {
      totalLength_ += static_cast<uint64_t>(file.length);
      std::vector<std::string> pathParts = parts;
      pathParts.push_back(file.path);
      file.path = JoinTexts(pathParts, "\\");
    }
  }
  // Happens when there is neither a folder nor a root name, so the files lie directly in the
  // working directory.
  if (rootPath_.empty()) rootPath_ = "./";
  status_.rootPath = rootPath_;
  status_.label = response.downloadLabel.empty() ? rootPath_ : response.downloadLabel;
  status_.totalLength = status_.bytesLeft = status_.bytesLeftCopy = totalLength_;

  pieceHashes_.clear();
  // Takes whole 20-byte digests only: 50 bytes give two hashes and the last 10 are ignored. The
  // number of hashes becomes the piece count in MakeComponents.
  for (size_t at = 0; at + 20 <= response.pieces.size(); at += 20)
    pieceHashes_.push_back(Sha1Digest::FromBytes(response.pieces.data() + at));

  // Published before the storage work, so the callback hears of this state before the hash check,
  // which may read all the data.
  SetState(DownloadStatus::kInitializing);
  PublishStatus();
  log_.Write("initializing storage...");

  uint32_t result = kReady;
  storage_ = std::make_unique<Storage>();
  storage_->SetDownloadRoot(root);
  if (storageQueriesSet_) storage_->SetStreamingQueries(storageQueries_);
  // A false return does not always mean failure: a stop request during the check also ends here,
  // with one of the stopped results in result.
  if (!StartStorage(response, metaPath, &result)) return result;

  // The components come first because the tracker is started with the Connecter. If no tracker can
  // be selected, the Connecter is stopped again and the error code is 3.
  MakeComponents(response);
  tracker_->Start(connecter_.get());
  if (!tracker_->SelectTracker()) {
    connecter_->Stop();
    SetState(DownloadStatus::kFailed);
    errorCode_.store(3);
    return kFailed;
  }

  {
    // Opens the gate for ConnectQueuedPeers. Peers queued earlier stay in the queue until then,
    // and Shutdown closes the gate under the same lock.
    ScopedLock hold(peerLock_);
    trackerReady_.store(true);
  }
  if (values_.config.resolveLocalAddress) {
    std::string address = AddressText(MakeSocketAddress(HostAddress(nullptr), 0));
    const size_t colon = address.find(':');
    if (colon != std::string::npos) address.resize(colon);
    localAddress_ = address;
  }

  log_.Write("tracker has been initialized.");
  log_.Write("creating a port to listen...");
  // The firewall callback runs twice, with 0 before the port is opened and with 1 afterwards. The
  // second call carries the value OpenListenPort left in listenPort_.
  if (firewallCallback_) firewallCallback_(listenPort_, 0, context_);

  OpenListenPort();

  status_.peerIdText = GetPeerId();
  status_.listenPort = listenPort_;
  status_.localAddress = localAddress_;
  // A download found complete during the storage check keeps its state and is not set back to
  // running.
  if (status_.state != DownloadStatus::kComplete) SetState(DownloadStatus::kRunning);

  if (firewallCallback_) firewallCallback_(listenPort_, 1, context_);
  if (portMappingCallback_) portMappingCallback_(localAddress_, static_cast<int32_t>(listenPort_), context_);

  // Local discovery is not part of this build; nothing is registered.
  if (report_) report_->startTime = env_->NowSeconds();
  return kReady;
}

// Returns true when the components may be built on the storage. Otherwise the value Initialize has
// to return is in result, which can also be a stopped result with no error behind it.
bool BtSession::StartStorage(const ResponseInfo& response, const char* metaPath, uint32_t* result) {
  SessionConfig& config = values_.config;
  if (response.alignmentLength > 0) config.preallocate = true;
  // Streaming needs preallocated files and turns the start-up hash check off; pieces are verified
  // one by one in OnStreamingEvent as they arrive.
  if (config.streamingMode) {
    config.preallocate = true;
    config.checkHashes = false;
    // The tests run in order, and each relies on the one before: the storage is switched to
    // streaming only when no session is attached to the bridge, and attaching is tried only once
    // the storage has accepted. If attaching fails, a second look at IsAttached tells a bridge
    // taken in the meantime from a thread that could not be made.
    const char* refusal = nullptr;
    if (response.alignmentLength <= 0) {
      refusal = "It's not a valid torrent file for streaming.";
    } else if (EventBridge::Instance().IsAttached() ||
               !storage_->SetStreamingMode(response.alignmentLength, response.pieceLength)) {
      refusal = "could not set the storage to the streaming mode";
    } else if (!EventBridge::Instance().Attach(this)) {
      refusal = EventBridge::Instance().IsAttached() ? "could not set the storage to the streaming mode"
                                                     : "could not create the thread for streaming";
    }
    if (refusal) {
      log_.Write(refusal);
      Log(refusal);
      *result = Fail(4, true);
      return false;
    }
  }
  if (metaPath) storage_->SetMetaPath(metaPath);
  bool opened;
  if (config.chunkedStorage) {
    std::vector<ResponseFileEntry> chunks;
    int64_t remaining = 0;
    for (const ResponseFileEntry& f : files_) remaining += f.length;
    const int64_t chunk = response.chunkLength > 0 ? response.chunkLength : response.pieceLength;
    // Cuts the whole download into numbered files regardless of the real file borders: 40000 bytes
    // with a chunk length of 16384 give files "0", "1" and "2" of 16384, 16384 and 7232 bytes. A
    // chunk length of zero or less gives no files and keeps the loop from running forever.
    for (int64_t index = 0; remaining > 0 && chunk > 0; ++index) {
      const int64_t length = std::min(remaining, chunk);
      chunks.push_back({JoinTexts({downloadFolder_, FormatInt64(index)}, "\\"), length});
      remaining -= length;
    }
    opened = storage_->Open(chunks, config.preallocate, false);
  } else {
    opened = storage_->Open(files_, config.preallocate, values_.profile == kProfileBackground);
  }
  if (!opened) {
    log_.Write("could not initialize storage");
    // Error code 4 is the general answer. It becomes 2, with the total size as detail, only when
    // the disk reports no free bytes at all.
    errorCode_.store(4);
    if (!files_.empty() && env_->FreeDiskSpace(files_[0].path.c_str()) == 0) {
      log_.Write("insufficient disk space");
      errorCode_.store(2);
      errorDetail_.store(totalLength_);
    }
    SetState(DownloadStatus::kFailed);
    *result = kFailed;
    return false;
  }

  log_.Write(logPrefix_ + "starting m_storageWrapper->Initialize");
  storageWrapper_ = std::make_unique<StorageWrapper>();
  // The wrapper receives the stop flag, so a long check can be cut short; that is why a stop is
  // looked for right after it. It also gets the address of pieceHashes_, which must not be changed
  // while the wrapper exists.
  storageWrapper_->Initialize(this, storage_.get(), static_cast<int32_t>(config.requestSize), &pieceHashes_,
                              static_cast<int32_t>(response.pieceLength), config.checkHashes, stopRef_,
                              values_.profile == kProfileBackground, config.resumeFileEnabled,
                              report_ ? &report_->pieces : nullptr);
  log_.Write(logPrefix_ + "starting m_storageWrapper->Initialize ended.");
  // Data found complete on disk was not completed in this run: the first
  // announce says so with nothing left, and a "completed" announce right
  // behind it would only cancel it.
  if (storageWrapper_->GetAmountLeft() == 0) completedEventPending_.store(false);
  publishedState_.store(status_.state);
  if (report_) {
    report_->furtherCounters[0] = storageWrapper_->GetTotalLength();
    report_->furtherCounters[1] = storageWrapper_->GetAmountLeft();
  }
  if (StopRequested()) {
    *result = storageWrapper_->GetAmountLeft() > 0 ? kStoppedIncomplete : kStoppedComplete;
    return false;
  }
  if (storageWrapper_->StorageFailed()) {
    log_.Write("could not initialize storage");
    *result = Fail(4, true);
    return false;
  }

  uint64_t freeSpace;
  // diskPath_ is remembered for HasEnoughDiskSpace. An empty path means the query is made with a
  // null pointer, as in the case without a folder here.
  if (downloadFolder_.empty()) {
    diskPath_.clear();
    freeSpace = env_->FreeDiskSpace(nullptr);
  } else if (config.chunkedStorage) {
    diskPath_ = downloadFolder_;
    freeSpace = env_->FreeDiskSpace(diskPath_.c_str());
  } else {
    diskPath_ = files_.empty() ? std::string() : files_[0].path;
    freeSpace = env_->FreeDiskSpace(diskPath_.c_str());
  }
  const uint64_t left = static_cast<uint64_t>(storageWrapper_->GetAmountLeft());
  if (freeSpace < left) {
    // With stopOnLowDisk the start fails, and the detail is the missing amount: 1000 bytes left to
    // fetch and 400 free give 600. Without it the session goes on so that it can still upload.
    if (config.stopOnLowDisk) {
      errorCode_.store(2);
      errorDetail_.store(left - freeSpace);
      SetState(DownloadStatus::kFailed);
      *result = kFailed;
      return false;
    }
    log_.Write("Insufficient disk space, but going on to keep uploading.");
    status_.AddNotice(DownloadStatus::kNoticeLowDisk);
  }
  // Starts as "not low" even after the warning above. The first CheckDiskSpace in Step then sees
  // the change, pauses the download and replaces the notice.
  diskLow_.store(false);
  log_.Write("storage initialized.");
  return true;
}

// The order follows the pointers: each component gets raw pointers or references to ones built
// before it, and the session owns them all. The configuration is read here, so profile changes
// made earlier in Initialize take effect through it.
void BtSession::MakeComponents(const ResponseInfo& response) {
  const SessionConfig& config = values_.config;
  const int32_t pieces = static_cast<int32_t>(pieceHashes_.size());
  choker_ = std::make_unique<Choker>(*this, config.maxUploads, static_cast<int32_t>(config.minUploads));
  // The index has a fixed meaning used across this code: 0 all uploads, 1 all downloads, 2
  // downloads from peers, 3 downloads from local peers, 4 uploads to local peers, 5 uploads while
  // fast, 6 downloads while fast. Only index 0 uses the configured fudge; the others get 1.0.
  measures_[0] = std::make_unique<RateMeasure>(config.ratePeriod, config.rateFudge);
  for (int i = 1; i < 7; ++i) measures_[i] = std::make_unique<RateMeasure>(config.ratePeriod, 1.0);
  timeLeft_ = std::make_unique<TimeLeftEstimator>(storageWrapper_->GetAmountLeft());
  picker_ = std::make_unique<PiecePicker>(pieces, static_cast<int32_t>(config.rarestFirstCutoff));
  // The picker has to know the pieces already on disk before the downloaders below start to use
  // it.
  for (int32_t i = 0; i < pieces; ++i) {
    if (storageWrapper_->HavePiece(i)) picker_->Complete(i);
  }
  DirectDownloadArgs args;
  args.storage = storageWrapper_.get();
  args.picker = picker_.get();
  args.downloaded = measures_[1].get();
  args.timeLeft = timeLeft_.get();
  args.ratePeriod = config.ratePeriod;
  args.pieceLength = response.pieceLength;
  args.chunkLength = response.chunkLength;
  args.pieceCount = pieces;
  args.threshold = values_.directDownloadThreshold;
  args.servers = response.servers;
  args.downloadedWhileFast = measures_[6].get();
  {
    EngineComponentFactory factory = GetEngineComponentFactory();
    httpDirect_ = factory.makeDirect ? factory.makeDirect(*this, args) : nullptr;
    if (!httpDirect_) httpDirect_ = MakeBuiltInDirect(*this, args);
  }
  // Zero means that no override is configured, so the direct downloader keeps its own limit.
  if (config.directDownloadThresholdOverride != 0) httpDirect_->SetLimit(config.directDownloadThresholdOverride);
  DownloadLimits limits;
  limits.requestBacklog = config.requestBacklog;
  limits.maxRequests = static_cast<int32_t>(config.maxRequests);
  limits.ratePeriod = config.ratePeriod;
  limits.snubTime = static_cast<int32_t>(config.snubTime);
  DownloadMeasures downloads;
  downloads.all = measures_[1].get();
  downloads.fromPeers = measures_[2].get();
  downloads.fromLocalPeers = measures_[3].get();
  downloads.whileFast = measures_[6].get();
  downloads.timeLeft = timeLeft_.get();
  pieceDownloader_ = std::make_unique<PieceDownloader>(*this, *storageWrapper_, *picker_, limits, pieces, downloads);
  ConnecterSettings settings;
  settings.wire = PeerWireSettings::FromConfig(config);
  settings.wire.infoHash = InfoHash();
  settings.wire.peerId = GetPeerId();
  settings.wire.numPieces = pieces;
  // KiB to bytes in 64 bits, saturated at what the Connecter holds.
  settings.maxUploadRate =
      static_cast<uint32_t>(std::min<uint64_t>(uint64_t{config.maxUploadRate} * 1024, 0xFFFFFFFFull));
  settings.maxConnections = config.maxAllowIn;
  UploadMeasures uploads;
  uploads.all = measures_[0].get();
  uploads.toLocalPeers = measures_[4].get();
  uploads.whileFast = measures_[5].get();
  connecter_ = std::make_unique<Connecter>(*this, *pieceDownloader_, *choker_, *storageWrapper_, settings, uploads);
  // The piece downloader is built first because the Connecter takes a reference to it, so the
  // Connecter's lock can only be handed over afterwards.
  pieceDownloader_->SetGuard(&connecter_->Lock());
}

// Tries the configured port first and then the range from minPort to maxPort, taking the first
// that opens. Having no port is not an error: the session goes on with a notice, since it can
// still connect outwards.
void BtSession::OpenListenPort() {
  const SessionConfig& config = values_.config;
  StartNetwork();
  bool listening = false;
  if (config.listenPort != 0) {
    listenPort_ = config.listenPort;
    listening = connecter_->Listen(static_cast<uint16_t>(listenPort_), config.exactPort);
  }
  if (!listening) {
    for (listenPort_ = config.minPort; listenPort_ <= config.maxPort; ++listenPort_) {
      // Values above 65535 are skipped because the cast would wrap them: 65616 would otherwise try
      // port 80.
      if (listenPort_ <= 0xFFFF && connecter_->Listen(static_cast<uint16_t>(listenPort_), config.exactPort)) {
        listening = true;
        break;
      }
    }
  }
  if (listening) {
    // Asks the Connecter for the port really in use, which may differ from the one requested.
    listenPort_ = connecter_->GetListenPort();
  } else {
    log_.Write("couldn't start server");
    status_.AddNotice(DownloadStatus::kNoticeNoListenPort);
  }
}

// --- Identity ---------------------------------------------------------------------------

void BtSession::MakePeerId(std::string* peerId, std::string* announceKey, const std::string& folder) {
  // The length is given because the prefix contains a zero byte, at which a plain C string would
  // end after "CRV".
  std::string id("CRV\x00\x02", 5);
  uint8_t node[6];
  uint32_t counter;
  {
    PeerIdState& state = PeerIds();
    ScopedLock hold(state.lock);
    MachineNodeAddress(node);
    // The counter grows with each call in the process, so two ids made for the same user, machine
    // and folder still differ.
    counter = state.counter++;
  }
  Corvane::Sha1Context first;
  Corvane::Sha1Init(&first);
  const std::string user = UserName();
  const std::string computer = ComputerName();
  Corvane::Sha1Update(&first, user.data(), user.size());
  Corvane::Sha1Update(&first, computer.data(), computer.size());
  Corvane::Sha1Update(&first, node, sizeof node);
  const uint8_t counterBytes[4] = {static_cast<uint8_t>(counter), static_cast<uint8_t>(counter >> 8),
                                   static_cast<uint8_t>(counter >> 16), static_cast<uint8_t>(counter >> 24)};
  Corvane::Sha1Update(&first, counterBytes, 4);
  // Copied before the first hash is finished, because finishing ends a context. The copy continues
  // from the same state with the folder added.
  Corvane::Sha1Context second = first;
  uint8_t a[20];
  Corvane::Sha1Final(&first, a);
  id.append(reinterpret_cast<const char*>(a), 10);
  Corvane::Sha1Update(&second, folder.data(), folder.size());
  uint8_t b[20];
  Corvane::Sha1Final(&second, b);
  id.append(reinterpret_cast<const char*>(b), 5);
  *peerId = id;
  *announceKey = HexText(b + 16, 4);
}

// The new pair is made outside identityLock_ and then swapped in under it, so readers wait only
// for the assignment. The log folder keeps the name taken from the first id.
void BtSession::RenewPeerId() {
  std::string id, key;
  MakePeerId(&id, &key, downloadFolder_);
  ScopedLock hold(identityLock_);
  peerId_ = id;
  announceKey_ = key;
}

std::string BtSession::GetPeerId() const {
  ScopedLock hold(identityLock_);
  return peerId_;
}

std::string BtSession::GetAnnounceKey() const {
  ScopedLock hold(identityLock_);
  return announceKey_;
}

// Reads the id and the key under one lock, so a renewal cannot mix old and new. The id is cut at
// its first zero byte, which leaves "CRV" in front of the key and ".meta". The name is appended to
// what out already holds.
void BtSession::GetResumeFileName(std::string* out) const {
  ScopedLock hold(identityLock_);
  const size_t zero = peerId_.find('\0');
  out->append(peerId_, 0, zero == std::string::npos ? peerId_.size() : zero);
  out->append(announceKey_);
  out->append(".meta");
}

std::string BtSession::ResumeFileName() const {
  std::string name;
  GetResumeFileName(&name);
  return name;
}

void BtSession::GetInfoHash(uint8_t out[20]) const { std::memcpy(out, infoHash_.data(), 20); }

// --- Small operations ----------------------------------------------------------------------

void BtSession::Log(const std::string& text) {
  if (logCallback_) logCallback_(text, context_);
}

// Lines are cut at 1023 characters before the prefix is added. The session may be null, in which
// case no prefix is written.
void BtSession::LogTo(BtSession* session, uint32_t logNumber, const char* fileName, const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::string text = line;
  if (session && !session->logPrefix_.empty()) text = session->logPrefix_ + text;
  Corvane::Log::Write(logNumber, fileName, text.c_str());
}

void BtSession::LogTo(int32_t logNumber, const char* fileName, const std::string& text) {
  // Passed through "%s" so that percent signs in the text are not read as format instructions.
  LogTo(this, static_cast<uint32_t>(logNumber), fileName, "%s", text.c_str());
}

// Notes the time and asks for the "completed" announce, which Step sends once. The state itself is
// changed by OnDownloadComplete.
void BtSession::MarkComplete() {
  completedEventPending_.store(true);
  status_.completedAt = env_->NowSeconds();
  if (report_) report_->completeTime = status_.completedAt;
}

// The cap is stored in the status even without a Connecter; only the call to the Connecter depends
// on its existence.
void BtSession::SetDownloadRateCap(uint32_t value) {
  status_.downloadCap = value;
  if (connecter_) connecter_->SetDownloadRateCap(value);
}

void BtSession::SetMaxUploadRate(uint32_t value) {
  status_.uploadCap = value;
  if (connecter_) connecter_->SetMaxUploadRate(value);
}

// Tells a run that ended for rehashing from other failures, which also return kFailed. It has to
// be asked before Shutdown, which drops the storage wrapper and makes the answer false.
bool BtSession::NeedsRestart() const { return storageWrapper_ && storageWrapper_->RestartRequested(); }

void BtSession::RequestPieceAgain(int32_t piece) {
  if (pieceDownloader_) pieceDownloader_->RequestPieceAgain(piece);
}

void BtSession::PieceLost(int32_t bytes) {
  if (timeLeft_) timeLeft_->PieceLost(bytes);
}

void BtSession::CountBadPiece(SenderToken sender) {
  if (pieceDownloader_) pieceDownloader_->CountBadPiece(sender);
}

bool BtSession::IsStopping() const { return StopRequested(); }

// Without a control flag the session counts as not paused.
bool BtSession::IsPaused() const { return controlRef_ && controlRef_->load() == 0; }

bool BtSession::IsPeerFiltered(uint32_t address) { return IsPeerFilteredBy(values_.config, address); }

bool BtSession::IsPeerByDNSSD(const std::string&) { return false; }

double BtSession::GetDownloadRate() {
  // The cast through a 64-bit integer drops the fraction: 1234.7 becomes 1234.0. Before the
  // measures exist the rate is 0.
  return measures_[1] ? static_cast<double>(static_cast<int64_t>(measures_[1]->GetRate(0))) : 0.0;
}

uint32_t BtSession::WaitingPeerCount() const {
  ScopedLock hold(peerLock_);
  return static_cast<uint32_t>(peerQueue_.size());
}

void BtSession::NoteDataArrived() {
  uint32_t slow = kRateStateSlow;
  // The exchange succeeds only when the state is still slow, so data arriving in another state
  // neither changes it nor restarts the phase clock.
  if (rateState_.compare_exchange_strong(slow, kRateStateStartUp)) status_.phaseStart = env_->NowSeconds();
}

void BtSession::QueuePeers(const std::vector<PeerEntry>& peers) {
  ScopedLock hold(peerLock_);
  for (const PeerEntry& p : peers) peerQueue_.push_back(p);
}

// Moves up to count entries out under the lock and connects them after releasing it, so threads
// that queue peers do not wait for connection attempts. Entries with port 0 or above 65535 are
// dropped but still use up the count.
void BtSession::ConnectQueuedPeers(uint32_t count) {
  std::vector<PeerEntry> taken;
  {
    ScopedLock hold(peerLock_);
    if (!trackerReady_.load()) return;
    while (count-- > 0 && !peerQueue_.empty()) {
      taken.push_back(peerQueue_.front());
      peerQueue_.pop_front();
    }
  }
  for (const PeerEntry& p : taken) {
    if (connecter_ && p.port > 0 && p.port <= 0xFFFF)
      connecter_->StartConnection(p.address, static_cast<uint16_t>(p.port), p.peerId);
  }
}

void BtSession::PublishStatus() {
  // -1 means not decided yet. The flag is settled once both addresses are known, as 1 if tracker
  // and local address differ and 0 if they are equal, and is not touched again.
  if (report_ && report_->onlineServiceFlag == -1) {
    const std::string tracker = status_.TrackerAddress();
    if (!tracker.empty() && !status_.localAddress.empty())
      report_->onlineServiceFlag = tracker != status_.localAddress ? 1 : 0;
  }
  publishedState_.store(status_.state);
  publishedRate_.store(status_.downloadRate);
  if (statusCallback_) statusCallback_(status_, context_);
}

// --- Profile switches ----------------------------------------------------------------------

void BtSession::ApplyProfile() { ::ApplyProfile(values_, *settings_, *this, env_->NowMs()); }

void BtSession::SetSocketBufferSizes(uint32_t first, uint32_t second) {
  ::SetSocketBufferSizes(static_cast<int32_t>(first), static_cast<int32_t>(second));
}
// The profile code gets this session as its target as early as Initialize, before storage and
// components exist. This setter and the component setters that follow therefore skip what is
// absent.
void BtSession::SetSlowWrites(bool slow) {
  if (storageWrapper_) storageWrapper_->SetSlowWrites(slow);
}
void BtSession::SetSlowChecks(bool slow) {
  if (storageWrapper_) storageWrapper_->SetSlowChecks(slow);
}
void BtSession::SetStorageSlowMode(bool slow) {
  if (storage_) storage_->SetSlowMode(slow);
}
void BtSession::SetUploadSlots(uint32_t maxUploads, uint32_t minUploads) {
  if (!choker_) return;
  choker_->SetMaxUploads(maxUploads);
  choker_->SetMinUploads(static_cast<int32_t>(minUploads));
}
void BtSession::SetRequestLimits(uint32_t maxRequests, uint32_t requestBacklog) {
  if (!pieceDownloader_) return;
  pieceDownloader_->SetMaxRequests(maxRequests);
  pieceDownloader_->SetRequestBacklog(requestBacklog);
}
void BtSession::SetMaxConnections(uint32_t maxAllowIn) {
  if (connecter_) connecter_->SetMaxConnections(maxAllowIn);
}
void BtSession::EnforceMaxConnections() {
  if (connecter_) connecter_->EnforceMaxConnections();
}

// --- Run loop ----------------------------------------------------------------------------------

uint32_t BtSession::Run() {
  const uint32_t now = env_->NowMs();
  // Sets both timers to the present, so the tracker check is due in the first step that gets that
  // far.
  values_.nextTrackerCheck = nextStatusTick_ = now;
  runResult_ = kStoppedIncomplete;
  status_.phaseStart = env_->NowSeconds();
  if (report_) report_->startTime = report_->completeTime != 0 ? report_->completeTime : env_->NowSeconds();
  // No local discovery in this build.
  const bool testMode = values_.config.testMode;
  if (testMode) {
    Corvane::Log::SetOption(0, 3, false);
    Corvane::Log::SetOption(1, 3, false);
    Corvane::Log::Write(1, kTestModeLog, "Downloader Test Mode Log\n");
  }
  // Ends on the caller's stop flag or on stopLoop_, which Step sets after an error. The sleep lies
  // outside stepLock_, so streaming calls waiting for the lock get their turn between steps.
  while (!StopRequested() && !stopLoop_.load()) {
    ApplyProfile();
    env_->Sleep(10);
    {
      ScopedLock hold(stepLock_);
      Step();
    }
    localPeersChanged_.store(false);
  }
  if (testMode) {
    Corvane::Log::Write(1, kTestModeLog, "Done\n");
    Corvane::Log::SetOption(1, 3, true);
  }
  // Taken while the measures still exist, since Shutdown destroys them.
  CopyTotalsToReport();
  if (tracker_) tracker_->Stop();
  if (connecter_) connecter_->Stop();
  // Completion takes precedence: once the download is complete, the result is kStoppedComplete
  // whatever runResult_ says.
  return completed_.load() ? kStoppedComplete : runResult_;
}

// One pass of the loop, run by Run with stepLock_ held. A fatal error sets runResult_ and
// stopLoop_ and returns at once, leaving out the rest of the pass. Without a Connecter or storage
// wrapper, as after a failed Initialize, it only ends the loop.
void BtSession::Step() {
  if (!connecter_ || !storageWrapper_) {
    stopLoop_.store(true);
    return;
  }
  const SessionConfig& config = values_.config;
  uint32_t now = env_->NowMs();
  // What a tracker request thread asked for since the last step.
  if (renewPeerId_.exchange(false)) RenewPeerId();
  // -1 means that nothing was requested. The exchange takes a value exactly once, even if another
  // thread stores a new one at that moment.
  const int64_t threshold = pendingThreshold_.exchange(-1);
  if (threshold >= 0) values_.directDownloadThreshold = static_cast<uint32_t>(threshold);
  // Queued peers are connected while there is room.
  if (ControlFlag() && !connecter_->IsStopping() && WaitingPeerCount() > 0) {
    uint32_t a = 0, b = 0;
    if (!connecter_->IsFull(connecter_->CountConnections(&a, &b))) ConnectQueuedPeers(kPeersPerStep);
  }
  CheckDiskSpace();
  // While the disk is low the direct downloader is not stepped at all; the peer connections below
  // go on so that uploads continue.
  if (!diskLow_.load()) {
    bool enable = !config.directDownloadDisabled && allowRef_ && allowRef_->load() != 0;
    if (config.newThreshold && directProbeDelay_ != 0) {
      // After a threshold probe the direct downloader stays off until the delay has passed. The
      // subtraction survives the wrap of the 32-bit clock: a start of 4294967000 and a now of 500
      // give 796 ms.
      if (static_cast<int32_t>(now - directProbeStart_) < static_cast<int64_t>(directProbeDelay_)) {
        enable = false;
      } else {
        directProbeDelay_ = 0;
      }
    }
    httpDirect_->SetEnabled(enable);
    httpDirect_->Step();
    if (httpDirect_->IsForbidden()) {
      // The first refusal only adds the notice and pulls the status tick forward; the session
      // fails on a later step if the refusal persists and the notice is still set. With an
      // interval of 500 and the tick due in 300 ms, subtracting 500 puts it 200 ms into the past,
      // so it fires in this same step.
      if (status_.HasNotice(DownloadStatus::kNoticeNotAuthorized)) {
        SetState(DownloadStatus::kFailed);
        errorCode_.store(7);
        errorDetail_.store(403);
        log_.Write("HTTP download forbidden. Error: 403");
        runResult_ = kFailed;
        stopLoop_.store(true);
        return;
      }
      status_.AddNotice(DownloadStatus::kNoticeNotAuthorized);
      nextStatusTick_ -= config.statusInterval;
    }
  }
  // Unsigned arithmetic makes a passed time huge: with the tick at 1500 and an interval of 500, a
  // now of 1200 gives 300 and waits, while 1501 wraps to 4294967295 and fires.
  if (nextStatusTick_ - now >= config.statusInterval) StatisticsTick(now);
  // The control flag turns peer traffic off and on without ending the session. Checking IsStopping
  // first means Stop and Resume are called only on a change.
  if (!ControlFlag()) {
    if (!connecter_->IsStopping()) connecter_->Stop();
    httpDirect_->SetHalved(true);
  } else {
    if (connecter_->IsStopping()) connecter_->Resume();
    httpDirect_->SetHalved(false);
  }
  if (!connecter_->Process()) {
    if (storageWrapper_->StorageFailed()) {
      bool absorbed = false;
      // Write error 6 is forgiven when the disk turns out to be too full and the configuration
      // allows going on: the session then pauses downloading and does not fail. CheckDiskSpace is
      // repeated because the space may have run out since the start of this step.
      if (!config.stopOnLowDisk && !diskLow_.load() && storage_->GetLastWriteError() == 6) {
        CheckDiskSpace();
        absorbed = diskLow_.load();
      }
      if (!absorbed) {
        const uint32_t error = storage_->GetLastWriteError();
        errorCode_.store(5);
        // Goes through the signed type so that a negative code keeps its sign in 64 bits:
        // 0xFFFFFFFF is stored as -1 and not as 4294967295.
        errorDetail_.store(static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(error))));
        SetState(DownloadStatus::kFailed);
        log_.Write("IO Error occurred, shutting down. Error: " + FormatInt(static_cast<int32_t>(error)));
        runResult_ = kFailed;
        stopLoop_.store(true);
        return;
      }
    }
    // Sets no error code of its own. The caller recognises this case through NeedsRestart.
    if (storageWrapper_->RestartRequested()) {
      log_.Write("Verification Error occurred, rehashing.");
      SetState(DownloadStatus::kFailed);
      runResult_ = kFailed;
      stopLoop_.store(true);
      return;
    }
  }
  storageWrapper_->FlushStorage();
  // Read again because handling the connections and flushing may have taken noticeable time.
  now = env_->NowMs();
  // The signed difference keeps the comparison right across the clock's wrap. The choker shares
  // this ten-second rhythm with the tracker.
  if (!StopRequested() && static_cast<int32_t>(now - values_.nextTrackerCheck) >= 0) {
    connecter_->StepChoker();
    values_.nextTrackerCheck = now + 10000;
    tracker_->UpdateInterval(values_.profile == kProfileBackground, ControlFlag(), completed_.load());
    tracker_->Step();
    // The stop flag is checked again because it may have been set during the tracker's step. The
    // sent flag allows the event only once per session, and StartStorage clears the pending flag
    // for data that was complete from the start.
    if (!StopRequested() && completedEventPending_.load() && !completedEventSent_.load()) {
      completedEventSent_.store(true);
      tracker_->Announce(2);
    }
  }
  const uint32_t seconds = env_->NowSeconds();
  // Warns after 300 seconds of the current phase without an incoming connection, but not while
  // peer traffic is off, when none could be expected. noIncomingRaised_ keeps the notice from
  // being added again in each step, and the end of this method clears both once a connection has
  // come in.
  if (static_cast<int32_t>(seconds - status_.phaseStart) >= 300 && !connecter_->IncomingSeen() &&
      !noIncomingRaised_.load() && ControlFlag()) {
    status_.AddNotice(DownloadStatus::kNoticeNoIncoming);
    noIncomingRaised_.store(true);
  }
  if (env_->IsOffline()) {
    status_.AddNotice(DownloadStatus::kNoticeOffline);
  } else if (status_.HasNotice(DownloadStatus::kNoticeOffline)) {
    status_.RemoveNotice(DownloadStatus::kNoticeOffline);
    if (allowRef_) allowRef_->store(1);
    httpDirect_->ResetRetry();
  }
  if (!ControlFlag()) {
    status_.AddNotice(DownloadStatus::kNoticePeerTrafficOff);
  } else if (status_.HasNotice(DownloadStatus::kNoticePeerTrafficOff)) {
    status_.RemoveNotice(DownloadStatus::kNoticePeerTrafficOff);
    // Announces at once when peer traffic comes back, without waiting for the next regular
    // announce.
    tracker_->AnnounceNow();
  }
  if (connecter_->IncomingSeen() && noIncomingRaised_.load()) {
    noIncomingRaised_.store(false);
    status_.RemoveNotice(DownloadStatus::kNoticeNoIncoming);
  }
}

// Gathers the numbers for one status report. The totals and rates come first because AdaptiveTick
// hands the byte totals on to the bandwidth statistics, and the publishing follows once the caps
// and notices are settled.
void BtSession::StatisticsTick(uint32_t now) {
  status_.bytesUploaded = static_cast<uint64_t>(measures_[0]->GetTotal());
  status_.bytesDownloaded = static_cast<uint64_t>(measures_[1]->GetTotal());
  status_.bytesDownP2p = static_cast<uint64_t>(measures_[2]->GetTotal());
  status_.bytesDownB = static_cast<uint64_t>(measures_[3]->GetTotal());
  status_.bytesUpI = static_cast<uint64_t>(measures_[5]->GetTotal());
  status_.bytesDownI = static_cast<uint64_t>(measures_[6]->GetTotal());
  // Negative rates are raised to zero first, since converting a negative floating-point number to
  // an unsigned type is undefined.
  status_.uploadRate = static_cast<uint32_t>(std::max(0.0, measures_[0]->GetRate(0)));
  status_.downloadRate = static_cast<uint32_t>(std::max(0.0, measures_[1]->GetRate(0)));
  status_.timeLeft = timeLeft_->Get();
  if (report_) report_->furtherCounters[2] = storageWrapper_->GetAmountLeft();
  AdaptiveTick();
  status_.rateSufficient =
      (status_.timeLeft == 0 || status_.bytesLeft / status_.timeLeft >= 15360) ? uint8_t{1} : uint8_t{0};
  status_.peakUploadRate = std::max(status_.peakUploadRate, status_.uploadRate);
  status_.peakDownloadRate = std::max(status_.peakDownloadRate, status_.downloadRate);
  NetConnStatus glue;
  // If the connection layer gives no status, the connection counters and peaks keep the values of
  // the last successful tick.
  if (NetConn::GetStatus(&glue)) {
    status_.peerIdsSeen = connecter_->SeenPeerIdCount();
    status_.historySize = glue.historySize;
    uint32_t inPublic = 0, inPrivate = 0, allPublic = 0, allPrivate = 0;
    const uint32_t incoming = connecter_->CountIncoming(&inPublic, &inPrivate);
    const uint32_t all = connecter_->CountConnections(&allPublic, &allPrivate);
    status_.incomingConnections = incoming;
    // The two counts come from separate calls and may not match; the minimum prevents an unsigned
    // underflow, so 5 in all and 6 incoming give 0 outgoing.
    status_.outgoingConnections = all - std::min(all, incoming);
    status_.incomingPublic = inPublic;
    status_.outgoingPublic = allPublic - std::min(allPublic, inPublic);
    status_.incomingPrivate = inPrivate;
    status_.outgoingPrivate = allPrivate - std::min(allPrivate, inPrivate);
    status_.peakIncoming = std::max(status_.peakIncoming, status_.incomingConnections);
    status_.peakOutgoing = std::max(status_.peakOutgoing, status_.outgoingConnections);
    status_.peakIncomingPublic = std::max(status_.peakIncomingPublic, status_.incomingPublic);
    status_.peakOutgoingPublic = std::max(status_.peakOutgoingPublic, status_.outgoingPublic);
    status_.peakIncomingPrivate = std::max(status_.peakIncomingPrivate, status_.incomingPrivate);
    status_.peakOutgoingPrivate = std::max(status_.peakOutgoingPrivate, status_.outgoingPrivate);
    status_.outgoingMade = glue.outgoingMade;
    status_.movedToClosing = glue.movedToClosing;
    status_.accepted = glue.accepted;
    status_.listenersOpened = glue.listenersOpened;
    status_.connectFailures = glue.connectFailures;
    status_.acceptFailures = glue.acceptFailures;
    status_.activeNotPending = glue.active;
    status_.pendingConnections = glue.pending;
    status_.closingCount = glue.closing;
    status_.glueText = glue.text;
    status_.glueSnapshotNumber = glue.snapshotNumber;
  }
  if (status_.state != DownloadStatus::kComplete) SetState(DownloadStatus::kRunning);
  status_.UpdateNoticeSummary();
  PublishStatus();
  status_.queuedPeers = WaitingPeerCount();
  status_.connections = connecter_->GetConnectionInfos(!values_.config.directDownloadDisabled, httpDirect_.get());
  nextStatusTick_ = now + values_.config.statusInterval;
}

// Advances the rate state from the measured rates, feeds the shared bandwidth statistics and
// derives the upload and download caps from both. The statistics are updated first because CapsFor
// uses their upload limit.
void BtSession::AdaptiveTick() {
  const SessionConfig& config = values_.config;
  uint32_t phaseStart = status_.phaseStart;
  rateState_.store(StepRateState(rateState_.load(), &phaseStart, measures_[1]->GetRate(1), measures_[0]->GetRate(1),
                                 status_.complete != 0, measures_[1]->GetTotal(), values_.profile, env_->NowSeconds()));
  status_.phaseStart = phaseStart;
  BandwidthStats& stats = BandwidthStats::Instance();
  stats.Update(static_cast<uint32_t>(std::max(0.0, measures_[1]->GetRate(1))),
               static_cast<uint32_t>(std::max(0.0, measures_[0]->GetRate(1))), env_->SystemTimeNs(),
               NetConn::GetQueuedBytes(0));
  stats.SetSessionTotals(status_.complete != 0, status_.byte4 != 0, status_.bytesDownloaded, status_.bytesUploaded,
                         totalLength_);
  uint32_t state = rateState_.load();
  const RateCaps caps =
      CapsFor(values_.profile, &state, config.maxUploadRate, stats.GetUploadLimit(), config.newThreshold);
  // CapsFor can change the state through the pointer, so it is written back even when no caps are
  // to be set.
  rateState_.store(state);
  if (!caps.set) return;
  if (caps.viaSession) {
    SetDownloadRateCap(caps.download);
    SetMaxUploadRate(caps.upload);
  } else {
    status_.downloadCap = caps.download;
    status_.uploadCap = caps.upload;
    connecter_->SetDownloadRateCap(caps.download);
    connecter_->SetMaxUploadRate(caps.upload);
  }
  if (caps.probe) {
    // The probe works on a copy of this session's values, and all three that it may change are
    // written back below. Step then uses the delay and the start time to hold the direct
    // downloader off.
    ThresholdProbe::Download d;
    d.threshold = values_.directDownloadThreshold;
    d.probeDelay = directProbeDelay_;
    d.probeStart = directProbeStart_;
    d.shortRate = measures_[1]->GetRate(0);
    d.directRate = httpDirect_->GetRate();
    d.maxDownloadRate = stats.GetMaxDownloadRate();
    d.clampThreshold = [this](uint32_t value) { return httpDirect_->ClampThreshold(value); };
    ThresholdProbe::Instance().Step(d, env_->NowMs());
    values_.directDownloadThreshold = d.threshold;
    directProbeDelay_ = d.probeDelay;
    directProbeStart_ = d.probeStart;
  }
}

// Acts only when the answer changes, so the log lines and notices appear once per change and not
// on each step. With stopOnLowDisk the space is checked only once, in StartStorage.
void BtSession::CheckDiskSpace() {
  if (values_.config.stopOnLowDisk) return;
  const bool low = !HasEnoughDiskSpace();
  if (low == diskLow_.load()) return;
  diskLow_.store(low);
  if (low) {
    log_.Write("Insufficient disk space, paused downloading but keep uploading.");
    status_.AddNotice(DownloadStatus::kNoticeDiskFullPaused);
    status_.RemoveNotice(DownloadStatus::kNoticeLowDisk);
  } else {
    log_.Write("There is enough disk space. resumed downloader.");
    status_.RemoveNotice(DownloadStatus::kNoticeDiskFullPaused);
    status_.RemoveNotice(DownloadStatus::kNoticeLowDisk);
    // Sets the next tracker and choker round one second ahead, so that it follows soon after the
    // recovery.
    values_.nextTrackerCheck = env_->NowMs() + 1000;
  }
}

bool BtSession::HasEnoughDiskSpace() {
  const uint64_t freeSpace = env_->FreeDiskSpace(diskPath_.empty() ? nullptr : diskPath_.c_str());
  const int64_t left = storageWrapper_ ? storageWrapper_->GetAmountLeft() : 0;
  // Half a MiB is enough in any case, and less is enough if it holds all that is missing: with
  // 2000 bytes free, 1000 left passes and 3000 left does not. A finished download needs nothing
  // and so always passes. The limit to INT64_MAX keeps a huge free size from turning negative in
  // the signed comparison.
  return freeSpace >= 524288 || static_cast<int64_t>(std::min<uint64_t>(freeSpace, INT64_MAX)) >= left;
}

// Setting kComplete keeps StatisticsTick from going back to running, and completed_ decides the
// result of Run. The "completed" announce is requested separately by MarkComplete.
void BtSession::OnDownloadComplete() {
  status_.progress = 100.0f;
  completed_.store(true);
  SetState(DownloadStatus::kComplete);
  status_.complete = 1;
  log_.Write("Download completed");
}

void BtSession::CopyTotalsToReport() {
  // Testing one measure is enough, because MakeComponents creates all seven together. Without them
  // the report keeps the numbers it had.
  if (!report_ || !measures_[0]) return;
  report_->bytesUp = static_cast<uint64_t>(measures_[0]->GetTotal());
  report_->bytesDown = static_cast<uint64_t>(measures_[1]->GetTotal());
  report_->bytesDownP2p = static_cast<uint64_t>(measures_[2]->GetTotal());
  report_->bytesUpI = static_cast<uint64_t>(measures_[5]->GetTotal());
  report_->bytesDownI = static_cast<uint64_t>(measures_[6]->GetTotal());
  report_->bytesDownB = static_cast<uint64_t>(measures_[3]->GetTotal());
  report_->bytesUpB = static_cast<uint64_t>(measures_[4]->GetTotal());
}

// --- Shutdown ----------------------------------------------------------------------------------

void BtSession::Shutdown() {
  // The flag is set before anything else, so an explicit call followed by the destructor does the
  // work once. stepLock_ is not taken here, so Run must have returned before this is called.
  if (shutDown_) return;
  shutDown_ = true;
  PublishStatus();
  // The streaming link is cut first, while the storage and the picker its events use still exist.
  if (storage_ && storage_->IsStreaming()) EventBridge::Instance().Detach(this);
  // An empty address and port -1 tell the receiver that the mapping is no longer needed.
  if (portMappingCallback_) portMappingCallback_(std::string(), -1, context_);
  {
    ScopedLock hold(peerLock_);
    trackerReady_.store(false);
  }
  // Saved while the storage behind the wrapper is still open; it is closed further down.
  if (storageWrapper_) storageWrapper_->SaveMetaData();
  // A running tracker request reads the Connecter and the direct
  // downloader; it ends first.
  if (tracker_) tracker_->CancelAndWait();
  // From here on users go before what they use: the Connecter before the piece downloader and the
  // choker, the wrapper before the storage, and the measures after the downloaders that were given
  // pointers to them.
  connecter_.reset();
  if (httpDirect_) httpDirect_->Shutdown();
  httpDirect_.reset();
  pieceDownloader_.reset();
  storageWrapper_.reset();
  if (storage_) storage_->Close();
  storage_.reset();
  choker_.reset();
  measures_[0].reset();
  measures_[1].reset();
  timeLeft_.reset();
  measures_[2].reset();
  picker_.reset();
  tracker_.reset();
  for (int i = 3; i < 7; ++i) measures_[i].reset();
  {
    // Released after the storage is closed, so a session waiting for the same place cannot open
    // files that are still in use here. The mutex is the one Initialize takes around its attempts.
    ScopedLock hold(LocationLockLock());
    if (locationLock_) CloseHandleOf(locationLock_);
    locationLock_ = nullptr;
  }
  // No local discovery in this build.
}

// --- Streaming link -----------------------------------------------------------------------------

bool BtSession::ResolveStreamedRange(Corvane::FileHandle* file, int64_t offset, int64_t* position) {
  // The step lock keeps the loop from working on the storage during the lookup. Without a storage
  // the answer is false and position is left alone.
  ScopedLock hold(stepLock_);
  return storage_ && storage_->FindOffset(file, offset, position);
}

void BtSession::FlushStreamingPriority() {
  ScopedLock hold(stepLock_);
  if (picker_) picker_->FlushPriority();
}

// Turns byte ranges into pieces that the stream has moved past. Type 0 events only raise the
// priority of missing pieces; for other types the data is already in the storage, and each piece
// is read back, checked against its hash and then entered as delivered.
void BtSession::OnStreamingEvent(const StreamingEvent& event) {
  if (!storageWrapper_ || !picker_ || event.length == 0) return;
  const int64_t pieceLength = storageWrapper_->PieceLength(0);
  if (pieceLength <= 0 || event.position < 0) return;
  const int64_t first = event.position / pieceLength;
  // The last byte decides the last piece, and ranges beyond the end are cut to the final one.
  // Empty events returned above, so subtracting 1 cannot land before the start.
  const int64_t last = std::min<int64_t>((event.position + event.length - 1) / pieceLength,
                                         static_cast<int64_t>(storageWrapper_->NumPieces()) - 1);
  // Kept per event type in the bridge, so it carries over from one event to the next; -1 means no
  // piece yet.
  int32_t& lastPiece = EventBridge::Instance().LastPiece(event.type);
  std::vector<int32_t> emitted;
  for (int64_t p = first; p <= last; ++p) {
    if (p != lastPiece) {
      // A piece is passed on only when the range enters another one. With a piece length of 100
      // and lastPiece 2, an event at 300 with length 250 covers pieces 3 to 5: it emits 2, 3 and
      // 4, and 5 waits for a later event.
      if (lastPiece != -1) emitted.push_back(lastPiece);
      lastPiece = static_cast<int32_t>(p);
    }
  }
  for (int32_t p : emitted) {
    if (event.type == 0) {
      if (!storageWrapper_->HavePiece(p)) picker_->AddPriority(p);
      continue;
    }
    ScopedLock hold(stepLock_);
    // Checked under the step lock, because the piece may have arrived from another source before
    // the lock was taken.
    if (!storageWrapper_ || storageWrapper_->HavePiece(p)) continue;
    const int32_t length = storageWrapper_->PieceLength(p);
    std::vector<uint8_t> buffer(static_cast<size_t>(length));
    if (storageWrapper_->ReadBlock(p, buffer.data(), 0, length, StorageWrapper::kReadStreamingCheck) < 0) continue;
    // A piece the streaming layer stored only in part, or stored wrong,
    // stays missing for the other sources.
    if (Sha1Digest::Of(buffer.data(), buffer.size()) != pieceHashes_[static_cast<size_t>(p)]) continue;
    // The wrapper has one current delivery source, and it must be back on peers before the lock is
    // released, or later peer pieces would be counted as streamed. Nothing between the two calls
    // may leave the loop early.
    storageWrapper_->SetDeliverySource(kDeliveryStreaming);
    pieceDownloader_->UpdateTimeLeft(length);
    // The picker and the streamed total change only once the storage has accepted the piece, so a
    // piece it turns down is still requested elsewhere.
    if (!storageWrapper_->HavePiece(p) && storageWrapper_->PieceCameIn(p, 0, buffer.data(), length, true)) {
      picker_->Complete(p);
      streamedBytes_ += static_cast<uint64_t>(length);
    }
    storageWrapper_->SetDeliverySource(kDeliveryPeers);
  }
}
