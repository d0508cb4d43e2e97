/*
 * Backs the file layers' error reporting with the thread's error context: a plain failure sets
 * just the code, while a detailed one also reports a formatted message, which LastRecordText reads
 * from the head of the chain.
 */
#include "File/FileErrors.h"

#include <cstdarg>
#include <cstdio>

#include "Corvane/Sys/ErrorContext.h"
#include "Corvane/Sys/File.h"

namespace Corvane::FileErrors {

void SetCode(uint32_t code) { ErrorContext::SetLastError(code); }
uint32_t GetCode() { return ErrorContext::GetLastError(); }

void AddRecord(uint32_t code, const char* fmt, ...) {
  char text[kFilePathBufferSize];
  va_list args;
  va_start(args, fmt);
  // Cuts a message that is too long and still terminates it.
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  ErrorContext::SetLastError(code);
  ErrorContext::Report(text, static_cast<int32_t>(code), kErrorCategoryFile);
}

const char* LastRecordText() {
  const ErrorRecord* chain = ErrorContext::GetChain();
  return chain && chain->message ? chain->message : "";
}

void ClearForTesting() {
  ErrorContext::SetLastError(0);
  ErrorContext::SetChain(nullptr);
}

}  // namespace Corvane::FileErrors
