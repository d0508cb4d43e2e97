// Standard-error output, the fatal stop, the debugger break and the
// assertion writer.

#include "Corvane/Sys/Debug.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Corvane/Sys/File.h"
#include "File/HostPath.h"
#include "Platform/Config.h"

namespace Corvane::Debug {

void PrintToStderr(const char* text) {
  if (!text) return;
  std::fputs(text, stderr);
  std::fflush(stderr);
}

// Looks for the tracer entry in the kernel's record of this process: a line giving 4242 means
// true, a 0 means that no process traces it. If the record can't be opened, the answer is false.
bool IsDebuggerAttached() {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return false;
  char line[256];
  bool traced = false;
  while (std::fgets(line, sizeof line, status)) {
    if (std::strncmp(line, "TracerPid:", 10) == 0) {
      traced = std::atoi(line + 10) != 0;
      break;
    }
  }
  std::fclose(status);
  return traced;
}

void BreakIfDebugged() {
  if (IsDebuggerAttached()) std::raise(SIGTRAP);
}

// The trap comes before the abort, so an attached debugger stops with this call still on the
// stack. Continuing from there ends in the abort, so control doesn't go back to the caller.
void FatalError(const char* text) {
  PrintToStderr(text);
  BreakIfDebugged();
  std::abort();
}

void AssertFailed(const char* sourceFile, int line, const char* expression, const char* message) {
  char source[256];
  // Works on a bounded copy, because the loop below rewrites the separators in place and the
  // caller's text is const. Names beyond 255 characters are cut.
  std::snprintf(source, sizeof source, "%s", sourceFile ? sourceFile : "");
  for (char* p = source; *p; ++p) {
    if (*p == '\\') *p = '/';
  }
  const time_t now = std::time(nullptr);
  tm t{};
  gmtime_r(&now, &t);
  char text[2048];
  std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d  %s(%d) : Assertion failed: %s  \"%s\"\n",
                t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, source, line,
                expression ? expression : "", message ? message : "");
  // Printed before the file is tried, so the message is out even if a step below fails.
  PrintToStderr(text);
  // "Errors/Assert.log" below the program's folder.
  char host[4096];
  const ssize_t n = readlink("/proc/self/exe", host, sizeof host - 1);
  if (n > 0) {
    host[n] = 0;
    if (char* slash = std::strrchr(host, '/')) {
      // Overwrites the program's name after the last slash: "/opt/app/run" becomes
      // "/opt/app/Errors".
      std::snprintf(slash + 1, sizeof host - static_cast<size_t>(slash + 1 - host), "Errors");
      const std::string folder = Platform::Paths::FromHostPath(host);
      File::CreateDirectory(folder.c_str(), true, false);
      char file[HostPath::kHostPathSize];
      if (HostPath::ToHost((folder + "\\Assert.log").c_str(), file, sizeof file)) {
        if (FILE* log = std::fopen(file, "a")) {
          std::fputs(text, log);
          std::fclose(log);
        }
      }
    }
  }
  BreakIfDebugged();
  std::abort();
}

}  // namespace Corvane::Debug
