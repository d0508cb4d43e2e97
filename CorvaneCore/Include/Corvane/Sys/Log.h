#pragma once
// The core log: timestamped lines appended to text files named per call,
// grouped under numbered logs whose settings live in one process-wide table.
// Files open on demand, stay open while used (at most 16 at once, the least
// recently used giving way) and are closed by a background thread once they
// have been open or idle too long.
//
//   Log::SetOption(0, Log::kOptionFolder, reinterpret_cast<uintptr_t>("C:/Logs/"));
//   Log::Printf(0, "Setup-%T.log", "copied %s\n", name);
//
// A file name may hold "%T" (the run's start as yymmdd-hhmmss), "%Y"
// (yymmdd) and "%%"; a name whose folder is absolute ignores the log folders.
// The format of Printf is always the caller's literal; plain text goes
// through Log::Write.

#include <cstdarg>
#include <cstdint>

namespace Corvane::Log {

// Option numbers of SetOption.
enum Option : uint32_t {
  kOptionOpenMode = 0,      // text for the runtime's file open (stored, not copied); default "a"
  kOptionFirstHeader = 1,   // HeaderRoutine written at the first open of a file in this run
  kOptionLaterHeader = 2,   // HeaderRoutine written when a later open creates the file anew
  kOptionDisabled = 3,      // byte; on log 0 it silences every log
  kOptionNoTimestamps = 4,  // byte
  kOptionMaxOpenTime = 5,   // milliseconds; default 30000
  kOptionMaxIdleTime = 6,   // milliseconds; default 15000
  kOptionFolder = 7,        // text, copied with '\' turned into '/'; null clears it
};

// Returns a text allocated with the core allocator (4096 bytes); the writer
// frees it.
using HeaderRoutine = char* (*)();

void Printf(uint32_t log, const char* fileName, const char* format, ...) __attribute__((format(printf, 3, 4)));
void VPrintf(uint32_t log, const char* fileName, const char* format, va_list args);
// Writes text as it is.
void Write(uint32_t log, const char* fileName, const char* text);
// Options 0 and 7 take a text pointer, 1 and 2 a HeaderRoutine, the others a
// number; an option of 8 or more is ignored.
void SetOption(uint32_t log, uint32_t option, uintptr_t value);
// Closes every open log file now.
void Flush(uint32_t log);
// The full path of a log file name (Windows form, '\' separators) into out;
// with createFolder its folder is created. False when it does not fit.
bool CreateLogFile(uint32_t log, const char* fileName, char* out, uint32_t size, bool createFolder);
// Module shutdown: every later log call does nothing.
void Shutdown();

// Settings with the fallback to log 0.
const char* GetOpenMode(uint32_t log);
const char* GetFolder(uint32_t log);
uint32_t GetMaxIdleTime(uint32_t log);
uint32_t GetMaxOpenTime(uint32_t log);
bool TimestampsWanted(uint32_t log);
bool IsEnabled(uint32_t log);

// The built-in headers.
char* StartHeader();
char* DateHeader();

// Tests: the milliseconds clock (idle and open times) and the wall clock
// (core time, for stamps and headers); null restores the real ones.
void SetClocksForTesting(uint64_t (*milliseconds)(), int64_t (*wallClock)());
// Streams open now.
uint32_t OpenFileCountForTesting();
// Runs the background thread's closing pass at once.
void CloseExpiredForTesting();

}  // namespace Corvane::Log
