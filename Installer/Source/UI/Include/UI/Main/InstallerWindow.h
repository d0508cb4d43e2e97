#pragma once
// The hidden main window of the UI thread and the one way other threads hand
// it work: RunOnUiThread with a UiCall in WM_APP+3. Besides that message the
// main window serves the disc prompt (WM_APP+1), the drive search (WM_APP+2)
// and the tray icon's notices (WM_APP+4), and its closing ends one pass of
// the program's main loop.
//
//   InstallerWindow::RunOnUiThread(&UiNotifier::OnDisableCancel, nullptr, false);
//   std::string root = InstallerWindow::RequestMedia("GAME_DISC2", "Data\\disc2.tqx", "Disc 2");
//
// The window is created once, stays hidden and is never destroyed by the
// program; it serves every pass.

#include <cstdint>
#include <string>
#include <string_view>

#include "Engine/UiServices.h"
#include "Platform/Window/Types.h"
#include "UI/Main/InstallerApp.h"

// The application messages of the main window.
inline constexpr uint32_t kRequestMediaMessage = 0x8001;  // WM_APP+1, sent; lParam a MediaRequest
inline constexpr uint32_t kFindDriveMessage = 0x8002;     // WM_APP+2, sent; lParam a MediaRequest
inline constexpr uint32_t kUiCallMessage = 0x8003;        // WM_APP+3, posted or sent; lParam a UiCall
inline constexpr uint32_t kTrayNoticeMessage = 0x8004;    // WM_APP+4, the tray icon's; lParam the code

// Work for the UI thread. The requesting thread allocates it; the UI thread
// frees it right after the call. The function's own contract says who owns
// what the argument points to.
struct UiCall {
  UiRoutine function = nullptr;
  void* argument = nullptr;
};

// Size of the result buffer of a MediaRequest, with its terminator.
inline constexpr size_t kMediaResultSize = 260;

// What WM_APP+1 and WM_APP+2 carry. Texts are UTF-8 and zero-terminated.
struct MediaRequest {
  const char* volumeLabel = "";  // empty matches any labelled volume
  const char* checkFile = "";    // relative path that must exist on the volume
  const char* discTitle = "";    // put into the prompt text (WM_APP+1 only)
  // Zero-filled by the sender; receives "X:\" of the drive found, or stays empty.
  char* result = nullptr;
};

class InstallerWindow {
 public:
  // Registers the class and creates the hidden main window, centred on the
  // screen. True at once when the application already has its window; false
  // when the class cannot be registered or the window cannot be made.
  static bool Create(InstallerApp& app);
  // "(Corvane Entertainment) {X} Installer" for the first of ApplicationName,
  // DisplayProductName and ProductName the product data defines, expanded
  // there; empty when none is.
  static std::u16string MakeClassName();
  // The application's icons (see InstallerApp::GetIcons).
  static const InstallerIcons& GetIcons();
  // The icons one program file gives: its first icon group's large and small
  // icon when the path names an existing file that has one, else the system
  // application icon for both. New icons each call.
  static InstallerIcons LoadIcons(std::string_view programFile);

  // Pumps the calling thread's queue until WM_QUIT. Each message is offered
  // to the modeless dialogs first, in handle order; one that no dialog took
  // is translated and dispatched.
  static void RunMessageLoop();

  // Hands the routine to the UI thread: posted (wait false), returning at
  // once, or sent (wait true), returning after it ran. False when the main
  // window is missing or its queue refuses the message: then the routine
  // does not run and whatever the argument holds is still the caller's.
  static bool RunOnUiThread(UiRoutine function, void* argument, bool wait);
  // From a worker thread (on the UI thread the prompt runs directly): the
  // root of the drive that holds the medium, at once or after the disc
  // prompt; empty when the user cancelled or there is no main window.
  static std::string RequestMedia(std::string_view volumeLabel, std::string_view checkFile, std::string_view discTitle);

  // The restart question, the tray notice and its removal (the prompts' own
  // implementation stands behind them).
  static void PromptForRestart(std::string_view text);
  static void ShowTrayNotice(std::string_view title, std::string_view text);
  static void RemoveTrayNotice();

  // The main window's handling, and the class's procedure that passes the
  // application object on.
  static Platform::Window::LRESULT WindowProc(InstallerApp& app, Platform::Window::HWND window, uint32_t message,
                                              Platform::Window::WPARAM wParam, Platform::Window::LPARAM lParam);
  static Platform::Window::LRESULT ClassProc(Platform::Window::HWND window, uint32_t message,
                                             Platform::Window::WPARAM wParam, Platform::Window::LPARAM lParam);

  // True on the thread that owns the main window (and on any thread while
  // there is none).
  static bool IsUiThread();
};

// Modeless dialogs that must see keyboard navigation (UI thread only).
void RegisterModelessDialog(Platform::Window::HWND dialog);
void UnregisterModelessDialog(Platform::Window::HWND dialog);
