#include "Program/InstallerMain.h"

#include <cstdlib>

#include "ConsoleUi.h"
#include "Engine/Program.h"
#include "Engine/ProgramServices.h"
#include "Operations/ConflictManager.h"
#include "Operations/EngineServices.h"
#include "Operations/InstallOperations.h"
#include "Operations/WindowsUtilities.h"
#include "Platform/Presenter/Presenter.h"
#include "Platform/Window/Controls.h"
#include "Platform/Window/FontMeasurer.h"
#include "Platform/Window/Resources.h"
#include "ProgramBridge.h"
#include "UI/Main/EngineUiServices.h"
#include "UI/Main/InstallerApp.h"
#include "UI/Progress/ProgressWindow.h"
#include "UI/Prompts/InstallerPrompts.h"
#include "UI/Skin/SkinArchive.h"

void RegisterInstallerLayers() {
  RegisterEngineSystemServices();
  RegisterEngineStagedChanges();
  RegisterInstallOperations();
  RegisterEngineUiServices();
  RegisterProgressWindow();
  RegisterInstallerPrompts();
  const char* display = std::getenv("DISPLAY");
  RegisterConsoleUi(display && *display);
  static ProgramBridge* bridge = new ProgramBridge;
  RegisterProgramServices(bridge);
}

void PrepareInstallerProcess() {
  // The process-wide window facilities: common controls and the rich text
  // control of the message dialog (a failure to load it is ignored).
  Platform::Window::InitCommonControls();
  Platform::Window::LoadRichEditLibrary();
  Platform::Window::UseFontTextMeasurer();
  Platform::Presenter::StartPresenterIfDisplaySet();
  InstallerApp::Instance().SetInstance(Platform::Window::GetProgramInstance());
  // A machine has its Program Files folders before anything is installed;
  // an install must never stage them as folders of its own.
  GetCommonFilesFolder();
}

int RunInstaller(int argc, const char* const* argv) {
  InstallerProgram::Instance().SetArguments(argc, argv);
  const int code = RunInstallerProgram();
  // The skin archive stays open for the whole run; nothing reads it after.
  SkinArchive::Instance().Close();
  Platform::Presenter::StopPresenter();
  return code;
}

int RunInstallerMain(int argc, const char* const* argv) {
  PrepareInstallerProcess();
  RegisterInstallerLayers();
  return RunInstaller(argc, argv);
}
