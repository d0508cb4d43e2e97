#pragma once
// The installer program: start-up of a pass, the hand-off that may start an
// install, the pass loop and shutdown. The executable's main registers the
// layers above the engine (user interface, operations, patch planning,
// downloader) and calls RunInstallerProgram.
//
//   InstallerProgram::Instance().SetArguments(argc, argv);
//   return RunInstallerProgram();

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Corvane/Sys/Mutex.h"
#include "Corvane/Sys/Thread.h"
#include "Engine/InstallerStatus.h"
#include "Engine/UiServices.h"

// The program's arguments, its own file and what the run came to (the exit
// code).
class InstallerProgram {
 public:
  static InstallerProgram& Instance();

  InstallerProgram() = default;
  InstallerProgram(const InstallerProgram&) = delete;
  InstallerProgram& operator=(const InstallerProgram&) = delete;

  // main's arguments, UTF-8, the program name first.
  void SetArguments(int argc, const char* const* argv);
  std::vector<std::string> GetArguments() const;

  // The running program's file in Windows form (from /proc/self/exe through
  // the drive map); tests name another.
  std::string GetProgramFile() const;
  void SetProgramFile(std::string_view windowsPath);

  // Start-up failed: ERROR and CANCEL with a text count as failures of the
  // run, a silent CANCEL (the end of a bundle) does not.
  void NoteStartupFailure(const InstallerStatus& status);
  // The outcome of the latest install (or install start).
  void NoteInstallOutcome(bool succeeded);
  // 1 when start-up failed with an error or the last install failed or
  // stopped, else 0.
  int ExitCode() const;
  const InstallerStatus& GetStartupFailure() const { return startupFailure_; }

  // Everything back to the state at load (tests).
  void Reset();

 private:
  mutable Corvane::Mutex lock_;
  std::vector<std::string> arguments_;
  std::string programFile_;
  InstallerStatus startupFailure_;
  bool startupFailed_ = false;
  bool installRan_ = false;
  bool installSucceeded_ = false;
};

// The title of start-up's own failure messages.
inline constexpr const char* kStartupFailedTitle = "Corvane Updater was unable to start up.";

// Start-up of a pass: true when the pass may continue.
bool RunStartUp();
// After the main window exists: starts the in-place patch worker, an
// install, or nothing.
void HandOff();
// Once, after the last pass.
void RunShutdown();
// The streaming and installer-data download part of start-up ("Installer.mfil"
// and "Installer.tor" beside the installer).
InstallerStatus StartInstallerStreaming();

// The passes and shutdown; the exit code.
int RunInstallerProgram();

// A core thread whose record is let go at once; false when it cannot start.
bool StartDetachedThread(Corvane::ThreadProc procedure, void* argument, const char* name = nullptr);
// The process that owns the window: this one for any window of this
// process's window layer, 0 for none.
uint32_t MainWindowProcessId(UiWindow window);

// The thread procedure of an install.
uint32_t InstallThread(void* argument);
// The run-time redistributable: started through the shell when it lies in
// the per-run temporary folder.
uint32_t RunRedistributable(void* argument);
