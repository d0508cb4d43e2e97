#pragma once
// Error reporting of the file layers: a code in the calling thread's error
// context and, for some failures, a record (category 1) in its error chain.

#include <cstdint>

namespace Corvane::FileErrors {

void SetCode(uint32_t code);
uint32_t GetCode();
// Sets the code and adds a record whose text is fmt formatted into 1024
// bytes (the format is always a literal of the layer, never caller text).
void AddRecord(uint32_t code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Message of the calling thread's newest record ("" when none).
const char* LastRecordText();
void ClearForTesting();

}  // namespace Corvane::FileErrors
