#pragma once
// What the program's start-up, install run and shutdown ask of the layers
// above the engine: the Windows utilities and the shell (operations), the
// firewall store, patch planning and the peer-to-peer downloader. The
// program registers its implementation before the first pass; tests
// register recording ones. With none registered every call takes its
// failure path: no Defender call to undo, no logging flags, no firewall
// (nothing added), patching unavailable, no downloader (no installer-data
// download and no install reports).

#include <cstdint>
#include <string>
#include <string_view>

#include "Engine/InstallerStatus.h"

class ProgramServices {
 public:
  virtual ~ProgramServices() = default;

  // --- Windows utilities and the shell ------------------------------------------
  // restore false: asks for the status and answers whether shutdown must
  // restore; restore true: switches Windows Defender back on when it is off.
  virtual bool ToggleWindowsDefender(bool restore);
  virtual void GrantUsersAccessToInstallFolders(InstallerStatus& status, std::string_view installLocation);
  // The number "Logging" under "Corvane Downloader" of the current user's
  // settings, 0 when absent.
  virtual uint32_t LoadLoggingFlags();
  // Tells the shell that file associations changed.
  virtual void NotifyAssociationsChanged();

  // --- Firewall -----------------------------------------------------------------------
  // True when the authorised-applications list is reachable.
  virtual bool ConnectToFirewall();
  // Adds the program under the name, enabled; true when it was added.
  virtual bool EnableFirewallProgram(std::string_view program, std::string_view name);
  virtual void ReleaseFirewall();

  // --- Patch planning ----------------------------------------------------------------
  // Writes the install script for the patch in the data archive (the
  // generator); CANCEL ends the pass silently.
  virtual InstallerStatus GeneratePatchScript(uint32_t dataArchive);
  // The user folder of the installed product found by an earlier pass.
  virtual std::string GetPatchUserPath();
  // Starts the in-place patch worker of `optout`.
  virtual InstallerStatus StartInPlacePatcher();

  // --- Peer-to-peer downloader -----------------------------------------------------
  // Opens the installer-data download of the metainfo file in the folder
  // with its identity and options; false when the downloader cannot.
  virtual bool OpenInstallerDataDownload(std::string_view metainfoPath, std::string_view folder,
                                         std::string_view versionText, std::string_view localeCode);
  virtual void PauseInstallerDataDownload();
  virtual void ResumeInstallerDataDownload();
  // The install report to the tracker (only while streaming runs).
  virtual void PrepareInstallReport(std::string_view application, std::string_view localeCode,
                                    std::string_view versionText);
  virtual void ReportInstallStage(int32_t stage, int32_t status, int32_t error);
  virtual void ReportInstallMessage(std::string_view text);
};

// The text of the start-up failure when a patch is found and no patch
// planning is registered.
inline constexpr const char* kPatchingUnavailable =
    "This installer cannot apply patches: patching is unavailable. (RunStartUp)";

// Null restores the built-in answers. The object must outlive its use.
void RegisterProgramServices(ProgramServices* services);
ProgramServices& GetProgramServices();
