#pragma once
// Handles, message arguments, procedures and the records that messages carry.
//
// Windows, menus, modules and cursors are named by 32-bit values that are
// never reused in a process (0 = none), like the drawing objects of
// Platform/Graphics. Message arguments, results and window data values are
// pointer-sized; texts are UTF-16.

#include <cstdint>

#include "Platform/Graphics/Basics.h"

namespace Platform::Window {

using Graphics::COLORREF;
using Graphics::HBITMAP;
using Graphics::HBRUSH;
using Graphics::HDC;
using Graphics::HFONT;
using Graphics::HGDIOBJ;
using Graphics::HICON;
using Graphics::HRGN;
using Graphics::POINT;
using Graphics::RECT;
using Graphics::SIZE;

struct WindowTag;
struct MenuTag;
struct ModuleTag;
struct CursorTag;

using HWND = Graphics::Handle<WindowTag>;
using HMENU = Graphics::Handle<MenuTag>;
using HINSTANCE = Graphics::Handle<ModuleTag>;
using HCURSOR = Graphics::Handle<CursorTag>;

using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;

using Graphics::FromParam;
using Graphics::ToParam;

// Places in the z-order that SetWindowPosition takes instead of a window.
inline constexpr HWND HWND_TOP{0};
inline constexpr HWND HWND_BOTTOM{1};
inline constexpr HWND HWND_TOPMOST{0xFFFFFFFFu};
inline constexpr HWND HWND_NOTOPMOST{0xFFFFFFFEu};
// SendMessage / PostMessage to every top-level window.
inline constexpr HWND HWND_BROADCAST{0xFFFFu};

using WNDPROC = LRESULT (*)(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam);
// A dialog procedure answers whether it handled the message (and for some
// messages the result itself).
using DLGPROC = intptr_t (*)(HWND dialog, uint32_t message, WPARAM wParam, LPARAM lParam);
using TIMERPROC = void (*)(HWND window, uint32_t message, uintptr_t id, uint32_t time);
// Enumerations stop when the callback answers false.
using WNDENUMPROC = bool (*)(HWND window, LPARAM argument);

constexpr uint16_t LoWord(uintptr_t v) { return static_cast<uint16_t>(v & 0xFFFF); }
constexpr uint16_t HiWord(uintptr_t v) { return static_cast<uint16_t>((v >> 16) & 0xFFFF); }
constexpr int16_t SignedLoWord(uintptr_t v) { return static_cast<int16_t>(v & 0xFFFF); }
constexpr int16_t SignedHiWord(uintptr_t v) { return static_cast<int16_t>((v >> 16) & 0xFFFF); }
constexpr uint32_t MakeLong(uint16_t low, uint16_t high) { return static_cast<uint32_t>(low) | (uint32_t{high} << 16); }
constexpr WPARAM MakeWParam(uint32_t low, uint32_t high) { return MakeLong(LoWord(low), LoWord(high)); }
constexpr LPARAM MakeLParam(int32_t low, int32_t high) {
  return static_cast<LPARAM>(MakeLong(static_cast<uint16_t>(low), static_cast<uint16_t>(high)));
}
constexpr LPARAM PointToLParam(POINT p) { return MakeLParam(p.x, p.y); }
constexpr POINT PointFromLParam(LPARAM l) { return POINT{SignedLoWord(l), SignedHiWord(l)}; }

// Pointer arguments travel as integers.
template <class T>
LPARAM PtrToLParam(T* p) {
  return reinterpret_cast<LPARAM>(p);
}
template <class T>
T* LParamToPtr(LPARAM l) {
  return reinterpret_cast<T*>(l);
}

struct MSG {
  HWND hwnd;
  uint32_t message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  uint32_t time = 0;  // milliseconds of the layer's clock
  POINT pt;           // cursor position in screen coordinates
};

// WM_NCCREATE and WM_CREATE.
struct CREATESTRUCTW {
  void* lpCreateParams = nullptr;
  HINSTANCE hInstance;
  HMENU hMenu;  // the control id for a child window
  HWND hwndParent;
  int32_t cy = 0;
  int32_t cx = 0;
  int32_t y = 0;
  int32_t x = 0;
  uint32_t style = 0;
  const char16_t* lpszName = nullptr;
  const char16_t* lpszClass = nullptr;
  uint32_t dwExStyle = 0;
};

// WM_WINDOWPOSCHANGING and WM_WINDOWPOSCHANGED.
struct WINDOWPOS {
  HWND hwnd;
  HWND hwndInsertAfter;
  int32_t x = 0;
  int32_t y = 0;
  int32_t cx = 0;
  int32_t cy = 0;
  uint32_t flags = 0;
};

// WM_GETMINMAXINFO: sizes are window sizes, positions screen coordinates.
struct MINMAXINFO {
  POINT ptReserved;
  POINT ptMaxSize;
  POINT ptMaxPosition;
  POINT ptMinTrackSize;
  POINT ptMaxTrackSize;
};

// WM_NCCALCSIZE with wParam TRUE: rgrc[0] holds the proposed window rectangle
// (parent coordinates) and comes back as the client rectangle; rgrc[1] and
// rgrc[2] hold the old window and client rectangles.
struct NCCALCSIZE_PARAMS {
  RECT rgrc[3];
  WINDOWPOS* lppos = nullptr;
};

// WM_STYLECHANGING (may change styleNew) and WM_STYLECHANGED.
struct STYLESTRUCT {
  uint32_t styleOld = 0;
  uint32_t styleNew = 0;
};

// The window class record. cbSize is sizeof(WNDCLASSEXW) or 48, the size the
// programs of the original platform passed.
struct WNDCLASSEXW {
  uint32_t cbSize = sizeof(WNDCLASSEXW);
  uint32_t style = 0;
  WNDPROC lpfnWndProc = nullptr;
  int32_t cbClsExtra = 0;
  int32_t cbWndExtra = 0;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  // A brush, or a system colour index + 1 (COLOR_WINDOW + 1) as a handle value.
  HBRUSH hbrBackground;
  const char16_t* lpszMenuName = nullptr;
  const char16_t* lpszClassName = nullptr;
  HICON hIconSm;
};

struct PAINTSTRUCT {
  HDC hdc;
  bool fErase = false;  // the background still needs erasing
  RECT rcPaint;         // bounds of the area to paint, client coordinates
};

struct SCROLLINFO {
  uint32_t cbSize = sizeof(SCROLLINFO);
  uint32_t fMask = 0;
  int32_t nMin = 0;
  int32_t nMax = 0;
  uint32_t nPage = 0;
  int32_t nPos = 0;
  int32_t nTrackPos = 0;
};

struct TRACKMOUSEEVENT {
  uint32_t cbSize = sizeof(TRACKMOUSEEVENT);
  uint32_t dwFlags = 0;
  HWND hwndTrack;
  uint32_t dwHoverTime = 0;  // milliseconds; HOVER_DEFAULT for the system's
};

// Sent with WM_NOTIFY; control records begin with it.
struct NMHDR {
  HWND hwndFrom;
  uintptr_t idFrom = 0;
  int32_t code = 0;
};

// WM_DRAWITEM.
struct DRAWITEMSTRUCT {
  uint32_t CtlType = 0;
  uint32_t CtlID = 0;
  uint32_t itemID = 0;
  uint32_t itemAction = 0;
  uint32_t itemState = 0;
  HWND hwndItem;
  HDC hDC;
  RECT rcItem;
  uintptr_t itemData = 0;
};

// WM_MEASUREITEM.
struct MEASUREITEMSTRUCT {
  uint32_t CtlType = 0;
  uint32_t CtlID = 0;
  uint32_t itemID = 0;
  uint32_t itemWidth = 0;
  uint32_t itemHeight = 0;
  uintptr_t itemData = 0;
};

}  // namespace Platform::Window
