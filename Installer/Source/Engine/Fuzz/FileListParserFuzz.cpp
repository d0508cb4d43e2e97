// Install scripts parsed into operations: every element of the vocabulary,
// conditions, datasets and the synthesized deprecated elements, with a
// stand-in operation class behind every class name.

#include <cstddef>
#include <cstdint>

#include "Engine/Conditions.h"
#include "Engine/FileListParser.h"
#include "Engine/FileOperation.h"
#include "Engine/InstallerState.h"
#include "Engine/OperationList.h"

namespace {

class StandIn : public FileOperation {
 public:
  InstallerStatus Validate() override { return InstallerStatus::Success(); }
  InstallerStatus Execute() override { return InstallerStatus::Success(); }
};

InstallerStatus Create(FileOperation*& out, const XML_Char** attributes) {
  // Touch every attribute as a factory would.
  size_t bytes = 0;
  for (size_t i = 0; attributes && attributes[i]; i += 2) bytes += std::char_traits<char>::length(attributes[i + 1]);
  out = new StandIn;
  out->SetDiskBytes(static_cast<uint32_t>(bytes));
  return InstallerStatus::Success();
}

InstallerStatus Refuse(FileOperation*& out, const XML_Char** attributes) {
  if (attributes && attributes[0]) return RefuseAttributes(attributes, "BeginInstall");
  return Create(out, attributes);
}

const char* const kClasses[] = {
    "FinishInstall",
    "OpenSourcePath",
    "CloseSourcePath",
    "OpenTargetPath",
    "CloseTargetPath",
    "OpenBasePath",
    "CloseBasePath",
    "BeginNonfatal",
    "EndNonfatal",
    "RequestCD",
    "CloseCD",
    "OpenArchive",
    "CloseArchive",
    "OpenRepackTarget",
    "CloseRepackTarget",
    "Repack",
    "DeleteFile",
    "CreateUninstallData",
    "UpdateUninstallData",
    "CreateShortcut",
    "CreateRegistryKey",
    "RemoveRegistryKey",
    "InstallDirectX",
    "CreateAddRemoveProgramsEntry",
    "UpdateAddRemoveProgramsVersion",
    "MustExist",
    "CreateFolder",
    "Flunk",
    "Warn",
    "Installer::Log",
    "ProgressMessage",
    "LaunchOnShutdown",
    "PadInstallSize",
    "RegisterInGamesExplorer",
    "GamesExplorerPlayTask",
    "GamesExplorerSupportTask",
    "WindowsFirewallAddApp",
    // RegisterFileAssociation left out: a class nobody registered.
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (const char* name : kClasses) OperationFactories::Instance().Register(name, &Create);
  OperationFactories::Instance().Register("BeginInstall", &Refuse);
  OperationFactories::Instance().Register("OpenPass", &Refuse);
  Conditions::Instance().Set("Win32", true);
  Conditions::Instance().Set("IsAdmin", true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  OperationList operations;
  LoadInstallScriptFromMemory(data, size, operations);
  InstallerState::Instance().PopReusedArchives();
  InstallerState::Instance().ResetArchives();
  return 0;
}
