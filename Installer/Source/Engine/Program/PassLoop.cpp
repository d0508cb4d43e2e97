/*
 * Drives the installer through its passes and keeps the facts that decide the exit code.
 * RunInstallerProgram repeats start-up, hand-off, message loop and reset until start-up fails, a
 * stop is requested or no bundle asks for another pass, then shuts down. InstallerProgram keeps
 * the arguments, program file, start-up failure and install outcome behind one lock, and ResetPass
 * leaves them alone, so a failed install still shows in the exit code after later passes.
 */
#include <unistd.h>

#include <string>
#include <vector>

#include "Corvane/Sys/Debug.h"
#include "Corvane/Sys/File.h"
#include "Corvane/Sys/SystemInfo.h"
#include "Engine/Conditions.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Engine/Program.h"
#include "Engine/ProgressStack.h"
#include "Engine/StagedChanges.h"
#include "Engine/UiServices.h"

InstallerProgram& InstallerProgram::Instance() {
  // Never destroyed: detached threads may still ask at exit.
  static InstallerProgram* program = new InstallerProgram;
  return *program;
}

void InstallerProgram::SetArguments(int argc, const char* const* argv) {
  Corvane::ScopedLock hold(lock_);
  arguments_.clear();
  // A null entry becomes an empty string: the count and positions stay as given, and no
  // std::string is built from a null pointer.
  for (int i = 0; i < argc; ++i) arguments_.emplace_back(argv[i] ? argv[i] : "");
}

std::vector<std::string> InstallerProgram::GetArguments() const {
  Corvane::ScopedLock hold(lock_);
  return arguments_;
}

// A path given through SetProgramFile wins; otherwise the module's own path is asked for, and the
// result is empty when that fails. The inner scope releases the lock before the system call.
std::string InstallerProgram::GetProgramFile() const {
  {
    Corvane::ScopedLock hold(lock_);
    if (!programFile_.empty()) return programFile_;
  }
  char path[Corvane::kFileMaxPath * 4] = {};
  if (!Corvane::Path::GetModuleFile(path, sizeof path)) return std::string();
  return path;
}

void InstallerProgram::SetProgramFile(std::string_view windowsPath) {
  Corvane::ScopedLock hold(lock_);
  programFile_ = windowsPath;
}

void InstallerProgram::NoteStartupFailure(const InstallerStatus& status) {
  Corvane::ScopedLock hold(lock_);
  startupFailure_ = status;
  // Only a cancel without text counts as no failure; a cancel with text, or a status of another
  // severity, makes ExitCode return 1.
  startupFailed_ = !(status.GetSeverity() == InstallerStatus::kCancel && status.GetMessage().empty());
}

void InstallerProgram::NoteInstallOutcome(bool succeeded) {
  Corvane::ScopedLock hold(lock_);
  installRan_ = true;
  installSucceeded_ = succeeded;
}

int InstallerProgram::ExitCode() const {
  Corvane::ScopedLock hold(lock_);
  if (startupFailed_) return 1;
  if (installRan_ && !installSucceeded_) return 1;
  return 0;
}

void InstallerProgram::Reset() {
  Corvane::ScopedLock hold(lock_);
  arguments_.clear();
  programFile_.clear();
  startupFailure_ = InstallerStatus();
  startupFailed_ = installRan_ = installSucceeded_ = false;
}

bool StartDetachedThread(Corvane::ThreadProc procedure, void* argument, const char* name) {
  return Corvane::Thread::CreateDetached(procedure, argument, name);
}

uint32_t MainWindowProcessId(UiWindow window) {
  // Every window of the window layer belongs to this process.
  return window ? static_cast<uint32_t>(getpid()) : 0;
}

void InstallerEngine::ResetPass() {
  Conditions::Instance().ClearRunTime();
  ProgressStack::Instance().Reset();
  GetStagedChanges().Reset();
  InstallerState::Instance().ResetForPass();
  InstallLog::Instance().Clear();
  GetOperationList().Clear();
  ClearPassFlags();
}

int RunInstallerProgram() {
  InstallerEngine& engine = InstallerEngine::Instance();
  UiServices& ui = GetUiServices();
  bool windowCreated = false;
  for (;;) {
    // A new pass starts without the previous pass's start-up failure.
    if (!RunStartUp()) break;
    // Read before the hand-off and the message loop, and before ResetPass resets the state, so the
    // choice rests on what start-up left.
    const bool anotherPass = InstallerState::Instance().GetBundleState() != 0;
    if (!windowCreated) {
      // Comes after a successful start-up, so a pass that fails there opens no main window. The
      // break still reaches RunShutdown.
      if (!ui.CreateMainWindow()) {
        Corvane::Debug::PrintToStderr("The installer's main window could not be created; the installer ends.\n");
        InstallerProgram::Instance().NoteStartupFailure(
            InstallerStatus::Error("The installer's main window could not be created."));
        break;
      }
      windowCreated = true;
    }
    HandOff();
    ui.RunMessageLoop();
    // Worked out before ResetPass, which clears the engine's pass flags.
    const bool keepGoing = !engine.IsStopRequested() && anotherPass;
    engine.ResetPass();
    if (!keepGoing) break;
  }
  RunShutdown();
  return InstallerProgram::Instance().ExitCode();
}
