#pragma once
// Puts the user interface behind the engine's seam ("Engine/UiServices.h"):
// the main window and its loop, RunOnUiThread, RequestMedia, the notifier
// and the dialog utilities directly; the progress window, the message dialog
// and the prompts through their services (ProgressWindowService.h,
// PromptService.h). The program calls it once at start, before the first
// pass.

#include "Engine/UiServices.h"

// The user interface's answers to the engine.
class InstallerUiServices : public UiServices {
 public:
  void ApplyDialogFontAndIcons(UiWindow dialog, uint32_t message, uintptr_t wParam, intptr_t lParam) override;
  void CenterWindow(UiWindow window, UiWindow reference) override;

  bool CreateMainWindow() override;
  void RunMessageLoop() override;
  bool RunOnUiThread(UiRoutine routine, void* argument, bool wait) override;
  void CloseMainWindow() override;
  UiWindow GetMainWindow() override;
  void PromptForRestart(std::string_view text) override;
  std::string RequestMedia(std::string_view volumeLabel, std::string_view fileName,
                           std::string_view promptTitle) override;
  void ShowTrayNotice(std::string_view title, std::string_view text) override;
  UiWindow GetDialogParent() override;
  uintptr_t GetProgramInstance() override;

  void ActivateProgressWindow(bool toggle) override;
  void ShowProgressPage(std::string_view page) override;
  void WaitForOkWithEvent(Corvane::Event& pressed) override;
  void CloseProgressPage() override;
  void EnableCancel(bool enable) override;
  void CloseMessageDialog() override;
  // The skin archive; the skinned dialogs stand behind the progress window's
  // and the message dialog's skin seams from the first attempt to open it.
  void SetSkinArchiveName(std::string_view name) override;
  bool OpenSkinArchive(uint32_t parentArchive, std::string_view folder) override;

  void OnStreamingProgress(uint64_t requested, uint64_t present, uint64_t received, uint32_t throughput) override;

  void CloseProgressWindow() override;
  void DisableCancel() override;
  void SetProgress(float fraction, float second, std::string_view caption) override;
  void SetStatusText(std::string_view text, std::string_view format, uint32_t flag) override;
  int ShowMessage(const std::vector<InstallerStatus>& statuses, std::string_view title, std::string_view firstButton,
                  std::string_view secondButton, uint32_t value1, uint32_t value2) override;
  void ShowProgressWindow(std::string_view page) override;
  int ShowStatus(const InstallerStatus& status, std::string_view title, std::string_view firstButton,
                 std::string_view secondButton, uint32_t value1, uint32_t value2) override;
  void WaitForOk() override;
};

// Registers the one InstallerUiServices object with the engine.
void RegisterEngineUiServices();
