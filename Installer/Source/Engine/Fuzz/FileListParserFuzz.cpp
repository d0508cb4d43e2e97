// Install scripts parsed into operations: every element of the vocabulary,
// conditions, datasets and the synthesized deprecated elements, with the
// tests' recording operation class behind every class name.

#include <cstddef>
#include <cstdint>

#include "Engine/Conditions.h"
#include "Engine/FileListParser.h"
#include "Engine/InstallerState.h"
#include "Engine/OperationList.h"
#include "Script/Tests/RecordingOperations.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  RegisterRecordingFactories();
  // One class nobody registered, as a build without that operation has.
  OperationFactories::Instance().Register("RegisterFileAssociation", nullptr);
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
