#pragma once
// How the main window, the notifier and the engine's calls reach the message
// dialog and the prompts: the disc prompt, the restart question and the tray
// notice. Their implementation registers itself at start; tests register
// recording ones. Without one: the disc prompt only searches the drives (no
// dialog; not found is the user's cancel), messages answer their first
// button, nothing restarts and no tray icon appears.

#include <cstdint>
#include <string_view>
#include <vector>

#include "Engine/InstallerStatus.h"
#include "Platform/Window/Types.h"

struct MediaRequest;

class PromptService {
 public:
  virtual ~PromptService() = default;

  // --- UI thread ---------------------------------------------------------------
  // WM_APP+1: finds the medium or asks for it, over the owner window. On
  // return the request's result holds the root of the drive found ("X:\"),
  // or is empty when the user cancelled.
  virtual void ShowDiscPrompt(Platform::Window::HINSTANCE instance, Platform::Window::HWND owner,
                              MediaRequest& request);
  // Yes/No over the progress window, else the main window; Yes restarts.
  virtual void PromptForRestart(std::string_view text);
  // A balloon notice from the tray icon of the main window.
  virtual void ShowTrayNotice(std::string_view title, std::string_view text);
  virtual void RemoveTrayNotice();

  // --- Any thread ----------------------------------------------------------------
  // The message dialog, modal on the calling thread (an open one is closed
  // first); the pressed button, 1 for the first and 2 for the second.
  virtual int ShowMessage(const std::vector<InstallerStatus>& statuses, std::string_view title,
                          std::string_view firstButton, std::string_view secondButton, uint32_t value1,
                          uint32_t value2);
  // ShowMessage with one record.
  virtual int ShowStatus(const InstallerStatus& status, std::string_view title, std::string_view firstButton,
                         std::string_view secondButton, uint32_t value1, uint32_t value2);
  // Closes the open message dialog, if any.
  virtual void CloseMessageDialog();
};

// Null restores the built-in answers. The object must outlive its use.
void RegisterPromptService(PromptService* service);
PromptService& GetPromptService();
