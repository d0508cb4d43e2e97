/*
 * Finds the source and binary folders for tests: an environment variable wins when it is set and
 * not empty, otherwise the path compiled in by a macro is used.
 */
#include "TestSupport/Paths.h"

#include <cstdlib>

namespace TestSupport {
namespace {
std::string FromEnvironment(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}
}  // namespace

std::string SourceDir() { return FromEnvironment("CORVANE_SOURCE_DIR", CORVANE_BUILD_SOURCE_DIR); }

std::string BinDir() { return FromEnvironment("CORVANE_BIN_DIR", CORVANE_BUILD_BIN_DIR); }

std::string SourcePath(std::string_view relative) { return SourceDir() + "/" + std::string(relative); }

}  // namespace TestSupport
