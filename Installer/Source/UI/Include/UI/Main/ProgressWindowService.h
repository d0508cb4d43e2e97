#pragma once
// How the main window, the notifier and the engine's calls reach the
// progress window. The progress window registers its implementation at
// start; tests register recording ones. Without one, nothing is shown, the
// window is none and WaitForOk signals at once (nobody could press OK).
//
//   GetProgressWindowService().SetProgress(0.5f, caption);
//
// Every call runs on the UI thread, except GetWindow, which any thread may
// ask (the owner of prompts and message boxes).

#include <string_view>

#include "Platform/Window/Types.h"

namespace Corvane {
class Event;
}

class ProgressWindowService {
 public:
  virtual ~ProgressWindowService() = default;

  // The dialog's window; none while no progress window exists.
  virtual Platform::Window::HWND GetWindow();
  // Shows the window for a new run of work with the page (a local file shown
  // in the browser, or anything else for none); a window that exists goes
  // back to its Cancel state.
  virtual void Show(std::string_view page);
  virtual void Close();
  virtual void EnableCancel(bool enabled);
  // Turns the button into OK; the event is signalled once, when OK is
  // pressed (at once in hidden processing mode).
  virtual void WaitForOk(Corvane::Event* okEvent);
  // The status line.
  virtual void SetStatusText(std::u16string_view text);
  // Bar, percentage and title; the caption joins the title when not empty.
  virtual void SetProgress(float fraction, std::string_view caption);
  // toggle: hide a visible window, show a hidden one; without: bring it up
  // (kept hidden in hidden processing mode).
  virtual void Activate(bool toggle);
};

// Null restores the built-in answers. The object must outlive its use.
void RegisterProgressWindowService(ProgressWindowService* service);
ProgressWindowService& GetProgressWindowService();
