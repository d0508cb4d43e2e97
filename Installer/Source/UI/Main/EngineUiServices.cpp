/*
 * Carries the engine's UI requests to the main window, the progress window and the prompt service.
 * Restart prompts and direct progress window calls go through OnUiThread, which runs them in place
 * on the UI thread and otherwise blocks the caller until that thread has run them. A tray notice
 * is posted instead, so it travels as a heap copy that outlives the caller's text. Another group
 * of calls passes unchanged to UiNotifier. RegisterEngineUiServices hands the one instance to the
 * engine's registry.
 */
#include "UI/Main/EngineUiServices.h"

#include <functional>
#include <string>

#include "Corvane/Sys/Event.h"
#include "UI/Dialogs/DialogUtilities.h"
#include "UI/Main/InstallerWindow.h"
#include "UI/Main/ProgressWindowService.h"
#include "UI/Main/PromptService.h"
#include "UI/Notifier/UiNotifier.h"
#include "UI/Skin/SkinArchive.h"
#include "UI/Skin/SkinnedDialogs.h"

namespace W = Platform::Window;

namespace {

// Work that must run on the UI thread, from whichever thread asks: directly
// there, else sent (the caller waits, so the work may use its stack). False
// when the UI thread cannot be reached.
bool OnUiThread(const std::function<void()>& work) {
  if (InstallerWindow::IsUiThread()) {
    work();
    return true;
  }
  // The lambda captures nothing, so it converts to a plain routine pointer, and the work itself
  // travels as the void argument. The const_cast is only needed to get through that void pointer;
  // the lambda casts back to const. Waiting (true) keeps `work` alive until it has been called.
  return InstallerWindow::RunOnUiThread([](void* p) { (*static_cast<const std::function<void()>*>(p))(); },
                                        const_cast<std::function<void()>*>(&work), true);
}

// Owns the text of a posted notice, because the views given to ShowTrayNotice may be gone by the
// time the UI thread handles it.
struct TrayNotice {
  std::string title;
  std::string text;
};

}  // namespace

void InstallerUiServices::ApplyDialogFontAndIcons(UiWindow dialog, uint32_t message, uintptr_t wParam,
                                                  intptr_t lParam) {
  ::ApplyDialogFontAndIcons(W::HWND{dialog}, message, wParam, lParam);
}

void InstallerUiServices::CenterWindow(UiWindow window, UiWindow reference) {
  ::CenterWindow(W::HWND{window}, W::HWND{reference});
}

// The calling thread becomes the UI thread: IsUiThread compares against the thread that owns this
// window, so the same thread has to run RunMessageLoop.
bool InstallerUiServices::CreateMainWindow() { return InstallerWindow::Create(InstallerApp::Instance()); }

void InstallerUiServices::RunMessageLoop() { InstallerWindow::RunMessageLoop(); }

bool InstallerUiServices::RunOnUiThread(UiRoutine routine, void* argument, bool wait) {
  return InstallerWindow::RunOnUiThread(routine, argument, wait);
}

// Only posts WM_CLOSE, so this returns before the window has acted on it.
void InstallerUiServices::CloseMainWindow() { InstallerApp::Instance().CloseMainWindow(); }

UiWindow InstallerUiServices::GetMainWindow() { return InstallerApp::Instance().GetMainWindow().Value(); }

void InstallerUiServices::PromptForRestart(std::string_view text) {
  const std::string copy(text);
  OnUiThread([&] { InstallerWindow::PromptForRestart(copy); });
}

// Needs no OnUiThread, since RequestMedia sends a message to the main window and waits for the
// reply itself.
std::string InstallerUiServices::RequestMedia(std::string_view volumeLabel, std::string_view fileName,
                                              std::string_view promptTitle) {
  return InstallerWindow::RequestMedia(volumeLabel, fileName, promptTitle);
}

void InstallerUiServices::ShowTrayNotice(std::string_view title, std::string_view text) {
  // The install thread's last word: posted, so it never waits for the UI.
  auto* notice = new TrayNotice{std::string(title), std::string(text)};
  // One party deletes the notice. Normally that is `show`, after the text has been used; when the
  // post is refused `show` never runs, so the branch below deletes it.
  auto show = [](void* p) {
    auto* n = static_cast<TrayNotice*>(p);
    InstallerWindow::ShowTrayNotice(n->title, n->text);
    delete n;
  };
  // Also true before the main window exists, so an early notice goes straight to the prompt
  // service.
  if (InstallerWindow::IsUiThread()) {
    show(notice);
  } else if (!InstallerWindow::RunOnUiThread(show, notice, false)) {
    delete notice;
  }
}

UiWindow InstallerUiServices::GetDialogParent() {
  // The progress window is preferred as parent; without one the main window serves, and with
  // neither the result is 0.
  W::HWND parent = GetProgressWindowService().GetWindow();
  if (!parent) parent = InstallerApp::Instance().GetMainWindow();
  return parent.Value();
}

uintptr_t InstallerUiServices::GetProgramInstance() { return InstallerApp::Instance().GetInstance().Value(); }

void InstallerUiServices::ActivateProgressWindow(bool toggle) {
  OnUiThread([&] { GetProgressWindowService().Activate(toggle); });
}

// The page view may be captured by reference because OnUiThread does not return before Show has
// finished.
void InstallerUiServices::ShowProgressPage(std::string_view page) {
  OnUiThread([&] { GetProgressWindowService().Show(page); });
}

// The service receives the event by address, so the event has to stay alive until it has been
// signalled.
void InstallerUiServices::WaitForOkWithEvent(Corvane::Event& pressed) {
  // A UI thread that cannot be reached shows no OK button: the waiter goes on.
  if (!OnUiThread([&] { GetProgressWindowService().WaitForOk(&pressed); })) Corvane::Event::Signal(pressed);
}

void InstallerUiServices::CloseProgressPage() {
  OnUiThread([] { GetProgressWindowService().Close(); });
}

void InstallerUiServices::EnableCancel(bool enable) {
  OnUiThread([&] { GetProgressWindowService().EnableCancel(enable); });
}

// Runs on the calling thread, unlike the progress calls above, so the prompt service has to do any
// switch of threads itself.
void InstallerUiServices::CloseMessageDialog() { GetPromptService().CloseMessageDialog(); }

void InstallerUiServices::SetSkinArchiveName(std::string_view name) {
  // A string_view need not end in a terminator, so a temporary string supplies one; it lives until
  // the call returns.
  SkinArchive::Instance().SetArchiveName(std::string(name).c_str());
}

bool InstallerUiServices::OpenSkinArchive(uint32_t parentArchive, std::string_view folder) {
  RegisterSkinnedDialogs();
  return SkinArchive::Instance().Open(parentArchive, std::string(folder).c_str());
}

void InstallerUiServices::OnStreamingProgress(uint64_t requested, uint64_t present, uint64_t received,
                                              uint32_t throughput) {
  FormatTransferProgress(requested, present, received, throughput);
}

void InstallerUiServices::CloseProgressWindow() { UiNotifier::CloseProgressWindow(); }

void InstallerUiServices::DisableCancel() { UiNotifier::DisableCancel(); }

void InstallerUiServices::SetProgress(float fraction, float second, std::string_view caption) {
  UiNotifier::SetProgress(fraction, second, caption);
}

void InstallerUiServices::SetStatusText(std::string_view text, std::string_view format, uint32_t flag) {
  // Only the low eight bits of the flag get through: 0x101 arrives as 1.
  UiNotifier::SetStatusText(text, format, static_cast<uint8_t>(flag));
}

int InstallerUiServices::ShowMessage(const std::vector<InstallerStatus>& statuses, std::string_view title,
                                     std::string_view firstButton, std::string_view secondButton, uint32_t value1,
                                     uint32_t value2) {
  return UiNotifier::ShowMessage(statuses, title, firstButton, secondButton, value1, value2);
}

void InstallerUiServices::ShowProgressWindow(std::string_view page) { UiNotifier::ShowProgressWindow(page); }

int InstallerUiServices::ShowStatus(const InstallerStatus& status, std::string_view title, std::string_view firstButton,
                                    std::string_view secondButton, uint32_t value1, uint32_t value2) {
  return UiNotifier::ShowStatus(status, title, firstButton, secondButton, value1, value2);
}

void InstallerUiServices::WaitForOk() { UiNotifier::WaitForOk(); }

void RegisterEngineUiServices() {
  // Made on the first call and never deleted, so the registered pointer stays valid until the
  // process ends; later calls register the same object again.
  static InstallerUiServices* services = new InstallerUiServices();
  RegisterUiServices(services);
}
