/*
 * Gives the edit, rich edit, list view and header window procedures a body that hands each message
 * unchanged to the default window procedure and returns its answer.
 */
#include "ControlCommon.h"
namespace Platform::Window {
LRESULT Internal::EditProcedure(HWND h, uint32_t m, WPARAM w, LPARAM l) { return DefaultWindowProcedure(h, m, w, l); }
LRESULT Internal::RichEditProcedure(HWND h, uint32_t m, WPARAM w, LPARAM l) {
  return DefaultWindowProcedure(h, m, w, l);
}
LRESULT Internal::ListViewProcedure(HWND h, uint32_t m, WPARAM w, LPARAM l) {
  return DefaultWindowProcedure(h, m, w, l);
}
LRESULT Internal::HeaderProcedure(HWND h, uint32_t m, WPARAM w, LPARAM l) { return DefaultWindowProcedure(h, m, w, l); }
}  // namespace Platform::Window
