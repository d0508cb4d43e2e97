#include "Operations/EngineServices.h"

#include "Engine/SystemServices.h"
#include "Operations/SettingsRegistry.h"
#include "Operations/WindowsUtilities.h"

namespace {

class OperationsSystemServices : public SystemServices {
 public:
  bool IsUserAdmin() override { return ::IsUserAdmin(); }
  bool IsWindowsVistaOrLater() override { return ::IsWindowsVistaOrLater(); }
  std::string GetProgramFilesFolder() override { return ::GetProgramFilesFolder(); }
  bool FindDiscDrive(std::string_view volumeLabel, std::string_view checkFile, std::string* drive) override {
    return ::FindDiscDrive(volumeLabel, checkFile, drive);
  }
  bool IsOnRemovableMedia(std::string_view path) override { return ::IsOnRemovableMedia(path); }
  bool LoadSettingsString(std::string_view key, std::string_view value, uint32_t flags, std::string* text) override {
    // A REG_SZ of the registry's 8192-byte read is at most 4096 units, each
    // at most three UTF-8 bytes: the whole text always fits.
    char buffer[3 * 4096 + 1] = {};
    if (!SettingsRegistry::LoadString(key, value, flags, buffer, sizeof buffer)) return false;
    *text = buffer;
    return true;
  }
};

}  // namespace

void RegisterEngineSystemServices() {
  static OperationsSystemServices services;
  RegisterSystemServices(&services);
}
