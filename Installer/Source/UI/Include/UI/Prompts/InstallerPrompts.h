#pragma once
// The installer's own answers to the prompt service (UI/Main/PromptService.h):
// the message dialog and its log, the insert-disc prompt, the restart
// question and the tray notice. The program registers them once at start,
// after RegisterEngineUiServices():
//
//   RegisterEngineUiServices();
//   RegisterInstallerPrompts();

#include "UI/Main/PromptService.h"

class InstallerPrompts : public PromptService {
 public:
  void ShowDiscPrompt(Platform::Window::HINSTANCE instance, Platform::Window::HWND owner,
                      MediaRequest& request) override;
  void PromptForRestart(std::string_view text) override;
  void ShowTrayNotice(std::string_view title, std::string_view text) override;
  void RemoveTrayNotice() override;

  // value1 is the default answer (what the message log reports and returns);
  // value2 has no use.
  int ShowMessage(const std::vector<InstallerStatus>& statuses, std::string_view title, std::string_view firstButton,
                  std::string_view secondButton, uint32_t value1, uint32_t value2) override;
  int ShowStatus(const InstallerStatus& status, std::string_view title, std::string_view firstButton,
                 std::string_view secondButton, uint32_t value1, uint32_t value2) override;
  void CloseMessageDialog() override;
};

// Registers the one InstallerPrompts object as the prompt service.
void RegisterInstallerPrompts();
