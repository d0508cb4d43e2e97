// The flat look, pixel by pixel: push, check and radio buttons in their
// states, progress bars, statics in their parent's colours, captions active
// and inactive, caption buttons pressed, window scroll bars, menu windows.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "Platform/Graphics/Drawing.h"
#include "Platform/Window/Constants.h"
#include "Platform/Window/Controls.h"
#include "Platform/Window/Dialog.h"
#include "Platform/Window/FontMeasurer.h"
#include "Platform/Window/Input.h"
#include "Platform/Window/Menu.h"
#include "Platform/Window/Objects.h"
#include "Platform/Window/Painting.h"
#include "Platform/Window/Queue.h"
#include "Platform/Window/Surfaces.h"
#include "Platform/Window/Window.h"
#include "WindowTestSupport.h"

namespace Platform::Window {
namespace {

namespace G = Platform::Graphics;
using Testing::Pump;

// Checks what windows draw by reading their pixels back. A test builds a dialog or window, changes
// its state, pumps so that the change is painted, and then compares pixels or counts from a fresh
// capture with the system colours or with fixed ones. Text and glyphs are checked by a minimum
// count of pixels, as their exact shape depends on the font; frames and fills are checked at exact
// points. A pressed caption button, a menu and a message box run loops of their own, so these
// tests use a second thread and wait for the painting thread to be idle before they look.
COLORREF Sys(int32_t i) { return GetSystemColor(i); }

// A pixel of a window in window coordinates, as its surface holds it.
COLORREF At(HWND window, int32_t x, int32_t y) {
  G::Image image;
  // A failed capture or a point outside the image gives CLR_INVALID, which matches no system
  // colour, so a comparison with one fails and no pixel is read out of bounds.
  if (!CaptureWindow(window, &image) || x < 0 || y < 0 || x >= image.width || y >= image.height) return G::CLR_INVALID;
  // Rows lie one after another without gaps: in an image 300 wide, (5, 2) is pixel 605.
  return G::ColorFromPixel(image.pixels[static_cast<size_t>(y) * image.width + x]);
}

// Counts exact matches within `part`, whose right and bottom are exclusive; the default covers the
// whole window. A failed capture gives -1, which fails a check for zero as well as one for a
// minimum.
int CountColour(HWND window, COLORREF c, RECT part = {0, 0, 10000, 10000}) {
  G::Image image;
  if (!CaptureWindow(window, &image)) return -1;
  int n = 0;
  // The part is clipped to the image, so callers may pass rectangles that reach beyond the window.
  for (int32_t y = std::max(0, part.top); y < std::min(image.height, part.bottom); ++y) {
    for (int32_t x = std::max(0, part.left); x < std::min(image.width, part.right); ++x) {
      n += G::ColorFromPixel(image.pixels[static_cast<size_t>(y) * image.width + x]) == c;
    }
  }
  return n;
}

class PaintingTest : public Testing::WindowTest {
 protected:
  void SetUp() override {
    // The base fixture is set up first, then the text measurer and the control classes, which must
    // all be in place before a test calls Dialog.
    WindowTest::SetUp();
    UseFontTextMeasurer();
    InitCommonControls();
  }
  // Positions and sizes are in dialog units, not pixels, so tests ask for client rectangles
  // instead of reckoning with these numbers. The dialog is pumped before it is returned, so its
  // first painting is done.
  HWND Dialog(std::vector<DialogItemTemplate> items, DLGPROC procedure = nullptr) {
    DialogTemplate t;
    t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE | 0x40 /* DS_SETFONT */;
    t.x = 10;
    t.y = 10;
    t.cx = 200;
    t.cy = 100;
    t.title = u"Look";
    t.fontFace = u"MS Shell Dlg";
    // Done here for each item so that the item lists in the tests can leave WS_VISIBLE out; a
    // hidden control would have nothing to look at.
    for (auto& i : items) i.style |= WS_VISIBLE;
    t.items = std::move(items);
    HWND d = CreateModelessDialog(t, HWND{}, procedure ? procedure : Quiet, 0);
    Pump();
    return d;
  }
  // Returning 0 tells the dialog that the message was not handled, so controls keep their default
  // colours and behaviour.
  static intptr_t Quiet(HWND, uint32_t, WPARAM, LPARAM) { return 0; }
};

// Tests with a user thread beside the window's thread.
class PaintingThreads : public PaintingTest {};

TEST_F(PaintingTest, PushButtonStates) {
  HWND d = Dialog({{kButtonClass, u"Plain", 1, BS_PUSHBUTTON, 0, 10, 10, 60, 14},
                   {kButtonClass, u"Default", 2, BS_DEFPUSHBUTTON, 0, 80, 10, 60, 14},
                   {kButtonClass, u"Off", 3, BS_PUSHBUTTON | WS_DISABLED, 0, 10, 40, 60, 14}});
  const HWND plain = GetDialogItem(d, 1), def = GetDialogItem(d, 2), off = GetDialogItem(d, 3);
  RECT r;
  GetClientRect(plain, &r);
  // The height depends on the font through the dialog units, so the sample near the bottom is
  // placed from it.
  const int32_t h = r.Height();
  // Frames: one shadow pixel; the default button two highlight pixels; the
  // disabled one light.
  EXPECT_EQ(At(plain, 0, 0), Sys(COLOR_BTNSHADOW));
  EXPECT_EQ(At(plain, 1, 1), Sys(COLOR_BTNFACE));
  EXPECT_EQ(At(def, 0, 0), Sys(COLOR_HIGHLIGHT));
  EXPECT_EQ(At(def, 1, 1), Sys(COLOR_HIGHLIGHT));
  EXPECT_EQ(At(def, 2, 2), Sys(COLOR_BTNFACE));
  EXPECT_EQ(At(off, 0, 0), Sys(COLOR_3DLIGHT));
  // Disabled text is grey: no pixel of the plain text colour, some grey ones.
  EXPECT_EQ(CountColour(off, Sys(COLOR_BTNTEXT)), 0);
  // The text's place is not fixed, so its pixels are counted over the whole button, and a few are
  // enough to show that the colour is in use.
  EXPECT_GT(CountColour(off, Sys(COLOR_GRAYTEXT)), 5);
  EXPECT_GT(CountColour(plain, Sys(COLOR_BTNTEXT)), 5);
  // Pressed: the face darkens.
  SendMessage(plain, BM_SETSTATE, 1, 0);
  Pump();
  // Two pixels in and near the bottom: inside the frame and away from the centred text, so this is
  // plain face colour.
  const COLORREF pressedFace = At(plain, 2, h - 3);
  EXPECT_NE(pressedFace, Sys(COLOR_BTNFACE));
  // The low byte of a COLORREF is red. Comparing that one channel is enough to show that the face
  // became darker and not just different.
  EXPECT_LT(pressedFace & 0xFF, Sys(COLOR_BTNFACE) & 0xFF);
  SendMessage(plain, BM_SETSTATE, 0, 0);
  Pump();
  EXPECT_EQ(At(plain, 2, h - 3), Sys(COLOR_BTNFACE));
  // Focus: the dotted frame three pixels in, every other pixel inverted.
  SetFocus(plain);
  Pump();
  // Two neighbours on the top line of the focus frame. Which of them carries the dot is left open,
  // so the checks ask that they differ and that one is the inverted face colour.
  const COLORREF dots[2] = {At(plain, 3, 3), At(plain, 4, 3)};
  EXPECT_NE(dots[0], dots[1]);
  // The XOR flips all three channels, so a face of 0xF0F0F0 would give dots of 0x0F0F0F.
  EXPECT_TRUE(dots[0] == (Sys(COLOR_BTNFACE) ^ 0xFFFFFF) || dots[1] == (Sys(COLOR_BTNFACE) ^ 0xFFFFFF));
}

TEST_F(PaintingTest, CheckAndRadioMarks) {
  HWND d = Dialog({{kButtonClass, u"Check", 1, BS_AUTOCHECKBOX, 0, 10, 10, 80, 12},
                   {kButtonClass, u"Check", 2, BS_AUTOCHECKBOX, 0, 10, 30, 80, 12},
                   {kButtonClass, u"Radio", 3, BS_AUTORADIOBUTTON, 0, 100, 10, 80, 12},
                   {kButtonClass, u"Radio", 4, BS_AUTORADIOBUTTON, 0, 100, 30, 80, 12}});
  CheckDialogButton(d, 2, BST_CHECKED);
  CheckDialogButton(d, 4, BST_CHECKED);
  Pump();
  const HWND boxes[4] = {GetDialogItem(d, 1), GetDialogItem(d, 2), GetDialogItem(d, 3), GetDialogItem(d, 4)};
  RECT c;
  GetClientRect(boxes[0], &c);
  // The mark is 13 pixels high and centred in the control: a height of 20 gives a top of 3.
  const int32_t top = (c.Height() - 13) / 2;
  const RECT mark{0, top, 13, top + 13};
  // Leaves out three pixels on each side, so the frame cannot be mistaken for ink. With a top of 3
  // this is the 7 by 7 area from (3, 6) to (10, 13).
  const RECT inside{3, top + 3, 10, top + 10};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // The array alternates between unchecked and checked, for the boxes and for the radio buttons,
    // so the odd indexes are those checked above.
    const bool checked = i % 2 == 1;
    // Unchecked marks are all window colour inside; checked ones carry ink.
    EXPECT_EQ(CountColour(boxes[i], Sys(COLOR_WINDOWTEXT), inside) > 0, checked);
    EXPECT_GT(CountColour(boxes[i], Sys(COLOR_BTNSHADOW), mark), 20);  // the mark's frame
  }
  // The radio dot is a 5 x 5 square in the middle.
  EXPECT_EQ(CountColour(boxes[3], Sys(COLOR_WINDOWTEXT), {4, top + 4, 9, top + 9}), 25);
  EXPECT_EQ(At(boxes[0], 0, top), Sys(COLOR_BTNSHADOW));  // the box has square corners
  EXPECT_NE(At(boxes[2], 0, top), Sys(COLOR_BTNSHADOW));  // the radio's corner is cut
  // Clicking the first box checks it: the tick appears.
  SendMessage(boxes[0], BM_CLICK, 0, 0);
  Pump();
  // BS_AUTOCHECKBOX changes its own state on a click, so the test needs no code to check it.
  EXPECT_GT(CountColour(boxes[0], Sys(COLOR_WINDOWTEXT), inside), 5);
}

TEST_F(PaintingTest, ProgressBarFillsInProportion) {
  HWND d = Dialog({{kProgressClass, u"", 1, 0, 0, 10, 10, 120, 12}});
  const HWND bar = GetDialogItem(d, 1);
  RECT c;
  GetClientRect(bar, &c);
  // The fill leaves out two pixels at each end, and the middle row crosses it at full width.
  const int32_t inner = c.Width() - 4, row = c.Height() / 2;
  struct Case {
    int32_t low, high, pos;
  };
  // These cover an empty bar, a part, a full bar, a range that does not start at 0, an empty
  // range, and a position beyond the end.
  const Case cases[] = {{0, 100, 0}, {0, 100, 40}, {0, 100, 100}, {50, 150, 75}, {0, 0, 0}, {0, 100, 250}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.pos);
    SendMessage(bar, PBM_SETRANGE32, static_cast<WPARAM>(k.low), static_cast<LPARAM>(k.high));
    SendMessage(bar, PBM_SETPOS, static_cast<WPARAM>(k.pos), 0);
    Pump();
    const int32_t range = k.high - k.low;
    const int32_t pos = std::clamp<int32_t>(static_cast<int32_t>(SendMessage(bar, PBM_GETPOS, 0, 0)), k.low, k.high);
    // Multiplies before dividing, or the integer division would lose the fraction. With an inner
    // width of 200, position 75 in 50 to 150 gives 25 * 200 / 100 = 50. The empty range is caught
    // first because it would divide by zero.
    const int32_t want = range > 0 ? (pos - k.low) * inner / range : 0;
    // The strip is one pixel high, so the number of highlighted pixels is the width of the fill.
    EXPECT_EQ(CountColour(bar, Sys(COLOR_HIGHLIGHT), {0, row, c.right, row + 1}), want);
    EXPECT_EQ(At(bar, 0, 0), Sys(COLOR_BTNSHADOW));
  }
}

intptr_t ColouredStatics(HWND, uint32_t m, WPARAM w, LPARAM l) {
  // Static because the control paints with the brush after this procedure has returned; it is made
  // once and shared by later calls.
  static HBRUSH back = G::CreateSolidBrush(0x00FF00);
  // lParam holds the control and wParam its device context. Any control but 50 gets 0 and so keeps
  // the default colours, which the plain and the disabled static rely on.
  if (m == WM_CTLCOLORSTATIC && GetControlId(G::FromParam<HWND>(l)) == 50) {
    // In a COLORREF red is the low byte, so this is full red with some green, an orange.
    G::SetTextColor(G::FromParam<HDC>(w), 0x0000C0FF);
    return static_cast<intptr_t>(G::ToParam(back));
  }
  return 0;
}

TEST_F(PaintingTest, StaticsTakeTheirParentsColours) {
  HWND d = Dialog({{kStaticClass, u"Orange on green", 50, SS_LEFT, 0, 10, 10, 120, 10},
                   {kStaticClass, u"Plain", 51, SS_LEFT, 0, 10, 30, 120, 10},
                   {kStaticClass, u"Off", 52, SS_LEFT | WS_DISABLED, 0, 10, 50, 120, 10}},
                  ColouredStatics);
  const HWND coloured = GetDialogItem(d, 50), plain = GetDialogItem(d, 51), off = GetDialogItem(d, 52);
  EXPECT_EQ(At(coloured, 0, 0), 0x00FF00u);
  EXPECT_GT(CountColour(coloured, 0x0000C0FF), 5);
  EXPECT_EQ(At(plain, 0, 0), Sys(COLOR_BTNFACE));
  EXPECT_GT(CountColour(plain, Sys(COLOR_BTNTEXT)), 5);
  // A disabled static must have none of the normal text colour; the grey count below shows that
  // its text was drawn all the same.
  EXPECT_EQ(CountColour(off, Sys(COLOR_BTNTEXT)), 0);
  EXPECT_GT(CountColour(off, Sys(COLOR_GRAYTEXT)), 3);
}

TEST_F(PaintingThreads, CaptionActiveInactiveAndPressedClose) {
  HWND first = Testing::MakeTopLevel(WS_OVERLAPPEDWINDOW | WS_VISIBLE, {50, 50, 300, 200});
  Pump();
  FrameView v;
  ASSERT_TRUE(GetFrameView(first, &v));
  ASSERT_FALSE(G::IsRectEmpty(v.caption));
  // Just inside the caption's lower left corner, clear of the title and the buttons, so the same
  // point serves for the active and the inactive colour.
  const int32_t x = v.caption.left + 1, y = v.caption.bottom - 2;
  EXPECT_EQ(At(first, x, y), Sys(COLOR_ACTIVECAPTION));
  EXPECT_EQ(At(first, 0, 0), Sys(COLOR_ACTIVECAPTION));                  // the frame's outer line
  EXPECT_GT(CountColour(first, Sys(COLOR_CAPTIONTEXT), v.caption), 20);  // title and button glyphs
  // Another window comes to the front: the first one's caption goes inactive.
  HWND second = Testing::MakeTopLevel(WS_OVERLAPPEDWINDOW | WS_VISIBLE, {400, 50, 600, 200});
  Pump();
  EXPECT_EQ(At(first, x, y), Sys(COLOR_INACTIVECAPTION));
  // A press on the second window's close button shows it pressed, in red,
  // until it is released outside (no close). The press starts a tracking
  // loop on this thread, so a user thread does the pressing and looking.
  ASSERT_TRUE(GetFrameView(second, &v));
  RECT w;
  GetWindowRect(second, &w);
  // The view is in window coordinates and input wants screen coordinates, so the window's corner
  // is added to the middle of the button.
  const POINT close{w.left + (v.closeButton.left + v.closeButton.right) / 2,
                    w.top + (v.closeButton.top + v.closeButton.bottom) / 2};
  const uint32_t ui = GetCurrentThreadId();
  // Plain variables are enough: the user thread writes them and this thread reads them after the
  // join.
  COLORREF pressed = 0, released = 0;
  std::atomic<bool> done{false};
  std::thread user([&] {
    InjectMouseMove(close);
    InjectMouseButton(MouseButton::Left, true, close);
    // The press must be handled and painted before the capture below, or the button might still
    // show its normal face.
    WaitForThreadIdle(ui, 30000);
    // One pixel in from the button's corner, where its face shows and the glyph in the middle does
    // not reach.
    pressed = At(second, v.closeButton.left + 1, v.closeButton.top + 1);
    // This point lies below both windows, which end at y 200, so the release is not over the
    // button and must not close the window.
    InjectMouseMove({10, 500});
    InjectMouseButton(MouseButton::Left, false, {10, 500});
    WaitForThreadIdle(ui, 30000);
    released = At(second, v.closeButton.left + 1, v.closeButton.top + 1);
    // Set before the post, so that the UI thread, once woken, finds the flag up and leaves its
    // loop.
    done = true;
    PostThreadMessage(ui, WM_NULL, 0, 0);
  });
  // Waiting for messages is what the user thread sees as idle.
  while (!done) {
    Pump();
    // Tested again because the flag may have gone up during Pump. If it goes up just after this
    // test, the WM_NULL that follows still ends the wait.
    if (!done) WaitMessage();
  }
  user.join();
  Pump();
  // Red is the low byte here, 0xE8, with little green and blue.
  EXPECT_EQ(pressed, 0x2311E8u);
  EXPECT_EQ(released, Sys(COLOR_ACTIVECAPTION));
  EXPECT_TRUE(IsWindow(second));
}

TEST_F(PaintingTest, WindowScrollBarThumbFollowsThePosition) {
  HWND h = Testing::MakeTopLevel(WS_OVERLAPPEDWINDOW | WS_VSCROLL | WS_VISIBLE, {50, 50, 300, 300});
  SetScrollRange(h, SB_VERT, 0, 100, true);
  for (int32_t pos : {0, 50, 100}) {
    SCOPED_TRACE(pos);
    SetScrollPos(h, SB_VERT, pos, true);
    Pump();
    ScrollBarView v;
    ASSERT_TRUE(GetScrollBarView(h, SB_VERT, &v));
    // The thumb is sampled along its middle column, with the view read after Pump so that it
    // matches what was painted.
    const int32_t cx = (v.thumb.left + v.thumb.right) / 2;
    EXPECT_EQ(At(h, cx, (v.thumb.top + v.thumb.bottom) / 2), Sys(COLOR_BTNSHADOW));
    // One pixel above the thumb. At position 0 the thumb touches the upper arrow, so this pixel
    // belongs to the arrow's face; further down it shows the track.
    EXPECT_EQ(At(h, cx, v.thumb.top - 1),
              v.thumb.top - 1 < v.arrowBefore.bottom ? Sys(COLOR_BTNFACE) : Sys(COLOR_SCROLLBAR));
    EXPECT_GT(CountColour(h, Sys(COLOR_BTNTEXT), v.arrowBefore), 4);  // the arrow's triangle
  }
}

TEST_F(PaintingThreads, MenuWindowShowsItsItems) {
  std::atomic<HWND> menuWindow{HWND{}};
  std::atomic<uint32_t> menuThread{0};
  std::atomic<int32_t> chosen{-1};
  std::thread user([&] {
    // The owner window is made on the thread that tracks the menu, because a window's messages are
    // handled by the thread that created it.
    HWND owner = Testing::MakeTopLevel(WS_OVERLAPPEDWINDOW | WS_VISIBLE, {100, 100, 300, 200});
    HMENU menu = CreatePopupMenu();
    AppendMenu(menu, MF_STRING, 10, u"&Open\tCtrl+O");
    AppendMenu(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenu(menu, MF_STRING | MF_GRAYED, 11, u"Greyed");
    AppendMenu(menu, MF_STRING | MF_CHECKED, 12, u"Checked");
    SetMenuDefaultItem(menu, 10, false);
    // Stored before the menu opens, so the id is valid as soon as the other thread finds a menu
    // window.
    menuThread = GetCurrentThreadId();
    // Does not return until the menu closes. With TPM_RETURNCMD the result is the chosen id, or 0
    // when nothing was chosen.
    chosen = TrackPopupMenu(menu, TPM_RETURNCMD, 120, 120, owner);
    DestroyMenu(menu);
    DestroyWindow(owner);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls for the menu window with a limit of 30 seconds, so a menu that never opens fails the
  // check below instead of hanging here.
  while (!GetOpenMenuWindow() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  menuWindow = GetOpenMenuWindow();
  ASSERT_TRUE(menuWindow.load());
  // The menu window can be found before it is painted; once its thread is idle the pixels can be
  // trusted.
  ASSERT_TRUE(WaitForThreadIdle(menuThread, 30000));
  const auto items = GetMenuItemViews(menuWindow);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(At(menuWindow, 0, 0), Sys(COLOR_BTNSHADOW));
  EXPECT_GT(CountColour(menuWindow, Sys(COLOR_MENUTEXT), items[0].rect), 10);
  EXPECT_EQ(CountColour(menuWindow, Sys(COLOR_MENUTEXT), items[2].rect), 0);  // greyed
  EXPECT_GT(CountColour(menuWindow, Sys(COLOR_GRAYTEXT), items[2].rect), 5);
  // A separator has no text, so a run of shadow pixels in its rectangle is the line itself.
  EXPECT_GT(CountColour(menuWindow, Sys(COLOR_BTNSHADOW), items[1].rect), 10);  // the separator line
  // The arrow key selects the first item: it is highlighted.
  InjectKeyPress(VK_DOWN);
  ASSERT_TRUE(WaitForThreadIdle(menuThread, 30000));
  // More than four full rows of pixels in the highlight colour, so this is a filled background and
  // not a thin outline.
  EXPECT_GT(CountColour(menuWindow, Sys(COLOR_MENUHILIGHT), items[0].rect), items[0].rect.Width() * 4);
  // Closes the menu without a choice. The 0 checked below differs from the starting -1, so it
  // shows that the call really returned.
  InjectKeyPress(VK_ESCAPE);
  user.join();
  EXPECT_EQ(chosen, 0);
}

}  // namespace
}  // namespace Platform::Window

// ---- Edit, rich text, list with header, message box ----------------------------------------

namespace Platform::Window {
namespace {

void Shot(HWND h, const char* name) {
  // Writes a picture when PAINTING_SHOTS names a folder and does nothing otherwise, so the checks
  // do not depend on it.
  if (const char* dir = std::getenv("PAINTING_SHOTS")) SaveWindowScreenshot(h, std::string(dir) + "/" + name + ".png");
}

TEST_F(PaintingTest, EditsShowTextSelectionAndCaret) {
  HWND d =
      Dialog({{kEditClass, u"Install to D:\\Games", 1, WS_BORDER | ES_AUTOHSCROLL, 0, 10, 10, 150, 12},
              {kEditClass, u"read only", 2, WS_BORDER | ES_READONLY, 0, 10, 30, 150, 12},
              {kEditClass, u"first line\r\nsecond line\r\nthird", 3, WS_BORDER | ES_MULTILINE, 0, 10, 50, 150, 36}});
  const HWND single = GetDialogItem(d, 1), readOnly = GetDialogItem(d, 2), multi = GetDialogItem(d, 3);
  Shot(d, "edits");
  RECT c;
  GetClientRect(single, &c);
  // The border is the frame's; the client area starts one pixel in.
  EXPECT_EQ(At(single, 0, 0), Sys(COLOR_BTNSHADOW));
  // Captures include the border while c is the client area, so client x 0 is x 1 here.
  EXPECT_EQ(At(single, 1, c.Height() / 2), Sys(COLOR_WINDOW));
  EXPECT_GT(CountColour(single, Sys(COLOR_WINDOWTEXT)), 10);
  EXPECT_EQ(At(readOnly, 1, 1), Sys(COLOR_BTNFACE));  // read-only edits sit on the face, as statics
  // The selection shows only while the edit has the focus.
  SendMessage(single, EM_SETSEL, 0, 7);
  Pump();
  // The selection is set but the edit has no focus yet, so no highlight may be drawn.
  EXPECT_EQ(CountColour(single, Sys(COLOR_HIGHLIGHT)), 0);
  SetFocus(single);
  Pump();
  Shot(d, "edits-focused");
  // The focus alone brings the highlight out, as the selection was set earlier and has not
  // changed.
  EXPECT_GT(CountColour(single, Sys(COLOR_HIGHLIGHT)), 50);
  EXPECT_GT(CountColour(single, Sys(COLOR_HIGHLIGHTTEXT)), 5);
  // No selection: a caret one pixel wide at the insertion point.
  SendMessage(single, EM_SETSEL, 0, 0);
  Pump();
  EXPECT_EQ(CountColour(single, Sys(COLOR_HIGHLIGHT)), 0);
  G::TEXTMETRICW tm;
  // Read from the font the edit itself uses, since the caret's height and the distance between
  // lines both follow from it.
  G::GetFontMetrics(G::FromParam<HFONT>(SendMessage(single, WM_GETFONT, 0, 0)), &tm);
  // A strip one pixel wide at x 3, which is client x 2 plus the border. The count must equal the
  // line height exactly, so the caret fills it from top to bottom and no text may touch this
  // column.
  EXPECT_EQ(CountColour(single, Sys(COLOR_WINDOWTEXT), {3, 1, 4, 1 + c.bottom}), tm.tmHeight);  // client x 2
  // Three lines of text, one line height apart: ink in each band.
  for (int32_t line = 0; line < 3; ++line) {
    // With a line height of 13 the second band runs from y 14 to 27; the 1 is the border.
    EXPECT_GT(CountColour(multi, Sys(COLOR_WINDOWTEXT), {1, 1 + line * tm.tmHeight, 200, 1 + (line + 1) * tm.tmHeight}),
              5)
        << line;
  }
}

TEST_F(PaintingTest, ListWithHeaderRowsAndSelection) {
  HWND d = Dialog({{kListViewClass, u"", 1, WS_BORDER | LVS_REPORT | LVS_SHOWSELALWAYS, 0, 10, 10, 180, 60}});
  const HWND list = GetDialogItem(d, 1);
  const char16_t* titles[2] = {u"File", u"Size"};
  for (int i = 0; i < 2; ++i) {
    LVCOLUMNW col;
    col.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT;
    col.cx = i ? 80 : 160;
    col.fmt = i ? LVCFMT_RIGHT : LVCFMT_LEFT;
    // The structure's text pointer is not const because it also serves for reading text back.
    col.pszText = const_cast<char16_t*>(titles[i]);
    SendMessage(list, LVM_INSERTCOLUMNW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&col));
  }
  const char16_t* rows[3][2] = {{u"base.tqx", u"1.2 GB"}, {u"sound.tqx", u"300 MB"}, {u"Установка.txt", u"2 KB"}};
  for (int r = 0; r < 3; ++r) {
    LVITEMW item;
    item.mask = LVIF_TEXT;
    item.iItem = r;
    item.pszText = const_cast<char16_t*>(rows[r][0]);
    SendMessage(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
    // The insert sets the text of the first column; the same structure is then reused for the
    // second, with the row passed in wParam.
    item.iSubItem = 1;
    item.pszText = const_cast<char16_t*>(rows[r][1]);
    SendMessage(list, LVM_SETITEMTEXTW, static_cast<WPARAM>(r), reinterpret_cast<LPARAM>(&item));
  }
  LVITEMW selected;
  // The mask says which bits of `state` apply, so the other state bits of the row stay as they
  // are.
  selected.stateMask = LVIS_SELECTED;
  selected.state = LVIS_SELECTED;
  SendMessage(list, LVM_SETITEMSTATE, 1, reinterpret_cast<LPARAM>(&selected));
  Pump();
  Shot(d, "list");
  ListViewView v;
  ASSERT_TRUE(GetListViewView(list, &v));
  ASSERT_GE(v.rows.size(), 3u);
  const HWND header = G::FromParam<HWND>(SendMessage(list, LVM_GETHEADER, 0, 0));
  ASSERT_TRUE(header);
  EXPECT_GT(CountColour(header, Sys(COLOR_BTNTEXT)), 10);    // the column titles
  EXPECT_GT(CountColour(header, Sys(COLOR_BTNSHADOW)), 20);  // separators and the bottom line
  RECT listWindow;
  GetWindowRect(list, &listWindow);
  POINT origin{0, 0};
  ClientToScreen(list, &origin);
  // Row bounds are in client coordinates, but a capture starts at the window's corner. This is the
  // distance between the two, which the border makes non-zero.
  const int32_t dx = origin.x - listWindow.left, dy = origin.y - listWindow.top;
  RECT row1 = v.rows[1].bounds;
  G::OffsetRect(&row1, dx, dy);
  // LVS_SHOWSELALWAYS keeps the selection visible without the focus. More pixels than one row is
  // wide means a fill and not a line.
  EXPECT_GT(CountColour(list, Sys(COLOR_3DLIGHT), row1), row1.Width());  // selected, no focus: the light fill
  RECT row0 = v.rows[0].bounds;
  G::OffsetRect(&row0, dx, dy);
  EXPECT_GT(CountColour(list, v.text, row0), 5);
}

TEST_F(PaintingTest, RichTextRunsColoursAndBackground) {
  // Must come before Dialog, as it registers the class that the dialog's control is made from.
  LoadRichEditLibrary();
  HWND d = Dialog({{kRichEditClass, u"", 1, WS_BORDER | ES_MULTILINE | ES_READONLY, 0, 10, 10, 180, 60}});
  const HWND edit = GetDialogItem(d, 1);
  SendMessage(edit, EM_SETBKGNDCOLOR, 0, 0x000000);
  CHARFORMAT2W f;
  f.dwMask = CFM_COLOR;
  f.crTextColor = 0x00CCCCCC;
  SendMessage(edit, EM_SETCHARFORMAT, SCF_ALL, reinterpret_cast<LPARAM>(&f));
  SETTEXTEX set;
  // Code page 1200 is UTF-16, which matches the u"" text passed with the message.
  set.codepage = 1200;
  SendMessage(edit, EM_SETTEXTEX, reinterpret_cast<WPARAM>(&set), reinterpret_cast<LPARAM>(u"grey text, then "));
  CHARFORMAT2W orange;
  orange.dwMask = CFM_COLOR | CFM_BOLD;
  orange.dwEffects = CFE_BOLD;
  orange.crTextColor = 0x0000C0FF;
  // The text so far has 16 characters, so this is an empty selection at its end. Setting a format
  // there applies to what is inserted next, and the earlier text stays grey.
  SendMessage(edit, EM_SETSEL, 16, 16);
  SendMessage(edit, EM_SETCHARFORMAT, SCF_SELECTION, reinterpret_cast<LPARAM>(&orange));
  SendMessage(edit, EM_REPLACESEL, 0, reinterpret_cast<LPARAM>(u"bold orange"));
  Pump();
  Shot(d, "richtext");
  RECT c;
  GetClientRect(edit, &c);
  // The background has to cover more than half of the client area, which the text alone never
  // could.
  EXPECT_GT(CountColour(edit, 0x000000), c.Width() * c.Height() / 2);
  EXPECT_GT(CountColour(edit, 0xCCCCCC), 10);
  EXPECT_GT(CountColour(edit, 0x0000C0FF), 10);
}

// A data object handing out copies of one bitmap, as the message dialog's.
class PictureData final : public IDataObject {
 public:
  // Keeps the handle without owning it, so the caller must keep the bitmap until the last GetData.
  explicit PictureData(HBITMAP bitmap) : bitmap_(bitmap) {}
  HRESULT QueryInterface(const IID& id, void** out) override {
    *out = id == IID_IUnknown || id == IID_IDataObject ? static_cast<IDataObject*>(this) : nullptr;
    if (!*out) return E_NOINTERFACE;
    // The caller receives a reference of its own and must release it; an unknown interface gets a
    // null pointer and no reference.
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return ++refs_; }
  uint32_t Release() override {
    // The new count is kept in a local because the object may be gone before the return, and the
    // member could not be read then.
    const uint32_t n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT GetData(FORMATETC*, STGMEDIUM* medium) override {
    medium->tymed = TYMED_GDI;
    // Hands out a fresh copy each time, whatever format is asked for. With no pUnkForRelease the
    // receiver frees the medium, which would destroy the original if it were passed directly.
    medium->hBitmap = G::FromParam<HBITMAP>(DuplicateData(G::ToParam(bitmap_), CF_BITMAP, 0));
    medium->pUnkForRelease = nullptr;
    return medium->hBitmap ? S_OK : E_HANDLE;
  }
  HRESULT GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
  HRESULT QueryGetData(FORMATETC*) override { return E_NOTIMPL; }
  HRESULT GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) override { return E_NOTIMPL; }
  HRESULT SetData(FORMATETC*, STGMEDIUM*, bool) override { return S_OK; }
  HRESULT EnumFormatEtc(uint32_t, IEnumFORMATETC**) override { return E_NOTIMPL; }
  HRESULT DAdvise(FORMATETC*, uint32_t, IAdviseSink*, uint32_t*) override { return E_NOTIMPL; }
  HRESULT DUnadvise(uint32_t) override { return E_NOTIMPL; }
  HRESULT EnumDAdvise(IEnumSTATDATA**) override { return E_NOTIMPL; }

 private:
  // Private, so the object cannot be put on the stack or deleted from outside; it ends through
  // Release.
  ~PictureData() = default;
  HBITMAP bitmap_;
  // Starts at 1, the reference of the code that created it, which gives it up with Release.
  std::atomic<uint32_t> refs_{1};
};

// Inserts a picture at the selection the way the message dialog does.
bool InsertPicture(HWND edit, HBITMAP bitmap) {
  IRichEditOle* ole = nullptr;
  SendMessage(edit, EM_GETOLEINTERFACE, 0, reinterpret_cast<LPARAM>(&ole));
  if (!ole) return false;
  auto* data = new PictureData(bitmap);
  IOleClientSite* site = nullptr;
  ILockBytes* bytes = nullptr;
  IStorage* storage = nullptr;
  IOleObject* object = nullptr;
  FORMATETC format{CF_BITMAP, nullptr, DVASPECT_CONTENT, -1, TYMED_GDI};
  CLSID clsid;
  // Each step needs the result of those before it, and the chain stops at the first failure.
  // Pointers not reached stay null, which the clean-up relies on.
  bool ok = !Failed(ole->GetClientSite(&site)) && site && !Failed(CreateMemoryLockBytes(&bytes)) &&
            !Failed(CreateStorageOnLockBytes(bytes, STGM_SHARE_EXCLUSIVE | STGM_CREATE | STGM_READWRITE, &storage)) &&
            !Failed(CreateStaticObjectFromData(data, IID_IOleObject, OLERENDER_FORMAT, &format, site, storage,
                                               reinterpret_cast<void**>(&object))) &&
            !Failed(object->GetUserClassID(&clsid));
  if (ok) {
    REOBJECT re;
    // Places the object at the current selection instead of at a numbered character position.
    re.cp = REO_CP_SELECTION;
    re.clsid = clsid;
    re.poleobj = object;
    re.pstg = storage;
    re.polesite = site;
    re.dvaspect = DVASPECT_CONTENT;
    ok = !Failed(ole->InsertObject(&re));
  }
  // Runs after success and failure alike and gives up this function's own references. The storage
  // goes before the bytes it is built on.
  for (IUnknown* u : std::initializer_list<IUnknown*>{object, site, storage, bytes}) {
    if (u) u->Release();
  }
  data->Release();
  ole->Release();
  return ok;
}

TEST_F(PaintingTest, RichTextShowsInlinePictures) {
  LoadRichEditLibrary();
  InitializeObjects();
  HWND d = Dialog({{kRichEditClass, u"", 1, ES_MULTILINE | ES_READONLY, 0, 10, 10, 180, 60}});
  const HWND edit = GetDialogItem(d, 1);
  // 120 pixels of pure red, a colour that neither the background nor the text uses, so they can be
  // counted exactly.
  std::vector<G::Pixel> red(12 * 10, G::PixelFromColor(0x0000FF));
  HBITMAP picture = G::CreateBitmapFromPixels(12, 10, red.data());
  SendMessage(edit, EM_SETSEL, 0, 0);
  ASSERT_TRUE(InsertPicture(edit, picture));
  SendMessage(edit, EM_REPLACESEL, 0, reinterpret_cast<LPARAM>(u" after the picture"));
  Pump();
  Shot(d, "richtext-picture");
  // The picture whole, at the start of the line; the text after it.
  EXPECT_EQ(CountColour(edit, 0x0000FF), 12 * 10);
  EXPECT_EQ(At(edit, 0, 0), 0x0000FFu);
  // Starts at x 12, right of the picture, so the text must follow it on the same line.
  EXPECT_GT(CountColour(edit, Sys(COLOR_WINDOWTEXT), {12, 0, 200, 40}), 10);
  G::DeleteObject(picture);
  // The dialog goes first, so the edit lets go of the embedded object while the object library is
  // still initialised.
  DestroyWindow(d);
  UninitializeObjects();
}

// A message box runs its own loop; a user thread shows it and the test
// looks at it from outside.
TEST_F(PaintingThreads, MessageBoxShowsIconTextAndButtons) {
  std::atomic<uint32_t> boxThread{0};
  std::atomic<int32_t> answer{-1};
  std::thread shower([&] {
    // Stored before the call that blocks, so that the test thread knows whose windows to search
    // while the box is open.
    boxThread = GetCurrentThreadId();
    answer = ShowMessageBox(HWND{}, u"The disc could not be read.\nTry another drive?", u"Corvane Installer",
                            MB_YESNO | MB_ICONERROR);
  });
  HWND box;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!box && std::chrono::steady_clock::now() < deadline) {
    // The id is 0 until the thread has started, and the search waits for it.
    if (boxThread) {
      EnumerateThreadWindows(boxThread, [&](HWND h) {
        if (IsWindowVisible(h)) box = h;
        // Returning true continues the enumeration, so the search stops at the first visible
        // window.
        return !box;
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(box);
  ASSERT_TRUE(WaitForThreadIdle(boxThread, 30000));
  Shot(box, "messagebox");
  const HWND icon = GetDialogItem(box, kMessageBoxIconId), text = GetDialogItem(box, kMessageBoxTextId);
  ASSERT_TRUE(icon);
  ASSERT_TRUE(text);
  G::Image iconShot;
  ASSERT_TRUE(CaptureWindow(icon, &iconShot));
  int coloured = 0;
  // The icon has many colours, so what counts is any pixel that differs from the dialog's face.
  for (G::Pixel p : iconShot.pixels) coloured += G::ColorFromPixel(p) != Sys(COLOR_BTNFACE);
  EXPECT_GT(coloured, 100);  // the error picture
  EXPECT_GT(CountColour(text, Sys(COLOR_BTNTEXT)), 20);
  for (int32_t id : {IDYES, IDNO}) {
    const HWND b = GetDialogItem(box, id);
    ASSERT_TRUE(b) << id;
    EXPECT_GT(CountColour(b, Sys(COLOR_BTNTEXT)), 5);
  }
  InjectKeyPress(VK_RETURN);  // the default button: Yes
  // ShowMessageBox returns once the key has closed the box, and joining first means that `answer`
  // has been written when it is read.
  shower.join();
  EXPECT_EQ(answer, IDYES);
}

}  // namespace
}  // namespace Platform::Window
