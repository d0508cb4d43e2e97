/*
 * Connects the engine's prompt service to the dialogs and system notices of this UI. The methods
 * hold no state: they replace null strings or drop a spare number and pass the call on.
 * RegisterInstallerPrompts has to run before the service can reach them.
 */
#include "UI/Prompts/InstallerPrompts.h"

#include "UI/Main/InstallerWindow.h"
#include "UI/Messages/MessageDialog.h"
#include "UI/Prompts/DiscPrompt.h"
#include "UI/Prompts/SystemPrompts.h"

namespace W = Platform::Window;

void InstallerPrompts::ShowDiscPrompt(W::HINSTANCE instance, W::HWND owner, MediaRequest& request) {
  // Without a result buffer there is nowhere to write the answer, so no dialog opens.
  if (!request.result) return;
  DiscPrompt::Show(instance, owner, request.volumeLabel ? request.volumeLabel : "",
                   request.checkFile ? request.checkFile : "", request.discTitle ? request.discTitle : "",
                   request.result);
}

void InstallerPrompts::PromptForRestart(std::string_view text) { ShowRestartPrompt(text); }

void InstallerPrompts::ShowTrayNotice(std::string_view title, std::string_view text) { ShowTrayBalloon(title, text); }

void InstallerPrompts::RemoveTrayNotice() { RemoveTrayBalloon(); }

int InstallerPrompts::ShowMessage(const std::vector<InstallerStatus>& statuses, std::string_view title,
                                  std::string_view firstButton, std::string_view secondButton, uint32_t value1,
                                  uint32_t) {
  return MessageDialog::Run(statuses, title, firstButton, secondButton, value1);
}

int InstallerPrompts::ShowStatus(const InstallerStatus& status, std::string_view title, std::string_view firstButton,
                                 std::string_view secondButton, uint32_t value1, uint32_t) {
  return MessageDialog::Run({status}, title, firstButton, secondButton, value1);
}

void InstallerPrompts::CloseMessageDialog() { CloseOpenMessageDialog(); }

void RegisterInstallerPrompts() {
  // One object is made on the first call and kept for the life of the process, so registering
  // again hands over the same pointer.
  static InstallerPrompts* prompts = new InstallerPrompts();
  RegisterPromptService(prompts);
}
