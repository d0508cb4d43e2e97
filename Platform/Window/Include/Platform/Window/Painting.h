#pragma once
// Where painting hooks into the window layer: paint begin and end, window
// device contexts, and the default drawing of backgrounds, frames and the
// standard controls. The window layer keeps the message protocol (update
// areas, WM_NCPAINT, WM_ERASEBKGND, WM_CTLCOLOR*, WM_DRAWITEM); the pixels
// are the drawing layer's.

#include <cstdint>

#include "Platform/Window/Types.h"

namespace Platform::Window {

// Takes the update area: sends WM_ERASEBKGND when an erase is pending (its
// answer clears fErase), validates, and gives a device context clipped to
// the area. Use on the window's own thread, paired with EndPaint.
HDC BeginPaint(HWND window, PAINTSTRUCT* paint);
bool EndPaint(HWND window, const PAINTSTRUCT* paint);

// Device contexts over the client area and the whole window.
HDC GetDC(HWND window);
HDC GetWindowDC(HWND window);
bool ReleaseDC(HWND window, HDC dc);

// The default procedure's WM_ERASEBKGND: fills the client area with the
// class background. True when it painted.
bool DefaultEraseBackground(HWND window, HDC dc);
// The default procedure's WM_NCPAINT: frame, caption, caption buttons,
// system menu icon and window scroll bars.
void PaintNonClient(HWND window);
// The WM_PAINT of a standard control (static, button, progress bar, edit,
// rich text, list, header, menu window, message box parts).
void PaintControl(HWND window, HDC dc);
// A brush of a system colour (never deleted); none without drawing.
HBRUSH GetSystemColorBrush(int32_t index);
// The default answer to WM_CTLCOLOR*: sets the context's colours and gives
// the background brush.
HBRUSH DefaultControlColor(uint32_t message, HDC dc);

// The parts of a window's frame in window coordinates, as the default
// procedure lays them out and hit-tests them; empty rectangles for parts the
// window does not have.
struct FrameView {
  RECT window;  // (0, 0, width, height)
  RECT client;
  RECT caption;
  RECT closeButton;
  RECT maximizeButton;
  RECT minimizeButton;
  RECT systemMenuButton;
  RECT verticalScroll;  // the window's own scroll bars
  RECT horizontalScroll;
  int32_t frameX = 0;  // thickness of the outer frame
  int32_t frameY = 0;
  bool active = false;         // the caption shows the active state
  intptr_t pressedButton = 0;  // HTCLOSE, HTMINBUTTON or HTMAXBUTTON while pressed
};
bool GetFrameView(HWND window, FrameView* out);

// The parts of a window scroll bar (window coordinates): arrows, the page
// areas before and after the thumb, the thumb.
struct ScrollBarView {
  RECT bar;
  RECT arrowBefore;
  RECT arrowAfter;
  RECT pageBefore;
  RECT pageAfter;
  RECT thumb;
  int32_t pressedPart = 0;  // 1 arrow before, 2 arrow after, 3 thumb, 4 page before, 5 page after
};
bool GetScrollBarView(HWND window, int32_t bar, ScrollBarView* out);

}  // namespace Platform::Window
