#pragma once
// The console beside the windows: status lines, the percentage and
// messages also go to standard error. Without a display nobody can answer a
// window, so messages and the restart question are answered with their
// default there, the disc prompt only searches the drives, and a wait for
// OK ends at once; the message log of option `errors` and hidden processing
// mode stay the message dialog's.

#include "UI/Main/ProgressWindowService.h"
#include "UI/Main/PromptService.h"

class ConsoleProgress : public ProgressWindowService {
 public:
  ConsoleProgress(ProgressWindowService* window, bool display) : window_(window), display_(display) {}

  Platform::Window::HWND GetWindow() override;
  void Show(std::string_view page) override;
  void Close() override;
  void EnableCancel(bool enabled) override;
  void WaitForOk(Corvane::Event* okEvent) override;
  void SetStatusText(std::u16string_view text) override;
  void SetProgress(float fraction, std::string_view caption) override;
  void Activate(bool toggle) override;

 private:
  ProgressWindowService* window_;
  bool display_;
  int lastPercent_ = -1;
  int lastQuarter_ = 0;  // quarters of the install pictured so far
};

class ConsolePrompts : public PromptService {
 public:
  ConsolePrompts(PromptService* prompts, bool display) : prompts_(prompts), display_(display) {}

  void ShowDiscPrompt(Platform::Window::HINSTANCE instance, Platform::Window::HWND owner,
                      MediaRequest& request) override;
  void PromptForRestart(std::string_view text) override;
  void ShowTrayNotice(std::string_view title, std::string_view text) override;
  void RemoveTrayNotice() override;
  int ShowMessage(const std::vector<InstallerStatus>& statuses, std::string_view title, std::string_view firstButton,
                  std::string_view secondButton, uint32_t value1, uint32_t value2) override;
  void CloseMessageDialog() override;

 private:
  PromptService* prompts_;
  bool display_;
};

// Puts the console in front of the progress window and the prompts that are
// registered now; display: whether the windows are shown on a display.
void RegisterConsoleUi(bool display);
