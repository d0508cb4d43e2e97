// Argument vectors (the input split at NUL bytes) parsed by a fresh command
// line each time.

#include <cstdint>
#include <string>
#include <vector>

#include "Corvane/Sys/Log.h"
#include "Engine/CommandLine.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Stop reasons would otherwise fill a log file beside the program.
  Corvane::Log::SetOption(0, Corvane::Log::kOptionDisabled, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args = {"installer"};
  std::string current;
  for (size_t i = 0; i < size && args.size() < 256; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  args.push_back(current);
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  CommandLine line;
  line.Parse(static_cast<int>(argv.size()), argv.data());
  (void)line.GetPassthroughParams();
  (void)line.GetHiddenPort();
  (void)line.GetPatchList();
  return 0;
}
