#pragma once
// Notices of what happens to windows, for the drawing layer's surfaces, the
// presenter and screenshots. Observers are called on the thread that made
// the change, after it, without the layer's lock; they must not block on
// another window thread.

#include <cstdint>

#include "Platform/Window/Types.h"

namespace Platform::Window {

class WindowObserver {
 public:
  virtual ~WindowObserver() = default;
  virtual void WindowCreated(HWND) {}
  // The handle is still valid here for the last time (before WM_NCDESTROY's
  // clean-up frees the window's state).
  virtual void WindowDestroyed(HWND) {}
  virtual void WindowShown(HWND) {}
  virtual void WindowHidden(HWND) {}
  // Position or size changed; the rectangles are in screen coordinates.
  virtual void WindowMoved(HWND, const RECT& /*window*/, const RECT& /*client*/) {}
  virtual void WindowZOrderChanged(HWND) {}
  virtual void WindowRegionChanged(HWND) {}
  virtual void WindowTextChanged(HWND) {}
  virtual void WindowIconChanged(HWND) {}
  // Part of the window needs painting (client coordinates; frame true for the
  // non-client area).
  virtual void WindowInvalidated(HWND, const RECT& /*area*/, bool /*frame*/) {}
  virtual void WindowActivated(HWND, bool /*active*/) {}
};

void AddWindowObserver(WindowObserver* observer);
void RemoveWindowObserver(WindowObserver* observer);

}  // namespace Platform::Window
