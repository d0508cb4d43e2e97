// Windows: handles, creation and destruction order, subclassing, styles,
// non-client layout, sizes, z-order, relations, showing and painting.

#include <gtest/gtest.h>

#include <set>

#include "Corvane/Sys/ErrorContext.h"
#include "Platform/Window/Painting.h"
#include "WindowTestSupport.h"

namespace Platform::Window {
namespace {

using namespace Testing;

// Drives the window layer through its public calls and compares both the resulting state and the
// exact sequence of messages a window receives. Most windows use a class whose procedure records
// into the shared MessageLog; the special procedures defined here note, filter or limit something
// first and then pass the message on. A test narrows the log with Watch() or empties it with
// Clear() or Take() just before the step it examines, because creating a window already logs
// messages. The log, the g_ variables and the registered classes outlive a single test, while the
// WindowTest fixture destroys the thread's windows between tests. The exact lists depend on that
// clean start.
class Windows : public WindowTest {};

// Drops a message wherever it occurs in the list, not just its first occurrence; the rest keep
// their order.
std::vector<uint32_t> Without(std::vector<uint32_t> list, std::set<uint32_t> drop) {
  std::vector<uint32_t> out;
  for (uint32_t m : list)
    if (!drop.count(m)) out.push_back(m);
  return out;
}

TEST_F(Windows, HandlesAreNeverReusedAndGoneHandlesFailCleanly) {
  std::vector<HWND> made;
  // Each window is destroyed before the next is made, so a layer that recycled freed handles would
  // repeat a value here and fail the strict ordering below.
  for (int i = 0; i < 3; ++i) {
    HWND h = MakeTopLevel(WS_POPUP);
    ASSERT_TRUE(h);
    made.push_back(h);
    ASSERT_TRUE(DestroyWindow(h));
  }
  EXPECT_LT(made[0].Value(), made[1].Value());
  EXPECT_LT(made[1].Value(), made[2].Value());
  HWND gone = made[1];
  EXPECT_FALSE(IsWindow(gone));
  RECT r;
  // Clearing the error first proves that GetWindowRect() itself sets the code, not some earlier
  // call.
  Corvane::ErrorContext::SetLastError(0);
  EXPECT_FALSE(GetWindowRect(gone, &r));
  EXPECT_EQ(Corvane::ErrorContext::GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_FALSE(SetWindowText(gone, u"x"));
  // From here on each call must fail through its return value alone: zero, false or a zero timer
  // id.
  EXPECT_EQ(SendMessage(gone, WM_USER, 1, 2), 0);
  EXPECT_FALSE(PostMessage(gone, WM_USER, 1, 2));
  EXPECT_FALSE(ShowWindow(gone, SW_SHOW));
  EXPECT_FALSE(SetWindowPosition(gone, HWND{}, 0, 0, 1, 1, 0));
  EXPECT_FALSE(DestroyWindow(gone));
  EXPECT_EQ(GetWindowValue(gone, GWLP_USERDATA), 0);
  EXPECT_FALSE(InvalidateRect(gone, nullptr, true));
  EXPECT_EQ(SetTimer(gone, 1, 100, nullptr), 0u);
  // A new window never takes the gone handle.
  HWND fresh = MakeTopLevel(WS_POPUP);
  EXPECT_GT(fresh.Value(), made[2].Value());
}

TEST_F(Windows, CreationSendsItsMessagesInOrder) {
  MessageLog::Instance().Clear();
  HWND h = MakeTopLevel(WS_OVERLAPPEDWINDOW);
  ASSERT_TRUE(h);
  auto log = MessagesOf(MessageLog::Instance().Take(), h);
  // WM_GETMINMAXINFO comes even before WM_NCCREATE because this style has a sizing frame. The
  // child below has none, so its sequence starts at WM_NCCREATE.
  std::vector<uint32_t> expected{WM_GETMINMAXINFO, WM_NCCREATE, WM_NCCALCSIZE, WM_CREATE, WM_SIZE, WM_MOVE};
  EXPECT_EQ(log, expected);

  HWND child = MakeChild(h, 7, RECT{10, 10, 60, 40}, WS_CHILD);
  log = MessagesOf(MessageLog::Instance().Take(), child);
  expected = {WM_NCCREATE, WM_NCCALCSIZE, WM_CREATE, WM_SIZE, WM_MOVE};
  EXPECT_EQ(log, expected);
}

TEST_F(Windows, ShowingAVisibleTopLevelWindowActivatesAndFocusesIt) {
  MessageLog::Instance().Clear();
  HWND h = MakeTopLevel(WS_OVERLAPPEDWINDOW | WS_VISIBLE);
  // Creation messages are covered by the test above; dropping them leaves only what showing and
  // activation add.
  auto log = Without(MessagesOf(MessageLog::Instance().Take(), h),
                     {WM_GETMINMAXINFO, WM_NCCREATE, WM_NCCALCSIZE, WM_CREATE, WM_SIZE, WM_MOVE});
  // Two position changes are expected before activation. Focus comes last, after both the frame
  // and the window have been told they are active.
  std::vector<uint32_t> expected{WM_SHOWWINDOW,       WM_WINDOWPOSCHANGING, WM_WINDOWPOSCHANGED, WM_WINDOWPOSCHANGING,
                                 WM_WINDOWPOSCHANGED, WM_NCACTIVATE,        WM_ACTIVATE,         WM_SETFOCUS};
  EXPECT_EQ(log, expected);
  EXPECT_EQ(GetForegroundWindow(), h);
  EXPECT_EQ(GetActiveWindow(), h);
  EXPECT_EQ(GetFocus(), h);
  EXPECT_TRUE(IsWindowVisible(h));
}

// Each window notes, at its WM_DESTROY, whether its children still exist.
std::vector<std::pair<HWND, bool>> g_destroySeen;

// Looks at the first child before passing the message on. A window without children counts as
// true, so leaf windows never fail the check.
LRESULT NotingProcedure(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_DESTROY) {
    HWND c = GetRelatedWindow(window, GW_CHILD);
    g_destroySeen.emplace_back(window, c ? IsWindow(c) : true);
  }
  return RecordingProcedure(window, message, wParam, lParam);
}

// WM_DESTROY travels down a branch and WM_NCDESTROY comes back up it. The whole c1 branch is
// finished before c2 hears anything, and the parent's WM_NCDESTROY closes the sequence.
TEST_F(Windows, DestroyReachesTheWindowBeforeItsChildrenAndFreesChildrenFirst) {
  EnsureClass(u"TestNoting", NotingProcedure);
  HWND parent = MakeTopLevel(WS_POPUP, RECT{0, 0, 200, 200}, u"TestNoting");
  HWND c1 = MakeChild(parent, 1, RECT{0, 0, 50, 50}, WS_CHILD, u"TestNoting");
  HWND g1 = MakeChild(c1, 11, RECT{0, 0, 10, 10}, WS_CHILD, u"TestNoting");
  HWND c2 = MakeChild(parent, 2, RECT{60, 0, 110, 50}, WS_CHILD, u"TestNoting");
  HWND g2 = MakeChild(c2, 21, RECT{0, 0, 10, 10}, WS_CHILD, u"TestNoting");
  g_destroySeen.clear();
  // Creating the five windows was logged too, so the exact comparison below relies on Watch() also
  // dropping earlier entries.
  MessageLog::Instance().Watch({WM_DESTROY, WM_NCDESTROY});
  ASSERT_TRUE(DestroyWindow(parent));
  std::vector<std::pair<HWND, uint32_t>> order;
  for (const Recorded& r : MessageLog::Instance().Take()) order.emplace_back(r.window, r.message);
  std::vector<std::pair<HWND, uint32_t>> expected{
      {parent, WM_DESTROY}, {c1, WM_DESTROY}, {g1, WM_DESTROY},   {g1, WM_NCDESTROY}, {c1, WM_NCDESTROY},
      {c2, WM_DESTROY},     {g2, WM_DESTROY}, {g2, WM_NCDESTROY}, {c2, WM_NCDESTROY}, {parent, WM_NCDESTROY}};
  EXPECT_EQ(order, expected);
  for (auto& [w, childAlive] : g_destroySeen) EXPECT_TRUE(childAlive) << w.Value();
  for (HWND h : {parent, c1, g1, c2, g2}) EXPECT_FALSE(IsWindow(h));
}

TEST_F(Windows, OwnedWindowsGoBeforeTheirOwner) {
  HWND owner = MakeTopLevel(WS_POPUP);
  // With WS_POPUP instead of WS_CHILD, the window passed as parent becomes the owner.
  HWND owned = CreateWindow(0, kRecordingClass, u"owned", WS_POPUP, 0, 0, 10, 10, owner, 0, HINSTANCE{}, nullptr);
  EXPECT_EQ(GetRelatedWindow(owned, GW_OWNER), owner);
  EXPECT_EQ(GetParent(owned), owner);  // GetParent answers the owner of an owned window
  MessageLog::Instance().Watch({WM_DESTROY});
  DestroyWindow(owner);
  auto log = MessageLog::Instance().Take();
  ASSERT_EQ(log.size(), 2u);
  // Unlike a child, an owned window gets its WM_DESTROY before the owner gets its own.
  EXPECT_EQ(log[0].window, owned);
  EXPECT_EQ(log[1].window, owner);
}

WNDPROC g_original = nullptr;
int g_subclassCalls = 0;

// Answers one private message itself and forwards the rest. g_original must be set before any
// message arrives here, since it is called unchecked.
LRESULT Subclass(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
  ++g_subclassCalls;
  if (message == WM_USER + 5) return 55;
  return CallWindowProcedure(g_original, window, message, wParam, lParam);
}

TEST_F(Windows, SubclassingReplacesAndRestoresProcedureAndUserDataExactly) {
  HWND h = MakeTopLevel(WS_POPUP);
  const intptr_t procBefore = GetWindowValue(h, GWLP_WNDPROC);
  SetWindowValue(h, GWLP_USERDATA, 0x1234);
  // SetWindowValue() returns the value it replaces, which is how the old procedure is obtained.
  // g_original is assigned only after the exchange, so no message may reach the window between the
  // two.
  g_original = reinterpret_cast<WNDPROC>(SetWindowValue(h, GWLP_WNDPROC, reinterpret_cast<intptr_t>(Subclass)));
  const intptr_t userBefore = SetWindowValue(h, GWLP_USERDATA, reinterpret_cast<intptr_t>(&g_subclassCalls));
  EXPECT_EQ(reinterpret_cast<intptr_t>(g_original), procBefore);
  EXPECT_EQ(userBefore, 0x1234);
  g_subclassCalls = 0;
  EXPECT_EQ(SendMessage(h, WM_USER + 5, 0, 0), 55);
  MessageLog::Instance().Clear();
  SetWindowText(h, u"through");
  // Both calls come from SetWindowText() alone; the GetWindowText() on the next line runs after
  // this check.
  EXPECT_EQ(g_subclassCalls, 2);
  EXPECT_EQ(GetWindowText(h), u"through");  // the previous procedure still stores it
  SetWindowValue(h, GWLP_WNDPROC, reinterpret_cast<intptr_t>(g_original));
  SetWindowValue(h, GWLP_USERDATA, userBefore);
  EXPECT_EQ(GetWindowValue(h, GWLP_WNDPROC), procBefore);
  EXPECT_EQ(GetWindowValue(h, GWLP_USERDATA), 0x1234);
  g_subclassCalls = 0;
  // The message that gave 55 before now bypasses Subclass, so the counter stays at zero.
  SendMessage(h, WM_USER + 5, 0, 0);
  EXPECT_EQ(g_subclassCalls, 0);
}

// WM_STYLECHANGING passes the new style by pointer, so clearing a bit here changes what the layer
// stores afterwards. The cast is needed because the GWL_ indexes are negative while WPARAM is
// unsigned.
LRESULT StyleFilter(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_STYLECHANGING && static_cast<int32_t>(wParam) == GWL_EXSTYLE) {
    LParamToPtr<STYLESTRUCT>(lParam)->styleNew &= ~WS_EX_LEFTSCROLLBAR;
  }
  return RecordingProcedure(window, message, wParam, lParam);
}

TEST_F(Windows, StyleChangesAnnounceThemselvesAndCanBeFiltered) {
  EnsureClass(u"TestStyleFilter", StyleFilter);
  HWND h = MakeTopLevel(WS_POPUP, RECT{0, 0, 100, 100}, u"TestStyleFilter");
  MessageLog::Instance().Watch({WM_STYLECHANGING, WM_STYLECHANGED});
  // The return value is the style before the change.
  EXPECT_EQ(static_cast<uint32_t>(SetWindowValue(h, GWL_STYLE, WS_POPUP | WS_BORDER)), WS_POPUP);
  SetWindowValue(h, GWL_EXSTYLE, WS_EX_LEFTSCROLLBAR | WS_EX_TOPMOST);
  auto log = MessageLog::Instance().Take();
  // Two style changes, each with one changing and one changed message.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].message, WM_STYLECHANGING);
  EXPECT_EQ(static_cast<int32_t>(log[0].wParam), GWL_STYLE);
  EXPECT_EQ(log[1].message, WM_STYLECHANGED);
  EXPECT_EQ(GetWindowStyle(h), WS_POPUP | WS_BORDER);
  // The filter removed WS_EX_LEFTSCROLLBAR, so of the two requested bits only WS_EX_TOPMOST
  // remains.
  EXPECT_EQ(GetWindowExStyle(h), WS_EX_TOPMOST);
}

// One frame combination and the client area it must leave. The rectangle serves twice: its size is
// compared with GetClientRect(), its left and top with the client origin on the screen.
struct ClientCase {
  const char* name;
  uint32_t style;
  uint32_t exStyle;
  RECT client;  // window coordinates of a 300 x 200 window
};
// Test logs show the case by its name, not as bytes.
void PrintTo(const ClientCase& c, std::ostream* os) { *os << c.name; }

class ClientAreas : public WindowTest, public ::testing::WithParamInterface<ClientCase> {};

TEST_P(ClientAreas, FollowTheFrameCaptionAndScrollBars) {
  const ClientCase& c = GetParam();
  EnsureClass(kRecordingClass, RecordingProcedure, CS_DBLCLKS, 16);
  HWND h = CreateWindow(c.exStyle, kRecordingClass, u"", c.style, 50, 60, 300, 200, HWND{}, 0, HINSTANCE{}, nullptr);
  ASSERT_TRUE(h);
  RECT client;
  GetClientRect(h, &client);
  EXPECT_EQ(client.Width(), c.client.Width());
  EXPECT_EQ(client.Height(), c.client.Height());
  POINT origin{0, 0};
  ClientToScreen(h, &origin);
  // The window stands at 50, 60, so for SizingCaption with its client at 4, 24 the origin must be
  // 54, 84.
  EXPECT_EQ(origin.x, 50 + c.client.left);
  EXPECT_EQ(origin.y, 60 + c.client.top);
  // AdjustWindowRect() is checked as the inverse: growing the client rectangle must give back the
  // full window, for example 4, 24, 296, 196 becomes 0, 0, 300, 200. It does not account for
  // scroll bars, so their styles are masked out and those cases skip the comparison.
  RECT adjusted = c.client;
  AdjustWindowRect(&adjusted, c.style & ~(WS_VSCROLL | WS_HSCROLL), false, c.exStyle);
  if (!(c.style & (WS_VSCROLL | WS_HSCROLL))) {
    EXPECT_EQ(adjusted, (RECT{0, 0, 300, 200}));
  }
}

// The expected numbers add up from fixed parts: 1 for a border, 3 for a dialog frame, 4 for a
// sizing frame, 2 for a client edge, 20 for the caption and 17 for a scroll bar. DialogCaption
// thus starts at 3 + 20 = 23, and VerticalScroll ends at 299 - 17 = 282. Case names become part of
// the test names, so they must be unique and free of spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Styles, ClientAreas,
    ::testing::Values(ClientCase{"Plain", WS_POPUP, 0, RECT{0, 0, 300, 200}},
                      ClientCase{"Border", WS_POPUP | WS_BORDER, 0, RECT{1, 1, 299, 199}},
                      ClientCase{"DialogCaption", WS_POPUP | WS_CAPTION, 0, RECT{3, 23, 297, 197}},
                      ClientCase{"ModalFrame", WS_POPUP, WS_EX_DLGMODALFRAME, RECT{3, 3, 297, 197}},
                      ClientCase{"SizingCaption", WS_OVERLAPPEDWINDOW, 0, RECT{4, 24, 296, 196}},
                      ClientCase{"ClientEdge", WS_POPUP, WS_EX_CLIENTEDGE, RECT{2, 2, 298, 198}},
                      ClientCase{"VerticalScroll", WS_POPUP | WS_BORDER | WS_VSCROLL, 0, RECT{1, 1, 282, 199}},
                      ClientCase{"LeftScroll", WS_POPUP | WS_VSCROLL, WS_EX_LEFTSCROLLBAR, RECT{17, 0, 300, 200}},
                      ClientCase{"BothScrolls", WS_POPUP | WS_VSCROLL | WS_HSCROLL, 0, RECT{0, 0, 283, 183}}),
    [](const ::testing::TestParamInfo<ClientCase>& i) { return i.param.name; });

TEST_F(Windows, AFrameChangeRecomputesTheClientArea) {
  HWND h = MakeTopLevel(WS_OVERLAPPEDWINDOW, RECT{0, 0, 300, 200});
  RECT before;
  GetClientRect(h, &before);
  // 300 less 4 on both sides is 292; 200 less 24 at the top and 4 at the bottom is 172.
  EXPECT_EQ(before, (RECT{0, 0, 292, 172}));
  SetWindowValue(h, GWL_STYLE, WS_POPUP);
  RECT still;
  GetClientRect(h, &still);
  EXPECT_EQ(still, before);  // a style alone does not move the frame
  MessageLog::Instance().Watch({WM_NCCALCSIZE});
  // Position, size and z-order are all masked out, so SWP_FRAMECHANGED alone causes the single
  // WM_NCCALCSIZE.
  SetWindowPosition(h, HWND{}, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_FRAMECHANGED);
  EXPECT_EQ(MessageLog::Instance().Take().size(), 1u);
  RECT after;
  GetClientRect(h, &after);
  EXPECT_EQ(after, (RECT{0, 0, 300, 200}));
}

// Equal minimum and maximum heights leave 150 as the one possible height, while the width may
// range from 200 to 400.
LRESULT Limits(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_GETMINMAXINFO) {
    auto* mmi = LParamToPtr<MINMAXINFO>(lParam);
    mmi->ptMinTrackSize = POINT{200, 150};
    mmi->ptMaxTrackSize = POINT{400, 150};
    return 0;
  }
  return DefaultWindowProcedure(window, message, wParam, lParam);
}

TEST_F(Windows, SizingHonoursTheTrackSizesAndEqualHeightsFixTheHeight) {
  EnsureClass(u"TestLimits", Limits);
  HWND h = MakeTopLevel(WS_OVERLAPPEDWINDOW, RECT{0, 0, 300, 150}, u"TestLimits");
  RECT r;
  // 100 x 100 is raised to the minimum of 200 x 150; 500 x 300 below is cut to 400 x 150.
  SetWindowPosition(h, HWND{}, 0, 0, 100, 100, SWP_NOMOVE | SWP_NOZORDER);
  GetWindowRect(h, &r);
  EXPECT_EQ(r.Width(), 200);
  EXPECT_EQ(r.Height(), 150);
  SetWindowPosition(h, HWND{}, 0, 0, 500, 300, SWP_NOMOVE | SWP_NOZORDER);
  GetWindowRect(h, &r);
  EXPECT_EQ(r.Width(), 400);
  EXPECT_EQ(r.Height(), 150);
  // A window without a sizing frame is not limited.
  HWND fixed = MakeTopLevel(WS_POPUP, RECT{0, 0, 300, 150}, u"TestLimits");
  SetWindowPosition(fixed, HWND{}, 0, 0, 50, 50, SWP_NOMOVE | SWP_NOZORDER);
  GetWindowRect(fixed, &r);
  EXPECT_EQ(r.Width(), 50);
}

TEST_F(Windows, MovesAndSizesReportThroughPositionChangedMoveAndSize) {
  HWND h = MakeTopLevel(WS_POPUP | WS_VISIBLE, RECT{10, 10, 110, 60});
  MessageLog::Instance().Clear();
  // A pure move needs no WM_NCCALCSIZE and sends no WM_SIZE; a pure resize below sends both but no
  // WM_MOVE.
  SetWindowPosition(h, HWND{}, 20, 30, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  auto log = MessageLog::Instance().Take();
  std::vector<uint32_t> moved = MessagesOf(log, h);
  EXPECT_EQ(moved, (std::vector<uint32_t>{WM_WINDOWPOSCHANGING, WM_WINDOWPOSCHANGED, WM_MOVE}));
  // WM_MOVE carries the client origin, which equals the window position here because a plain popup
  // has no frame.
  EXPECT_EQ(log.back().lParam, MakeLParam(20, 30));
  SetWindowPosition(h, HWND{}, 0, 0, 150, 70, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  log = MessageLog::Instance().Take();
  std::vector<uint32_t> sized = MessagesOf(log, h);
  EXPECT_EQ(sized, (std::vector<uint32_t>{WM_WINDOWPOSCHANGING, WM_NCCALCSIZE, WM_WINDOWPOSCHANGED, WM_SIZE}));
  EXPECT_EQ(log.back().lParam, MakeLParam(150, 70));
  EXPECT_EQ(log.back().wParam, SIZE_RESTORED);
}

TEST_F(Windows, ZOrderKeepsOwnedWindowsAboveTheirOwner) {
  HWND a = MakeTopLevel(WS_POPUP | WS_VISIBLE);
  HWND b = MakeTopLevel(WS_POPUP | WS_VISIBLE);
  HWND owned = CreateWindow(0, kRecordingClass, u"", WS_POPUP | WS_VISIBLE, 0, 0, 10, 10, a, 0, HINSTANCE{}, nullptr);
  HWND c = MakeTopLevel(WS_POPUP | WS_VISIBLE);
  std::vector<HWND> order;
  EnumerateTopLevelWindows([&](HWND h) {
    order.push_back(h);
    return true;
  });
  // New top-level windows go on top, so the list runs from newest to oldest. An owned window only
  // has to be above its owner, not next to it: b stands between owned and a.
  EXPECT_EQ(order, (std::vector<HWND>{c, owned, b, a}));
  SetForegroundWindow(a);
  order.clear();
  EnumerateTopLevelWindows([&](HWND h) {
    order.push_back(h);
    return true;
  });
  // Raising the owner takes its owned window along, which now sits directly above it; c and b keep
  // their relative order.
  EXPECT_EQ(order, (std::vector<HWND>{owned, a, c, b}));
  SetWindowPosition(c, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  // The order is now owned, a, b, c. First and last are asked relative to a but cover all its
  // siblings.
  EXPECT_EQ(GetRelatedWindow(a, GW_HWNDLAST), c);
  EXPECT_EQ(GetRelatedWindow(a, GW_HWNDFIRST), owned);
  EXPECT_EQ(GetRelatedWindow(owned, GW_HWNDNEXT), a);
}

TEST_F(Windows, ChildrenAreFoundByIdAndEnumeratedDepthFirstInZOrder) {
  HWND p = MakeTopLevel(WS_POPUP);
  HWND c1 = MakeChild(p, 10, RECT{0, 0, 10, 10});
  HWND g = MakeChild(c1, 11, RECT{0, 0, 5, 5});
  HWND c2 = MakeChild(p, 20, RECT{0, 0, 10, 10});
  EXPECT_EQ(GetDialogItem(p, 20), c2);
  EXPECT_EQ(GetDialogItem(p, 11), HWND{});  // only direct children
  EXPECT_EQ(GetControlId(g), 11);
  std::vector<HWND> seen;
  EnumerateChildWindows(p, [&](HWND h) {
    seen.push_back(h);
    return true;
  });
  // A child's own children follow it before its next sibling. Unlike top-level windows, the
  // earlier child c1 comes before c2.
  EXPECT_EQ(seen, (std::vector<HWND>{c1, g, c2}));
  EXPECT_TRUE(IsChild(p, g));
  EXPECT_FALSE(IsChild(c2, g));
  EXPECT_EQ(GetAncestor(g, GA_ROOT), p);
  EXPECT_EQ(GetParent(g), c1);
}

TEST_F(Windows, MinimiseMaximiseAndRestoreKeepTheNormalPlacement) {
  HWND h = MakeTopLevel(WS_OVERLAPPEDWINDOW | WS_VISIBLE, RECT{100, 100, 400, 300});
  MessageLog::Instance().Watch({WM_SIZE});
  ShowWindow(h, SW_MAXIMIZE);
  EXPECT_TRUE(IsZoomed(h));
  RECT r;
  GetWindowRect(h, &r);
  RECT work = GetWorkArea();
  // A maximised window exceeds the work area by the 4 units of its sizing frame on each side, so
  // the frame falls outside it.
  EXPECT_EQ(r, (RECT{work.left - 4, work.top - 4, work.right + 4, work.bottom + 4}));
  ShowWindow(h, SW_MINIMIZE);
  EXPECT_TRUE(IsIconic(h));
  EXPECT_FALSE(IsZoomed(h));
  // Although the window was maximised before it was minimised, restoring brings back the normal
  // placement in one step, with one WM_SIZE.
  ShowWindow(h, SW_RESTORE);
  EXPECT_FALSE(IsIconic(h));
  GetWindowRect(h, &r);
  EXPECT_EQ(r, (RECT{100, 100, 400, 300}));
  auto log = MessageLog::Instance().Take();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].wParam, SIZE_MAXIMIZED);
  EXPECT_EQ(log[1].wParam, SIZE_MINIMIZED);
  EXPECT_EQ(log[2].wParam, SIZE_RESTORED);
}

TEST_F(Windows, DisablingAWindowTakesItsFocus) {
  HWND h = MakeTopLevel(WS_POPUP | WS_VISIBLE);
  HWND c = MakeChild(h, 1, RECT{0, 0, 20, 20});
  SetFocus(c);
  EXPECT_EQ(GetFocus(), c);
  MessageLog::Instance().Watch({WM_ENABLE, WM_KILLFOCUS});
  // EnableWindow() answers whether the window was disabled before: false here, true when it is
  // enabled again below.
  EXPECT_FALSE(EnableWindow(c, false));
  EXPECT_FALSE(IsWindowEnabled(c));
  EXPECT_EQ(GetFocus(), HWND{});
  // Focus is taken away before the window hears that it is disabled, and it goes to no window, not
  // to the parent.
  EXPECT_EQ(MessagesOf(MessageLog::Instance().Take(), c), (std::vector<uint32_t>{WM_KILLFOCUS, WM_ENABLE}));
  EXPECT_EQ(SetFocus(c), HWND{});  // a disabled window takes no focus
  EXPECT_TRUE(EnableWindow(c, true));
}

TEST_F(Windows, PaintComesOnlyWhenNothingElseWaitsAndOncePerInvalidation) {
  HWND h = MakeTopLevel(WS_POPUP | WS_VISIBLE, RECT{0, 0, 100, 100});
  // Empties the queue of what showing the window caused, so that only the invalidation below can
  // bring a paint.
  Pump();
  MessageLog::Instance().Watch({WM_PAINT, WM_USER, WM_ERASEBKGND});
  // Invalidated before the post, yet WM_USER must arrive first, since painting waits for an
  // otherwise empty queue. WM_ERASEBKGND follows WM_PAINT because the background is erased while
  // that message is being handled.
  InvalidateRect(h, nullptr, true);
  PostMessage(h, WM_USER, 0, 0);
  Pump();
  EXPECT_EQ(MessagesOf(MessageLog::Instance().Take(), h), (std::vector<uint32_t>{WM_USER, WM_PAINT, WM_ERASEBKGND}));
  EXPECT_EQ(Pump(), 0);
  RECT part{10, 10, 20, 20};
  InvalidateRect(h, &part, false);
  RECT update;
  EXPECT_TRUE(GetUpdateRect(h, &update, false));
  EXPECT_EQ(update, part);
  // Validating the whole window cancels the pending paint, so the next Pump() finds nothing.
  ValidateRect(h, nullptr);
  EXPECT_EQ(Pump(), 0);
  // Hidden windows wait with their painting until they are shown.
  ShowWindow(h, SW_HIDE);
  InvalidateRect(h, nullptr, false);
  EXPECT_EQ(Pump(), 0);
}

TEST_F(Windows, TextGoesThroughItsMessages) {
  HWND h = MakeTopLevel(WS_POPUP);
  MessageLog::Instance().Watch({WM_SETTEXT, WM_GETTEXT, WM_GETTEXTLENGTH});
  SetWindowText(h, u"Zweite Zeile");
  EXPECT_EQ(GetWindowTextLength(h), 12);
  char16_t small[6];
  // Six units hold five characters and the terminator; the returned length leaves the terminator
  // out.
  EXPECT_EQ(GetWindowText(h, small, 6), 5);
  EXPECT_EQ(std::u16string(small), u"Zweit");
  EXPECT_EQ(MessagesOf(MessageLog::Instance().Take(), h),
            (std::vector<uint32_t>{WM_SETTEXT, WM_GETTEXTLENGTH, WM_GETTEXT}));
}

}  // namespace
}  // namespace Platform::Window
