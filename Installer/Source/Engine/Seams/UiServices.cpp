/*
 * Stands in for a user interface when none is registered. Most calls do nothing, and those with a
 * result give a neutral one such as an empty text or a zero handle. Two calls still do real work:
 * text is expanded through the installer's localization table, and work meant for the UI thread is
 * run at once. GetUiServices picks the registered object first and the shared built-in otherwise.
 */
#include "Engine/UiServices.h"

#include <atomic>

#include "Engine/SymbolTable.h"

namespace {

std::atomic<UiServices*> g_registered{nullptr};

UiServices& BuiltIn() {
  static UiServices* services = new UiServices();
  return *services;
}

}  // namespace

void UiServices::ApplyDialogFontAndIcons(UiWindow, uint32_t, uintptr_t, intptr_t) {}
void UiServices::CenterWindow(UiWindow, UiWindow) {}
bool UiServices::CreateMainWindow() { return true; }
void UiServices::RunMessageLoop() {}
// The routine runs synchronously on the calling thread, whatever the unnamed flag says, so it has
// finished when this returns. A null routine still gives true.
bool UiServices::RunOnUiThread(UiRoutine routine, void* argument, bool) {
  // No UI thread to hand it to: the work must not be lost.
  if (routine) routine(argument);
  return true;
}
void UiServices::CloseMainWindow() {}
UiWindow UiServices::GetMainWindow() { return 0; }
// Nobody to answer Yes: nothing restarts.
void UiServices::PromptForRestart(std::string_view) {}
std::string UiServices::RequestMedia(std::string_view, std::string_view, std::string_view) { return std::string(); }
void UiServices::ShowTrayNotice(std::string_view, std::string_view) {}
std::string UiServices::ExpandUiText(std::string_view format) {
  return InstallerLocalization::Instance().Expand(format);
}
UiWindow UiServices::GetDialogParent() { return 0; }
uintptr_t UiServices::GetProgramInstance() { return 0; }
void UiServices::ActivateProgressWindow(bool) {}
void UiServices::ShowProgressPage(std::string_view) {}
void UiServices::WaitForOkWithEvent(Corvane::Event&) {}
void UiServices::CloseProgressPage() {}
void UiServices::EnableCancel(bool) {}
void UiServices::CloseMessageDialog() {}
void UiServices::SetSkinArchiveName(std::string_view) {}
bool UiServices::OpenSkinArchive(uint32_t, std::string_view) { return false; }
void UiServices::OnStreamingProgress(uint64_t, uint64_t, uint64_t, uint32_t) {}
void UiServices::CloseProgressWindow() {}
void UiServices::DisableCancel() {}
void UiServices::SetProgress(float, float, std::string_view) {}
void UiServices::SetStatusText(std::string_view, std::string_view, uint32_t) {}
int UiServices::ShowMessage(const std::vector<InstallerStatus>&, std::string_view, std::string_view, std::string_view,
                            uint32_t, uint32_t) {
  // Nobody is asked, so the answer is the same for every severity and button text.
  return 1;
}
void UiServices::ShowProgressWindow(std::string_view) {}
int UiServices::ShowStatus(const InstallerStatus& status, std::string_view title, std::string_view firstButton,
                           std::string_view secondButton, uint32_t value1, uint32_t value2) {
  // The single status becomes a one-element list, so both message calls share one answer.
  return ShowMessage({status}, title, firstButton, secondButton, value1, value2);
}
void UiServices::WaitForOk() {}

void RegisterUiServices(UiServices* services) { g_registered.store(services); }

UiServices& GetUiServices() {
  UiServices* services = g_registered.load();
  return services ? *services : BuiltIn();
}
