#pragma once
// The process-wide values start-up fixes (the folders the installer works
// from, the install path, a few flags) and the program the install asked to
// start when the installer ends. Start-up computes and sets them; the rest
// of the engine, the operations and patch planning read them through the
// accessors below. Tests set them directly. Reads and writes may come from
// any thread.

#include <string>
#include <string_view>

#include "Corvane/Sys/Mutex.h"

class StartupValues {
 public:
  static StartupValues& Instance();

  StartupValues() = default;
  StartupValues(const StartupValues&) = delete;
  StartupValues& operator=(const StartupValues&) = delete;

  // Folder of the running program's own file, with its trailing separator;
  // until start-up sets it, the core's answer for the running program.
  std::string GetProgramFolder() const;
  void SetProgramFolder(std::string_view folder);
  // The file treated as the installer program.
  std::string GetBootstrapExe() const;
  void SetBootstrapExe(std::string_view path);
  // The folder the installer works from: native separators, trailing '\'.
  std::string GetBootstrapPath() const;
  void SetBootstrapPath(std::string_view folder);
  // The folder to install into, stored as given; "" when none is known.
  std::string GetInstallPath() const;
  void SetInstallPath(std::string_view path);

  bool IsAutostart() const;
  void SetAutostart(bool on);
  // Set once the link to a controlling process is connected.
  bool IsHiddenMode() const;
  void SetHiddenMode(bool on);
  // Whether start-up's Windows Defender call asked for a restore at shutdown.
  bool GetDefenderFlag() const;
  void SetDefenderFlag(bool on);
  // Whether the skin archive opened.
  bool IsSkinOpen() const;
  void SetSkinOpen(bool on);

  // The program to start at shutdown, with '\' separators; ignored in
  // hidden mode, where nothing is launched.
  void SetLaunchOnShutdown(std::string_view path);
  std::string GetLaunchOnShutdown() const;

  // Everything back to the state at load (tests).
  void Reset();

 private:
  mutable Corvane::Mutex lock_;
  std::string programFolder_;
  std::string bootstrapExe_;
  std::string bootstrapPath_;
  std::string installPath_;
  std::string launchOnShutdown_;
  bool autostart_ = false;
  bool hiddenMode_ = false;
  bool defender_ = false;
  bool skinOpen_ = false;
};

// The process-wide values.
std::string GetProgramFolder();
std::string GetBootstrapExe();
std::string GetBootstrapPath();
std::string GetInstallPath();
void SetInstallPath(std::string_view path);
bool IsAutostart();
bool IsHiddenMode();
void SetLaunchOnShutdown(std::string_view path);
std::string GetLaunchOnShutdown();
