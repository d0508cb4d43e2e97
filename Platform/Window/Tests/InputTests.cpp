// Injected input: hit codes, routing, capture, double-clicks, key states,
// hovering and leaving, the move and size loop, caption buttons, the system
// menu and window scroll bars.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "Platform/Window/Menu.h"
#include "Platform/Window/Painting.h"
#include "WindowTestSupport.h"

namespace Platform::Window {
namespace {

using namespace Testing;

// Injects mouse, keyboard and activation events and compares what windows receive with the
// messages, positions and states expected. A test typically makes its windows, pumps so that their
// start-up messages are gone, names the messages to watch, injects, pumps again and takes the
// records from the shared MessageLog. Where the window's thread sits in a loop of its own, as for
// a drag, a held button or an open menu, AsUser injects from a second thread while this one
// dispatches, and Step lets one event settle before the next. Tests about time advance a
// ManualClock themselves.
class Input : public WindowTest {};
// Suites whose tests run a second thread (a user, a worker).
class InputThreads : public WindowTest {};

// Runs `steps` on a "user" thread that injects input and waits until this
// (UI) thread has taken it all, while this thread runs its message loop.
void AsUser(const std::function<void(uint32_t ui)>& steps) {
  // Taken before the thread starts: inside the lambda GetCurrentThreadId would name the user
  // thread, and the waits would watch the wrong one.
  const uint32_t ui = GetCurrentThreadId();
  std::atomic<bool> done{false};
  std::thread user([&] {
    WaitForThreadIdle(ui, 60000);
    steps(ui);
    // Covers steps that inject without Step, so their last event is handled before the loop below
    // is told to stop.
    WaitForThreadIdle(ui, 60000);
    // The flag goes up before the post. In the other order the UI thread could wake, still read
    // false and block in GetMessage again with nothing left to wake it.
    done = true;
    PostThreadMessage(ui, WM_NULL, 0, 0);
  });
  MSG m;
  while (!done) {
    // GetMessage returns 0 for WM_QUIT and a negative value on failure; either ends the loop
    // early, and the join below still waits for the user thread.
    if (GetMessage(&m, HWND{}, 0, 0) <= 0) break;
    TranslateMessage(m);
    DispatchMessage(m);
  }
  // The thread holds references to `done`, `steps` and `ui`, so it must end before they go out of
  // scope. The join also makes plain variables that the steps wrote readable by the caller.
  user.join();
  // The loop may see `done` before it has taken the WM_NULL, so what is left in the queue is
  // cleared here and does not leak into the caller's next check.
  Pump();
}

// Runs on the user thread. `inject` has returned and the UI thread is idle again when this
// returns, so lambdas may capture locals by reference and the caller may inspect the result at
// once.
void Step(uint32_t ui, const std::function<void()>& inject) {
  inject();
  WaitForThreadIdle(ui, 60000);
}

// One row of the hit test table. `hit` also decides which mouse message the injected move must
// produce, so a new row needs nothing beyond these three fields.
struct HitCase {
  const char* name;
  POINT windowPoint;  // window coordinates of a 300 x 200 WS_OVERLAPPEDWINDOW | WS_VSCROLL window
  LRESULT hit;
};
// Test logs show the case by its name, not as bytes.
void PrintTo(const HitCase& c, std::ostream* os) { *os << c.name; }

class HitCodes : public WindowTest, public ::testing::WithParamInterface<HitCase> {};

// Asks for the hit code in two ways, by sending WM_NCHITTEST directly and by injecting a move, so
// the answer of the window and the routing of real input cannot drift apart.
TEST_P(HitCodes, NameThePartUnderThePoint) {
  const HitCase& c = GetParam();
  HWND h = MakeTopLevel(WS_OVERLAPPEDWINDOW | WS_VSCROLL | WS_VISIBLE, RECT{100, 100, 400, 300});
  // The window's corner is at (100, 100). The close button's (285, 12) becomes (385, 112) on the
  // screen, and the outside point (-5, 100) becomes (95, 200), just left of the window.
  const POINT screen{100 + c.windowPoint.x, 100 + c.windowPoint.y};
  EXPECT_EQ(SendMessage(h, WM_NCHITTEST, 0, PointToLParam(screen)), c.hit);
  // Injected input reports the same code with the non-client messages.
  MessageLog::Instance().Watch({WM_NCMOUSEMOVE, WM_MOUSEMOVE});
  InjectMouseMove(screen);
  Pump();
  auto log = MessageLog::Instance().Take();
  // No window lies under the outside point, so the move must reach nobody, not even as a
  // non-client message.
  if (c.hit == HTNOWHERE) {
    EXPECT_TRUE(log.empty());
  } else if (c.hit == HTCLIENT) {
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].message, WM_MOUSEMOVE);
  } else {
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].message, WM_NCMOUSEMOVE);
    // A non-client mouse message carries the hit code in wParam, where WM_MOUSEMOVE would carry
    // key flags; that is why the client case checks the message alone.
    EXPECT_EQ(static_cast<LRESULT>(log[0].wParam), c.hit);
  }
}

// Frame 4, caption 20 (buttons 18 square, 2 apart from the right), scroll bar 17.
INSTANTIATE_TEST_SUITE_P(
    Frame, HitCodes,
    ::testing::Values(HitCase{"Client", POINT{100, 100}, HTCLIENT}, HitCase{"Caption", POINT{150, 12}, HTCAPTION},
                      HitCase{"Close", POINT{285, 12}, HTCLOSE}, HitCase{"Maximize", POINT{265, 12}, HTMAXBUTTON},
                      HitCase{"Minimize", POINT{248, 12}, HTMINBUTTON}, HitCase{"SystemMenu", POINT{10, 12}, HTSYSMENU},
                      HitCase{"Left", POINT{1, 100}, HTLEFT}, HitCase{"Right", POINT{298, 100}, HTRIGHT},
                      HitCase{"Top", POINT{150, 1}, HTTOP}, HitCase{"Bottom", POINT{150, 198}, HTBOTTOM},
                      HitCase{"TopLeft", POINT{1, 1}, HTTOPLEFT}, HitCase{"TopRightBySide", POINT{298, 10}, HTTOPRIGHT},
                      HitCase{"BottomRight", POINT{298, 198}, HTBOTTOMRIGHT},
                      HitCase{"BottomLeftByBottom", POINT{10, 198}, HTBOTTOMLEFT},
                      HitCase{"VerticalScroll", POINT{290, 100}, HTVSCROLL},
                      HitCase{"Outside", POINT{-5, 100}, HTNOWHERE}),
    [](const ::testing::TestParamInfo<HitCase>& i) { return i.param.name; });

TEST_F(Input, APressActivatesThenReachesTheWindowInClientCoordinates) {
  HWND a = MakeTopLevel(WS_POPUP | WS_VISIBLE, RECT{0, 0, 100, 100});
  HWND b = MakeTopLevel(WS_POPUP | WS_VISIBLE, RECT{200, 0, 300, 100});
  Pump();
  // The window made last is in front, so the click on `a` has to change the activation and not
  // just deliver a press.
  EXPECT_EQ(GetForegroundWindow(), b);
  MessageLog::Instance().Watch({WM_MOUSEACTIVATE, WM_ACTIVATE, WM_LBUTTONDOWN, WM_LBUTTONUP});
  InjectClick(POINT{30, 40});
  Pump();
  auto log = MessageLog::Instance().Take();
  // Window and message are paired so that one comparison checks the order across both windows: `a`
  // is asked first, then `b` loses the activation, `a` gains it, and the press comes after that.
  std::vector<std::pair<HWND, uint32_t>> seen;
  for (auto& r : log) seen.emplace_back(r.window, r.message);
  EXPECT_EQ(seen,
            (std::vector<std::pair<HWND, uint32_t>>{
                {a, WM_MOUSEACTIVATE}, {b, WM_ACTIVATE}, {a, WM_ACTIVATE}, {a, WM_LBUTTONDOWN}, {a, WM_LBUTTONUP}}));
  // Index 3 is the press in the list above and index 2 is the activation of `a`. `a` is a popup at
  // the screen's origin, so the client position equals the injected one.
  EXPECT_EQ(log[3].lParam, MakeLParam(30, 40));
  EXPECT_EQ(log[3].wParam, MK_LBUTTON);
  EXPECT_EQ(LoWord(log[2].wParam), WA_CLICKACTIVE);
  EXPECT_EQ(GetForegroundWindow(), a);
}

TEST_F(Input, DoubleClicksNeedTheClassStyleTheIntervalAndTheSameSpot) {
  ManualClock clock;
  // Time now moves by Advance, so the gap between two clicks is exactly the number given, however
  // slowly the test runs.
  SetClock(&clock);
  // This class is for the window at x 200. Two clicks there on one spot, 100 apart, must still
  // arrive as two plain presses.
  EnsureClass(u"TestNoDouble", RecordingProcedure);
  HWND withDouble = MakeTopLevel(WS_POPUP | WS_VISIBLE, RECT{0, 0, 100, 100});
  HWND without = MakeTopLevel(WS_POPUP | WS_VISIBLE, RECT{200, 0, 300, 100}, u"TestNoDouble");
  Pump();
  auto clicks = [&](POINT first, POINT second, int64_t gap) {
    MessageLog::Instance().Watch({WM_LBUTTONDOWN, WM_LBUTTONDBLCLK});
    InjectClick(first);
    // The first click is taken before the clock moves, so the two clicks are handled at different
    // times and `gap` really separates them.
    Pump();
    clock.Advance(gap);
    InjectClick(second);
    Pump();
    std::vector<uint32_t> out;
    for (auto& r : MessageLog::Instance().Take()) out.push_back(r.message);
    // Puts distance between one pair and the next. Without it the first click of the next call,
    // often on the same spot, could pair with the second click of this one.
    clock.Advance(1000);
    return out;
  };
  // One pixel and 200 apart is still a double click. The next two lines break one condition each:
  // 501 is too late on the same spot, and ten pixels is too far even after 100.
  EXPECT_EQ(clicks(POINT{10, 10}, POINT{11, 10}, 200), (std::vector<uint32_t>{WM_LBUTTONDOWN, WM_LBUTTONDBLCLK}));
  EXPECT_EQ(clicks(POINT{10, 10}, POINT{10, 10}, 501), (std::vector<uint32_t>{WM_LBUTTONDOWN, WM_LBUTTONDOWN}));
  EXPECT_EQ(clicks(POINT{10, 10}, POINT{20, 10}, 100), (std::vector<uint32_t>{WM_LBUTTONDOWN, WM_LBUTTONDOWN}));
  EXPECT_EQ(clicks(POINT{210, 10}, POINT{210, 10}, 100), (std::vector<uint32_t>{WM_LBUTTONDOWN, WM_LBUTTONDOWN}));
  (void)without;
  (void)withDouble;
}

TEST_F(Input, TheCaptureWindowGetsTheMouseEverywhere) {
  HWND h = MakeTopLevel(WS_POPUP | WS_VISIBLE, RECT{100, 100, 200, 200});
  HWND other = MakeTopLevel(WS_POPUP | WS_VISIBLE, RECT{300, 100, 400, 200});
  Pump();
  SetCapture(h);
  MessageLog::Instance().Watch({WM_MOUSEMOVE, WM_CAPTURECHANGED});
  // The point lies over `other`, which spans x 300 to 400, so without the capture `other` would
  // get this move.
  InjectMouseMove(POINT{350, 150});
  Pump();
  ReleaseCapture();
  InjectMouseMove(POINT{351, 150});
  Pump();
  auto log = MessageLog::Instance().Take();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].window, h);
  // Client coordinates may lie outside the window while it has the capture: 350 - 100 = 250 and
  // 150 - 100 = 50, although the window is just 100 wide.
  EXPECT_EQ(log[0].lParam, MakeLParam(250, 50));
  EXPECT_EQ(log[1].window, h);
  EXPECT_EQ(log[1].message, WM_CAPTURECHANGED);
  // After the release the mouse goes by position again, so the second move belongs to the window
  // under it.
  EXPECT_EQ(log[2].window, other);
}

TEST_F(Input, DisabledWindowsGetNoMouseAndDisabledChildrenPassItToTheParent) {
  HWND top = MakeTopLevel(WS_POPUP | WS_VISIBLE, RECT{0, 0, 200, 200});
  HWND child = MakeChild(top, 5, RECT{10, 10, 60, 60});
  Pump();
  EnableWindow(child, false);
  MessageLog::Instance().Watch({WM_LBUTTONDOWN});
  // The point is inside the child, which spans 10 to 60 both ways. As the child is disabled, the
  // press must be logged for `top`.
  InjectClick(POINT{20, 20});
  Pump();
  auto log = MessageLog::Instance().Take();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].window, top);
  EnableWindow(top, false);
  // This point is outside the child and over `top` itself. With `top` disabled no window can take
  // the press, and the injection reports that by returning false.
  EXPECT_FALSE(InjectMouseButton(MouseButton::Left, true, POINT{100, 100}));
  InjectMouseButton(MouseButton::Left, false, POINT{100, 100});
  Pump();
  // The watch set above still holds after a Take, so an empty log here means that no press was
  // delivered.
  EXPECT_TRUE(MessageLog::Instance().Take().empty());
}

TEST_F(Input, KeysGoToTheFocusAndCharactersComeFromTranslation) {
  HWND top = MakeTopLevel(WS_POPUP | WS_VISIBLE, RECT{0, 0, 200, 200});
  HWND child = MakeChild(top, 5, RECT{10, 10, 60, 60});
  SetFocus(child);
  Pump();
  MessageLog::Instance().Watch({WM_KEYDOWN, WM_KEYUP, WM_CHAR, WM_SYSKEYDOWN, WM_SYSCHAR});
  InjectKey(VK_SHIFT, true);
  InjectKeyPress('K');
  InjectKey(VK_SHIFT, false);
  InjectKeyPress('K');
  Pump();
  std::vector<std::pair<uint32_t, WPARAM>> seen;
  for (auto& r : MessageLog::Instance().Take()) {
    // Checked for the key messages too, not just the characters: all of them must go to the focus
    // window and none to its parent.
    EXPECT_EQ(r.window, child);
    // The same key is pressed twice, first with Shift down and then with it up, so translation
    // must give K and then k.
    if (r.message == WM_CHAR) seen.emplace_back(r.message, r.wParam);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, WPARAM>>{{WM_CHAR, u'K'}, {WM_CHAR, u'k'}}));
  // Without a focus the active window gets system keys.
  SetFocus(HWND{});
  // The watch leaves out key releases and characters, so the Q press counts as exactly one record
  // although InjectKeyPress also lets the key go.
  MessageLog::Instance().Watch({WM_KEYDOWN, WM_SYSKEYDOWN});
  InjectKeyPress('Q');
  Pump();
  auto log = MessageLog::Instance().Take();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].window, top);
  EXPECT_EQ(log[0].message, WM_SYSKEYDOWN);
}

TEST_F(Input, KeyStatesFollowTakenMessagesAndTheAsyncStateRemembersPresses) {
  HWND top = MakeTopLevel(WS_POPUP | WS_VISIBLE, RECT{0, 0, 200, 200});
  Pump();
  (void)top;
  EXPECT_EQ(GetAsyncKeyState(VK_RETURN), 0);
  // Nothing is pumped between here and the next Pump, which sets the two states apart: the async
  // state sees the press at once, the other one when its message is taken.
  InjectKey(VK_RETURN, true);
  EXPECT_EQ(GetKeyState(VK_RETURN) & 0x8000, 0);  // not taken yet
  // The high bit means down now and the low bit means pressed since the last read. The result is a
  // signed 16-bit value, so it is cast before comparing with 0x8001.
  EXPECT_EQ(static_cast<uint16_t>(GetAsyncKeyState(VK_RETURN)), 0x8001);
  EXPECT_EQ(static_cast<uint16_t>(GetAsyncKeyState(VK_RETURN)), 0x8000);  // pressed-since is read once
  Pump();
  // The down bit is the sign bit of the result, so a key that is down reads as negative.
  EXPECT_LT(GetKeyState(VK_RETURN), 0);
  InjectKey(VK_RETURN, false);
  Pump();
  EXPECT_EQ(GetKeyState(VK_RETURN) & 0x8000, 0);
  EXPECT_EQ(GetAsyncKeyState(VK_RETURN), 0);
  InjectKeyPress(VK_ESCAPE);  // pressed and released before anyone looked
  // The key is already up, so the high bit is clear, and the low bit alone still tells of the
  // press. Reading it clears it, as the next line shows.
  EXPECT_EQ(GetAsyncKeyState(VK_ESCAPE), 1);
  EXPECT_EQ(GetAsyncKeyState(VK_ESCAPE), 0);
  InjectMouseButton(MouseButton::Left, true, POINT{10, 10});
  EXPECT_LT(GetAsyncKeyState(VK_LBUTTON), 0);
  InjectMouseButton(MouseButton::Left, false, POINT{10, 10});
  Pump();
}

TEST_F(Input, HoverAndLeaveReachATrackingWindow) {
  ManualClock clock;
  SetClock(&clock);
  HWND h = MakeTopLevel(WS_POPUP | WS_VISIBLE, RECT{0, 0, 100, 100});
  HWND other = MakeTopLevel(WS_POPUP | WS_VISIBLE, RECT{200, 0, 300, 100});
  Pump();
  // The mouse must be over `h` before tracking starts; otherwise leaving would be reported at
  // once, as the end of this test shows for `other`.
  InjectMouseMove(POINT{50, 50});
  Pump();
  TRACKMOUSEEVENT t;
  t.dwFlags = TME_HOVER | TME_LEAVE;
  t.hwndTrack = h;
  t.dwHoverTime = 1;
  ASSERT_TRUE(TrackMouseEvent(&t));
  MessageLog::Instance().Watch({WM_MOUSEHOVER, WM_MOUSELEAVE});
  Pump();
  // The clock has not moved since tracking began, so even a hover time of 1 has not passed.
  EXPECT_TRUE(MessageLog::Instance().Snapshot().empty());
  clock.Advance(1);
  Pump();
  // Moving to `other` is what makes `h` report leaving. The hover has been taken already, so the
  // order in the log is fixed.
  InjectMouseMove(POINT{250, 50});
  Pump();
  InjectMouseMove(POINT{50, 50});  // no tracking any more: nothing new
  Pump();
  auto log = MessageLog::Instance().Take();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].message, WM_MOUSEHOVER);
  EXPECT_EQ(log[0].lParam, MakeLParam(50, 50));
  EXPECT_EQ(log[1].message, WM_MOUSELEAVE);
  EXPECT_EQ(log[1].window, h);
  // Leaving the whole program also counts; tracking a window the mouse is
  // not over reports leaving at once.
  ASSERT_TRUE(TrackMouseEvent(&t));
  // The last move put the mouse back over `h`, so this tracking request is a live one and ends
  // when the pointer leaves the program.
  InjectPointerLeave();
  t.hwndTrack = other;
  ASSERT_TRUE(TrackMouseEvent(&t));
  Pump();
  log = MessageLog::Instance().Take();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].window, h);
  EXPECT_EQ(log[1].window, other);
}

// Gives the smallest and the largest size the same height, 120, so dragging can change just the
// width, from 150 up. All messages still go on to RecordingProcedure, which the log depends on.
LRESULT FixedHeight(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_GETMINMAXINFO) {
    auto* mmi = LParamToPtr<MINMAXINFO>(lParam);
    mmi->ptMinTrackSize = POINT{150, 120};
    mmi->ptMaxTrackSize = POINT{100000, 120};
  }
  return RecordingProcedure(window, message, wParam, lParam);
}

TEST_F(InputThreads, TheSizeLoopFollowsTheFrameAndEqualHeightsFixTheHeight) {
  EnsureClass(u"TestFixedHeight", FixedHeight);
  HWND h = MakeTopLevel(WS_OVERLAPPEDWINDOW | WS_VISIBLE, RECT{100, 100, 400, 220}, u"TestFixedHeight");
  Pump();
  MessageLog::Instance().Watch({WM_ENTERSIZEMOVE, WM_EXITSIZEMOVE, WM_SIZING});
  AsUser([](uint32_t ui) {
    // The window ends at y 220, so 218 lies within the bottom frame. The press must hit the frame,
    // or no size loop starts.
    Step(ui, [] { InjectMouseMove(POINT{300, 218}); });  // bottom edge
    Step(ui, [] { InjectMouseButton(MouseButton::Left, true, POINT{300, 218}); });
    Step(ui, [] { InjectMouseMove(POINT{300, 300}); });
    Step(ui, [] { InjectMouseButton(MouseButton::Left, false, POINT{300, 300}); });
    Step(ui, [] { InjectMouseMove(POINT{398, 150}); });  // right edge
    Step(ui, [] { InjectMouseButton(MouseButton::Left, true, POINT{398, 150}); });
    Step(ui, [] { InjectMouseMove(POINT{448, 170}); });
    Step(ui, [] { InjectMouseButton(MouseButton::Left, false, POINT{448, 170}); });
  });
  RECT r;
  GetWindowRect(h, &r);
  // The bottom drag of 82 pixels is undone by the fixed height. The right drag from 398 to 448
  // adds 50, so the right side goes from 400 to 450, and its 20 pixels downwards do not count.
  EXPECT_EQ(r, (RECT{100, 100, 450, 220}));
  auto log = MessageLog::Instance().Take();
  std::vector<uint32_t> seen;
  for (auto& e : log) seen.push_back(e.message);
  // Each drag has one move between press and release, hence one WM_SIZING between entering and
  // leaving the loop.
  EXPECT_EQ(seen, (std::vector<uint32_t>{WM_ENTERSIZEMOVE, WM_SIZING, WM_EXITSIZEMOVE, WM_ENTERSIZEMOVE, WM_SIZING,
                                         WM_EXITSIZEMOVE}));
  EXPECT_EQ(log[1].wParam, WMSZ_BOTTOM);
  EXPECT_EQ(log[4].wParam, WMSZ_RIGHT);
}

TEST_F(InputThreads, TheMoveLoopDragsByTheCaptionAndEscapePutsItBack) {
  HWND h = MakeTopLevel(WS_OVERLAPPEDWINDOW | WS_VISIBLE, RECT{100, 100, 400, 300});
  Pump();
  AsUser([](uint32_t ui) {
    // The point is 12 pixels below the window's top, in the caption. A press on the client area
    // would not start a move.
    Step(ui, [] { InjectMouseMove(POINT{200, 112}); });
    Step(ui, [] { InjectMouseButton(MouseButton::Left, true, POINT{200, 112}); });
    Step(ui, [] { InjectMouseMove(POINT{230, 152}); });
    Step(ui, [] { InjectMouseButton(MouseButton::Left, false, POINT{230, 152}); });
  });
  RECT r;
  GetWindowRect(h, &r);
  // The mouse went 30 right and 40 down, and so did the whole window: (100, 100) became (130, 140)
  // with the size unchanged.
  EXPECT_EQ(r, (RECT{130, 140, 430, 340}));
  AsUser([](uint32_t ui) {
    Step(ui, [] { InjectMouseMove(POINT{230, 152}); });
    Step(ui, [] { InjectMouseButton(MouseButton::Left, true, POINT{230, 152}); });
    Step(ui, [] { InjectMouseMove(POINT{330, 252}); });
    // Escape comes while the button is still down, after the window has followed the mouse by 100
    // each way. The release that follows must not move it again.
    Step(ui, [] { InjectKeyPress(VK_ESCAPE); });
    Step(ui, [] { InjectMouseButton(MouseButton::Left, false, POINT{330, 252}); });
  });
  GetWindowRect(h, &r);
  EXPECT_EQ(r, (RECT{130, 140, 430, 340}));
}

TEST_F(InputThreads, ACaptionButtonActsOnlyWhenReleasedOverIt) {
  HWND h = MakeTopLevel(WS_OVERLAPPEDWINDOW | WS_VISIBLE, RECT{100, 100, 400, 300});
  Pump();
  MessageLog::Instance().Watch({WM_SYSCOMMAND, WM_CLOSE});
  // The same spot as the close button's row in the hit test table, turned into screen coordinates.
  const POINT close{100 + 285, 100 + 12};
  AsUser([&](uint32_t ui) {
    Step(ui, [&] { InjectMouseMove(close); });
    Step(ui, [&] { InjectMouseButton(MouseButton::Left, true, close); });
    // Looks at the frame from the user thread while the UI thread is still tracking the held
    // button; once AsUser returns, the press is over.
    Step(ui, [&] {
      FrameView v;
      GetFrameView(h, &v);
      EXPECT_EQ(v.pressedButton, HTCLOSE);
    });
    Step(ui, [&] { InjectMouseMove(POINT{200, 200}); });
    Step(ui, [&] { InjectMouseButton(MouseButton::Left, false, POINT{200, 200}); });
  });
  // The button was released at (200, 200), over the client area, so neither the command nor
  // WM_CLOSE may have been sent.
  EXPECT_TRUE(MessageLog::Instance().Take().empty());
  EXPECT_TRUE(IsWindow(h));
  AsUser([&](uint32_t ui) { Step(ui, [&] { InjectClick(close); }); });
  auto log = MessageLog::Instance().Take();
  ASSERT_GE(log.size(), 2u);
  // Released over the button, the press becomes a command first, and the command then leads to
  // WM_CLOSE and the end of the window.
  EXPECT_EQ(log[0].message, WM_SYSCOMMAND);
  EXPECT_EQ(log[0].wParam, SC_CLOSE);
  EXPECT_EQ(log[1].message, WM_CLOSE);
  EXPECT_FALSE(IsWindow(h));
}

LRESULT TrimMenu(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
  // The high word of lParam is non-zero when the menu about to open is the window's system menu.
  // The changes are made now so that the menu shows them when it opens.
  if (message == WM_INITMENUPOPUP && HiWord(static_cast<uintptr_t>(lParam))) {
    HMENU menu = GetSystemMenu(window, false);
    RemoveMenu(menu, SC_SIZE, MF_BYCOMMAND);
    RemoveMenu(menu, SC_MAXIMIZE, MF_BYCOMMAND);
    EnableMenuItem(menu, SC_MOVE, MF_BYCOMMAND | MF_GRAYED);
    SetMenuDefaultItem(menu, SC_CLOSE, false);
  }
  return RecordingProcedure(window, message, wParam, lParam);
}

TEST_F(InputThreads, TheSystemMenuShowsItsItemsAsWM_INITMENUPOPUPLeftThem) {
  EnsureClass(u"TestTrimMenu", TrimMenu);
  HWND h = MakeTopLevel(WS_OVERLAPPEDWINDOW | WS_VISIBLE, RECT{100, 100, 400, 300}, u"TestTrimMenu");
  Pump();
  MessageLog::Instance().Watch({WM_INITMENUPOPUP, WM_SYSCOMMAND});
  std::vector<MenuItemView> shown;
  AsUser([&](uint32_t ui) {
    Step(ui, [] { InjectClick(POINT{110, 112}); });  // the system menu icon
    // The click has been handled and the UI thread is idle inside the menu's loop, so the menu
    // window exists and can be examined from here.
    HWND menuWindow = GetOpenMenuWindow();
    ASSERT_TRUE(menuWindow);
    shown = GetMenuItemViews(menuWindow);
    // Choose Minimize by its place.
    RECT mw;
    GetWindowRect(menuWindow, &mw);
    for (const MenuItemView& v : shown) {
      if (v.id == SC_MINIMIZE) {
        // Item rectangles start inside the menu's one-pixel border, hence the 1 each way. With the
        // window at y 112 and an item from 40 to 58, the click goes to 112 + 1 + 49 = 162.
        const POINT at{mw.left + 1 + v.rect.left + 5, mw.top + 1 + (v.rect.top + v.rect.bottom) / 2};
        Step(ui, [&] { InjectClick(at); });
      }
    }
  });
  std::vector<std::pair<uint32_t, uint32_t>> items;
  // Other flag bits are masked away, so the comparison covers greying, separators and the default
  // mark and nothing else.
  for (const MenuItemView& v : shown) items.emplace_back(v.id, v.flags & (MF_GRAYED | MF_SEPARATOR | MF_DEFAULT));
  EXPECT_EQ(
      items,
      (std::vector<std::pair<uint32_t, uint32_t>>{
          {SC_RESTORE, MF_GRAYED}, {SC_MOVE, MF_GRAYED}, {SC_MINIMIZE, 0}, {0, MF_SEPARATOR}, {SC_CLOSE, MF_DEFAULT}}));
  auto log = MessageLog::Instance().Take();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].message, WM_SYSCOMMAND);  // the press on the icon asks for the menu
  // The system uses the low four bits of a WM_SYSCOMMAND wParam itself, so they are masked off
  // before comparing.
  EXPECT_EQ(log[0].wParam & 0xFFF0, SC_MOUSEMENU);
  EXPECT_EQ(log[1].message, WM_INITMENUPOPUP);
  EXPECT_EQ(FromParam<HMENU>(log[1].wParam), GetSystemMenu(h, false));
  EXPECT_EQ(log[2].message, WM_SYSCOMMAND);
  EXPECT_EQ(log[2].wParam, SC_MINIMIZE);
  EXPECT_TRUE(IsIconic(h));
  EXPECT_FALSE(GetOpenMenuWindow());
}

TEST_F(InputThreads, HoldingAScrollArrowStepsAtOnceAfter250AndEvery50) {
  ManualClock clock;
  SetClock(&clock);
  HWND h = MakeTopLevel(WS_POPUP | WS_VSCROLL | WS_VISIBLE, RECT{100, 100, 300, 300});
  Pump();
  ScrollBarView v;
  ASSERT_TRUE(GetScrollBarView(h, SB_VERT, &v));
  // The view gives the arrow in window coordinates. Adding the window's corner at 100 to its
  // middle gives the screen point to press.
  const POINT arrow{100 + (v.arrowAfter.left + v.arrowAfter.right) / 2,
                    100 + (v.arrowAfter.top + v.arrowAfter.bottom) / 2};
  MessageLog::Instance().Watch({WM_VSCROLL});
  std::vector<std::pair<uint32_t, int64_t>> steps;
  // Stamps the records with the time at which they are taken, so it must run after a Step and
  // before the clock moves on, or a step would be given a later time.
  auto take = [&] {
    for (auto& r : MessageLog::Instance().Take()) steps.emplace_back(LoWord(r.wParam), clock.Milliseconds());
  };
  const int64_t t0 = clock.Milliseconds();
  AsUser([&](uint32_t ui) {
    Step(ui, [&] { InjectMouseMove(arrow); });
    Step(ui, [&] { InjectMouseButton(MouseButton::Left, true, arrow); });
    take();
    // One short of the first delay, so nothing may be logged yet; the single unit after it brings
    // the second step at 250.
    Step(ui, [&] { clock.Advance(249); });
    take();
    Step(ui, [&] { clock.Advance(1); });
    take();
    Step(ui, [&] { clock.Advance(50); });
    take();
    Step(ui, [&] { InjectMouseMove(POINT{arrow.x - 60, arrow.y}); });  // off the arrow: the repeats pause
    Step(ui, [&] { clock.Advance(50); });
    take();
    Step(ui, [&] { InjectMouseMove(arrow); });
    Step(ui, [&] { clock.Advance(50); });
    take();
    Step(ui, [&] { InjectMouseButton(MouseButton::Left, false, arrow); });
    take();
  });
  // 249 + 1 gives 250 and another 50 gives 300. The 50 spent off the arrow give no step, the next
  // 50 back on it give one at 400, and the release then ends the scroll at the same time.
  EXPECT_EQ(steps, (std::vector<std::pair<uint32_t, int64_t>>{{SB_LINEDOWN, t0},
                                                              {SB_LINEDOWN, t0 + 250},
                                                              {SB_LINEDOWN, t0 + 300},
                                                              {SB_LINEDOWN, t0 + 400},
                                                              {SB_ENDSCROLL, t0 + 400}}));
}

}  // namespace
}  // namespace Platform::Window

namespace Platform::Window {
namespace {

using namespace Testing;

TEST_F(InputThreads, ActivationInjectedFromAnotherThreadIsDoneOnTheWindowsThread) {
  HWND a = MakeTopLevel(WS_POPUP | WS_VISIBLE, RECT{0, 0, 100, 100});
  HWND b = MakeTopLevel(WS_POPUP | WS_VISIBLE, RECT{200, 0, 300, 100});
  Pump();
  EXPECT_EQ(GetForegroundWindow(), b);
  MessageLog::Instance().Watch({WM_ACTIVATE});
  AsUser([&](uint32_t ui) {
    InputEvent e;
    e.kind = InputKind::Activate;
    e.window = a;
    Step(ui, [&] { EXPECT_TRUE(InjectInput(e)); });
    EXPECT_EQ(GetForegroundWindow(), a);
    InputEvent away;
    // An event of this kind names no window: the activation goes away from this program as a
    // whole.
    away.kind = InputKind::OtherProgramActivated;
    Step(ui, [&] { EXPECT_TRUE(InjectInput(away)); });
  });
  EXPECT_EQ(GetForegroundWindow(), HWND{});
  // Starts at 1 so that the 0 expected below proves the call wrote it.
  uint32_t pid = 1;
  EXPECT_EQ(GetWindowThreadProcessId(GetForegroundWindow(), &pid), 0u);
  EXPECT_EQ(pid, 0u);  // another program's window is in front
  auto log = MessageLog::Instance().Take();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].window, b);
  EXPECT_EQ(LoWord(log[0].wParam), WA_INACTIVE);
  EXPECT_EQ(log[1].window, a);
  // WA_ACTIVE and not WA_CLICKACTIVE, because no mouse press led to this activation.
  EXPECT_EQ(LoWord(log[1].wParam), WA_ACTIVE);
  EXPECT_EQ(log[2].window, a);
  EXPECT_EQ(LoWord(log[2].wParam), WA_INACTIVE);
}

TEST_F(Input, StoredTextAndIconsAreReadWithoutMessages) {
  HWND h = MakeTopLevel(WS_POPUP);
  SetWindowText(h, u"Kept");
  SendMessage(h, WM_SETICON, ICON_BIG, 0x7001);
  // SetWindowText and WM_SETICON send messages themselves, so the log is emptied before the reads
  // under test.
  MessageLog::Instance().Clear();
  EXPECT_EQ(GetStoredWindowText(h), u"Kept");
  EXPECT_EQ(GetStoredWindowIcon(h, ICON_BIG), HICON{0x7001});
  // No small icon was set, and the big one must not be handed out in its place.
  EXPECT_EQ(GetStoredWindowIcon(h, ICON_SMALL), HICON{});
  EXPECT_TRUE(MessageLog::Instance().Take().empty());
}

}  // namespace
}  // namespace Platform::Window
