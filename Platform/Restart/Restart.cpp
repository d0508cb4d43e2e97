/*
 * Keeps the restart setting and the request log as text files under the machine-state root, and
 * the shutdown privilege as a flag in memory. A request reads the setting afresh, launches its
 * command if there is one, and then logs the outcome. Saving passes the formatted text through the
 * same parser that reads it later, so a setting that could not be read back is not written.
 * Changing the setting and adding to the log each take an exclusive lock on their own path.
 */
#include "Platform/Restart/Restart.h"

#include <atomic>
#include <cstdio>

#include "Corvane/Sys/Process.h"
#include "Platform/Config.h"
#include "Platform/StateFiles/StateFiles.h"

namespace Platform::Restart {
namespace {

// Size limits for reading the two files. Any read result but Ok is treated as no setting, or as an
// empty log.
constexpr size_t kMaxSettings = 64 * 1024;
constexpr size_t kMaxLog = 16u << 20;

// One flag for the whole process, atomic so that threads can read and change it without a lock.
std::atomic<bool> g_granted{true};

bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// The folder is made before the lock is taken, and the lock is held until the line and its line
// break are written.
void Record(const std::string& line) {
  StateFiles::EnsureFolder(Config::MachineStateRoot());
  StateFiles::ExclusiveLock lock(RequestLogPath());
  StateFiles::Append(RequestLogPath(), line + "\n");
}

}  // namespace

bool EnableShutdownPrivilege() { return g_granted.load(); }
void SetShutdownPrivilegeGranted(bool granted) { g_granted.store(granted); }
bool IsShutdownPrivilegeGranted() { return g_granted.load(); }

std::string SettingsPath() { return Config::MachineStateRoot() + "/restart.txt"; }
std::string RequestLogPath() { return Config::MachineStateRoot() + "/restart-requests.log"; }

std::string FormatSettings(const RestartSettings& settings) {
  std::string out = "corvane-restart 1\ncommand " + StateFiles::Quote(settings.command);
  for (const std::string& argument : settings.arguments) out += " " + StateFiles::Quote(argument);
  out += "\nend\n";
  return out;
}

// The line number decides what is expected: header, command, then "end". Values gather in a local
// and move out only once the whole text has passed, so a refused text leaves the caller's settings
// alone. A null result pointer just checks the text.
bool ParseSettings(std::string_view text, RestartSettings* settings) {
  RestartSettings s;
  int line = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t eol = text.find('\n', pos);
    // Every line needs its line break, the last one included, so a text cut off inside "end" or
    // right after it is refused.
    if (eol == std::string_view::npos) return false;
    StateFiles::LineTokens tokens(text.substr(pos, eol - pos));
    pos = eol + 1;
    std::string_view word;
    if (!tokens.Word(&word)) return false;
    if (line == 0) {
      uint32_t version = 0;
      if (word != "corvane-restart" || !tokens.Number(&version) || version != 1 || !tokens.AtEnd()) return false;
    } else if (line == 1) {
      if (word != "command" || !tokens.Quoted(&s.command) || s.command.empty() || HasLineBreak(s.command)) {
        return false;
      }
      while (!tokens.AtEnd()) {
        std::string argument;
        // Checked after unquoting, so it sees the argument as the launch would get it. A line
        // break there would split one argument into two.
        if (!tokens.Quoted(&argument) || argument.empty() || HasLineBreak(argument)) return false;
        s.arguments.push_back(std::move(argument));
      }
    } else if (line == 2) {
      if (word != "end" || !tokens.AtEnd()) return false;
    } else {
      return false;
    }
    ++line;
  }
  // Refuses an empty text and one that stops after a complete line, before "end".
  if (line != 3) return false;
  if (settings) *settings = std::move(s);
  return true;
}

bool SetRestartCommand(std::string_view command, const std::vector<std::string>& arguments) {
  StateFiles::EnsureFolder(Config::MachineStateRoot());
  StateFiles::ExclusiveLock lock(SettingsPath());
  // Removing returns true also when there was no setting.
  if (command.empty()) {
    std::remove(SettingsPath().c_str());
    return true;
  }
  RestartSettings settings{std::string(command), arguments};
  const std::string text = FormatSettings(settings);
  // On refusal the earlier setting stays in place, since nothing has been written yet.
  if (!ParseSettings(text, nullptr)) return false;  // an empty argument or a line break
  return StateFiles::ReplaceWhole(SettingsPath(), text);
}

std::optional<RestartSettings> GetRestartSettings() {
  std::string text;
  if (StateFiles::ReadWhole(SettingsPath(), &text, kMaxSettings) != StateFiles::ReadResult::Ok) return std::nullopt;
  RestartSettings settings;
  if (!ParseSettings(text, &settings)) return std::nullopt;
  return settings;
}

bool RequestRestart() {
  const std::optional<RestartSettings> settings = GetRestartSettings();
  if (!settings) {
    Record("restart requested - not restarted");
    return false;
  }
  std::string arguments;
  // Ends each argument with a line break: "--now" and "two words" become "--now\ntwo words\n", so
  // spaces need no quoting.
  for (const std::string& argument : settings->arguments) arguments += argument + "\n";
  // Launched before the record is written, because the line tells whether the start worked. True
  // means started, not finished.
  const bool started = Corvane::Process::Launch(settings->command.c_str(), arguments.c_str(), nullptr, nullptr);
  Record(std::string("restart requested - ") + (started ? "started " : "failed to start ") + settings->command);
  return started;
}

// A missing log gives an empty list. A last line without a line break is still returned, while a
// closing line break adds no empty entry.
std::vector<std::string> GetRestartRequests() {
  std::string text;
  std::vector<std::string> lines;
  if (StateFiles::ReadWhole(RequestLogPath(), &text, kMaxLog) != StateFiles::ReadResult::Ok) return lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    lines.emplace_back(text.substr(pos, eol - pos));
    pos = eol + 1;
  }
  return lines;
}

}  // namespace Platform::Restart
