// The storage table, block deliveries, flush and close, and the storage
// thread.

#include <algorithm>
#include <cstring>
#include <memory>

#include "Corvane/Sys/ErrorContext.h"
#include "Corvane/Sys/Event.h"
#include "Corvane/Sys/FileStack.h"
#include "Corvane/Sys/String.h"
#include "Corvane/Sys/Thread.h"
#include "Manifest/Manifest.h"
#include "Storage/StorageInternal.h"

namespace Corvane::Streaming {

// Keeps streamed files as blocks appended to partial files and tracks the state of each block in
// one shared table guarded by the storage lock. OpenEntry finds or makes an entry, StoreBlock and
// StoreRun move its blocks from absent or in transfer through received to stored, and the read
// methods serve stored blocks only. Where a block lies is recorded either in the partial file
// itself (part mode) or in a separate information file, as the start methods choose. FlushHandle
// and FinishClose drain a handle's work, and Shutdown stops the thread before it frees the table.
StorageContext& StorageState() {
  // Allocated once and never deleted, so the detached storage thread can still touch it while
  // static objects are being destroyed at exit.
  static StorageContext* const context = new StorageContext();
  return *context;
}

namespace {

void Fail(const char* message) { ErrorContext::Report(message, 0, kErrorCategoryStreaming); }

// The caller holds the storage lock. An index past the last block reads as absent, not as an
// error.
uint32_t StoreRecordUnlocked(StreamingStorageEntry* e, uint32_t index) {
  return index < e->blocks.size() ? e->blocks[index].state : kBlockAbsent;
}

uint32_t StorageThread(void*) {
  while (!StorageState().stop.load()) {
    Event::Wait(StorageState().event);
    // Checked again after the wait because Shutdown sets stop and then signals. Items still queued
    // at that point are not written here; Shutdown frees them.
    if (StorageState().stop.load()) break;
    ScopedLock lock(StorageState().lock);
    if (!StorageState().queue) continue;
    for (StorageWriteItem* item : *StorageState().queue) {
      // WriteBlock takes the storage lock again on this thread, so the lock has to be one its
      // owner can re-enter. An item whose active is not 1 is freed unwritten.
      if (item->active == 1) Storage::WriteBlock(item);
      Memory_FreeItemData(item);
      delete item;
    }
    StorageState().queue->clear();
  }
  // Must stay the last use of shared state: Shutdown polls this flag and then deletes the queue
  // and the table.
  StorageState().threadEnded.store(true);
  return 0;
}

// Table, queue, event and thread; storage lock held.
bool StartLocked() {
  StorageState().table = new std::map<std::string, std::unique_ptr<StreamingStorageEntry>>();
  StorageState().retired = new std::vector<std::unique_ptr<StreamingStorageEntry>>();
  StorageState().queue = new std::vector<StorageWriteItem*>();
  // The flags are reset before the thread is created. A stop left over from an earlier Shutdown
  // would end the new thread at once.
  StorageState().stop.store(false);
  StorageState().threadEnded.store(false);
  StorageState().shuttingDown.store(false);
  if (!StorageState().event.IsValid()) Event::Create(StorageState().event);
  StorageState().ready.store(true);
  StorageState().started.store(true);
  // Without a thread nobody would ever set threadEnded, and Shutdown would wait forever.
  if (!Thread::CreateDetached(StorageThread, nullptr, "Streaming Storage Thread"))
    StorageState().threadEnded.store(true);
  return true;
}

}  // namespace

// Frees only the bytes and leaves the item to its caller. The pointer is nulled, so a second call
// does nothing.
void Memory_FreeItemData(StorageWriteItem* item) {
  delete[] item->data;
  item->data = nullptr;
}

StreamingTransferStats& TransferStats() {
  static StreamingTransferStats stats;
  return stats;
}

StreamingHandleRecord* RecordOfHandle(FileHandle* handle) {
  if (!handle || !handle->attached) return nullptr;
  auto* record = static_cast<StreamingHandleRecord*>(handle->attached);
  // The attached pointer is untyped, so the magic value decides whether it is a streaming record.
  // On a mismatch the handle counts as having none.
  return record->magic == kStreamingRecordMagic ? record : nullptr;
}

StreamingStorageEntry* EntryOfHandle(FileHandle* handle) {
  StreamingHandleRecord* record = RecordOfHandle(handle);
  return record ? record->entry : nullptr;
}

// Joins base, suffix, instance number and extension with dots, leaving out empty parts and
// instance 0. Base "a.bin", suffix "x", instance 2 and extension "part" give "a.bin.x.2.part". An
// empty result means the name was too long, and callers must check for it.
std::string StreamingPath::InstanceName(const char* base, const char* extension) {
  std::string name = base ? base : "";
  std::string suffix;
  {
    ScopedLock lock(StorageState().lock);
    suffix = StorageState().suffix;
  }
  if (!suffix.empty()) name += "." + suffix;
  const int32_t instance = StorageState().instance.load();
  if (instance > 0) name += "." + std::to_string(instance);
  if (extension && *extension) name += std::string(".") + extension;
  // A cut name could land on the streamed file itself.
  if (name.size() >= kFileMaxPath) return std::string();
  return name;
}

std::string MakePathKey(const char* path) { return StreamingPath::MakeKey(path); }

int64_t StreamingFile::BlockCount(int64_t size) {
  // Rounds up: a size of exactly one block gives 1, one byte more gives 2, and zero or a negative
  // size gives 0.
  return size <= 0 ? 0 : (size + kStorageBlockSize - 1) / kStorageBlockSize;
}

// --- Start and end -----------------------------------------------------------

bool Storage::Initialize(const char* informationFile, bool mustExist) {
  {
    ScopedLock lock(StorageState().lock);
    // A refused second start leaves the running mode alone: flipping it
    // would make later opens delete partial files.
    if (StorageState().ready.load()) {
      Fail("Storage::Initialize - s_storageReady said we've been here");
      return false;
    }
    StorageState().partMode.store(false);
    StartLocked();
  }
  char absolute[kFileMaxPath];
  if (!informationFile || !File::MakeAbsolutePath(informationFile, absolute, sizeof absolute)) {
    Fail("Storage::Initialize - MakeAbsolutePath failed");
    return false;
  }
  StorageState().infoPath = absolute;
  char* bytes = nullptr;
  uint32_t size = 0;
  bool found = false;
  // An information file that exists but can't be opened raises the instance number and the next
  // name is tried, up to 25 times. If the plain name and ".1" both fail, the third turn tries
  // ".2". The raised number stays in force, so partial file names made later carry it too.
  for (int attempt = 0; attempt < 25; ++attempt) {
    const std::string name = StreamingPath::InstanceName(informationFile, nullptr);
    // A missing file ends the search without a handle, which leads to part mode below unless
    // mustExist is set.
    if (name.empty() || File::GetPathType(name.c_str()) == kPathMissing) break;
    FileHandle* h = nullptr;
    if (!File::Open(name.c_str(), kFileRead | kFileWrite | kFileMustExist, &h)) {
      StorageState().instance.fetch_add(1);
      continue;
    }
    // Stays open after a successful parse; Shutdown closes it.
    StorageState().infoHandle = h;
    if (File::ReadAll(h, &bytes, &size)) found = true;
    break;
  }
  if (found) {
    bool parsed;
    {
      ScopedLock lock(StorageState().lock);
      parsed = StorageInfoFile::Parse(reinterpret_cast<const uint8_t*>(bytes), size);
    }
    File::FreeBuffer(bytes);
    if (parsed) return true;
  }
  if (mustExist) {
    Fail("Storage::Initialize - Bad existing storage file");
    return false;
  }
  // The file opened but could not be read or parsed, so its handle is given up before the switch
  // to part mode.
  if (StorageState().infoHandle) {
    File::Close(StorageState().infoHandle);
    StorageState().infoHandle = nullptr;
  }
  File::Delete(informationFile);
  // From here on block records live in the partial files, and the start still counts as a success.
  StorageState().partMode.store(true);
  return true;
}

// Starts in part mode with no information file. Calling it again while the storage runs keeps the
// table, its entries and the thread.
bool Storage::InitializeWithoutFile() {
  StorageState().partMode.store(true);
  ScopedLock lock(StorageState().lock);
  // A shut-down storage starts again (its table is gone).
  if (!StorageState().ready.load() || !StorageState().table) StartLocked();
  return true;
}

void Storage::Shutdown() {
  {
    ScopedLock lock(StorageState().lock);
    // A storage that never started or is already shut down has nothing to free, so a second call
    // returns here.
    if (!StorageState().ready.load() || !StorageState().table) return;
    // Set before the wait below so that OpenEntry refuses new work and the loops in ReadStored and
    // FlushHandle give up.
    StorageState().shuttingDown.store(true);
    StorageState().stop.store(true);
  }
  // The lock has been released by now. The thread needs it to finish a batch it has begun, so
  // waiting with it held would deadlock.
  Event::Signal(StorageState().event);
  while (!StorageState().threadEnded.load()) Thread::Sleep(10);
  ScopedLock lock(StorageState().lock);
  if (StorageState().infoHandle) {
    File::Close(StorageState().infoHandle);
    StorageState().infoHandle = nullptr;
  }
  // Whatever the thread did not reach is dropped without being written.
  for (StorageWriteItem* item : *StorageState().queue) {
    Memory_FreeItemData(item);
    delete item;
  }
  delete StorageState().queue;
  StorageState().queue = nullptr;
  // Destroys the entries, as does deleting the retired list, so no entry pointer handed out
  // earlier may be used after this.
  delete StorageState().table;
  StorageState().table = nullptr;
  delete StorageState().retired;
  StorageState().retired = nullptr;
  StorageState().dirty = false;
  // Shut down: a later start begins a new storage.
  StorageState().ready.store(false);
}

bool Storage::UsesPartHeaders() { return StorageState().partMode.load(); }
void Storage::NextInstance() { StorageState().instance.fetch_add(1); }
int32_t Storage::InstanceNumber() { return StorageState().instance.load(); }
void Storage::SetInstanceSuffix(const char* suffix) {
  ScopedLock lock(StorageState().lock);
  // A null suffix clears it, and a longer one is cut to 259 characters.
  StorageState().suffix = suffix ? std::string(suffix).substr(0, 259) : std::string();
}
bool Storage::IsReady() {
  ScopedLock lock(StorageState().lock);
  // ready stays true until the very end of Shutdown, so shuttingDown is needed to report the
  // storage as unusable while it winds down.
  return StorageState().ready.load() && StorageState().table && !StorageState().shuttingDown.load();
}
bool Storage::IsShuttingDown() { return StorageState().shuttingDown.load(); }
void Storage::SetReceiveHook(ReceiveHook hook) { StorageState().receiveHook.store(hook); }
Mutex& Storage::Lock() { return StorageState().lock; }

// --- Entries -----------------------------------------------------------------

StreamingStorageEntry* StreamingStorage::FindEntry(const std::string& key) {
  // The returned pointer outlives this lock, because a removed entry moves to the retired list and
  // is freed only by Shutdown.
  ScopedLock lock(StorageState().lock);
  if (!StorageState().table) return nullptr;
  auto it = StorageState().table->find(key);
  return it == StorageState().table->end() ? nullptr : it->second.get();
}

bool StreamingStorage::RemoveEntry(const std::string& key) {
  ScopedLock lock(StorageState().lock);
  if (!StorageState().table) return false;
  auto it = StorageState().table->find(key);
  if (it == StorageState().table->end()) return false;
  // Handles may still point at it: it lives until shutdown.
  StorageState().retired->push_back(std::move(it->second));
  StorageState().table->erase(it);
  return true;
}

size_t StreamingStorage::EntryCount() {
  ScopedLock lock(StorageState().lock);
  return StorageState().table ? StorageState().table->size() : 0;
}

StreamingStorageEntry* StreamingStorage::OpenEntry(FileStackLayer* below, const std::string& key, const char* path,
                                                   int64_t size, const char* version, uint32_t flags) {
  // A null path makes this a plain lookup that never creates an entry.
  if (!path) return FindEntry(key);
  // A size of zero is allowed and gives an entry without blocks.
  if (size < 0 || size > kMaxStreamedFileSize || key.empty()) return nullptr;
  ScopedLock lock(StorageState().lock);
  if (!StorageState().table || StorageState().shuttingDown.load()) return nullptr;
  const std::string partName = StreamingPath::InstanceName(path, "part");
  auto it = StorageState().table->find(key);
  if (it != StorageState().table->end()) {
    StreamingStorageEntry* e = it->second.get();
    // A null version compares as the empty string, just as it is stored below.
    const bool same = e->size == size && e->version == (version ? version : "");
    if (e->matchesPartialFile && same) {
      // FlushHandle leaves closing set, and AcquireDownload would refuse the reopened entry until
      // it is cleared.
      e->closing.store(0);
      return e;
    }
    FileInfo info{};
    // An entry not yet matched to its partial file is reused only if that file is exactly as long
    // as the bytes recorded for it. Otherwise the recorded places might not exist on disk.
    if (!e->matchesPartialFile && same && File::GetInfoVia(below, partName.c_str(), &info) &&
        info.size == e->storedBytes) {
      e->closing.store(0);
      return e;
    }
    // A file that changed in the manifest while open keeps its entry until
    // its last close: a new partial file under its open handle would mix
    // the contents of two versions.
    if (e->openCount.load() > 0) return nullptr;
    RemoveEntry(key);
  }
  // With an information file the new entry knows of no stored blocks, so an old partial file is
  // useless and goes. In part mode it is kept, since it carries its own records.
  if (!StorageState().partMode.load() && !partName.empty()) File::Delete(partName.c_str());
  auto entry = std::make_unique<StreamingStorageEntry>();
  StreamingStorageEntry* e = entry.get();
  e->path = path;
  e->version = version ? version : "";
  e->flags = flags;
  e->size = size;
  e->storedBytes = 0;
  e->blockSize = kStorageBlockSize;
  e->matchesPartialFile = 1;
  const int64_t count = StreamingFile::BlockCount(size);
  e->blocks.resize(static_cast<size_t>(count));
  if (!StorageState().partMode.load()) {
    for (int64_t i = 0; i < count; ++i) {
      StreamingBlock& b = e->blocks[static_cast<size_t>(i)];
      b.offset = static_cast<uint32_t>(i * kStorageBlockSize);
      // The last block takes what remains: a size of two blocks plus 10 bytes gives three blocks,
      // the third 10 bytes long.
      b.length = static_cast<uint32_t>(i + 1 < count ? kStorageBlockSize : size - i * kStorageBlockSize);
    }
    // The entry needs its place in the information file before WriteEntry below writes it there.
    e->recordPosition = StorageInfoFile::NextRecordPosition();
  }
  (*StorageState().table)[key] = std::move(entry);
  if (!StorageState().partMode.load()) StorageInfoFile::WriteEntry(-1, below, e, true);
  return e;
}

// --- Block states --------------------------------------------------------------

void StreamingFile::SetBlockStates(StreamingStorageEntry* entry, int64_t offset, int64_t length, uint32_t state) {
  if (!entry || offset < 0) return;
  ScopedLock lock(StorageState().lock);
  const int64_t first = offset / entry->blockSize;
  // A length of zero or less touches just the block holding the offset. A two-byte range that
  // starts on the last byte of block 0 touches blocks 0 and 1. Blocks past the end are ignored.
  const int64_t last = length <= 0 ? first : (offset + length - 1) / entry->blockSize;
  for (int64_t i = first; i <= last && i < static_cast<int64_t>(entry->blocks.size()); ++i) {
    entry->blocks[static_cast<size_t>(i)].state = state;
  }
}

bool StreamingFile::RequestBlocks(StreamingStorageEntry* entry, int64_t offset, int64_t length, uint32_t state) {
  if (!entry || offset < 0) return false;
  ScopedLock lock(StorageState().lock);
  // FinishClose sets complete once everything is stored, and from then on there is nothing to
  // request.
  if (entry->complete) return false;
  const int64_t first = offset / entry->blockSize;
  const int64_t last = (offset + length - 1) / entry->blockSize;
  for (int64_t i = first; i <= last && i < static_cast<int64_t>(entry->blocks.size()); ++i) {
    uint32_t& s = entry->blocks[static_cast<size_t>(i)].state;
    // A request never takes back a block whose data is here or being written, or it would be
    // fetched twice. Other target states are set without this check.
    if (state == kBlockRequested && (s == kBlockStored || s == kBlockReceived)) continue;
    // A block a download thread is fetching stays with it.
    if (state == kBlockRequested && s == kBlockInTransfer) continue;
    s = state;
  }
  return true;
}

uint32_t StreamingFile::GetBlockState(StreamingStorageEntry* entry, uint32_t index) {
  ScopedLock lock(StorageState().lock);
  return StoreRecordUnlocked(entry, index);
}

bool StreamingStorageEntry::AllBlocksStored(StreamingStorageEntry* entry) {
  ScopedLock lock(StorageState().lock);
  // An entry without blocks counts as fully stored.
  for (const StreamingBlock& b : entry->blocks) {
    if (b.state != kBlockStored) return false;
  }
  return true;
}

StreamingStorageEntry* StreamingStorageEntry::AcquireDownload(StreamingStorageEntry* entry) {
  if (!entry) return nullptr;
  ScopedLock lock(StorageState().lock);
  // Tested under the same lock in which FlushHandle sets closing, so no download can join after
  // the flush starts to wait. Each non-null result needs one ReleaseDownload, or that wait does
  // not end until shutdown or a reopen.
  if (entry->closing.load()) return nullptr;
  entry->inFlight.fetch_add(1);
  return entry;
}

void StreamingStorageEntry::ReleaseDownload(StreamingStorageEntry* entry) {
  ScopedLock lock(StorageState().lock);
  entry->inFlight.fetch_sub(1);
}

// --- Reads -------------------------------------------------------------------------

bool StreamingStorageEntry::ReadStored(StreamingStorageEntry* entry, FileStackLayer* below, FileHandle* handle,
                                       void* buffer, int64_t offset, uint32_t length) {
  if (!entry || offset < 0) return false;
  const int64_t index = offset / entry->blockSize;
  const int64_t inBlock = offset - index * entry->blockSize;
  // One call reads within one block only. An offset 100 bytes into a block leaves room for at most
  // the block size less 100; longer ranges go through ReadStoredRuns.
  if (inBlock + length > entry->blockSize) return false;
  // Entered and left by hand because the loop drops the lock while it sleeps. Each break leads to
  // the Leave after the loop.
  Mutex::Enter(StorageState().lock);
  for (;;) {
    if ((entry->flags & kStreamNotStored) || index >= static_cast<int64_t>(entry->blocks.size())) break;
    const StreamingBlock& b = entry->blocks[static_cast<size_t>(index)];
    if (b.state == kBlockStored) {
      // Blocks are appended in order of arrival, so the place on disk comes from the block's
      // record and not from its offset in the streamed file.
      const int64_t place = static_cast<int64_t>(b.position) + inBlock;
      // Stored data never moves; the read needs no lock.
      Mutex::Leave(StorageState().lock);
      return File::ReadAtViaCount(below, handle, buffer, place, length);
    }
    // An absent or merely requested block fails at once, since nobody may be fetching it.
    if (b.state != kBlockInTransfer && b.state != kBlockReceived) break;
    // Fetched or being written by another thread: wait for it, unless
    // streaming is going away.
    Mutex::Leave(StorageState().lock);
    if (StorageState().shuttingDown.load()) return false;
    Thread::Sleep(1);
    Mutex::Enter(StorageState().lock);
  }
  Mutex::Leave(StorageState().lock);
  return false;
}

bool StreamingStorageEntry::ReadStoredRuns(StreamingStorageEntry* entry, FileStackLayer* below, FileHandle* handle,
                                           void* buffer, int64_t offset, uint32_t length) {
  // The range must lie wholly inside the file. Unlike ReadStored, this method never waits: one
  // block that is not stored fails the call before any byte is read.
  if (!entry || offset < 0 || length == 0 || offset + static_cast<int64_t>(length) > entry->size) return false;
  struct Run {
    int64_t place;
    uint32_t length;
  };
  // Up to eight runs need no heap memory. The ninth copies them all to the vector, which then
  // holds the full list.
  Run inline_[8];
  std::vector<Run> more;
  size_t count = 0;
  auto add = [&](int64_t place, uint32_t n) {
    Run* last = count == 0 ? nullptr : (count <= 8 ? &inline_[count - 1] : &more.back());
    // Blocks that lie side by side on disk become one read. Places P, P+B and P+5B, with B the
    // block size, give two reads, the first 2B long.
    if (last && last->place + last->length == place) {
      last->length += n;
      return;
    }
    if (count < 8) {
      inline_[count] = Run{place, n};
    } else {
      if (count == 8) more.assign(inline_, inline_ + 8);
      more.push_back(Run{place, n});
    }
    ++count;
  };
  {
    ScopedLock lock(StorageState().lock);
    if (entry->flags & kStreamNotStored) return false;
    const int64_t bs = entry->blockSize;
    const int64_t end = offset + length;
    for (int64_t at = offset; at < end;) {
      const int64_t index = at / bs;
      if (index >= static_cast<int64_t>(entry->blocks.size())) return false;
      const StreamingBlock& b = entry->blocks[static_cast<size_t>(index)];
      if (b.state != kBlockStored) return false;
      // Stops at the block's end or the range's end, whichever comes first: 30 bytes starting 10
      // before a border split into 10 and 20.
      const int64_t n = std::min(end, (index + 1) * bs) - at;
      add(static_cast<int64_t>(b.position) + (at - index * bs), static_cast<uint32_t>(n));
      at += n;
    }
  }
  // Stored data never moves: the reads need no lock.
  const Run* runs = count <= 8 ? inline_ : more.data();
  uint8_t* out = static_cast<uint8_t*>(buffer);
  for (size_t i = 0; i < count; ++i) {
    // A failure here can leave the front of the buffer already filled.
    if (!File::ReadAtViaCount(below, handle, out, runs[i].place, runs[i].length)) return false;
    out += runs[i].length;
  }
  return true;
}

// --- Deliveries ---------------------------------------------------------------------

namespace {

// The data of one block, padded to a whole block, then its record, written
// outside the storage lock. Data first: a record never names a block whose
// bytes are not written.
bool WriteBlockToDisk(FileStackLayer* below, FileHandle* handle, StreamingStorageEntry* e, uint32_t index,
                      const uint8_t* data, uint32_t length, uint64_t position, const StreamingBlock& record,
                      bool partMode) {
  std::unique_ptr<uint8_t[]> padded;
  const uint8_t* bytes = data;
  if (length != static_cast<uint32_t>(e->blockSize)) {
    // Zero-filled, so the tail after a short last block is defined. Writing whole blocks keeps the
    // file in step with storedBytes, which grows by whole blocks.
    padded.reset(new uint8_t[e->blockSize]());
    std::memcpy(padded.get(), data, length);
    bytes = padded.get();
  }
  if (!File::WriteAtViaCount(below, handle, bytes, static_cast<int64_t>(position), e->blockSize)) return false;
  // With an information file the caller writes the record itself, after this returns.
  if (!partMode) return true;
  StreamingBlock stored = record;
  // The table still says received at this point; only the copy bound for disk says stored, and its
  // data has just been written.
  stored.state = kBlockStored;
  stored.position = position;
  return PartFile::WriteRecordBytes(below, handle, index, stored);
}

}  // namespace

bool Storage::StoreBlock(FileStackLayer* below, FileHandle* handle, const void* data, int64_t offset, uint32_t length) {
  StreamingStorageEntry* e = EntryOfHandle(handle);
  // Counts all bytes that arrive, including those that are refused or already stored.
  TransferStats().receivedBytes.fetch_add(length);
  bool ok = true;
  {
    ScopedLock lock(StorageState().lock);
    if (!e || !StorageState().table || offset < 0) return false;
    const int64_t index = offset / e->blockSize;
    if (!(e->flags & kStreamNotStored) && index < static_cast<int64_t>(e->blocks.size())) {
      // Only a whole block is stored: a piece would leave the rest of the
      // block unknown yet marked present.
      const int64_t want = std::min<int64_t>(e->blockSize, e->size - index * e->blockSize);
      StreamingBlock& b = e->blocks[static_cast<size_t>(index)];
      if (offset != index * e->blockSize || length != want) {
        ok = false;
      } else if (b.state == kBlockAbsent || b.state == kBlockRequested || b.state == kBlockInTransfer) {
        // Claims the block: a second delivery of it finds this state and returns true without
        // writing, and ReadStored waits instead of failing.
        b.state = kBlockReceived;
        StorageState().dirty = true;
        // The place is taken now, so concurrent deliveries append to
        // different places; a failed write keeps it for the next attempt.
        if (b.position == 0) {
          b.position = static_cast<uint64_t>(e->storedBytes);
          e->storedBytes += e->blockSize;
        }
        const StreamingBlock record = b;
        const bool partMode = StorageState().partMode.load();
        // Keeps FlushHandle waiting while the write runs without the lock.
        e->writesInProgress.fetch_add(1);
        lock.Release();
        ok = WriteBlockToDisk(below, handle, e, static_cast<uint32_t>(index), static_cast<const uint8_t*>(data), length,
                              record.position, record, partMode);
        ScopedLock relock(StorageState().lock);
        if (ok && !partMode) ok = StorageInfoFile::WriteEntry(index, below, e, false);
        // A failed block goes back to absent so that it can be requested again.
        e->blocks[static_cast<size_t>(index)].state = ok ? kBlockStored : kBlockAbsent;
        e->writesInProgress.fetch_sub(1);
      }
    }
  }
  // Runs after the lock is released, so a slow hook does not hold up other storage work.
  if (Storage::ReceiveHook hook = StorageState().receiveHook.load()) hook(length);
  return ok;
}

bool Storage::StoreRun(FileStackLayer* below, FileHandle* handle, const void* data, int64_t offset, uint32_t length) {
  StreamingStorageEntry* e = EntryOfHandle(handle);
  const auto* bytes = static_cast<const uint8_t*>(data);
  auto blockByBlock = [&] {
    bool stored = true;
    for (uint32_t done = 0; done < length;) {
      const uint32_t piece = std::min<uint32_t>(static_cast<uint32_t>(e->blockSize), length - done);
      // StoreBlock stands on the left of && so that later pieces are still stored after one has
      // failed.
      stored = StoreBlock(below, handle, bytes + done, offset + done, piece) && stored;
      done += piece;
    }
    return stored;
  };
  if (!e || length == 0) return false;
  std::vector<StreamingBlock> records;
  int64_t first = 0;
  uint64_t position = 0;
  bool partMode = false;
  {
    ScopedLock lock(StorageState().lock);
    if (!StorageState().table || offset < 0 || (e->flags & kStreamNotStored)) return false;
    const int64_t bs = e->blockSize;
    first = offset / bs;
    const int64_t end = offset + length;
    const int64_t last = (end - 1) / bs;
    partMode = StorageState().partMode.load();
    // The one-write road needs a run of new blocks (no place taken yet)
    // ending at a block border or at the end of the file, in part-file mode.
    bool fresh = partMode && offset == first * bs && last < static_cast<int64_t>(e->blocks.size()) &&
                 (end % bs == 0 || end == e->size) && last > first;
    for (int64_t i = first; fresh && i <= last; ++i) {
      const StreamingBlock& b = e->blocks[static_cast<size_t>(i)];
      // A single block that has a place already, or is received or stored, sends the whole run
      // down the slower road.
      fresh = b.position == 0 && (b.state == kBlockAbsent || b.state == kBlockRequested || b.state == kBlockInTransfer);
    }
    if (!fresh) {
      // StoreBlock drops only its own hold on the lock, so keeping this one would block all others
      // during its disk writes.
      lock.Release();
      return blockByBlock();
    }
    position = static_cast<uint64_t>(e->storedBytes);
    records.reserve(static_cast<size_t>(last - first + 1));
    for (int64_t i = first; i <= last; ++i) {
      StreamingBlock& b = e->blocks[static_cast<size_t>(i)];
      b.state = kBlockReceived;
      // The run takes one unbroken stretch: if it starts at block 4, block 6 lies two block sizes
      // after position.
      b.position = position + static_cast<uint64_t>((i - first) * bs);
      StreamingBlock record = b;
      record.state = kBlockStored;
      records.push_back(record);
    }
    e->storedBytes += static_cast<int64_t>(records.size()) * bs;
    StorageState().dirty = true;
    e->writesInProgress.fetch_add(1);
  }
  // Counted only on this road, because StoreBlock does its own counting on the other.
  TransferStats().receivedBytes.fetch_add(length);
  // Data before records, as for one block: a record never names bytes that
  // are not written. A short last block is padded to a whole one.
  const int64_t bs = e->blockSize;
  // A length of two blocks plus 10 bytes writes two blocks straight from the caller's buffer, then
  // one padded block holding the last 10 bytes.
  const uint32_t whole = static_cast<uint32_t>((length / bs) * bs);
  bool ok = whole == 0 || File::WriteAtViaCount(below, handle, bytes, static_cast<int64_t>(position), whole);
  if (ok && whole < length) {
    std::unique_ptr<uint8_t[]> padded(new uint8_t[bs]());
    std::memcpy(padded.get(), bytes + whole, length - whole);
    ok = File::WriteAtViaCount(below, handle, padded.get(), static_cast<int64_t>(position) + whole,
                               static_cast<uint32_t>(bs));
  }
  ok = ok && PartFile::WriteRecordRun(below, handle, static_cast<uint32_t>(first), records.data(),
                                      static_cast<uint32_t>(records.size()));
  {
    ScopedLock lock(StorageState().lock);
    // A failed write keeps the places for the next attempt, as StoreBlock does.
    for (size_t k = 0; k < records.size(); ++k) {
      e->blocks[static_cast<size_t>(first) + k].state = ok ? kBlockStored : kBlockAbsent;
    }
    e->writesInProgress.fetch_sub(1);
  }
  if (Storage::ReceiveHook hook = StorageState().receiveHook.load()) hook(length);
  return ok;
}

// Writes one queued item with the lock held throughout, unlike StoreBlock, so no delivery can take
// the same place meanwhile. The item stays with the caller, who frees it.
void Storage::WriteBlock(StorageWriteItem* item) {
  ScopedLock lock(StorageState().lock);
  StreamingStorageEntry* e = item->entry;
  if (!e || item->offset < 0) return;
  const int64_t index = item->offset / e->blockSize;
  if (index >= static_cast<int64_t>(e->blocks.size())) return;
  StreamingBlock& b = e->blocks[static_cast<size_t>(index)];
  // A block set back to absent or requested since it was queued is skipped. One already stored is
  // written again at its old place.
  if (b.state != kBlockReceived && b.state != kBlockStored) return;
  const bool appended = b.position == 0;
  const uint64_t position = appended ? static_cast<uint64_t>(e->storedBytes) : b.position;
  const bool partMode = StorageState().partMode.load();
  bool ok = WriteBlockToDisk(item->below, item->handle, e, static_cast<uint32_t>(index), item->data, item->length,
                             position, b, partMode);
  if (ok && !partMode) {
    // WriteEntry is given only the entry and the index, so the position must be in the block
    // before the call.
    b.position = position;
    ok = StorageInfoFile::WriteEntry(index, item->below, e, false);
  }
  if (!ok) {
    b.state = kBlockAbsent;
    // Gives the place back. storedBytes has not grown yet, so the next append uses the same spot.
    if (appended) b.position = 0;
    return;
  }
  if (appended) {
    b.position = position;
    e->storedBytes += e->blockSize;
  }
  b.state = kBlockStored;
}

// Writes the handle's queued items on the calling thread, then marks the entry as closing and
// waits for its downloads and writes to end. A failed block write shows only in the block's state,
// as the result is always true.
bool Storage::FlushHandle(FileHandle* handle) {
  StreamingStorageEntry* e = EntryOfHandle(handle);
  {
    ScopedLock lock(StorageState().lock);
    if (StorageState().queue) {
      for (auto it = StorageState().queue->begin(); it != StorageState().queue->end();) {
        StorageWriteItem* item = *it;
        if (item->handle != handle) {
          ++it;
          continue;
        }
        if (item->active == 1) WriteBlock(item);
        item->active = 0;
        Memory_FreeItemData(item);
        delete item;
        it = StorageState().queue->erase(it);
      }
    }
    if (!StorageState().partMode.load() && StorageState().table) StorageInfoFile::Save();
    // Set under the lock, so an AcquireDownload has either been counted already or will be
    // refused.
    if (e) e->closing.store(1);
  }
  // Waits without the lock, because ReleaseDownload and the end of StoreBlock need it to bring the
  // counts down. The wait also ends if OpenEntry reopens the entry and clears closing, or on
  // shutdown.
  while (e && e->closing.load() && (e->inFlight.load() > 0 || e->writesInProgress.load() > 0) &&
         !StorageState().shuttingDown.load()) {
    Thread::Sleep(1);
  }
  return true;
}

bool StreamingStorageEntry::FinishClose(StreamingStorageEntry* entry, FileHandle* handle) {
  if (!entry || (entry->flags & kStreamNotStored)) return true;
  {
    ScopedLock lock(StorageState().lock);
    if (entry->flags & kStreamFillFromFront) {
      bool all = true;
      for (const StreamingBlock& b : entry->blocks) all = all && b.state == kBlockStored;
      if (all) {
        // Everything is stored, so the flush is skipped, closing stays as it was, and
        // RequestBlocks refuses from now on.
        entry->complete = 1;
        return true;
      }
    }
  }
  const bool ok = Storage::FlushHandle(handle);
  ScopedLock lock(StorageState().lock);
  // If closing was cleared during the flush, a new open has taken over the entry and its block
  // states must be left alone.
  if (entry->closing.load()) {
    for (StreamingBlock& b : entry->blocks) {
      // Nobody fetches these blocks any more. Left in transfer or received, they would keep a
      // later ReadStored waiting for data that never comes.
      if (b.state != kBlockStored) b.state = kBlockAbsent;
    }
  }
  return ok;
}

}  // namespace Corvane::Streaming
