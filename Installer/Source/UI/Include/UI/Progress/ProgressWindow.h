#pragma once
// The progress window: the installer's visible window while work runs. A
// modeless dialog (105, or 107 with the skin) with the optional page at the
// top (a local HTML file in the web browser host), a status line, the bar
// and one button, Cancel while the work runs and OK when it is over; the
// percentage and the product title are its window title. One per process;
// only the UI thread touches it, other threads go through UiNotifier.
//
//   RegisterProgressWindow();                 // program start: serve the UI's progress service
//   UiNotifier::ShowProgressWindow(notes);    // from the install thread
//   UiNotifier::SetProgress(0.5f, 0, "");
//   UiNotifier::WaitForOk();
//   UiNotifier::CloseProgressWindow();
//
// In hidden processing mode the window exists but stays hidden (unless bit
// 0x100 of the logging flags is set), its progress and status texts go to
// the controlling process, and waiting for OK tells that process the work
// is finished and goes on at once.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "Platform/Window/Types.h"
#include "UI/Main/ProgressWindowService.h"

namespace Corvane {
class Event;
}

// Dialog numbers and control ids.
inline constexpr int32_t kProgressDialogId = 105;
inline constexpr int32_t kSkinnedProgressDialogId = 107;
inline constexpr int32_t kProgressButtonId = 1004;
inline constexpr int32_t kProgressBarId = 1022;
inline constexpr int32_t kProgressHiddenBarId = 1023;  // skinned dialog only
inline constexpr int32_t kProgressStatusId = 1024;
inline constexpr int32_t kProgressPageId = 1067;
// The bar's range and the client heights of the two layouts.
inline constexpr int32_t kProgressBarRange = 10000;
inline constexpr int32_t kProgressHeightWithoutPage = 76;
inline constexpr int32_t kProgressMinimumHeightWithPage = 300;
inline constexpr int32_t kProgressMinimumWidth = 400;
// The logging flag that keeps the window visible in hidden processing mode.
inline constexpr uint32_t kLoggingShowsProgressWindow = 0x100;

// The skinned look's side of dialog 107 (its skinned progress dialog): told
// whether the page is shown before it is attached, attached at
// WM_INITDIALOG, given the OK pictures at WaitForOk, detached at WM_DESTROY.
class SkinnedProgressDialog {
 public:
  virtual ~SkinnedProgressDialog() = default;
  virtual void SetPageShown(bool shown) = 0;
  virtual void Attach(Platform::Window::HWND dialog) = 0;
  virtual void Detach() = 0;
  virtual void ShowOkButton() = 0;
};
// Null removes it. Dialog 107 is used when the skin archive opened and an
// implementation is registered; otherwise the plain dialog.
void RegisterSkinnedProgressDialog(SkinnedProgressDialog* dialog);

// What the window asks about hidden processing mode. The defaults: the
// start-up values' hidden flag, the engine's logging flags, the finished
// message over the engine's hidden-mode link; tests set their own.
struct ProgressHiddenMode {
  std::function<bool()> isHidden;
  std::function<uint32_t()> loggingFlags;
  // Tells the controlling process the work is finished and waits for its
  // answer; nothing without a link.
  std::function<void()> sendFinished;
};

class ProgressWindow : public ProgressWindowService {
 public:
  using ButtonAction = void (*)(ProgressWindow&);

  static ProgressWindow& Instance();

  // --- The progress window service (UI thread, GetWindow any thread) -------------
  Platform::Window::HWND GetWindow() override;
  // Shows the window for a new run of work. A page that names an existing
  // file is shown in the browser when the window is made; a window that
  // exists keeps what it shows and goes back to its Cancel state.
  void Show(std::string_view page) override;
  // Unembeds the page and destroys the window.
  void Close() override;
  void EnableCancel(bool enabled) override;
  // Turns the button into the default, focused OK; the event is signalled
  // once when it is pressed (at once without a window or in hidden mode).
  void WaitForOk(Corvane::Event* okEvent) override;
  // The status line; also sent to a linked controlling process in UTF-8.
  void SetStatusText(std::u16string_view text) override;
  // Bar, percentage and title ("P% - title" or "P% - title - caption"); the
  // fraction is taken into [0, 1] first (NaN as 0). The percentage is worked
  // out in double precision, so 0.995 gives 99.
  void SetProgress(float fraction, std::string_view caption) override;
  // toggle: hide a visible window, show a hidden one; without: show it
  // (hidden in hidden processing mode without the logging flag).
  void Activate(bool toggle) override;

  static intptr_t DialogProc(Platform::Window::HWND dialog, uint32_t message, Platform::Window::WPARAM wParam,
                             Platform::Window::LPARAM lParam);
  // The two button actions.
  static void RequestStop(ProgressWindow& window);
  static void SignalOk(ProgressWindow& window);

  // State, for tests and the skinned look.
  bool IsButtonEnabled() const { return buttonEnabled_; }
  ButtonAction GetButtonAction() const { return buttonAction_; }
  bool IsPageShown() const { return pageShown_; }
  const std::string& GetPage() const { return page_; }
  bool IsSkinned() const { return skinned_; }

  // Null members keep their default.
  void SetHiddenMode(ProgressHiddenMode hooks);
  // The percentage SetProgress shows for a fraction (after the clamp).
  static int32_t PercentOf(float fraction);
  static int32_t BarPositionOf(float fraction);

 private:
  bool HiddenMode() const;
  bool HiddenCommandApplies() const;
  void ShowWithCommand(Platform::Window::HWND window, int32_t command);
  void Initialize(Platform::Window::HWND dialog);
  void PlaceBrowser(Platform::Window::HWND dialog);
  void SetProgressOn(Platform::Window::HWND dialog, float fraction, std::string_view caption);

  std::atomic<uint32_t> window_{0};
  bool buttonEnabled_ = false;
  ButtonAction buttonAction_ = nullptr;
  Corvane::Event* okEvent_ = nullptr;
  std::string page_;
  bool pageShown_ = false;
  bool skinned_ = false;
  ProgressHiddenMode hidden_;
};

// Puts ProgressWindow::Instance() behind the UI's progress-window service.
void RegisterProgressWindow();
// The owner for prompts and the DirectX question: the progress window while
// it exists, else the main window (any thread).
Platform::Window::HWND GetProgressOrMainWindow();
