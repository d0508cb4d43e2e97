#pragma once
// Starting other programs directly (no shell) with an argument list, and
// telling the caller when a started program has ended. Every started child
// is reaped, watched or not.

#include <cstddef>
#include <string>
#include <vector>

namespace Corvane::Process {

using ExitCallback = void (*)(void* argument);

// Starts path (Windows form through the drive map, or a host path) with the
// arguments text, one argument per line (empty lines are skipped). With a
// callback, the callback runs once with argument after the program has
// ended, on the process's watcher thread. False when the program cannot be
// started.
bool Launch(const char* path, const char* arguments, ExitCallback callback, void* argument);
bool LaunchPath(const char* path, ExitCallback callback, void* argument);

// The arguments of an arguments text, in order.
std::vector<std::string> SplitArguments(const char* arguments);
// The Windows command line for path and arguments: the path in quotes, then
// each argument, quoted when it holds a space or a tab (or is empty), with
// embedded quotes and the backslashes before them escaped so that a Windows
// parser gets back exactly the arguments given.
std::string BuildCommandLine(const char* path, const char* arguments);
std::string QuoteArgument(const std::string& argument, bool alwaysQuote = false);

// Started programs not yet reaped (watched or not).
size_t WatchedCount();

}  // namespace Corvane::Process
