/*
 * Asks the user about a restart, requests it, and shows or removes a tray balloon for the
 * installer's main window. The restart box takes the progress window as owner and falls back to
 * the main window. The balloon is skipped while this process is in front, and showing and removing
 * name the icon by the same window and id.
 */
#include "UI/Prompts/SystemPrompts.h"

#include <string>

#include "Engine/TextUtil.h"
#include "Engine/UiServices.h"
#include "Operations/WindowsUtilities.h"
#include "Platform/Restart/Restart.h"
#include "Platform/Shell/Tray.h"
#include "Platform/Window/Constants.h"
#include "Platform/Window/Dialog.h"
#include "Platform/Window/Window.h"
#include "UI/Main/InstallerApp.h"
#include "UI/Main/InstallerWindow.h"
#include "UI/Main/ProgressWindowService.h"

namespace W = Platform::Window;
namespace S = Platform::Shell;

namespace {

constexpr uint32_t kBalloonTimeout = 30000;

// Into a field of `room` units with its terminator, never half a pair.
template <size_t N>
void CopyCut(char16_t (&field)[N], std::string_view text) {
  const std::u16string wide = Utf8ToWide(text);
  size_t length = wide.size() < N - 1 ? wide.size() : N - 1;
  // With room for 64 units, 63 can hold text; if unit 62 is the first half of a surrogate pair,
  // the cut moves back to 62 units, so the pair is dropped whole.
  if (length < wide.size() && length > 0 && wide[length - 1] >= 0xD800 && wide[length - 1] <= 0xDBFF) --length;
  for (size_t i = 0; i < length; ++i) field[i] = wide[i];
  field[length] = u'\0';
}

bool ThisProcessInFront() {
  const W::HWND front = W::GetForegroundWindow();
  // With no foreground window the answer is false, and the balloon may be shown.
  if (!front) return false;
  uint32_t process = 0;
  W::GetWindowThreadProcessId(front, &process);
  return process == W::GetCurrentProcessId();
}

}  // namespace

void ShowRestartPrompt(std::string_view text) {
  W::HWND owner = GetProgressWindowService().GetWindow();
  if (!owner) owner = InstallerApp::Instance().GetMainWindow();
  const std::u16string caption = LocalizedTextW("{Win32_RestartRequired}");
  if (W::ShowMessageBox(owner, Utf8ToWide(text).c_str(), caption.c_str(), W::MB_YESNO) == W::IDYES) {
    RestartWindows();
  }
}

bool RestartWindows() {
  // Before NT there is no privilege to enable, so the request goes out directly; on NT a refused
  // privilege ends here without one.
  if (IsWindowsNT() && !Platform::Restart::EnableShutdownPrivilege()) return false;
  return Platform::Restart::RequestRestart();
}

void ShowTrayBalloon(std::string_view title, std::string_view text) {
  const W::HWND main = InstallerApp::Instance().GetMainWindow();
  if (!IsWindows2000OrLater() || !main || ThisProcessInFront()) return;
  S::NOTIFYICONDATAW data;
  data.cbSize = S::kNotifyIconDataSize;
  data.hWnd = main;
  data.uID = 0;
  data.uFlags = S::NIF_MESSAGE | S::NIF_ICON | S::NIF_INFO;
  data.uCallbackMessage = kTrayNoticeMessage;
  data.hIcon = InstallerWindow::GetIcons().small;
  CopyCut(data.szTip, title);
  CopyCut(data.szInfoTitle, title);
  CopyCut(data.szInfo, text);
  data.uTimeoutOrVersion = kBalloonTimeout;
  data.dwInfoFlags = S::NIIF_INFO;
  // A notice the shell refuses is not reported.
  S::NotifyIcon(S::NIM_ADD, data);
  // The same field held the timeout for the add, so it is refilled between the calls; the version
  // can be set only for an icon that exists.
  data.uTimeoutOrVersion = S::NOTIFYICON_VERSION;
  S::NotifyIcon(S::NIM_SETVERSION, data);
}

void RemoveTrayBalloon() {
  const W::HWND main = InstallerApp::Instance().GetMainWindow();
  if (!IsWindows2000OrLater() || !main) return;
  S::NOTIFYICONDATAW data;
  data.cbSize = S::kNotifyIconDataSize;
  data.hWnd = main;
  data.uID = 0;
  S::NotifyIcon(S::NIM_DELETE, data);
}
