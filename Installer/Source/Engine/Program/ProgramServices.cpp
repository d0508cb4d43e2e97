/*
 * Gives the installer a set of services that do nothing, and a way to put another implementation
 * in their place. GetProgramServices returns the registered object, or the built-in one while none
 * is registered. The built-in yes-or-no calls answer false and the patch calls return an error, so
 * callers take their ordinary refusal paths.
 */
#include "Engine/ProgramServices.h"

#include <atomic>

bool ProgramServices::ToggleWindowsDefender(bool) { return false; }
void ProgramServices::GrantUsersAccessToInstallFolders(InstallerStatus&, std::string_view) {}
uint32_t ProgramServices::LoadLoggingFlags() { return 0; }
void ProgramServices::NotifyAssociationsChanged() {}
bool ProgramServices::ConnectToFirewall() { return false; }
bool ProgramServices::EnableFirewallProgram(std::string_view, std::string_view) { return false; }
void ProgramServices::ReleaseFirewall() {}
InstallerStatus ProgramServices::GeneratePatchScript(uint32_t) { return InstallerStatus::Error(kPatchingUnavailable); }
std::string ProgramServices::GetPatchUserPath() { return std::string(); }
InstallerStatus ProgramServices::StartInPlacePatcher() { return InstallerStatus::Error(kPatchingUnavailable); }
bool ProgramServices::OpenInstallerDataDownload(std::string_view, std::string_view, std::string_view,
                                                std::string_view) {
  return false;
}
void ProgramServices::PauseInstallerDataDownload() {}
void ProgramServices::ResumeInstallerDataDownload() {}
void ProgramServices::PrepareInstallReport(std::string_view, std::string_view, std::string_view) {}
void ProgramServices::ReportInstallStage(int32_t, int32_t, int32_t) {}
void ProgramServices::ReportInstallMessage(std::string_view) {}

namespace {

ProgramServices& BuiltIn() {
  static ProgramServices* services = new ProgramServices;
  return *services;
}

std::atomic<ProgramServices*>& Registered() {
  static std::atomic<ProgramServices*> services{nullptr};
  return services;
}

}  // namespace

// Only the pointer is stored: the object stays the caller's and must outlive its use through
// GetProgramServices. Registering null brings the built-in services back.
void RegisterProgramServices(ProgramServices* services) { Registered().store(services); }

ProgramServices& GetProgramServices() {
  // Loaded once into a local, so the null test and the dereference see the same pointer even if
  // another thread registers in between.
  ProgramServices* services = Registered().load();
  return services ? *services : BuiltIn();
}
