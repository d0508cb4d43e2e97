// The presenter against an X server of the test's own: what the server
// shows, and input made there with xdotool reaching the window layer.

#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <X11/extensions/shape.h>
// clang-format on

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Graphics/Drawing.h"
#include "Platform/Graphics/Icons.h"
#include "Platform/Presenter/Presenter.h"
#include "Platform/Window/Constants.h"
#include "Platform/Window/Controls.h"
#include "Platform/Window/Dialog.h"
#include "Platform/Window/FontMeasurer.h"
#include "Platform/Window/Input.h"
#include "Platform/Window/Painting.h"
#include "Platform/Window/Queue.h"
#include "Platform/Window/Surfaces.h"
#include "Platform/Window/Window.h"
#include "TestSupport/Tools.h"
#include "TestSupport/X11/Xvfb.h"

namespace Platform::Presenter {
namespace {

namespace W = Platform::Window;
namespace G = Platform::Graphics;
using W::HWND;

// ---- What the windows record ---------------------------------------------------------

struct Event {
  HWND window;
  uint32_t message;
  // The lParam is not kept, so tests can match on window, message and wParam but not on the
  // pointer position.
  W::WPARAM wParam;
};

// Guards g_events, because window procedures run on whichever thread owns the window, and one test
// has two such threads beside the main one.
std::mutex g_eventsMutex;
std::vector<Event> g_events;

void Record(HWND h, uint32_t m, W::WPARAM w) {
  std::lock_guard lock(g_eventsMutex);
  g_events.push_back({h, m, w});
}

// Searches everything recorded since the last ClearEvents, so a true result says the message came
// at some time, not that it came last. `match` runs while the lock is held and must not call
// Record, Seen or ClearEvents, which would lock the same non-recursive mutex again.
bool Seen(HWND h, uint32_t m, std::function<bool(W::WPARAM)> match = nullptr) {
  std::lock_guard lock(g_eventsMutex);
  for (const Event& e : g_events) {
    if (e.window == h && e.message == m && (!match || match(e.wParam))) return true;
  }
  return false;
}

void ClearEvents() {
  std::lock_guard lock(g_eventsMutex);
  g_events.clear();
}

// A window painted in one colour that records its input, and asks for
// hover and leave notices.
W::LRESULT ColourProcedure(HWND h, uint32_t m, W::WPARAM w, W::LPARAM l) {
  switch (m) {
    case W::WM_PAINT: {
      W::PAINTSTRUCT ps;
      G::HDC dc = W::BeginPaint(h, &ps);
      G::RECT r;
      W::GetClientRect(h, &r);
      // The window's user data holds its colour. ColourWindow stores it there before showing the
      // window, so the first paint already finds it.
      G::HBRUSH b = G::CreateSolidBrush(static_cast<G::COLORREF>(W::GetWindowValue(h, W::GWLP_USERDATA)));
      G::FillRect(dc, r, b);
      G::DeleteObject(b);
      W::EndPaint(h, &ps);
      return 0;
    }
    case W::WM_MOUSEMOVE: {
      // Tracking is asked for again on every move, with the shortest hover time, so that a pointer
      // brought in by a single jump soon gives a hover notice and a later exit gives a leave
      // notice.
      W::TRACKMOUSEEVENT t;
      t.dwFlags = W::TME_HOVER | W::TME_LEAVE;
      t.hwndTrack = h;
      t.dwHoverTime = 1;
      W::TrackMouseEvent(&t);
      Record(h, m, w);
      return 0;
    }
    case W::WM_LBUTTONDOWN:
    case W::WM_LBUTTONUP:
    case W::WM_MOUSEHOVER:
    case W::WM_MOUSELEAVE:
    case W::WM_SYSCOMMAND:
      // A system command is recorded and goes no further. Since the default procedure does not get
      // SC_CLOSE, the window outlives a close request, which CloseRequestGivesSysCommandClose
      // checks.
      Record(h, m, w);
      if (m == W::WM_SYSCOMMAND) return 0;
      return 0;
    default:
      return W::DefaultWindowProcedure(h, m, w, l);
  }
}

// Makes a top-level window at screen rectangle `at`, filled with `colour`. It belongs to the
// calling thread, which must pump messages for it to paint.
HWND ColourWindow(G::COLORREF colour, G::RECT at, uint32_t style = W::WS_POPUP | W::WS_VISIBLE,
                  const char16_t* title = u"Colour") {
  // A function-local static registers the class once per process, and its initialisation is
  // thread-safe, so the two threads of PresenterThreads can both arrive here first.
  static bool registered = [] {
    W::WNDCLASSEXW wc;
    wc.lpfnWndProc = ColourProcedure;
    wc.lpszClassName = u"PresenterColour";
    return W::RegisterClass(wc) != 0;
  }();
  (void)registered;
  // The window is created hidden whatever the style says and shown only after its colour is
  // stored; otherwise it could paint before the user data is set.
  HWND h = W::CreateWindow(0, u"PresenterColour", title, style & ~W::WS_VISIBLE, at.left, at.top, at.Width(),
                           at.Height(), HWND{}, 0, W::HINSTANCE{}, nullptr);
  W::SetWindowValue(h, W::GWLP_USERDATA, static_cast<intptr_t>(colour));
  if (style & W::WS_VISIBLE) W::ShowWindow(h, W::SW_SHOW);
  return h;
}

// Records the dialog's commands.
intptr_t DialogProcedure(HWND d, uint32_t m, W::WPARAM w, W::LPARAM) {
  // A nonzero answer to WM_INITDIALOG leaves the initial focus to the dialog manager.
  if (m == W::WM_INITDIALOG) return 1;
  if (m == W::WM_COMMAND) {
    // The command is only recorded and the dialog stays open, so one test can press Return and
    // then Escape on the same dialog. In wParam the low word is the control's id and the high word
    // the notification code.
    Record(d, m, w);
    return 1;
  }
  return 0;
}

HWND TestDialog() {
  W::InitCommonControls();
  W::DialogTemplate t;
  t.style = W::WS_POPUP | W::WS_CAPTION | W::WS_SYSMENU | W::WS_VISIBLE | 0x40 /* DS_SETFONT */;
  // Template positions and sizes are in dialog units, not pixels. Tests therefore ask
  // GetWindowRect where a control ended up instead of working from these numbers.
  t.x = 20;
  t.y = 20;
  t.cx = 200;
  t.cy = 90;
  t.title = u"Test dialog — Диалог";
  t.fontFace = u"MS Shell Dlg";
  // Adds one child control, always visible. The order of the calls is the tab order: from Option
  // (11), Tab goes to OK, on which KeysNavigateTheDialog depends.
  auto item = [&](std::u16string cls, std::u16string text, int id, uint32_t style, int x, int y, int cx, int cy) {
    t.items.push_back({cls, text, id, style | W::WS_VISIBLE, 0, static_cast<int16_t>(x), static_cast<int16_t>(y),
                       static_cast<int16_t>(cx), static_cast<int16_t>(cy)});
  };
  item(W::kStaticClass, u"Install the game now?", 10, W::SS_LEFT, 7, 7, 186, 10);
  item(W::kButtonClass, u"Option", 11, W::BS_AUTOCHECKBOX | W::WS_TABSTOP, 7, 24, 80, 12);
  item(W::kButtonClass, u"OK", W::IDOK, W::BS_DEFPUSHBUTTON | W::WS_TABSTOP, 90, 70, 50, 14);
  item(W::kButtonClass, u"Cancel", W::IDCANCEL, W::BS_PUSHBUTTON | W::WS_TABSTOP, 144, 70, 50, 14);
  return W::CreateModelessDialog(t, HWND{}, DialogProcedure, 0);
}

// ---- The server ----------------------------------------------------------------------

class PresenterTest : public ::testing::Test {
 protected:
  // Without the tools server_ stays null and SetUp skips each test. The derived PresenterThreads
  // suite inherits this pair of functions, so it starts and stops a server of its own through the
  // same static pointer.
  static void SetUpTestSuite() {
    if (!TestSupport::HasTool("Xvfb") || !TestSupport::HasTool("xdotool")) return;
    server_ = new TestSupport::X11::Xvfb(800, 600);
    W::UseFontTextMeasurer();
  }
  static void TearDownTestSuite() {
    delete server_;
    // Cleared so that a later suite whose set-up returns early does not find a deleted server.
    server_ = nullptr;
  }

  void SetUp() override {
    if (!server_ || !server_->Running()) GTEST_SKIP() << "Xvfb or xdotool missing";
    ClearEvents();
    // The presenter connects first, then the test opens a second connection of its own. What the
    // tests read through x_ is therefore the server's state and not the presenter's idea of it.
    ASSERT_TRUE(StartPresenter(server_->Display()));
    x_ = XOpenDisplay(server_->Display().c_str());
    ASSERT_NE(x_, nullptr);
  }

  // Runs after a skipped or failed SetUp too, hence the check on x_. The windows go while the
  // presenter still runs, and the pump clears what their destruction left in the queue before the
  // presenter stops.
  void TearDown() override {
    std::vector<HWND> mine;
    // The handles are gathered first and destroyed afterwards, so the list of windows does not
    // change while it is being walked. Only this thread's windows are found; other threads must
    // destroy their own.
    W::EnumerateThreadWindows(W::GetCurrentThreadId(), [&](HWND h) {
      mine.push_back(h);
      return true;
    });
    for (HWND h : mine) W::DestroyWindow(h);
    Pump();
    StopPresenter();
    if (x_) XCloseDisplay(x_);
    // Key and button state outlives the windows, so it is reset to keep a button held in one test
    // from counting in the next.
    W::ResetInputState();
  }

  // Dispatches the thread's messages, dialog keys through the dialog.
  void Pump() {
    W::MSG m;
    while (W::PeekMessage(&m, HWND{}, 0, 0, W::PM_REMOVE)) {
      // A message the dialog has handled, such as Tab or Return, must not be dispatched a second
      // time. Others are translated first, since that is where key presses become characters.
      if (dialog_ && W::HandleDialogMessage(dialog_, &m)) continue;
      W::TranslateMessage(m);
      W::DispatchMessage(m);
    }
  }

  // Pumps and lets the presenter catch up until the condition holds.
  bool WaitFor(const std::function<bool()>& condition) {
    // Each round pumps so that paints are done, syncs so that the presenter catches up, and pumps
    // again so that input it delivered is handled before the condition is tested. A failed sync
    // ends the wait at once. The deadline is looked at only between rounds, and 30 seconds is a
    // limit for slow machines, not a usual wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      Pump();
      if (!SyncPresenter()) return false;
      Pump();
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Two rounds, because the first sync can bring messages whose handling changes the windows
  // again; the second sync carries those changes over. A failing assertion here leaves only this
  // helper, and the test body goes on.
  void Settle() {
    Pump();
    ASSERT_TRUE(SyncPresenter());
    Pump();
    ASSERT_TRUE(SyncPresenter());
  }

  // Takes the arguments by value to put the program name in front. Callers expect 0 for success.
  int Xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    return server_->Run(args);
  }

  // Gives `sym` a key code that has no symbols; 0 when none is free.
  int MapSpareKeyCode(KeySym sym) {
    int low = 0, high = 0, per = 0;
    XDisplayKeycodes(x_, &low, &high);
    // The map is one flat array with `per` symbols for each key code. With low 8 and per 7, the
    // symbols of code 10 are at indexes 14 to 20.
    KeySym* map = XGetKeyboardMapping(x_, static_cast<KeyCode>(low), high - low + 1, &per);
    if (!map) return 0;
    int found = 0;
    // Searches from the highest code down and takes the first whose symbols are all NoSymbol, so
    // no key already in use is changed.
    for (int code = high; code >= low && !found; --code) {
      bool empty = true;
      for (int i = 0; i < per; ++i) empty = empty && map[(code - low) * per + i] == NoSymbol;
      if (empty) found = code;
    }
    XFree(map);
    if (found) {
      XChangeKeyboardMapping(x_, found, 1, &sym, 1);
      // Waits until the server has handled the change, so that an xdotool started next finds the
      // new mapping.
      XSync(x_, False);
    }
    return found;
  }

  // Gives back a code got from MapSpareKeyCode. The server is shared by the suite, so a mapping
  // left behind would be seen by later tests.
  void UnmapKeyCode(int code) {
    KeySym none = NoSymbol;
    XChangeKeyboardMapping(x_, code, 1, &none, 1);
    XSync(x_, False);
  }

  // With --sync the command returns only once the pointer has moved, so a click sent next lands at
  // the new place.
  int MoveTo(int32_t x, int32_t y) { return Xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y)}); }

  // The X server's pixels of the window showing `h`, against its capture.
  int PixelsDifferingFromCapture(HWND h) {
    G::Image shot;
    // -1 means there was nothing to compare and 0 that all pixels agree, so callers must test for
    // 0 and not for "not positive".
    if (!W::CaptureWindow(h, &shot)) return -1;
    // XGetImage on a window needs it to be viewable, so callers settle or wait for Mapped first.
    XImage* image = XGetImage(x_, XWindowOf(h), 0, 0, shot.width, shot.height, AllPlanes, ZPixmap);
    if (!image) return -1;
    int differ = 0;
    for (int32_t y = 0; y < shot.height; ++y) {
      for (int32_t x = 0; x < shot.width; ++x) {
        // Only the low 24 bits, red, green and blue, are compared; the top byte is alpha in one
        // image and has no set meaning in the other. Capture rows follow each other without
        // padding, so pixel (x, y) is at y * width + x.
        if ((XGetPixel(image, x, y) & 0xFFFFFF) != (shot.pixels[y * shot.width + x] & 0xFFFFFF)) ++differ;
      }
    }
    XDestroyImage(image);
    return differ;
  }

  bool Mapped(HWND h) {
    // XWindowOf gives 0 when the window has no X window, and that is tested before the server is
    // asked about it. IsViewable also requires the ancestors to be mapped.
    XWindowAttributes a;
    return XWindowOf(h) && XGetWindowAttributes(x_, XWindowOf(h), &a) && a.map_state == IsViewable;
  }

  // One server for all tests of a suite, since starting one for each test would be slow; the
  // presenter and x_ are new for each test.
  static TestSupport::X11::Xvfb* server_;
  Display* x_ = nullptr;
  HWND dialog_;
};

TestSupport::X11::Xvfb* PresenterTest::server_ = nullptr;

TEST_F(PresenterTest, DialogAppearsWithItsPixelsTitleAndPlace) {
  dialog_ = TestDialog();
  ASSERT_TRUE(dialog_);
  G::Pixel iconPixels[16 * 16];
  // Opaque ARGB with unequal channels: alpha FF, red 20, green A0, blue 40.
  std::fill(std::begin(iconPixels), std::end(iconPixels), 0xFF20A040);
  G::HICON icon = G::CreateIconFromPixels(16, 16, iconPixels);
  W::SendMessage(dialog_, W::WM_SETICON, W::ICON_BIG, G::ToParam(icon));
  Settle();
  ASSERT_TRUE(Mapped(dialog_));
  EXPECT_EQ(PixelsDifferingFromCapture(dialog_), 0);

  XWindowAttributes a;
  ASSERT_TRUE(XGetWindowAttributes(x_, XWindowOf(dialog_), &a));
  G::RECT r;
  W::GetWindowRect(dialog_, &r);
  // X gives the position relative to the parent. The bare server has no window manager to put a
  // frame around the window, so the parent is the root and the numbers are screen coordinates.
  EXPECT_EQ(a.x, r.left);
  EXPECT_EQ(a.y, r.top);
  EXPECT_EQ(a.width, r.Width());
  EXPECT_EQ(a.height, r.Height());

  // The title in UTF-8, and the icon as ARGB longs.
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  // The length 1024 counts units of 32 bits, which is ample both for the title and for the 258
  // values of the icon below.
  ASSERT_EQ(XGetWindowProperty(x_, XWindowOf(dialog_), XInternAtom(x_, "_NET_WM_NAME", False), 0, 1024, False,
                               XInternAtom(x_, "UTF8_STRING", False), &type, &format, &count, &after, &data),
            Success);
  ASSERT_NE(data, nullptr);
  // The property has 8-bit items, so `count` is the length in bytes and not in characters.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), count), "Test dialog — Диалог");
  XFree(data);
  ASSERT_EQ(XGetWindowProperty(x_, XWindowOf(dialog_), XInternAtom(x_, "_NET_WM_ICON", False), 0, 1024, False,
                               XA_CARDINAL, &type, &format, &count, &after, &data),
            Success);
  // Width and height come first, then one value per pixel: 2 + 256 = 258. An exact count also
  // shows that no second icon size follows.
  ASSERT_EQ(count, 2u + 16 * 16);
  const auto* longs = reinterpret_cast<unsigned long*>(data);
  EXPECT_EQ(longs[0], 16u);
  EXPECT_EQ(longs[2] & 0xFFFFFFFFu, 0xFF20A040u);  // format 32 comes back as longs, sign-extended
  XFree(data);
  G::DestroyIcon(icon);

  // Moving the window moves the X window.
  W::SetWindowPosition(dialog_, HWND{}, 140, 90, 0, 0, W::SWP_NOSIZE | W::SWP_NOZORDER);
  // The presenter applies the move on its own time, so the new position is waited for instead of
  // read once.
  ASSERT_TRUE(WaitFor([&] {
    XWindowAttributes b;
    return XGetWindowAttributes(x_, XWindowOf(dialog_), &b) && b.x == 140 && b.y == 90;
  }));
}

TEST_F(PresenterTest, AsymmetricColourReachesTheServerAsOrange) {
  HWND h = ColourWindow(0x0000C0FF, {30, 30, 90, 70});
  Settle();
  XImage* image = XGetImage(x_, XWindowOf(h), 10, 10, 1, 1, AllPlanes, ZPixmap);
  ASSERT_NE(image, nullptr);
  // The three channels all differ, so any mix-up shows: with red and blue swapped this would read
  // 0x00C0FF.
  EXPECT_EQ(XGetPixel(image, 0, 0) & 0xFFFFFF, 0xFFC000u);  // red FF, green C0, blue 00
  XDestroyImage(image);
}

TEST_F(PresenterTest, XdotoolClickPressesAButton) {
  dialog_ = TestDialog();
  Settle();
  const HWND ok = W::GetDialogItem(dialog_, W::IDOK);
  // Layer and server share screen coordinates, so the centre of the button's window rectangle can
  // be given to xdotool as it is.
  const G::POINT centre = [&] {
    G::RECT r;
    W::GetWindowRect(ok, &r);
    return G::POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
  }();
  auto clicked = [&] {
    // Low word IDOK with high word 0 is the button's click notification; other notifications of
    // the same button do not count.
    return Seen(dialog_, W::WM_COMMAND, [](W::WPARAM w) { return (w & 0xFFFF) == W::IDOK && (w >> 16) == 0; });
  };
  // Pressed on the button, released outside the dialog: no click, and the
  // release still arrives while the button holds the pointer.
  ASSERT_EQ(MoveTo(centre.x, centre.y), 0);
  ASSERT_EQ(Xdotool({"mousedown", "1"}), 0);
  ASSERT_EQ(MoveTo(700, 550), 0);
  ASSERT_EQ(Xdotool({"mouseup", "1"}), 0);
  // The key state is negative while the button is down. Waiting for the release to arrive matters,
  // because the check for no click would otherwise pass simply by being early.
  ASSERT_TRUE(WaitFor([&] { return W::GetAsyncKeyState(W::VK_LBUTTON) >= 0; }));
  Settle();
  EXPECT_FALSE(clicked());
  ASSERT_EQ(MoveTo(centre.x, centre.y), 0);
  ASSERT_EQ(Xdotool({"click", "1"}), 0);
  EXPECT_TRUE(WaitFor(clicked));
}

TEST_F(PresenterTest, KeysNavigateTheDialog) {
  dialog_ = TestDialog();
  Settle();
  G::RECT r;
  W::GetWindowRect(dialog_, &r);
  ASSERT_EQ(MoveTo(r.left + 10, r.top + 40), 0);  // the keyboard follows the pointer on a bare server
  const HWND option = W::GetDialogItem(dialog_, 11), ok = W::GetDialogItem(dialog_, W::IDOK);
  W::SetFocus(option);
  ASSERT_EQ(Xdotool({"key", "Tab"}), 0);
  // Option comes directly before OK in the template, so a single Tab is enough.
  EXPECT_TRUE(WaitFor([&] { return W::GetFocus() == ok; }));
  ASSERT_EQ(Xdotool({"key", "Return"}), 0);
  EXPECT_TRUE(WaitFor([&] { return Seen(dialog_, W::WM_COMMAND, [](W::WPARAM w) { return w == W::IDOK; }); }));
  ASSERT_EQ(Xdotool({"key", "Escape"}), 0);
  // Escape gives IDCANCEL without the Cancel button having the focus. The dialog is still there to
  // receive it because DialogProcedure does not close it on IDOK.
  EXPECT_TRUE(WaitFor([&] { return Seen(dialog_, W::WM_COMMAND, [](W::WPARAM w) { return w == W::IDCANCEL; }); }));
}

// A push button subclassed as the skinned buttons do it: it asks for hover
// and leave notices when the mouse moves over it.
W::WNDPROC g_buttonProcedure = nullptr;

// Notes the hover and leave notices, then passes every message on to the button's own procedure,
// so it still draws and clicks as before.
W::LRESULT TrackingButton(HWND h, uint32_t m, W::WPARAM w, W::LPARAM l) {
  if (m == W::WM_MOUSEMOVE) {
    W::TRACKMOUSEEVENT t;
    t.dwFlags = W::TME_HOVER | W::TME_LEAVE;
    t.hwndTrack = h;
    t.dwHoverTime = 1;
    W::TrackMouseEvent(&t);
  }
  if (m == W::WM_MOUSEHOVER || m == W::WM_MOUSELEAVE) Record(h, m, w);
  return W::CallWindowProcedure(g_buttonProcedure, h, m, w, l);
}

TEST_F(PresenterTest, HoverAndLeaveReachAButton) {
  dialog_ = TestDialog();
  const HWND ok = W::GetDialogItem(dialog_, W::IDOK);
  // SetWindowValue returns the value it replaces, here the button's original procedure, which
  // TrackingButton needs for every message it gets.
  g_buttonProcedure =
      reinterpret_cast<W::WNDPROC>(W::SetWindowValue(ok, W::GWLP_WNDPROC, reinterpret_cast<intptr_t>(&TrackingButton)));
  Settle();
  G::RECT r;
  W::GetWindowRect(ok, &r);
  ASSERT_EQ(MoveTo((r.left + r.right) / 2, (r.top + r.bottom) / 2), 0);
  EXPECT_TRUE(WaitFor([&] { return Seen(ok, W::WM_MOUSEHOVER); }));
  ASSERT_EQ(MoveTo(700, 550), 0);  // onto the bare root window
  EXPECT_TRUE(WaitFor([&] { return Seen(ok, W::WM_MOUSELEAVE); }));
  // Put back before TearDown, so the button is destroyed under its own procedure.
  W::SetWindowValue(ok, W::GWLP_WNDPROC, reinterpret_cast<intptr_t>(g_buttonProcedure));
}

TEST_F(PresenterTest, ShapedWindowIgnoresClicksInItsCutCorners) {
  // A window beneath, and above it one cut to the buttons' octagon.
  HWND beneath = ColourWindow(0x0000FF, {200, 200, 260, 240});
  // Same rectangle as the window beneath and created later, so it lies on top and covers it fully
  // until the region is set.
  HWND shaped = ColourWindow(0xFF0000, {200, 200, 260, 240});
  // Points are relative to the window, which is 60 by 40. Each corner loses a triangle of about 5
  // pixels, so (0, 0) is outside the shape and (30, 20) well inside.
  const G::POINT octagon[8] = {{0, 5}, {5, 0}, {55, 0}, {60, 5}, {60, 34}, {55, 39}, {5, 39}, {0, 34}};
  W::SetWindowRegion(shaped, G::CreatePolygonRgn(octagon, 8, G::WINDING), true);
  Settle();
  // The server's shape is the region's rectangles.
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(x_, XWindowOf(shaped), ShapeBounding, &count, &ordering);
  ASSERT_NE(rects, nullptr);
  const auto want = G::GetRegionRects(W::GetWindowRegion(shaped));
  // The counts are checked as an assertion because the loop below indexes both lists with the same
  // i.
  ASSERT_EQ(static_cast<size_t>(count), want.size());
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(rects[i].x, want[i].left);
    EXPECT_EQ(rects[i].width, want[i].Width());
  }
  XFree(rects);
  // The cut corner shows the window beneath and the click goes to it.
  XImage* corner = XGetImage(x_, DefaultRootWindow(x_), 200, 200, 1, 1, AllPlanes, ZPixmap);
  // Screen point (200, 200) is the shaped window's own (0, 0), in the cut corner. It is read from
  // the root window, which shows what is really visible there.
  EXPECT_EQ(XGetPixel(corner, 0, 0) & 0xFFFFFF, 0xFF0000u);  // COLORREF 0x0000FF: red
  XDestroyImage(corner);
  // Inside the shape the click is the shaped window's (which stays on top);
  // in a cut corner it goes to the window beneath.
  ASSERT_EQ(MoveTo(230, 220), 0);
  ASSERT_EQ(Xdotool({"click", "1"}), 0);
  ASSERT_TRUE(WaitFor([&] { return Seen(shaped, W::WM_LBUTTONUP); }));
  EXPECT_FALSE(Seen(beneath, W::WM_LBUTTONDOWN));
  ASSERT_EQ(MoveTo(200, 200), 0);
  ASSERT_EQ(Xdotool({"click", "1"}), 0);
  EXPECT_TRUE(WaitFor([&] { return Seen(beneath, W::WM_LBUTTONUP); }));
  // The layer's own hit test must give the same answer as the server's.
  EXPECT_EQ(W::WindowFromPoint({200, 200}), beneath);
}

TEST_F(PresenterTest, ExposedWindowRepaints) {
  HWND h = ColourWindow(0x3060C0, {300, 100, 400, 180});
  Settle();
  // Another client's window covers ours, in white, and goes away again.
  XSetWindowAttributes a{};
  // The cover spans 290 to 490 by 90 to 210, all of our window with a margin, and white differs
  // from its colour, so stale pixels would be noticed.
  a.background_pixel = WhitePixel(x_, DefaultScreen(x_));
  a.override_redirect = True;
  ::Window cover = XCreateWindow(x_, DefaultRootWindow(x_), 290, 90, 200, 120, 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWBackPixel | CWOverrideRedirect, &a);
  XMapRaised(x_, cover);
  XSync(x_, False);
  // Taking the cover away uncovers our window, and the server asks its owner to draw it again. The
  // test makes no paint request of its own, so the repair must come from the presenter.
  XDestroyWindow(x_, cover);
  XSync(x_, False);
  ASSERT_TRUE(WaitFor([&] { return PixelsDifferingFromCapture(h) == 0; }));
}

TEST_F(PresenterTest, CloseRequestGivesSysCommandClose) {
  HWND h = ColourWindow(0x808080, {50, 300, 150, 360});
  Settle();
  // Builds the message a window manager sends when the user closes a window, as the bare server
  // has none to do it.
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = XWindowOf(h);
  e.xclient.message_type = XInternAtom(x_, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(x_, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window,
  // which is the presenter.
  XSendEvent(x_, XWindowOf(h), False, NoEventMask, &e);
  XSync(x_, False);
  EXPECT_TRUE(
      WaitFor([&] { return Seen(h, W::WM_SYSCOMMAND, [](W::WPARAM w) { return (w & 0xFFF0) == W::SC_CLOSE; }); }));
  EXPECT_TRUE(W::IsWindow(h));  // the procedure decides; it did not close
}

TEST_F(PresenterTest, MinimiseHideAndDestroyFollowTheLayer) {
  HWND h = ColourWindow(0x00C0C0, {400, 300, 480, 350}, W::WS_POPUP | W::WS_VISIBLE | W::WS_MINIMIZEBOX);
  Settle();
  ASSERT_TRUE(Mapped(h));
  // The X id is kept now because XWindowOf gives 0 once the window is destroyed, and the last
  // check needs the old id.
  const unsigned long x = XWindowOf(h);
  W::ShowWindow(h, W::SW_MINIMIZE);
  EXPECT_TRUE(WaitFor([&] { return !Mapped(h); }));
  W::ShowWindow(h, W::SW_RESTORE);
  EXPECT_TRUE(WaitFor([&] { return Mapped(h); }));
  W::ShowWindow(h, W::SW_HIDE);
  EXPECT_TRUE(WaitFor([&] { return !Mapped(h); }));
  W::DestroyWindow(h);
  EXPECT_TRUE(WaitFor([&] { return XWindowOf(h) == 0; }));
  XWindowAttributes a;
  // A return of 0 means the request failed, as the server no longer knows the id.
  EXPECT_EQ(XGetWindowAttributes(x_, x, &a), 0);  // gone from the server
}

// Windows of two threads, each painting and pumping its own, shown at once.
class PresenterThreads : public PresenterTest {};

TEST_F(PresenterThreads, WindowsOfTwoThreadsShownAtOnce) {
  // `ready` goes up only after made[i] is written, and the main thread reads `made` only once it
  // is 2, so the handles need no lock.
  std::atomic<int> ready{0};
  std::atomic<bool> done{false};
  HWND made[2];
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      // Side by side, at x 60 to 160 and 260 to 360, so neither hides part of the other when
      // pixels are compared.
      made[i] = ColourWindow(i ? 0x204080 : 0x408020, {60 + 200 * i, 420, 160 + 200 * i, 500});
      ++ready;
      while (!done) {
        W::MSG m;
        while (W::PeekMessage(&m, HWND{}, 0, 0, W::PM_REMOVE)) W::DispatchMessage(m);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      // Destroyed on the thread that made it; the fixture's TearDown looks only at the main
      // thread's windows.
      W::DestroyWindow(made[i]);
    });
  }
  while (ready < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // EXPECT and not ASSERT: returning before the joins below would destroy running std::thread
  // objects and end the process.
  EXPECT_TRUE(WaitFor([&] { return Mapped(made[0]) && Mapped(made[1]); }));
  EXPECT_TRUE(
      WaitFor([&] { return PixelsDifferingFromCapture(made[0]) == 0 && PixelsDifferingFromCapture(made[1]) == 0; }));
  done = true;
  for (auto& t : threads) t.join();
}

TEST_F(PresenterTest, TypedTextReachesAnEdit) {
  W::DialogTemplate t;
  t.style = W::WS_POPUP | W::WS_CAPTION | W::WS_VISIBLE | 0x40 /* DS_SETFONT */;
  t.x = 30;
  t.y = 30;
  t.cx = 150;
  t.cy = 40;
  t.title = u"Typing";
  t.fontFace = u"MS Shell Dlg";
  t.items.push_back(
      {W::kEditClass, u"", 5, W::WS_VISIBLE | W::WS_BORDER | W::WS_TABSTOP | W::ES_AUTOHSCROLL, 0, 7, 7, 130, 12});
  dialog_ = W::CreateModelessDialog(t, HWND{}, DialogProcedure, 0);
  ASSERT_TRUE(dialog_);
  const HWND edit = W::GetDialogItem(dialog_, 5);
  W::SetFocus(edit);
  Settle();
  G::RECT r;
  W::GetWindowRect(edit, &r);
  // The pointer is put over the edit because the keyboard follows the pointer here.
  ASSERT_EQ(MoveTo(r.left + 5, r.top + 5), 0);
  // Letters, digits and shift go as keys (the layer makes their
  // characters); a letter without a key of ours goes as a character.
  // xdotool would map a spare key code for "é" only for the moment of the
  // key and take it back at once, and the presenter may look the key up
  // after that; the test's own key code holds it for the whole test.
  const int spare = MapSpareKeyCode(XK_eacute);
  ASSERT_NE(spare, 0);
  // The last two bytes are "é" in UTF-8. The edit should then hold five UTF-16 units, the last of
  // them 00E9.
  ASSERT_EQ(Xdotool({"type", "--delay", "5", "Ab1 \xc3\xa9"}), 0);
  const bool typed = WaitFor([&] { return W::GetWindowText(edit) == u"Ab1 \u00e9"; });
  std::string got;
  // Lists the text as decimal code units for the failure message; the right text reads 65 98 49 32
  // 233.
  for (char16_t c : W::GetWindowText(edit)) got += std::to_string(static_cast<int>(c)) + " ";
  EXPECT_TRUE(typed) << got;
  Settle();
  EXPECT_EQ(PixelsDifferingFromCapture(dialog_), 0);  // and the server shows it
  UnmapKeyCode(spare);
}

TEST_F(PresenterTest, DisplayFocusMakesTheForegroundWindow) {
  HWND first = ColourWindow(0x101010, {20, 20, 80, 60});
  HWND second = ColourWindow(0x202020, {120, 20, 180, 60});
  Settle();
  // X accepts the focus only for a viewable window, which is why the test settles first.
  XSetInputFocus(x_, XWindowOf(first), RevertToParent, CurrentTime);
  XSync(x_, False);
  EXPECT_TRUE(WaitFor([&] { return W::GetForegroundWindow() == first; }));
  XSetInputFocus(x_, XWindowOf(second), RevertToParent, CurrentTime);
  XSync(x_, False);
  EXPECT_TRUE(WaitFor([&] { return W::GetForegroundWindow() == second; }));
  // The focus going to another client's window: another program is in front.
  XSetWindowAttributes a{};
  a.override_redirect = True;
  ::Window other = XCreateWindow(x_, DefaultRootWindow(x_), 500, 400, 50, 50, 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWOverrideRedirect, &a);
  // Mapped and synced before it gets the focus, for the same reason; override-redirect lets it map
  // without a window manager.
  XMapWindow(x_, other);
  XSync(x_, False);
  XSetInputFocus(x_, other, RevertToParent, CurrentTime);
  XSync(x_, False);
  // No window of ours has the focus now, so the foreground window is the null handle.
  EXPECT_TRUE(WaitFor([&] { return !W::GetForegroundWindow(); }));
  XDestroyWindow(x_, other);
  XSync(x_, False);
}

TEST_F(PresenterTest, ProgramStartUsesDisplayOnlyWhenSet) {
  // SetUp has started the presenter already, and this test needs to begin with it stopped. The one
  // started at the end is stopped by TearDown.
  StopPresenter();
  // Copied into a string because the pointer from getenv need not survive the changes to the
  // environment below.
  const std::string saved = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  ::unsetenv("DISPLAY");
  EXPECT_FALSE(StartPresenterIfDisplaySet());
  ::setenv("DISPLAY", "", 1);
  EXPECT_FALSE(StartPresenterIfDisplaySet());
  EXPECT_FALSE(PresenterRunning());
  ::setenv("DISPLAY", server_->Display().c_str(), 1);
  EXPECT_TRUE(StartPresenterIfDisplaySet());
  EXPECT_TRUE(PresenterRunning());
  if (saved.empty()) {
    ::unsetenv("DISPLAY");
  } else {
    ::setenv("DISPLAY", saved.c_str(), 1);
  }
}

// The server going away ends nothing but the showing.
TEST(PresenterLost, ServerGoingAwayLeavesTheProgramRunning) {
  if (!TestSupport::HasTool("Xvfb")) GTEST_SKIP() << "Xvfb missing";
  // The test has a server of its own instead of the fixture's, since it deletes it half-way.
  auto* server = new TestSupport::X11::Xvfb(320, 240);
  ASSERT_TRUE(server->Running());
  ASSERT_TRUE(StartPresenter(server->Display()));
  HWND h = ColourWindow(0x224466, {10, 10, 60, 60});
  W::MSG m;
  while (W::PeekMessage(&m, HWND{}, 0, 0, W::PM_REMOVE)) W::DispatchMessage(m);
  ASSERT_TRUE(SyncPresenter());
  // The server goes while the presenter is connected and a window is showing.
  delete server;
  // Forces another paint, so that there is something new to show with no server to show it.
  W::InvalidateRect(h, nullptr, true);
  while (W::PeekMessage(&m, HWND{}, 0, 0, W::PM_REMOVE)) W::DispatchMessage(m);
  // The result is not checked: what counts is that the call comes back and that the window can
  // still be destroyed and the presenter stopped.
  SyncPresenter(2000);
  W::DestroyWindow(h);
  StopPresenter();
  EXPECT_FALSE(PresenterRunning());
}

// Without the presenter nothing connects to X: a listening socket of our
// own for a display sees no connection while windows come and go.
TEST(PresenterOff, NothingConnectsToXWithoutIt) {
  ASSERT_FALSE(PresenterRunning());
  // Numbers 700 to 899, chosen by process id so that parallel runs seldom meet: process 1234 gives
  // 1234 % 200 = 34, so display 734.
  const int display = 700 + static_cast<int>(::getpid() % 200);
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(display);
  auto listen = [&](bool abstract) {
    // Non-blocking, so that the accept at the end returns at once when no connection is waiting.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    socklen_t length;
    if (abstract) {
      a.sun_path[0] = 0;
      std::memcpy(a.sun_path + 1, path.c_str(), path.size());
      // An abstract name starts with a zero byte and is as long as the given length says. Passing
      // the whole structure would make the trailing zeros part of the name, and a client would not
      // find it.
      length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
    } else {
      ::unlink(path.c_str());
      std::memcpy(a.sun_path, path.c_str(), path.size());
      length = sizeof a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), length) != 0 || ::listen(fd, 4) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  // X clients on Linux may try the abstract name or the file, so both are watched; one of them is
  // enough for the test to run.
  const int fds[2] = {listen(true), listen(false)};
  if (fds[0] < 0 && fds[1] < 0) GTEST_SKIP() << "no socket for a display of our own";
  const char* old = std::getenv("DISPLAY");
  const std::string saved = old ? old : "";
  ::setenv("DISPLAY", (":" + std::to_string(display)).c_str(), 1);
  HWND h = ColourWindow(0x123456, {10, 10, 60, 60}, W::WS_POPUP | W::WS_VISIBLE);
  W::MSG m;
  while (W::PeekMessage(&m, HWND{}, 0, 0, W::PM_REMOVE)) W::DispatchMessage(m);
  G::Image shot;
  // Painting and capturing work without any display, so the window really was drawn during the
  // test.
  EXPECT_TRUE(W::CaptureWindow(h, &shot));
  W::DestroyWindow(h);
  for (int fd : fds) {
    if (fd < 0) continue;
    // A connection made earlier would still be waiting in the listen queue, so one look at the end
    // covers the whole test.
    EXPECT_LT(::accept(fd, nullptr, nullptr), 0);  // nobody knocked
    ::close(fd);
  }
  ::unlink(path.c_str());
  // `old` is used only to tell an unset variable from an empty one; the text comes from the copy,
  // as the setenv above may have made the pointer stale.
  if (old) {
    ::setenv("DISPLAY", saved.c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
}

}  // namespace
}  // namespace Platform::Presenter
