#pragma once
// The notification area ("tray"): icons of windows with a tip and a balloon
// notice. Nothing is shown outside the program; the service keeps the icons
// that are present and records every call with every field, and tests (or a
// presenter) deliver the shell's callback codes to the icon's window.

#include <cstdint>
#include <vector>

#include "Platform/Window/Types.h"

namespace Platform::Shell {

using Window::HICON;
using Window::HWND;

inline constexpr uint32_t NIM_ADD = 0;
inline constexpr uint32_t NIM_MODIFY = 1;
inline constexpr uint32_t NIM_DELETE = 2;
inline constexpr uint32_t NIM_SETFOCUS = 3;
inline constexpr uint32_t NIM_SETVERSION = 4;

inline constexpr uint32_t NIF_MESSAGE = 0x01;
inline constexpr uint32_t NIF_ICON = 0x02;
inline constexpr uint32_t NIF_TIP = 0x04;
inline constexpr uint32_t NIF_STATE = 0x08;
inline constexpr uint32_t NIF_INFO = 0x10;

inline constexpr uint32_t NIIF_NONE = 0;
inline constexpr uint32_t NIIF_INFO = 1;
inline constexpr uint32_t NIIF_WARNING = 2;
inline constexpr uint32_t NIIF_ERROR = 3;

inline constexpr uint32_t NOTIFYICON_VERSION = 3;

// Callback codes (lParam of the icon's callback message with version 3).
inline constexpr uint32_t NIN_SELECT = 0x400;
inline constexpr uint32_t NIN_BALLOONSHOW = 0x402;
inline constexpr uint32_t NIN_BALLOONHIDE = 0x403;
inline constexpr uint32_t NIN_BALLOONTIMEOUT = 0x404;
inline constexpr uint32_t NIN_BALLOONUSERCLICK = 0x405;

// The size field programs give for the record with the balloon fields.
inline constexpr uint32_t kNotifyIconDataSize = 936;

struct NOTIFYICONDATAW {
  uint32_t cbSize = kNotifyIconDataSize;
  HWND hWnd;
  uint32_t uID = 0;
  uint32_t uFlags = 0;
  uint32_t uCallbackMessage = 0;
  HICON hIcon;
  char16_t szTip[128] = {};
  uint32_t dwState = 0;
  uint32_t dwStateMask = 0;
  char16_t szInfo[256] = {};
  uint32_t uTimeoutOrVersion = 0;  // balloon time-out in ms, or the version for NIM_SETVERSION
  char16_t szInfoTitle[64] = {};
  uint32_t dwInfoFlags = 0;
};

// Adds, changes or removes an icon of a window (one per window and id).
// False when the record's size is not kNotifyIconDataSize, the window is
// gone, an added icon exists already or a changed one does not.
bool NotifyIcon(uint32_t message, const NOTIFYICONDATAW& data);

struct TrayCall {
  uint32_t message = 0;
  NOTIFYICONDATAW data;
  bool accepted = false;
};
// Every call so far, in order, refused ones too.
std::vector<TrayCall> GetTrayCalls();
// The icons present, with their fields as they stand (version included).
std::vector<NOTIFYICONDATAW> GetTrayIcons();
// Forgets the calls and the icons (tests).
void ResetTray();

// The shell's notice about an icon: posts its callback message to its
// window (wParam the icon id, lParam the code), as for version 3. False
// when the icon is not there or asked for no messages.
bool DeliverTrayEvent(HWND window, uint32_t id, uint32_t code);

}  // namespace Platform::Shell
