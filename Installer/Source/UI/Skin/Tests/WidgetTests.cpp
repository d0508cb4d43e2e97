/*
 * Checks the skinned dialog, button, progress bar and static text by putting them on real windows
 * and comparing what comes out: captured pixels, window regions, recorded messages and counts of
 * live graphics objects. The fixtures share one base that owns the windows, the bitmaps and a
 * hand-driven clock. Their Open steps build pictures of known colours, give them to a widget and
 * attach it, and teardown detaches the widget before its window and pictures go. Most tests run on
 * one thread and pump messages themselves, while the drag test gives the dialog a thread with its
 * own loop. Two table tests call the pure calculations without a window.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Graphics/Icons.h"
#include "Platform/Graphics/Text.h"
#include "Platform/Window/Input.h"
#include "Platform/Window/Menu.h"
#include "UI/Skin/BmpWidgets.h"
#include "WidgetTestSupport.h"

namespace {

using namespace SkinTests;

// Red and blue are both full, so the value reads the same in either byte order. The pictures use
// it as the see-through colour.
constexpr G::COLORREF kMagenta = 0xFF00FF;

// A picture of one colour with a magenta pixel at (1, 1) and, when given,
// the key colour at (0, 0).
G::HBITMAP Picture(int32_t width, int32_t height, G::COLORREF colour, G::COLORREF topLeft = G::CLR_INVALID) {
  // Without a topLeft, the pixel at (0, 0) gets the plain colour like the rest. The caller owns
  // the bitmap; the fixtures hand it to their Keep so that it is deleted at the end.
  return MakeBitmap(width, height, [=](int x, int y) {
    if (x == 0 && y == 0 && topLeft != G::CLR_INVALID) return topLeft;
    if (x == 1 && y == 1) return kMagenta;
    return colour;
  });
}

// The parent's part of the skinned dialogs: owner-drawn children are drawn
// by their own widget.
class DrawItemForwarder : public CQVCustomWnd {
 public:
  // Answers 1 for messages it leaves alone, and 0 once it has handled one and set *result.
  int WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam, LRESULT* result) override {
    if (message != W::WM_DRAWITEM) return 1;
    const auto* item = W::LParamToPtr<const W::DRAWITEMSTRUCT>(lParam);
    // Sent rather than posted: lParam points to the sender's structure, so the child must finish
    // drawing before this handler returns.
    W::SendMessage(item->hwndItem, WM_SKIN_DRAWITEM, wParam, lParam);
    *result = 1;
    return 0;
  }
};

// Common base: whatever Make and Keep record here is released by TearDown, so a test that stops at
// a failed assertion leaves no window or bitmap behind for the next one.
class Widgets : public testing::Test {
 protected:
  void SetUp() override {
    W::InitCommonControls();
    // Set before any window exists, so that time passes only when a test advances clock_. The
    // hover test depends on this.
    W::SetClock(&clock_);
  }
  // The order matters. Windows go first, then the messages they left are pumped, then the clock is
  // unset because clock_ dies with the fixture, and the bitmaps go last, when no window can paint
  // with them. IsWindow is asked because some tests close their own window.
  void TearDown() override {
    for (W::HWND window : windows_)
      if (W::IsWindow(window)) W::DestroyWindow(window);
    Pump();
    W::SetClock(nullptr);
    for (G::HBITMAP bitmap : bitmaps_) G::DeleteObject(bitmap);
  }
  // Records top-level windows only; destroying a parent takes its children with it, so Child has
  // no need to record its own.
  W::HWND Make(int32_t width, int32_t height, uint32_t style = 0) {
    const W::HWND window = MakeWindow(width, height, style);
    windows_.push_back(window);
    return window;
  }
  // Takes over the bitmap until TearDown. Inside the fixtures this name hides the picture-saving
  // function, which is why the tests spell that one out as SkinTests::Keep.
  G::HBITMAP Keep(G::HBITMAP bitmap) {
    bitmaps_.push_back(bitmap);
    return bitmap;
  }
  W::HWND Child(W::HWND parent, const char16_t* className, uint32_t style, int32_t x, int32_t y, int32_t width,
                int32_t height, uintptr_t id) {
    // For a child window the menu argument carries the control id, hence id after parent.
    return W::CreateWindow(0, className, u"", W::WS_CHILD | W::WS_VISIBLE | style, x, y, width, height, parent, id,
                           W::HINSTANCE{}, nullptr);
  }
  // Injected mouse input takes screen positions, while the tests think in client coordinates.
  G::POINT ScreenOf(W::HWND window, int32_t x, int32_t y) {
    G::POINT point{x, y};
    W::ClientToScreen(window, &point);
    return point;
  }

  W::ManualClock clock_;
  std::vector<W::HWND> windows_;
  std::vector<G::HBITMAP> bitmaps_;
};

// ---- CQVBmpDlg ---------------------------------------------------------------

class Dialog : public Widgets {
 protected:
  // A 300 x 120 skinned dialog: background dark blue with a key pixel at
  // (0, 0), close 12 x 10 red, minimize 14 x 10 green, a caption icon.
  void Open(int32_t width = 300, int32_t height = 120) {
    // Starts at 160 x 90, unlike the background, so a window of the background's size later on
    // proves that the dialog resized it.
    window_ = Make(160, 90, W::WS_SYSMENU | W::WS_MINIMIZEBOX);
    width_ = width;
    height_ = height;
    background_ = Keep(MakeBitmap(
        width, height, [](int x, int y) { return x == 0 && y == 0 ? G::COLORREF{0x010203} : G::COLORREF{0x400000}; }));
    // The background comes before Attach, which sizes and shapes the window from it. Tests that
    // attach a second time set it again first.
    dialog_.SetBackground(background_, 0, 0);
    const G::HBITMAP close = Keep(Picture(12, 10, 0x0000FF));
    const G::HBITMAP minimize = Keep(Picture(14, 10, 0x00FF00));
    // Button 1 is close and 2 is minimize. All four states share one picture, so the colour seen
    // does not depend on the state.
    dialog_.SetCaptionButtonImages(1, close, close, close, close);
    dialog_.SetCaptionButtonImages(2, minimize, minimize, minimize, minimize);
    std::vector<G::Pixel> yellow(16 * 16, G::PixelFromColor(0x00FFFF));
    // The icon passes to the dialog: nothing here deletes it, and DetachReleasesWhatTheDialogMade
    // expects it to be gone after Detach.
    dialog_.SetIcon(G::CreateIconFromPixels(16, 16, yellow.data()));
    ASSERT_TRUE(dialog_.Attach(window_));
  }
  // Detaches while the window and the background still exist; the base then destroys both. A test
  // may have detached already, which is allowed.
  void TearDown() override {
    dialog_.Detach();
    Widgets::TearDown();
  }
  // Right and bottom are exclusive. Points beyond the image read as CLR_INVALID and so match no
  // real colour.
  int32_t CountColour(const G::Image& image, const G::RECT& rect, G::COLORREF colour) {
    int32_t count = 0;
    for (int y = rect.top; y < rect.bottom; ++y)
      for (int x = rect.left; x < rect.right; ++x) count += At(image, x, y) == colour;
    return count;
  }

  CQVBmpDlg dialog_;
  W::HWND window_;
  G::HBITMAP background_;
  int32_t width_ = 0, height_ = 0;
};

TEST_F(Dialog, SizedToItsBackgroundAndShapedWithRoundedTopCorners) {
  Open();
  G::RECT box{};
  W::GetWindowRect(window_, &box);
  EXPECT_EQ(box.right - box.left, width_);
  EXPECT_EQ(box.bottom - box.top, height_);
  const G::HRGN region = W::GetWindowRegion(window_);
  ASSERT_TRUE(region);
  const int32_t w = width_;
  struct Row {
    int32_t y, from, to;  // pixels [from, to) of the row are inside
  };
  // The corners are not mirror images: from the top row down, the left side loses 4, 2, 1, 1, 0
  // pixels and the right side 6, 4, 2, 1, 1. With a width of 300, row 0 is inside from x = 4 to x
  // = 293.
  for (const Row& row : {Row{0, 4, w - 6}, Row{1, 2, w - 4}, Row{2, 1, w - 2}, Row{3, 1, w - 1}, Row{4, 0, w - 1},
                         Row{5, 0, w}, Row{height_ - 1, 0, w}}) {
    SCOPED_TRACE(row.y);
    // Walks the full width, so a hole in the row or a stray pixel outside it fails as well as a
    // shifted edge.
    for (int32_t x = 0; x < w; ++x) {
      ASSERT_EQ(G::PtInRegion(region, x, row.y), x >= row.from && x < row.to) << x;
    }
  }
  // Hit testing follows the shape: a cut corner belongs to what lies beneath.
  EXPECT_NE(W::WindowFromPoint(G::POINT{box.left, box.top}), window_);
  // The box's right edge is exclusive, so the last column is right - 1.
  EXPECT_NE(W::WindowFromPoint(G::POINT{box.right - 1, box.top}), window_);
  EXPECT_EQ(W::WindowFromPoint(G::POINT{box.left + 4, box.top}), window_);
  EXPECT_EQ(W::WindowFromPoint(G::POINT{box.left, box.bottom - 1}), window_);
  // As pixels: the background inside the shape.
  const G::Image image = Capture(window_);
  SkinTests::Keep(image, "bmpdlg");
  EXPECT_EQ(At(image, 150, 60), 0x400000u);
  EXPECT_EQ(At(image, 4, 0), 0x400000u);
}

TEST_F(Dialog, CaptionButtonsSitAtTheirPlacesSizedToTheirPictures) {
  Open();
  struct Row {
    W::HWND window;
    int32_t x, width, id;
    const char16_t* text;
  };
  // In a 300 wide dialog, close starts at 273 and minimize at 250. Minimize is 14 wide and ends at
  // 264, which leaves 9 pixels between them.
  for (const Row& row : {Row{dialog_.GetCloseButton(), width_ - 27, 12, 255, u"Close"},
                         Row{dialog_.GetMinimizeButton(), width_ - 50, 14, 254, u"Minimize"}}) {
    SCOPED_TRACE(row.id);
    ASSERT_TRUE(W::IsWindow(row.window));
    EXPECT_EQ(W::GetParent(row.window), window_);
    EXPECT_EQ(W::GetControlId(row.window), row.id);
    EXPECT_EQ(W::GetWindowText(row.window), row.text);
    // The mask keeps the top four bits, child and visible (0x5), and the button type in the low
    // four, owner-drawn (0xB). Other style bits may change without failing here.
    EXPECT_EQ(W::GetWindowStyle(row.window) & 0xF000000F, 0x5000000Bu);
    G::RECT box{};
    W::GetWindowRect(row.window, &box);
    G::POINT corner{box.left, box.top};
    // The window's box is in screen coordinates; the expected places are relative to the dialog's
    // client area.
    W::ScreenToClient(window_, &corner);
    EXPECT_EQ(corner.x, row.x);
    EXPECT_EQ(corner.y, 4);
    EXPECT_EQ(box.right - box.left, row.width);
    EXPECT_EQ(box.bottom - box.top, 10);
  }
  // Close and minimize reach the dialog as system commands.
  Recorded().clear();
  // Stands in for a click: the button's id in the low word and a zero notification code above it.
  // Sending is synchronous, so the result can be checked on the next line.
  W::SendMessage(window_, W::WM_COMMAND, CQVBmpDlg::kMinimizeButtonId, 0);
  EXPECT_TRUE(W::IsIconic(window_));
  W::ShowWindow(window_, W::SW_RESTORE);
  // Destroying the dialog takes its buttons first.
  const W::HWND close = dialog_.GetCloseButton();
  // The button's handle is copied beforehand, because the dialog is expected to answer an empty
  // one once it is destroyed.
  W::SendMessage(window_, W::WM_COMMAND, CQVBmpDlg::kCloseButtonId, 0);
  EXPECT_FALSE(W::IsWindow(window_));
  EXPECT_FALSE(W::IsWindow(close));
  EXPECT_FALSE(dialog_.GetCloseButton());
}

TEST_F(Dialog, CaptionInWhiteBoldOnePointLargerCutAt78Characters) {
  Open(640, 60);
  G::LOGFONTW gui{};
  ASSERT_TRUE(G::GetObject(G::HFONT(G::GetStockObject(G::DEFAULT_GUI_FONT)), &gui));
  G::LOGFONTW caption{};
  ASSERT_TRUE(G::GetObject(dialog_.GetCaptionFont(), &caption));
  // A negative lfHeight is a character height in pixels, turned into points at 96 dpi. A height of
  // -11 gives 8 points; one more is 9 points, or -12 pixels.
  const int points = -G::MulDiv(gui.lfHeight, 72, 96);
  EXPECT_EQ(caption.lfWeight, 900);
  EXPECT_EQ(caption.lfHeight, -G::MulDiv(points + 1, 96, 72));

  const G::RECT strip{0, 0, width_, 27};
  W::SetWindowText(window_, u"");
  // The baseline: with no text the strip holds no white at all, so white counted afterwards can
  // come only from the caption.
  EXPECT_EQ(CountColour(Capture(window_), strip, 0xFFFFFF), 0);
  W::SetWindowText(window_, u"Velmora II");
  const G::Image shown = Capture(window_);
  SkinTests::Keep(shown, "bmpdlg-caption");
  EXPECT_GT(CountColour(shown, strip, 0xFFFFFF), 20);
  EXPECT_EQ(CountColour(shown, G::RECT{0, 0, 30, 27}, 0xFFFFFF), 0) << "the text starts right of the icon";
  EXPECT_EQ(At(shown, 12, 12), 0x00FFFFu) << "the icon";

  // Returns the pixels of the top 27 rows, with a caption of the given length. Rows are stored one
  // after another, so these are the first 27 * width pixels.
  auto caption78 = [&](size_t length) {
    W::SetWindowText(window_, std::u16string(length, u'l').c_str());
    const G::Image image = Capture(window_);
    return std::vector<G::Pixel>(image.pixels.begin(), image.pixels.begin() + 27 * image.width);
  };
  const std::vector<G::Pixel> exact = caption78(78);
  // 100 characters must look exactly like 78, which shows the cut. The 77 character caption must
  // differ, which shows that the 78th is really visible and not lost for lack of room.
  EXPECT_EQ(caption78(100), exact);
  EXPECT_NE(caption78(77), exact);
}

// What the skinned dialogs' own procedure does for their owner-drawn buttons.
W::LRESULT ForwardingDialogProc(W::HWND window, uint32_t message, W::WPARAM wParam, W::LPARAM lParam) {
  // Does the same forwarding as DrawItemForwarder, but as the window's plain procedure beneath the
  // dialog; the rest still goes to the recorder.
  if (message == W::WM_DRAWITEM) {
    const auto* item = W::LParamToPtr<const W::DRAWITEMSTRUCT>(lParam);
    W::SendMessage(item->hwndItem, WM_SKIN_DRAWITEM, wParam, lParam);
    return 1;
  }
  return RecordingProc(window, message, wParam, lParam);
}

TEST_F(Dialog, CaptionButtonsDrawTheirPicturesWhenTheOwnerForwards) {
  Open();
  // The previous procedure becomes one that forwards WM_DRAWITEM.
  dialog_.Detach();
  W::SetWindowValue(window_, W::GWLP_WNDPROC, reinterpret_cast<intptr_t>(&ForwardingDialogProc));
  // Only the background is given again after Detach. The caption pictures are not, and the checks
  // below expect them to have survived it.
  dialog_.SetBackground(background_, 0, 0);
  ASSERT_TRUE(dialog_.Attach(window_));
  W::SetWindowText(window_, u"Velmora II Setup");
  const G::Image image = Capture(window_);
  SkinTests::Keep(image, "bmpdlg-buttons");
  EXPECT_EQ(At(image, width_ - 27 + 5, 4 + 5), 0x0000FFu) << "close";
  EXPECT_EQ(At(image, width_ - 50 + 5, 4 + 5), 0x00FF00u) << "minimize";
  EXPECT_EQ(At(image, width_ - 27 + 1, 4 + 1), 0x400000u) << "the picture's magenta shows the dialog";
  // The button covers rows 4 to 13, so row 15 lies just beneath it.
  EXPECT_EQ(At(image, width_ - 27 + 5, 4 + 11), 0x400000u) << "below the button";
}

TEST_F(Dialog, SystemMenuWithoutSizeAndMaximizeAndMoveGreyed) {
  Open();
  const W::HMENU menu = W::GetSystemMenu(window_, false);
  ASSERT_TRUE(menu);
  // The high word 1 marks the popup as the system menu. Sending the message directly lets the
  // dialog adjust the items without the menu being opened.
  W::SendMessage(window_, W::WM_INITMENUPOPUP, G::ToParam(menu), W::MakeLParam(0, 1));
  // An error for the state means that the item is gone, not merely greyed.
  EXPECT_EQ(W::GetMenuState(menu, W::SC_SIZE, W::MF_BYCOMMAND), W::kMenuError);
  EXPECT_EQ(W::GetMenuState(menu, W::SC_MAXIMIZE, W::MF_BYCOMMAND), W::kMenuError);
  EXPECT_TRUE(W::GetMenuState(menu, W::SC_MOVE, W::MF_BYCOMMAND) & W::MF_GRAYED);
  EXPECT_TRUE(W::GetMenuState(menu, W::SC_RESTORE, W::MF_BYCOMMAND) & W::MF_DISABLED);
  EXPECT_FALSE(W::GetMenuState(menu, W::SC_MINIMIZE, W::MF_BYCOMMAND) & (W::MF_DISABLED | W::MF_GRAYED));
  EXPECT_EQ(W::GetMenuDefaultItem(menu, false, 0), W::SC_CLOSE);
  W::ShowWindow(window_, W::SW_MINIMIZE);
  // The states are set when the menu is about to open, so the message has to be sent again after
  // minimizing. Restore and Minimize then swap roles.
  W::SendMessage(window_, W::WM_INITMENUPOPUP, G::ToParam(menu), W::MakeLParam(0, 1));
  EXPECT_FALSE(W::GetMenuState(menu, W::SC_RESTORE, W::MF_BYCOMMAND) & (W::MF_DISABLED | W::MF_GRAYED));
  EXPECT_TRUE(W::GetMenuState(menu, W::SC_MINIMIZE, W::MF_BYCOMMAND) & W::MF_DISABLED);
}

// The dialog on a thread of its own with its message loop, so that the
// layer's move loop runs there while the test plays the mouse.
class DialogDragThreads : public testing::Test {
 protected:
  // Posted to the thread rather than to a window, so that the maximizing runs on the thread that
  // owns the dialog.
  static constexpr uint32_t kMaximize = W::WM_APP + 50;

  void SetUp() override {
    std::promise<void> ready;
    // The window is created, pumped and destroyed in this one thread, because a window's messages
    // go to the thread that made it and only that thread may destroy it.
    thread_ = std::thread([this, &ready] {
      threadId_ = W::GetCurrentThreadId();
      window_ = MakeWindow(160, 90, W::WS_SYSMENU | W::WS_MINIMIZEBOX);
      const G::HBITMAP background = MakeBitmap(
          300, 120, [](int x, int y) { return x == 0 && y == 0 ? G::COLORREF{0x010203} : G::COLORREF{0x400000}; });
      dialog_.SetBackground(background, 0, 0);
      dialog_.Attach(window_);
      ready.set_value();
      W::MSG message;
      // Ends on WM_QUIT, for which the call answers 0, and also on an error, for which it answers
      // a negative value.
      while (W::GetMessage(&message, W::HWND{}, 0, 0) > 0) {
        // A thread message has no window, so DispatchMessage would have nowhere to deliver it; it
        // must be picked out here.
        if (!message.hwnd && message.message == kMaximize) {
          W::ShowWindow(window_, W::SW_MAXIMIZE);
          continue;
        }
        W::TranslateMessage(message);
        W::DispatchMessage(message);
      }
      dialog_.Detach();
      W::DestroyWindow(window_);
      G::DeleteObject(background);
    });
    // Holds the test back until the thread has stored threadId_ and window_ and attached the
    // dialog. It also keeps the local promise in place while the thread still refers to it.
    ready.get_future().wait();
  }
  // The quit message ends the loop and the thread then cleans up after itself. The join has to
  // come before the members go: destroying a std::thread that is still joinable ends the program.
  void TearDown() override {
    W::PostThreadMessage(threadId_, W::WM_QUIT, 0, 0);
    thread_.join();
  }
  // Keeps the two threads in step. The window's thread fills Recorded() and moves the window, so
  // the test looks at either only after this wait.
  bool Idle() { return W::WaitForThreadIdle(threadId_, 60000); }
  G::POINT ScreenOf(int32_t x, int32_t y) {
    G::POINT point{x, y};
    W::ClientToScreen(window_, &point);
    return point;
  }
  // Press at the client point, move by (dx, dy), release; answers whether the
  // dialog was asked to drag.
  bool PressMoveRelease(int32_t x, int32_t y, int32_t dx, int32_t dy) {
    Recorded().clear();
    // Taken once, before the press. The window moves during a drag, so later points are worked out
    // from this screen position and not from client coordinates again.
    const G::POINT start = ScreenOf(x, y);
    EXPECT_TRUE(W::InjectMouseButton(W::MouseButton::Left, true, start));
    EXPECT_TRUE(Idle());
    EXPECT_TRUE(W::InjectMouseMove(G::POINT{start.x + dx, start.y + dy}));
    EXPECT_TRUE(Idle());
    EXPECT_TRUE(W::InjectMouseButton(W::MouseButton::Left, false, G::POINT{start.x + dx, start.y + dy}));
    EXPECT_TRUE(Idle());
    // The dialog asks for a drag by a press on its non-client area, and the recorder beneath it
    // sees that message.
    return std::count(Recorded().begin(), Recorded().end(), W::WM_NCLBUTTONDOWN) > 0;
  }
  G::RECT Box() {
    G::RECT box{};
    W::GetWindowRect(window_, &box);
    return box;
  }

  std::thread thread_;
  uint32_t threadId_ = 0;
  W::HWND window_;
  CQVBmpDlg dialog_;
};

TEST_F(DialogDragThreads, PressOnTheCaptionStripDragsUnlessMaximized) {
  const G::RECT before = Box();
  EXPECT_TRUE(PressMoveRelease(100, 12, 30, 20));
  EXPECT_EQ(Box().left, before.left + 30);
  EXPECT_EQ(Box().top, before.top + 20);

  const G::RECT moved = Box();
  // The same movement started at y = 40 leaves the window where it was, so the drag depends on
  // where the press begins.
  EXPECT_FALSE(PressMoveRelease(100, 40, 30, 20)) << "below the strip";
  EXPECT_EQ(Box().left, moved.left);

  W::PostThreadMessage(threadId_, kMaximize, 0, 0);
  ASSERT_TRUE(Idle());
  ASSERT_TRUE(W::IsZoomed(window_));
  const G::RECT maximized = Box();
  // Repeats the very press that dragged at first; only the maximized state differs.
  EXPECT_FALSE(PressMoveRelease(100, 12, 30, 20));
  EXPECT_EQ(Box().left, maximized.left);
}

TEST_F(Dialog, DoubleClickOnTheIconCloses) {
  Open();
  Recorded().clear();
  // Both points miss the icon, the second one only just, to its right on the same row as the hit
  // below.
  W::SendMessage(window_, W::WM_LBUTTONDBLCLK, 0, W::MakeLParam(100, 60));
  W::SendMessage(window_, W::WM_LBUTTONDBLCLK, 0, W::MakeLParam(30, 12));
  EXPECT_TRUE(W::IsWindow(window_));
  EXPECT_EQ(std::count(Recorded().begin(), Recorded().end(), W::WM_CLOSE), 0);
  W::SendMessage(window_, W::WM_LBUTTONDBLCLK, 0, W::MakeLParam(12, 12));
  // The recorder notes WM_CLOSE before the default handling destroys the window, so the count is
  // still there to read afterwards.
  EXPECT_EQ(std::count(Recorded().begin(), Recorded().end(), W::WM_CLOSE), 1);
  EXPECT_FALSE(W::IsWindow(window_));
}

TEST_F(Dialog, DetachReleasesWhatTheDialogMade) {
  // Counted before Open, so that the caption font and the icon made during it show up as
  // differences.
  const size_t fonts = G::LiveObjectCount(G::ObjectKind::Font);
  const size_t icons = G::LiveObjectCount(G::ObjectKind::Icon);
  Open();
  EXPECT_EQ(G::LiveObjectCount(G::ObjectKind::Font), fonts + 1);
  const W::HWND close = dialog_.GetCloseButton();
  dialog_.Detach();
  EXPECT_FALSE(W::IsWindow(close));
  EXPECT_FALSE(dialog_.GetCaptionFont());
  EXPECT_EQ(G::LiveObjectCount(G::ObjectKind::Font), fonts);
  EXPECT_EQ(G::LiveObjectCount(G::ObjectKind::Icon), icons);
  dialog_.Detach();  // a second release does nothing
  // Attached again, the buttons are made anew.
  dialog_.SetBackground(background_, 0, 0);
  ASSERT_TRUE(dialog_.Attach(window_));
  EXPECT_TRUE(W::IsWindow(dialog_.GetCloseButton()));
  EXPECT_NE(dialog_.GetCloseButton(), close);
}

// ---- CQVBmpButton ------------------------------------------------------------

class Button : public Widgets {
 protected:
  // The forwarder goes onto the parent first, because an owner-drawn button asks its parent to
  // draw it. The button starts at 50 x 50 and SizeToBackground brings it down to the pictures' 20
  // x 16.
  void Open(G::COLORREF transparent = kMagenta, int32_t px = 0, int32_t py = 0) {
    parent_ = Make(100, 60);
    ASSERT_TRUE(forwarder_.Attach(parent_));
    window_ = Child(parent_, u"BUTTON", W::BS_PUSHBUTTON, 10, 10, 50, 50, 1004);
    button_.SetImages(Keep(Picture(20, 16, 0x0000FF)), Keep(Picture(20, 16, 0x00FF00)), Keep(Picture(20, 16, 0xFF0000)),
                      Keep(Picture(20, 16, 0x808080)), transparent, px, py);
    ASSERT_TRUE(button_.Attach(window_));
    button_.SizeToBackground();
  }
  void TearDown() override {
    button_.Detach();
    forwarder_.Detach();
    Widgets::TearDown();
  }
  // The button's pixel (x, y) as the parent shows it.
  G::COLORREF Shown(int32_t x, int32_t y) { return At(Capture(parent_), 10 + x, 10 + y); }

  DrawItemForwarder forwarder_;
  CQVBmpButton button_;
  W::HWND parent_, window_;
};

TEST_F(Button, PicturesForNormalHoverPressedAndDisabled) {
  Open();
  // Open created it as a push button, so attaching must have changed the type.
  EXPECT_EQ(W::GetWindowStyle(window_) & 0xF, W::BS_OWNERDRAW);
  G::RECT box{};
  W::GetWindowRect(window_, &box);
  EXPECT_EQ(box.right - box.left, 20);
  EXPECT_EQ(box.bottom - box.top, 16);
  EXPECT_EQ(Shown(5, 5), 0x0000FFu) << "normal";
  EXPECT_EQ(Shown(1, 1), kClassColour) << "the transparent colour shows the parent";

  // Hover: after the 1 ms hover time on the layer's clock.
  W::InjectMouseMove(ScreenOf(window_, 5, 5));
  Pump();
  // The move has arrived, but the clock stands still, so the hover time cannot have run out yet.
  // Advancing by 2 ms passes it.
  EXPECT_FALSE(button_.IsHovering());
  clock_.Advance(2);
  Pump();
  EXPECT_TRUE(button_.IsHovering());
  EXPECT_EQ(Shown(5, 5), 0x00FF00u) << "hover";

  W::InjectMouseButton(W::MouseButton::Left, true, ScreenOf(window_, 5, 5));
  Pump();
  EXPECT_EQ(Shown(5, 5), 0xFF0000u) << "pressed";
  W::InjectMouseButton(W::MouseButton::Left, false, ScreenOf(window_, 5, 5));
  Pump();
  EXPECT_EQ(Shown(5, 5), 0x00FF00u) << "hover again";

  // The button covers x 10 to 29 and y 10 to 25 of the parent, so (90, 50) is well outside it.
  W::InjectMouseMove(ScreenOf(parent_, 90, 50));
  Pump();
  EXPECT_FALSE(button_.IsHovering());
  EXPECT_EQ(Shown(5, 5), 0x0000FFu) << "normal after leaving";

  W::EnableWindow(window_, false);
  EXPECT_EQ(Shown(5, 5), 0x808080u) << "disabled";
}

TEST_F(Button, CheckMarksWhenChecked) {
  Open();
  // Only the upper left 3 x 3 pixels are the mark. The rest is see-through, so (2, 2) tests the
  // mark and (4, 4) the button picture beneath it.
  const G::HBITMAP enabled = Keep(MakeBitmap(6, 6, [](int x, int y) { return x < 3 && y < 3 ? 0x00FFFFu : kMagenta; }));
  const G::HBITMAP disabled =
      Keep(MakeBitmap(6, 6, [](int x, int y) { return x < 3 && y < 3 ? 0x404040u : kMagenta; }));
  button_.SetCheckImages(enabled, disabled);
  EXPECT_EQ(W::SendMessage(window_, W::BM_GETCHECK, 0, 0), 0);
  EXPECT_EQ(Shown(2, 2), 0x0000FFu) << "unchecked: no mark";
  W::SendMessage(window_, W::BM_SETCHECK, 1, 0);
  EXPECT_EQ(W::SendMessage(window_, W::BM_GETCHECK, 0, 0), 1);
  EXPECT_EQ(Shown(2, 2), 0x00FFFFu);
  EXPECT_EQ(Shown(4, 4), 0x0000FFu) << "the mark's transparent part";
  W::EnableWindow(window_, false);
  EXPECT_EQ(Shown(2, 2), 0x404040u);
  EXPECT_EQ(Shown(4, 4), 0x808080u);
  // Only one mark picture: none drawn.
  W::EnableWindow(window_, true);
  // The button is still checked, so the mark can be missing only because the second picture is.
  button_.SetCheckImages(enabled, G::HBITMAP{});
  W::InvalidateRect(window_, nullptr, false);
  EXPECT_EQ(Shown(2, 2), 0x0000FFu);
}

TEST_F(Button, OctagonWithCornerCut) {
  Open();
  button_.SetCornerCut(5);
  const G::HRGN region = W::GetWindowRegion(window_);
  ASSERT_TRUE(region);
  const int32_t r = 20, b = 16;
  struct Row {
    int32_t x, y;
    bool inside;
  };
  // Along the top edge x = 2 is cut away and x = 6 is not. At the bottom the shape ends one row
  // early: in the 16 high button, row 14 is inside at x = 10 and row 15 is outside.
  for (const Row& row : {Row{0, 0, false}, Row{2, 0, false}, Row{6, 0, true}, Row{r - 1, 0, false}, Row{10, 8, true},
                         Row{0, 8, true}, Row{r - 1, 8, true}, Row{10, b - 1, false}, Row{10, b - 2, true},
                         Row{0, b - 2, false}, Row{r - 1, b - 2, false}}) {
    SCOPED_TRACE(std::to_string(row.x) + "," + std::to_string(row.y));
    EXPECT_EQ(G::PtInRegion(region, row.x, row.y), row.inside);
  }
  // Kept across a resize.
  W::SetWindowPosition(window_, W::HWND{}, 0, 0, 30, 20, W::SWP_NOMOVE | W::SWP_NOZORDER);
  // The region is fetched again after the resize. Point (25, 10) lies outside the old 20 pixel
  // width, and (29, 0) is in the new right corner, so together they show that the cut was rebuilt
  // for the new size.
  const G::HRGN resized = W::GetWindowRegion(window_);
  EXPECT_TRUE(G::PtInRegion(resized, 25, 10));
  EXPECT_FALSE(G::PtInRegion(resized, 29, 0));
}

TEST_F(Button, TransparentColourRules) {
  // Picture: (0, 0) 0x111111, (3, 2) 0x00FFFF, (1, 1) magenta, else the state colour.
  auto picture = [&](G::COLORREF at32) {
    return Keep(MakeBitmap(20, 16, [=](int x, int y) {
      if (x == 0 && y == 0) return G::COLORREF{0x111111};
      if (x == 3 && y == 2) return at32;
      if (x == 1 && y == 1) return kMagenta;
      return G::COLORREF{0x0000FF};
    }));
  };
  struct Row {
    const char* label;
    G::COLORREF stored;
    G::COLORREF at32;
    G::COLORREF key;
  };
  // A stored magenta is used as it stands. 0xFFFF means the colour at the given position, here (3,
  // 2), giving 0x00C0FF; if that pixel is 0xFFFF as well, the key falls back to the pixel at (0,
  // 0), 0x111111.
  for (const Row& row :
       {Row{"as stored", kMagenta, 0x00FFFF, kMagenta}, Row{"0xFFFF with a pixel position", 0xFFFF, 0x00C0FF, 0x00C0FF},
        Row{"0xFFFF at that pixel too", 0xFFFF, 0xFFFF, 0x111111}}) {
    SCOPED_TRACE(row.label);
    // Never attached: the key comes from the picture and the stored values alone.
    CQVBmpButton button;
    const G::HBITMAP normal = picture(row.at32);
    button.SetImages(normal, normal, normal, normal, row.stored, 3, 2);
    EXPECT_EQ(button.TransparentKeyOf(normal), row.key);
  }
  // And drawn: with 0xFFFF at (3, 2), that pixel shows the parent.
  Open(0xFFFF, 3, 2);
  const G::HBITMAP normal = picture(0x00C0FF);
  button_.SetImages(normal, normal, normal, normal, 0xFFFF, 3, 2);
  W::InvalidateRect(window_, nullptr, false);
  EXPECT_EQ(Shown(3, 2), kClassColour);
  // Magenta is no longer the key here, so it is drawn like other colours.
  EXPECT_EQ(Shown(1, 1), kMagenta);
  EXPECT_EQ(Shown(0, 0), 0x111111u);
}

TEST_F(Button, WithoutPicturesNothingIsDrawnOverTheBackground) {
  Open();
  button_.SetImages(G::HBITMAP{}, G::HBITMAP{}, G::HBITMAP{}, G::HBITMAP{});
  // Only the window handle is filled in; without pictures DrawButton is expected to answer false.
  W::DRAWITEMSTRUCT item;
  item.hwndItem = window_;
  EXPECT_FALSE(button_.DrawButton(item));
}

// ---- CQVProgressBar ----------------------------------------------------------

TEST(ProgressBarFill, FillEndTable) {
  struct Row {
    const char* label;
    int32_t minimum, maximum, position, expected;
  };
  // The bar is 479 pixels wide. A quarter is 119.75, cut down to 119, which ends at 12 + 119 =
  // 131. In the reversed range 100 to 0, position 25 is three quarters of the way: 359 pixels,
  // ending at 371. The full int range spans more than 32 signed bits can hold, so it checks the
  // width of the arithmetic too.
  const G::RECT bar{12, 0, 491, 10};
  const std::vector<Row> rows = {
      {"quarter", 0, 10000, 2500, 131},    {"start", 0, 10000, 0, 12},
      {"end", 0, 10000, 10000, 491},       {"half of 0..100", 0, 100, 50, 251},
      {"empty range", 5, 5, 7, 12},        {"below", 0, 100, -50, 12},
      {"above", 0, 100, 150, 491},         {"far above", 0, 100, INT_MAX, 491},
      {"far below", 0, 100, INT_MIN, 12},  {"wide range", INT_MIN, INT_MAX, 0, 251},
      {"reversed range", 100, 0, 25, 371},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(CQVProgressBar::ComputeFillEnd(bar, row.minimum, row.maximum, row.position), row.expected);
  }
}

TEST_F(Widgets, ProgressBarMessagesAndPixels) {
  const W::HWND parent = Make(520, 40);
  const W::HWND window = Child(parent, u"msctls_progress32", 0, 5, 5, 100, 10, 1);
  ASSERT_TRUE(window);
  // Key pixels at (0, 0); empty grey, full orange.
  const G::HBITMAP empty =
      Keep(MakeBitmap(500, 10, [](int x, int y) { return x == 0 && y == 0 ? kMagenta : 0x808080u; }));
  const G::HBITMAP fill =
      Keep(MakeBitmap(500, 10, [](int x, int y) { return x == 0 && y == 0 ? kMagenta : 0x0080FFu; }));
  CQVProgressBar bar;
  const G::RECT place{12, 2, 491, 8};
  bar.SetImages(fill, empty, &place);
  ASSERT_TRUE(bar.Attach(window));
  bar.SizeToBackground();
  EXPECT_EQ(bar.GetBar().left, 12) << "a given bar stays";
  W::SendMessage(window, W::PBM_SETRANGE, 0, W::MakeLParam(0, 10000));
  // PBM_SETPOS answers the position before the change, which is still 0.
  EXPECT_EQ(W::SendMessage(window, W::PBM_SETPOS, 2500, 0), 0);
  EXPECT_EQ(bar.GetFillEnd(), 131);
  EXPECT_EQ(W::SendMessage(window, W::PBM_GETPOS, 0, 0), 2500);
  W::PBRANGE range;
  EXPECT_EQ(W::SendMessage(window, W::PBM_GETRANGE, 1, W::PtrToLParam(&range)), 0);
  EXPECT_EQ(range.iLow, 0);
  EXPECT_EQ(range.iHigh, 10000);
  EXPECT_EQ(W::SendMessage(window, W::PBM_GETRANGE, 0, 0), 10000);
  // Both ends are non-zero here, so the low end in the answer cannot be mistaken for a plain 0.
  W::SendMessage(window, W::PBM_SETRANGE, 0, W::MakeLParam(3, 9));
  EXPECT_EQ(W::SendMessage(window, W::PBM_GETRANGE, 1, 0), 3);
  // The position is not set again. The pixel checks below still expect the fill to end at 131, so
  // 2500 must outlast the narrow range 3 to 9.
  W::SendMessage(window, W::PBM_SETRANGE, 0, W::MakeLParam(0, 10000));

  const G::Image image = Capture(parent);
  SkinTests::Keep(image, "progressbar");
  // The control sits at (5, 5) in the parent, and row 4 lies within the bar's rows 2 to 7.
  for (int x = 12; x < 131; ++x) ASSERT_EQ(At(image, 5 + x, 5 + 4), 0x0080FFu) << x;
  for (int x = 131; x < 491; ++x) ASSERT_EQ(At(image, 5 + x, 5 + 4), 0x808080u) << x;
  EXPECT_EQ(At(image, 5 + 20, 5 + 0), 0x808080u) << "above the bar: empty";
  W::SendMessage(window, W::PBM_SETPOS, 100000, 0);
  EXPECT_EQ(bar.GetFillEnd(), 491);
  EXPECT_EQ(At(Capture(parent), 5 + 490, 5 + 4), 0x0080FFu);
  bar.Detach();
}

TEST_F(Widgets, ProgressBarWithoutItsPicturesPaintsNothing) {
  const W::HWND parent = Make(120, 30);
  const W::HWND window = Child(parent, u"msctls_progress32", 0, 5, 5, 100, 10, 1);
  CQVProgressBar bar;
  bar.SetImages(Keep(MakeBitmap(100, 10, [](int, int) { return 0x0080FFu; })), G::HBITMAP{});
  ASSERT_TRUE(bar.Attach(window));
  bar.SizeToBackground();
  EXPECT_EQ(bar.GetBar().right, 0) << "no empty picture: no size either";
  W::SendMessage(window, W::PBM_SETPOS, 50, 0);
  const G::Image image = Capture(parent);
  // The point lies inside the control, so the parent's own colour there shows that nothing was
  // painted over it.
  EXPECT_EQ(At(image, 30, 10), kClassColour);
  bar.Detach();
}

// ---- CQVStatic ----------------------------------------------------------------

TEST(StaticFormat, StyleBitsToFormatFlags) {
  struct Row {
    const char* label;
    uint32_t bits, style, expected;
  };
  // Plain left text gives 0x810; centring adds 1 for 0x811, and DT_VCENTER from the layout adds 4
  // for 0x814. The word and path ellipsis styles share one result, and the layout's bits still
  // count with SS_LEFTNOWORDWRAP: 0x820 and 4 make 0x824.
  const std::vector<Row> rows = {
      {"left", 0, W::SS_LEFT, 0x810},
      {"centre", 0, W::SS_CENTER, 0x811},
      {"right", 0, W::SS_RIGHT, 0x812},
      {"vertical centre from the layout", G::DT_VCENTER, 0, 0x814},
      {"bottom from the layout", G::DT_BOTTOM, W::SS_CENTER, 0x819},
      {"end ellipsis", 0, W::SS_ENDELLIPSIS, 0x40810},
      {"word ellipsis", 0, W::SS_WORDELLIPSIS, 0x44830},
      {"path ellipsis", 0, W::SS_PATHELLIPSIS, 0x44830},
      {"simple", 0, W::SS_SIMPLE, 0x823},
      {"left no word wrap keeps the layout's bits", G::DT_VCENTER, W::SS_LEFTNOWORDWRAP, 0x824},
      {"black rectangle", 0, W::SS_BLACKRECT, 0x820},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(CQVStatic::FormatFor(row.bits, row.style), row.expected) << std::hex << row.expected;
  }
}

class Static : public Widgets {
 protected:
  void Open(int32_t height = 40) {
    parent_ = Make(220, height + 20);
    window_ = Child(parent_, u"STATIC", 0, 10, 10, 200, height, 1);
    G::LOGFONTW logfont{};
    logfont.lfHeight = -12;
    // Without smoothing, letter pixels have exactly the text colour. RowsOf compares for equality
    // and would miss blended edges.
    logfont.lfQuality = G::NONANTIALIASED_QUALITY;
    font_ = G::CreateFontIndirectW(logfont);
    W::SendMessage(window_, W::WM_SETFONT, G::ToParam(font_), 0);
    text_.backgroundColour = 0x202020;
    ASSERT_TRUE(text_.Attach(window_));
    W::SetWindowText(window_, u"Install Velmora II");
  }
  // The font goes last, after the base has destroyed the window that was told to use it.
  void TearDown() override {
    text_.Detach();
    Widgets::TearDown();
    if (font_) G::DeleteObject(font_);
  }
  // First and last rows with the colour, in the static's coordinates.
  std::pair<int, int> RowsOf(G::COLORREF colour) {
    // Capturing also carries out due painting, so each call sees the latest state. A colour that
    // appears nowhere gives {-1, -1}.
    const G::Image image = Capture(parent_);
    int first = -1, last = -1;
    for (int y = 0; y < image.height - 10; ++y)
      for (int x = 0; x < 200; ++x)
        if (At(image, 10 + x, 10 + y) == colour) {
          if (first < 0) first = y;
          last = y;
        }
    return {first, last};
  }

  W::HWND parent_, window_;
  G::HFONT font_;
  CQVStatic text_;
};

TEST_F(Static, PlacementTopCentreBottom) {
  Open(60);
  const auto top = RowsOf(0xFFFFFF);
  ASSERT_GE(top.first, 0);
  EXPECT_LT(top.first, 5);
  // Setting the member does not repaint by itself, so the test invalidates the window after each
  // change.
  text_.formatBits = G::DT_VCENTER;
  W::InvalidateRect(window_, nullptr, true);
  const auto centre = RowsOf(0xFFFFFF);
  text_.formatBits = G::DT_BOTTOM;
  W::InvalidateRect(window_, nullptr, true);
  const auto bottom = RowsOf(0xFFFFFF);
  const int height = top.second - top.first;
  EXPECT_EQ(centre.second - centre.first, height);
  EXPECT_EQ(bottom.second - bottom.first, height);
  // Centred: the same room above and below (within the line's own spacing).
  EXPECT_NEAR(centre.first, (top.first + bottom.first) / 2, 1);
  EXPECT_GT(bottom.first, 40);
  EXPECT_LE(bottom.second, 59);
  // An ellipsis style keeps the top.
  W::SetWindowValue(window_, W::GWL_STYLE, W::GetWindowStyle(window_) | W::SS_ENDELLIPSIS);
  W::InvalidateRect(window_, nullptr, true);
  // formatBits still asks for the bottom at this point, so the ellipsis style must be what
  // overrides it.
  EXPECT_EQ(RowsOf(0xFFFFFF).first, top.first);
}

TEST_F(Static, DisabledColourAndBackground) {
  Open();
  EXPECT_GT(RowsOf(0xFFFFFF).first, -1);
  EXPECT_EQ(RowsOf(0x202020).first, 0) << "no background picture: the background colour";
  W::EnableWindow(window_, false);
  EXPECT_EQ(RowsOf(0xFFFFFF).first, -1);
  EXPECT_GE(RowsOf(0x7F7F7F).first, 0);
  // With a background picture, the dialog's part under the static.
  const G::HBITMAP background =
      Keep(MakeBitmap(300, 100, [](int x, int y) { return x == 0 && y == 0 ? kMagenta : 0x004000u; }));
  // The position (10, 10) is the static's place in the dialog, so it shows the picture from there
  // on and the key pixel at (0, 0) stays out of view.
  W::SendMessage(window_, WM_SKIN_SETBACKGROUND, G::ToParam(background), W::MakeLParam(10, 10));
  W::InvalidateRect(window_, nullptr, true);
  EXPECT_EQ(RowsOf(0x004000).first, 0);
  EXPECT_EQ(RowsOf(0x202020).first, -1);
}

TEST_F(Static, LinkStyleUnderlinedWithOneFontMadeOnce) {
  Open();
  const auto plain = RowsOf(0xFFFFFF);
  // Counted after the window's own font was made, so the one extra font later is the underlined
  // copy.
  const size_t fonts = G::LiveObjectCount(G::ObjectKind::Font);
  text_.linkStyle = true;
  W::InvalidateRect(window_, nullptr, true);
  const auto underlined = RowsOf(0xFFFFFF);
  EXPECT_GT(underlined.second, plain.second) << "the underline lies below the letters";
  const G::HFONT made = text_.GetUnderlineFont();
  ASSERT_TRUE(made);
  G::LOGFONTW logfont{};
  ASSERT_TRUE(G::GetObject(made, &logfont));
  EXPECT_EQ(logfont.lfUnderline, 1);
  EXPECT_EQ(logfont.lfHeight, -12) << "a copy of the window's font";
  W::SetWindowText(window_, u"Again");
  // Called only for the painting it causes; a second paint with new text must reuse the underlined
  // font.
  RowsOf(0xFFFFFF);
  EXPECT_EQ(text_.GetUnderlineFont(), made);
  EXPECT_EQ(G::LiveObjectCount(G::ObjectKind::Font), fonts + 1);
  // Releases the underlined copy but not the window's font, which the fixture deletes.
  text_.Detach();
  EXPECT_EQ(G::LiveObjectCount(G::ObjectKind::Font), fonts);
}

}  // namespace
