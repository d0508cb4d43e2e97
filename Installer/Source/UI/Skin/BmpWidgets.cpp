/*
 * Draws the skinned button, progress bar, static text and dialog frame from bitmaps, in place of
 * the standard look of the windows they attach to. Messages enter through a widget's WindowProc,
 * which updates state such as hover, check mark or position, invalidates the window when the
 * picture changes, and hands much of the rest to CQVBmpWnd. The bar, the static and the dialog
 * paint into an off-screen Buffer that reaches the window in one copy, while the button draws on a
 * draw request. Pictures should be set before attaching, since attaching and sizing use them.
 */
#include "UI/Skin/BmpWidgets.h"

#include <algorithm>
#include <string>

#include "Platform/Graphics/Drawing.h"
#include "Platform/Graphics/Icons.h"
#include "Platform/Graphics/Text.h"
#include "Platform/Window/Controls.h"
#include "Platform/Window/Input.h"
#include "Platform/Window/Menu.h"
#include "Platform/Window/Painting.h"
#include "Platform/Window/Queue.h"
#include "Platform/Window/Window.h"

namespace G = Platform::Graphics;
namespace W = Platform::Window;

namespace {

// Height of the strip at the top of a dialog that can be dragged, and the bottom of the caption
// text.
constexpr int32_t kCaptionHeight = 27;

G::RECT ClientOf(W::HWND window) {
  G::RECT client{0, 0, 0, 0};
  W::GetClientRect(window, &client);
  return client;
}

// A double buffer of the client size, selected into a context like the target.
class Buffer {
 public:
  Buffer(G::HDC target, int32_t width, int32_t height) : width_(width), height_(height) {
    dc_ = G::CreateCompatibleDC(target);
    // An empty client area still gets a bitmap of at least one pixel each way; width_ and height_
    // keep the real size for the copies.
    bitmap_ = G::CreateCompatibleBitmap(target, std::max(width, 1), std::max(height, 1));
    if (dc_ && bitmap_) previous_ = G::SelectObject(dc_, bitmap_);
  }
  ~Buffer() {
    // The old bitmap goes back in first, because GDI does not delete a bitmap that is still
    // selected into a context.
    if (previous_) G::SelectObject(dc_, previous_);
    if (bitmap_) G::DeleteObject(bitmap_);
    if (dc_) G::DeleteDC(dc_);
  }
  bool Ok() const { return dc_ && bitmap_; }
  G::HDC Dc() const { return dc_; }
  void Fill(G::COLORREF colour) {
    const G::HBRUSH brush = G::CreateSolidBrush(colour);
    G::FillRect(dc_, G::RECT{0, 0, width_, height_}, brush);
    G::DeleteObject(brush);
  }
  void CopyTo(G::HDC target) { G::BitBlt(target, 0, 0, width_, height_, dc_, 0, 0, G::SRCCOPY); }
  // Pixels in the key colour are left out, so the target shows through there.
  void CopyTransparentTo(G::HDC target, G::COLORREF key) {
    G::TransparentBlt(target, 0, 0, width_, height_, dc_, 0, 0, width_, height_, key);
  }

 private:
  int32_t width_, height_;
  G::HDC dc_;
  G::HBITMAP bitmap_;
  G::HGDIOBJ previous_;
};

// Mouse tracking shared by the button and the static: hover notices after
// 1 ms, leave notices; answers whether the picture changes.
void TrackMouse(W::HWND window, bool* tracking) {
  // A tracking request lasts until the mouse leaves, so one is enough per visit; WM_MOUSELEAVE
  // clears the flag and the next move asks again.
  if (*tracking) return;
  W::TRACKMOUSEEVENT request;
  request.dwFlags = W::TME_HOVER | W::TME_LEAVE;
  request.hwndTrack = window;
  request.dwHoverTime = 1;
  *tracking = W::TrackMouseEvent(&request);
}

}  // namespace

// ---- CQVBmpButton ----------------------------------------------------------

CQVBmpButton::~CQVBmpButton() {
  // Detaching has to happen here, while this class's members still exist; in the base destructor
  // they would be gone.
  if (IsAttached()) {
    CQVBmpButton::OnDetach();
    RestoreWindow();
  }
}

// Keeps the handles without copying the pictures, so they must stay valid as long as the button
// may draw. pixelX and pixelY matter when transparent is kTopLeftPixelColour: they say where
// TransparentKeyOf reads the key.
void CQVBmpButton::SetImages(HBITMAP normal, HBITMAP hover, HBITMAP pressed, HBITMAP disabled, COLORREF transparent,
                             int32_t pixelX, int32_t pixelY) {
  normal_ = normal;
  hoverImage_ = hover;
  pressed_ = pressed;
  disabled_ = disabled;
  transparent_ = transparent;
  pixelX_ = pixelX;
  pixelY_ = pixelY;
}

void CQVBmpButton::SetCheckImages(HBITMAP enabled, HBITMAP disabled) {
  checkEnabled_ = enabled;
  checkDisabled_ = disabled;
}

void CQVBmpButton::SetCornerCut(int32_t cut) {
  cornerCut_ = cut;
  RebuildRegion();
}

// An owner-drawn button does not paint itself; WindowProc answers the draw request in
// WM_SKIN_DRAWITEM.
void CQVBmpButton::OnAttach() { ModifyStyle(0, W::BS_OWNERDRAW, false); }

void CQVBmpButton::OnDetach() {
  // The window keeps the region it was handed; only our record of it goes.
  region_ = HRGN{};
  tracking_ = false;
  hover_ = false;
  CQVBmpWnd::OnDetach();
}

void CQVBmpButton::SizeToBackground() {
  if (!IsAttached() || !normal_) return;
  const G::SIZE size = GetBitmapSize(normal_);
  W::SetWindowPosition(GetHwnd(), HWND{}, 0, 0, size.cx, size.cy, W::SWP_NOMOVE | W::SWP_NOZORDER);
  if (cornerCut_ >= 1) RebuildRegion();
}

// Builds an octagon that cuts the corners. For a 20 by 20 window and a cut of 3 the points run
// (0,3), (3,0), (17,0), (20,3), (20,16), (17,19), (3,19), (0,16). The window rectangle serves just
// for width and height, because a region counts from the window's own corner.
void CQVBmpButton::RebuildRegion() {
  if (cornerCut_ < 1 || !IsAttached()) return;
  G::RECT box{};
  W::GetWindowRect(GetHwnd(), &box);
  const int32_t r = box.right - box.left;
  const int32_t b = box.bottom - box.top;
  const int32_t c = cornerCut_;
  const G::POINT points[8] = {{0, c},         {c, 0},         {r - c, 0}, {r, c},
                              {r, b - c - 1}, {r - c, b - 1}, {c, b - 1}, {0, b - c - 1}};
  const HRGN region = G::CreatePolygonRgn(points, 8, G::WINDING);
  if (!region) return;
  // The window owns the region it is handed and deletes the one it replaces.
  if (W::SetWindowRegion(GetHwnd(), region, false)) {
    region_ = region;
  } else {
    G::DeleteObject(region);
  }
}

// A colour set by SetImages wins. Otherwise the key is read from the picture at (pixelX_,
// pixelY_), and if that gives an invalid colour or the marker value itself, from the top left
// pixel.
Platform::Graphics::COLORREF CQVBmpButton::TransparentKeyOf(HBITMAP picture) {
  if (transparent_ != kTopLeftPixelColour) return transparent_;
  MemoryDC memory(G::HDC{});
  COLORREF key = memory.PixelOf(picture, pixelX_, pixelY_);
  if (key == kTopLeftPixelColour || key == G::CLR_INVALID) key = memory.PixelOf(picture, 0, 0);
  return key;
}

// False means that nothing was drawn, and WindowProc then lets the base class have the message.
// Disabled comes before pressed and pressed before hover, so a pressed button under the mouse
// shows the pressed picture.
bool CQVBmpButton::DrawButton(const W::DRAWITEMSTRUCT& item) {
  if (!normal_ || !IsAttached()) return false;
  const HDC dc = W::GetWindowDC(GetHwnd());
  if (!dc) return false;
  HBITMAP picture = normal_;
  if (item.itemState & W::ODS_DISABLED) {
    picture = disabled_;
  } else if (!(item.itemState & W::ODS_SELECTED) && hover_) {
    picture = hoverImage_;
  } else if (item.itemState & W::ODS_SELECTED) {
    picture = pressed_;
  }
  {
    // The inner block ends the MemoryDC before the window's context, which it was made from, is
    // released.
    MemoryDC memory(dc);
    if (background_) {
      const G::SIZE size = GetBitmapSize(background_);
      // The offsets say which part of the background lies under the button: with a 100 by 40
      // picture and offsets 10 and 5, the 90 by 35 pixels from (10, 5) on are drawn at the
      // button's corner.
      memory.DrawTransparent(background_, 0, 0, kTopLeftPixelColour, size.cx - offsetX_, size.cy - offsetY_, offsetX_,
                             offsetY_);
    }
    if (picture) memory.DrawTransparent(picture, 0, 0, TransparentKeyOf(picture));
    if (checkEnabled_ && checkDisabled_ && checked_) {
      const HBITMAP mark = W::IsWindowEnabled(GetHwnd()) ? checkEnabled_ : checkDisabled_;
      memory.DrawTransparent(mark, 0, 0, TransparentKeyOf(mark));
    }
  }
  W::ReleaseDC(GetHwnd(), dc);
  return true;
}

int CQVBmpButton::WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  switch (message) {
    case W::WM_SIZE:
      RebuildRegion();
      return 0;
    case W::WM_PAINT:
      return 1;
    case W::WM_ERASEBKGND:
      return 0;
    case W::BM_GETCHECK:
      *result = checked_ ? 1 : 0;
      return 0;
    case W::BM_SETCHECK:
      // The check state lives in checked_, which BM_GETCHECK reads back and DrawButton turns into
      // a mark.
      checked_ = wParam != 0;
      W::InvalidateRect(GetHwnd(), nullptr, false);
      break;
    case W::WM_MOUSEMOVE:
      TrackMouse(GetHwnd(), &tracking_);
      return 1;
    case W::WM_MOUSEHOVER:
      if (!hover_) {
        hover_ = true;
        W::InvalidateRect(GetHwnd(), nullptr, false);
      }
      return 1;
    case W::WM_MOUSELEAVE:
      tracking_ = false;
      if (hover_) {
        hover_ = false;
        W::InvalidateRect(GetHwnd(), nullptr, false);
      }
      return 1;
    case WM_SKIN_DRAWITEM: {
      const auto* item = W::LParamToPtr<const W::DRAWITEMSTRUCT>(lParam);
      if (item != nullptr && DrawButton(*item)) return 0;
      break;
    }
    default:
      break;
  }
  return CQVBmpWnd::WindowProc(message, wParam, lParam, result);
}

// ---- CQVProgressBar --------------------------------------------------------

CQVProgressBar::~CQVProgressBar() {
  if (IsAttached()) {
    CQVProgressBar::OnDetach();
    RestoreWindow();
  }
}

// A null bar keeps the rectangle set before. The fill end is not worked out again here; that
// happens on attach, on sizing and on a change of range or position.
void CQVProgressBar::SetImages(HBITMAP fill, HBITMAP empty, const RECT* bar) {
  fill_ = fill;
  empty_ = empty;
  if (bar != nullptr) bar_ = *bar;
}

// Maps the position to an x coordinate. With a bar from 10 to 210 and a range of 0 to 100,
// position 25 gives 10 + 200 * 25 / 100 = 60, and position 150 gives 310, which is held to 210.
// The 64-bit arithmetic keeps the product from overflowing.
int32_t CQVProgressBar::ComputeFillEnd(const RECT& bar, int32_t minimum, int32_t maximum, int32_t position) {
  // An empty range would divide by zero, so the bar counts as empty then.
  if (maximum == minimum) return bar.left;
  const int64_t span = static_cast<int64_t>(bar.right) - bar.left;
  const int64_t end =
      bar.left + span * (static_cast<int64_t>(position) - minimum) / (static_cast<int64_t>(maximum) - minimum);
  // std::clamp needs its lower bound first, so the two are sorted in case bar.right is less than
  // bar.left.
  const int64_t low = std::min<int64_t>(bar.left, bar.right);
  const int64_t high = std::max<int64_t>(bar.left, bar.right);
  return static_cast<int32_t>(std::clamp(end, low, high));
}

// Answers whether the fill end moved by at least a pixel. On a bar from 0 to 200 with a range of 0
// to 1000, positions 10 and 11 both end at 2, so that step needs no repaint.
bool CQVProgressBar::Recompute() {
  const int32_t end = ComputeFillEnd(bar_, minimum_, maximum_, position_);
  const bool changed = end != fillEnd_;
  fillEnd_ = end;
  return changed;
}

void CQVProgressBar::SetRange(int32_t minimum, int32_t maximum, bool repaint) {
  minimum_ = minimum;
  maximum_ = maximum;
  if (Recompute() && repaint && IsAttached()) W::InvalidateRect(GetHwnd(), nullptr, false);
}

void CQVProgressBar::SetPos(int32_t position, bool repaint) {
  position_ = position;
  if (Recompute() && repaint && IsAttached()) W::InvalidateRect(GetHwnd(), nullptr, false);
}

void CQVProgressBar::OnAttach() { Recompute(); }

void CQVProgressBar::OnDetach() { CQVBmpWnd::OnDetach(); }

void CQVProgressBar::SizeToBackground() {
  if (!IsAttached() || !empty_) return;
  const G::SIZE size = GetBitmapSize(empty_);
  W::SetWindowPosition(GetHwnd(), HWND{}, 0, 0, size.cx, size.cy, W::SWP_NOMOVE | W::SWP_NOZORDER);
  // An all-zero rectangle counts as not set and becomes the whole client area, read after the
  // resize above. The fill end depends on it and is worked out last.
  if (bar_.left == 0 && bar_.top == 0 && bar_.right == 0 && bar_.bottom == 0) bar_ = ClientOf(GetHwnd());
  Recompute();
}

int CQVProgressBar::WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  switch (message) {
    case W::PBM_SETRANGE:
      // Both limits come packed in lParam as 16-bit words: 0x00640000 means 0 to 100. Wider ranges
      // have to go through SetRange directly.
      SetRange(W::LoWord(static_cast<uintptr_t>(lParam)), W::HiWord(static_cast<uintptr_t>(lParam)), true);
      return 0;
    case W::PBM_SETPOS:
      SetPos(static_cast<int32_t>(wParam), true);
      *result = 0;
      return 0;
    case W::PBM_GETRANGE:
      *result = wParam != 0 ? minimum_ : maximum_;
      if (auto* range = W::LParamToPtr<W::PBRANGE>(lParam)) {
        range->iLow = minimum_;
        range->iHigh = maximum_;
      }
      return 0;
    case W::PBM_GETPOS:
      *result = position_;
      return 0;
    // Claims the erase as done, because Paint brings the picture in with one copy and a separate
    // erase before it could flicker.
    case W::WM_ERASEBKGND:
      *result = 1;
      return 0;
    default:
      return CQVBmpWnd::WindowProc(message, wParam, lParam, result);
  }
}

// Layers the base painting, the whole empty bar and then the part of the full bar up to fillEnd_.
// Unless both pictures are set, nothing is drawn.
void CQVProgressBar::Paint(HDC dc) {
  if (!fill_ || !empty_) return;
  const G::RECT client = ClientOf(GetHwnd());
  Buffer buffer(dc, client.right, client.bottom);
  if (!buffer.Ok()) return;
  CQVBmpWnd::Paint(buffer.Dc());
  MemoryDC memory(buffer.Dc());
  memory.DrawTransparent(empty_, 0, 0, kTopLeftPixelColour);
  // Source and target start at the same point, so the two pictures must share one layout.
  memory.DrawTransparent(fill_, bar_.left, bar_.top, kTopLeftPixelColour, fillEnd_ - bar_.left, bar_.bottom - bar_.top,
                         bar_.left, bar_.top);
  buffer.CopyTo(dc);
}

// ---- CQVStatic -------------------------------------------------------------

CQVStatic::~CQVStatic() {
  if (IsAttached()) {
    CQVStatic::OnDetach();
    RestoreWindow();
  }
}

void CQVStatic::OnDetach() {
  // Paint makes this font on first use for link text, and it belongs to this object.
  if (underlineFont_) G::DeleteObject(underlineFont_);
  underlineFont_ = HFONT{};
  tracking_ = false;
  hover_ = false;
  CQVBmpWnd::OnDetach();
}

// Turns window style bits into DrawText flags. The order matters, since later tests clear or add
// to what earlier ones set: style 0x1 just adds DT_CENTER to the word breaking, while 0x8000
// passes two tests and ends with both a word and a path ellipsis on a single line.
uint32_t CQVStatic::FormatFor(uint32_t formatBits, uint32_t style) {
  uint32_t format = formatBits | G::DT_WORDBREAK | G::DT_NOPREFIX;
  if (style & 0x1) format |= G::DT_CENTER;
  if (style & 0x2) format |= G::DT_RIGHT;
  if (style & 0xC000) format = (format & ~0xC000u) | G::DT_WORD_ELLIPSIS;
  if (style & 0xC) format = (format & ~0x4C010u) | G::DT_SINGLELINE;
  if (style & 0x8000) format |= G::DT_PATH_ELLIPSIS | G::DT_SINGLELINE;
  return format;
}

int CQVStatic::WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  switch (message) {
    case W::WM_MOUSEMOVE:
      TrackMouse(GetHwnd(), &tracking_);
      return 1;
    case W::WM_MOUSEHOVER:
      if (!hover_) {
        hover_ = true;
        W::InvalidateRect(GetHwnd(), nullptr, true);
      }
      return 1;
    case W::WM_MOUSELEAVE:
      tracking_ = false;
      if (hover_) {
        hover_ = false;
        W::InvalidateRect(GetHwnd(), nullptr, true);
      }
      return 1;
    case W::WM_SETTEXT:
      // The default procedure stores the text first, so that the repaint reads the new one.
      W::DefaultWindowProcedure(GetHwnd(), message, wParam, lParam);
      W::InvalidateRect(GetHwnd(), nullptr, false);
      *result = 0;
      return 0;
    case W::WM_ERASEBKGND:
      if (!background_) {
        const G::HDC dc = G::FromParam<G::HDC>(wParam);
        const G::HBRUSH brush = G::CreateSolidBrush(backgroundColour);
        G::FillRect(dc, ClientOf(GetHwnd()), brush);
        G::DeleteObject(brush);
      }
      return 0;
    case W::STM_SETICON:
      icon_ = G::FromParam<HICON>(wParam);
      if (W::IsWindowVisible(GetHwnd())) W::InvalidateRect(GetHwnd(), nullptr, false);
      break;
    default:
      break;
  }
  return CQVBmpWnd::WindowProc(message, wParam, lParam, result);
}

void CQVStatic::Paint(HDC dc) {
  const G::RECT client = ClientOf(GetHwnd());
  Buffer buffer(dc, client.right, client.bottom);
  if (!buffer.Ok()) return;
  // Without a background the erase drew the colour; the buffer starts from it too.
  if (!background_) buffer.Fill(backgroundColour);
  CQVBmpWnd::Paint(buffer.Dc());
  char16_t text[513] = {};
  const int32_t length = W::GetWindowText(GetHwnd(), text, 513);
  if (length > 0) {
    const COLORREF colour = W::IsWindowEnabled(GetHwnd()) ? textColour : disabledColour;
    const HFONT windowFont = G::FromParam<HFONT>(W::SendMessage(GetHwnd(), W::WM_GETFONT, 0, 0));
    HFONT font = windowFont;
    if (linkStyle) {
      // The underlined copy of the window's font is made once and kept until OnDetach.
      if (!underlineFont_) {
        G::LOGFONTW logfont{};
        const HFONT base = windowFont ? windowFont : HFONT(G::GetStockObject(G::DEFAULT_GUI_FONT));
        G::GetObject(base, &logfont);
        logfont.lfUnderline = 1;
        underlineFont_ = G::CreateFontIndirectW(logfont);
      }
      font = underlineFont_;
    }
    if (!font) font = HFONT(G::GetStockObject(G::DEFAULT_GUI_FONT));
    const uint32_t format = FormatFor(formatBits, W::GetWindowStyle(GetHwnd()));
    G::RECT place = client;
    // DrawText honours DT_VCENTER and DT_BOTTOM only on a single line, so wrapped text is measured
    // and moved by hand. For a client height of 60 and text 20 high the shift is 40 at the bottom
    // and 20 when centred.
    if (!(format & 0x4C000) && (format & (G::DT_VCENTER | G::DT_BOTTOM))) {
      G::RECT measure = client;
      const G::HGDIOBJ old = G::SelectObject(buffer.Dc(), font);
      G::DrawTextW(buffer.Dc(), text, length, &measure, format | G::DT_CALCRECT);
      if (old) G::SelectObject(buffer.Dc(), old);
      int32_t shift = (client.bottom - client.top) - (measure.bottom - measure.top);
      if (format & G::DT_VCENTER) shift /= 2;
      place.top += shift;
      place.bottom += shift;
    }
    DrawTextColored(buffer.Dc(), std::u16string_view(text, length), place, format, font, colour, 0, G::TRANSPARENT);
  }
  // Drawn after the text, so an icon covers text that lies beneath it.
  if (icon_) G::DrawIcon(buffer.Dc(), 0, 0, icon_);
  buffer.CopyTo(dc);
}

// ---- CQVBmpDlg -------------------------------------------------------------

CQVBmpDlg::~CQVBmpDlg() {
  if (IsAttached()) {
    CQVBmpDlg::OnDetach();
    RestoreWindow();
  }
  // Pictures of icons handed over but never attached.
  if (icon_) G::DestroyIcon(icon_);
}

// images_ holds two sets of four: entries 0 to 3 for which 1, the close button, and 4 to 7 for
// which 2, the minimize button. The bit in wanted_ makes CreateCaptionButtons build the button, so
// this has to be called before attaching for OnAttach to see it.
void CQVBmpDlg::SetCaptionButtonImages(int which, HBITMAP normal, HBITMAP hover, HBITMAP pressed, HBITMAP disabled) {
  if (which != 1 && which != 2) return;
  HBITMAP* set = &images_[which == 1 ? 0 : 4];
  set[0] = normal;
  set[1] = hover;
  set[2] = pressed;
  set[3] = disabled;
  wanted_ |= which == 1 ? kWantClose : kWantMinimize;
}

void CQVBmpDlg::SetIcon(HICON icon) {
  // The dialog owns the icon and destroys the one it replaces; the comparison keeps a repeated
  // call with the same handle from destroying the icon still in use.
  if (icon_ && icon_ != icon) G::DestroyIcon(icon_);
  icon_ = icon;
}

void CQVBmpDlg::OnAttach() {
  // Size first, then create, then place: the buttons are put against the right edge of the final
  // client area, and they must exist before they can be moved.
  SizeToBackground();
  CreateCaptionButtons();
  PlaceCaptionButtons();
  if (captionFont_) G::DeleteObject(captionFont_);
  captionFont_ = HFONT{};
  G::LOGFONTW logfont{};
  if (G::GetObject(HFONT(G::GetStockObject(G::DEFAULT_GUI_FONT)), &logfont)) {
    const HDC dc = W::GetDC(GetHwnd());
    const int dpi = dc ? G::GetDeviceCaps(dc, G::LOGPIXELSY) : 96;
    if (dc) W::ReleaseDC(GetHwnd(), dc);
    // Makes the caption one point larger than the GUI font. At 96 dpi a height of -11 is 8 points
    // after rounding, and 9 points give a new height of -12.
    const int points = -G::MulDiv(logfont.lfHeight, 72, dpi);
    logfont.lfHeight = -G::MulDiv(points + 1, dpi, 72);
    logfont.lfWeight = 900;
    captionFont_ = G::CreateFontIndirectW(logfont);
  }
}

void CQVBmpDlg::CreateCaptionButtons() {
  if (!IsAttached()) return;
  const auto instance = W::HINSTANCE(static_cast<uint32_t>(W::GetWindowValue(GetHwnd(), W::GWLP_HINSTANCE)));
  struct Wanted {
    uint32_t bit;
    const char16_t* text;
    int id;
    HWND* window;
    CQVBmpButton* button;
    HBITMAP* images;
  };
  const Wanted buttons[2] = {
      {kWantClose, u"Close", kCloseButtonId, &closeWindow_, &close_, &images_[0]},
      {kWantMinimize, u"Minimize", kMinimizeButtonId, &minimizeWindow_, &minimize_, &images_[4]}};
  for (const Wanted& b : buttons) {
    // A button that still exists is kept, so attaching again does not make a second one.
    if (!(wanted_ & b.bit) || (*b.window && W::IsWindow(*b.window))) continue;
    const HWND window = W::CreateWindow(0, u"BUTTON", b.text, 0x5000000B, 0, 0, 0, 0, GetHwnd(),
                                        static_cast<uintptr_t>(b.id), instance, nullptr);
    *b.window = window;
    if (!window) continue;
    // The pictures must be set before SizeToBackground, which takes the size from the normal one;
    // the window was created with no size at all.
    b.button->SetImages(b.images[0], b.images[1], b.images[2], b.images[3], kSkinTransparentColour, 0, 0);
    b.button->Attach(window);
    b.button->SizeToBackground();
  }
}

// In a client area 400 wide the close button starts at x = 373 and the minimize button at 350.
// WM_SIZE repeats this, so they stay at the right edge.
void CQVBmpDlg::PlaceCaptionButtons() {
  if (!IsAttached()) return;
  const G::RECT client = ClientOf(GetHwnd());
  if (closeWindow_) {
    W::SetWindowPosition(closeWindow_, HWND{}, client.right - 27, client.top + 4, 0, 0,
                         W::SWP_NOSIZE | W::SWP_NOZORDER);
  }
  if (minimizeWindow_) {
    W::SetWindowPosition(minimizeWindow_, HWND{}, client.right - 50, client.top + 4, 0, 0,
                         W::SWP_NOSIZE | W::SWP_NOZORDER);
  }
}

void CQVBmpDlg::DestroyCaptionButtons() {
  const std::pair<HWND*, CQVBmpButton*> buttons[2] = {{&closeWindow_, &close_}, {&minimizeWindow_, &minimize_}};
  for (auto [window, button] : buttons) {
    // The skin lets go of the window before it is destroyed. The window may already be gone, hence
    // the check, and clearing the handle lets WM_DESTROY and OnDetach both call this.
    button->Detach();
    if (*window && W::IsWindow(*window)) W::DestroyWindow(*window);
    *window = HWND{};
  }
}

// Rounds the two top corners and leaves the bottom ones square. With a picture 400 wide the top
// edge runs from x = 5 to 394. The size comes from the background picture, not from the window.
void CQVBmpDlg::ShapeRegion() {
  if (!background_ || !IsAttached()) return;
  const G::SIZE size = GetBitmapSize(background_);
  const int32_t w = size.cx;
  const int32_t h = size.cy;
  const G::POINT points[17] = {{0, 5},     {1, 4},     {1, 3},     {2, 2},     {3, 1},     {4, 1},
                               {5, 0},     {w - 6, 0}, {w - 5, 1}, {w - 4, 1}, {w - 3, 2}, {w - 1, 3},
                               {w - 1, 4}, {w, 5},     {w, h},     {0, h},     {0, 5}};
  const HRGN region = G::CreatePolygonRgn(points, 17, G::WINDING);
  if (!region) return;
  if (W::SetWindowRegion(GetHwnd(), region, false)) {
    region_ = region;
  } else {
    G::DeleteObject(region);
  }
}

CQVBmpDlg::RECT CQVBmpDlg::CaptionTextRect() const {
  const G::RECT client = ClientOf(GetHwnd());
  // An icon is drawn from x = 8 to 24, so the text starts at 30 beside it and at 10 without one.
  const int32_t left = icon_ ? 30 : 10;
  return RECT{left, 5, client.right - client.left + left, kCaptionHeight};
}

void CQVBmpDlg::InvalidateCaption() {
  if (!IsAttached()) return;
  const RECT rect = CaptionTextRect();
  W::InvalidateRect(GetHwnd(), &rect, false);
}

void CQVBmpDlg::OnDetach() {
  if (icon_) G::DestroyIcon(icon_);
  icon_ = HICON{};
  if (captionFont_) G::DeleteObject(captionFont_);
  captionFont_ = HFONT{};
  DestroyCaptionButtons();
  // The window owns its region; it goes with the window or the next one.
  region_ = HRGN{};
  CQVBmpWnd::OnDetach();
}

void CQVBmpDlg::Paint(HDC dc) {
  const G::RECT client = ClientOf(GetHwnd());
  Buffer buffer(dc, client.right, client.bottom);
  if (!buffer.Ok()) return;
  // Places that nothing paints over keep the key colour, and the final copy leaves them out.
  buffer.Fill(kSkinTransparentColour);
  CQVBmpWnd::Paint(buffer.Dc());
  if (icon_) G::DrawIconEx(buffer.Dc(), 8, 8, icon_, 16, 16, 0, G::HBRUSH{}, G::DI_IMAGE);
  char16_t text[79] = {};
  const int32_t length = W::GetWindowText(GetHwnd(), text, 79);
  const HFONT font = captionFont_ ? captionFont_ : HFONT(G::GetStockObject(G::SYSTEM_FONT));
  // A negative length would become a huge size in the string view, hence the lower limit of 0.
  DrawTextColored(buffer.Dc(), std::u16string_view(text, std::max(length, 0)), CaptionTextRect(),
                  G::DT_SINGLELINE | G::DT_VCENTER, font, 0xFFFFFF, 0, G::TRANSPARENT);
  buffer.CopyTransparentTo(dc, kSkinTransparentColour);
}

int CQVBmpDlg::WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  switch (message) {
    case W::WM_COMMAND:
      // Clicks on the skin's buttons become system commands, so they take the same way as the
      // entries of the system menu.
      if (W::LoWord(wParam) == kCloseButtonId) W::SendMessage(GetHwnd(), W::WM_SYSCOMMAND, W::SC_CLOSE, 0);
      if (W::LoWord(wParam) == kMinimizeButtonId) W::SendMessage(GetHwnd(), W::WM_SYSCOMMAND, W::SC_MINIMIZE, 0);
      break;
    case W::WM_SIZE:
      if (background_) ShapeRegion();
      PlaceCaptionButtons();
      break;
    case W::WM_SETTEXT:
      W::DefaultWindowProcedure(GetHwnd(), message, wParam, lParam);
      // Paint draws the caption itself, so a new title has to invalidate its strip to be seen.
      InvalidateCaption();
      break;
    case W::WM_DESTROY:
      DestroyCaptionButtons();
      break;
    case W::WM_INITMENUPOPUP: {
      // The menu is adjusted as it opens, so that Restore and Minimize match the window's state at
      // that moment.
      const W::HMENU menu = W::GetSystemMenu(GetHwnd(), false);
      if (menu) {
        const bool minimized = W::IsIconic(GetHwnd());
        W::RemoveMenu(menu, W::SC_SIZE, W::MF_BYCOMMAND);
        W::RemoveMenu(menu, W::SC_MAXIMIZE, W::MF_BYCOMMAND);
        W::EnableMenuItem(menu, W::SC_RESTORE, W::MF_BYCOMMAND | (minimized ? W::MF_ENABLED : W::MF_DISABLED));
        W::EnableMenuItem(menu, W::SC_MINIMIZE, W::MF_BYCOMMAND | (minimized ? W::MF_DISABLED : W::MF_ENABLED));
        W::EnableMenuItem(menu, W::SC_MOVE, W::MF_BYCOMMAND | W::MF_GRAYED);
        W::SetMenuDefaultItem(menu, W::SC_CLOSE, false);
      }
      break;
    }
    case W::WM_LBUTTONDOWN: {
      const G::POINT point = W::PointFromLParam(lParam);
      const G::RECT client = ClientOf(GetHwnd());
      const bool inStrip = point.x >= client.left && point.x < client.right && point.y >= client.top &&
                           point.y < client.top + kCaptionHeight;
      // Passing the click on as a caption hit lets the system drag the window by the painted
      // strip, which covers y = 0 to 26. A maximized window is left where it is.
      if (inStrip && !W::IsZoomed(GetHwnd())) {
        // Non-client messages carry screen coordinates.
        G::POINT screen = point;
        W::ClientToScreen(GetHwnd(), &screen);
        W::PostMessage(GetHwnd(), W::WM_NCLBUTTONDOWN, static_cast<WPARAM>(W::HTCAPTION), W::PointToLParam(screen));
      }
      *result = 0;
      return 0;
    }
    case W::WM_LBUTTONDBLCLK: {
      const G::POINT point = W::PointFromLParam(lParam);
      // A double click on the icon closes the dialog, as it does on a standard system menu icon.
      if (icon_ && point.x >= iconRect_.left && point.x < iconRect_.right && point.y >= iconRect_.top &&
          point.y < iconRect_.bottom) {
        W::SendMessage(GetHwnd(), W::WM_SYSCOMMAND, W::SC_CLOSE, 0);
      }
      break;
    }
    default:
      break;
  }
  return CQVBmpWnd::WindowProc(message, wParam, lParam, result);
}
