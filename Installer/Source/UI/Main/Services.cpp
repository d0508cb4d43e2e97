/*
 * Gives access to the progress window and the prompts through replaceable services. Each getter
 * returns the registered object, or a built-in one that shows nothing, so callers need no null
 * check and the installer can run without a visible UI. The built-ins still answer where somebody
 * waits: the OK event is signalled at once and messages return 1. Registration stores a bare
 * pointer, so a service must outlive its use.
 */
#include <atomic>
#include <cstring>
#include <string>

#include "Corvane/Sys/Event.h"
#include "Operations/WindowsUtilities.h"
#include "UI/Main/InstallerWindow.h"
#include "UI/Main/ProgressWindowService.h"
#include "UI/Main/PromptService.h"

namespace W = Platform::Window;

namespace {

std::atomic<ProgressWindowService*> g_progress{nullptr};
std::atomic<PromptService*> g_prompts{nullptr};

template <class T>
T& BuiltIn() {
  // One object for each service type, made the first time nothing is registered and never deleted.
  static T* service = new T();
  return *service;
}

}  // namespace

// The null handle makes callers fall back to the main window as owner.
W::HWND ProgressWindowService::GetWindow() { return W::HWND{}; }
void ProgressWindowService::Show(std::string_view) {}
void ProgressWindowService::Close() {}
void ProgressWindowService::EnableCancel(bool) {}
void ProgressWindowService::WaitForOk(Corvane::Event* okEvent) {
  // No window, so nobody could press OK: the waiting thread goes on.
  if (okEvent) Corvane::Event::Signal(*okEvent);
}
void ProgressWindowService::SetStatusText(std::u16string_view) {}
void ProgressWindowService::SetProgress(float, std::string_view) {}
void ProgressWindowService::Activate(bool) {}

// Registering null brings the built-in service back.
void RegisterProgressWindowService(ProgressWindowService* service) { g_progress.store(service); }

ProgressWindowService& GetProgressWindowService() {
  // Read once into a local, so that the test and the use see the same pointer even if another
  // thread registers in between.
  ProgressWindowService* service = g_progress.load();
  return service ? *service : BuiltIn<ProgressWindowService>();
}

void PromptService::ShowDiscPrompt(W::HINSTANCE, W::HWND, MediaRequest& request) {
  // Nobody to ask: a medium that is not in a drive counts as cancelled.
  std::string drive;
  if (!request.result) return;
  // Cleared before the search, so a disc that is not found leaves an empty result, the same as a
  // cancelled prompt.
  request.result[0] = '\0';
  if (!FindDiscDrive(request.volumeLabel ? request.volumeLabel : "", request.checkFile ? request.checkFile : "",
                     &drive)) {
    return;
  }
  const size_t length = drive.size() < kMediaResultSize - 1 ? drive.size() : kMediaResultSize - 1;
  std::memcpy(request.result, drive.data(), length);
  request.result[length] = '\0';
}
void PromptService::PromptForRestart(std::string_view) {}
void PromptService::ShowTrayNotice(std::string_view, std::string_view) {}
void PromptService::RemoveTrayNotice() {}
int PromptService::ShowMessage(const std::vector<InstallerStatus>&, std::string_view, std::string_view,
                               std::string_view, uint32_t, uint32_t) {
  return 1;
}
int PromptService::ShowStatus(const InstallerStatus& status, std::string_view title, std::string_view firstButton,
                              std::string_view secondButton, uint32_t value1, uint32_t value2) {
  // A single status is shown as a list of one, so both calls share one answer.
  return ShowMessage({status}, title, firstButton, secondButton, value1, value2);
}
void PromptService::CloseMessageDialog() {}

void RegisterPromptService(PromptService* service) { g_prompts.store(service); }

PromptService& GetPromptService() {
  PromptService* service = g_prompts.load();
  return service ? *service : BuiltIn<PromptService>();
}
