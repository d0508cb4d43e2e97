/*
 * Ends the run after the last pass: it undoes the start-up toggle if one was recorded, starts the
 * program chosen for shutdown, and removes the temporary folder. The launch comes before the
 * folder is removed, and a failed launch is shown to the user without stopping the clean-up.
 */
#include <string>
#include <vector>

#include "Corvane/Sys/ErrorContext.h"
#include "Corvane/Sys/File.h"
#include "Engine/CommandLine.h"
#include "Engine/InstallMedia.h"
#include "Engine/LocalizedText.h"
#include "Engine/Program.h"
#include "Engine/ProgramServices.h"
#include "Engine/StartupValues.h"
#include "Engine/UiServices.h"
#include "Platform/Launch/Launch.h"

void RunShutdown() {
  StartupValues& values = StartupValues::Instance();
  ProgramServices& services = GetProgramServices();
  // The flag holds what ToggleWindowsDefender(false) returned during start-up. The built-in
  // services return false there, so with them this call is skipped.
  if (values.GetDefenderFlag()) services.ToggleWindowsDefender(true);
  Corvane::ErrorContext::SetRecordingEnabled(false);

  const std::string program = values.GetLaunchOnShutdown();
  if (!program.empty()) {
    const bool firewall = services.ConnectToFirewall();
    if (firewall) services.EnableFirewallProgram(program, "Corvane Launcher");
    // Programs of the install never run here: the recorder stands in.
    if (!Platform::Launch::Start(program, GetPassthroughParams(), ""))
      GetUiServices().ShowStatus(LocalizedError("{CouldntOpenFile%s}", program), LocalizedText("{UnableToLoadData}"),
                                 LocalizedText("{OK}"), "", 1);
    if (firewall) services.ReleaseFirewall();
  }

  // Only a folder this run made is removed; links inside are removed, never
  // followed.
  TempDataFolder& temp = TempDataFolder::Instance();
  if (temp.IsCreated()) {
    // Copied before the removal and the Reset, so the path stays valid through both.
    const std::string folder = temp.Get();
    Corvane::File::RemoveDirectoryTree(folder.c_str(), true);
    temp.Reset();
  }
}
