/*
 * Runs the hidden main window, through which other threads reach the UI thread. Create makes the
 * window, and RunMessageLoop then serves it until Teardown posts the quit message. RunOnUiThread
 * packs a routine into a heap record and sends or posts it; WindowProc runs the routine and frees
 * the record. Requests for a disc arrive the same way, but point to a buffer on the sender's
 * stack. WM_CLOSE stops a running install, or else ends the loop while the window stays for the
 * next pass.
 */
#include "UI/Main/InstallerWindow.h"

#include <cstring>

#include "Corvane/Sys/File.h"
#include "Engine/Conditions.h"
#include "Engine/InstallMedia.h"
#include "Engine/InstallerEngine.h"
#include "Engine/LocalizedText.h"
#include "Engine/SymbolTable.h"
#include "Engine/TextUtil.h"
#include "Operations/WindowsUtilities.h"
#include "Platform/Graphics/Icons.h"
#include "Platform/Window/Constants.h"
#include "Platform/Window/Dialog.h"
#include "Platform/Window/Queue.h"
#include "Platform/Window/Resources.h"
#include "Platform/Window/Window.h"
#include "UI/Dialogs/DialogUtilities.h"
#include "UI/Main/ProgressWindowService.h"
#include "UI/Main/PromptService.h"

namespace W = Platform::Window;

namespace {

// Caption, system menu and minimize box, without WS_VISIBLE: never shown.
constexpr uint32_t kMainWindowStyle = 0x00CA0000;

// WM_USER + 4 and WM_USER + 5, the codes the shell sends when a balloon times out or is clicked.
constexpr uint32_t kBalloonTimedOut = 0x404;
constexpr uint32_t kBalloonClicked = 0x405;

// A sent call, seen through the record the UI thread frees: the sender
// learns from `ran` whether the window procedure took the record, and frees
// it itself when the send was never served.
struct SentCall {
  UiRoutine function = nullptr;
  void* argument = nullptr;
  bool ran = false;
};

void RunSentCall(void* argument) {
  auto* sent = static_cast<SentCall*>(argument);
  // Set before the function runs: it says that the window procedure has taken the record and will
  // free it, not that the function has finished.
  sent->ran = true;
  sent->function(sent->argument);
}

void CopyResult(char* result, const std::string& text) {
  // Longer text is cut to leave one byte for the terminator, so the result is terminated at any
  // length.
  const size_t length = text.size() < kMediaResultSize - 1 ? text.size() : kMediaResultSize - 1;
  std::memcpy(result, text.data(), length);
  result[length] = '\0';
}

// WM_CLOSE without an install, and WM_DESTROY. The window itself stays: it
// serves the next pass.
void Teardown() {
  Conditions& conditions = Conditions::Instance();
  if (conditions.IsSet("PromptForRestart")) {
    // Cleared first, from both sets, so that a second teardown never asks
    // again whichever set named it.
    conditions.Set("PromptForRestart", false);
    conditions.SetRunTime("PromptForRestart", false);
    // Asked before the quit message is posted, because a modal dialog's own message loop would end
    // on meeting it.
    InstallerWindow::PromptForRestart(LocalizedText("{Win32_GenericRestartMessage}"));
  }
  ReleaseMediaFileMap();
  InstallerWindow::RemoveTrayNotice();
  W::PostQuitMessage(0);
}

}  // namespace

// The first defined symbol wins, so a set ApplicationName hides the other two. With none defined
// the class name is empty.
std::u16string InstallerWindow::MakeClassName() {
  static constexpr struct {
    const char* symbol;
    const char* text;
  } kNames[] = {
      {"ApplicationName", "(Corvane Entertainment) {ApplicationName} Installer"},
      {"DisplayProductName", "(Corvane Entertainment) {DisplayProductName} Installer"},
      {"ProductName", "(Corvane Entertainment) {ProductName} Installer"},
  };
  const InstallerProductData& product = InstallerProductData::Instance();
  for (const auto& name : kNames) {
    if (product.IsDefined(name.symbol)) return Utf8ToWide(product.Expand(name.text));
  }
  return std::u16string();
}

InstallerIcons InstallerWindow::LoadIcons(std::string_view programFile) {
  InstallerIcons icons;
  const std::string path(programFile);
  if (!path.empty() && Corvane::File::IsFile(path.c_str())) {
    const std::u16string wide = Utf8ToWide(path);
    W::HICON large, small;
    // The return value counts icons, so one is enough to enter; a size that was not found is
    // filled in below.
    if (Platform::Graphics::ExtractIconExW(wide.c_str(), 0, &large, &small, 1) >= 1) {
      icons.large = large;
      icons.small = small;
    }
  }
  // One size missing from the file still leaves a picture for it.
  if (!icons.large) icons.large = W::LoadSystemIcon(W::IDI_APPLICATION);
  if (!icons.small) icons.small = W::LoadSystemIcon(W::IDI_APPLICATION);
  return icons;
}

const InstallerIcons& InstallerWindow::GetIcons() { return InstallerApp::Instance().GetIcons(); }

bool InstallerWindow::Create(InstallerApp& app) {
  // A second call keeps a living window. A handle whose window has since been destroyed falls
  // through, and a new window is made.
  if (app.GetMainWindow() && W::IsWindow(app.GetMainWindow())) return true;
  // Set before registration, since the class record points at the application's copy of the name.
  app.SetClassName(MakeClassName());
  // A caption that was set beforehand is kept; only an empty one gets the default text.
  if (app.GetCaption().empty()) app.SetCaption(LocalizedTextW("{Installer}"));
  const InstallerIcons& icons = app.GetIcons();
  W::WNDCLASSEXW& record = app.ClassRecord();
  record.hIcon = icons.large;
  record.hIconSm = icons.small;
  if (!W::RegisterClass(record)) return false;

  int32_t width = 0, height = 0;
  app.GetMaxSize(&width, &height);
  const W::HWND window = W::CreateWindow(0, app.GetClassName().c_str(), app.GetCaption().c_str(), kMainWindowStyle,
                                         W::CW_USEDEFAULT, 0, width, height, W::HWND{}, 0, app.GetInstance(), nullptr);
  if (!window) {
    // Without a main window nothing could end the pass's message loop.
    W::UnregisterClass(app.GetClassName().c_str(), app.GetInstance());
    return false;
  }
  // From here on IsUiThread compares real threads, and RunOnUiThread has a window to send to.
  // Messages that arrive during CreateWindow are still handled without a stored main window.
  app.SetMainWindow(window);
  CenterWindowOnScreen(window);
  return true;
}

void InstallerWindow::RunMessageLoop() {
  W::MSG message;
  // GetMessage gives 0 for WM_QUIT and -1 on failure; both end the loop.
  while (W::GetMessage(&message, W::HWND{}, 0, 0) > 0) {
    // A dialog that takes the message may unregister itself (or another)
    // while it handles it, so the walk resumes after the handle it offered.
    std::set<W::HWND>& dialogs = InstallerApp::Instance().ModelessDialogs();
    bool taken = false;
    for (auto it = dialogs.begin(); it != dialogs.end();) {
      const W::HWND dialog = *it;
      if (W::HandleDialogMessage(dialog, &message)) {
        taken = true;
        break;
      }
      // Looks up the next handle by value instead of advancing an iterator that may be dead. With
      // dialogs 3, 5 and 9, if 5 is removed while 3 is being offered the message, the walk goes on
      // at 9.
      it = dialogs.upper_bound(dialog);
    }
    // A message a dialog has taken must not be dispatched as well, or it would be handled twice.
    if (taken) continue;
    W::TranslateMessage(message);
    W::DispatchMessage(message);
  }
}

bool InstallerWindow::RunOnUiThread(UiRoutine function, void* argument, bool wait) {
  const W::HWND window = InstallerApp::Instance().GetMainWindow();
  if (!function || !window) return false;
  if (wait) {
    // The SentCall can live on this stack because the send waits. The UiCall is on the heap
    // because the window procedure deletes it.
    SentCall sent{function, argument, false};
    auto* call = new UiCall{&RunSentCall, &sent};
    W::SendMessage(window, kUiCallMessage, 0, W::PtrToLParam(call));
    // The send's own result cannot tell, as the window procedure answers 0 to this message in any
    // case.
    if (sent.ran) return true;
    delete call;
    return false;
  }
  auto* call = new UiCall{function, argument};
  // True only means queued. The routine runs later, so its argument must stay valid until then.
  if (W::PostMessage(window, kUiCallMessage, 0, W::PtrToLParam(call))) return true;
  delete call;
  return false;
}

std::string InstallerWindow::RequestMedia(std::string_view volumeLabel, std::string_view checkFile,
                                          std::string_view discTitle) {
  const W::HWND window = InstallerApp::Instance().GetMainWindow();
  if (!window) return std::string();
  const std::string label(volumeLabel), check(checkFile), title(discTitle);
  // Starts zeroed, so a send that is never served gives an empty string. Request and buffer may
  // sit on the stack because SendMessage returns only after the handler is done.
  char result[kMediaResultSize] = {};
  MediaRequest request{label.c_str(), check.c_str(), title.c_str(), result};
  W::SendMessage(window, kRequestMediaMessage, 0, W::PtrToLParam(&request));
  // Ends the text within the buffer whatever the handler wrote.
  result[kMediaResultSize - 1] = '\0';
  return std::string(result);
}

void InstallerWindow::PromptForRestart(std::string_view text) { GetPromptService().PromptForRestart(text); }

void InstallerWindow::ShowTrayNotice(std::string_view title, std::string_view text) {
  GetPromptService().ShowTrayNotice(title, text);
}

void InstallerWindow::RemoveTrayNotice() { GetPromptService().RemoveTrayNotice(); }

bool InstallerWindow::IsUiThread() {
  const W::HWND window = InstallerApp::Instance().GetMainWindow();
  // Before the main window exists there is nobody to hand work to, so the caller counts as the UI
  // thread and does it itself.
  if (!window) return true;
  return W::GetWindowThreadProcessId(window, nullptr) == W::GetCurrentThreadId();
}

W::LRESULT InstallerWindow::WindowProc(InstallerApp& app, W::HWND window, uint32_t message, W::WPARAM wParam,
                                       W::LPARAM lParam) {
  switch (message) {
    case W::WM_CREATE:
      return 0;
    case W::WM_ERASEBKGND:
      W::InvalidateRect(window, nullptr, false);
      // Nonzero tells the system that the background needs no further erasing.
      return 1;
    case W::WM_GETMINMAXINFO:
      if (auto* info = W::LParamToPtr<W::MINMAXINFO>(lParam)) {
        app.GetMaxSize(&info->ptMaxSize.x, &info->ptMaxSize.y);
      }
      return 0;
    case W::WM_CLOSE: {
      InstallerEngine& engine = InstallerEngine::Instance();
      if (engine.IsInstalling()) {
        // Closing during an install only asks the engine to stop; the loop keeps running, so the
        // UI thread can still serve the engine's calls.
        engine.RequestStop();
      } else {
        Teardown();
      }
      return 0;
    }
    case W::WM_DESTROY:
      // May follow a teardown from WM_CLOSE; the restart question is not repeated, as its
      // condition was cleared the first time.
      Teardown();
      return 0;
    case kRequestMediaMessage:
      if (auto* request = W::LParamToPtr<MediaRequest>(lParam); request && request->result) {
        // Same choice of owner as GetDialogParent: the progress window if there is one, else the
        // main window.
        W::HWND owner = GetProgressWindowService().GetWindow();
        if (!owner) owner = app.GetMainWindow();
        GetPromptService().ShowDiscPrompt(app.GetInstance(), owner, *request);
        request->result[kMediaResultSize - 1] = '\0';
      }
      return 1;
    case kFindDriveMessage:
      // Uses the same record as a media request but only searches the drives, without prompting.
      if (auto* request = W::LParamToPtr<MediaRequest>(lParam); request && request->result) {
        std::string drive;
        FindDiscDrive(request->volumeLabel ? request->volumeLabel : "", request->checkFile ? request->checkFile : "",
                      &drive);
        CopyResult(request->result, drive);
      }
      return 1;
    case kUiCallMessage:
      if (auto* call = W::LParamToPtr<UiCall>(lParam)) {
        if (call->function) call->function(call->argument);
        // Frees the record for sent and posted calls alike. Whatever the argument points to still
        // belongs to the caller or the routine.
        delete call;
      }
      return 0;
    case kTrayNoticeMessage:
      if (lParam == kBalloonTimedOut || lParam == kBalloonClicked) RemoveTrayNotice();
      return 0;
    default:
      return W::DefaultWindowProcedure(window, message, wParam, lParam);
  }
}

W::LRESULT InstallerWindow::ClassProc(W::HWND window, uint32_t message, W::WPARAM wParam, W::LPARAM lParam) {
  return WindowProc(InstallerApp::Instance(), window, message, wParam, lParam);
}

void RegisterModelessDialog(W::HWND dialog) {
  // The message loop walks this set without a lock, so dialogs have to be added and removed on the
  // UI thread. A null handle is ignored.
  if (dialog) InstallerApp::Instance().ModelessDialogs().insert(dialog);
}

void UnregisterModelessDialog(W::HWND dialog) { InstallerApp::Instance().ModelessDialogs().erase(dialog); }
