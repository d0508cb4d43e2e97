/*
 * Answers questions about the machine through one process-wide object. The defaults here are
 * mostly fixed, negative answers, while memory size and CPU frequency come from the real hardware.
 * A caller gets the registered object if there is one, else a shared built-in.
 */
#include "Engine/SystemServices.h"

#include <atomic>

#include "Corvane/Sys/SystemInfo.h"
#include "Corvane/Sys/Time.h"

namespace {

std::atomic<SystemServices*> g_registered{nullptr};

SystemServices& BuiltIn() {
  // Allocated once and never deleted, so the reference stays valid during static destruction.
  static SystemServices* services = new SystemServices();
  return *services;
}

}  // namespace

bool SystemServices::IsUserAdmin() { return false; }
bool SystemServices::IsWindowsVistaOrLater() { return false; }
std::string SystemServices::GetProgramFilesFolder() { return "C:\\Program Files\\"; }

bool SystemServices::FindDiscDrive(std::string_view, std::string_view, std::string* drive) {
  if (drive) drive->clear();
  return false;
}

bool SystemServices::IsOnRemovableMedia(std::string_view) { return false; }

bool SystemServices::LoadSettingsString(std::string_view, std::string_view, uint32_t, std::string* text) {
  if (text) text->clear();
  return false;
}

uint64_t SystemServices::GetPhysicalMemory() { return Corvane::Hardware::GetPhysicalMemory(); }
uint64_t SystemServices::GetCpuFrequency() { return Corvane::Hardware::GetCpuFrequency(); }

// Null brings the built-in back; the previous object is not deleted.
void RegisterSystemServices(SystemServices* services) { g_registered.store(services); }

SystemServices& GetSystemServices() {
  SystemServices* services = g_registered.load();
  return services ? *services : BuiltIn();
}
