// The default drawing of the window layer in its own plain, flat look:
// backgrounds, frames, captions with their buttons, window scroll bars, the
// standard controls and menu windows. docs/graphics.md describes the look.

#include "Platform/Window/Painting.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

#include "Platform/Graphics/Drawing.h"
#include "Platform/Graphics/Icons.h"
#include "Platform/Graphics/Text.h"
#include "Platform/Window/Constants.h"
#include "Platform/Window/Controls.h"
#include "Platform/Window/Menu.h"
#include "Platform/Window/Queue.h"
#include "Platform/Window/Window.h"

namespace Platform::Window {

namespace G = Platform::Graphics;

namespace {

// ---- Small drawing helpers ----------------------------------------------------------

COLORREF Sys(int32_t index) { return GetSystemColor(index); }

// Halfway between two colours, for pressed and hot faces.
COLORREF Mix(COLORREF a, COLORREF b, int percentOfB) {
  // Each channel is weighted on its own, with percentOfB from 0 (all `a`) to 100 (all `b`). Mixing
  // 0x00 and 0xFF at 50 gives 12750 / 100 = 127. Outside that range a channel could spill into its
  // neighbour.
  auto ch = [&](int shift) {
    const int x = (a >> shift) & 0xFF, y = (b >> shift) & 0xFF;
    return static_cast<COLORREF>((x * (100 - percentOfB) + y * percentOfB) / 100) << shift;
  };
  return ch(0) | ch(8) | ch(16);
}

void Fill(HDC dc, const RECT& r, COLORREF c) {
  // Recolours the context's stock brush instead of creating one, so there is nothing to delete.
  // The context keeps the last colour set this way.
  G::SetDCBrushColor(dc, c);
  G::FillRect(dc, r, HBRUSH(G::GetStockObject(G::DC_BRUSH)));
}

// A frame `width` pixels thick inside the rectangle.
void Frame(HDC dc, RECT r, COLORREF c, int32_t width = 1) {
  // The rectangle is a copy that shrinks by one pixel per round; the loop ends early once nothing
  // is left of it, so a thick frame in a tiny rectangle is harmless.
  for (int32_t i = 0; i < width && !G::IsRectEmpty(r); ++i) {
    G::SetDCBrushColor(dc, c);
    G::FrameRect(dc, r, HBRUSH(G::GetStockObject(G::DC_BRUSH)));
    G::InflateRect(&r, -1, -1);
  }
}

void Line(HDC dc, int32_t x0, int32_t y0, int32_t x1, int32_t y1, COLORREF c) {
  G::SetDCPenColor(dc, c);
  G::HGDIOBJ old = G::SelectObject(dc, G::GetStockObject(G::DC_PEN));
  G::MoveToEx(dc, x0, y0, nullptr);
  // The end point itself is not drawn, so callers pass one pixel more than the last they want. The
  // old pen is put back afterwards.
  G::LineTo(dc, x1, y1);
  G::SelectObject(dc, old);
}

HFONT ControlFont(HWND window) {
  const HFONT f = G::FromParam<HFONT>(SendMessage(window, WM_GETFONT, 0, 0));
  // A control that was given no font answers null and is drawn with the stock GUI font. The handle
  // belongs to the control or the system, so callers must not delete it.
  return f ? f : HFONT(G::GetStockObject(G::DEFAULT_GUI_FONT));
}

// The caption font: the dialog font in bold, made once.
HFONT CaptionFont() {
  static HFONT font =
      G::CreateFontW(-11, 0, 0, 0, G::FW_BOLD, 0, 0, 0, G::DEFAULT_CHARSET, 0, 0, 0, 0, u"MS Shell Dlg");
  // Shared by every caption and kept for the life of the process, so callers must not delete it.
  return font;
}

HFONT MenuDefaultFont() {
  static HFONT font =
      G::CreateFontW(-11, 0, 0, 0, G::FW_BOLD, 0, 0, 0, G::DEFAULT_CHARSET, 0, 0, 0, 0, u"MS Shell Dlg");
  return font;
}

// The rectangle is passed by value because DrawTextW gets a pointer to it. Font, colour and
// background mode are restored, so consecutive calls do not influence each other.
void Text(HDC dc, const std::u16string& text, RECT r, uint32_t format, COLORREF colour, HFONT font) {
  const G::HGDIOBJ oldFont = G::SelectObject(dc, font);
  const COLORREF oldColour = G::SetTextColor(dc, colour);
  const int oldMode = G::SetBkMode(dc, G::TRANSPARENT);
  G::DrawTextW(dc, text, &r, format);
  G::SetBkMode(dc, oldMode);
  G::SetTextColor(dc, oldColour);
  G::SelectObject(dc, oldFont);
}

// The background brush a control's parent gives for it.
HBRUSH ParentBrush(HWND control, HDC dc, uint32_t message) {
  const HWND parent = GetAncestor(control, GA_PARENT);
  HBRUSH b;
  // The message has a second result besides the brush: the handler may set text and background
  // colours in `dc`. PaintStatic and PaintEdit read the text colour back, so they must call this
  // first.
  if (parent) b = G::FromParam<HBRUSH>(SendMessage(parent, message, G::ToParam(dc), G::ToParam(control)));
  // A null answer from the parent falls back to the default, which sets the colours in the context
  // as well. The brush stays owned by whoever supplied it.
  return b ? b : DefaultControlColor(message, dc);
}

// ---- Caption buttons and arrows --------------------------------------------------------

enum class Glyph { Close, Maximize, Restore, Minimize, Up, Down, Left, Right };

void DrawGlyph(HDC dc, const RECT& box, Glyph glyph, COLORREF c) {
  // The glyphs are drawn in fixed pixel offsets around the middle of the box, so they do not scale
  // with it.
  const int32_t cx = (box.left + box.right) / 2, cy = (box.top + box.bottom) / 2;
  switch (glyph) {
    case Glyph::Close:
      for (int32_t d = 0; d < 2; ++d) {  // two pixels thick
        Line(dc, cx - 4 + d, cy - 4, cx + 4 + d, cy + 4, c);
        Line(dc, cx + 3 + d, cy - 4, cx - 5 + d, cy + 4, c);
      }
      break;
    case Glyph::Maximize:
      Frame(dc, {cx - 5, cy - 4, cx + 5, cy + 5}, c);
      // A second line just below the top edge makes it two pixels thick, like a small title bar.
      Line(dc, cx - 5, cy - 3, cx + 5, cy - 3, c);
      break;
    case Glyph::Restore:
      Frame(dc, {cx - 3, cy - 5, cx + 5, cy + 2}, c);
      // The back frame is drawn first; this fill then hides the part of it that lies under the
      // front frame.
      Fill(dc, {cx - 5, cy - 2, cx + 3, cy + 5}, Sys(COLOR_ACTIVECAPTION));
      Frame(dc, {cx - 5, cy - 2, cx + 3, cy + 5}, c);
      break;
    case Glyph::Minimize:
      Fill(dc, {cx - 5, cy + 3, cx + 5, cy + 5}, c);
      break;
    case Glyph::Up:
    case Glyph::Down:
      for (int32_t i = 0; i < 4; ++i) {
        // Row i is 2i + 1 pixels wide, so the rows measure 1, 3, 5 and 7. Up puts the single pixel
        // at cy - 2 and grows downwards; Down puts it at cy + 1 and grows upwards. The left and
        // right arrows do the same with columns.
        const int32_t y = glyph == Glyph::Up ? cy - 2 + i : cy + 1 - i;
        Line(dc, cx - i, y, cx + i + 1, y, c);
      }
      break;
    case Glyph::Left:
    case Glyph::Right:
      for (int32_t i = 0; i < 4; ++i) {
        const int32_t x = glyph == Glyph::Left ? cx - 2 + i : cx + 1 - i;
        Line(dc, x, cy - i, x, cy + i + 1, c);
      }
      break;
  }
}

void DrawScrollBar(HDC dc, HWND window, int32_t bar) {
  ScrollBarView v;
  // Without view data for this bar nothing is drawn.
  if (!GetScrollBarView(window, bar, &v)) return;
  const COLORREF track = Sys(COLOR_SCROLLBAR), face = Sys(COLOR_BTNFACE), thumb = Sys(COLOR_BTNSHADOW);
  Fill(dc, v.bar, track);
  const bool vertical = bar == SB_VERT;
  const RECT arrows[2] = {v.arrowBefore, v.arrowAfter};
  for (int i = 0; i < 2; ++i) {
    // pressedPart counts 1 for the arrow before, 2 for the arrow after, 3 for the thumb, and 4 and
    // 5 for the page areas before and after it. Hence i + 1 for the two arrows.
    Fill(dc, arrows[i], v.pressedPart == i + 1 ? Mix(face, thumb, 50) : face);
    DrawGlyph(dc, arrows[i], vertical ? (i ? Glyph::Down : Glyph::Up) : (i ? Glyph::Right : Glyph::Left),
              Sys(COLOR_BTNTEXT));
  }
  if (v.pressedPart == 4) Fill(dc, v.pageBefore, Mix(track, thumb, 40));
  if (v.pressedPart == 5) Fill(dc, v.pageAfter, Mix(track, thumb, 40));
  // Drawn after the page areas so that it lies on top of them. An empty thumb rectangle means
  // there is none to show. The inset runs across the bar, leaving two pixels of track on both
  // sides.
  if (!G::IsRectEmpty(v.thumb)) {
    RECT t = v.thumb;
    if (vertical) {
      G::InflateRect(&t, -2, 0);
    } else {
      G::InflateRect(&t, 0, -2);
    }
    Fill(dc, t, v.pressedPart == 3 ? Mix(thumb, Sys(COLOR_3DDKSHADOW), 50) : thumb);
  }
}

// ---- Controls ------------------------------------------------------------------------

void PaintPushButton(HWND button, HDC dc, const ButtonView& v, const RECT& client) {
  const bool enabled = IsWindowEnabled(button);
  const bool pushed = (v.state & BST_PUSHED) != 0;
  const COLORREF face = Sys(COLOR_BTNFACE);
  // Pushed takes precedence over hot: a pushed button is darkened by 35 percent of the shadow
  // colour, a hot one tinted by 12 percent of the highlight.
  Fill(dc, client, pushed ? Mix(face, Sys(COLOR_BTNSHADOW), 35) : v.hot ? Mix(face, Sys(COLOR_HIGHLIGHT), 12) : face);
  // A disabled default button loses its thick highlight frame and gets the plain light one.
  if (v.isDefault && enabled) {
    Frame(dc, client, Sys(COLOR_HIGHLIGHT), 2);
  } else {
    Frame(dc, client, enabled ? Sys(COLOR_BTNSHADOW) : Sys(COLOR_3DLIGHT));
  }
  RECT text = client;
  // The text moves one pixel down and right with the push; the frame and the focus rectangle stay
  // where they are.
  if (pushed) G::OffsetRect(&text, 1, 1);
  const uint32_t style = GetWindowStyle(button);
  const uint32_t format = (style & 0x2000 /* BS_MULTILINE */) ? G::DT_WORDBREAK | G::DT_CENTER | G::DT_VCENTER
                                                              : G::DT_SINGLELINE | G::DT_CENTER | G::DT_VCENTER;
  Text(dc, GetWindowText(button), text, format, enabled ? Sys(COLOR_BTNTEXT) : Sys(COLOR_GRAYTEXT),
       ControlFont(button));
  if ((v.state & BST_FOCUS) && enabled) {
    RECT f = client;
    G::InflateRect(&f, -3, -3);
    G::DrawFocusRect(dc, f);
  }
}

void PaintCheckOrRadio(HWND button, HDC dc, const ButtonView& v, const RECT& client, bool radio) {
  const bool enabled = IsWindowEnabled(button);
  G::FillRect(dc, client, ParentBrush(button, dc, WM_CTLCOLORSTATIC));
  const int32_t box = 13;
  const bool right = (GetWindowStyle(button) & BS_LEFTTEXT) != 0;
  // Centres the 13-pixel mark vertically: in a client area 20 high it starts at (20 - 13) / 2 = 3
  // and ends at 16.
  const int32_t top = client.top + (client.Height() - box) / 2;
  // BS_LEFTTEXT puts the text on the left, so the mark moves to the right edge. The text rectangle
  // further down is cut back from the mark's side with a gap of four pixels.
  const RECT mark{right ? client.right - box : client.left, top, (right ? client.right - box : client.left) + box,
                  top + box};
  const COLORREF ink = enabled ? Sys(COLOR_WINDOWTEXT) : Sys(COLOR_GRAYTEXT);
  const COLORREF border = enabled ? Sys(COLOR_BTNSHADOW) : Sys(COLOR_3DLIGHT);
  const COLORREF inside = (v.state & BST_PUSHED) ? Sys(COLOR_3DLIGHT) : Sys(COLOR_WINDOW);
  if (radio) {
    // A round mark as an octagon: three pixels cut from each corner.
    const POINT ring[8] = {{mark.left, mark.top + 3},    {mark.left + 3, mark.top},     {mark.right - 3, mark.top},
                           {mark.right, mark.top + 3},   {mark.right, mark.bottom - 3}, {mark.right - 3, mark.bottom},
                           {mark.left + 3, mark.bottom}, {mark.left, mark.bottom - 3}};
    HRGN outer = G::CreatePolygonRgn(ring, 8, G::WINDING);
    G::SetDCBrushColor(dc, border);
    // The ring is made by filling the whole octagon in the border colour and then the smaller one
    // over it, so the order of the two fills matters.
    G::FillRgn(dc, outer, HBRUSH(G::GetStockObject(G::DC_BRUSH)));
    // The interior: the same octagon one pixel smaller.
    const POINT small[8] = {{mark.left + 1, mark.top + 3},     {mark.left + 3, mark.top + 1},
                            {mark.right - 3, mark.top + 1},    {mark.right - 1, mark.top + 3},
                            {mark.right - 1, mark.bottom - 3}, {mark.right - 3, mark.bottom - 1},
                            {mark.left + 3, mark.bottom - 1},  {mark.left + 1, mark.bottom - 3}};
    HRGN inner = G::CreatePolygonRgn(small, 8, G::WINDING);
    G::SetDCBrushColor(dc, inside);
    G::FillRgn(dc, inner, HBRUSH(G::GetStockObject(G::DC_BRUSH)));
    // FillRgn does not take the regions over, so both are deleted here; otherwise each repaint
    // would leak two.
    G::DeleteObject(outer);
    G::DeleteObject(inner);
    // The dot is the mark inset by four pixels on each side, which leaves a square of 13 - 8 = 5
    // pixels.
    if (v.state & BST_CHECKED) Fill(dc, {mark.left + 4, mark.top + 4, mark.right - 4, mark.bottom - 4}, ink);
  } else {
    Fill(dc, mark, inside);
    Frame(dc, mark, border);
    // Checked is tested before indeterminate, so a state with both bits shows the tick. The
    // indeterminate square exists for check boxes alone.
    if (v.state & BST_CHECKED) {
      // A tick: down from (3, 6) to (5, 8), up to (9, 4), two pixels thick.
      for (int32_t d = 0; d < 2; ++d) {
        Line(dc, mark.left + 3, mark.top + 5 + d, mark.left + 5, mark.top + 7 + d, ink);
        Line(dc, mark.left + 5, mark.top + 7 + d, mark.left + 10, mark.top + 2 + d, ink);
      }
    } else if (v.state & BST_INDETERMINATE) {
      Fill(dc, {mark.left + 3, mark.top + 3, mark.right - 3, mark.bottom - 3}, Sys(COLOR_BTNSHADOW));
    }
  }
  RECT text = client;
  if (right) {
    text.right = mark.left - 4;
  } else {
    text.left = mark.right + 4;
  }
  Text(dc, GetWindowText(button), text, G::DT_SINGLELINE | G::DT_VCENTER | (right ? G::DT_RIGHT : 0), ink,
       ControlFont(button));
  if ((v.state & BST_FOCUS) && enabled) {
    RECT measured = text;
    G::MeasureText(ControlFont(button), GetWindowText(button), &measured, G::DT_SINGLELINE);
    RECT f{text.left - 1, client.top + (client.Height() - measured.Height()) / 2 - 1, text.left + measured.Width() + 1,
           client.top + (client.Height() + measured.Height()) / 2 + 1};
    G::DrawFocusRect(dc, f);
  }
}

void PaintGroupBox(HWND box, HDC dc, const RECT& client) {
  const HFONT font = ControlFont(box);
  const std::u16string text = GetWindowText(box);
  G::TEXTMETRICW tm;
  G::GetFontMetrics(font, &tm);
  // The top edge runs through the middle of the caption: with a text height of 13 it lies six
  // pixels below the top. The interior is not filled, so whatever is already drawn there shows
  // through.
  const int32_t lineY = client.top + tm.tmHeight / 2;
  RECT frame{client.left, lineY, client.right, client.bottom};
  Frame(dc, frame, Sys(COLOR_BTNSHADOW));
  // Without a caption the frame stays closed. Otherwise the strip behind the text is repainted in
  // the parent's brush, which opens a gap in the line.
  if (text.empty()) return;
  RECT label{client.left + 8, client.top, client.right - 8, client.top + tm.tmHeight};
  RECT measured = label;
  G::MeasureText(font, text, &measured, G::DT_SINGLELINE);
  // The gap extends two pixels past the text at either end but stops at the label's right limit,
  // so a long caption does not erase the frame's corner.
  RECT behind{label.left - 2, label.top, std::min(label.right, measured.right + 2), label.bottom};
  G::FillRect(dc, behind, ParentBrush(box, dc, WM_CTLCOLORSTATIC));
  Text(dc, text, label, G::DT_SINGLELINE, IsWindowEnabled(box) ? Sys(COLOR_WINDOWTEXT) : Sys(COLOR_GRAYTEXT), font);
}

void PaintButton(HWND button, HDC dc) {
  ButtonView v;
  // No view data means nothing to draw from, and the context is left untouched.
  if (!GetButtonView(button, &v)) return;
  RECT client;
  GetClientRect(button, &client);
  switch (v.type) {
    case BS_PUSHBUTTON:
    case BS_DEFPUSHBUTTON:
      PaintPushButton(button, dc, v, client);
      break;
    case BS_CHECKBOX:
    case BS_AUTOCHECKBOX:
    case BS_3STATE:
    case BS_AUTO3STATE:
      PaintCheckOrRadio(button, dc, v, client, false);
      break;
    case BS_RADIOBUTTON:
    case BS_AUTORADIOBUTTON:
      PaintCheckOrRadio(button, dc, v, client, true);
      break;
    case BS_GROUPBOX:
      PaintGroupBox(button, dc, client);
      break;
    // Other button types are left undrawn.
    default:
      break;
  }
}

uint32_t StaticTextFormat(uint32_t style) {
  uint32_t f = G::DT_EXPANDTABS;
  switch (style & SS_TYPEMASK) {
    case SS_CENTER:
      f |= G::DT_CENTER | G::DT_WORDBREAK;
      break;
    case SS_RIGHT:
      f |= G::DT_RIGHT | G::DT_WORDBREAK;
      break;
    case SS_SIMPLE:
      f |= G::DT_SINGLELINE;
      break;
    // Keeps neither word breaking nor single-line mode, so explicit line breaks still count but
    // long lines are not wrapped.
    case SS_LEFTNOWORDWRAP:
      break;
    // Plain SS_LEFT lands here and wraps at words.
    default:
      f |= G::DT_WORDBREAK;
      break;
  }
  if (style & SS_NOPREFIX) f |= G::DT_NOPREFIX;
  // Vertical centring works for single-line text, so word breaking has to go. SS_CENTER with
  // SS_CENTERIMAGE ends up as centred, single-line and vertically centred.
  if (style & SS_CENTERIMAGE) f = (f & ~G::DT_WORDBREAK) | G::DT_SINGLELINE | G::DT_VCENTER;
  // A shortened text stays on one line.
  if (style & SS_ELLIPSISMASK) f = (f & ~G::DT_WORDBREAK) | G::DT_SINGLELINE;
  switch (style & SS_ELLIPSISMASK) {
    case SS_ENDELLIPSIS:
      f |= G::DT_END_ELLIPSIS;
      break;
    case SS_PATHELLIPSIS:
      f |= G::DT_PATH_ELLIPSIS;
      break;
    case SS_WORDELLIPSIS:
      f |= G::DT_WORD_ELLIPSIS;
      break;
    default:
      break;
  }
  return f;
}

void PaintStatic(HWND control, HDC dc) {
  RECT client;
  GetClientRect(control, &client);
  const uint32_t style = GetWindowStyle(control);
  const uint32_t type = style & SS_TYPEMASK;
  switch (type) {
    case SS_ICON: {
      G::FillRect(dc, client, ParentBrush(control, dc, WM_CTLCOLORSTATIC));
      const HICON icon = G::FromParam<HICON>(SendMessage(control, STM_GETICON, 0, 0));
      const G::SIZE s = G::GetIconDimensions(icon);
      // A 32-pixel icon in a client area 100 wide starts at 34. An image larger than the control
      // gets a negative offset and is cropped on both sides.
      const int32_t x = (style & SS_CENTERIMAGE) ? (client.Width() - s.cx) / 2 : 0;
      const int32_t y = (style & SS_CENTERIMAGE) ? (client.Height() - s.cy) / 2 : 0;
      G::DrawIconEx(dc, x, y, icon, 0, 0, 0, {}, G::DI_NORMAL);
      return;
    }
    case SS_BITMAP: {
      G::FillRect(dc, client, ParentBrush(control, dc, WM_CTLCOLORSTATIC));
      const HBITMAP bitmap = G::FromParam<HBITMAP>(SendMessage(control, STM_GETIMAGE, IMAGE_BITMAP, 0));
      const G::SIZE s = G::GetBitmapDimensions(bitmap);
      HDC memory = G::CreateCompatibleDC(dc);
      const G::HGDIOBJ old = G::SelectObject(memory, bitmap);
      // A null result means the bitmap could not be selected, for instance because none is set;
      // the control then shows just its background. After the copy the old bitmap goes back in, so
      // that the control's bitmap is not still selected when the memory context is deleted.
      if (old) {
        const int32_t x = (style & SS_CENTERIMAGE) ? (client.Width() - s.cx) / 2 : 0;
        const int32_t y = (style & SS_CENTERIMAGE) ? (client.Height() - s.cy) / 2 : 0;
        G::BitBlt(dc, x, y, s.cx, s.cy, memory, 0, 0, G::SRCCOPY);
        G::SelectObject(memory, old);
      }
      G::DeleteDC(memory);
      return;
    }
    case SS_BLACKRECT:
      Fill(dc, client, Sys(COLOR_WINDOWFRAME));
      return;
    case SS_GRAYRECT:
      Fill(dc, client, Sys(COLOR_BTNSHADOW));
      return;
    case SS_WHITERECT:
      Fill(dc, client, Sys(COLOR_BTNHIGHLIGHT));
      return;
    case SS_ETCHEDFRAME:
      Frame(dc, client, Sys(COLOR_BTNSHADOW));
      return;
    case SS_LEFT:
    case SS_CENTER:
    case SS_RIGHT:
    case SS_SIMPLE:
    case SS_LEFTNOWORDWRAP: {
      // The parent's answer set the colours in the context already.
      G::FillRect(dc, client, ParentBrush(control, dc, WM_CTLCOLORSTATIC));
      // Has to follow the ParentBrush call above, since that is what sets the colour read here. A
      // disabled control ignores the parent's colour.
      const COLORREF colour = IsWindowEnabled(control) ? G::GetTextColor(dc) : Sys(COLOR_GRAYTEXT);
      const G::HGDIOBJ oldFont = G::SelectObject(dc, ControlFont(control));
      const COLORREF oldColour = G::SetTextColor(dc, colour);
      const int oldMode = G::SetBkMode(dc, G::TRANSPARENT);
      RECT r = client;
      G::DrawTextW(dc, GetWindowText(control), &r, StaticTextFormat(style));
      G::SetBkMode(dc, oldMode);
      G::SetTextColor(dc, oldColour);
      G::SelectObject(dc, oldFont);
      return;
    }
    default:
      return;
  }
}

void PaintProgress(HWND bar, HDC dc) {
  RECT client;
  GetClientRect(bar, &client);
  // With a nonzero first parameter PBM_GETRANGE returns the low limit, with zero the high one.
  const int32_t low = static_cast<int32_t>(SendMessage(bar, PBM_GETRANGE, 1, 0));
  const int32_t high = static_cast<int32_t>(SendMessage(bar, PBM_GETRANGE, 0, 0));
  const int32_t pos = static_cast<int32_t>(SendMessage(bar, PBM_GETPOS, 0, 0));
  Fill(dc, client, Sys(COLOR_3DLIGHT));
  Frame(dc, client, Sys(COLOR_BTNSHADOW));
  RECT inner = client;
  G::InflateRect(&inner, -2, -2);
  // An empty or reversed range stops here, which also keeps the division below from having a zero
  // divisor.
  if (high <= low || G::IsRectEmpty(inner)) return;
  // Computed in 64 bits, since the difference of two 32-bit limits and its product with the width
  // can exceed 32. Position 50 in a range from 0 to 200 fills 50 * 96 / 200 = 24 of 96 pixels.
  // Positions outside the range show an empty or full bar.
  const int64_t done = std::clamp<int64_t>(int64_t{pos} - low, 0, int64_t{high} - low);
  RECT filled = inner;
  filled.right = inner.left + static_cast<int32_t>(done * inner.Width() / (int64_t{high} - low));
  Fill(dc, filled, Sys(COLOR_HIGHLIGHT));
}

void PaintMenuWindow(HWND window, HDC dc) {
  RECT client;
  GetClientRect(window, &client);
  Fill(dc, client, Sys(COLOR_MENU));
  Frame(dc, client, Sys(COLOR_BTNSHADOW));
  const HFONT normal = HFONT(G::GetStockObject(G::DEFAULT_GUI_FONT));
  for (const MenuItemView& item : GetMenuItemViews(window)) {
    if (item.flags & MF_SEPARATOR) {
      // A separator is a single line through the middle of its item; its text and state are not
      // looked at.
      const int32_t y = (item.rect.top + item.rect.bottom) / 2;
      Line(dc, item.rect.left + 4, y, item.rect.right - 4, y, Sys(COLOR_BTNSHADOW));
      continue;
    }
    // Disabled items look the same as greyed ones. When selected they get a light bar and keep
    // their grey text, instead of the highlight colours.
    const bool greyed = (item.flags & (MF_GRAYED | MF_DISABLED)) != 0;
    if (item.selected) Fill(dc, item.rect, greyed ? Sys(COLOR_3DLIGHT) : Sys(COLOR_MENUHILIGHT));
    const COLORREF ink = greyed ? Sys(COLOR_GRAYTEXT) : item.selected ? Sys(COLOR_HIGHLIGHTTEXT) : Sys(COLOR_MENUTEXT);
    RECT text = item.rect;
    // The 20 pixels on the left are the column for the tick, which starts 6 pixels in and ends
    // before 13.
    text.left += 20;
    text.right -= 8;
    // "Close\tAlt+F4": the accelerator after a tab goes to the right.
    const size_t tab = item.text.find(u'\t');
    const HFONT font = (item.flags & MF_DEFAULT) ? MenuDefaultFont() : normal;
    // Without a tab `tab` is npos, and substr then returns the whole text. Both halves share one
    // rectangle and differ in alignment alone.
    Text(dc, item.text.substr(0, tab), text, G::DT_SINGLELINE | G::DT_VCENTER, ink, font);
    if (tab != std::u16string::npos) {
      Text(dc, item.text.substr(tab + 1), text, G::DT_SINGLELINE | G::DT_VCENTER | G::DT_RIGHT, ink, font);
    }
    if (item.flags & MF_CHECKED) {
      const int32_t x = item.rect.left + 6, y = (item.rect.top + item.rect.bottom) / 2;
      for (int32_t d = 0; d < 2; ++d) {
        Line(dc, x, y - 1 + d, x + 2, y + 1 + d, ink);
        Line(dc, x + 2, y + 1 + d, x + 7, y - 4 + d, ink);
      }
    }
  }
}

// ---- Edit, rich text, list, header ------------------------------------------------------------

// The character widths the layer laid the text out with: one character at
// a time, no kerning, so sums of prefixes are positions.
int32_t WidthOf(HFONT font, std::u16string_view text) { return G::MeasureTextExtent(font, text).cx; }

void PaintEdit(HWND edit, HDC dc) {
  RECT client;
  GetClientRect(edit, &client);
  const uint32_t style = GetWindowStyle(edit);
  // Read-only and disabled edits ask the parent with the message for static controls, so they get
  // its static colours.
  const bool asStatic = (style & ES_READONLY) || !IsWindowEnabled(edit);
  const HBRUSH back = ParentBrush(edit, dc, asStatic ? WM_CTLCOLORSTATIC : WM_CTLCOLOREDIT);
  G::FillRect(dc, client, back);
  // Read after ParentBrush, which leaves the parent's text colour in the context.
  const COLORREF ink = IsWindowEnabled(edit) ? G::GetTextColor(dc) : Sys(COLOR_GRAYTEXT);
  const HFONT font = ControlFont(edit);
  G::TEXTMETRICW tm;
  G::GetFontMetrics(font, &tm);
  std::u16string text = GetWindowText(edit);
  // The mask has the same length as the text, so the line and selection indexes fetched below
  // still fit.
  if (style & ES_PASSWORD) text.assign(text.size(), u'*');
  uint32_t selStart = 0, selEnd = 0;
  SendMessage(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&selStart), reinterpret_cast<LPARAM>(&selEnd));
  const bool focused = GetFocus() == edit;
  // Without the focus a selection shows just when the control has ES_NOHIDESEL.
  const bool showSelection = selStart != selEnd && (focused || (style & ES_NOHIDESEL));
  // At least one line, so that an empty edit still goes through the loop and gets its caret.
  const int32_t lines = std::max<int32_t>(1, static_cast<int32_t>(SendMessage(edit, EM_GETLINECOUNT, 0, 0)));
  const int32_t first =
      (style & ES_MULTILINE) ? static_cast<int32_t>(SendMessage(edit, EM_GETFIRSTVISIBLELINE, 0, 0)) : 0;
  constexpr int32_t kMargin = 2;
  const G::HGDIOBJ oldFont = G::SelectObject(dc, font);
  const int oldMode = G::SetBkMode(dc, G::TRANSPARENT);
  for (int32_t line = first; line < lines; ++line) {
    const int32_t y = client.top + (line - first) * tm.tmHeight;
    if (y >= client.bottom) break;
    const int32_t start = static_cast<int32_t>(SendMessage(edit, EM_LINEINDEX, static_cast<WPARAM>(line), 0));
    // EM_LINELENGTH expects a character index inside the line, not the line number, so the start
    // index has to be fetched first.
    const int32_t length = static_cast<int32_t>(SendMessage(edit, EM_LINELENGTH, static_cast<WPARAM>(start), 0));
    if (start < 0 || static_cast<size_t>(start) > text.size()) break;
    // Text and line data come from separate messages, so the length is cut to what the copied text
    // holds. The view points into `text`, which must stay unchanged while rows are drawn.
    const std::u16string_view row(text.data() + start, std::min<size_t>(static_cast<size_t>(std::max(0, length)),
                                                                        text.size() - static_cast<size_t>(start)));
    const int32_t width = WidthOf(font, row);
    int32_t x = client.left + kMargin;
    // Centred and right-aligned rows are placed by their measured width; left-aligned ones start
    // at the margin.
    if (style & ES_CENTER) x = client.left + (client.Width() - width) / 2;
    if (style & ES_RIGHT) x = client.right - kMargin - width;
    // The row in up to three pieces: before, in and after the selection.
    const int32_t a = std::clamp<int32_t>(static_cast<int32_t>(selStart) - start, 0, static_cast<int32_t>(row.size()));
    // Both ends are made relative to the row and limited to it. For a row starting at 10 with 20
    // characters and a selection from 5 to 15, `a` is 0 and `b` is 5: nothing before, five
    // characters inside, fifteen after. A row outside the selection gets an empty middle piece.
    const int32_t b = std::clamp<int32_t>(static_cast<int32_t>(selEnd) - start, 0, static_cast<int32_t>(row.size()));
    int32_t pen = x;
    const std::u16string_view pieces[3] = {row.substr(0, static_cast<size_t>(a)),
                                           row.substr(static_cast<size_t>(a), static_cast<size_t>(b - a)),
                                           row.substr(static_cast<size_t>(b))};
    for (int i = 0; i < 3; ++i) {
      const int32_t w = WidthOf(font, pieces[i]);
      const bool selected = i == 1 && showSelection;
      // A selection that shows without the focus has a light background and keeps the normal ink.
      if (selected) Fill(dc, {pen, y, pen + w, y + tm.tmHeight}, focused ? Sys(COLOR_HIGHLIGHT) : Sys(COLOR_3DLIGHT));
      G::SetTextColor(dc, selected && focused ? Sys(COLOR_HIGHLIGHTTEXT) : ink);
      G::TextOutW(dc, pen, y, pieces[i].data(), static_cast<int>(pieces[i].size()));
      pen += w;
    }
    // The caret: a line at the selection's end, while the edit has the focus.
    if (focused && !showSelection && static_cast<int32_t>(selEnd) >= start &&
        static_cast<int32_t>(selEnd) <= start + static_cast<int32_t>(row.size())) {
      // Both ends of the row count as caret positions, so the caret can stand after the last
      // character. It is measured from `x`, so it follows the row's alignment.
      const int32_t cx = x + WidthOf(font, row.substr(0, static_cast<size_t>(selEnd) - static_cast<size_t>(start)));
      Fill(dc, {cx, y, cx + 1, y + tm.tmHeight}, ink);
    }
  }
  G::SetBkMode(dc, oldMode);
  G::SelectObject(dc, oldFont);
}

G::LOGFONTW FontOfFormat(const CHARFORMAT2W& f) {
  G::LOGFONTW l;
  // The height is in twips, 1440 to the inch, and the result in pixels at 96 to the inch, rounded
  // by adding half the divisor. 200 twips give (19200 + 720) / 1440 = 13. The minimum of 1 avoids
  // a height of 0, which would ask for a default size. Negative means character height without
  // internal leading.
  l.lfHeight = -std::max(1, (f.yHeight * 96 + 720) / 1440);
  // Bold raises the weight to at least 700 but keeps a heavier one. Without bold, a weight of 0
  // counts as unset and becomes 400.
  l.lfWeight = (f.dwEffects & CFE_BOLD) ? std::max<int32_t>(700, f.wWeight) : (f.wWeight ? f.wWeight : 400);
  l.lfItalic = (f.dwEffects & CFE_ITALIC) ? 1 : 0;
  l.lfUnderline = (f.dwEffects & CFE_UNDERLINE) ? 1 : 0;
  l.lfStrikeOut = (f.dwEffects & CFE_STRIKEOUT) ? 1 : 0;
  std::copy(std::begin(f.szFaceName), std::end(f.szFaceName), l.lfFaceName);
  return l;
}

void PaintRichEdit(HWND edit, HDC dc) {
  RichTextView view;
  if (!GetRichTextView(edit, &view)) return;
  RECT client;
  GetClientRect(edit, &client);
  Fill(dc, client, view.background);
  // Which run each character belongs to, and where each picture's index is.
  struct Piece {
    char16_t c;
    const CHARFORMAT2W* format;
    int32_t object;
  };
  // A flat list, so that the line starts and selection positions can index characters directly.
  // The format pointers refer to the runs in `view`, which must stay alive and unchanged until the
  // drawing ends.
  std::vector<Piece> chars;
  for (const RichTextRun& run : view.runs) {
    for (char16_t c : run.text) chars.push_back({c, &run.format, run.objectIndex});
  }
  const bool focused = GetFocus() == edit;
  const int32_t selMin = view.selection.cpMin;
  // A negative end stands for the end of the text.
  const int32_t selMax = view.selection.cpMax < 0 ? static_cast<int32_t>(chars.size()) : view.selection.cpMax;
  const int oldMode = G::SetBkMode(dc, G::TRANSPARENT);
  for (const RichTextLine& line : view.lines) {
    const int32_t y = client.top + line.top - view.scrollY;
    // Lines scrolled out above are skipped one by one, while the first line below the client area
    // ends the loop. That relies on the lines being ordered from top to bottom.
    if (y + line.height <= client.top) continue;
    if (y >= client.bottom) break;
    // Baselines line up: the line's tallest ascent.
    int32_t ascent = 0;
    for (int32_t i = line.firstChar; i < line.firstChar + line.length && i < static_cast<int32_t>(chars.size()); ++i) {
      if (chars[i].object >= 0) {
        // A picture stands on the baseline with its full height above it, so its height competes
        // with the fonts' ascents.
        ascent = std::max(ascent, G::GetBitmapDimensions(GetRichTextObjectPicture(edit, chars[i].object)).cy);
      } else {
        ascent = std::max(ascent, G::FontMetricsOf(FontOfFormat(*chars[i].format)).tmAscent);
      }
    }
    int32_t x = client.left;
    int32_t i = line.firstChar;
    const int32_t end = std::min<int32_t>(line.firstChar + line.length, static_cast<int32_t>(chars.size()));
    while (i < end) {
      // Line-end characters belong to the line's character count but take no width and are not
      // drawn.
      if (chars[i].c == u'\r' || chars[i].c == u'\n') {
        ++i;
        continue;
      }
      if (chars[i].object >= 0) {
        const HBITMAP picture = GetRichTextObjectPicture(edit, chars[i].object);
        const G::SIZE size = G::GetBitmapDimensions(picture);
        HDC memory = G::CreateCompatibleDC(dc);
        const G::HGDIOBJ old = G::SelectObject(memory, picture);
        if (old) {
          // The picture's lower edge rests on the baseline: with an ascent of 40 and a height of
          // 30 it starts 10 pixels below the line's top.
          G::BitBlt(dc, x, y + ascent - size.cy, size.cx, size.cy, memory, 0, 0, G::SRCCOPY);
          G::SelectObject(memory, old);
        }
        G::DeleteDC(memory);
        x += size.cx;
        ++i;
        continue;
      }
      // A stretch of one format and one selection state.
      const bool selected = focused && i >= selMin && i < selMax;
      int32_t j = i;
      // The first character meets every condition here, because line ends and pictures were
      // handled above. So `j` passes `i` and the outer loop moves on. Formats are compared by
      // address: neighbouring runs are drawn separately even when their formats are equal.
      while (j < end && chars[j].format == chars[i].format && chars[j].object < 0 && chars[j].c != u'\r' &&
             chars[j].c != u'\n' && (focused && j >= selMin && j < selMax) == selected) {
        ++j;
      }
      std::u16string text;
      for (int32_t k = i; k < j; ++k) text += chars[k].c == u'\t' ? u'\t' : chars[k].c;
      const CHARFORMAT2W& f = *chars[i].format;
      const HFONT font = G::CreateFontIndirectW(FontOfFormat(f));
      const G::HGDIOBJ oldFont = G::SelectObject(dc, font);
      G::TEXTMETRICW tm;
      G::GetTextMetricsW(dc, &tm);
      // Tabs are four spaces wide, as the layout measured them.
      int32_t width = 0;
      // Adds up single-character widths, just as the drawing loop below advances the pen, so the
      // background ends exactly where the text does.
      for (char16_t c : text) width += c == u'\t' ? WidthOf(font, u"    ") : WidthOf(font, std::u16string_view(&c, 1));
      if (selected) {
        Fill(dc, {x, y, x + width, y + line.height}, Sys(COLOR_HIGHLIGHT));
      } else if (!(f.dwEffects & CFE_AUTOBACKCOLOR) && (f.dwMask & CFM_BACKCOLOR)) {
        Fill(dc, {x, y, x + width, y + line.height}, f.crBackColor);
      }
      const COLORREF colour = selected                        ? Sys(COLOR_HIGHLIGHTTEXT)
                              : (f.dwEffects & CFE_AUTOCOLOR) ? Sys(COLOR_WINDOWTEXT)
                                                              : f.crTextColor;
      G::SetTextColor(dc, colour);
      int32_t pen = x;
      for (char16_t c : text) {
        if (c == u'\t') {
          pen += WidthOf(font, u"    ");
          continue;
        }
        // The top of each character is the common baseline less this font's ascent, so a small
        // font sits lower in the line than a large one.
        G::TextOutW(dc, pen, y + ascent - tm.tmAscent, &c, 1);
        pen += WidthOf(font, std::u16string_view(&c, 1));
      }
      // The font is made anew for each stretch. It must be out of the context before it is
      // deleted.
      G::SelectObject(dc, oldFont);
      G::DeleteObject(font);
      x += width;
      i = j;
    }
  }
  G::SetBkMode(dc, oldMode);
}

uint32_t AlignmentOf(int32_t format) {
  switch (format & LVCFMT_JUSTIFYMASK) {
    case LVCFMT_RIGHT:
      return G::DT_RIGHT;
    case LVCFMT_CENTER:
      return G::DT_CENTER;
    default:
      // Zero is left alignment, which is also what an unknown value gets.
      return 0;
  }
}

void PaintListView(HWND list, HDC dc) {
  ListViewView view;
  if (!GetListViewView(list, &view)) return;
  RECT client;
  GetClientRect(list, &client);
  RECT body = client;
  // The header's strip is left out of the fill, so the row area starts below it.
  body.top = std::max(body.top, view.header.bottom);
  Fill(dc, body, view.background);
  const HFONT font = ControlFont(list);
  const bool focused = GetFocus() == list;
  const bool showSelection = focused || (GetWindowStyle(list) & LVS_SHOWSELALWAYS);
  for (const ListViewRowView& row : view.rows) {
    // A row marked this way gets neither background, text nor focus rectangle here; just the
    // list's fill lies under it.
    if (row.skipDefault) continue;
    const bool selected = (row.state & LVIS_SELECTED) && showSelection;
    COLORREF ink = row.textColor;
    // With the focus a selected row takes both highlight colours. Without it the row gets a light
    // bar and keeps its own text colour. An unselected row is filled only if its background
    // differs from the list's, which is already painted.
    if (selected) {
      Fill(dc, row.bounds, focused ? Sys(COLOR_HIGHLIGHT) : Sys(COLOR_3DLIGHT));
      if (focused) ink = Sys(COLOR_HIGHLIGHTTEXT);
    } else if (row.textBackground != view.background) {
      Fill(dc, row.bounds, row.textBackground);
    }
    int32_t x = row.bounds.left;
    for (size_t c = 0; c < view.columnWidths.size(); ++c) {
      // Six pixels are kept free on each side, so a column of 100 starting at 0 has its text
      // between 6 and 94.
      RECT cell{x + 6, row.bounds.top, x + view.columnWidths[c] - 6, row.bounds.bottom};
      if (c < row.texts.size()) {
        Text(dc, row.texts[c], cell,
             G::DT_SINGLELINE | G::DT_VCENTER | G::DT_END_ELLIPSIS | G::DT_NOPREFIX |
                 AlignmentOf(c < view.columnFormats.size() ? view.columnFormats[c] : 0),
             ink, font);
      }
      // Advances for columns without a text too, so that later cells stay under their headers.
      x += view.columnWidths[c];
    }
    if ((row.state & LVIS_FOCUSED) && focused) G::DrawFocusRect(dc, row.bounds);
  }
}

void PaintHeader(HWND header, HDC dc) {
  RECT client;
  GetClientRect(header, &client);
  Fill(dc, client, Sys(COLOR_BTNFACE));
  const HFONT font = ControlFont(header);
  const int32_t count = static_cast<int32_t>(SendMessage(header, HDM_GETITEMCOUNT, 0, 0));
  for (int32_t i = 0; i < count; ++i) {
    RECT r{};
    SendMessage(header, HDM_GETITEMRECT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&r));
    char16_t buffer[256] = {};
    HDITEMW item;
    item.mask = HDI_TEXT | HDI_FORMAT;
    item.pszText = buffer;
    // One less than the buffer, which starts out zeroed, so the text stays terminated at the full
    // 255 characters.
    item.cchTextMax = 255;
    SendMessage(header, HDM_GETITEMW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&item));
    // The divider takes the item's last pixel column and stops three pixels short of the top and
    // bottom edges.
    Line(dc, r.right - 1, r.top + 3, r.right - 1, r.bottom - 3, Sys(COLOR_BTNSHADOW));
    RECT text{r.left + 6, r.top, r.right - 6, r.bottom};
    const uint32_t align = (item.fmt & HDF_JUSTIFYMASK) == HDF_RIGHT    ? G::DT_RIGHT
                           : (item.fmt & HDF_JUSTIFYMASK) == HDF_CENTER ? G::DT_CENTER
                                                                        : 0;
    Text(dc, buffer, text, G::DT_SINGLELINE | G::DT_VCENTER | G::DT_END_ELLIPSIS | G::DT_NOPREFIX | align,
         Sys(COLOR_BTNTEXT), font);
  }
  // Drawn last so that the bottom edge runs unbroken below all items.
  Line(dc, client.left, client.bottom - 1, client.right, client.bottom - 1, Sys(COLOR_BTNSHADOW));
}

// ---- Brushes of system colours ------------------------------------------------------------

struct SystemBrushes {
  std::mutex mutex;
  std::map<COLORREF, HBRUSH> byColour;  // never deleted: callers keep them without owning them
};

SystemBrushes& Brushes() {
  // Left on the heap for the life of the process, so the map and its handles outlast static
  // destruction.
  static SystemBrushes* b = new SystemBrushes;
  return *b;
}

}  // namespace

HBRUSH GetSystemColorBrush(int32_t index) {
  if (index < 0 || index > COLOR_MENUBAR) return {};
  const COLORREF c = Sys(index);
  auto& b = Brushes();
  std::lock_guard lock(b.mutex);
  // Looked up by colour, not by index: indexes with the same colour share a brush, and a changed
  // system colour gets a new brush while handles given out earlier keep working. The lock covers
  // lookup and insertion together, so two threads cannot both create the same brush.
  auto it = b.byColour.find(c);
  if (it != b.byColour.end()) return it->second;
  const HBRUSH brush = G::CreateSolidBrush(c);
  b.byColour.emplace(c, brush);
  return brush;
}

// Edits and list boxes get window colours, other messages the button face. The colours set in the
// context matter as much as the returned brush, because the painters read the text colour back
// from it.
HBRUSH DefaultControlColor(uint32_t message, HDC dc) {
  const bool editLike = message == WM_CTLCOLOREDIT || message == WM_CTLCOLORLISTBOX;
  G::SetTextColor(dc, Sys(editLike ? COLOR_WINDOWTEXT : COLOR_BTNTEXT));
  G::SetBkColor(dc, Sys(editLike ? COLOR_WINDOW : COLOR_BTNFACE));
  return GetSystemColorBrush(editLike ? COLOR_WINDOW : COLOR_BTNFACE);
}

bool DefaultEraseBackground(HWND window, HDC dc) {
  const intptr_t value = GetClassValue(window, GCLP_HBRBACKGROUND);
  // Zero means the class has no background; false tells the caller that nothing was erased. This
  // is why indexes are stored plus one: index 0 arrives as 1, and index 5 as 6.
  if (value == 0) return false;
  // A class background of a system colour's index plus one, as classes give it.
  const HBRUSH brush =
      value <= COLOR_MENUBAR + 1 ? GetSystemColorBrush(static_cast<int32_t>(value - 1)) : G::FromParam<HBRUSH>(value);
  RECT client;
  GetClientRect(window, &client);
  return G::FillRect(dc, client, brush);
}

void PaintNonClient(HWND window) {
  FrameView v;
  if (!GetFrameView(window, &v)) return;
  const uint32_t style = GetWindowStyle(window), exStyle = GetWindowExStyle(window);
  if (G::IsRectEmpty(v.window) ||
      (v.client == v.window && G::IsRectEmpty(v.verticalScroll) && G::IsRectEmpty(v.horizontalScroll))) {
    return;  // nothing outside the client area
  }
  HDC dc = GetWindowDC(window);
  if (!dc) return;
  // Takes the client area out of the clipping, so the fill of the whole window below cannot
  // overwrite what the client has painted.
  G::ExcludeClipRect(dc, v.client.left, v.client.top, v.client.right, v.client.bottom);
  const bool captioned = !G::IsRectEmpty(v.caption);
  const COLORREF accent = v.active ? Sys(COLOR_ACTIVECAPTION) : Sys(COLOR_INACTIVECAPTION);
  Fill(dc, v.window, Sys(COLOR_BTNFACE));
  // A caption or any of the dialog and sizing styles gives a frame in the accent colour, which
  // follows the active state. A plain border or edge gets the shadow colour, and windows with none
  // of these get no frame.
  if (captioned || (style & WS_THICKFRAME) || (style & WS_DLGFRAME) || (exStyle & WS_EX_DLGMODALFRAME)) {
    Frame(dc, v.window, accent);
  } else if ((style & WS_BORDER) || (exStyle & (WS_EX_CLIENTEDGE | WS_EX_STATICEDGE))) {
    Frame(dc, v.window, Sys(COLOR_BTNSHADOW));
  }
  if (captioned) {
    Fill(dc, v.caption, accent);
    const COLORREF ink = v.active ? Sys(COLOR_CAPTIONTEXT) : Sys(COLOR_INACTIVECAPTIONTEXT);
    int32_t textLeft = v.caption.left + 5;
    if (!G::IsRectEmpty(v.systemMenuButton)) {
      const HICON icon = G::FromParam<HICON>(SendMessage(window, WM_GETICON, ICON_SMALL2, 0));
      const RECT& b = v.systemMenuButton;
      if (icon)
        G::DrawIconEx(dc, b.left + (b.Width() - 16) / 2, b.top + (b.Height() - 16) / 2, icon, 16, 16, 0, {},
                      G::DI_NORMAL);
      // The title starts after the system menu button even if the window supplied no icon.
      textLeft = b.right + 3;
    }
    int32_t textRight = v.caption.right - 4;
    for (const RECT* r : {&v.closeButton, &v.maximizeButton, &v.minimizeButton}) {
      // The title ends four pixels before the leftmost button that is present. With buttons
      // starting at 300, 270 and 240 that is 236.
      if (!G::IsRectEmpty(*r)) textRight = std::min(textRight, r->left - 4);
    }
    Text(dc, GetWindowText(window), {textLeft, v.caption.top, textRight, v.caption.bottom},
         G::DT_SINGLELINE | G::DT_VCENTER | G::DT_END_ELLIPSIS | G::DT_NOPREFIX, ink, CaptionFont());
    struct Button {
      // Refers into `v`, so the table must not outlive the view.
      const RECT& rect;
      intptr_t hit;
      Glyph glyph;
      bool enabled;
    };
    const Button buttons[] = {
        {v.closeButton, HTCLOSE, Glyph::Close, true},
        {v.maximizeButton, HTMAXBUTTON, IsZoomed(window) ? Glyph::Restore : Glyph::Maximize,
         (style & WS_MAXIMIZEBOX) != 0},
        {v.minimizeButton, HTMINBUTTON, Glyph::Minimize, (style & WS_MINIMIZEBOX) != 0},
    };
    for (const Button& b : buttons) {
      // An empty rectangle means the window has no such button. A present button whose style bit
      // is missing is still drawn, its glyph blended 60 percent towards the caption colour.
      if (G::IsRectEmpty(b.rect)) continue;
      const bool pressed = v.pressedButton == b.hit;
      if (pressed) Fill(dc, b.rect, b.hit == HTCLOSE ? 0x2311E8 : Mix(accent, 0x000000, 25));
      DrawGlyph(dc, b.rect, b.glyph, b.enabled ? ink : Mix(ink, accent, 60));
    }
  }
  if (!G::IsRectEmpty(v.verticalScroll)) DrawScrollBar(dc, window, SB_VERT);
  if (!G::IsRectEmpty(v.horizontalScroll)) DrawScrollBar(dc, window, SB_HORZ);
  // The earlier returns all happen before the context is acquired, so this single release is
  // enough. A new early exit after GetWindowDC would need its own.
  ReleaseDC(window, dc);
}

void PaintControl(HWND window, HDC dc) {
  if (!dc) return;
  // Chooses the painter by exact class name; a window of any other class is left undrawn. The
  // painters get the context from the caller and do not release it.
  const std::u16string cls = GetClassName(window);
  if (cls == kButtonClass) {
    PaintButton(window, dc);
  } else if (cls == kStaticClass) {
    PaintStatic(window, dc);
  } else if (cls == kProgressClass) {
    PaintProgress(window, dc);
  } else if (cls == kMenuClass) {
    PaintMenuWindow(window, dc);
  } else if (cls == kEditClass) {
    PaintEdit(window, dc);
  } else if (cls == kRichEditClass || cls == kRichEditClassW) {
    PaintRichEdit(window, dc);
  } else if (cls == kListViewClass) {
    PaintListView(window, dc);
  } else if (cls == kHeaderClass) {
    PaintHeader(window, dc);
  }
}

}  // namespace Platform::Window
