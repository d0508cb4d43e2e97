#pragma once
// The in-memory record of one open archive and the process-wide list of open
// archives. Internal to the archive library.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory_resource>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Corvane/Sys/Md5.h"
#include "Corvane/Sys/Mutex.h"
#include "Format/TqxFormat.h"
#include "Tessel/Compression/Compression.h"
#include "Tessel/IO/FileEntry.h"
#include "Tessel/IO/IOUnit.h"

namespace System_Tessel {

struct DigestKeyHash {
  size_t operator()(const Corvane::Md5Digest& d) const {
    uint64_t v;
    static_assert(sizeof d.bytes >= sizeof v);
    __builtin_memcpy(&v, d.bytes, sizeof v);
    return static_cast<size_t>(v);
  }
};

// Names of the name cache: ASCII letters folded to lower case, then unsigned
// bytes, so names that differ only in case are one name and the listfile is
// written in this order.
struct FoldedNameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
      unsigned x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
      if (x - 'A' < 26u) x += 32;
      if (y - 'A' < 26u) y += 32;
      if (x != y) return x < y;
    }
    return a.size() < b.size();
  }
};
// A name's value (its block, -1 for a special file's name) and the checks
// of the name, taken once when it is cached: a commit rebuilds the hash
// table from them without hashing every name again.
struct CachedName {
  int32_t value = 0;
  TqxNameHashes hashes{};
};
using NameCache = std::pmr::map<std::pmr::string, CachedName, FoldedNameLess>;

// Where a name cache's nodes and names live: size classes of 16 bytes up to
// 512, each with its free list, carved from 64 KiB chunks (larger requests go
// to the heap). Freeing a node is a push; the chunks go with the pool.
class NamePool final : public std::pmr::memory_resource {
 public:
  NamePool() = default;
  NamePool(const NamePool&) = delete;
  NamePool& operator=(const NamePool&) = delete;
  ~NamePool() override {
    for (void* chunk : chunks_) ::operator delete(chunk);
  }

 private:
  static constexpr size_t kGrain = 16;
  static constexpr size_t kClasses = 32;
  static constexpr size_t kChunk = 64 * 1024;
  struct FreeBlock {
    FreeBlock* next;
  };

  static size_t ClassOf(size_t bytes) { return bytes == 0 ? 1 : (bytes + kGrain - 1) / kGrain; }
  void* do_allocate(size_t bytes, size_t alignment) override {
    const size_t c = ClassOf(bytes);
    if (alignment > kGrain || c > kClasses) return std::pmr::new_delete_resource()->allocate(bytes, alignment);
    if (FreeBlock* block = free_[c]) {
      free_[c] = block->next;
      return block;
    }
    const size_t size = c * kGrain;
    if (left_ < size) {
      cursor_ = static_cast<unsigned char*>(::operator new(kChunk));
      chunks_.push_back(cursor_);
      left_ = kChunk;
    }
    void* p = cursor_;
    cursor_ += size;
    left_ -= size;
    return p;
  }
  void do_deallocate(void* p, size_t bytes, size_t alignment) override {
    const size_t c = ClassOf(bytes);
    if (alignment > kGrain || c > kClasses) return std::pmr::new_delete_resource()->deallocate(p, bytes, alignment);
    auto* block = static_cast<FreeBlock*>(p);
    block->next = free_[c];
    free_[c] = block;
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  std::vector<void*> chunks_;
  FreeBlock* free_[kClasses + 1] = {};
  unsigned char* cursor_ = nullptr;
  size_t left_ = 0;
};

// Sets the value of a name, adding the name when the cache lacks it (an
// existing name keeps its spelling).
inline void CacheName(NameCache& cache, std::string_view name, int32_t value, const TqxNameHashes* hashes = nullptr) {
  auto it = cache.lower_bound(name);
  if (it != cache.end() && !cache.key_comp()(name, it->first)) {
    it->second.value = value;
    return;
  }
  cache.emplace_hint(it, name, CachedName{value, hashes ? *hashes : TesselHashNames(name.data(), name.size())});
}

// What a hostile archive may make the library allocate. For an archive file
// of N bytes the cap is max(64 MiB, 64 x N): its tables take at most half of
// it and one read (buffers, a file loaded whole, a patch applied) at most the
// other half. Whatever would need more fails with an error code instead.
inline constexpr uint64_t kMemoryCapFloor = uint64_t{64} << 20;
inline constexpr uint64_t kMemoryCapFactor = 64;
inline uint64_t MemoryCapFor(uint64_t archiveFileSize) {
  if (archiveFileSize > ~uint64_t{0} / kMemoryCapFactor) return ~uint64_t{0};
  const uint64_t cap = archiveFileSize * kMemoryCapFactor;
  return cap < kMemoryCapFloor ? kMemoryCapFloor : cap;
}

struct ArchiveRecord;
struct CompactTables;
// Runs when the last reference goes; false fails that release.
using ArchiveCommitRoutine = bool (*)(ArchiveRecord*);

struct ArchiveRecord {
  Corvane::Mutex lock;               // the archive's own state (changes, name cache)
  IOUnitHandle* fileUnit = nullptr;  // the archive's own file; null for a folder archive
  int32_t priority = 0;
  uint32_t serial = 0;
  uint32_t handle = 0;
  uint32_t parent = 0;                    // sub-archive: the archive it lives in
  ArchiveRecord* parentRecord = nullptr;  // held by one reference while the sub-archive lives
  TqxHeader header;
  uint64_t headerPosition = 0;
  uint64_t archiveEnd = 0;
  uint64_t userDataPosition = 0;
  uint32_t userDataSize = 0;
  uint32_t openFlags = 0;
  uint32_t sectorSize = 512;
  uint64_t memoryCap = ~uint64_t{0};  // MemoryCapFor the archive file's size; none for one this process writes
  bool tablesCompressed = false;
  bool isFolder = false;
  std::string path;
  std::string prefix;  // folder archive: absolute folder + '\'; sub-archive: folder + '\'
  std::vector<TesselFileEntry> entries;
  std::vector<TqxHashEntry> hashEntries;
  CompactTables* compact = nullptr;  // open flag 0x400: replaces entries and hashEntries
  std::unordered_map<Corvane::Md5Digest, uint32_t, DigestKeyHash> digestIndex;
  bool digestIndexBuilt = false;
  std::atomic<bool> tablesLoaded{false};  // set once the tables are complete
  bool tablesLoading = false;             // under the list lock
  uint32_t context = 0;

  // Write state, used by the writers; readers leave it as it is.
  void* pendingChanges = nullptr;
  ArchiveCommitRoutine commit = nullptr;
  int64_t freeSpace = -1;
  Corvane::Mutex writeLock;
  Corvane::Mutex dataLock;
  uint32_t checksumFlags = 0;
  uint32_t writeFlag = 0;  // GrFileSetArchiveWriteFlag's word, 0 until set
  std::vector<Corvane::CompressionMethod> methods;
  uint16_t newLocale = 0;
  uint8_t newPlatform = 0;

  // Names from the listfile; block index -1 for special names. Nodes and
  // names come from the pool, which goes as a whole with the record.
  NamePool namePool;
  NameCache nameCache{&namePool};
  bool nameCacheLoaded = false;
  bool nameCacheComplete = false;
  int32_t nameCacheUsers = 0;

  std::atomic<int32_t> referenceCount{0};
  std::atomic<int32_t> openCount{0};

  bool HasOwnFile() const { return fileUnit != nullptr && parent == 0; }
  uint64_t TableBudget() const { return memoryCap / 2; }
  uint64_t ReadBudget() const { return memoryCap / 2; }
  void FreeTables();  // leaves an archive that holds no files
};

// --- the library's start (Library.cpp) ---
// What the list needs of the parts above it, set by them at the start.
struct ArchiveLibraryHooks {
  // Undoes an interrupted commit of the archive file at `archivePath` before
  // anything reads it (the writer's backup restore).
  bool (*restoreBackup)(const char* archivePath) = nullptr;
};
// Registers the layers and hooks of every part of the library. Defined by the
// library's root, which knows all parts; the list calls it once, when its
// context is made, so everything is in place before the first archive opens.
void StartArchiveLibrary(ArchiveLibraryHooks* hooks);

// --- open-archive list (ArchiveList.cpp) ---
Corvane::Mutex& ArchiveListLock();
void EnsureArchiveLibrary();
// With addReference the count grows before the list lock is left. Handle 0:
// null without an error; unknown: null, last error 6 and a record.
ArchiveRecord* GetArchivePtr(uint32_t handle, bool addReference);
void AddArchiveReference(ArchiveRecord* record);
// A new record (one reference, one open) not yet in the list, and its
// insertion into the list (writers build new archives this way).
ArchiveRecord* NewArchiveRecord(int32_t priority, uint32_t flags);
void PublishArchiveRecord(ArchiveRecord* record);
// Drops one reference; the last one commits (when there is a routine) and
// destroys the record. False only when the commit failed.
bool ReleaseArchive(ArchiveRecord* record);
// Archives in list order (highest priority, then latest opened, first); the
// caller holds the list lock.
const std::vector<ArchiveRecord*>& ArchivesInOrderLocked();
// Joins the base folder and the path and makes it absolute.
bool ResolveArchivePath(const char* path, std::string* out);
std::string BaseFolder();
bool StreamingActive();
void SetArchiveError(uint32_t code, const char* message);

// A counted reference for the length of a scope.
class ArchiveRecordRef {
 public:
  explicit ArchiveRecordRef(uint32_t handle) : record_(GetArchivePtr(handle, true)) {}
  explicit ArchiveRecordRef(ArchiveRecord* adopted) : record_(adopted) {}
  ~ArchiveRecordRef() {
    if (record_) ReleaseArchive(record_);
  }
  ArchiveRecordRef(const ArchiveRecordRef&) = delete;
  ArchiveRecordRef& operator=(const ArchiveRecordRef&) = delete;
  ArchiveRecord* get() const { return record_; }
  ArchiveRecord* operator->() const { return record_; }
  explicit operator bool() const { return record_ != nullptr; }

 private:
  ArchiveRecord* record_;
};

// The calls behind the archive functions of Tessel/GrFile.h.
uint32_t GetLastArchiveError();
void SetLastArchiveError(uint32_t code);
void SetStreamingActive(bool active);
bool OpenArchiveFromUnit(IOUnitHandle* unit, const char* name, int32_t priority, uint32_t flags, uint32_t* outHandle);
bool OpenArchive(const char* path, int32_t priority, uint32_t flags, uint32_t* outHandle);
bool OpenSubArchive(uint32_t archive, const char* folder, int32_t priority, uint32_t* outHandle);
bool CloseArchive(uint32_t archive);
bool SetBaseFolder(const char* path);
bool CopyBaseFolder(char* buffer, size_t size);
bool GetArchiveUnit(uint32_t archive, IOUnitHandle** outUnit);
bool GetArchivePriority(uint32_t archive, int32_t* outPriority);
void SetArchiveContext(uint32_t archive, uint32_t value);
uint32_t GetArchiveContext(uint32_t archive);
bool GetArchiveName(uint32_t archive, char* buffer, size_t size);
uint32_t NextOpenArchive(uint32_t archive);
uint32_t FindArchiveByName(const char* path);
// A name joined to a disk folder must stay in it: no "..", no absolute or
// drive form, no empty component tricks.
bool IsContainedRelativeName(const char* name);

// --- tables (ArchiveTables.cpp) ---
// Loads the tables once; the caller may hold the list lock.
void ReadArchiveTables(ArchiveRecord* archive);
// Hash entry index of the name with locale and platform 0, or -1.
int64_t ArchiveFindHashEntry(ArchiveRecord* archive, const char* name);
// Block index of the name (through the compact name index when there is one), or -1.
int64_t ArchiveFindBlock(ArchiveRecord* archive, const char* name);
bool GetFileEntry(uint32_t blockIndex, ArchiveRecord* archive, TesselFileEntry* out);
bool EntryIsValid(const TesselFileEntry& entry);
// The entry's data lies inside the archive's file and its size is one the
// stored bytes can unpack to.
bool EntryFitsArchive(const TesselFileEntry& entry, ArchiveRecord* archive);
void BuildDigestIndex(ArchiveRecord* archive);
// Take and drop a use of the name cache (under the archive's lock); the
// acquire returns whether the cache is complete.
bool AcquireNameCache(ArchiveRecord* archive);
void ReleaseNameCache(ArchiveRecord* archive);
// Opens a file of this archive's own tables by name (locale 0), without the
// list lock; the tables must be loaded. False when absent or not a file.
bool OpenOwnArchivedFile(ArchiveRecord* archive, const char* name, uint32_t openFlags, IOUnitHandle** out,
                         bool* present);
// Reads exactly `length` bytes of the archive's own file at `position`.
bool ReadArchiveBytes(ArchiveRecord* archive, uint64_t position, void* buffer, uint64_t length);

// --- lookup, opening and reading files (ArchiveLookup.cpp) ---
// outName: the name as looked up in the table owner (a sub-archive's prefix first).
uint32_t ArchiveLocate(uint32_t archive, const char* name, const Corvane::Md5Digest* digest, uint32_t flags,
                       uint32_t* outArchive, ArchiveRecord** outRecord, int64_t* outBlock, std::string* outDiskPath,
                       std::string* outName = nullptr);
// The calls behind the file functions of Tessel/GrFile.h.
uint32_t LocateFile(uint32_t archive, const char* name, const Corvane::Md5Digest* digest, uint32_t flags,
                    uint32_t* outArchive);
uint32_t OpenFile(uint32_t archive, const char* name, const Corvane::Md5Digest* digest, uint32_t flags,
                  IOUnitHandle** outHandle);
bool ReadAtFilePointer(IOUnitHandle* file, void* buffer, uint32_t count, uint32_t* outRead);
bool WriteAtFilePointer(IOUnitHandle* file, const void* buffer, uint32_t count);
bool LoadFile(uint32_t archive, const char* name, void** outBuffer, uint64_t* outSize, uint64_t extra, uint32_t flags);
bool FreeLoadedFile(void* buffer);

// --- read handlers (ReadHandlers.cpp) ---
void RegisterArchivedFileLayer();
// Failed sectors a file opened for repair skipped over.
uint32_t RepairedSectors(IOUnitHandle* file, uint32_t* out, uint32_t capacity);

}  // namespace System_Tessel
