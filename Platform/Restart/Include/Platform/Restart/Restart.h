#pragma once
// Restarting the machine, in place of the shutdown privilege and the
// system's restart. The privilege is this service's own fact, granted
// unless refused (tests refuse it). A restart request is recorded in the
// request log under the machine-state root and answered false (nothing
// restarted), unless the setting names a restart command: that program is
// then started directly, without a shell, and the answer is whether it
// started. By default the machine is never restarted.
//
//   if (Platform::Restart::EnableShutdownPrivilege()) Platform::Restart::RequestRestart();
//
// The setting, "<machine-state>/restart.txt":
//
//   corvane-restart 1
//   command "/usr/local/sbin/restart-now" "--soon"
//   end
//
// (the program, then its arguments, each quoted). The request log,
// "<machine-state>/restart-requests.log", one line per request:
// "restart requested", then " - not restarted", " - started <program>" or
// " - failed to start <program>".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Platform::Restart {

// ---- Shutdown privilege ----------------------------------------------------------

// Enables the privilege for the process; false when it is refused.
bool EnableShutdownPrivilege();
// Grants or refuses it (process-wide; granted at start).
void SetShutdownPrivilegeGranted(bool granted);
bool IsShutdownPrivilegeGranted();

// Refuses the privilege for its scope.
class ScopedShutdownPrivilegeRefused {
 public:
  ScopedShutdownPrivilegeRefused() : was_(IsShutdownPrivilegeGranted()) { SetShutdownPrivilegeGranted(false); }
  ~ScopedShutdownPrivilegeRefused() { SetShutdownPrivilegeGranted(was_); }
  ScopedShutdownPrivilegeRefused(const ScopedShutdownPrivilegeRefused&) = delete;
  ScopedShutdownPrivilegeRefused& operator=(const ScopedShutdownPrivilegeRefused&) = delete;

 private:
  bool was_;
};

// ---- Setting ------------------------------------------------------------------------

struct RestartSettings {
  std::string command;  // host path or Windows-form path; empty: none
  std::vector<std::string> arguments;
};

std::string SettingsPath();
std::string RequestLogPath();

std::string FormatSettings(const RestartSettings& settings);
// False for anything but the exact form above (no argument may hold a line
// break: the process launch takes one argument per line).
bool ParseSettings(std::string_view text, RestartSettings* settings);
// Writes the setting; an empty command removes it. False when it cannot.
bool SetRestartCommand(std::string_view command, const std::vector<std::string>& arguments = {});
// None when the file is missing or malformed.
std::optional<RestartSettings> GetRestartSettings();

// ---- Requests ------------------------------------------------------------------------

// Records the request and starts the restart command when the setting names
// one. True only when that command started.
bool RequestRestart();
// The request log's lines, oldest first.
std::vector<std::string> GetRestartRequests();

}  // namespace Platform::Restart
