#pragma once
// `install_directx` makes sure the DirectX runtime the game needs is there,
// all in Validate, before any file of the game is written: it finds the
// medium's "DirectX" folder, asks the setup library for the installed
// version and, when that is too old, asks the user (dialog 102) and runs
// the setup. The setup library is never loaded: the calls go to the
// platform's stand-in, which records them and runs nothing.

#include <expat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "Engine/FileOperation.h"
#include "Platform/Window/Types.h"

class InstallDirectX : public FileOperation {
 public:
  static InstallerStatus Create(FileOperation*& out, const XML_Char** attributes);

  InstallerStatus Validate() override;
  // The status Validate stored (the message when the user went on without
  // DirectX).
  InstallerStatus Execute() override { return stored_; }

  uint32_t GetMajor() const { return major_; }
  // Whether streaming runs (tests answer for it); null restores the
  // streaming library's own answer.
  using StreamingQuery = bool (*)();
  static void SetStreamingQuery(StreamingQuery query);
  uint32_t GetMinor() const { return minor_; }

 private:
  InstallerStatus stored_;
  uint32_t major_ = 0;
  uint32_t minor_ = 0;
  std::string versionString_;
  std::string cdTitle_;
  std::string cdFile_;
  std::string cdName_;
};

// The dialog's number, its controls and the setup's flags (core, DirectDraw
// and DirectSound drivers).
constexpr int32_t kDirectXPromptDialog = 102;
constexpr int32_t kDirectXPromptText = 1025;
constexpr int32_t kDirectXInstallButton = 1004;
constexpr int32_t kDirectXContinueButton = 1005;
constexpr int32_t kDirectXCancelButton = 1011;
constexpr uint32_t kDirectXSetupFlags = 0x10018;
constexpr uint64_t kDirectXDiskSpace = 78643200;

// "%sDirectX\" of the installer's folder when it holds dxsetup.exe, else of
// the first labelled drive that does; "" when none does.
std::string GetDirectXFolder();

// The three calls of the setup library in the DirectX folder, with the
// answers of a library that lacks the call.
int32_t CallDirectXSetupGetVersion(uint32_t* version, uint32_t* revision);
int32_t CallDirectXSetupShowEULA(uint32_t parentWindow);
int32_t CallDirectXSetup(uint32_t parentWindow, std::string_view folder, uint32_t flags);

// The prompt's procedure: the argument of WM_INITDIALOG is a
// DirectXPromptArgument. Install answers 0, continue 1, cancel 2, the close
// box 0.
struct DirectXPromptArgument {
  Platform::Window::HWND parent;
  std::string versionString;
};
intptr_t DirectXPromptDialogProc(Platform::Window::HWND dialog, uint32_t message, Platform::Window::WPARAM wParam,
                                 Platform::Window::LPARAM lParam);

void PromptAndInstallDirectX(InstallerStatus& status, uintptr_t instance, uint32_t parentWindow, uint32_t major,
                             uint32_t minor, std::string_view versionString, bool& restart);
// The parent is the progress window when it is open, else the main window.
void RunDirectXSetupDialog(InstallerStatus& status, uint32_t major, uint32_t minor, std::string_view versionString,
                           bool& restart);
