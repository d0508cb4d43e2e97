#pragma once
// Registration with Windows services: `register_games_explorer` adds the
// game to Games Explorer (Vista and later) and clears its old tasks;
// `play_task` and `support_task` make the task shortcuts Games Explorer
// shows; `windows_firewall_add_app` lets a program of the game through the
// firewall. None of them fails the install once it runs: failures leave at
// most a line in the install log. Each leaves its record in the uninstall
// data.

#include <expat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Engine/FileOperation.h"

class RegisterInGamesExplorer : public FileOperation {
 public:
  static InstallerStatus Create(FileOperation*& out, const XML_Char** attributes);

  InstallerStatus Validate() override;
  InstallerStatus Execute() override { return InstallerStatus::Success(); }
  InstallerStatus Postflight() override;

  // Removes root\{identifier} under both games-tasks roots, so the task
  // operations after it start from empty folders. The folder name comes from
  // the parsed identifier; one that is not a GUID removes nothing.
  static void ClearTasks(std::string_view identifier);

 private:
  std::string executable_;
};

class GamesExplorerTask : public FileOperation {
 public:
  GamesExplorerTask();

  InstallerStatus Validate() override;
  InstallerStatus Execute() override { return InstallerStatus::Success(); }
  InstallerStatus Postflight() override;
  virtual InstallerStatus CreateTask() = 0;

  // The first index from 0 for which neither root holds
  // {identifier}\kind\index.
  uint32_t NextTaskIndex(std::string_view kind) const;

 protected:
  // Builds and creates the task folder and writes the shortcut in it;
  // false when a step failed.
  bool CreateTaskIn(std::string_view kind, std::string_view target, const std::string* workingFolder,
                    const std::string* arguments) const;
  // The name and file attributes: expanded through the script's symbols,
  // else (nothing replaced) the product data, else (empty) the page texts.
  static std::string ExpandTaskText(const char* value);

  std::string name_;
  std::string file_;
  bool allUsers_ = true;
  std::string identifier_;
};

class GamesExplorerPlayTask : public GamesExplorerTask {
 public:
  static InstallerStatus Create(FileOperation*& out, const XML_Char** attributes);
  InstallerStatus CreateTask() override;

 private:
  std::string args_;
  std::string workingDir_;
};

class GamesExplorerSupportTask : public GamesExplorerTask {
 public:
  static InstallerStatus Create(FileOperation*& out, const XML_Char** attributes);
  InstallerStatus CreateTask() override;
};

class WindowsFirewallAddApp : public FileOperation {
 public:
  static InstallerStatus Create(FileOperation*& out, const XML_Char** attributes);

  InstallerStatus Validate() override;
  InstallerStatus Preflight() override;
  InstallerStatus Execute() override { return InstallerStatus::Success(); }
  InstallerStatus Postflight() override;

 private:
  std::string ProgramPath() const;

  std::string displayName_;
  std::string executable_;
};

// The games-tasks root of all users or of the current user, without a
// trailing backslash; none before Vista.
std::optional<std::string> GetGameTasksFolder(bool allUsers);
// "%s\%s\%s\%d\": root, the identifier in braces and upper case, kind, index.
std::string BuildGameTaskFolder(std::string_view root, std::string_view identifier, std::string_view kind,
                                uint32_t index);
// Writes a task shortcut; arguments and working folder only when given.
bool CreateTaskShortcut(std::string_view target, std::string_view shortcut, const std::string* workingFolder,
                        const std::string* arguments);
// Adds the program under the name to the firewall's authorised
// applications, enabled. An HRESULT: E_INVALIDARG for a missing text,
// E_FAIL when the firewall cannot be reached.
int32_t AddFirewallApplication(std::string_view programPath, std::string_view name);
