#pragma once
// Per-thread error records: the last error code of the calling thread and a
// chain of readable records (newest first, at most 16).

#include <cstdint>
#include <vector>

namespace Corvane {

// Categories of reporters.
constexpr int32_t kErrorCategoryFile = 1;
constexpr int32_t kErrorCategoryArchive = 4;
constexpr int32_t kErrorCategoryStreaming = 20;
constexpr int32_t kErrorCategoryRangeDownload = 21;

// Codes the core file layers leave in the last-error word.
constexpr uint32_t kErrorCopySourceOpen = 2;
constexpr uint32_t kErrorOpenFailed = 4;
constexpr uint32_t kErrorReadFailed = 5;
constexpr uint32_t kErrorWriteFailed = 6;
constexpr uint32_t kErrorBadArgument = 8;
constexpr uint32_t kErrorNotSupported = 9;

constexpr int32_t kErrorChainMax = 16;
constexpr int kErrorTextMax = 4096;

struct ErrorRecord {
  ErrorRecord* next;
  int32_t depth;
  char* fullText;  // "[depth] err=code text=message\n" + the older full text
  char* message;
  int32_t code;
  int32_t category;

  // The chain's head after the push (the head keeps its address for a
  // non-empty chain); null when recording is off (chain unchanged).
  static ErrorRecord* Push(ErrorRecord* chain, int32_t code, const char* message, int32_t category);
  static void FreeChain(ErrorRecord* chain);
  // A core file layer failed to open a file (category 1, code 4).
  static bool ChainHasOpenFailure(const ErrorRecord* chain);
  static bool ChainHasOpenFailureAlt(const ErrorRecord* chain);       // same test
  static bool ChainHasRangeDownloadRecord(const ErrorRecord* chain);  // category 21
  // Appends every record of the category, newest first; true when any.
  static bool VisitCategory(ErrorRecord* chain, int32_t category, std::vector<ErrorRecord*>& list);
};

struct ThreadErrorContext {
  uint32_t lastError;
  uint32_t reserved;
  ErrorRecord* chain;
};

namespace ErrorContext {

ThreadErrorContext* Get();  // null only when no thread-local slot can be had
uint32_t GetLastError();
void SetLastError(uint32_t code);
ErrorRecord* GetChain();
void SetChain(ErrorRecord* chain);  // frees the stored chain unless it is the same
void Report(const char* message, int32_t code, int32_t category);
void SetRecordingEnabled(bool enabled);
bool IsRecordingEnabled();

}  // namespace ErrorContext
}  // namespace Corvane
