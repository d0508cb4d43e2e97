#include "System/File/FileErrors.h"

#include <cstdarg>
#include <cstdio>

#include "Corvane/Sys/File.h"

namespace Corvane::FileErrors {
namespace {
thread_local uint32_t t_code = 0;
thread_local char t_record[kFilePathBufferSize + 64] = {};
}  // namespace

void SetCode(uint32_t code) { t_code = code; }
uint32_t GetCode() { return t_code; }

void AddRecord(uint32_t code, const char* fmt, ...) {
  t_code = code;
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(t_record, sizeof t_record, fmt, args);
  va_end(args);
}

const char* LastRecordText() { return t_record; }

void ClearForTesting() {
  t_code = 0;
  t_record[0] = 0;
}

}  // namespace Corvane::FileErrors
