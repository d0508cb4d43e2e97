/*
 * Keeps the values settled at startup, such as folders, the bootstrap program and mode flags, in
 * one process-wide object. Each access takes the same lock and getters return copies, so threads
 * can read while another one writes. The free functions at the end forward to that object. Two
 * values have rules of their own: the program folder falls back to the module's directory, and the
 * launch path is refused in hidden mode.
 */
#include "Engine/StartupValues.h"

#include "Corvane/Sys/SystemInfo.h"
#include "Engine/TextUtil.h"

namespace {

constexpr size_t kModulePathSize = 260;

}  // namespace

StartupValues& StartupValues::Instance() {
  // Never destroyed: shutdown code and detached threads may read it late.
  static StartupValues* values = new StartupValues();
  return *values;
}

// A folder that was set wins; otherwise the directory of the running module is asked for on each
// call and not stored. The lock covers just the member and is released before that query. If the
// query fails, the result is empty.
std::string StartupValues::GetProgramFolder() const {
  {
    Corvane::ScopedLock lock(lock_);
    if (!programFolder_.empty()) return programFolder_;
  }
  char folder[kModulePathSize] = {};
  if (!Corvane::Path::GetModuleDirectory(folder, sizeof folder)) return std::string();
  return folder;
}

// Setting an empty folder brings back the fallback to the module's directory.
void StartupValues::SetProgramFolder(std::string_view folder) {
  Corvane::ScopedLock lock(lock_);
  programFolder_ = folder;
}

std::string StartupValues::GetBootstrapExe() const {
  Corvane::ScopedLock lock(lock_);
  return bootstrapExe_;
}

void StartupValues::SetBootstrapExe(std::string_view path) {
  Corvane::ScopedLock lock(lock_);
  bootstrapExe_ = path;
}

std::string StartupValues::GetBootstrapPath() const {
  Corvane::ScopedLock lock(lock_);
  return bootstrapPath_;
}

void StartupValues::SetBootstrapPath(std::string_view folder) {
  Corvane::ScopedLock lock(lock_);
  bootstrapPath_ = folder;
}

std::string StartupValues::GetInstallPath() const {
  Corvane::ScopedLock lock(lock_);
  return installPath_;
}

void StartupValues::SetInstallPath(std::string_view path) {
  Corvane::ScopedLock lock(lock_);
  installPath_ = path;
}

bool StartupValues::IsAutostart() const {
  Corvane::ScopedLock lock(lock_);
  return autostart_;
}

void StartupValues::SetAutostart(bool on) {
  Corvane::ScopedLock lock(lock_);
  autostart_ = on;
}

bool StartupValues::IsHiddenMode() const {
  Corvane::ScopedLock lock(lock_);
  return hiddenMode_;
}

void StartupValues::SetHiddenMode(bool on) {
  Corvane::ScopedLock lock(lock_);
  hiddenMode_ = on;
}

bool StartupValues::GetDefenderFlag() const {
  Corvane::ScopedLock lock(lock_);
  return defender_;
}

void StartupValues::SetDefenderFlag(bool on) {
  Corvane::ScopedLock lock(lock_);
  defender_ = on;
}

bool StartupValues::IsSkinOpen() const {
  Corvane::ScopedLock lock(lock_);
  return skinOpen_;
}

void StartupValues::SetSkinOpen(bool on) {
  Corvane::ScopedLock lock(lock_);
  skinOpen_ = on;
}

// The order of calls matters: hidden mode has to be on before the path arrives. A path stored
// earlier stays and is still returned after the mode is switched on. A refused path is dropped
// without any notice to the caller.
void StartupValues::SetLaunchOnShutdown(std::string_view path) {
  Corvane::ScopedLock lock(lock_);
  // A controlling process owns what runs after a hidden install.
  if (hiddenMode_) return;
  launchOnShutdown_ = ToNativePath(path);
}

std::string StartupValues::GetLaunchOnShutdown() const {
  Corvane::ScopedLock lock(lock_);
  return launchOnShutdown_;
}

// Everything is cleared under one lock, so no reader sees a mix of old and new values. Hidden mode
// goes off as well, after which a launch path is accepted again.
void StartupValues::Reset() {
  Corvane::ScopedLock lock(lock_);
  programFolder_.clear();
  bootstrapExe_.clear();
  bootstrapPath_.clear();
  installPath_.clear();
  launchOnShutdown_.clear();
  autostart_ = hiddenMode_ = defender_ = skinOpen_ = false;
}

std::string GetProgramFolder() { return StartupValues::Instance().GetProgramFolder(); }
std::string GetBootstrapExe() { return StartupValues::Instance().GetBootstrapExe(); }
std::string GetBootstrapPath() { return StartupValues::Instance().GetBootstrapPath(); }
std::string GetInstallPath() { return StartupValues::Instance().GetInstallPath(); }
void SetInstallPath(std::string_view path) { StartupValues::Instance().SetInstallPath(path); }
bool IsAutostart() { return StartupValues::Instance().IsAutostart(); }
bool IsHiddenMode() { return StartupValues::Instance().IsHiddenMode(); }
void SetLaunchOnShutdown(std::string_view path) { StartupValues::Instance().SetLaunchOnShutdown(path); }
std::string GetLaunchOnShutdown() { return StartupValues::Instance().GetLaunchOnShutdown(); }
