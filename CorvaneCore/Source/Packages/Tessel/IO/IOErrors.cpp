/*
 * Records an IO failure in the core error context.
 */
#include "IO/IOErrors.h"

#include "Corvane/Sys/ErrorContext.h"

namespace System_Tessel {

void ReportIoError(uint32_t code, const char* text) {
  Corvane::ErrorContext::SetLastError(code);
  // Codes up to 0x7FFFFFFF keep their value as signed.
  Corvane::ErrorContext::Report(text, static_cast<int32_t>(code), Corvane::kErrorCategoryFile);
}

}  // namespace System_Tessel
