#pragma once
// Windows: classes, creation and destruction, procedures and subclassing,
// window data, texts, parents, owners and children, z-order, showing,
// enabling, focus and activation, geometry, regions, invalid areas, scroll
// bars, system metrics, colours and the screen.
//
// A window belongs to the thread that created it: its procedure runs on that
// thread, and SendMessage from another thread waits for it there. Calls that
// change a window may come from any thread unless they say otherwise; the
// messages they cause reach the owner thread. Every call on a handle that
// names no window (never made, or destroyed) fails without effect and leaves
// ERROR_INVALID_WINDOW_HANDLE as the thread's last error.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Platform/Window/Constants.h"
#include "Platform/Window/Types.h"

namespace Platform::Window {

// ---- Classes ---------------------------------------------------------------

// The class's atom (0xC000 and up), or 0 when the name is taken
// (ERROR_CLASS_ALREADY_EXISTS) or the record is malformed. Names compare
// case-blind (ASCII).
uint16_t RegisterClass(const WNDCLASSEXW& record);
// False while windows of the class exist, or when there is no such class.
bool UnregisterClass(const char16_t* name, HINSTANCE instance);
bool GetClassInfo(HINSTANCE instance, const char16_t* name, WNDCLASSEXW* out);
std::u16string GetClassName(HWND window);
intptr_t GetClassValue(HWND window, int32_t index);
intptr_t SetClassValue(HWND window, int32_t index, intptr_t value);

// ---- Creation, destruction, procedures ------------------------------------------

// Creates a window of a registered class; `id` is the control id of a child
// window (its menu handle value for a top-level window, which has no menu
// bar here). Sends WM_GETMINMAXINFO (sizable windows), WM_NCCREATE,
// WM_NCCALCSIZE, WM_CREATE, WM_SIZE, WM_MOVE, WM_PARENTNOTIFY and, with
// WS_VISIBLE, shows the window. None when the class is unknown, a child
// lacks its parent, or WM_NCCREATE / WM_CREATE refuse.
HWND CreateWindow(uint32_t exStyle, const char16_t* className, const char16_t* text, uint32_t style, int32_t x,
                  int32_t y, int32_t width, int32_t height, HWND parent, uintptr_t id, HINSTANCE instance,
                  void* createParam);

// Only the owner thread may destroy a window. Owned windows go first; then
// WM_DESTROY reaches the window and after it each child (the children still
// exist while it runs), then WM_NCDESTROY reaches the children and last the
// window. The handle never names a window again.
bool DestroyWindow(HWND window);
bool IsWindow(HWND window);

LRESULT DefaultWindowProcedure(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam);
LRESULT CallWindowProcedure(WNDPROC procedure, HWND window, uint32_t message, WPARAM wParam, LPARAM lParam);

// GWLP_*/GWL_* indexes, DWLP_* of dialogs, or byte offsets into the class's
// window extra bytes (a pointer-sized value). Setting GWL_STYLE or
// GWL_EXSTYLE sends WM_STYLECHANGING (which may change the new value) and
// WM_STYLECHANGED; the frame is recomputed only by SetWindowPosition with
// SWP_FRAMECHANGED. Setting GWLP_WNDPROC subclasses the window and answers
// the previous procedure.
intptr_t GetWindowValue(HWND window, int32_t index);
intptr_t SetWindowValue(HWND window, int32_t index, intptr_t value);
uint32_t GetWindowStyle(HWND window);
uint32_t GetWindowExStyle(HWND window);

// ---- Texts ------------------------------------------------------------------------

bool SetWindowText(HWND window, const char16_t* text);  // sends WM_SETTEXT
// Copies at most maxCount - 1 units and a terminator (WM_GETTEXT); the count copied.
int32_t GetWindowText(HWND window, char16_t* buffer, int32_t maxCount);
std::u16string GetWindowText(HWND window);
int32_t GetWindowTextLength(HWND window);
// The text as the window keeps it, read without a message: for callers
// that must never wait for the window's thread (the presenter).
std::u16string GetStoredWindowText(HWND window);
// The icon WM_GETICON would answer (ICON_BIG, ICON_SMALL, ICON_SMALL2: the
// small one, else the class's), read without a message.
HICON GetStoredWindowIcon(HWND window, uint32_t kind);

// ---- Relations ---------------------------------------------------------------------

// The parent of a child window, the owner of an owned top-level window, else none.
HWND GetParent(HWND window);
// Makes the window a child of `parent` (none: a top-level window); the old parent.
HWND SetParent(HWND window, HWND parent);
HWND GetAncestor(HWND window, uint32_t kind);
HWND GetRelatedWindow(HWND window, uint32_t relation);  // GW_*
bool IsChild(HWND parent, HWND window);                 // any depth
HWND GetDialogItem(HWND parent, int32_t id);            // a direct child by control id
int32_t GetControlId(HWND window);
// Every descendant in z-order, depth first (a child, then its children).
bool EnumerateChildWindows(HWND parent, const std::function<bool(HWND)>& visit);
bool EnumerateChildWindows(HWND parent, WNDENUMPROC callback, LPARAM argument);
// Top-level windows from the top of the z-order down.
bool EnumerateTopLevelWindows(const std::function<bool(HWND)>& visit);
bool EnumerateThreadWindows(uint32_t threadId, const std::function<bool(HWND)>& visit);
// A top-level window by class name and/or caption (null matches any).
HWND FindWindow(const char16_t* className, const char16_t* caption);

uint32_t GetCurrentThreadId();
uint32_t GetCurrentProcessId();
// The owner thread of the window (0 for none); the process id into *processId.
uint32_t GetWindowThreadProcessId(HWND window, uint32_t* processId);

// ---- Showing, enabling ---------------------------------------------------------------

// Answers whether the window was visible before.
bool ShowWindow(HWND window, int32_t command);
// The window and every ancestor carry WS_VISIBLE.
bool IsWindowVisible(HWND window);
bool IsIconic(HWND window);
bool IsZoomed(HWND window);
// Sends WM_ENABLE; a disabled window loses the focus and the capture.
// Answers whether the window was disabled before.
bool EnableWindow(HWND window, bool enable);
bool IsWindowEnabled(HWND window);

// ---- Geometry ------------------------------------------------------------------------

// Screen coordinates.
bool GetWindowRect(HWND window, RECT* out);
// (0, 0, width, height) of the client area.
bool GetClientRect(HWND window, RECT* out);
bool ClientToScreen(HWND window, POINT* point);
bool ScreenToClient(HWND window, POINT* point);
// From one window's client coordinates to another's (none: the screen).
// Answers the horizontal offset in the low word and the vertical in the high.
int32_t MapWindowPoints(HWND from, HWND to, POINT* points, uint32_t count);
// Moves, sizes, reorders, shows or hides (SWP_*). x, y are parent client
// coordinates (screen for a top-level window). Sends WM_WINDOWPOSCHANGING
// (whose default handling clamps a sizable top-level window to its
// WM_GETMINMAXINFO tracking sizes), WM_NCCALCSIZE when the size changes or
// with SWP_FRAMECHANGED, WM_WINDOWPOSCHANGED (whose default handling sends
// WM_MOVE and WM_SIZE).
bool SetWindowPosition(HWND window, HWND insertAfter, int32_t x, int32_t y, int32_t cx, int32_t cy, uint32_t flags);
bool MoveWindow(HWND window, int32_t x, int32_t y, int32_t width, int32_t height, bool repaint);
// The window rectangle for a client rectangle of that style.
bool AdjustWindowRect(RECT* rect, uint32_t style, bool hasMenu, uint32_t exStyle);
// The client rectangle (window coordinates) the default WM_NCCALCSIZE gives
// a window of this style and size.
RECT DefaultClientRect(uint32_t style, uint32_t exStyle, int32_t width, int32_t height);
// The deepest visible, enabled window under a screen point (window regions
// honoured), none outside every window.
HWND WindowFromPoint(POINT screenPoint);
// A direct child under a point in the parent's client coordinates, the
// parent itself when no child is there, none outside the parent.
HWND ChildWindowFromPoint(HWND parent, POINT clientPoint, uint32_t flags);

// ---- Window regions ------------------------------------------------------------------

// The window takes ownership of the region (window coordinates) and deletes
// the one it had; none removes the shape. Hit testing and painting honour it.
bool SetWindowRegion(HWND window, HRGN region, bool redraw);
HRGN GetWindowRegion(HWND window);  // the region the window owns, or none

// ---- Focus, activation, capture ----------------------------------------------------

// The focus of the calling thread moves to the window (it must be the
// thread's own): WM_KILLFOCUS to the old one, WM_SETFOCUS to the new one; its
// top-level window is activated first. None removes the focus. Answers the
// window that had the focus (none when the window cannot take it).
HWND SetFocus(HWND window);
HWND GetFocus();  // the calling thread's focus
HWND SetActiveWindow(HWND window);
HWND GetActiveWindow();  // the calling thread's active window
// Activates a top-level window of any thread and makes it the foreground.
bool SetForegroundWindow(HWND window);
// The foreground window; none while another program is in front (or nothing is).
HWND GetForegroundWindow();
// Another program comes to the front: our foreground window is deactivated.
void ActivateOtherProgram();
// Mouse input goes to this window until ReleaseCapture.
HWND SetCapture(HWND window);
bool ReleaseCapture();
HWND GetCapture();

// ---- Invalid areas, painting state -------------------------------------------------

// Adds a client rectangle (null: the whole client area) to the update area;
// erase asks for WM_ERASEBKGND before the next WM_PAINT.
bool InvalidateRect(HWND window, const RECT* rect, bool erase);
bool ValidateRect(HWND window, const RECT* rect);
// Sends WM_PAINT now when the update area is not empty.
bool UpdateWindow(HWND window);
bool RedrawWindow(HWND window, const RECT* rect, HRGN region, uint32_t flags);
// Bounds of the update area (client coordinates); false when it is empty.
bool GetUpdateRect(HWND window, RECT* out, bool erase);
std::vector<RECT> GetUpdateRects(HWND window);

// ---- Scroll bars of a window (WS_VSCROLL, WS_HSCROLL) ---------------------------------

// Answers the new position. The page is limited to the range and the
// position to [min, max - page + 1].
int32_t SetScrollInfo(HWND window, int32_t bar, const SCROLLINFO& info, bool redraw);
bool GetScrollInfo(HWND window, int32_t bar, SCROLLINFO* info);
int32_t SetScrollPos(HWND window, int32_t bar, int32_t position, bool redraw);
int32_t GetScrollPos(HWND window, int32_t bar);
bool SetScrollRange(HWND window, int32_t bar, int32_t minimum, int32_t maximum, bool redraw);
bool GetScrollRange(HWND window, int32_t bar, int32_t* minimum, int32_t* maximum);
// Adds or removes WS_VSCROLL / WS_HSCROLL and recomputes the frame.
bool ShowScrollBar(HWND window, int32_t bar, bool show);

// ---- Metrics, colours, screen ------------------------------------------------------

int32_t GetSystemMetric(int32_t index);
void SetSystemMetric(int32_t index, int32_t value);
COLORREF GetSystemColor(int32_t index);
void SetSystemColor(int32_t index, COLORREF colour);
// The virtual screen (SM_XVIRTUALSCREEN ...) and the primary screen's size;
// the work area is clipped to it.
void SetScreen(const RECT& screen);
RECT GetScreen();
void SetWorkArea(const RECT& area);
RECT GetWorkArea();

// The defaults: metrics, colours, a 1024 x 768 screen with a 1024 x 728 work
// area. For tests; windows are not touched.
void ResetSystemSettings();

}  // namespace Platform::Window
