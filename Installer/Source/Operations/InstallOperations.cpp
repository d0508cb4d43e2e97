#include "Operations/InstallOperations.h"

#include "Archives/ArchiveOperations.h"
#include "Archives/DiscOperations.h"
#include "Engine/FileOperation.h"
#include "Files/DeleteFile.h"
#include "Files/ExistenceOperations.h"
#include "Messages/MessageOperations.h"
#include "Messages/ShutdownOperations.h"
#include "Repack/RepackOperations.h"
#include "Scope/BlockOperations.h"
#include "Scope/PathOperations.h"

void RegisterInstallOperations() {
  OperationFactories& factories = OperationFactories::Instance();
  // Scope: paths, passes and blocks.
  factories.Register("OpenSourcePath", &OpenSourcePath::Create);
  factories.Register("CloseSourcePath", &CloseSourcePath::Create);
  factories.Register("OpenTargetPath", &OpenTargetPath::Create);
  factories.Register("CloseTargetPath", &CloseTargetPath::Create);
  factories.Register("OpenBasePath", &OpenBasePath::Create);
  factories.Register("CloseBasePath", &CloseBasePath::Create);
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
  factories.Register("Installer::Log", &Installer::Log::Create);
  factories.Register("ProgressMessage", &ProgressMessage::Create);
  factories.Register("LaunchOnShutdown", &LaunchOnShutdown::Create);
  factories.Register("PadInstallSize", &PadInstallSize::Create);
}
