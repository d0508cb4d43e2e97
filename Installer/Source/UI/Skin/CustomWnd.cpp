/*
 * Takes over existing windows through a shared window procedure and supplies the skin's drawing
 * helpers. Attach stores the object pointer in the window's user data, SubclassProc finds it there
 * and passes messages to WindowProc, whose return value picks who answers: above zero the previous
 * procedure, zero the handler's own result, below zero the default procedure. Detaching writes the
 * saved procedure and user data back. CQVBmpWnd builds on this to paint a borrowed bitmap through
 * a short-lived MemoryDC.
 */
#include "UI/Skin/CustomWnd.h"

#include <algorithm>
#include <string>

#include "Platform/Graphics/Drawing.h"
#include "Platform/Graphics/Text.h"
#include "Platform/Window/Painting.h"
#include "Platform/Window/Window.h"

namespace G = Platform::Graphics;
namespace W = Platform::Window;

// ---- CQVCustomWnd ----------------------------------------------------------

CQVCustomWnd::~CQVCustomWnd() {
  // A virtual call from here can't reach a derived override, so a derived class with OnDetach work
  // runs it in its own destructor, as CQVBmpWnd does.
  if (IsAttached()) RestoreWindow();
}

bool CQVCustomWnd::Attach(HWND window) {
  if (IsAttached() || !W::IsWindow(window)) return false;
  const auto current = reinterpret_cast<WNDPROC>(W::GetWindowValue(window, W::GWLP_WNDPROC));
  // Attaching a second object would save SubclassProc as its own oldProc_ and replace the user
  // data, so passing a message on would call back into the same object without end.
  if (current == &CQVCustomWnd::SubclassProc) return false;
  // The pointer goes in before the procedure, because SubclassProc looks it up on the first
  // message. While attached, other code must not overwrite the window's user data.
  oldUserData_ = W::SetWindowValue(window, W::GWLP_USERDATA, reinterpret_cast<intptr_t>(this));
  oldProc_ = reinterpret_cast<WNDPROC>(
      W::SetWindowValue(window, W::GWLP_WNDPROC, reinterpret_cast<intptr_t>(&CQVCustomWnd::SubclassProc)));
  window_ = window;
  OnAttach();
  return true;
}

// OnDetach runs first, while the handle is still there for killing timers or releasing capture. It
// runs even when nothing is attached, so overrides have to cope with that.
void CQVCustomWnd::Detach() {
  OnDetach();
  if (IsAttached()) RestoreWindow();
}

void CQVCustomWnd::RestoreWindow() {
  if (!window_) return;
  // A window that is already destroyed is not written to, but the fields below are cleared either
  // way, so the object can be attached again.
  if (W::IsWindow(window_)) {
    W::SetWindowValue(window_, W::GWLP_WNDPROC, reinterpret_cast<intptr_t>(oldProc_));
    W::SetWindowValue(window_, W::GWLP_USERDATA, oldUserData_);
  }
  window_ = HWND{};
  oldProc_ = nullptr;
  oldUserData_ = 0;
}

CQVCustomWnd::LRESULT CQVCustomWnd::SubclassProc(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
  auto* self = reinterpret_cast<CQVCustomWnd*>(W::GetWindowValue(window, W::GWLP_USERDATA));
  if (self == nullptr || self->window_ != window) return W::DefaultWindowProcedure(window, message, wParam, lParam);
  // The handler may detach (or the window go); the previous procedure still answers.
  const WNDPROC previous = self->oldProc_;
  LRESULT result = 0;
  const int verdict = self->WindowProc(message, wParam, lParam, &result);
  if (verdict > 0) {
    return previous != nullptr ? W::CallWindowProcedure(previous, window, message, wParam, lParam)
                               : W::DefaultWindowProcedure(window, message, wParam, lParam);
  }
  if (verdict < 0) return W::DefaultWindowProcedure(window, message, wParam, lParam);
  return result;
}

CQVCustomWnd::LRESULT CQVCustomWnd::CallOldProc(uint32_t message, WPARAM wParam, LPARAM lParam) {
  if (oldProc_ == nullptr) return 0;
  return W::CallWindowProcedure(oldProc_, window_, message, wParam, lParam);
}

bool CQVCustomWnd::ModifyStyle(uint32_t remove, uint32_t add, bool refresh) {
  return ModifyStyle(window_, remove, add, refresh);
}

bool CQVCustomWnd::ModifyStyle(HWND window, uint32_t remove, uint32_t add, bool refresh) {
  if (!W::IsWindow(window)) return false;
  const uint32_t style = (W::GetWindowStyle(window) | add) & ~remove;
  W::SetWindowValue(window, W::GWL_STYLE, static_cast<intptr_t>(style));
  // Windows keeps cached frame data after a style change; SWP_FRAMECHANGED makes it work the frame
  // out again, while the other flags leave size, place and stacking alone.
  if (refresh) {
    W::SetWindowPosition(window, HWND{}, 0, 0, 0, 0,
                         W::SWP_NOSIZE | W::SWP_NOMOVE | W::SWP_NOZORDER | W::SWP_FRAMECHANGED);
  }
  return true;
}

// ---- Drawing ---------------------------------------------------------------

MemoryDC::~MemoryDC() {
  if (memory_) G::DeleteDC(memory_);
}

// Creates the DC on first use and keeps it for later draws until the destructor. If creation
// fails, the drawing methods return false and PixelOf returns CLR_INVALID.
MemoryDC::HDC MemoryDC::Memory() {
  if (!memory_) memory_ = G::CreateCompatibleDC(target_);
  return memory_;
}

bool MemoryDC::DrawTransparent(HBITMAP bitmap, int32_t dx, int32_t dy, COLORREF transparent, int32_t width,
                               int32_t height, int32_t sx, int32_t sy) {
  const HDC memory = Memory();
  if (!memory || !bitmap) return false;
  const G::SIZE size = GetBitmapSize(bitmap);
  // -1 means the rest of the bitmap from the source offset: a bitmap 64 pixels wide with sx 16
  // gives 48.
  if (width == -1) width = size.cx - sx;
  if (height == -1) height = size.cy - sy;
  const COLORREF key = G::ResolveTransparentKey(bitmap, transparent);
  const G::HGDIOBJ previous = G::SelectObject(memory, bitmap);
  const bool drawn = G::TransparentBlt(target_, dx, dy, width, height, memory, sx, sy, width, height, key);
  // A bitmap can be selected into one DC at a time and can't be deleted while selected, so it is
  // let go here for its owner.
  if (previous) G::SelectObject(memory, previous);
  return drawn;
}

bool MemoryDC::DrawOpaque(HBITMAP bitmap, int32_t dx, int32_t dy, int32_t width, int32_t height) {
  const HDC memory = Memory();
  if (!memory || !bitmap) return false;
  const G::SIZE size = GetBitmapSize(bitmap);
  if (width == -1) width = size.cx;
  if (height == -1) height = size.cy;
  const G::HGDIOBJ previous = G::SelectObject(memory, bitmap);
  const bool drawn = G::BitBlt(target_, dx, dy, width, height, memory, 0, 0, G::SRCCOPY);
  if (previous) G::SelectObject(memory, previous);
  return drawn;
}

MemoryDC::COLORREF MemoryDC::PixelOf(HBITMAP bitmap, int32_t x, int32_t y) {
  const HDC memory = Memory();
  if (!memory || !bitmap) return G::CLR_INVALID;
  const G::HGDIOBJ previous = G::SelectObject(memory, bitmap);
  const COLORREF colour = G::GetPixel(memory, x, y);
  if (previous) G::SelectObject(memory, previous);
  return colour;
}

G::SIZE GetBitmapSize(G::HBITMAP bitmap) {
  G::BITMAP record{};
  if (!bitmap || !G::GetObject(bitmap, &record)) return G::SIZE{0, 0};
  return G::SIZE{record.bmWidth, record.bmHeight};
}

int DrawTextColored(G::HDC dc, std::u16string_view text, const G::RECT& rect, uint32_t format, G::HFONT font,
                    G::COLORREF textColour, G::COLORREF backgroundColour, int backgroundMode) {
  const G::COLORREF oldText = G::SetTextColor(dc, textColour);
  const G::COLORREF oldBack = G::SetBkColor(dc, backgroundColour);
  const int oldMode = G::SetBkMode(dc, backgroundMode);
  G::HGDIOBJ oldFont;
  if (font) oldFont = G::SelectObject(dc, font);
  // DrawTextW can change the rectangle it is given, for instance with DT_CALCRECT, so it works on
  // a copy.
  G::RECT copy = rect;
  const int height = G::DrawTextW(dc, text, &copy, format);
  if (oldFont) G::SelectObject(dc, oldFont);
  G::SetTextColor(dc, oldText);
  G::SetBkColor(dc, oldBack);
  if (oldMode != 0) G::SetBkMode(dc, oldMode);
  return height;
}

// ---- CQVBmpWnd -------------------------------------------------------------

CQVBmpWnd::~CQVBmpWnd() {
  if (IsAttached()) {
    CQVBmpWnd::OnDetach();
    RestoreWindow();
  }
}

void CQVBmpWnd::SetBackground(HBITMAP bitmap, int32_t x, int32_t y) {
  background_ = bitmap;
  offsetX_ = x;
  offsetY_ = y;
}

// The background is borrowed from an image manager that releases it when
// its dialog lets go: a detached widget forgets it.
void CQVBmpWnd::OnDetach() { background_ = HBITMAP{}; }

int CQVBmpWnd::WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam, LRESULT*) {
  if (message == WM_SKIN_SETBACKGROUND) {
    SetBackground(G::FromParam<HBITMAP>(wParam), W::LoWord(static_cast<uintptr_t>(lParam)),
                  W::HiWord(static_cast<uintptr_t>(lParam)));
    return 0;
  }
  if (message == W::WM_PAINT) {
    W::PAINTSTRUCT paint;
    // BeginPaint and EndPaint run even when there is no background, as they validate the window;
    // without them WM_PAINT would keep coming.
    const HDC dc = W::BeginPaint(GetHwnd(), &paint);
    Paint(dc);
    W::EndPaint(GetHwnd(), &paint);
    return 0;
  }
  return 1;
}

void CQVBmpWnd::Paint(HDC dc) {
  if (!background_) return;
  G::RECT client{};
  W::GetClientRect(GetHwnd(), &client);
  const G::SIZE size = GetBitmapSize(background_);
  // With a bitmap 300 wide, an x offset of 100 and a client width of 250, min(200, 250) draws 200
  // pixels.
  const int32_t width = std::min(size.cx - offsetX_, client.right - client.left);
  const int32_t height = std::min(size.cy - offsetY_, client.bottom - client.top);
  MemoryDC memory(dc);
  if (offsetX_ < 0 && offsetY_ < 0) {
    memory.DrawOpaque(background_, client.left, client.top, width, height);
  } else {
    memory.DrawTransparent(background_, client.left, client.top, kTopLeftPixelColour, width, height, offsetX_,
                           offsetY_);
  }
}

void CQVBmpWnd::SizeToBackground() {
  if (!background_ || !IsAttached()) return;
  const G::SIZE size = GetBitmapSize(background_);
  W::SetWindowPosition(GetHwnd(), HWND{}, 0, 0, size.cx, size.cy, W::SWP_NOMOVE | W::SWP_NOZORDER);
  W::InvalidateRect(GetHwnd(), nullptr, true);
}
