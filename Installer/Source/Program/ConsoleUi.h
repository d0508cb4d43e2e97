#pragma once
// What the program shows while the progress window and the message dialog
// are not part of the user interface: status lines and messages on standard
// error, the message log of option `errors`, and in hidden processing mode
// progress, status lines and messages to the controlling process.

#include "UI/Main/ProgressWindowService.h"
#include "UI/Main/PromptService.h"

class ConsoleProgress : public ProgressWindowService {
 public:
  void Show(std::string_view page) override;
  void Close() override;
  void WaitForOk(Corvane::Event* okEvent) override;
  void SetStatusText(std::u16string_view text) override;
  void SetProgress(float fraction, std::string_view caption) override;

 private:
  int lastPercent_ = -1;
};

class ConsolePrompts : public PromptService {
 public:
  int ShowMessage(const std::vector<InstallerStatus>& statuses, std::string_view title, std::string_view firstButton,
                  std::string_view secondButton, uint32_t value1, uint32_t value2) override;
};

// Registers both with the user interface.
void RegisterConsoleUi();
