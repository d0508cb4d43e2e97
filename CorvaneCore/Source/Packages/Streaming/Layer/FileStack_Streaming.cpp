/*
 * Serves files named in the manifest from a local part file and fetches blocks that are not there
 * yet; other requests go to the layer below. An open turns the path into a key, looks it up, and
 * either leaves a complete disk copy to the lower layer or attaches a streaming record to a
 * handle, which later calls use to recognise the file. Reads are cut into per-block segments,
 * missing ones are queued as requests and waited for, and the bytes are then read from storage.
 * Openers of one stored file share a handle through its storage entry, whose lock guards the open
 * count; block states are read under the storage lock.
 */
#include "Layer/FileStack_Streaming.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>

#include "Corvane/Sys/ErrorContext.h"
#include "Corvane/Sys/Md5.h"
#include "Corvane/Sys/Mutex.h"
#include "Corvane/Sys/String.h"
#include "Layer/ManifestLookup.h"
#include "Manifest/Manifest.h"
#include "Tessel/IO/IOUnit.h"

namespace Corvane::Streaming {

namespace {

void Fail(const char* message) { ErrorContext::Report(message, 0, kErrorCategoryStreaming); }

// The outcome of one digest comparison. It holds only while the file's size and write time equal
// the ones kept here.
struct DiskCheck {
  int64_t size;
  int64_t lastWriteTime;
  bool matches;
};

// Remembers that a preload was asked for, so that a repeated call does not queue the same blocks
// again.
struct PreloadState {
  uint32_t state;  // 1 done, 2 queued
  int32_t priority;
};

// The layer's process-wide state, never destroyed: readers may still use the
// layer while the process ends.
struct LayerState {
  std::atomic<void (*)()> shutdownHook{nullptr};
  std::atomic<PeerDownloadHook> peerHook{nullptr};
  Mutex keyLock;
  std::map<std::string, std::string> keys;  // path text -> key, for absolute paths
  Mutex diskLock;
  std::map<std::string, DiskCheck> diskChecks;
  Mutex preloadLock;
  std::map<std::string, PreloadState> preloads;  // by name digest
  std::atomic<bool> readAhead{true};
};

LayerState& Layer() {
  // The function-local static is built once even when several threads arrive together.
  static LayerState* const state = new LayerState();
  return *state;
}

// --- Path keys ---------------------------------------------------------------

// --- Files complete on disk ------------------------------------------------------
// A plain file of the listed size is used only when its contents match the
// listed digest; the answer is kept per key while size and time stay.

bool DigestOnDisk(FileStackLayer* below, const char* path, const Md5Digest& want) {
  FileHandle* h = File::OpenVia(below, nullptr, path, kFileRead | kFileShareRead | kFileMustExist);
  if (!h) return false;
  Md5Context ctx;
  Md5Init(&ctx);
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[1 << 20]);
  int64_t at = 0;
  bool ok = true;
  for (;;) {
    // Set again on each pass, because the read replaces it with the number of bytes it delivered;
    // a zero count ends the loop.
    uint32_t count = 1 << 20;
    if (!File::ReadAtVia(below, h, buffer.get(), at, &count)) {
      ok = false;
      break;
    }
    if (count == 0) break;
    Md5Update(&ctx, buffer.get(), count);
    at += count;
  }
  File::CloseVia(below, h);
  Md5Digest got;
  Md5Final(&ctx, &got);
  // A read error gives false even though a digest was computed, since it would cover only part of
  // the file.
  return ok && got == want;
}

// The checks run from cheap to costly: existence, size, remembered answer, full digest. A true
// answer makes StreamingOpen step aside, so the plain file is opened by the layer below.
bool CompleteOnDisk(FileStackLayer* below, const char* path, const std::string& key, const StreamingListing& listing) {
  if (File::GetPathTypeVia(below, path) == kPathMissing) return false;
  FileInfo info{};
  if (!File::GetInfoVia(below, path, &info) || info.size != listing.size) return false;
  // Without a listed digest, a matching size alone counts as complete.
  if (!listing.hasDigest) return true;
  {
    ScopedLock lock(Layer().diskLock);
    auto it = Layer().diskChecks.find(key);
    if (it != Layer().diskChecks.end() && it->second.size == info.size &&
        it->second.lastWriteTime == info.lastWriteTime) {
      return it->second.matches;
    }
  }
  // Hashing runs outside diskLock, so a large file does not hold up checks of others. Two threads
  // may hash the same file at once; both then write the same slot.
  const bool matches = DigestOnDisk(below, path, listing.digest);
  ScopedLock lock(Layer().diskLock);
  Layer().diskChecks[key] = DiskCheck{info.size, info.lastWriteTime, matches};
  return matches;
}

// --- Streamed handles ---------------------------------------------------------------

// The record behind the native fields: streaming record, then the path.
FileHandle* AllocateHandle(const char* path) {
  const size_t length = std::strlen(path);
  // Record and path text live in the handle's own extra space, so they last as long as the handle
  // and need no separate release. The extra byte is for the terminator.
  FileHandle* h = FileStack::AllocateHandle(sizeof(StreamingHandleRecord) + length + 1);
  auto* record = static_cast<StreamingHandleRecord*>(FileStack::HandleExtra(h));
  char* text = reinterpret_cast<char*>(record + 1);
  std::memcpy(text, path, length + 1);
  // The stored path uses backslashes only: "a/b.dat" becomes "a\b.dat".
  for (char* c = text; *c; ++c) {
    if (*c == '/') *c = '\\';
  }
  h->path = text;
  return h;
}

// Turns a handle into a streamed one. From here on the handle reports the listed size and a plain
// file, not the properties of the part file behind it.
void Attach(FileHandle* h, StreamingStorageEntry* entry, const std::string& key, int64_t size) {
  auto* record = static_cast<StreamingHandleRecord*>(FileStack::HandleExtra(h));
  // Has to be saved before h->info is overwritten below; this is the only copy kept here of the
  // part file's own information.
  record->partInfo = h->info;
  record->magic = kStreamingRecordMagic;
  // One byte is held back so that the terminator always fits.
  const size_t n = std::min(key.size(), sizeof record->key - 1);
  std::memcpy(record->key, key.data(), n);
  record->key[n] = 0;
  h->info.name = h->path;
  h->info.size = size;
  h->info.attributes = kFileAttrPlain;
  h->info.creationTime = h->info.lastWriteTime = h->info.lastAccessTime = 0;
  h->info.pathType = kPathFile;
  h->info.plainFile = 1;
  h->infoValid = 1;
  record->entry = entry;
  h->attached = record;
}

bool PassDown(FileStackLayer* layer, FileRequest* r) {
  // With no layer below, the request fails.
  return layer && layer->below ? FileStack::CallSlot(layer->below, r) : false;
}

// --- Open --------------------------------------------------------------------------------

FileHandle* StreamingOpen(FileStackLayer* layer, FileRequest* r) {
  // A null return means this layer did not take the open. That covers files that are not streamed
  // as well as failures further down, and Open then sends the request to the layer below.
  if (!r->path || r->handle) return nullptr;
  const std::string key = StreamingPath::MakeCachedKey(r->path);
  StreamingListing listing;
  // Entries of size zero or less have no bytes to stream; GetPathType reports the zero-sized ones
  // as directories.
  if (!StreamingManifest::FindFile(key, &listing) || listing.size <= 0) return nullptr;
  FileStackLayer* below = layer->below;
  if (CompleteOnDisk(below, r->path, key, listing)) return nullptr;
  if (listing.flags & kStreamNotStored) {
    FileHandle* h = AllocateHandle(r->path);
    // No descriptor: reads and writes below fail instead of reaching fd 0.
    h->systemHandle = -1;
    h->mode = r->mode;
    Attach(h, nullptr, key, listing.size);
    return h;
  }
  StreamingStorageEntry* entry =
      StreamingStorage::OpenEntry(below, key, r->path, listing.size, listing.version.c_str(), listing.flags);
  if (!entry) return nullptr;
  // Held until the function returns, so a second opener waits while the part file is being opened
  // and then finds the shared handle.
  ScopedLock entryLock(entry->entryLock);
  // Later openers get the same handle and only raise the count. Their own mode is not applied,
  // which works because PartOpenMode adds read and write access for the first opener.
  if (entry->openCount > 0 && entry->sharedHandle) {
    ++entry->openCount;
    return entry->sharedHandle;
  }
  const uint32_t mode = Streaming::PartOpenMode(r->mode);
  const bool partMode = Storage::UsesPartHeaders();
  FileHandle* record = AllocateHandle(r->path);
  FileHandle* h = nullptr;
  // With part headers, up to 25 instance names are tried, moving to the next instance when
  // creating or opening one fails; otherwise there is a single try.
  for (int attempt = 0; attempt < (partMode ? 25 : 1) && !h; ++attempt) {
    const std::string name = StreamingPath::InstanceName(r->path, "part");
    if (name.empty()) break;
    // Create runs only when the file is missing, so the blocks stored in an existing part file
    // survive.
    if (File::GetPathTypeVia(below, name.c_str()) == kPathMissing && !PartFile::Create(name.c_str(), below)) {
      if (partMode) Storage::NextInstance();
      continue;
    }
    // Opens into the record allocated above, so the path and the streaming record sit behind the
    // resulting handle.
    h = File::OpenVia(below, record, name.c_str(), mode);
    if (!h && partMode) Storage::NextInstance();
  }
  if (!h) {
    FileStack::FreeHandle(record);
    Fail("FileStack_Streaming::StreamingOpen - Unable to open a unique instance of the .part file");
    return nullptr;
  }
  Attach(h, entry, key, listing.size);
  if (partMode && !PartFile::Load(below, h)) {
    Fail("FileStack_Streaming::StreamingOpen - Failed to parse .part file");
    File::CloseVia(below, h);
    return nullptr;
  }
  // Set only after the part file has been opened and loaded, so a failed open leaves no handle for
  // others to share.
  entry->openCount = 1;
  entry->sharedHandle = h;
  return h;
}

bool Open(FileStackLayer* layer, FileRequest* r) {
  if (FileHandle* h = StreamingOpen(layer, r)) {
    r->handle = h;
    return true;
  }
  return PassDown(layer, r);
}

bool Close(FileStackLayer* layer, FileRequest* r) {
  FileHandle* h = r->handle;
  StreamingHandleRecord* record = RecordOfHandle(h);
  // Handles without a streaming record belong to the layers below.
  if (!record) return PassDown(layer, r);
  StreamingStorageEntry* entry = record->entry;
  bool ok = true;
  if (entry) {
    {
      // Only the last close flushes: a flush cancels every request of the
      // shared handle, also those other openers wait for.
      ScopedLock entryLock(entry->entryLock);
      if (entry->openCount > 1) {
        --entry->openCount;
        return true;
      }
    }
    File::Flush(h);
    {
      ScopedLock entryLock(entry->entryLock);
      entry->openCount = 0;
      entry->sharedHandle = nullptr;
    }
    // Runs while the handle is still open, since PassDown below is what closes it.
    ok = StreamingStorageEntry::FinishClose(entry, h);
  } else {
    File::Flush(h);
  }
  record->key[0] = 0;
  const bool below = PassDown(layer, r);
  // The lower close has run even if finishing the entry failed, so the handle is not left open;
  // the caller sees success only when both worked.
  return ok && below;
}

bool Flush(FileStackLayer* layer, FileRequest* r) {
  if (StreamingStorageEntry* entry = EntryOfHandle(r->handle)) {
    // Cancelling comes before the storage flush, so requests queued for this handle are dealt with
    // first.
    Requests().CancelHandle(r->handle);
    Storage::FlushHandle(r->handle);
    // The file stays open: fetching for it must go on. The last close
    // marks it closing again in FinishClose.
    entry->closing.store(0);
  }
  return PassDown(layer, r);
}

bool Read(FileStackLayer* layer, FileRequest* r) {
  // A handle with a storage entry is shared by its openers, so reads without an explicit position
  // are refused; ReadAt is the way in.
  if (EntryOfHandle(r->handle)) {
    r->count = 0;
    ErrorContext::SetLastError(kFileErrorUnsupported);
    return false;
  }
  return PassDown(layer, r);
}

// A file read in order in pieces of at least this size gets its next piece
// asked for while the reader works on this one.
constexpr uint32_t kReadAheadMinimum = 4 * kStorageBlockSize;
// The queue of read-ahead requests: after the readers' own, before the
// preloads that pause between requests.
constexpr int32_t kReadAheadPriority = 2;

// Queues the missing blocks of the next piece of a file read in order, as
// preload requests (no waiter). Nothing is queued when all of it is stored,
// in transfer or already asked for.
void ReadAhead(FileHandle* h, StreamingStorageEntry* entry, int64_t offset, uint32_t length) {
  // Nothing follows the end of the file; a piece that crosses the end is cut on the next line.
  if (offset >= entry->size) return;
  length = static_cast<uint32_t>(std::min<int64_t>(length, entry->size - offset));
  {
    // One look at the block states, so a file read from storage pays no more.
    ScopedLock lock(Storage::Lock());
    const int64_t first = offset / entry->blockSize;
    const int64_t last =
        std::min<int64_t>((offset + length - 1) / entry->blockSize, static_cast<int64_t>(entry->blocks.size()) - 1);
    bool missing = false;
    for (int64_t i = first; i <= last && !missing; ++i) {
      // Only absent blocks count. Requested ones are already on their way, so a piece asked for
      // earlier is not queued again.
      missing = entry->blocks[static_cast<size_t>(i)].state == kBlockAbsent;
    }
    if (!missing) return;
  }
  const std::vector<StreamingSegment> segments = StreamingFile::SplitRange(entry, offset, length);
  StreamingSegment run;
  bool queued = false;
  // Queues the run gathered so far and empties it; with nothing gathered it does nothing, so it
  // can be called at every break. The waiter is null because nobody blocks on these bytes.
  auto close = [&] {
    if (run.fetchLength == 0) return;
    QueueRequest(h, kReadAheadPriority, nullptr, run);
    TransferStats().requestedBytes.fetch_add(run.fetchLength);
    queued = true;
    run = StreamingSegment{};
  };
  for (const StreamingSegment& s : segments) {
    // Blocks already requested break a run here, whereas FetchAndWait takes them in because its
    // reader needs them now.
    if (s.status != kSegmentMissing || s.fetchLength == 0) {
      close();
      continue;
    }
    if (run.fetchLength > 0 && s.fetchOffset == run.fetchOffset + run.fetchLength) {
      run.fetchLength += s.fetchLength;
      continue;
    }
    close();
    run.status = kSegmentMissing;
    run.fetchOffset = s.fetchOffset;
    run.fetchLength = s.fetchLength;
  }
  close();
  // One wake for all runs, and none when nothing was queued.
  if (queued) Requests().SignalWake();
}

bool ReadAt(FileStackLayer* layer, FileRequest* r) {
  FileHandle* h = r->handle;
  StreamingStorageEntry* entry = EntryOfHandle(h);
  if (!entry) return PassDown(layer, r);
  const uint32_t flags = r->flags;
  // Flags of zero mean a waiting read. A read that does not wait queues no fetches: its gaps
  // become zeros, or an error when kReadFailOnMissing is set.
  const bool wait = flags == 0 || (flags & kReadWait);
  const bool zeroFill = !wait && !(flags & kReadFailOnMissing);
  const uint32_t wanted = r->count;
  r->count = 0;
  // A range whose blocks are all stored is served in one look at the blocks
  // and one read per run; anything else takes the block-by-block road.
  const bool runsAllowed = !(entry->flags & (kStreamFetchWhole | kStreamFillFromFront));
  // The second read in a row that continues the one before reads ahead.
  const bool inOrder = wait && runsAllowed && wanted >= kReadAheadMinimum && r->position > 0 &&
                       Layer().readAhead.load(std::memory_order_relaxed) &&
                       entry->readEnd.exchange(r->position + wanted) == r->position;
  // The exchange above runs only if the earlier conditions hold, so this store covers the
  // remaining waiting reads. For reads of N bytes at 0, N and 2N, with N large enough: the first
  // stores N, the second finds N equal to its position and counts as in order, leaving 2N for the
  // third.
  if (wait && !inOrder) entry->readEnd.store(r->position + wanted);
  const int64_t aheadOffset = r->position + wanted;
  // Files fetched whole or filled from the front skip this shortcut, because SplitRange may have
  // to add blocks outside the range even when the range itself is stored.
  if (runsAllowed && StreamingStorageEntry::ReadStoredRuns(entry, layer->below, h, r->buffer, r->position, wanted)) {
    if (inOrder) ReadAhead(h, entry, aheadOffset, wanted);
    r->count = wanted;
    return true;
  }
  const std::vector<StreamingSegment> segments = StreamingFile::SplitRange(entry, r->position, wanted);
  if (segments.empty()) {
    ErrorContext::SetLastError(kFileErrorRead);
    return false;
  }
  if (wait) {
    bool allThere = true;
    for (const StreamingSegment& s : segments) {
      // Blocks in transfer count as there, because someone is already fetching them and a new
      // request would only repeat that.
      allThere = allThere && (s.status == kSegmentPresent || s.status == kSegmentBusy);
    }
    if (inOrder && allThere) ReadAhead(h, entry, aheadOffset, wanted);
    // When blocks are missing, the read-ahead is queued inside FetchAndWait, behind the reader's
    // own requests but before it blocks. A length of 0 turns it off.
    if (!allThere && !Streaming::FetchAndWait(h, segments, aheadOffset, inOrder ? wanted : 0)) {
      ErrorContext::SetLastError(kFileErrorRead);
      return false;
    }
    // After a successful fetch the quick path is tried once more; if it declines, the block loop
    // below does the work.
    if (!allThere && runsAllowed &&
        StreamingStorageEntry::ReadStoredRuns(entry, layer->below, h, r->buffer, r->position, wanted)) {
      r->count = wanted;
      return true;
    }
  }
  uint8_t* out = static_cast<uint8_t*>(r->buffer);
  uint32_t done = 0;
  for (const StreamingSegment& s : segments) {
    // Fetch-only segments carry no bytes for the caller and must not move the output position.
    if (s.length == 0) continue;
    if (!StreamingStorageEntry::ReadStored(entry, layer->below, h, out + done, s.offset, s.length)) {
      if (!zeroFill) {
        // Reports the bytes copied before the gap, so the caller knows which part of the buffer is
        // filled.
        r->count = done;
        ErrorContext::SetLastError(kFileErrorRead);
        return false;
      }
      std::memset(out + done, 0, s.length);
    }
    done += s.length;
  }
  // Segments are trimmed to the file, so on this road a read across the end reports fewer bytes
  // than wanted.
  r->count = done;
  return true;
}

bool WriteAt(FileStackLayer* layer, FileRequest* r) {
  StreamingStorageEntry* entry = EntryOfHandle(r->handle);
  // Only writes flagged as deliveries go into block storage; other writes pass down unchanged.
  if (!entry || !(r->flags & kDeliveryWrite)) return PassDown(layer, r);
  const std::vector<StreamingSegment> segments = StreamingFile::SplitRange(entry, r->position, r->count);
  if (segments.empty()) {
    r->count = 0;
    return false;
  }
  const uint8_t* in = static_cast<const uint8_t*>(r->buffer);
  uint32_t consumed = 0;
  for (const StreamingSegment& s : segments) {
    if (s.length == 0) continue;
    // Blocks already present or in transfer are not written again, but their bytes are still
    // consumed, so the input stays in step with the segments that follow.
    if (s.status != kSegmentPresent && s.status != kSegmentBusy &&
        !Storage::StoreBlock(layer->below, r->handle, in + consumed, s.offset, s.length)) {
      ErrorContext::SetLastError(kFileErrorWrite);
      return false;
    }
    consumed += s.length;
  }
  return true;
}

void FakeInfo(FileInfo* info, const char* path, int64_t size) {
  *info = FileInfo{};
  info->name = path;
  info->size = size;
  info->attributes = kFileAttrPlain;
  info->plainFile = 1;
  info->pathType = size <= 0 ? kPathDirectory : kPathFile;
}

bool GetInfo(FileStackLayer* layer, FileRequest* r) {
  // A path query is answered from the manifest alone, so a listed file has its full size before
  // any byte has been fetched.
  if (r->path) {
    StreamingListing listing;
    if (!StreamingManifest::FindFile(StreamingPath::MakeCachedKey(r->path), &listing)) return PassDown(layer, r);
    FileInfo* info = r->info ? r->info : &r->inlineInfo;
    FakeInfo(info, r->path, listing.size);
    r->info = info;
    return true;
  }
  if (!r->handle) return true;
  StreamingHandleRecord* record = RecordOfHandle(r->handle);
  if (!record) return PassDown(layer, r);
  StreamingListing listing;
  const bool listed = StreamingManifest::FindFile(record->key, &listing);
  // For an open handle the lower layer answers first, and the manifest then corrects the size. If
  // the lower layer fails, only a listed file opened without a storage entry still gets an answer.
  if (!PassDown(layer, r)) {
    // A handle without a descriptor answers from its own record.
    if (record->entry || !listed) return false;
    FileInfo* info = r->info ? r->info : &r->inlineInfo;
    FakeInfo(info, r->handle->path, listing.size);
    r->info = info;
    return true;
  }
  // r->info may be the handle's shared record, read by other threads: it
  // is written only when the size differs (once, at most).
  if (listed && r->info && r->info->size != listing.size) r->info->size = listing.size;
  return true;
}

bool GetPathType(FileStackLayer* layer, FileRequest* r) {
  FileInfo* info = r->info ? r->info : &r->inlineInfo;
  if (!r->path) {
    info->pathType = kPathMissing;
    r->info = info;
    return true;
  }
  StreamingListing listing;
  // Listed names exist as far as callers can tell, whether or not anything is on disk.
  if (!StreamingManifest::FindFile(StreamingPath::MakeCachedKey(r->path), &listing)) return PassDown(layer, r);
  info->pathType = listing.size == 0 ? kPathDirectory : kPathFile;
  r->info = info;
  return true;
}

// Case-blind order, so a name on disk and in the manifest appear once.
struct NoCaseLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      // The casts keep characters with the high bit set from reaching tolower as negative values,
      // which would be undefined.
      return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
    });
  }
};
using NameSet = std::map<std::string, uint8_t, NoCaseLess>;

bool Collect(const DirectoryEntry* e) {
  // emplace keeps the first entry for a name, and the lower layers are collected before the
  // manifest, so their directory flag wins.
  static_cast<NameSet*>(e->context)->emplace(e->name, e->isDirectory);
  return true;
}

bool EnumerateDirectory(FileStackLayer* layer, FileRequest* r) {
  NameSet names;
  // Works on a copy, so the caller's callback and context stay in r for the final pass.
  FileRequest copy = *r;
  copy.enumContext = &names;
  copy.enumCallback = Collect;
  if (!PassDown(layer, &copy)) return false;
  std::vector<std::string> listed;
  StreamingManifest::ListDirectory(r->path, &listed);
  for (const std::string& n : listed) names.emplace(n, 0);
  if (!r->enumCallback) return true;
  for (auto& [name, isDirectory] : names) {
    DirectoryEntry e{r->path, name.c_str(), r->enumContext, isDirectory};
    // The caller can stop early by returning false, and the enumeration then returns false too.
    // Names arrive in case-blind order.
    if (!r->enumCallback(&e)) return false;
  }
  return true;
}

bool Delete(FileStackLayer* layer, FileRequest* r) {
  // A file with a storage entry is reported as deleted while its entry and stored blocks stay as
  // they are.
  if (Streaming::HasStorageEntry(r->path)) return true;
  return PassDown(layer, r);
}

bool Shutdown(FileStackLayer* layer, FileRequest* r) {
  // Runs before the lower layers shut down. Without a hook, requests are stopped before storage,
  // so queued work ends while storage still exists.
  if (void (*hook)() = Layer().shutdownHook.load()) {
    hook();
  } else {
    Requests().Stop();
    Storage::Shutdown();
  }
  return PassDown(layer, r);
}

constexpr FileSlot P = PassDown;

}  // namespace

// Slots are matched by position, so the order here must follow the slot order of FileStackLayer. P
// entries forward the request untouched.
const FileStackLayer FileStack_Streaming = {
    &FileStack_Streaming,
    nullptr,
    {P,           Close, P,       P,       EnumerateDirectory,
     GetPathType, Flush, GetInfo, P,       P,
     P,           P,     P,       P,       P,
     P,           P,     Open,    Read,    ReadAt,
     P,           P,     P,       P,       P,
     Delete,      P,     WriteAt, Shutdown},
};

FileStackLayer* PushStreamingLayer() {
  // The template is registered before the push, so it is already known when the layer joins the
  // stack.
  FileStack::SetStreamingTemplate(&FileStack_Streaming);
  return FileStack::PushLayer(&FileStack_Streaming);
}

void SetLayerShutdownHook(void (*hook)()) { Layer().shutdownHook.store(hook); }

std::string StreamingPath::MakeCachedKey(const char* path) {
  if (!path || !*path) return std::string();
  // Relative paths depend on the working directory: never cached.
  const bool cache = File::IsAbsolutePath(path);
  if (cache) {
    // The lock is not held during MakeKey. Two threads may compute the same key at once, and the
    // later store just writes the value again.
    ScopedLock lock(Layer().keyLock);
    auto it = Layer().keys.find(path);
    if (it != Layer().keys.end()) return it->second;
  }
  std::string key = StreamingPath::MakeKey(path);
  // Empty keys are not remembered, so such a path is worked out anew on the next call.
  if (cache && !key.empty()) {
    ScopedLock lock(Layer().keyLock);
    Layer().keys[path] = key;
  }
  return key;
}

// --- Segments ------------------------------------------------------------------------------

int64_t StreamingFile::CountSegments(int64_t offset, int64_t length) {
  // An estimate used to reserve space, not an exact count: one whole block from offset 0 gives 1 -
  // 0 + 4 = 5. Fetch-only segments can go beyond it, and the vector then grows.
  return (offset + length) / kStorageBlockSize - offset / kStorageBlockSize + 4;
}

namespace {

// Describes one block; the caller holds the storage lock. The offset and length are what the
// reader wants from it, while the fetch range is the whole block, since blocks are fetched
// complete.
StreamingSegment SegmentFor(const StreamingStorageEntry* e, int64_t index, int64_t offset, uint32_t length,
                            bool fetchOnly) {
  StreamingSegment s;
  const uint32_t state = e->blocks[static_cast<size_t>(index)].state;
  const int64_t start = index * e->blockSize;
  // The last block may be short: with blocks of 100 and a size of 250, block 2 starts at 200 and
  // has 50 bytes.
  const uint32_t blockLength = static_cast<uint32_t>(std::min<int64_t>(e->blockSize, e->size - start));
  if (fetchOnly) {
    s.status = kSegmentFetchOnly;
  } else {
    s.offset = offset;
    s.length = length;
    if (state == kBlockStored || state == kBlockReceived)
      s.status = kSegmentPresent;
    else if (state == kBlockInTransfer)
      s.status = kSegmentBusy;
    else
      s.status = state == kBlockRequested ? kSegmentRequested : kSegmentMissing;
  }
  // Present and busy blocks keep a fetch length of 0, which tells callers there is nothing to
  // request.
  if (s.status != kSegmentPresent && s.status != kSegmentBusy) {
    s.fetchOffset = start;
    s.fetchLength = blockLength;
  }
  return s;
}

bool NeedsFetch(const StreamingStorageEntry* e, int64_t index) {
  const uint32_t state = e->blocks[static_cast<size_t>(index)].state;
  return state == kBlockAbsent || state == kBlockRequested;
}

}  // namespace

// With blocks of 100 and a size of 250, offset 150 and count 200 are trimmed to 150-250. That
// gives 50 bytes from block 1, fetched as 100-200, and 50 from block 2, fetched as 200-250. The
// states are a snapshot and may change once the lock is released. An empty result means that no
// byte of the range lies in the file.
std::vector<StreamingSegment> StreamingFile::SplitRange(StreamingStorageEntry* e, int64_t offset, int64_t count) {
  std::vector<StreamingSegment> out;
  if (!e || count <= 0) return out;
  const int64_t start = std::clamp<int64_t>(offset, 0, e->size);
  const int64_t end = std::clamp<int64_t>(offset > e->size ? e->size : offset + count, 0, e->size);
  if (start >= end) return out;
  ScopedLock lock(Storage::Lock());
  const int64_t bs = e->blockSize;
  const int64_t first = start / bs;
  const int64_t last = (end - 1) / bs;
  const int64_t blocks = static_cast<int64_t>(e->blocks.size());
  out.reserve(static_cast<size_t>(CountSegments(start, end - start)));
  // Block 0 serves as the marker: until it is stored or received, a read asks for the whole file;
  // afterwards only for its own blocks.
  const bool whole = (e->flags & kStreamFetchWhole) && blocks > 0 && e->blocks[0].state != kBlockStored &&
                     e->blocks[0].state != kBlockReceived;
  if (whole || (e->flags & kStreamFillFromFront)) {
    // Earlier blocks go first, so the list stays in file order and neighbouring fetches can be
    // joined into runs.
    for (int64_t i = 0; i < first; ++i) {
      if (NeedsFetch(e, i)) out.push_back(SegmentFor(e, i, 0, 0, true));
    }
  }
  for (int64_t i = first; i <= last; ++i) {
    const int64_t a = std::max(start, i * bs);
    const int64_t b = std::min(end, (i + 1) * bs);
    out.push_back(SegmentFor(e, i, a, static_cast<uint32_t>(b - a), false));
  }
  if (whole) {
    for (int64_t i = last + 1; i < blocks; ++i) {
      if (NeedsFetch(e, i)) out.push_back(SegmentFor(e, i, 0, 0, true));
    }
  }
  return out;
}

// --- Requests -----------------------------------------------------------------------------------

bool IsStreamedFile(FileHandle* handle) { return EntryOfHandle(handle) != nullptr; }

bool HasStorageEntry(const char* path) {
  // The ready check comes first, so the entry lookup is not reached before storage has started.
  if (!path || !Storage::IsReady()) return false;
  return StreamingStorage::FindEntry(StreamingPath::MakeCachedKey(path)) != nullptr;
}

uint32_t PartOpenMode(uint32_t mode) {
  // The partial file is made by PartFile::Create: creation or truncation
  // bits of a caller would wipe its stored blocks, and unbuffered IO would
  // refuse its small header writes.
  const uint32_t dropped = kFileShareRead | kFileShareWrite | kFileUnbuffered | kFileCreateAlways | kFileAppend |
                           kFileCreate | kFileCreateNew | kFileMustExist | kFileTemporary;
  // Write access is added even for a reader, because fetched blocks are stored through this same
  // handle.
  return (mode & ~dropped) | kFileRead | kFileWrite;
}

int32_t GetBlockSize() { return kStorageBlockSize; }

// A null hook turns the call off. The change applies from the next queued request.
void SetPeerDownloadHook(PeerDownloadHook hook) { Layer().peerHook.store(hook); }

void SetReadAhead(bool on) { Layer().readAhead.store(on); }

void QueueRequest(FileHandle* handle, int32_t priority, StreamingWaiter* waiter, const StreamingSegment& segment) {
  auto* request = new StreamingRequest();
  request->layer = FileStack::FindStreamingLayer();
  request->handle = handle;
  // The request gets its own copy of the segment, since callers reuse or drop theirs. A null
  // waiter means that nobody waits for the result.
  request->segment = new StreamingSegment(segment);
  request->waiter = waiter;
  if (PeerDownloadHook hook = Layer().peerHook.load()) hook(handle, segment.fetchOffset, segment.fetchLength);
  // Marked before it can be taken, so a fetcher's in-transfer mark wins.
  StreamingFile::RequestBlocks(EntryOfHandle(handle), segment.fetchOffset, segment.fetchLength, kBlockRequested);
  Requests().Queue(priority, request);
}

// Joins neighbouring blocks into runs, queues each run at priority 0 with its own waiter, and
// blocks until all of them are finished. Returns true only if every run succeeded; with nothing to
// fetch it returns true at once.
bool FetchAndWait(FileHandle* handle, const std::vector<StreamingSegment>& segments, int64_t aheadOffset,
                  uint32_t aheadLength) {
  std::vector<StreamingWaiter*> waiters;
  auto queue = [&](const StreamingSegment& run) {
    StreamingWaiter* w = StreamingWaiter::Create();
    waiters.push_back(w);
    QueueRequest(handle, 0, w, run);
  };
  StreamingSegment run;
  int64_t runBlocks = 0;
  int runsQueued = 0;
  auto close = [&] {
    if (runBlocks == 0) return;
    queue(run);
    ++runsQueued;
    // Wakes the fetchers for each finished run, so the first can start while later ones are still
    // being gathered.
    Requests().SignalWake();
    runBlocks = 0;
  };
  for (const StreamingSegment& s : segments) {
    const bool fetching = s.status == kSegmentMissing || s.status == kSegmentRequested || s.status == kSegmentFetchOnly;
    if (!fetching) {
      close();
      continue;
    }
    if (runBlocks > 0 && s.fetchOffset == run.fetchOffset + run.fetchLength) {
      run.fetchLength += s.fetchLength;
      ++runBlocks;
      continue;
    }
    close();
    run = StreamingSegment{};
    run.status = kSegmentMissing;
    run.fetchOffset = s.fetchOffset;
    run.fetchLength = s.fetchLength;
    runBlocks = 1;
  }
  if (runBlocks > 0) {
    // Only a single run of four or more blocks is halved; several runs already spread the work.
    // Five blocks give 5 - 2 = 3 for a and 2 for b. A short last block falls to b, because b takes
    // what is left of the run's length.
    if (runsQueued == 0 && runBlocks >= 4) {
      // Two halves, so both fetching threads can work on a long run.
      StreamingSegment a = run, b = run;
      a.fetchLength = static_cast<uint32_t>((runBlocks - runBlocks / 2) * kStorageBlockSize);
      b.fetchOffset = run.fetchOffset + a.fetchLength;
      b.fetchLength = run.fetchLength - a.fetchLength;
      queue(a);
      queue(b);
    } else {
      queue(run);
    }
  }
  if (aheadLength > 0) {
    if (StreamingStorageEntry* entry = EntryOfHandle(handle)) ReadAhead(handle, entry, aheadOffset, aheadLength);
  }
  Requests().SignalWake();
  bool ok = true;
  for (StreamingWaiter* w : waiters) {
    // Wait stands before && so that it runs even after a failure: each waiter is still tied to a
    // request and may be freed only once that request has finished.
    ok = StreamingWaiter::Wait(w) && ok;
    StreamingWaiter::Free(w);
  }
  return ok;
}

// --- Preloads ------------------------------------------------------------------------------------

namespace {

std::string PreloadKey(const char* name) {
  // Names are compared case-blind and by their first 259 characters only; the map key is the raw
  // digest bytes.
  std::string text = name ? std::string(name).substr(0, 259) : std::string();
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  Md5Context ctx;
  Md5Init(&ctx);
  Md5Update(&ctx, text.data(), text.size());
  Md5Digest d;
  Md5Final(&ctx, &d);
  return std::string(reinterpret_cast<const char*>(d.bytes), sizeof d.bytes);
}

bool Fetching(const StreamingSegment& s) {
  return s.status == kSegmentMissing || s.status == kSegmentRequested || s.status == kSegmentFetchOnly;
}

}  // namespace

// Forgets the records only; requests already queued go on. The same names can be preloaded again
// afterwards.
void ClearPreloads() {
  ScopedLock lock(Layer().preloadLock);
  Layer().preloads.clear();
}

void ForgetPreloads(int32_t priority) {
  ScopedLock lock(Layer().preloadLock);
  for (auto it = Layer().preloads.begin(); it != Layer().preloads.end();) {
    // Matches this exact priority, finished preloads included. erase returns the next element, so
    // the iterator advances in just one of the branches.
    if (it->second.priority == priority)
      it = Layer().preloads.erase(it);
    else
      ++it;
  }
}

bool QueuePreload(FileHandle* handle, int64_t offset, int64_t size, int32_t priority, const char* name) {
  StreamingStorageEntry* entry = EntryOfHandle(handle);
  if (!entry) return false;
  const std::string key = PreloadKey(name);
  {
    ScopedLock lock(Layer().preloadLock);
    auto it = Layer().preloads.find(key);
    // A lower number is more urgent. A preload recorded at 3 satisfies a new call at 5, but a call
    // at 2 queues its blocks again.
    if (it != Layer().preloads.end() && (it->second.state == 1 || it->second.priority <= priority)) return true;
  }
  const std::vector<StreamingSegment> segments = StreamingFile::SplitRange(entry, offset, size);
  if (segments.empty()) return false;
  bool queued = false;
  for (const StreamingSegment& s : segments) {
    if (!Fetching(s)) continue;
    QueueRequest(handle, priority, nullptr, s);
    // Blocks in the requested state are queued again at the new priority but left out of the byte
    // count, since they were asked for before.
    if (s.status != kSegmentRequested) TransferStats().requestedBytes.fetch_add(s.fetchLength);
    queued = true;
  }
  {
    ScopedLock lock(Layer().preloadLock);
    // State 1 means that no block needed a request, which includes blocks still in transfer.
    Layer().preloads[key] = PreloadState{queued ? 2u : 1u, priority};
  }
  if (queued)
    Event::Signal(Requests().WorkEvent());
  else
    TransferStats().presentBytes.fetch_add(size);
  return true;
}

bool PreloadAndWait(FileHandle* handle, int64_t offset, int64_t size, int32_t priority, const char* name) {
  const std::string key = PreloadKey(name);
  {
    ScopedLock lock(Layer().preloadLock);
    auto it = Layer().preloads.find(key);
    // Only a finished preload returns early. One that is merely queued goes on, because this
    // caller has to wait for the bytes.
    if (it != Layer().preloads.end() && it->second.state == 1) return true;
  }
  StreamingStorageEntry* entry = EntryOfHandle(handle);
  if (!entry) return false;
  const std::vector<StreamingSegment> segments = StreamingFile::SplitRange(entry, offset, size);
  if (segments.empty()) return false;
  std::vector<StreamingWaiter*> waiters;
  bool ok = true;
  for (const StreamingSegment& s : segments) {
    if (!Fetching(s)) continue;
    if (s.fetchLength < 1) {
      ok = false;
      // Stops queueing, but the waiters made so far are still waited for and freed below.
      break;
    }
    StreamingWaiter* w = StreamingWaiter::Create();
    waiters.push_back(w);
    QueueRequest(handle, priority, w, s);
    Requests().SignalWake();
  }
  if (!waiters.empty()) Requests().SignalWake();
  for (StreamingWaiter* w : waiters) {
    ok = StreamingWaiter::Wait(w) && ok;
    StreamingWaiter::Free(w);
  }
  return ok;
}

bool PreloadIOUnit(System_Tessel::IOUnitHandle* box, int32_t priority, bool wait) {
  using System_Tessel::IOUnit;
  if (!box) return false;
  FileHandle* handle = IOUnit::GetBackingFileHandle(box);
  const int64_t size = IOUnit::GetStoredSize(box);
  // No backing file or no stored bytes counts as success, since there is nothing to fetch; a
  // missing box or a negative data position is a failure.
  if (!handle || size <= 0) return true;
  const int64_t position = IOUnit::GetDataPosition(box);
  if (position < 0) return false;
  const char* name = IOUnit::GetName(box);
  return wait ? PreloadAndWait(handle, position, size, priority, name)
              : QueuePreload(handle, position, size, priority, name);
}

}  // namespace Corvane::Streaming
