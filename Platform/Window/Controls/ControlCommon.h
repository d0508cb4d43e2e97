#pragma once
// Helpers shared by the standard controls (private to the layer).

#include <memory>

#include "Platform/Window/Constants.h"
#include "Platform/Window/Queue.h"
#include "Platform/Window/Types.h"
#include "Platform/Window/Window.h"
#include "WindowSystem.h"

namespace Platform::Window::Internal {

// The control's state attached to its window (lock held by the caller).
template <class State>
State* StateLocked(HWND window) {
  WindowRecord* w = FindAny(window);
  return w ? dynamic_cast<State*>(w->control.get()) : nullptr;
}

template <class State>
void Attach(HWND window) {
  Lock lock = Acquire();
  if (WindowRecord* w = FindAny(window)) {
    if (!dynamic_cast<State*>(w->control.get())) w->control = std::make_unique<State>();
  }
}

// WM_COMMAND with a notification code to the control's parent.
inline void NotifyParent(HWND control, uint32_t code) {
  HWND parent = GetAncestor(control, GA_PARENT);
  if (!parent) return;
  SendMessage(parent, WM_COMMAND, MakeWParam(static_cast<uint32_t>(GetControlId(control)), code), ToParam(control));
}

inline void Repaint(HWND window, bool erase = true) { InvalidateRect(window, nullptr, erase); }

inline RECT ClientOf(HWND window) {
  RECT r;
  GetClientRect(window, &r);
  return r;
}

// Procedures of the standard controls.
LRESULT ButtonProcedure(HWND, uint32_t, WPARAM, LPARAM);
LRESULT StaticProcedure(HWND, uint32_t, WPARAM, LPARAM);
LRESULT EditProcedure(HWND, uint32_t, WPARAM, LPARAM);
LRESULT ProgressProcedure(HWND, uint32_t, WPARAM, LPARAM);
LRESULT RichEditProcedure(HWND, uint32_t, WPARAM, LPARAM);
LRESULT ListViewProcedure(HWND, uint32_t, WPARAM, LPARAM);
LRESULT HeaderProcedure(HWND, uint32_t, WPARAM, LPARAM);

}  // namespace Platform::Window::Internal
