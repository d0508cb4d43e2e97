/*
 * Fills the engine's operation factories, tying the class name the script parser asks for to the
 * static Create function of an operation class. The calls hand over function addresses and build
 * no operation; an object comes into being when its Create runs. The name string is the link
 * between parser and class, so a class can be renamed in C++ as long as its string stays the same.
 */
#include "Operations/InstallOperations.h"

#include "Archives/ArchiveOperations.h"
#include "Archives/DiscOperations.h"
#include "DirectX/InstallDirectX.h"
#include "Engine/FileOperation.h"
#include "Files/DeleteFile.h"
#include "Files/ExistenceOperations.h"
#include "GamesExplorer/GamesExplorerOperations.h"
#include "Messages/MessageOperations.h"
#include "Messages/ShutdownOperations.h"
#include "Registry/AddRemovePrograms.h"
#include "Registry/FileAssociation.h"
#include "Registry/RegistryOperations.h"
#include "Repack/RepackOperations.h"
#include "Scope/BlockOperations.h"
#include "Scope/PathOperations.h"
#include "Shell/CreateShortcut.h"
#include "Uninstall/UninstallData.h"

// A new operation needs its header included above and one line here. The compiler checks the
// Create function but not the string, so a misspelt name shows only once the parser asks for the
// right one. No name occurs twice in the list, so the order of the lines carries no meaning.
void RegisterInstallOperations() {
  // Held by reference so that the entries land in the shared instance, not in a copy that ends
  // with this function.
  OperationFactories& factories = OperationFactories::Instance();
  // Scope: paths, passes and blocks.
  factories.Register("OpenSourcePath", &OpenSourcePath::Create);
  factories.Register("CloseSourcePath", &CloseSourcePath::Create);
  factories.Register("OpenTargetPath", &OpenTargetPath::Create);
  factories.Register("CloseTargetPath", &CloseTargetPath::Create);
  factories.Register("OpenBasePath", &OpenBasePath::Create);
  factories.Register("CloseBasePath", &CloseBasePath::Create);
  // Unlike the path pairs above and the nonfatal pair below, OpenPass has no closing partner in
  // this list.
  factories.Register("OpenPass", &OpenPass::Create);
  factories.Register("BeginNonfatal", &BeginNonfatal::Create);
  factories.Register("EndNonfatal", &EndNonfatal::Create);
  factories.Register("BeginInstall", &BeginInstall::Create);
  factories.Register("FinishInstall", &FinishInstall::Create);
  // Discs and archives.
  factories.Register("RequestCD", &RequestCD::Create);
  factories.Register("CloseCD", &CloseCD::Create);
  factories.Register("OpenArchive", &OpenArchive::Create);
  factories.Register("CloseArchive", &CloseArchive::Create);
  // The repack pipeline.
  factories.Register("OpenRepackTarget", &OpenRepackTarget::Create);
  factories.Register("CloseRepackTarget", &CloseRepackTarget::Create);
  factories.Register("Repack", &Repack::Create);
  // Files and folders.
  factories.Register("DeleteFile", &DeleteFile::Create);
  factories.Register("MustExist", &MustExist::Create);
  factories.Register("CreateFolder", &CreateFolder::Create);
  // Messages and the end of the install.
  factories.Register("Flunk", &Flunk::Create);
  factories.Register("Warn", &Warn::Create);
  // The key includes the namespace: asking for "Log" alone would not match this entry. The other
  // names are unqualified because their classes are global.
  factories.Register("Installer::Log", &Installer::Log::Create);
  factories.Register("ProgressMessage", &ProgressMessage::Create);
  factories.Register("LaunchOnShutdown", &LaunchOnShutdown::Create);
  factories.Register("PadInstallSize", &PadInstallSize::Create);
  // The uninstall data.
  factories.Register("CreateUninstallData", &CreateUninstallData::Create);
  factories.Register("UpdateUninstallData", &UpdateUninstallData::Create);
  // Shortcuts, registry values, Add/Remove Programs and file associations.
  factories.Register("CreateShortcut", &CreateShortcut::Create);
  factories.Register("CreateRegistryKey", &CreateRegistryKey::Create);
  factories.Register("RemoveRegistryKey", &RemoveRegistryKey::Create);
  factories.Register("CreateAddRemoveProgramsEntry", &CreateAddRemoveProgramsEntry::Create);
  factories.Register("UpdateAddRemoveProgramsVersion", &UpdateAddRemoveProgramsVersion::Create);
  factories.Register("RegisterFileAssociation", &RegisterFileAssociation::Create);
  // Games Explorer, the firewall and DirectX.
  factories.Register("RegisterInGamesExplorer", &RegisterInGamesExplorer::Create);
  factories.Register("GamesExplorerPlayTask", &GamesExplorerPlayTask::Create);
  factories.Register("GamesExplorerSupportTask", &GamesExplorerSupportTask::Create);
  factories.Register("WindowsFirewallAddApp", &WindowsFirewallAddApp::Create);
  factories.Register("InstallDirectX", &InstallDirectX::Create);
}
