// Fuzz target: the commands of a patch command file, version conditions
// included, over arbitrary text (against an install folder that holds
// nothing, so conditions read no file).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Engine/InstallerState.h"
#include "Patching/PatchCommand.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PatchValues::Instance().Reset();
  InstallerState::Instance().SetBundleState(0);
  PatchSettings settings;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)RunPatchCommands(text, "C:\\Fuzz Install That Does Not Exist\\", settings);
  (void)ParseLauncherPath(text, &settings.launcher);
  (void)SetLanguage(text);
  return 0;
}
