/*
 * Moves and deletes files by trying again after growing pauses until a time limit passes, and
 * finds names not yet in use. Both operations check their arguments, take a cached limit from the
 * single StagingFiles object and hand the file call to RetryUntilLimit, which reads time through a
 * replaceable clock. The same object holds the random state behind MakeUniqueName. A limit is
 * worked out from the bytes consumed at its first use and then stays fixed until ResetTimeLimits.
 */
#include "Operations/StagingFiles.h"

#include <algorithm>
#include <string>

#include "Conflicts/InstallContext.h"
#include "Corvane/Sys/File.h"
#include "Corvane/Sys/Thread.h"
#include "Corvane/Sys/Time.h"
#include "Engine/LocalizedText.h"
#include "Engine/StringPrintf.h"
#include "Engine/TextUtil.h"

namespace File = Corvane::File;

namespace {

// The seed is taken while the process starts, before the program entry.
const bool g_seeded = (StagingFiles::Instance(), true);

// A link goes as a link, whatever it points at.
uint32_t RemovalKind(const char* path) {
  // For a link to a folder the type alone would say folder, and DeleteWithRetries would then call
  // RemoveDirectory instead of Delete.
  const uint32_t kind = File::GetPathType(path);
  if (kind == Corvane::kPathDirectory && File::IsSymbolicLink(path)) return Corvane::kPathFile;
  return kind;
}

// Runs attempt() until it succeeds, 50 attempts were made or the limit has
// passed, logging each failure with the texts the caller formats.
template <class Attempt, class Retry, class Failed>
bool RetryUntilLimit(uint32_t limit, Attempt attempt, Retry retryLine, Failed failedLine) {
  RetryClock& clock = StagingFiles::Instance().Clock();
  uint32_t delay = 100;
  const uint32_t start = clock.Milliseconds();
  uint32_t failures = 0;
  for (;;) {
    if (attempt()) return true;
    ++failures;
    // Unsigned subtraction survives a wrap of the 32-bit clock: from 0xFFFFFF00 to 0x100 gives
    // 0x200, or 512 ms.
    const uint32_t elapsed = clock.Milliseconds() - start;
    // With instant failures and a limit of 1000, the pauses add up to 100, 300, 600, 1000 and 1500
    // ms, so the sixth failure ends the loop.
    if (failures >= StagingFiles::kMaxAttempts || elapsed > limit) {
      WriteInstallLogLine(failedLine(failures, elapsed));
      return false;
    }
    WriteInstallLogLine(retryLine(failures, elapsed));
    clock.Sleep(delay);
    delay += 100;
  }
}

}  // namespace

uint32_t RetryClock::Milliseconds() { return static_cast<uint32_t>(Corvane::Time::GetMilliseconds()); }
void RetryClock::Sleep(uint32_t milliseconds) { Corvane::Thread::Sleep(milliseconds); }

StagingFiles& StagingFiles::Instance() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit.
  static StagingFiles* instance = new StagingFiles();
  return *instance;
}

StagingFiles::StagingFiles() : seed_(static_cast<uint32_t>(Corvane::Time::GetMilliseconds())) { (void)g_seeded; }

// Advances the state two steps and joins the upper halves of both results: state 0 gives
// 0x00003039, then 0xD3DC167E, and returns 0x0000D3DC. If another thread changed the state
// meanwhile, the exchange reloads seed and both steps are computed again.
uint32_t StagingFiles::NextRandom() {
  uint32_t seed = seed_.load(std::memory_order_relaxed);
  uint32_t first, second;
  do {
    first = seed * 1103515245u + 12345u;
    second = first * 1103515245u + 12345u;
  } while (!seed_.compare_exchange_weak(seed, second, std::memory_order_relaxed));
  return (first & 0xFFFF0000u) | (second >> 16);
}

uint32_t StagingFiles::ComputeTimeLimit(uint64_t consumedBytes) {
  // One billion bytes give 60000 ms before clamping. The clamp is done in double because
  // converting an out-of-range double to uint32_t is undefined.
  const double x = static_cast<double>(consumedBytes) * 0.00006;
  return static_cast<uint32_t>(std::min(std::max(x, static_cast<double>(kMinTimeLimit)), double{kMaxTimeLimit}));
}

uint32_t StagingFiles::Limit(std::atomic<uint32_t>& limit) {
  uint32_t value = limit.load(std::memory_order_relaxed);
  // Zero means not computed yet. Moves and deletes are cached apart, so their limits can differ if
  // bytes were written between the first uses.
  if (value == 0) {
    value = ComputeTimeLimit(GetConsumedBytes());
    limit.store(value, std::memory_order_relaxed);
  }
  return value;
}

uint32_t StagingFiles::MoveTimeLimit() { return Limit(moveLimit_); }
uint32_t StagingFiles::DeleteTimeLimit() { return Limit(deleteLimit_); }

void StagingFiles::ResetTimeLimits() {
  moveLimit_.store(0);
  deleteLimit_.store(0);
}

RetryClock& StagingFiles::Clock() {
  static RetryClock builtIn;
  RetryClock* clock = clock_.load();
  return clock ? *clock : builtIn;
}

InstallerStatus IsAbsolutePath(std::string_view path) {
  std::string withSeparator(path);
  // Lets a bare "D:" be tested as the root "D:\".
  withSeparator += '\\';
  if (File::GetRootLength(withSeparator.c_str()) > 0) return InstallerStatus::Success();
  return LocalizedError("{File%sNotFound} {ContactTechSupport} (IsAbsolutePath/path is not absolute)",
                        ToNativePath(path));
}

uint32_t Random32() { return StagingFiles::Instance().NextRandom(); }

// Tries "a.dat.Trash" first, then names such as "a.dat.0000d3dc.Trash". Nothing is created, so the
// name is only known to be free at the moment of the check.
std::string MakeUniqueName(std::string_view base, std::string_view extension) {
  std::string name = StringPrintf("%s.%s", base, extension);
  while (File::GetPathType(name.c_str()) != Corvane::kPathMissing) {
    name = StringPrintf("%s.%08x.%s", base, Random32(), extension);
  }
  return name;
}

bool MoveWithRetries(const char* source, const char* destination) {
  if (!source || !*source || !destination || !*destination) return false;
  // A missing source fails at once, with no retries and no log line.
  if (File::GetPathType(source) == Corvane::kPathMissing) return false;
  return RetryUntilLimit(
      StagingFiles::Instance().MoveTimeLimit(), [&] { return File::Move(source, destination); },
      [&](uint32_t failures, uint32_t elapsed) {
        return StringPrintf("Error moving %s to %s.  Will retry.  (%d attempt(s) in %dms)", source, destination,
                            failures, elapsed);
      },
      [&](uint32_t failures, uint32_t elapsed) {
        return StringPrintf("Failed to move %s to %s.  (%d attempt(s) in %dms)", source, destination, failures,
                            elapsed);
      });
}

bool DeleteWithRetries(const char* path) {
  if (!path || !*path) return false;
  // Decided once, so every retry uses the same call. A path that is already missing counts as a
  // failure, not as a finished delete.
  const uint32_t kind = RemovalKind(path);
  if (kind == Corvane::kPathMissing) return false;
  return RetryUntilLimit(
      StagingFiles::Instance().DeleteTimeLimit(),
      [&] { return kind == Corvane::kPathDirectory ? File::RemoveDirectory(path) : File::Delete(path); },
      [&](uint32_t failures, uint32_t elapsed) {
        return StringPrintf("Error deleting %s.  Will retry.  (%d attempt(s) in %dms)", path, failures, elapsed);
      },
      [&](uint32_t failures, uint32_t elapsed) {
        return StringPrintf("Failed to delete %s.  (%d attempt(s) in %dms)", path, failures, elapsed);
      });
}
