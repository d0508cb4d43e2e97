// The library's context: the open-archive list, archive handles and their
// references, opening and closing archives, sub-archives and folder archives,
// the base folder and the last error. It calls nothing of the parts above it
// (patch layers, writer) except through the hooks they set at the start.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "Archive/ArchiveRecord.h"
#include "Compact/CompactTables.h"
#include "Corvane/Sys/ErrorContext.h"
#include "Corvane/Sys/File.h"
#include "Corvane/Sys/Path.h"
#include "Platform/Config.h"
#include "Tessel/GrFile.h"

using namespace Corvane;

namespace System_Tessel {
namespace {

// The size of a path buffer with its terminating zero, which leaves 259 characters of text.
constexpr size_t kMaxPath = 260;

// listLock guards ordered and byHandle, which hold the same records, one for priority order and
// one for lookup. baseLock guards only baseFolder, so path work does not hold up the list.
struct LibraryContext {
  Mutex listLock;
  std::vector<ArchiveRecord*> ordered;  // list order
  std::unordered_map<uint32_t, ArchiveRecord*> byHandle;
  Mutex baseLock;
  std::string baseFolder;
  std::atomic<bool> streaming{false};
  std::atomic<uint32_t> serial{0};
  // Handles are never reused: a stale handle cannot reach a later archive.
  std::atomic<uint32_t> nextHandle{1};
  std::atomic<uint32_t> lastError{0};
  ArchiveLibraryHooks hooks;
};

// Gives the folder of the running program with its closing separator, or an empty string when the
// link cannot be read or the folder does not fit the path limit. readlink writes no terminating
// zero, hence the spare byte and the zero set by hand.
std::string ProgramFolder() {
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  buffer[n] = 0;
  std::string windows = Platform::Paths::FromHostPath(buffer);
  size_t cut = windows.find_last_of("\\/");
  if (cut == std::string::npos) return {};
  windows.resize(cut + 1);
  return windows.size() < kMaxPath ? windows : std::string();
}

// Built on first use and never freed. StartArchiveLibrary runs inside the initialiser, so it must
// fill the hooks without calling anything that comes back to Context().
LibraryContext& Context() {
  static LibraryContext* context = [] {
    auto* c = new LibraryContext;
    c->baseFolder = ProgramFolder();
    StartArchiveLibrary(&c->hooks);
    return c;
  }();
  return *context;
}

// Higher priority lists first, and among equals the archive opened later. Priority 9 with serial 0
// comes before priority 5 with serial 3, which comes before priority 5 with serial 1.
bool ListsBefore(const ArchiveRecord* a, const ArchiveRecord* b) {
  if (a->priority != b->priority) return a->priority > b->priority;
  return a->serial > b->serial;
}

// The caller holds the list lock. From here on other threads can find the record once the lock is
// released, so it must be filled in before.
void InsertLocked(ArchiveRecord* record) {
  LibraryContext& c = Context();
  auto at = std::upper_bound(c.ordered.begin(), c.ordered.end(), record, ListsBefore);
  c.ordered.insert(at, record);
  c.byHandle[record->handle] = record;
}

// Does nothing for a record that was never inserted. Failed opens rely on this when they drop
// their record through ReleaseArchive.
void RemoveLocked(ArchiveRecord* record) {
  LibraryContext& c = Context();
  auto it = std::find(c.ordered.begin(), c.ordered.end(), record);
  if (it != c.ordered.end()) c.ordered.erase(it);
  c.byHandle.erase(record->handle);
}

// The record starts with one open and one reference, both undone by CloseArchive. It is in no list
// yet, so the caller can fill it without a lock.
ArchiveRecord* NewRecord(int32_t priority, uint32_t flags) {
  LibraryContext& c = Context();
  auto* r = new ArchiveRecord;
  r->priority = priority;
  r->serial = c.serial.fetch_add(1);
  r->handle = c.nextHandle.fetch_add(1);
  r->openFlags = flags;
  r->openCount = 1;
  r->referenceCount = 1;
  return r;
}

void DestroyRecord(ArchiveRecord* r) {
  FreeCompactTables(r);
  if (r->fileUnit) IOUnitHandle::Free(r->fileUnit);
  r->fileUnit = nullptr;
  delete r;
}

std::string Backslashed(const char* text) {
  std::string s = text ? text : "";
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

// Puts exactly one separator at the joint: "data\" and "\sub" give "data\sub". Leading separators
// of the name are dropped, so a rooted name still lands below the folder.
std::string Joined(const std::string& folder, const char* name) {
  std::string n = name ? name : "";
  if (folder.empty()) return n;
  if (n.empty()) return folder;
  std::string out = folder;
  if (!Path::IsSeparator(out.back())) out.push_back('\\');
  size_t skip = 0;
  while (skip < n.size() && Path::IsSeparator(n[skip])) ++skip;
  out.append(n, skip, std::string::npos);
  return out;
}

// Lets the header search read through an I/O unit, which it borrows and which must outlive it. A
// failed read is fatal when the error chain holds a range download record, so that a network
// failure is not mistaken for a file without a header.
class UnitSearchSource : public TqxSearchSource {
 public:
  explicit UnitSearchSource(IOUnitHandle* unit) : unit_(unit) {}
  bool Read(uint64_t position, void* buffer, uint32_t count, uint32_t* got, bool* fatal) override {
    *got = 0;
    if (IOUnit::ReadAt(unit_, buffer, static_cast<int64_t>(position), count, got)) return true;
    *fatal = ErrorRecord::ChainHasRangeDownloadRecord(ErrorContext::GetChain());
    return false;
  }

 private:
  IOUnitHandle* unit_;
};

// Presents a plain directory as an archive: the record has no file unit, only an absolute prefix
// ending in a backslash. Paths that are too long are cut, not refused.
bool OpenFolderArchive(const char* path, int32_t priority, uint32_t flags, uint32_t* out) {
  std::string folder = Backslashed(path);
  if (folder.size() > kMaxPath - 1) folder.resize(kMaxPath - 1);
  while (!folder.empty() && folder.back() == '\\') folder.pop_back();
  if (folder.size() > kMaxPath - 2) folder.resize(kMaxPath - 2);
  char absolute[kMaxPath];
  if (!File::MakeAbsolutePath(folder.c_str(), absolute, sizeof absolute)) {
    SetArchiveError(GRFILE_ERROR_FILE_NOT_FOUND,
                    ("GrFileOpenArchive - GRFILE_ERROR_FILE_NOT_FOUND - " + std::string(path)).c_str());
    return false;
  }
  ArchiveRecord* r = NewRecord(priority, flags);
  r->isFolder = true;
  r->prefix = Backslashed(absolute);
  if (r->prefix.empty() || r->prefix.back() != '\\') r->prefix.push_back('\\');
  // A directory has no tables or digest index to read, so both are marked as done.
  r->tablesLoaded = true;
  r->digestIndexBuilt = true;
  {
    ScopedLock lock(Context().listLock);
    InsertLocked(r);
  }
  *out = r->handle;
  return true;
}

}  // namespace

void ArchiveRecord::FreeTables() {
  FreeCompactTables(this);
  entries.clear();
  entries.shrink_to_fit();
  // One empty slot stays, matching the count of 1 set in the header, so the hash table never has
  // size zero.
  hashEntries.assign(1, TqxHashEntry{});
  header.hashTableCount = 1;
  header.blockTableCount = 0;
  digestIndex.clear();
  digestIndexBuilt = true;
}

Mutex& ArchiveListLock() { return Context().listLock; }
void EnsureArchiveLibrary() { (void)Context(); }
bool StreamingActive() { return Context().streaming.load(); }

// A null message sets the code alone, for cases where no further report is wanted.
void SetArchiveError(uint32_t code, const char* message) {
  Context().lastError.store(code);
  if (message) ErrorContext::Report(message, static_cast<int32_t>(code), kErrorCategoryArchive);
}

// Handle 0 gives null without an error, while an unknown handle sets one. Without addReference the
// pointer holds only as long as the caller keeps the list lock or has another reference.
ArchiveRecord* GetArchivePtr(uint32_t handle, bool addReference) {
  if (handle == 0) return nullptr;
  LibraryContext& c = Context();
  ScopedLock lock(c.listLock);
  auto it = c.byHandle.find(handle);
  if (it == c.byHandle.end()) {
    SetArchiveError(GRFILE_ERROR_INVALID_HANDLE, "GetArchivePtr - GRFILE_ERROR_INVALID_HANDLE");
    return nullptr;
  }
  if (addReference) it->second->referenceCount.fetch_add(1);
  return it->second;
}

void AddArchiveReference(ArchiveRecord* record) {
  if (record) record->referenceCount.fetch_add(1);
}

const std::vector<ArchiveRecord*>& ArchivesInOrderLocked() { return Context().ordered; }

bool ReleaseArchive(ArchiveRecord* record) {
  if (!record) return true;
  // Counts above 1 drop without the list lock. The last reference is dropped
  // under it, so GetArchivePtr (which counts under the lock) can never hand
  // out a record that is being destroyed.
  int32_t count = record->referenceCount.load();
  while (count > 1) {
    // A failed exchange reloads count. If it has fallen to 1 meanwhile, the loop ends and the
    // locked path below takes over.
    if (record->referenceCount.compare_exchange_weak(count, count - 1)) return true;
  }
  LibraryContext& c = Context();
  ScopedLock lock(c.listLock);
  // Another thread may have taken a reference between the load and the lock: the count was seen as
  // 1, rose to 2 and is now 1. The record then stays for that holder.
  if (record->referenceCount.fetch_sub(1) - 1 != 0) {
    std::fprintf(stderr, "Potential race condition in client code for archive \"%s\"!\n", record->path.c_str());
    return true;
  }
  record->referenceCount = 1;  // the commit routine may still use the record
  RemoveLocked(record);
  // Out of the list nobody can find the record any more: the commit runs
  // without the list lock.
  lock.Release();
  bool ok = true;
  if (record->commit) ok = record->commit(record);
  record->referenceCount = 0;
  // The record goes even when the commit failed; the failure is reported only through the result.
  DestroyRecord(record);
  return ok;
}

ArchiveRecord* NewArchiveRecord(int32_t priority, uint32_t flags) { return NewRecord(priority, flags); }

void PublishArchiveRecord(ArchiveRecord* record) {
  ScopedLock lock(ArchiveListLock());
  InsertLocked(record);
}

// Returns a copy, because SetBaseFolder may replace the string as soon as the lock is released.
std::string BaseFolder() {
  LibraryContext& c = Context();
  ScopedLock lock(c.baseLock);
  return c.baseFolder;
}

// Fails for a joined path of 260 characters or more, and leaves the output untouched on failure.
bool ResolveArchivePath(const char* path, std::string* out) {
  std::string joined = Joined(BaseFolder(), path);
  if (joined.size() >= kMaxPath) return false;
  char absolute[kMaxPath];
  if (!File::MakeAbsolutePath(joined.c_str(), absolute, sizeof absolute)) return false;
  *out = absolute;
  return true;
}

// Accepts names that stay below the folder they are joined to. "a\b" passes, while "a\..\b", "\a"
// and "C:a" do not. Only a component of exactly two dots is refused, so "a..b" passes, and so does
// the empty component of a doubled separator.
bool IsContainedRelativeName(const char* name) {
  if (!name || !*name) return false;
  if (Path::IsSeparator(name[0])) return false;
  // Setting bit 0x20 lowers a letter, so one range covers both cases.
  if (((name[0] | 0x20) >= 'a' && (name[0] | 0x20) <= 'z') && name[1] == ':') return false;
  const char* p = name;
  while (*p) {
    const char* start = p;
    while (*p && !Path::IsSeparator(*p)) ++p;
    size_t n = static_cast<size_t>(p - start);
    if (n == 2 && start[0] == '.' && start[1] == '.') return false;
    for (const char* q = start; q < p; ++q)
      if (*q == ':') return false;  // drive forms and alternate streams
    if (*p) ++p;
  }
  return true;
}

uint32_t GetLastArchiveError() { return Context().lastError.load(); }
void SetLastArchiveError(uint32_t code) { Context().lastError.store(code); }
void SetStreamingActive(bool active) { Context().streaming.store(active); }

// The record takes its own reference to the unit, so the caller keeps its handle and still has to
// free it. The record is listed only after the header has been found and checked.
bool OpenArchiveFromUnit(IOUnitHandle* unit, const char* name, int32_t priority, uint32_t flags, uint32_t* outHandle) {
  if (outHandle) *outHandle = 0;
  if (!unit || !unit->unit) {
    SetArchiveError(GRFILE_ERROR_INVALID_PARAMETER, nullptr);
    return false;
  }
  ArchiveRecord* r = NewRecord(priority, flags);
  r->path = name ? name : "";
  if (r->path.size() > kMaxPath - 1) r->path.resize(kMaxPath - 1);
  r->fileUnit = new IOUnitHandle;
  IOUnit::CopyRef(r->fileUnit, unit);

  UnitSearchSource source(r->fileUnit);
  int64_t size = IOUnit::QuerySize(r->fileUnit);
  TqxSearchOutcome found;
  TqxSearchResult result =
      size > 0 ? TqxSearchHeader(source, static_cast<uint64_t>(size), flags, &found) : TqxSearchResult::kNotArchive;
  if (result != TqxSearchResult::kFound) {
    // A failed read and a missing header set the same error code; only the message tells them
    // apart.
    const char* what = result == TqxSearchResult::kFatalRead ? "OpenArchive - HTTP error - "
                                                             : "OpenArchive - GRFILE_ERROR_NOT_ARCHIVE - ";
    SetArchiveError(GRFILE_ERROR_NOT_ARCHIVE, (what + r->path).c_str());
    // The record is not listed yet, so dropping its single reference destroys it together with its
    // copy of the unit.
    r->openCount = 0;
    ReleaseArchive(r);
    return false;
  }
  r->memoryCap = MemoryCapFor(static_cast<uint64_t>(size));
  r->header = found.header;
  r->headerPosition = found.headerPosition;
  r->archiveEnd = found.archiveEnd;
  r->userDataPosition = found.hasUserData ? found.userDataPosition : 0;
  r->userDataSize = found.hasUserData ? found.userDataSize : 0;
  // Shift 3 gives 4096 bytes and shift 22 gives 2 GiB. Shift 23 would overflow 32 bits, so it
  // becomes 0 and is refused below.
  r->sectorSize = found.header.sectorShift < 23 ? (512u << found.header.sectorShift) : 0;
  r->checksumFlags = 0x1;
  r->methods = {{0x02, 0}};
  if (r->sectorSize == 0) {
    // A sector size beyond 2 GiB cannot be addressed by the sector tables.
    SetArchiveError(GRFILE_ERROR_NOT_ARCHIVE, ("OpenArchive - GRFILE_ERROR_NOT_ARCHIVE - " + r->path).c_str());
    r->openCount = 0;
    ReleaseArchive(r);
    return false;
  }
  {
    ScopedLock lock(ArchiveListLock());
    InsertLocked(r);
    // Read before the list lock is released, so no other thread finds the record between its
    // listing and the loading of its tables.
    if (flags & GRFILE_OPEN_READ_TABLES) ReadArchiveTables(r);
  }
  if (outHandle) *outHandle = r->handle;
  return true;
}

bool OpenArchive(const char* path, int32_t priority, uint32_t flags, uint32_t* outHandle) {
  if (outHandle) *outHandle = 0;
  EnsureArchiveLibrary();
  if (!path || !*path) {
    SetArchiveError(GRFILE_ERROR_FILE_NOT_FOUND, "GrFileOpenArchive - GRFILE_ERROR_FILE_NOT_FOUND - ");
    return false;
  }
  std::string actual = path;
  uint32_t type = File::GetPathType(path);
  // The path as given wins. Only a relative path that is missing there is tried below the base
  // folder, and if that fails too the original text appears in the error.
  if (type == kPathMissing && !File::IsAbsolutePath(path)) {
    std::string resolved;
    if (ResolveArchivePath(path, &resolved)) {
      uint32_t t = File::GetPathType(resolved.c_str());
      if (t != kPathMissing) {
        actual = resolved;
        type = t;
      }
    }
  }
  if (type == kPathDirectory) {
    uint32_t h = 0;
    bool ok = OpenFolderArchive(actual.c_str(), priority, flags, &h);
    if (outHandle) *outHandle = h;
    return ok;
  }
  const std::string notFound = "GrFileOpenArchive - GRFILE_ERROR_FILE_NOT_FOUND - " + std::string(path);
  if (type != kPathFile) {
    SetArchiveError(GRFILE_ERROR_FILE_NOT_FOUND, notFound.c_str());
    return false;
  }
  // An interrupted commit is undone before anything reads the file.
  if (Context().hooks.restoreBackup) Context().hooks.restoreBackup(actual.c_str());
  IOUnitHandle* unit = nullptr;
  if (!OpenArchiveIOUnit(actual.c_str(), (flags & GRFILE_OPEN_READ_WRITE) ? 0xD : 0x9, actual.c_str(), 0, &unit)) {
    // The path was seen as a file just before, so an open failure in the chain is reported as
    // denied access. No message is added in that case.
    if (ErrorRecord::ChainHasOpenFailure(ErrorContext::GetChain()))
      SetArchiveError(GRFILE_ERROR_ACCESS_DENIED, nullptr);
    else
      SetArchiveError(GRFILE_ERROR_FILE_NOT_FOUND, notFound.c_str());
    IOUnitHandle::Free(unit);
    return false;
  }
  bool ok = OpenArchiveFromUnit(unit, actual.c_str(), priority, flags, outHandle);
  // Freed on success as well, since the record holds its own reference.
  IOUnitHandle::Free(unit);
  return ok;
}

// A folder archive opens the subfolder as an archive of its own. For a real archive the new record
// shares the parent's file unit and header and adds a prefix. The reference held here keeps the
// archive alive meanwhile.
bool OpenSubArchive(uint32_t archive, const char* folder, int32_t priority, uint32_t* outHandle) {
  if (outHandle) *outHandle = 0;
  ArchiveRecordRef ref(archive);
  if (!ref) return false;
  ArchiveRecord* a = ref.get();
  if (a->isFolder) {
    if (folder && !IsContainedRelativeName(folder) && *folder) {
      SetArchiveError(GRFILE_ERROR_BAD_PATHNAME, "GrFileOpenSubArchive - GRFILE_ERROR_BAD_PATHNAME");
      return false;
    }
    std::string joined = Joined(a->prefix, folder);
    if (joined.size() >= kMaxPath) joined.resize(kMaxPath - 1);
    return OpenArchive(joined.c_str(), priority, a->openFlags, outHandle);
  }
  if (a->parent != 0) {
    std::string joined = Joined(a->prefix, folder);
    // Sub-archives do not nest: one with prefix "a\" and the folder "b" becomes a sub-archive
    // "a\b" of the real archive. As a parent is itself never a sub-archive, this recursion goes
    // one level deep.
    return OpenSubArchive(a->parent, joined.c_str(), priority, outHandle);
  }
  ArchiveRecord* r = NewRecord(priority, a->openFlags);
  r->prefix = Backslashed(folder);
  if (r->prefix.size() > kMaxPath - 1) r->prefix.resize(kMaxPath - 1);
  if (!r->prefix.empty() && r->prefix.back() != '\\') r->prefix.push_back('\\');
  r->path = a->path;
  r->parent = a->handle;
  r->parentRecord = a;
  r->fileUnit = new IOUnitHandle;
  IOUnit::CopyRef(r->fileUnit, a->fileUnit);
  r->header = a->header;
  r->headerPosition = a->headerPosition;
  r->archiveEnd = a->archiveEnd;
  r->sectorSize = a->sectorSize;
  r->memoryCap = a->memoryCap;
  // Set because this record reads no tables for itself; parentRecord leads to the archive they
  // belong to.
  r->tablesLoaded = true;
  r->digestIndexBuilt = true;
  {
    ScopedLock lock(ArchiveListLock());
    a->referenceCount.fetch_add(1);  // kept until the sub-archive closes
    InsertLocked(r);
  }
  if (outHandle) *outHandle = r->handle;
  return true;
}

bool CloseArchive(uint32_t archive) {
  ArchiveRecord* r = nullptr;
  {
    ScopedLock lock(ArchiveListLock());
    // Locks the list again inside this lock, so the list lock must allow nesting in one thread.
    // Holding it over both steps keeps the record alive until the open count is checked and
    // lowered.
    r = GetArchivePtr(archive, false);
    if (!r) return false;
    // A second close of a handle still held elsewhere has no open to undo.
    if (r->openCount.load() <= 0) {
      SetArchiveError(GRFILE_ERROR_INVALID_HANDLE, "GetArchivePtr - GRFILE_ERROR_INVALID_HANDLE");
      return false;
    }
    r->openCount.fetch_sub(1);
  }
  bool ok = true;
  // Gives back the reference OpenSubArchive took. The parent's own handle may have been closed
  // long before, in which case the parent is committed and destroyed here.
  if (r->parentRecord) ok = ReleaseArchive(r->parentRecord);
  // The release stands before the test of ok, so it runs even when the parent's release failed.
  return ReleaseArchive(r) && ok;
}

// A null or empty path brings back the program's folder. Otherwise the path is kept as given, and
// a closing separator in the path's own style is added if it has none.
bool SetBaseFolder(const char* path) {
  LibraryContext& c = Context();
  if (!path || !*path) {
    std::string folder = ProgramFolder();
    ScopedLock lock(c.baseLock);
    c.baseFolder = folder;
    return true;
  }
  if (std::strlen(path) + 1 >= kMaxPath + 1) {
    SetArchiveError(GRFILE_ERROR_BAD_PATHNAME, "GrFileSetBasePath - GRFILE_ERROR_BAD_PATHNAME");
    return false;
  }
  std::string folder = path;
  if (!Path::IsSeparator(folder.back())) folder.push_back(Path::GuessSeparator(path));
  ScopedLock lock(c.baseLock);
  c.baseFolder = folder;
  return true;
}

// Does not shorten: a base folder of 10 characters needs a buffer of 11, and a smaller one gets an
// empty string and false.
bool CopyBaseFolder(char* buffer, size_t size) {
  if (!buffer || size == 0) return false;
  std::string base = BaseFolder();
  if (base.size() + 1 > size) {
    buffer[0] = 0;
    return false;
  }
  std::memcpy(buffer, base.c_str(), base.size() + 1);
  return true;
}

// The caller owns the new handle and has to free it; its own reference keeps the unit usable after
// the archive closes. Folder archives have no unit and give false.
bool GetArchiveUnit(uint32_t archive, IOUnitHandle** outUnit) {
  if (outUnit) *outUnit = nullptr;
  ArchiveRecordRef ref(archive);
  if (!ref || !ref->fileUnit || !outUnit) return false;
  *outUnit = new IOUnitHandle;
  IOUnit::CopyRef(*outUnit, ref->fileUnit);
  return true;
}

bool GetArchivePriority(uint32_t archive, int32_t* outPriority) {
  if (outPriority) *outPriority = 0;
  ArchiveRecordRef ref(archive);
  if (!ref) return false;
  if (outPriority) *outPriority = ref->priority;
  return true;
}

void SetArchiveContext(uint32_t archive, uint32_t value) {
  ArchiveRecordRef ref(archive);
  if (!ref) return;
  ScopedLock lock(ref->lock);
  ref->context = value;
}

uint32_t GetArchiveContext(uint32_t archive) {
  ArchiveRecordRef ref(archive);
  return ref ? ref->context : 0;
}

// Shortens to fit and still returns true: "abcdef" into a buffer of 4 gives "abc".
static bool CopyOut(const std::string& text, char* buffer, size_t size) {
  if (!buffer || size == 0) return false;
  size_t n = std::min(text.size(), size - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = 0;
  return true;
}

// A sub-archive gives the path of the archive it belongs to, and a folder archive gives an empty
// name, as its location is kept in prefix.
bool GetArchiveName(uint32_t archive, char* buffer, size_t size) {
  if (buffer && size) buffer[0] = 0;
  ArchiveRecordRef ref(archive);
  if (!ref) return false;
  return CopyOut(ref->path, buffer, size);
}

// Start with 0 and pass each result back in. It returns 0 at the end and also for a handle no
// longer listed, so a walk ends early if its current archive closes. No reference is taken on the
// result.
uint32_t NextOpenArchive(uint32_t archive) {
  ScopedLock lock(ArchiveListLock());
  const auto& list = ArchivesInOrderLocked();
  if (archive == 0) return list.empty() ? 0 : list.front()->handle;
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i]->handle == archive) return i + 1 < list.size() ? list[i + 1]->handle : 0;
  return 0;
}

// Compares with the stored path as it stands, ignoring letter case but not the kind of separator.
// A sub-archive carries its parent's path, so the first match in list order may be one.
uint32_t FindArchiveByName(const char* path) {
  if (!path) return 0;
  ScopedLock lock(ArchiveListLock());
  for (ArchiveRecord* r : ArchivesInOrderLocked())
    if (!r->path.empty() && strcasecmp(r->path.c_str(), path) == 0) return r->handle;
  return 0;
}

}  // namespace System_Tessel
