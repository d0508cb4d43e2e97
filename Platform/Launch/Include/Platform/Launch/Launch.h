#pragma once
// Starting programs that come from install media or from an install. They
// are never run: each start is appended to a machine-state file (program,
// arguments, verb) and answered as a start would be, so the installer's
// logic around them runs and tests can read what would have started.
//
//   if (!Platform::Launch::Start(path, arguments, "open")) ... cannot start

#include <string>
#include <string_view>
#include <vector>

namespace Platform::Launch {

struct LaunchRecord {
  std::string program;    // as the caller gave it (Windows form)
  std::string arguments;  // the whole argument text
  std::string verb;       // the shell verb ("open"), "" for a direct start
};

// Records the start. True when the program is an existing file (it would
// have started), false for a missing one; a missing file is recorded too.
bool Start(std::string_view program, std::string_view arguments, std::string_view verb);

// Every recorded start, oldest first; empty when none was recorded or the
// file cannot be read.
std::vector<LaunchRecord> ReadLaunches();

// The records of a store's text; lines that are not records are passed over.
std::vector<LaunchRecord> ParseLaunches(std::string_view text);

// The store's host path: "<machine-state root>/launches.txt".
std::string LogPath();

}  // namespace Platform::Launch
