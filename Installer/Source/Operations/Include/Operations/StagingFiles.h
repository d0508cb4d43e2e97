#pragma once
// The small file functions the conflict manager rests on: the absolute-path
// test, names that are free on disk, the pseudo-random number such names
// carry, and moves and deletes that retry while another program (a virus
// scanner, an indexer) still holds a file that was just closed. Every retry
// and every final failure is a line of the install log.
//
// The retries give up after 50 attempts or once a time limit has passed:
// 5 s until about 83 MB were written by the install, then 0.06 ms per
// thousand bytes, at most 300 s. Each kind's limit is taken from the
// installer state's consumed bytes at its first call in the process and kept.
//
// Everything runs on the thread that drives the conflict manager.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "Engine/InstallerStatus.h"

// SUCCESS when the path with a "\" added has a volume part; else the ERROR
// "{File%sNotFound}" naming the path in native form.
InstallerStatus IsAbsolutePath(std::string_view path);
// The process-wide name number (seeded from the millisecond clock before
// the program starts).
uint32_t Random32();
// "base.extension", or "base.%08x.extension" drawn until nothing exists there.
std::string MakeUniqueName(std::string_view base, std::string_view extension);
// False without a log line for a null or empty text or a missing source.
bool MoveWithRetries(const char* source, const char* destination);
// A file, a symbolic link (never followed) or an empty folder. False without
// a log line for a null or empty text or a missing path.
bool DeleteWithRetries(const char* path);

// Where the retries read the time and how they wait: tests inject one whose
// Sleep moves its own clock.
class RetryClock {
 public:
  virtual ~RetryClock() = default;
  // The low 32 bits of the core millisecond clock.
  virtual uint32_t Milliseconds();
  virtual void Sleep(uint32_t milliseconds);
};

// The process-wide state of the functions above.
class StagingFiles {
 public:
  static constexpr uint32_t kMaxAttempts = 50;
  static constexpr uint32_t kMinTimeLimit = 5000;
  static constexpr uint32_t kMaxTimeLimit = 300000;

  static StagingFiles& Instance();

  uint32_t NextRandom();
  void SeedRandom(uint32_t seed) { seed_.store(seed, std::memory_order_relaxed); }

  // clamp(consumed bytes x 0.00006, 5000, 300000) ms, cut to whole ms.
  static uint32_t ComputeTimeLimit(uint64_t consumedBytes);
  uint32_t MoveTimeLimit();
  uint32_t DeleteTimeLimit();
  // Both limits are taken again at their next call (for tests).
  void ResetTimeLimits();

  // Null restores the core clock and sleep. The clock must outlive its use.
  void SetClock(RetryClock* clock) { clock_.store(clock); }
  RetryClock& Clock();

 private:
  StagingFiles();
  uint32_t Limit(std::atomic<uint32_t>& limit);

  std::atomic<uint32_t> seed_{0};
  // 0 until computed (a computed limit is never below 5000).
  std::atomic<uint32_t> moveLimit_{0};
  std::atomic<uint32_t> deleteLimit_{0};
  std::atomic<RetryClock*> clock_{nullptr};
};
