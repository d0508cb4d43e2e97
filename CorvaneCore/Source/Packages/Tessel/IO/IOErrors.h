#pragma once
// Error reporting of the IO layers: the thread's error code and one record
// (category 1) in its error chain.

#include <cstdint>

namespace System_Tessel {

void ReportIoError(uint32_t code, const char* text);

}  // namespace System_Tessel
