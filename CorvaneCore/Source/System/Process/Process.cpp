#include "Corvane/Sys/Process.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include "Corvane/Sys/Mutex.h"
#include "Corvane/Sys/Thread.h"
#include "File/HostPath.h"

extern char** environ;

namespace Corvane::Process {
namespace {

struct WatchRecord {
  pid_t pid;
  ExitCallback callback;
  void* argument;
};

// Never destroyed: the watcher thread may still look at it during exit.
struct Watches {
  Mutex lock;
  std::vector<WatchRecord> records;
  bool watcherRunning = false;
};

Watches& GetWatches() {
  static Watches* watches = new Watches();
  return *watches;
}

// Looks at every started program four times a second, reaps those that have
// ended and runs their callbacks; ends when nothing is left to watch.
uint32_t WatcherLoop(void*) {
  Watches& w = GetWatches();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    std::vector<WatchRecord> ended;
    {
      ScopedLock guard(w.lock);
      for (auto it = w.records.begin(); it != w.records.end();) {
        int status = 0;
        const pid_t r = waitpid(it->pid, &status, WNOHANG);
        if (r == it->pid || (r < 0 && errno == ECHILD)) {
          ended.push_back(*it);
          it = w.records.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const WatchRecord& rec : ended)
      if (rec.callback) rec.callback(rec.argument);
    ScopedLock guard(w.lock);
    if (w.records.empty()) {
      w.watcherRunning = false;
      return 0;
    }
  }
}

std::string HostPathOf(const char* path) {
  const std::string p = path;
  const bool windowsForm =
      p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
  if (windowsForm) {
    char host[HostPath::kHostPathSize];
    return HostPath::ToHost(path, host, sizeof host) ? std::string(host) : std::string();
  }
  return p;
}

}  // namespace

std::vector<std::string> SplitArguments(const char* arguments) {
  std::vector<std::string> result;
  if (!arguments) return result;
  std::string current;
  for (const char* p = arguments; *p; ++p) {
    if (*p == '\n') {
      if (!current.empty()) result.push_back(current);
      current.clear();
    } else {
      current += *p;
    }
  }
  if (!current.empty()) result.push_back(current);
  return result;
}

std::string QuoteArgument(const std::string& argument, bool alwaysQuote) {
  const bool quote = alwaysQuote || argument.empty() || argument.find_first_of(" \t") != std::string::npos;
  std::string out;
  if (quote) out += '"';
  size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are doubled, and the quote escaped.
      out.append(2 * backslashes + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Before the closing quote, trailing backslashes are doubled too.
  out.append(quote ? 2 * backslashes : backslashes, '\\');
  if (quote) out += '"';
  return out;
}

std::string BuildCommandLine(const char* path, const char* arguments) {
  std::string line = QuoteArgument(path ? path : "", true);
  for (const std::string& a : SplitArguments(arguments)) {
    line += ' ';
    line += QuoteArgument(a);
  }
  return line;
}

bool Launch(const char* path, const char* arguments, ExitCallback callback, void* argument) {
  if (!path || !*path) return false;
  const std::string host = HostPathOf(path);
  if (host.empty()) return false;
  std::vector<std::string> args = SplitArguments(arguments);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(host.c_str()));
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // No inherited descriptors beyond the standard three, default signal
  // handling and an empty signal mask in the child.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  Watches& w = GetWatches();
  ScopedLock guard(w.lock);  // the watcher must not reap before the record exists
  pid_t pid = 0;
  const int r = posix_spawn(&pid, host.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (r != 0) return false;

  // Every child is watched so it is reaped; only watched ones call back.
  w.records.push_back(WatchRecord{pid, callback, argument});
  if (!w.watcherRunning) {
    // Without a watcher thread, reaping waits for the next launch.
    w.watcherRunning = Thread::CreateDetached(&WatcherLoop, nullptr, "Process Exit Watcher");
  }
  return true;
}

bool LaunchPath(const char* path, ExitCallback callback, void* argument) {
  return Launch(path, nullptr, callback, argument);
}

size_t WatchedCount() {
  Watches& w = GetWatches();
  ScopedLock guard(w.lock);
  return w.records.size();
}

}  // namespace Corvane::Process
