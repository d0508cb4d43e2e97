#pragma once
// The skinned look's window base. A widget takes over a window that exists
// already: it installs the kit's one window procedure, keeps the previous
// one, and sees each message first in its virtual WindowProc, whose verdict
// decides who answers it:
//   > 0  the previous procedure (its result is returned),
//   = 0  nobody else (the result the handler wrote, or 0),
//   < 0  the default window procedure.
// UI thread only.

#include <cstdint>
#include <string_view>

#include "Platform/Graphics/Basics.h"
#include "Platform/Window/Constants.h"
#include "Platform/Window/Types.h"

// The kit's messages.
inline constexpr uint32_t WM_SKIN_DRAWITEM = Platform::Window::WM_APP + 1000;       // wParam id, lParam DRAWITEMSTRUCT*
inline constexpr uint32_t WM_SKIN_SETBACKGROUND = Platform::Window::WM_APP + 1001;  // wParam bitmap, lParam x | y << 16
inline constexpr uint32_t WM_SKIN_CHILDPAINT = Platform::Window::WM_APP + 1920;     // wParam the child window

// The colour that skin pictures leave out, and the stand-in for "the
// picture's top-left pixel".
inline constexpr Platform::Graphics::COLORREF kSkinTransparentColour = 0xFF00FF;
inline constexpr Platform::Graphics::COLORREF kTopLeftPixelColour = 0xFFFF;

class CQVCustomWnd {
 public:
  using HWND = Platform::Window::HWND;
  using WPARAM = Platform::Window::WPARAM;
  using LPARAM = Platform::Window::LPARAM;
  using LRESULT = Platform::Window::LRESULT;
  using WNDPROC = Platform::Window::WNDPROC;

  CQVCustomWnd() = default;
  CQVCustomWnd(const CQVCustomWnd&) = delete;
  CQVCustomWnd& operator=(const CQVCustomWnd&) = delete;
  virtual ~CQVCustomWnd();

  virtual int WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam, LRESULT* result) = 0;
  virtual void OnAttach() {}
  virtual void OnDetach() {}

  // False, with nothing changed, when this object is attached already, the
  // window does not exist, or another widget holds it: a second subclassing
  // by the kit would make the kit's procedure its own previous one.
  bool Attach(HWND window);
  void Detach();
  bool IsAttached() const { return static_cast<bool>(window_); }
  HWND GetHwnd() const { return window_; }
  WNDPROC GetOldProc() const { return oldProc_; }

  static LRESULT SubclassProc(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam);
  LRESULT CallOldProc(uint32_t message, WPARAM wParam, LPARAM lParam);

  // style = (style | add) & ~remove; refresh recomputes the frame.
  bool ModifyStyle(uint32_t remove, uint32_t add, bool refresh);
  static bool ModifyStyle(HWND window, uint32_t remove, uint32_t add, bool refresh);

 protected:
  // Puts procedure and user data back without OnDetach (destructors, after
  // their own class's OnDetach).
  void RestoreWindow();

 private:
  HWND window_;
  intptr_t oldUserData_ = 0;
  WNDPROC oldProc_ = nullptr;
};

// Draws bitmaps onto a target context through a memory context made on first
// use. A context that cannot be made leaves the calls without effect.
class MemoryDC {
 public:
  using HDC = Platform::Graphics::HDC;
  using HBITMAP = Platform::Graphics::HBITMAP;
  using COLORREF = Platform::Graphics::COLORREF;

  explicit MemoryDC(HDC target) : target_(target) {}
  MemoryDC(const MemoryDC&) = delete;
  MemoryDC& operator=(const MemoryDC&) = delete;
  ~MemoryDC();

  // Width -1: the bitmap's width - sx; height -1: its height - sy; colour
  // 0xFFFF: the bitmap's pixel (0, 0).
  bool DrawTransparent(HBITMAP bitmap, int32_t dx, int32_t dy, COLORREF transparent, int32_t width = -1,
                       int32_t height = -1, int32_t sx = 0, int32_t sy = 0);
  // From the bitmap's origin; -1 takes the whole width or height.
  bool DrawOpaque(HBITMAP bitmap, int32_t dx, int32_t dy, int32_t width = -1, int32_t height = -1);
  COLORREF PixelOf(HBITMAP bitmap, int32_t x, int32_t y);

 private:
  HDC Memory();

  HDC target_;
  HDC memory_;
};

// Width and height of a bitmap, (0, 0) for none.
Platform::Graphics::SIZE GetBitmapSize(Platform::Graphics::HBITMAP bitmap);

// DrawTextW on a copy of the rectangle in the colours, mode and font (none:
// the selected one), all put back afterwards. Answers DrawTextW's height.
int DrawTextColored(Platform::Graphics::HDC dc, std::u16string_view text, const Platform::Graphics::RECT& rect,
                    uint32_t format, Platform::Graphics::HFONT font, Platform::Graphics::COLORREF textColour,
                    Platform::Graphics::COLORREF backgroundColour, int backgroundMode);

// A window that shows part of a background bitmap: its own (offset 0, 0) or
// its dialog's, from the control's position. The bitmap is borrowed.
class CQVBmpWnd : public CQVCustomWnd {
 public:
  using HDC = Platform::Graphics::HDC;
  using HBITMAP = Platform::Graphics::HBITMAP;

  CQVBmpWnd() = default;
  ~CQVBmpWnd() override;

  int WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
  void OnDetach() override;
  virtual void Paint(HDC dc);
  virtual void SizeToBackground();

  void SetBackground(HBITMAP bitmap, int32_t x, int32_t y);
  HBITMAP GetBackground() const { return background_; }
  int32_t GetOffsetX() const { return offsetX_; }
  int32_t GetOffsetY() const { return offsetY_; }

 protected:
  HBITMAP background_;
  int32_t offsetX_ = 0;
  int32_t offsetY_ = 0;
};
