// Install scripts read with the real operation classes of this library and
// taken through Validate, the disk space phase and the conflict check: the
// attribute setters (keywords, numbers, signature keys), the location
// folders and the conflict manager's confinement of every name. Nothing is
// written: the staged changes are never applied. Drive C: is a temporary
// folder of the fuzzer's own and no other drive is mapped.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Engine/Conditions.h"
#include "Engine/FileListParser.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Engine/OperationList.h"
#include "Engine/SymbolTable.h"
#include "Operations/ConflictManager.h"
#include "Operations/InstallOperations.h"
#include "Platform/Config.h"

namespace {

std::string& DataRoot() {
  static std::string root;
  return root;
}

void RemoveDataRoot() {
  std::error_code error;
  if (!DataRoot().empty()) std::filesystem::remove_all(DataRoot(), error);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char folder[] = "/tmp/corvane-operation-fuzz-XXXXXX";
  if (!mkdtemp(folder)) abort();
  DataRoot() = folder;
  std::atexit(&RemoveDataRoot);
  Platform::Config::SetDataRoot(folder);
  Platform::Config::SetDriveFolder('Z', "");
  RegisterInstallOperations();
  Conditions::Instance().Set("Win32", true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InstallerState& state = InstallerState::Instance();
  state.SetInstallLocation("C:\\Games\\Velmora\\");
  OperationList list;
  const InstallerStatus load = LoadInstallScriptFromMemory(data, size, list);
  if (!load.IsError()) {
    std::vector<InstallerStatus> recorded;
    if (list.Validate(recorded) && list.CalculateDiskSpaceAndInstallDuration(recorded)) list.ConflictCheck(recorded);
  }
  list.Clear();
  // The phases log every status; one input's lines are not the next one's.
  InstallLog::Instance().Clear();
  ConflictManager::Instance().Clear();
  state.ResetForPass();
  while (state.IsNonfatal()) state.EndNonfatal();
  InstallerEngine::Instance().SetStopRequested(false);
  return 0;
}
