#pragma once
// Input: the one injection entry for keys, characters and the mouse (tests
// and the presenter use it), key states, the cursor and mouse tracking.
//
// Keys go to the thread of the foreground window, to its focus window (to
// its active window as WM_SYSKEY* when nothing has the focus). Mouse input
// goes to the capture window, else to the deepest visible window under the
// point (a disabled child passes it to its parent; a disabled top-level
// window gets none), queued to the window's thread; that thread hit-tests
// (WM_NCHITTEST), activates on a press, makes double-clicks for classes with
// CS_DBLCLKS and the non-client area, and reports leaving and hovering to
// windows that asked with TrackMouseEvent.

#include <cstdint>

#include "Platform/Window/Types.h"

namespace Platform::Window {

enum class InputKind : uint8_t {
  KeyDown,       // key: a virtual key (VK_*, 'A'..'Z', '0'..'9')
  KeyUp,         // key
  Character,     // character: a UTF-16 unit, delivered as WM_CHAR as it is
  MouseMove,     // point
  ButtonDown,    // button, point
  ButtonUp,      // button, point
  Wheel,         // point, wheelDelta (WHEEL_DELTA per notch)
  PointerLeave,  // the pointer left every window of the program
  // window: activate it and make it the foreground window. Queued to the
  // window's thread and done there, so the injecting thread never waits.
  Activate,
  // Another program came to the front: the foreground window is
  // deactivated, on its own thread.
  OtherProgramActivated,
};

enum class MouseButton : uint8_t { Left, Right, Middle };

struct InputEvent {
  InputKind kind = InputKind::MouseMove;
  uint32_t key = 0;
  char16_t character = 0;
  MouseButton button = MouseButton::Left;
  POINT point;  // screen coordinates
  int32_t wheelDelta = 0;
  HWND window;  // Activate
};

// Callable from any thread. False when the event reached no window (the key
// and button state and the cursor change all the same).
bool InjectInput(const InputEvent& event);
bool InjectKey(uint32_t virtualKey, bool down);
bool InjectKeyPress(uint32_t virtualKey);  // down, then up
bool InjectCharacter(char16_t character);
bool InjectMouseMove(POINT screenPoint);
bool InjectMouseButton(MouseButton button, bool down, POINT screenPoint);
// A move to the point, a press and a release there.
bool InjectClick(POINT screenPoint, MouseButton button = MouseButton::Left);
bool InjectPointerLeave();

// The state as the calling thread's messages have reported it: 0x8000 (as a
// negative value) while down, bit 1 toggled by every press.
int16_t GetKeyState(uint32_t virtualKey);
// The state now: 0x8000 while down, bit 1 when pressed since the previous
// query of this key.
int16_t GetAsyncKeyState(uint32_t virtualKey);
bool GetCursorPos(POINT* out);
// Moves the cursor as an injected move does.
bool SetCursorPos(int32_t x, int32_t y);

// TME_LEAVE: WM_MOUSELEAVE once the mouse leaves the window (at once when it
// is not over it); TME_HOVER: WM_MOUSEHOVER once the mouse rests within the
// hover rectangle for the hover time on the layer's clock. TME_CANCEL ends,
// TME_QUERY fills in what is tracked. One window is tracked at a time.
bool TrackMouseEvent(TRACKMOUSEEVENT* request);

HCURSOR SetCursor(HCURSOR cursor);
HCURSOR LoadSystemCursor(int32_t id);  // IDC_*

// Forgets key, button and tracking state, capture and the cursor position.
// For tests.
void ResetInputState();

}  // namespace Platform::Window
