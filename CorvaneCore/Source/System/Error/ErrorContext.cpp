// Per-thread error context and the bounded chain of error records.

#include "Corvane/Sys/ErrorContext.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <utility>

#include "Corvane/Sys/String.h"
#include "Corvane/Sys/ThreadLocal.h"

namespace Corvane {
namespace {

ThreadLocalSlot g_contextSlot;
// Read without a lock by every pushing thread; a change shows at the next push.
std::atomic<uint8_t> g_recording{1};

// Record text up to this size is formatted on the stack; longer text takes a heap buffer.
constexpr size_t kStackTextMax = 2048;

// The text must not be null. The copy is released with delete[], as FreeRecord does.
char* CopyText(const char* text) {
  size_t n = strlen(text);
  char* copy = new char[n + 1];
  memcpy(copy, text, n + 1);
  return copy;
}

// Leaves the next record alone, so callers must unlink or save it first.
void FreeRecord(ErrorRecord* r) {
  delete[] r->fullText;
  delete[] r->message;
  delete r;
}

void* MakeContext(void*) { return new ThreadErrorContext{0, 0, nullptr}; }

// The context owns its chain, so the records go first.
void FreeContext(void* p) {
  ThreadErrorContext* c = static_cast<ThreadErrorContext*>(p);
  ErrorRecord::FreeChain(c->chain);
  c->chain = nullptr;
  delete c;
}

}  // namespace

// Returns the head to use from now on: the given chain if there was one, else a new record. Null
// means recording is off and the chain is untouched, so callers must not store the null over it.
ErrorRecord* ErrorRecord::Push(ErrorRecord* chain, int32_t code, const char* message, int32_t category) {
  if (!g_recording.load(std::memory_order_relaxed)) return nullptr;
  if (!message) message = "";
  // Keeps rising after old records are dropped, so it numbers the pushes and not the records held.
  int32_t depth = chain ? chain->depth + 1 : 0;
  const char* older = chain && chain->fullText ? chain->fullText : "";

  // The 1 is for the terminator and the 100 for the fixed words and both numbers.
  size_t size = strlen(older) + strlen(message) + 1 + 100;
  // The older text comes last in the format, so the oldest entries are cut first.
  if (size > static_cast<size_t>(kErrorTextMax)) size = kErrorTextMax;
  char stackBuffer[kStackTextMax];
  std::unique_ptr<char[]> heapBuffer;
  char* buffer = stackBuffer;
  if (size > kStackTextMax) {
    heapBuffer.reset(new char[size]);
    buffer = heapBuffer.get();
  }
  // Cuts what does not fit and always terminates.
  String::Format(buffer, size, "[%d] err=%d text=%s\n%s", depth, code, message, older);

  ErrorRecord* r = new ErrorRecord{chain, depth, CopyText(buffer), CopyText(message), code, category};
  if (!chain) return r;

  // The head keeps its address: swap contents so the new record's data sits
  // in the old head and the old head's data moves one place down.
  std::swap(*r, *chain);
  ErrorRecord* head = chain;
  // The new record was built with next pointing at chain, so after the swap the head points to
  // itself. Without this line, walking the chain would not end.
  head->next = r;  // r now holds the old head's contents, next included

  // Depth starts at 0, so a head at depth 16 with a limit of 16 means 17 records. One push adds
  // one record, so dropping the last is enough.
  if (head->depth >= kErrorChainMax) {
    ErrorRecord* beforeLast = head;
    while (beforeLast->next && beforeLast->next->next) beforeLast = beforeLast->next;
    if (beforeLast->next) {
      FreeRecord(beforeLast->next);
      beforeLast->next = nullptr;
    }
  }
  return head;
}

void ErrorRecord::FreeChain(ErrorRecord* chain) {
  while (chain) {
    ErrorRecord* next = chain->next;
    FreeRecord(chain);
    chain = next;
  }
}

bool ErrorRecord::ChainHasOpenFailure(const ErrorRecord* chain) {
  for (; chain; chain = chain->next)
    if (chain->category == kErrorCategoryFile && chain->code == static_cast<int32_t>(kErrorOpenFailed)) return true;
  return false;
}

bool ErrorRecord::ChainHasOpenFailureAlt(const ErrorRecord* chain) { return ChainHasOpenFailure(chain); }

bool ErrorRecord::ChainHasRangeDownloadRecord(const ErrorRecord* chain) {
  for (; chain; chain = chain->next)
    if (chain->category == kErrorCategoryRangeDownload) return true;
  return false;
}

// Appends without clearing the list. The pointers are borrowed and stop being reliable at the next
// Push, which moves record contents and may free the last one.
bool ErrorRecord::VisitCategory(ErrorRecord* chain, int32_t category, std::vector<ErrorRecord*>& list) {
  bool found = false;
  for (; chain; chain = chain->next) {
    if (chain->category == category) {
      list.push_back(chain);
      found = true;
    }
  }
  return found;
}

namespace ErrorContext {

ThreadErrorContext* Get() {
  return static_cast<ThreadErrorContext*>(ThreadLocal::GetOrCreate(g_contextSlot, MakeContext, nullptr, FreeContext));
}

uint32_t GetLastError() {
  ThreadErrorContext* c = Get();
  return c ? c->lastError : 0;
}

void SetLastError(uint32_t code) {
  if (ThreadErrorContext* c = Get()) c->lastError = code;
}

ErrorRecord* GetChain() {
  ThreadErrorContext* c = Get();
  return c ? c->chain : nullptr;
}

// Takes ownership of the chain. Passing the current head again frees nothing.
void SetChain(ErrorRecord* chain) {
  ThreadErrorContext* c = Get();
  if (!c) return;
  if (c->chain != chain) ErrorRecord::FreeChain(c->chain);
  c->chain = chain;
}

void Report(const char* message, int32_t code, int32_t category) {
  ThreadErrorContext* c = Get();
  if (!c) return;
  ErrorRecord* head = ErrorRecord::Push(c->chain, code, message, category);
  // A null head keeps the old chain. A different head comes back only when there was no chain, so
  // the free below then gets null.
  if (head && head != c->chain) {
    ErrorRecord::FreeChain(c->chain);
    c->chain = head;
  }
}

void SetRecordingEnabled(bool enabled) { g_recording.store(enabled ? 1 : 0, std::memory_order_relaxed); }
bool IsRecordingEnabled() { return g_recording.load(std::memory_order_relaxed) != 0; }

}  // namespace ErrorContext
}  // namespace Corvane
