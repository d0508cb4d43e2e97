// The notification area service: the icons present and a record of calls.

#include "Platform/Shell/Tray.h"

#include <algorithm>

#include "Corvane/Sys/Mutex.h"
#include "Platform/Window/Queue.h"
#include "Platform/Window/Window.h"

namespace Platform::Shell {

namespace {

// One lock guards both lists. The icons hold at most one entry for each pair of window and id,
// because NIM_ADD refuses a pair that is already there.
struct TrayState {
  Corvane::Mutex lock;
  std::vector<TrayCall> calls;
  std::vector<NOTIFYICONDATAW> icons;
};

// The state is never deleted, so calls made during static teardown still find it.
TrayState& Tray() {
  static TrayState* t = new TrayState;
  return *t;
}

// Texts are cut to their room and always end with a terminator.
void Terminate(NOTIFYICONDATAW& d) {
  d.szTip[std::size(d.szTip) - 1] = 0;
  d.szInfo[std::size(d.szInfo) - 1] = 0;
  d.szInfoTitle[std::size(d.szInfoTitle) - 1] = 0;
}

// Copies only the fields whose flag is set in the change; the rest of the icon stays as it was.
void Merge(NOTIFYICONDATAW& icon, const NOTIFYICONDATAW& change) {
  if (change.uFlags & NIF_MESSAGE) icon.uCallbackMessage = change.uCallbackMessage;
  if (change.uFlags & NIF_ICON) icon.hIcon = change.hIcon;
  if (change.uFlags & NIF_TIP) std::copy(std::begin(change.szTip), std::end(change.szTip), icon.szTip);
  if (change.uFlags & NIF_STATE) {
    // Only bits in the mask change: state 1 with a change of 2 becomes 3 under mask 2, but 2 under
    // mask 3.
    icon.dwState = (icon.dwState & ~change.dwStateMask) | (change.dwState & change.dwStateMask);
  }
  if (change.uFlags & NIF_INFO) {
    std::copy(std::begin(change.szInfo), std::end(change.szInfo), icon.szInfo);
    std::copy(std::begin(change.szInfoTitle), std::end(change.szInfoTitle), icon.szInfoTitle);
    icon.dwInfoFlags = change.dwInfoFlags;
    icon.uTimeoutOrVersion = change.uTimeoutOrVersion;
  }
  // Flags add up, so an icon that asked for messages when added still gets them after a change
  // that names only the tip.
  icon.uFlags |= change.uFlags;
}

}  // namespace

bool NotifyIcon(uint32_t message, const NOTIFYICONDATAW& data) {
  // The caller's record stays untouched; the terminated copy feeds both the icon and the call
  // record.
  NOTIFYICONDATAW copy = data;
  Terminate(copy);
  TrayState& t = Tray();
  Corvane::ScopedLock hold(t.lock);
  auto it = std::find_if(t.icons.begin(), t.icons.end(),
                         [&](const NOTIFYICONDATAW& i) { return i.hWnd == copy.hWnd && i.uID == copy.uID; });
  // A wrong size or a gone window skips the switch but still reaches the record below.
  bool ok = copy.cbSize == kNotifyIconDataSize && Window::IsWindow(copy.hWnd);
  if (ok) {
    switch (message) {
      case NIM_ADD:
        ok = it == t.icons.end();
        if (ok) {
          // Starts from an empty record, so a field filled without its flag does not reach the
          // icon.
          NOTIFYICONDATAW icon;
          icon.hWnd = copy.hWnd;
          icon.uID = copy.uID;
          Merge(icon, copy);
          t.icons.push_back(icon);
        }
        break;
      case NIM_MODIFY:
        ok = it != t.icons.end();
        if (ok) Merge(*it, copy);
        break;
      case NIM_DELETE:
        ok = it != t.icons.end();
        if (ok) t.icons.erase(it);
        break;
      case NIM_SETVERSION:
        // Versions 0 to 4 are accepted; a higher one leaves the icon unchanged.
        ok = it != t.icons.end() && copy.uTimeoutOrVersion <= 4;
        if (ok) it->uTimeoutOrVersion = copy.uTimeoutOrVersion;
        break;
      case NIM_SETFOCUS:
        ok = it != t.icons.end();
        break;
      default:
        ok = false;
        break;
    }
  }
  t.calls.push_back(TrayCall{message, copy, ok});
  return ok;
}

std::vector<TrayCall> GetTrayCalls() {
  TrayState& t = Tray();
  Corvane::ScopedLock hold(t.lock);
  // The copy is made while the lock is held, so later calls do not alter what the caller got.
  return t.calls;
}

std::vector<NOTIFYICONDATAW> GetTrayIcons() {
  TrayState& t = Tray();
  Corvane::ScopedLock hold(t.lock);
  return t.icons;
}

void ResetTray() {
  TrayState& t = Tray();
  Corvane::ScopedLock hold(t.lock);
  t.calls.clear();
  t.icons.clear();
}

bool DeliverTrayEvent(HWND window, uint32_t id, uint32_t code) {
  uint32_t callback = 0;
  {
    TrayState& t = Tray();
    Corvane::ScopedLock hold(t.lock);
    auto it = std::find_if(t.icons.begin(), t.icons.end(),
                           [&](const NOTIFYICONDATAW& i) { return i.hWnd == window && i.uID == id; });
    // A callback number of 0 counts as asking for no messages, even with the flag set.
    if (it == t.icons.end() || !(it->uFlags & NIF_MESSAGE) || !it->uCallbackMessage) return false;
    callback = it->uCallbackMessage;
  }
  return Window::PostMessage(window, callback, id, static_cast<Window::LPARAM>(code));
}

}  // namespace Platform::Shell
