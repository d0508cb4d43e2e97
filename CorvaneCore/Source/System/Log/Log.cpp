// The core log: settings table, 16 file slots with a text pool, headers and
// line stamps, the flush thread.

#include "Corvane/Sys/Log.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Corvane/Sys/Atomic.h"
#include "Corvane/Sys/File.h"
#include "Corvane/Sys/Memory.h"
#include "Corvane/Sys/Module.h"
#include "Corvane/Sys/Mutex.h"
#include "Corvane/Sys/SystemInfo.h"
#include "Corvane/Sys/Thread.h"
#include "Corvane/Sys/Time.h"
#include "File/HostPath.h"
#include "Platform/Config.h"

namespace Corvane::Log {
namespace {

constexpr uint32_t kSlotCount = 16;
constexpr uint32_t kMaxLogs = 256;  // log numbers above are ignored
constexpr uint32_t kPathSize = 1024;
constexpr uint32_t kHeaderSize = 4096;
constexpr uint32_t kPoolStart = 4096;

// One log's options. Above entry 0, a null or zero mode, header, limit or folder means "use log
// 0's value", so a limit of 0 can't be set there. The two flags are combined instead: a log's own
// or log 0's is enough.
struct Settings {
  // Kept as the caller's pointer, not copied, so the string must outlive its use here.
  const char* openMode;
  HeaderRoutine firstHeader;
  HeaderRoutine laterHeader;
  uint8_t disabled;
  uint8_t noTimestamps;
  uint32_t maxOpen;
  uint32_t maxIdle;
  char* folder;
};

// One file name the log knows. With a name but no stream it is a closed file that can be reopened;
// a null name marks a free slot.
struct Slot {
  const char* name;  // into the pool
  const char* path;  // into the pool
  FILE* stream;
  uint32_t log;
  uint32_t opened;
  uint32_t lastUse;
  // Survives closing, so a reopened file gets no second start header, but is lost when the slot
  // passes to another name.
  uint8_t headerWritten;
};

struct State {
  int64_t startTime;
  Slot slots[kSlotCount];
  char* pool;
  uint32_t poolUsed;
  uint32_t poolSize;
  // Guards the slots, the pool and the table. One thread enters it twice when StreamOf calls
  // CreateLogFile, so it has to be a mutex that its owner can take again.
  Mutex lock;
  ThreadRecord* flushThread;
  std::atomic<uint8_t> flushEnded;
  Settings* table;
  uint32_t tableSize;
};

// 0 not started, 1 running, -1 shut down.
std::atomic<int> g_lifecycle{0};
CallOnceGuard g_startOnce;
State* g_state = nullptr;

uint64_t RealMilliseconds() { return static_cast<uint64_t>(Time::GetMilliseconds()); }
int64_t RealWallClock() { return Time::GetSystemTime(); }

std::atomic<uint64_t (*)()> g_milliseconds{&RealMilliseconds};
std::atomic<int64_t (*)()> g_wallClock{&RealWallClock};

// Cut to 32 bits, so it wraps after about 49.7 days. Ages are taken as unsigned differences, which
// survive a wrap: 5 - 0xFFFFFFFB gives 10.
uint32_t NowMs() { return static_cast<uint32_t>(g_milliseconds.load()()); }

struct Calendar {
  int year, month, day, hour, minute, second, tenThousandths;
};

Calendar ToCalendar(int64_t coreTime) {
  Time::CalendarTime t;
  Time::ToCalendar(coreTime, &t);
  return {t.year, t.month, t.day, t.hour, t.minute, t.second, t.nanosecond / 100000};
}

char* AllocateText(size_t size) {
  return static_cast<char*>(Memory::Allocate(size, Memory::kZeroFill, __FILE__, __LINE__, "LogText"));
}
void FreeText(void* text) {
  if (text) Memory::Free(text, 0, __FILE__, __LINE__, "LogText");
}

// The program's folder in Windows form with '/' separators and a trailing '/'.
char* ProgramFolder() {
  char folder[kPathSize];
  if (!Path::GetModuleDirectory(folder, sizeof folder)) std::strcpy(folder, "C:\\");
  size_t n = std::strlen(folder);
  for (size_t i = 0; i < n; ++i) {
    if (folder[i] == '\\') folder[i] = '/';
  }
  if (n == 0 || folder[n - 1] != '/') folder[n++] = '/', folder[n] = 0;
  char* text = AllocateText(n + 1);
  std::memcpy(text, folder, n + 1);
  return text;
}

uint32_t FlushThreadProc(void*);

void Start(void*) {
  State* s = static_cast<State*>(std::calloc(1, sizeof(State)));
  if (!s) {
    std::fputs("allocation failed\n", stderr);
    std::abort();
  }
  // calloc runs no constructors, so the mutex and the atomic are built in place.
  new (&s->lock) Mutex();
  new (&s->flushEnded) std::atomic<uint8_t>(0);
  // Taken once per run. The start header and the %T and %Y file names use it, so a reopened file
  // keeps its name.
  s->startTime = g_wallClock.load()();
  g_state = s;
  // Stored after g_state, with release, so that a thread whose acquire load reads 1 also sees the
  // record. It comes before the thread is created too, as FlushThreadProc ends once the value
  // isn't positive.
  g_lifecycle.store(1, std::memory_order_release);
  if (!Thread::Create(&FlushThreadProc, s, &s->flushThread, nullptr, 0, 64 * 1024)) s->flushEnded = 1;
}

void MakeTable(State* s) {
  s->tableSize = 5;
  s->table = static_cast<Settings*>(
      Memory::Allocate(sizeof(Settings) * s->tableSize, Memory::kZeroFill, __FILE__, __LINE__, "LogSettings"));
  Settings& zero = s->table[0];
  zero.openMode = "a";
  zero.firstHeader = &StartHeader;
  zero.laterHeader = &DateHeader;
  zero.maxOpen = 30000;
  zero.maxIdle = 15000;
  zero.folder = ProgramFolder();
  // Logs 1 to 3 are copies of log 0 as it is now, so a later change to its limits or headers
  // doesn't reach them. Log 4 stays zero and follows log 0.
  for (uint32_t i = 1; i <= 3; ++i) {
    s->table[i] = zero;
    // Copying the pointer would give one text several owners, and Shutdown frees the folder of
    // each entry.
    s->table[i].folder = nullptr;  // falls back to log 0's
  }
  s->table[1].maxOpen = 1;
  s->table[2].maxOpen = 1;
  s->table[3].disabled = 1;
}

// Takes the lock and makes sure log n has an entry; false when the log does
// nothing (shut down, or a log number out of range).
bool Enter(uint32_t n) {
  if (n >= kMaxLogs) return false;
  if (g_lifecycle.load(std::memory_order_acquire) == 0) CallOnce(g_startOnce, &Start, nullptr);
  if (g_lifecycle.load(std::memory_order_acquire) < 0) return false;
  State* s = g_state;
  Mutex::Enter(s->lock);
  // Asked again under the lock: Shutdown may have run while this thread waited, and it frees the
  // table and the pool.
  if (g_lifecycle.load(std::memory_order_acquire) < 0) {
    Mutex::Leave(s->lock);
    return false;
  }
  if (!s->table) MakeTable(s);
  if (n >= s->tableSize) {
    // Grows to just fit: log 9 gives 10 entries, the new ones zero. The old table is freed, so
    // don't keep a Settings reference across an Enter with a higher number.
    const uint32_t size = (n > 4 ? n : 4) + 1;
    auto* table = static_cast<Settings*>(
        Memory::Allocate(sizeof(Settings) * size, Memory::kZeroFill, __FILE__, __LINE__, "LogSettings"));
    std::memcpy(table, s->table, sizeof(Settings) * s->tableSize);
    Memory::Free(s->table, 0, __FILE__, __LINE__, "LogSettings");
    s->table = table;
    s->tableSize = size;
  }
  return true;
}

void Leave() { Mutex::Leave(g_state->lock); }

const Settings& Of(uint32_t n) { return g_state->table[n]; }
const char* OpenModeOf(uint32_t n) { return Of(n).openMode ? Of(n).openMode : Of(0).openMode; }
uint32_t MaxOpenOf(uint32_t n) { return Of(n).maxOpen ? Of(n).maxOpen : Of(0).maxOpen; }
uint32_t MaxIdleOf(uint32_t n) { return Of(n).maxIdle ? Of(n).maxIdle : Of(0).maxIdle; }
bool DisabledOf(uint32_t n) { return Of(n).disabled || Of(0).disabled; }
bool NoTimestampsOf(uint32_t n) { return Of(n).noTimestamps || Of(0).noTimestamps; }
HeaderRoutine FirstHeaderOf(uint32_t n) { return Of(n).firstHeader ? Of(n).firstHeader : Of(0).firstHeader; }
HeaderRoutine LaterHeaderOf(uint32_t n) { return Of(n).laterHeader ? Of(n).laterHeader : Of(0).laterHeader; }

// Copies a text into the pool, rebuilding the pool around the texts the
// slots still use when it is full.
const char* Pool(const char* text) {
  State* s = g_state;
  const uint32_t length = static_cast<uint32_t>(std::strlen(text)) + 1;
  if (!s->pool || s->poolUsed + length > s->poolSize) {
    // The space really needed: the new text plus the names and paths still held by slots. Replaced
    // texts stay in the pool as waste until a rebuild leaves them out.
    uint32_t live = length;
    for (const Slot& slot : s->slots) {
      if (slot.name) live += static_cast<uint32_t>(std::strlen(slot.name)) + 1;
      if (slot.path) live += static_cast<uint32_t>(std::strlen(slot.path)) + 1;
    }
    // Doubles until everything fits: 4096 with 5000 needed becomes 8192. If dropping the waste is
    // enough, the size stays.
    uint32_t size = s->poolSize ? s->poolSize : kPoolStart;
    while (size < live) size *= 2;
    char* pool = AllocateText(size);
    uint32_t used = 0;
    // Updates the slot's own pointer as it copies, so a pool pointer survives a rebuild only if it
    // is stored in a slot.
    auto move = [&](const char*& t) {
      if (!t) return;
      const uint32_t n = static_cast<uint32_t>(std::strlen(t)) + 1;
      std::memcpy(pool + used, t, n);
      t = pool + used;
      used += n;
    };
    for (Slot& slot : s->slots) {
      move(slot.name);
      move(slot.path);
    }
    FreeText(s->pool);
    s->pool = pool;
    s->poolUsed = used;
    s->poolSize = size;
  }
  char* copy = s->pool + s->poolUsed;
  std::memcpy(copy, text, length);
  s->poolUsed += length;
  return copy;
}

void CloseSlot(Slot& slot) {
  if (slot.stream) std::fclose(slot.stream);
  slot.stream = nullptr;
}

// Tries an exact match, then a free slot, then the least recently used closed one, then the least
// recently used open one. Names are compared as given, before folders or %T are applied, and the
// log number plays no part: two logs writing the same name share one stream.
Slot* FindSlot(const char* name) {
  State* s = g_state;
  for (Slot& slot : s->slots) {
    if (slot.name && std::strcmp(slot.name, name) == 0) return &slot;
  }
  Slot* chosen = nullptr;
  for (Slot& slot : s->slots) {
    if (!slot.name) {
      chosen = &slot;
      break;
    }
  }
  const uint32_t now = NowMs();
  for (int pass = 0; !chosen && pass < 2; ++pass) {
    // First the least recently used closed slot, then any.
    uint32_t oldest = 0;
    for (Slot& slot : s->slots) {
      if (pass == 0 && slot.stream) continue;
      const uint32_t age = now - slot.lastUse;
      if (!chosen || age > oldest) chosen = &slot, oldest = age;
    }
  }
  // The old stream is closed before the slot is cleared, and the clearing comes before Pool, so a
  // rebuild doesn't carry the evicted texts along.
  CloseSlot(*chosen);
  *chosen = Slot{};
  chosen->name = Pool(name);
  return chosen;
}

// The routine hands over its text, which is freed here, so it has to come from Memory::Allocate as
// AllocateText's does. A null routine or text means no header.
void WriteHeader(FILE* stream, HeaderRoutine routine) {
  if (!routine) return;
  char* text = routine();
  if (!text) return;
  std::fputs(text, stream);
  FreeText(text);
}

// Opens the slot's file on demand. On failure the slot keeps its name without a stream, so this
// message is dropped and the next one tries again.
FILE* StreamOf(Slot& slot, uint32_t n) {
  if (slot.stream) return slot.stream;
  char path[kPathSize];
  if (!CreateLogFile(n, slot.name, path, sizeof path, true)) return nullptr;
  slot.path = Pool(path);
  slot.log = n;
  slot.opened = slot.lastUse = NowMs();
  char host[HostPath::kHostPathSize];
  if (!HostPath::ToHost(slot.path, host, sizeof host)) return nullptr;
  const char* mode = OpenModeOf(n);
  // Only append mode looks for an existing file. In other modes each reopening counts as new and
  // gets the later header.
  bool isNew = true;
  if (mode[0] == 'a') {
    if (FILE* probe = std::fopen(host, "r")) {
      isNew = false;
      std::fclose(probe);
    }
  }
  slot.stream = std::fopen(host, mode);
  if (!slot.stream) return nullptr;
  // The slot's first opening writes the start header even if the file already holds text. After
  // that a header appears only when the file is new, for instance because it was deleted while
  // closed.
  if (!slot.headerWritten) {
    WriteHeader(slot.stream, FirstHeaderOf(n));
    slot.headerWritten = 1;
  } else if (isNew) {
    WriteHeader(slot.stream, LaterHeaderOf(n));
  }
  return slot.stream;
}

void CloseExpired(uint32_t now) {
  for (Slot& slot : g_state->slots) {
    if (!slot.stream) continue;
    // Either limit is enough, but it has to be exceeded: 15000 ms idle keeps a file open under a
    // limit of 15000, 15001 closes it.
    if (now - slot.opened > MaxOpenOf(slot.log) || now - slot.lastUse > MaxIdleOf(slot.log)) CloseSlot(slot);
  }
}

// Sleeps in short steps so that Shutdown's Join needn't wait long, but looks at the files only
// after more than 5000 ms of the log's clock. A file can thus stay open some seconds beyond its
// limit.
uint32_t FlushThreadProc(void* argument) {
  State* s = static_cast<State*>(argument);
  uint32_t lastCheck = NowMs();
  while (g_lifecycle.load(std::memory_order_acquire) > 0) {
    Thread::Sleep(100);
    const uint32_t now = NowMs();
    if (now - lastCheck > 5000) {
      lastCheck = now;
      if (Enter(0)) {
        CloseExpired(NowMs());
        Leave();
      }
    }
  }
  s->flushEnded.store(1, std::memory_order_release);
  return 0;
}

// Appends text at length and moves length on, keeping a byte for the terminator. If the text
// doesn't fit, out and length stay as they were.
bool Prefix(char* out, uint32_t size, uint32_t& length, const char* text) {
  const size_t n = std::strlen(text);
  if (length + n + 1 > size) return false;
  std::memcpy(out + length, text, n + 1);
  length += static_cast<uint32_t>(n);
  return true;
}

const char* FolderOf(uint32_t n) { return Of(n).folder ? Of(n).folder : Of(0).folder; }

struct UseLog {
  UseLog() {
    Using::Acquire("Corvane::Log");
    Using::SetShutdownRoutine("Corvane::Log", &Shutdown);
    Using::AddDependency("Corvane::Log", "Corvane::Time");
    Using::AddDependency("Corvane::Log", "Corvane::File");
  }
  ~UseLog() { Using::Release("Corvane::Log"); }
} g_useLog;

}  // namespace

namespace {
std::string ComputerName() {
  char name[System::kComputerNameSize];
  return System::GetComputerName(name) ? std::string(name) : std::string("<unknown>");
}
}  // namespace

char* StartHeader() {
  const Calendar c = ToCalendar(g_state ? g_state->startTime : g_wallClock.load()());
  char* text = AllocateText(kHeaderSize);
  std::snprintf(text, kHeaderSize,
                "\n#-----------------------------------------------------------\n"
                "# System started at %04d-%02d-%02d %02d:%02d:%02d.%04d\n# system: %s\n"
                "#-----------------------------------------------------------\n",
                c.year, c.month, c.day, c.hour, c.minute, c.second, c.tenThousandths, ComputerName().c_str());
  return text;
}

char* DateHeader() {
  const Calendar c = ToCalendar(g_wallClock.load()());
  char* text = AllocateText(kHeaderSize);
  std::snprintf(text, kHeaderSize,
                "\n#-----------------------------------------------------------\n"
                "# %04d-%02d-%02d\n# system: %s\n"
                "#-----------------------------------------------------------\n",
                c.year, c.month, c.day, ComputerName().c_str());
  return text;
}

// Holds the lock for the whole message, so the output of several threads doesn't mix and the slot
// can't be evicted while in use. The stamp goes before each call's text, not each line in it, and
// the format brings its own newline.
void VPrintf(uint32_t log, const char* fileName, const char* format, va_list args) {
  if (!fileName || !format || !Enter(log)) return;
  if (!DisabledOf(log)) {
    Slot* slot = FindSlot(fileName);
    if (FILE* stream = StreamOf(*slot, log)) {
      if (!NoTimestampsOf(log)) {
        const Calendar c = ToCalendar(g_wallClock.load()());
        std::fprintf(stream, "%02d:%02d:%02d.%04d ", c.hour, c.minute, c.second, c.tenThousandths);
      }
      std::vfprintf(stream, format, args);
      slot->lastUse = NowMs();
    }
  }
  Leave();
}

void Printf(uint32_t log, const char* fileName, const char* format, ...) {
  va_list args;
  va_start(args, format);
  VPrintf(log, fileName, format, args);
  va_end(args);
}

// Passes the text as an argument of "%s", so percent signs in it come out as they are.
void Write(uint32_t log, const char* fileName, const char* text) { Printf(log, fileName, "%s", text ? text : ""); }

void SetOption(uint32_t log, uint32_t option, uintptr_t value) {
  if (option >= 8 || !Enter(log)) return;
  Settings& s = g_state->table[log];
  switch (option) {
    case kOptionOpenMode:
      s.openMode = reinterpret_cast<const char*>(value);
      break;
    case kOptionFirstHeader:
      s.firstHeader = reinterpret_cast<HeaderRoutine>(value);
      break;
    case kOptionLaterHeader:
      s.laterHeader = reinterpret_cast<HeaderRoutine>(value);
      break;
    case kOptionDisabled:
      s.disabled = static_cast<uint8_t>(value);
      break;
    case kOptionNoTimestamps:
      s.noTimestamps = static_cast<uint8_t>(value);
      break;
    case kOptionMaxOpenTime:
      s.maxOpen = static_cast<uint32_t>(value);
      break;
    case kOptionMaxIdleTime:
      s.maxIdle = static_cast<uint32_t>(value);
      break;
    case kOptionFolder: {
      const char* text = reinterpret_cast<const char*>(value);
      if (text && std::strlen(text) >= kPathSize) break;  // could only be cut
      char* copy = nullptr;
      if (text) {
        const size_t n = std::strlen(text);
        copy = AllocateText(n + 1);
        for (size_t i = 0; i <= n; ++i) copy[i] = text[i] == '\\' ? '/' : text[i];
      }
      // Freed only after the copy is made, so a caller may pass in the text that GetFolder
      // returned.
      FreeText(s.folder);
      s.folder = copy;
      break;
    }
  }
  Leave();
}

// Closes the streams of all slots, whatever the log number. fclose writes out what is buffered,
// and the next message reopens its file.
void Flush(uint32_t log) {
  if (!Enter(log)) return;
  for (Slot& slot : g_state->slots) CloseSlot(slot);
  Leave();
}

// Joins the base folder, the folder part of the name and the expanded file name, using '/' until
// the end. Only the last part is expanded, so a % in a folder stays as it is.
bool CreateLogFile(uint32_t log, const char* fileName, char* out, uint32_t size, bool createFolder) {
  if (!out || size == 0) return false;
  out[0] = 0;
  if (!fileName || !Enter(log)) return false;
  char name[kPathSize];
  const size_t nameLength = std::strlen(fileName);
  if (nameLength >= sizeof name) {
    Leave();
    return false;
  }
  for (size_t i = 0; i <= nameLength; ++i) name[i] = fileName[i] == '\\' ? '/' : fileName[i];
  char* slash = std::strrchr(name, '/');
  const char* pattern = name;
  const char* nameFolder = nullptr;
  if (slash) {
    *slash = 0;
    nameFolder = name;
    pattern = slash + 1;
  }
  // The base folder.
  char base[2 * kPathSize + 2] = {};  // folder texts are each below kPathSize
  // "C:" alone names the root of a drive as well.
  const bool nameAbsolute =
      nameFolder && nameFolder[0] && ((nameFolder[1] == ':' && !nameFolder[2]) || File::IsAbsolutePath(nameFolder));
  if (!nameAbsolute) {
    const char* f0 = Of(0).folder;
    const char* fn = log != 0 ? FolderOf(log) : nullptr;
    const char* chosen = nullptr;
    // Log 0's folder is the root for relative folders of other logs: "C:/app/" and "sub/dir" give
    // "C:/app/sub/dir". An absolute folder of the log's own replaces it, as does a relative one
    // when log 0's isn't absolute.
    if (!f0)
      chosen = fn;
    else if (!fn)
      chosen = f0;
    else if (File::IsAbsolutePath(f0) && !File::IsAbsolutePath(fn)) {
      std::snprintf(base, sizeof base, "%s%s%s", f0, f0[0] && f0[std::strlen(f0) - 1] != '/' ? "/" : "", fn);
    } else {
      chosen = fn;
    }
    if (chosen) std::snprintf(base, sizeof base, "%.*s", static_cast<int>(kPathSize), chosen);
  }
  uint32_t length = 0;
  bool ok = Prefix(out, size, length, base);
  if (ok && length > 0 && out[length - 1] != '/') ok = Prefix(out, size, length, "/");
  if (ok && nameFolder) ok = Prefix(out, size, length, nameFolder) && Prefix(out, size, length, "/");
  if (ok && createFolder && length > 0) {
    char folder[kPathSize];
    std::snprintf(folder, sizeof folder, "%.*s", static_cast<int>(length), out);
    File::CreateDirectory(folder, true, false);
  }
  // The file pattern with the start time expanded; a result that does not
  // fit fails rather than naming another file.
  const Calendar c = ToCalendar(g_state->startTime);
  for (const char* p = pattern; ok && *p; ++p) {
    char piece[32];
    if (*p != '%') {
      piece[0] = *p;
      piece[1] = 0;
    } else {
      ++p;
      if (*p == 'T') {
        std::snprintf(piece, sizeof piece, "%02d%02d%02d-%02d%02d%02d", c.year % 100, c.month, c.day, c.hour, c.minute,
                      c.second);
      } else if (*p == 'Y') {
        std::snprintf(piece, sizeof piece, "%02d%02d%02d", c.year % 100, c.month, c.day);
      } else if (*p == '%') {
        std::strcpy(piece, "%");
      } else {
        piece[0] = 0;
        // A lone % ends the pattern. p already stands on the terminator, and the loop's own step
        // would carry it past the end.
        if (!*p) break;
      }
    }
    ok = Prefix(out, size, length, piece);
  }
  Leave();
  if (!ok) {
    out[0] = 0;
    return false;
  }
  for (uint32_t i = 0; i < length; ++i) {
    if (out[i] == '/') out[i] = '\\';
  }
  return true;
}

void Shutdown() {
  int expected = 1;
  // Only the caller that turns 1 into -1 takes the log down. A log that never started goes from 0
  // to -1, and a second call changes nothing.
  if (!g_lifecycle.compare_exchange_strong(expected, -1)) {
    expected = 0;
    g_lifecycle.compare_exchange_strong(expected, -1);
    return;
  }
  State* s = g_state;
  if (s->flushThread) {
    // Joined without holding the lock, since the thread may be waiting for it in Enter.
    Thread::Join(s->flushThread);
    Thread::Release(s->flushThread);
  }
  // A writer in progress finishes first.
  Mutex::Enter(s->lock);
  for (Slot& slot : s->slots) CloseSlot(slot);
  Mutex::Leave(s->lock);
  if (s->table) {
    // Needs no lock: Enter turns callers away from here on, so they don't reach the table.
    for (uint32_t i = 0; i < s->tableSize; ++i) FreeText(s->table[i].folder);
    Memory::Free(s->table, 0, __FILE__, __LINE__, "LogSettings");
  }
  FreeText(s->pool);
  // The state record stays: a late caller still finds the lock it may be
  // waiting on, and every later call sees the log shut down.
}

const char* GetOpenMode(uint32_t log) {
  if (!Enter(log)) return nullptr;
  const char* v = OpenModeOf(log);
  Leave();
  return v;
}
const char* GetFolder(uint32_t log) {
  if (!Enter(log)) return nullptr;
  const char* v = FolderOf(log);
  Leave();
  return v;
}
uint32_t GetMaxIdleTime(uint32_t log) {
  if (!Enter(log)) return 0;
  const uint32_t v = MaxIdleOf(log);
  Leave();
  return v;
}
uint32_t GetMaxOpenTime(uint32_t log) {
  if (!Enter(log)) return 0;
  const uint32_t v = MaxOpenOf(log);
  Leave();
  return v;
}
bool TimestampsWanted(uint32_t log) {
  if (!Enter(log)) return false;
  const bool v = !NoTimestampsOf(log);
  Leave();
  return v;
}
bool IsEnabled(uint32_t log) {
  if (!Enter(log)) return false;
  const bool v = !DisabledOf(log);
  Leave();
  return v;
}

// Null puts the real clock back. The stored start time isn't taken again, so a test that needs it
// fixed calls this before the log's first use.
void SetClocksForTesting(uint64_t (*milliseconds)(), int64_t (*wallClock)()) {
  g_milliseconds.store(milliseconds ? milliseconds : &RealMilliseconds);
  g_wallClock.store(wallClock ? wallClock : &RealWallClock);
}

uint32_t OpenFileCountForTesting() {
  if (!Enter(0)) return 0;
  uint32_t count = 0;
  for (const Slot& slot : g_state->slots) count += slot.stream ? 1 : 0;
  Leave();
  return count;
}

void CloseExpiredForTesting() {
  if (!Enter(0)) return;
  CloseExpired(NowMs());
  Leave();
}

}  // namespace Corvane::Log
