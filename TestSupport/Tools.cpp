/*
 * Looks for an executable by walking the PATH entries in order and asking access about each
 * candidate until one passes.
 */
#include "TestSupport/Tools.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace TestSupport {

bool HasTool(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path || name.empty()) return false;
  std::string_view rest(path);
  while (true) {
    const size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // An empty entry, as in "/bin::/usr/bin", stands for the current directory.
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace TestSupport
