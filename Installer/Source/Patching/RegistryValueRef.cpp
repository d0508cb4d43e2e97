/*
 * Reads one string setting from the user or machine store, as the hive selector says; another
 * selector, a null output or a failed lookup returns false without writing the output.
 */
#include "Operations/SettingsRegistry.h"
#include "Patching/ComponentVersion.h"

bool RegistryValueRef::Read(std::string* out) const {
  if (!out) return false;
  uint32_t flags = 0;
  if (hive == kCurrentUserOnly) {
    flags = SettingsRegistry::kUserOnly;
  } else if (hive == kLocalMachineOnly) {
    flags = SettingsRegistry::kMachineWide;
  } else {
    return false;
  }
  char buffer[261] = {};
  if (!SettingsRegistry::LoadString(key, valueName, flags, buffer, sizeof buffer)) return false;
  *out = buffer;
  return true;
}
