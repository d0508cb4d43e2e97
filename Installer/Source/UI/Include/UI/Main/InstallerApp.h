#pragma once
// The application object: the main window's class record, the module
// instance, the main window, its caption and class name and its size (0 x 0:
// the window is never seen), the modeless dialogs that want keyboard
// navigation and the installer's icons.
//
//   InstallerApp& app = InstallerApp::Instance();
//   app.SetInstance(Platform::Window::GetProgramInstance());
//   if (!InstallerWindow::Create(app)) ...
//
// The main window handle and the module instance are read from any thread;
// everything else belongs to the UI thread (the icons may also be asked for
// by the thread that runs the message dialog).

#include <atomic>
#include <cstdint>
#include <set>
#include <string>

#include "Corvane/Sys/Mutex.h"
#include "Platform/Window/Types.h"

// The number of the installer's application icon in the program's resource
// table: the program file's first icon group.
inline constexpr int32_t kApplicationIconId = 101;

// The installer's big and small icon, shown by every window and dialog and,
// the small one, by the tray icon. Made once and kept for the process.
struct InstallerIcons {
  Platform::Window::HICON large;
  Platform::Window::HICON small;
};

class InstallerApp {
 public:
  // The process-wide object.
  static InstallerApp& Instance();

  InstallerApp();
  ~InstallerApp();
  InstallerApp(const InstallerApp&) = delete;
  InstallerApp& operator=(const InstallerApp&) = delete;

  Platform::Window::HINSTANCE GetInstance() const { return Platform::Window::HINSTANCE{instance_.load()}; }
  // Set by the program entry before the first pass.
  void SetInstance(Platform::Window::HINSTANCE instance);
  // None until the main window is created.
  Platform::Window::HWND GetMainWindow() const { return Platform::Window::HWND{mainWindow_.load()}; }
  void SetMainWindow(Platform::Window::HWND window);
  // The size the window is created with and reports as its maximised size.
  void GetMaxSize(int32_t* width, int32_t* height) const;
  // Posts WM_CLOSE to the main window: the end of an install, of the in-place
  // patch worker, or of the link to a controlling process. False without a
  // main window.
  bool CloseMainWindow() const;

  Platform::Window::WNDCLASSEXW& ClassRecord() { return classRecord_; }
  const std::u16string& GetCaption() const { return caption_; }
  void SetCaption(std::u16string caption) { caption_ = std::move(caption); }
  const std::u16string& GetClassName() const { return className_; }
  // Also points the class record at the stored text.
  void SetClassName(std::u16string name);

  // Every modeless dialog that must see keyboard navigation, in ascending
  // handle order (UI thread only).
  std::set<Platform::Window::HWND>& ModelessDialogs() { return modelessDialogs_; }

  // The icons, made on the first call: the program file's (BootstrapEXE)
  // first icon group when it has one, else the system application icon.
  const InstallerIcons& GetIcons();

  // Back to the state at construction: no main window, texts empty, no
  // dialogs, icons made again on the next call, the class unregistered
  // (tests, once the UI thread is gone).
  void Reset();

 private:
  void FillClassRecord();

  Platform::Window::WNDCLASSEXW classRecord_;
  std::atomic<uint32_t> instance_{0};
  std::atomic<uint32_t> mainWindow_{0};
  std::u16string caption_;
  std::u16string className_;
  int32_t width_ = 0;
  int32_t height_ = 0;
  std::set<Platform::Window::HWND> modelessDialogs_;

  Corvane::Mutex iconsLock_;
  bool iconsMade_ = false;
  InstallerIcons icons_;
};
