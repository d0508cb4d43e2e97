#pragma once
// Recording stand-ins for the progress window and the prompts, registered
// for their lifetime. Calls arrive on the UI thread; tests read them from
// theirs.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Corvane/Sys/Event.h"
#include "Corvane/Sys/Mutex.h"
#include "UI/Main/InstallerWindow.h"
#include "UI/Main/ProgressWindowService.h"
#include "UI/Main/PromptService.h"

namespace TestSupport::InstallerUi {

struct ProgressCall {
  enum Kind { kShow, kClose, kEnableCancel, kWaitForOk, kStatusText, kProgress, kActivate };
  Kind kind = kShow;
  std::string text;  // page, status text (UTF-8) or caption
  float fraction = 0;
  bool flag = false;  // enabled, toggle
  uint32_t thread = 0;
};

class RecordingProgressWindow : public ProgressWindowService {
 public:
  RecordingProgressWindow();
  ~RecordingProgressWindow() override;

  Platform::Window::HWND GetWindow() override;
  void Show(std::string_view page) override;
  void Close() override;
  void EnableCancel(bool enabled) override;
  void WaitForOk(Corvane::Event* okEvent) override;
  void SetStatusText(std::u16string_view text) override;
  void SetProgress(float fraction, std::string_view caption) override;
  void Activate(bool toggle) override;

  std::vector<ProgressCall> Calls();
  size_t Count(ProgressCall::Kind kind);
  void Clear();
  // The window GetWindow answers (none by default).
  void SetWindow(Platform::Window::HWND window);
  // With auto OK the event is signalled as soon as WaitForOk arrives.
  void SetAutoOk(bool on);
  // Signals the event of the last WaitForOk, once; false when there is none.
  bool PressOk();
  // Runs on the UI thread at each call, after it was recorded.
  void SetHook(std::function<void(const ProgressCall&)> hook);

 private:
  void Add(ProgressCall call);

  Corvane::Mutex lock_;
  std::vector<ProgressCall> calls_;
  Platform::Window::HWND window_;
  bool autoOk_ = false;
  Corvane::Event* okEvent_ = nullptr;
  std::function<void(const ProgressCall&)> hook_;
};

struct DiscPromptCall {
  Platform::Window::HINSTANCE instance;
  Platform::Window::HWND owner;
  std::string volumeLabel;
  std::string checkFile;
  std::string discTitle;
  uint32_t thread = 0;
};

class RecordingPrompts : public PromptService {
 public:
  RecordingPrompts();
  ~RecordingPrompts() override;

  void ShowDiscPrompt(Platform::Window::HINSTANCE instance, Platform::Window::HWND owner,
                      MediaRequest& request) override;
  void PromptForRestart(std::string_view text) override;
  void ShowTrayNotice(std::string_view title, std::string_view text) override;
  void RemoveTrayNotice() override;
  int ShowMessage(const std::vector<InstallerStatus>& statuses, std::string_view title, std::string_view firstButton,
                  std::string_view secondButton, uint32_t value1, uint32_t value2) override;
  void CloseMessageDialog() override;

  // What the disc prompt answers ("" = cancelled).
  void SetDiscAnswer(std::string root);
  std::vector<DiscPromptCall> DiscPrompts();
  std::vector<std::string> RestartPrompts();
  std::vector<std::pair<std::string, std::string>> TrayNotices();
  size_t TrayRemovals();
  size_t MessageDialogCloses();
  // Runs at each call with its name ("restart", "tray remove", ...).
  void SetHook(std::function<void(const std::string&)> hook);

 private:
  void Note(const std::string& what);

  Corvane::Mutex lock_;
  std::string discAnswer_;
  std::vector<DiscPromptCall> discPrompts_;
  std::vector<std::string> restarts_;
  std::vector<std::pair<std::string, std::string>> trayNotices_;
  size_t trayRemovals_ = 0;
  size_t closes_ = 0;
  std::function<void(const std::string&)> hook_;
};

}  // namespace TestSupport::InstallerUi
