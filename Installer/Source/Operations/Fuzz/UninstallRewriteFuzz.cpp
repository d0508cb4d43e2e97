// The uninstall file an earlier install left is read back to be rewritten:
// any input must be refused or rewritten into a file that parses again.
// Drive C: is a temporary folder of the fuzzer's own.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "Corvane/Sys/File.h"
#include "Engine/InstallerFile.h"
#include "Engine/SymbolTable.h"
#include "Platform/Config.h"
#include "Uninstall/UninstallData.h"

namespace {

std::string& DataRoot() {
  static std::string root;
  return root;
}

void RemoveDataRoot() {
  std::error_code error;
  if (!DataRoot().empty()) std::filesystem::remove_all(DataRoot(), error);
}

constexpr const char* kOutput = "C:\\Uninstall.xml";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char folder[] = "/tmp/corvane-uninstall-fuzz-XXXXXX";
  if (!mkdtemp(folder)) abort();
  DataRoot() = folder;
  std::atexit(&RemoveDataRoot);
  Platform::Config::SetDataRoot(folder);
  Platform::Config::SetDriveFolder('Z', "");
  InstallerProductData::Instance().SetLoaded("ProductName", "Velmora \"II\" & <co>\x01");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  UninstallXMLUpdater first;
  InstallerStatus status = first.LoadXMLFromMemory(data, size);
  if (status.IsError()) return 0;
  Corvane::File::Delete(kOutput);
  InstallerFile created;
  if (created.Create(kOutput).IsError()) abort();
  created.Close();
  status.Merge(first.OpenForAppend(kOutput));
  first.Close(status);
  if (status.IsError()) abort();
  UninstallXMLUpdater second;
  if (second.LoadXMLFromFile(kOutput).IsError()) abort();
  return 0;
}
