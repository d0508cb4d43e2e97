/*
 * Checks how a widget takes over a window's procedure and user data, lets its verdict route each
 * message, and gives both back on detach; then checks how bitmaps and text are drawn. A window
 * test attaches a widget, sends messages such as kAsk, and compares the answer with the 0x1234 of
 * the window's previous procedure, whose messages Recorded() collects. A drawing test paints into
 * a black 200 by 10 bitmap selected in the fixture's context and reads single pixels back, so a 0
 * there means nothing was drawn.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "UI/Skin/CustomWnd.h"
#include "WidgetTestSupport.h"

namespace {

using namespace SkinTests;

// Answers every message with the verdict it is given, writing 42 as the result.
class VerdictWidget : public CQVCustomWnd {
 public:
  // The result is written whatever the verdict, so a test can tell whether 42 was used: only
  // verdict 0 should let it through.
  int WindowProc(uint32_t message, WPARAM, LPARAM, LRESULT* result) override {
    seen.push_back(message);
    *result = 42;
    return verdict;
  }
  void OnAttach() override { ++attaches; }
  void OnDetach() override { ++detaches; }
  int verdict = 1;
  int attaches = 0;
  int detaches = 0;
  std::vector<uint32_t> seen;
};

class WindowBase : public testing::Test {
 protected:
  void TearDown() override {
    // Runs after the test body has returned, so widgets local to the test are gone before their
    // windows are destroyed.
    for (W::HWND window : windows_) W::DestroyWindow(window);
  }
  W::HWND Make(int32_t width = 100, int32_t height = 60) {
    const W::HWND window = MakeWindow(width, height);
    windows_.push_back(window);
    return window;
  }
  std::vector<W::HWND> windows_;
};

TEST_F(WindowBase, VerdictsChooseWhoAnswers) {
  const W::HWND window = Make();
  VerdictWidget widget;
  ASSERT_TRUE(widget.Attach(window));
  EXPECT_EQ(widget.attaches, 1);
  struct Row {
    int verdict;
    W::LRESULT result;
    bool previousSaw;
  };
  // WM_APP + 7: the previous procedure answers 0x1234; the default one 0.
  for (const Row& row : {Row{1, 0x1234, true}, Row{5, 0x1234, true}, Row{0, 42, false}, Row{-1, 0, false}}) {
    SCOPED_TRACE(row.verdict);
    widget.verdict = row.verdict;
    // Both logs are emptied per row; otherwise a message from an earlier row would count as seen
    // by the previous procedure.
    Recorded().clear();
    widget.seen.clear();
    EXPECT_EQ(W::SendMessage(window, kAsk, 0, 0), row.result);
    EXPECT_EQ(widget.seen, std::vector<uint32_t>{kAsk});
    EXPECT_EQ(!Recorded().empty(), row.previousSaw);
  }
  widget.verdict = 0;
  // The direct call reaches the previous procedure even though verdict 0 would have stopped the
  // message before it.
  EXPECT_EQ(widget.CallOldProc(kAsk, 0, 0), 0x1234);
  widget.Detach();
}

TEST_F(WindowBase, DetachRestoresProcedureAndUserDataExactly) {
  const W::HWND window = Make();
  // A value of its own in the user data shows that Detach puts back what was there rather than
  // just clearing it.
  W::SetWindowValue(window, W::GWLP_USERDATA, 0x5EED);
  const intptr_t procedure = W::GetWindowValue(window, W::GWLP_WNDPROC);
  VerdictWidget widget;
  ASSERT_TRUE(widget.Attach(window));
  // While attached, the user data slot holds the widget's address, so anything the window kept
  // there has to be saved by Attach.
  EXPECT_EQ(W::GetWindowValue(window, W::GWLP_USERDATA), reinterpret_cast<intptr_t>(&widget));
  EXPECT_EQ(W::GetWindowValue(window, W::GWLP_WNDPROC), reinterpret_cast<intptr_t>(&CQVCustomWnd::SubclassProc));
  widget.Detach();
  EXPECT_EQ(widget.detaches, 1);
  EXPECT_FALSE(widget.IsAttached());
  EXPECT_EQ(W::GetWindowValue(window, W::GWLP_USERDATA), 0x5EED);
  EXPECT_EQ(W::GetWindowValue(window, W::GWLP_WNDPROC), procedure);
  widget.seen.clear();
  W::SendMessage(window, kAsk, 0, 0);
  EXPECT_TRUE(widget.seen.empty());
  // The same object may take over a window again.
  ASSERT_TRUE(widget.Attach(window));
  widget.Detach();
}

TEST_F(WindowBase, SecondAttachIsRefused) {
  const W::HWND window = Make();
  const W::HWND other = Make();
  // The marker 0x77 must come back at the end. Had a refused Attach saved the slot again, the
  // widget's own address would be restored instead.
  W::SetWindowValue(window, W::GWLP_USERDATA, 0x77);
  VerdictWidget widget;
  ASSERT_TRUE(widget.Attach(window));
  const intptr_t userData = W::GetWindowValue(window, W::GWLP_USERDATA);
  EXPECT_FALSE(widget.Attach(window));
  EXPECT_FALSE(widget.Attach(other));
  EXPECT_EQ(widget.attaches, 1);
  EXPECT_EQ(widget.GetHwnd(), window);
  // Another widget on a held window would call the kit's procedure as its previous one.
  VerdictWidget second;
  // The refusal must also leave the slot alone, since messages for the window still have to find
  // the first widget there.
  EXPECT_FALSE(second.Attach(window));
  EXPECT_EQ(W::GetWindowValue(window, W::GWLP_USERDATA), userData);
  EXPECT_FALSE(second.Attach(W::HWND{0x7FFFFFF0u}));
  // Messages still end; nothing recurses.
  widget.verdict = 1;
  EXPECT_EQ(W::SendMessage(window, kAsk, 0, 0), 0x1234);
  widget.Detach();
  EXPECT_EQ(W::GetWindowValue(window, W::GWLP_USERDATA), 0x77);
}

TEST_F(WindowBase, WidgetThatHandlesNothingBehavesLikeThePlainWindow) {
  // Runs one fixed sequence of calls and returns the recorded messages followed by the two answers
  // in a single list, so one comparison covers both order and results.
  auto play = [](W::HWND window) {
    std::vector<W::LRESULT> results;
    Recorded().clear();
    W::SetWindowText(window, u"Hello");
    W::MoveWindow(window, 10, 20, 120, 70, true);
    W::ShowWindow(window, W::SW_HIDE);
    W::ShowWindow(window, W::SW_SHOW);
    results.push_back(W::SendMessage(window, kAsk, 1, 2));
    results.push_back(W::SendMessage(window, W::WM_GETTEXTLENGTH, 0, 0));
    // Queued messages are handled before the record is copied, so they belong to the run that
    // caused them.
    Pump();
    std::vector<uint32_t> messages = Recorded();
    messages.insert(messages.end(), results.begin(), results.end());
    return messages;
  };
  // Each on its own, so that both meet the same other windows.
  const W::HWND first = MakeWindow(100, 60);
  const std::vector<uint32_t> plain = play(first);
  // This window comes from MakeWindow and not Make, so TearDown does not know it and will not
  // destroy it a second time.
  W::DestroyWindow(first);
  Pump();
  const W::HWND window = Make();
  VerdictWidget widget;
  widget.verdict = 1;
  ASSERT_TRUE(widget.Attach(window));
  const std::vector<uint32_t> wrapped = play(window);
  EXPECT_EQ(wrapped, plain);
  // Guards against an empty success: equal lists would also result if the messages had bypassed
  // the widget.
  EXPECT_FALSE(widget.seen.empty());
  widget.Detach();
}

TEST_F(WindowBase, DestroyingAnAttachedWidgetRestoresTheWindow) {
  const W::HWND window = Make();
  const intptr_t procedure = W::GetWindowValue(window, W::GWLP_WNDPROC);
  {
    // There is no Detach here on purpose; leaving the inner scope makes the destructor do the
    // restoring.
    CQVBmpWnd widget;
    ASSERT_TRUE(widget.Attach(window));
  }
  EXPECT_EQ(W::GetWindowValue(window, W::GWLP_WNDPROC), procedure);
  EXPECT_EQ(W::GetWindowValue(window, W::GWLP_USERDATA), 0);
  EXPECT_EQ(W::SendMessage(window, kAsk, 0, 0), 0x1234);
}

TEST_F(WindowBase, ModifyStyleBothForms) {
  const W::HWND window = Make();
  VerdictWidget widget;
  ASSERT_TRUE(widget.Attach(window));
  const uint32_t before = W::GetWindowStyle(window);
  // The first argument names the bits to remove and the second the bits to add; the last asks for
  // the frame to be recomputed.
  EXPECT_TRUE(widget.ModifyStyle(0, W::WS_BORDER, true));
  EXPECT_EQ(W::GetWindowStyle(window), before | W::WS_BORDER);
  G::RECT client{};
  W::GetClientRect(window, &client);
  // A one-pixel border on each side takes the client width from 100 to 98.
  EXPECT_EQ(client.right, 98) << "the frame was recomputed";
  EXPECT_TRUE(CQVCustomWnd::ModifyStyle(window, W::WS_BORDER | W::WS_VISIBLE, W::WS_DISABLED, false));
  // WS_BORDER is absent from the expected value because this call takes away what the first one
  // added.
  EXPECT_EQ(W::GetWindowStyle(window), (before | W::WS_DISABLED) & ~W::WS_VISIBLE);
  widget.Detach();
}

TEST_F(WindowBase, SetBackgroundMessageSetsTheOffset) {
  const W::HWND window = Make();
  CQVBmpWnd widget;
  ASSERT_TRUE(widget.Attach(window));
  const G::HBITMAP bitmap = MakeBitmap(10, 10, [](int, int) { return 0xFF; });
  // The low word of the last parameter is the x offset, 20, and the high word the y offset, 52.
  EXPECT_EQ(W::SendMessage(window, WM_SKIN_SETBACKGROUND, G::ToParam(bitmap), W::MakeLParam(20, 52)), 0);
  EXPECT_EQ(widget.GetBackground(), bitmap);
  EXPECT_EQ(widget.GetOffsetX(), 20);
  EXPECT_EQ(widget.GetOffsetY(), 52);
  widget.Detach();
  EXPECT_FALSE(widget.GetBackground()) << "a detached widget forgets the borrowed picture";
  // The widget only borrows the bitmap, so the test still owns it and deletes it once the widget
  // has let go.
  G::DeleteObject(bitmap);
}

TEST_F(WindowBase, SmallerBackgroundLeavesTheRestOfTheClientArea) {
  const W::HWND window = Make(100, 60);
  // Top-left pixel blue (the key), the rest red; one more blue pixel inside.
  const G::HBITMAP bitmap = MakeBitmap(40, 30, [](int x, int y) {
    // A COLORREF holds blue in the high byte and red in the low one, so 0xFF0000 is blue and
    // 0x0000FF red.
    return (x == 0 && y == 0) || (x == 5 && y == 5) ? G::COLORREF{0xFF0000} : G::COLORREF{0x0000FF};
  });
  CQVBmpWnd widget;
  // The picture is set before there is a window, and attaching must keep it.
  widget.SetBackground(bitmap, 0, 0);
  ASSERT_TRUE(widget.Attach(window));
  W::InvalidateRect(window, nullptr, true);
  const G::Image image = Capture(window);
  Keep(image, "bmpwnd-smaller-background");
  // The 40 by 30 picture covers columns 0 to 39 and rows 0 to 29, so (39, 29) is its last pixel
  // and column 40 and row 30 are the first outside it.
  EXPECT_EQ(At(image, 10, 10), 0x0000FFu);
  EXPECT_EQ(At(image, 39, 29), 0x0000FFu);
  EXPECT_EQ(At(image, 40, 10), kClassColour) << "right of the picture";
  EXPECT_EQ(At(image, 10, 30), kClassColour) << "below the picture";
  EXPECT_EQ(At(image, 0, 0), kClassColour) << "the key colour is left out";
  EXPECT_EQ(At(image, 5, 5), kClassColour);

  // From an offset inside the picture: only what lies under the window.
  widget.SetBackground(bitmap, 30, 20);
  W::InvalidateRect(window, nullptr, true);
  const G::Image offset = Capture(window);
  // From offset (30, 20) only 10 by 10 pixels remain: window pixel (9, 9) shows picture pixel (39,
  // 29), while column 10 and row 10 lie past its edge.
  EXPECT_EQ(At(offset, 9, 9), 0x0000FFu);
  EXPECT_EQ(At(offset, 10, 5), kClassColour);
  EXPECT_EQ(At(offset, 5, 10), kClassColour);

  // SizeToBackground takes the picture's size.
  widget.SizeToBackground();
  // The offset is still (30, 20), yet the full 40 by 30 is expected, not the part that remains
  // visible.
  G::RECT box{};
  W::GetWindowRect(window, &box);
  EXPECT_EQ(box.right - box.left, 40);
  EXPECT_EQ(box.bottom - box.top, 30);
  widget.Detach();
  G::DeleteObject(bitmap);
}

// ---- Drawing routines --------------------------------------------------------

class Drawing : public testing::Test {
 protected:
  void SetUp() override {
    dc_ = G::CreateCompatibleDC(G::HDC{});
    target_ = MakeBitmap(200, 10, [](int, int) { return 0; });
    previous_ = G::SelectObject(dc_, target_);
  }
  void TearDown() override {
    // The earlier bitmap is selected back first, because GDI does not delete a bitmap that is
    // still selected in a context.
    G::SelectObject(dc_, previous_);
    G::DeleteObject(target_);
    G::DeleteDC(dc_);
  }
  G::COLORREF Pixel(int x, int y) { return G::GetPixel(dc_, x, y); }

  G::HDC dc_;
  G::HBITMAP target_;
  G::HGDIOBJ previous_;
};

// Column x of the source in a colour of its own.
G::COLORREF ColumnColour(int x, int) { return static_cast<G::COLORREF>(0x010000 * (x + 1) + 0x40); }

// Width -1 means whatever is left after the source offset: 100 - 10 = 90 columns. Target column 0
// gets source column 10, 0x0B0040, and column 89 gets column 99, 0x640040. The key 0xFF00FF occurs
// nowhere in the source, so no column is skipped.
TEST_F(Drawing, TransparentWithWidthMinusOneCopiesTheRestOfTheBitmap) {
  const G::HBITMAP source = MakeBitmap(100, 10, ColumnColour);
  MemoryDC memory(dc_);
  EXPECT_TRUE(memory.DrawTransparent(source, 0, 0, 0xFF00FF, -1, -1, 10, 0));
  for (int x = 0; x < 90; ++x) ASSERT_EQ(Pixel(x, 3), ColumnColour(x + 10, 0)) << x;
  EXPECT_EQ(Pixel(90, 3), 0u) << "exactly 90 columns";
  EXPECT_EQ(Pixel(150, 3), 0u);
  G::DeleteObject(source);
}

TEST_F(Drawing, KeyFFFFIsTheTopLeftPixel) {
  // Pixel (0, 0) and column 7 in 0x102030; 0xFFFF itself appears in column 3.
  const G::HBITMAP source = MakeBitmap(10, 10, [](int x, int y) {
    if ((x == 0 && y == 0) || x == 7) return G::COLORREF{0x102030};
    if (x == 3) return G::COLORREF{0xFFFF};
    return G::COLORREF{0x00AA00};
  });
  MemoryDC memory(dc_);
  // Column 7 shares the colour of pixel (0, 0), so it must stay undrawn below although it lies far
  // from the corner.
  EXPECT_EQ(memory.PixelOf(source, 7, 4), 0x102030u);
  EXPECT_TRUE(memory.DrawTransparent(source, 0, 0, kTopLeftPixelColour));
  EXPECT_EQ(Pixel(0, 0), 0u);
  EXPECT_EQ(Pixel(7, 5), 0u);
  EXPECT_EQ(Pixel(3, 5), 0xFFFFu) << "0xFFFF is no key of its own";
  EXPECT_EQ(Pixel(1, 0), 0x00AA00u);
  // Opaque: everything, from the bitmap's origin.
  EXPECT_TRUE(memory.DrawOpaque(source, 20, 0, -1, 5));
  // Width -1 takes all 10 columns, 20 to 29, and height 5 covers rows 0 to 4, so (29, 5) stays
  // black. The key colour is copied like any other.
  EXPECT_EQ(Pixel(20, 0), 0x102030u);
  EXPECT_EQ(Pixel(29, 4), 0x00AA00u);
  EXPECT_EQ(Pixel(29, 5), 0u);
  EXPECT_EQ(GetBitmapSize(source).cx, 10);
  EXPECT_EQ(GetBitmapSize(G::HBITMAP{}).cx, 0);
  G::DeleteObject(source);
}

TEST_F(Drawing, TextColouredRestoresTheContext) {
  const G::HFONT font = G::CreateFontIndirectW(G::LOGFONTW{});
  // These settings differ from the ones passed to DrawTextColored, so a setting left behind would
  // show up.
  G::SetTextColor(dc_, 0x111111);
  G::SetBkColor(dc_, 0x222222);
  G::SetBkMode(dc_, G::OPAQUE);
  const G::HGDIOBJ selected = G::GetCurrentObject(dc_, G::OBJ_FONT);
  const int height =
      DrawTextColored(dc_, u"Hi", G::RECT{0, 0, 200, 10}, G::DT_SINGLELINE, font, 0xFFFFFF, 0, G::TRANSPARENT);
  EXPECT_GT(height, 0);
  EXPECT_EQ(G::GetTextColor(dc_), 0x111111u);
  EXPECT_EQ(G::GetBkColor(dc_), 0x222222u);
  EXPECT_EQ(G::GetBkMode(dc_), G::OPAQUE);
  EXPECT_EQ(G::GetCurrentObject(dc_, G::OBJ_FONT), selected);
  // One pure white pixel is enough, since the exact shape of the letters depends on the font.
  bool white = false;
  for (int x = 0; x < 20; ++x)
    for (int y = 0; y < 10; ++y) white = white || Pixel(x, y) == 0xFFFFFF;
  EXPECT_TRUE(white);
  G::DeleteObject(font);
}

}  // namespace
