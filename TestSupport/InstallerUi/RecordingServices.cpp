/*
 * Keeps the calls made through the progress-window and prompt interfaces in memory, so that a test
 * can compare them with what it expected. A recorder registers itself when built and unregisters
 * when destroyed. A call is stored under lock_ first and then handed to the hook with the lock
 * released. The getters return copies taken under the same lock, so a test can walk through them
 * while the UI thread goes on recording.
 */
#include "TestSupport/InstallerUi/RecordingServices.h"

#include <cstring>

#include "Engine/TextUtil.h"
#include "Platform/Window/Window.h"

namespace W = Platform::Window;

namespace TestSupport::InstallerUi {

namespace {

ProgressCall Call(ProgressCall::Kind kind, std::string text = {}) {
  ProgressCall call;
  call.kind = kind;
  call.text = std::move(text);
  return call;
}

}  // namespace

RecordingProgressWindow::RecordingProgressWindow() { RegisterProgressWindowService(this); }
RecordingProgressWindow::~RecordingProgressWindow() { RegisterProgressWindowService(nullptr); }

// The thread id is taken here, on the caller's thread, which lets a test check where a call
// arrived. The hook gets the same filled-in record that went into calls_.
void RecordingProgressWindow::Add(ProgressCall call) {
  call.thread = W::GetCurrentThreadId();
  std::function<void(const ProgressCall&)> hook;
  {
    Corvane::ScopedLock hold(lock_);
    calls_.push_back(call);
    // The hook is copied so that it runs outside the lock: it may then call Calls, PressOk or
    // SetHook itself, and replacing hook_ meanwhile does not destroy the function being run.
    hook = hook_;
  }
  if (hook) hook(call);
}

W::HWND RecordingProgressWindow::GetWindow() {
  Corvane::ScopedLock hold(lock_);
  return window_;
}

void RecordingProgressWindow::Show(std::string_view page) { Add(Call(ProgressCall::kShow, std::string(page))); }
void RecordingProgressWindow::Close() { Add(Call(ProgressCall::kClose)); }
void RecordingProgressWindow::EnableCancel(bool enabled) {
  ProgressCall call = Call(ProgressCall::kEnableCancel);
  call.flag = enabled;
  Add(call);
}
// The event is kept by pointer, not owned, so it must live until PressOk has signalled it. With
// auto OK on, okEvent_ is left as it was.
void RecordingProgressWindow::WaitForOk(Corvane::Event* okEvent) {
  bool signal = false;
  {
    Corvane::ScopedLock hold(lock_);
    if (autoOk_) {
      signal = true;
    } else {
      okEvent_ = okEvent;
    }
  }
  // The event is stored before this, so a hook may answer with PressOk straight away. The
  // automatic signal comes after it, so a waiter that wakes up finds the call already recorded.
  Add(Call(ProgressCall::kWaitForOk));
  if (signal && okEvent) Corvane::Event::Signal(*okEvent);
}
void RecordingProgressWindow::SetStatusText(std::u16string_view text) {
  Add(Call(ProgressCall::kStatusText, WideToUtf8(text)));
}
void RecordingProgressWindow::SetProgress(float fraction, std::string_view caption) {
  ProgressCall call = Call(ProgressCall::kProgress, std::string(caption));
  call.fraction = fraction;
  Add(call);
}
void RecordingProgressWindow::Activate(bool toggle) {
  ProgressCall call = Call(ProgressCall::kActivate);
  call.flag = toggle;
  Add(call);
}

std::vector<ProgressCall> RecordingProgressWindow::Calls() {
  Corvane::ScopedLock hold(lock_);
  return calls_;
}

size_t RecordingProgressWindow::Count(ProgressCall::Kind kind) {
  Corvane::ScopedLock hold(lock_);
  size_t n = 0;
  for (const ProgressCall& c : calls_) n += c.kind == kind ? 1 : 0;
  return n;
}

// Forgets the calls but keeps the window, the auto OK setting, the hook and a pending event.
void RecordingProgressWindow::Clear() {
  Corvane::ScopedLock hold(lock_);
  calls_.clear();
}

void RecordingProgressWindow::SetWindow(W::HWND window) {
  Corvane::ScopedLock hold(lock_);
  window_ = window;
}

void RecordingProgressWindow::SetAutoOk(bool on) {
  Corvane::ScopedLock hold(lock_);
  autoOk_ = on;
}

// Takes the pointer out under the lock, so two presses cannot signal the same WaitForOk twice, and
// signals after letting the lock go.
bool RecordingProgressWindow::PressOk() {
  Corvane::Event* event = nullptr;
  {
    Corvane::ScopedLock hold(lock_);
    event = okEvent_;
    okEvent_ = nullptr;
  }
  return event && Corvane::Event::Signal(*event);
}

void RecordingProgressWindow::SetHook(std::function<void(const ProgressCall&)> hook) {
  Corvane::ScopedLock hold(lock_);
  hook_ = std::move(hook);
}

RecordingPrompts::RecordingPrompts() { RegisterPromptService(this); }
RecordingPrompts::~RecordingPrompts() { RegisterPromptService(nullptr); }

// Callers update their own record and release the lock before coming here, so the hook can already
// read the new entry through the getters.
void RecordingPrompts::Note(const std::string& what) {
  std::function<void(const std::string&)> hook;
  {
    Corvane::ScopedLock hold(lock_);
    hook = hook_;
  }
  if (hook) hook(what);
}

void RecordingPrompts::ShowDiscPrompt(W::HINSTANCE instance, W::HWND owner, MediaRequest& request) {
  std::string answer;
  {
    Corvane::ScopedLock hold(lock_);
    discPrompts_.push_back(
        {instance, owner, request.volumeLabel, request.checkFile, request.discTitle, W::GetCurrentThreadId()});
    answer = discAnswer_;
  }
  // Copies at most kMediaResultSize - 1 bytes, which leaves room for the terminator. An answer of
  // three characters puts the '\0' at index 3; an empty one writes just the '\0' at index 0, which
  // stands for a cancelled prompt. This happens before the hook runs.
  if (request.result) {
    const size_t n = answer.size() < kMediaResultSize - 1 ? answer.size() : kMediaResultSize - 1;
    std::memcpy(request.result, answer.data(), n);
    request.result[n] = '\0';
  }
  Note("disc prompt");
}

void RecordingPrompts::PromptForRestart(std::string_view text) {
  {
    Corvane::ScopedLock hold(lock_);
    restarts_.emplace_back(text);
  }
  Note("restart");
}

void RecordingPrompts::ShowTrayNotice(std::string_view title, std::string_view text) {
  {
    Corvane::ScopedLock hold(lock_);
    trayNotices_.emplace_back(std::string(title), std::string(text));
  }
  Note("tray notice");
}

void RecordingPrompts::RemoveTrayNotice() {
  {
    Corvane::ScopedLock hold(lock_);
    ++trayRemovals_;
  }
  Note("tray remove");
}

// Keeps no record of its arguments: a test learns of the message through the hook alone, and the
// caller gets 1 whatever was asked.
int RecordingPrompts::ShowMessage(const std::vector<InstallerStatus>&, std::string_view, std::string_view,
                                  std::string_view, uint32_t, uint32_t) {
  Note("message");
  return 1;
}

void RecordingPrompts::CloseMessageDialog() {
  {
    Corvane::ScopedLock hold(lock_);
    ++closes_;
  }
  Note("close message");
}

void RecordingPrompts::SetDiscAnswer(std::string root) {
  Corvane::ScopedLock hold(lock_);
  discAnswer_ = std::move(root);
}

std::vector<DiscPromptCall> RecordingPrompts::DiscPrompts() {
  Corvane::ScopedLock hold(lock_);
  return discPrompts_;
}

std::vector<std::string> RecordingPrompts::RestartPrompts() {
  Corvane::ScopedLock hold(lock_);
  return restarts_;
}

std::vector<std::pair<std::string, std::string>> RecordingPrompts::TrayNotices() {
  Corvane::ScopedLock hold(lock_);
  return trayNotices_;
}

size_t RecordingPrompts::TrayRemovals() {
  Corvane::ScopedLock hold(lock_);
  return trayRemovals_;
}

size_t RecordingPrompts::MessageDialogCloses() {
  Corvane::ScopedLock hold(lock_);
  return closes_;
}

void RecordingPrompts::SetHook(std::function<void(const std::string&)> hook) {
  Corvane::ScopedLock hold(lock_);
  hook_ = std::move(hook);
}

}  // namespace TestSupport::InstallerUi
