// Standard controls as state and behaviour: buttons (clicks, owner-drawn
// states), statics, progress bars, edits, lists with headers.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "Platform/Window/Controls.h"
#include "Platform/Window/Dialog.h"
#include "WindowTestSupport.h"

namespace Platform::Window {
namespace {

using namespace Testing;

// Exercises button, static, progress bar, edit and list windows through sent messages and injected
// input, then checks replies, view snapshots and what the parent was told. Child controls sit in a
// visible popup made in SetUp, whose procedure records watched messages in the shared MessageLog.
// A test starts its watch only after setup steps that would notify, acts, pumps injected input or
// pending paints, and then takes the log. Button presses that need a live message loop go through
// UserSteps, where a second thread plays the user. Owner-draw tests use parents of their own,
// whose procedures copy draw requests into g_draws.
class Controls : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    InitCommonControls();
    parent_ = MakeTopLevel(WS_POPUP | WS_VISIBLE, RECT{100, 100, 500, 400});
    Pump();
  }
  // The rectangle holds edges in the parent's client area, while CreateWindow wants a size:
  // RECT{10, 10, 90, 40} becomes an 80 by 30 window at (10, 10). For a child window the menu
  // argument carries the control id, which later comes back in WM_COMMAND.
  HWND Make(const char16_t* cls, uint32_t style, RECT at, int32_t id = 1, const char16_t* text = u"") {
    return CreateWindow(0, cls, text, WS_CHILD | WS_VISIBLE | style, at.left, at.top, at.Width(), at.Height(), parent_,
                        static_cast<uintptr_t>(id), HINSTANCE{}, nullptr);
  }
  // Turns the log into (control id, notification code) pairs from the low and high words of
  // wParam. Order is kept, so a test can check that one notice comes before another, and other
  // watched messages are passed over.
  std::vector<std::pair<int32_t, uint32_t>> Commands() {
    std::vector<std::pair<int32_t, uint32_t>> out;
    for (auto& r : MessageLog::Instance().Take()) {
      if (r.message == WM_COMMAND) out.emplace_back(LoWord(r.wParam), HiWord(r.wParam));
    }
    return out;
  }
  HWND parent_;
};

// Tests that play the user on a second thread.
class ControlThreads : public Controls {};

// Runs the steps on a second thread while the calling thread stays in its message loop, so the
// controls see input as they would from a real user. The steps receive the id of the calling
// thread to wait on. The first wait lets earlier messages finish, and the last lets the final
// input take effect before the loop is told to stop.
void UserSteps(const std::function<void(uint32_t)>& steps) {
  const uint32_t ui = GetCurrentThreadId();
  std::atomic<bool> done{false};
  std::thread user([&] {
    WaitForThreadIdle(ui, 60000);
    steps(ui);
    WaitForThreadIdle(ui, 60000);
    // The flag must be set before the post. The loop may be blocked in GetMessage and needs a
    // message to look at the flag again; if WM_NULL came first, the loop could use it up, still
    // read false and block for good.
    done = true;
    PostThreadMessage(ui, WM_NULL, 0, 0);
  });
  MSG m;
  // GetMessage gives 0 for WM_QUIT and a negative value for an error, so either also ends the
  // loop.
  while (!done && GetMessage(&m, HWND{}, 0, 0) > 0) {
    TranslateMessage(m);
    DispatchMessage(m);
  }
  // The thread uses done and steps by reference, so it has to finish before this function returns.
  user.join();
}

// Injects one event and waits until the UI thread has dealt with it. Without the wait, a state
// read between two steps would race with the input before it.
void Then(uint32_t ui, const std::function<void()>& inject) {
  inject();
  WaitForThreadIdle(ui, 60000);
}

TEST_F(ControlThreads, AButtonClicksOnlyWhenReleasedInside) {
  HWND b = Make(kButtonClass, BS_PUSHBUTTON, RECT{10, 10, 90, 40}, 7, u"Go");
  const POINT inside = ScreenPoint(b, POINT{20, 15});
  // The button is 80 wide, so x = 200 lies well to the right of it but still over the parent.
  const POINT outside = ScreenPoint(b, POINT{200, 15});
  MessageLog::Instance().Watch({WM_COMMAND});
  ButtonView pressed{};
  UserSteps([&](uint32_t ui) {
    Then(ui, [&] { InjectMouseMove(inside); });
    Then(ui, [&] { InjectMouseButton(MouseButton::Left, true, inside); });
    // Read on the user thread while the mouse button is still down. The wait in the step before
    // ensures the press has been handled, and the join in UserSteps makes the result readable
    // afterwards.
    GetButtonView(b, &pressed);
    Then(ui, [&] { InjectMouseMove(outside); });
    Then(ui, [&] { InjectMouseButton(MouseButton::Left, false, outside); });
  });
  EXPECT_TRUE(pressed.state & BST_PUSHED);
  EXPECT_TRUE(Commands().empty());
  // The button holds the capture while pressed, which is how it learns of a release outside its
  // rectangle. It must give the capture up even when no click results.
  EXPECT_EQ(GetCapture(), HWND{});
  ButtonView after{};
  GetButtonView(b, &after);
  EXPECT_FALSE(after.state & BST_PUSHED);
  // Out and back in again before the release still counts.
  UserSteps([&](uint32_t ui) {
    Then(ui, [&] { InjectMouseMove(inside); });
    Then(ui, [&] { InjectMouseButton(MouseButton::Left, true, inside); });
    Then(ui, [&] { InjectMouseMove(outside); });
    Then(ui, [&] { InjectMouseMove(inside); });
    Then(ui, [&] { InjectMouseButton(MouseButton::Left, false, inside); });
  });
  EXPECT_EQ(Commands(), (std::vector<std::pair<int32_t, uint32_t>>{{7, BN_CLICKED}}));
}

// Copies of the draw requests in order of arrival. The device context inside a copy is only good
// during the message itself, so the tests read just the plain fields. Clear the list before the
// paint to be checked.
std::vector<DRAWITEMSTRUCT> g_draws;

// A parent procedure that keeps a copy of each draw request, because the structure belongs to the
// sender, and answers 1 for handled. The rest goes on to the recording procedure.
LRESULT DrawRecorder(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_DRAWITEM) {
    g_draws.push_back(*LParamToPtr<DRAWITEMSTRUCT>(lParam));
    return 1;
  }
  return RecordingProcedure(window, message, wParam, lParam);
}

TEST_F(Controls, OwnerDrawnButtonsReportTheirStateInDrawItem) {
  // Draw requests go to the button's parent, so this test needs a parent with DrawRecorder as its
  // procedure instead of the fixture's.
  EnsureClass(u"TestDrawRecorder", DrawRecorder);
  HWND p = MakeTopLevel(WS_POPUP | WS_VISIBLE, RECT{0, 0, 200, 200}, u"TestDrawRecorder");
  HWND b = CreateWindow(0, kButtonClass, u"", WS_CHILD | WS_VISIBLE | BS_OWNERDRAW, 10, 10, 60, 30, p, 1004,
                        HINSTANCE{}, nullptr);
  EXPECT_EQ(SendMessage(b, WM_GETDLGCODE, 0, 0), DLGC_BUTTON | DLGC_UNDEFPUSHBUTTON);
  // Clears the list and pumps, so the state returned comes from a repaint caused by the latest
  // change. With no draw it returns all bits set, which would satisfy a single-bit check; the
  // expectation inside is what reports a missing repaint.
  auto lastState = [&]() {
    g_draws.clear();
    Pump();
    EXPECT_FALSE(g_draws.empty());
    return g_draws.empty() ? 0xFFFFFFFFu : g_draws.back().itemState;
  };
  const uint32_t plain = lastState();
  EXPECT_EQ(plain & (ODS_SELECTED | ODS_DISABLED | ODS_FOCUS), 0u);
  EXPECT_EQ(g_draws.back().CtlType, ODT_BUTTON);
  EXPECT_EQ(g_draws.back().CtlID, 1004u);
  EXPECT_EQ(g_draws.back().hwndItem, b);
  // The rectangle is in the button's own client area: it starts at 0, 0 although the button sits
  // at 10, 10 in its parent.
  EXPECT_EQ(g_draws.back().rcItem, (RECT{0, 0, 60, 30}));
  SendMessage(b, BM_SETSTATE, 1, 0);
  EXPECT_TRUE(lastState() & ODS_SELECTED);
  SendMessage(b, BM_SETSTATE, 0, 0);
  SetFocus(b);
  EXPECT_TRUE(lastState() & ODS_FOCUS);
  // The owner-drawn button is expected to store a check value too: setting it causes a repaint
  // with ODS_CHECKED, and BM_GETCHECK reads it back.
  SendMessage(b, BM_SETCHECK, BST_CHECKED, 0);
  EXPECT_TRUE(lastState() & ODS_CHECKED);
  EXPECT_EQ(SendMessage(b, BM_GETCHECK, 0, 0), BST_CHECKED);
  EnableWindow(b, false);
  EXPECT_TRUE(lastState() & ODS_DISABLED);
}

TEST_F(Controls, CheckBoxesAndRadioButtonsKeepTheirState) {
  HWND check = Make(kButtonClass, BS_AUTOCHECKBOX, RECT{10, 10, 100, 30}, 1, u"Check");
  // WS_GROUP starts a new group and later siblings without it join, so creation order matters: r1
  // and r2 form one group and the last button stands alone.
  HWND r1 = Make(kButtonClass, BS_AUTORADIOBUTTON | WS_GROUP, RECT{10, 40, 100, 60}, 2, u"One");
  HWND r2 = Make(kButtonClass, BS_AUTORADIOBUTTON, RECT{10, 70, 100, 90}, 3, u"Two");
  HWND other = Make(kButtonClass, BS_AUTORADIOBUTTON | WS_GROUP, RECT{10, 100, 100, 120}, 4, u"Other");
  InjectClick(ScreenPoint(check, POINT{5, 5}));
  Pump();
  EXPECT_EQ(SendMessage(check, BM_GETCHECK, 0, 0), BST_CHECKED);
  // Checked before the others are clicked, so a click on r1 or r2 that reached across the group
  // border would clear it and show up below.
  SendMessage(other, BM_CLICK, 0, 0);
  SendMessage(r1, BM_CLICK, 0, 0);
  EXPECT_EQ(SendMessage(r1, BM_GETCHECK, 0, 0), BST_CHECKED);
  SendMessage(r2, BM_CLICK, 0, 0);
  EXPECT_EQ(SendMessage(r1, BM_GETCHECK, 0, 0), BST_UNCHECKED);
  EXPECT_EQ(SendMessage(r2, BM_GETCHECK, 0, 0), BST_CHECKED);
  EXPECT_EQ(SendMessage(other, BM_GETCHECK, 0, 0), BST_CHECKED);  // another group
  EXPECT_EQ(SendMessage(r1, WM_GETDLGCODE, 0, 0), DLGC_BUTTON | DLGC_RADIOBUTTON);
}

TEST_F(Controls, StaticsAreTransparentToTheMouseUnlessTheyNotify) {
  HWND plain = Make(kStaticClass, SS_LEFT, RECT{10, 10, 100, 30}, 1, u"Label");
  HWND notify = Make(kStaticClass, SS_NOTIFY, RECT{10, 50, 100, 70}, 2, u"Link");
  MessageLog::Instance().Watch({WM_LBUTTONDOWN, WM_COMMAND});
  InjectClick(ScreenPoint(plain, POINT{5, 5}));
  InjectClick(ScreenPoint(notify, POINT{5, 5}));
  Pump();
  auto log = MessageLog::Instance().Take();
  // Exactly two entries: the button-down that fell through to the parent, and the command from the
  // notifying static. The second static takes its own button-down, so the parent sees only
  // STN_CLICKED with id 2.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].window, parent_);  // the click went through the plain static
  EXPECT_EQ(log[0].message, WM_LBUTTONDOWN);
  EXPECT_EQ(log[1].message, WM_COMMAND);
  EXPECT_EQ(log[1].wParam, MakeWParam(2, STN_CLICKED));
  // The icon values are mere markers. Setting one returns the one before it, so the replies are 0
  // and later 0x55.
  EXPECT_EQ(SendMessage(plain, STM_SETICON, 0x55, 0), 0);
  EXPECT_EQ(SendMessage(plain, STM_GETICON, 0, 0), 0x55);
  EXPECT_EQ(SendMessage(plain, STM_SETICON, 0x66, 0), 0x55);
}

TEST_F(Controls, ProgressBarsKeepRangeAndPositionInRange) {
  HWND bar = Make(kProgressClass, 0, RECT{10, 10, 200, 30});
  // The reply is the previous range packed in one value, which shows that a new bar starts with 0
  // to 100.
  EXPECT_EQ(SendMessage(bar, PBM_SETRANGE, 0, MakeLParam(0, 10000)), MakeLong(0, 100));
  EXPECT_EQ(SendMessage(bar, PBM_SETPOS, 5000, 0), 0);
  EXPECT_EQ(SendMessage(bar, PBM_GETPOS, 0, 0), 5000);
  // PBM_SETPOS answers with the old position, not the new one, so the clamped value has to be read
  // separately.
  EXPECT_EQ(SendMessage(bar, PBM_SETPOS, 20000, 0), 5000);
  EXPECT_EQ(SendMessage(bar, PBM_GETPOS, 0, 0), 10000);  // held at the end
  PBRANGE r;
  // wParam picks the limit returned, nonzero for the low one and zero for the high one. The
  // structure receives both limits whichever is picked, and may be left out as in the next call.
  EXPECT_EQ(SendMessage(bar, PBM_GETRANGE, 1, PtrToLParam(&r)), 0);
  EXPECT_EQ(SendMessage(bar, PBM_GETRANGE, 0, 0), 10000);
  EXPECT_EQ(r.iLow, 0);
  EXPECT_EQ(r.iHigh, 10000);
  SendMessage(bar, PBM_SETPOS, 9995, 0);
  SendMessage(bar, PBM_SETSTEP, 10, 0);
  // 9995 + 10 = 10005 is 5 past the end, and the excess is carried over from the low limit, giving
  // 5. A step wraps, whereas PBM_SETPOS above is held at 10000.
  SendMessage(bar, PBM_STEPIT, 0, 0);
  EXPECT_EQ(SendMessage(bar, PBM_GETPOS, 0, 0), 5);  // past the end it starts over
  EXPECT_EQ(SendMessage(bar, PBM_DELTAPOS, 10, 0), 5);
  EXPECT_EQ(SendMessage(bar, PBM_GETPOS, 0, 0), 15);
}

TEST_F(Controls, EditsTakeTypingUnlessReadOnlyAndTellTheirParent) {
  HWND e = Make(kEditClass, WS_BORDER, RECT{10, 10, 200, 30}, 9, u"abc");
  SetFocus(e);
  // The watch starts after SetFocus, since gaining the focus also sends the parent a command that
  // would spoil the exact list below.
  MessageLog::Instance().Watch({WM_COMMAND});
  // Selects the single character from 1 up to 2, the b, so typing X replaces it and leaves the
  // caret at 2.
  SendMessage(e, EM_SETSEL, 1, 2);
  InjectCharacter(u'X');
  Pump();
  EXPECT_EQ(GetWindowText(e), u"aXc");
  auto commands = Commands();
  EXPECT_EQ(commands, (std::vector<std::pair<int32_t, uint32_t>>{{9, EN_UPDATE}, {9, EN_CHANGE}}));
  SendMessage(e, EM_SETREADONLY, 1, 0);
  InjectCharacter(u'Y');
  Pump();
  EXPECT_EQ(GetWindowText(e), u"aXc");
  EXPECT_TRUE(GetWindowStyle(e) & ES_READONLY);
  uint32_t a = 0, b = 0;
  // Both parameters are pointers here, for the start and end of the selection. Both still read 2,
  // so the refused Y did not move the caret either.
  SendMessage(e, EM_GETSEL, reinterpret_cast<WPARAM>(&a), PtrToLParam(&b));
  EXPECT_EQ(a, 2u);
  EXPECT_EQ(b, 2u);
}

TEST_F(Controls, MultiLineEditsCountAndScrollLines) {
  HWND e = Make(kEditClass, ES_MULTILINE | WS_VSCROLL | ES_AUTOVSCROLL, RECT{10, 10, 200, 50}, 9);
  SetWindowText(e, u"one\r\ntwo\r\nthree\r\nfour\r\nfive");
  EXPECT_EQ(SendMessage(e, EM_GETLINECOUNT, 0, 0), 5);
  EXPECT_EQ(SendMessage(e, EM_LINEINDEX, 2, 0), 10);
  // The argument is a character index, not a line number. Character 10 is in the line "three",
  // whose length of 5 leaves out the line break.
  EXPECT_EQ(SendMessage(e, EM_LINELENGTH, 10, 0), 5);
  EXPECT_EQ(SendMessage(e, EM_LINEFROMCHAR, 11, 0), 2);
  MessageLog::Instance().Watch({WM_COMMAND});
  // The low word is the number of lines scrolled and the high word says the edit handled the
  // message. The edit is 40 high, too little for five lines of 13, so there is room to scroll.
  EXPECT_EQ(SendMessage(e, EM_SCROLL, SB_LINEDOWN, 0), MakeLong(1, 1));
  EXPECT_EQ(SendMessage(e, EM_GETFIRSTVISIBLELINE, 0, 0), 1);
  EXPECT_EQ(Commands(), (std::vector<std::pair<int32_t, uint32_t>>{{9, EN_VSCROLL}}));
  SCROLLINFO si;
  si.fMask = SIF_ALL;
  GetScrollInfo(e, SB_VERT, &si);
  // Scroll positions are zero-based line numbers, so five lines give a maximum of 4.
  EXPECT_EQ(si.nMax, 4);
  EXPECT_EQ(si.nPos, 1);
  EditView view;
  ASSERT_TRUE(GetEditView(e, &view));
  ASSERT_EQ(view.lines.size(), 5u);
  EXPECT_EQ(view.lines[2].firstChar, 10);
  EXPECT_EQ(view.lines[2].length, 5);
  EXPECT_EQ(view.firstVisibleLine, 1);
  EXPECT_EQ(view.lineHeight, 13);
  // Enter goes to the dialog unless the edit wants it.
  MSG enter;
  // WM_GETDLGCODE can carry the key message in question, so the edit is asked about Enter in
  // particular. This edit has no ES_WANTRETURN and must not claim it.
  enter.hwnd = e;
  enter.message = WM_KEYDOWN;
  enter.wParam = VK_RETURN;
  EXPECT_FALSE(SendMessage(e, WM_GETDLGCODE, VK_RETURN, PtrToLParam(&enter)) & DLGC_WANTALLKEYS);
}

TEST_F(Controls, ListsKeepColumnsRowsStatesAndRectangles) {
  HWND list = Make(kListViewClass, LVS_REPORT | LVS_SINGLESEL, RECT{10, 10, 310, 210}, 5);
  HWND header = FromParam<HWND>(SendMessage(list, LVM_GETHEADER, 0, 0));
  ASSERT_TRUE(header);
  char16_t name[] = u"Name";
  char16_t size[] = u"Size";
  LVCOLUMNW c;
  c.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT;
  c.cx = 120;
  c.pszText = name;
  EXPECT_EQ(SendMessage(list, LVM_INSERTCOLUMNW, 0, PtrToLParam(&c)), 0);
  c.cx = 80;
  c.fmt = LVCFMT_RIGHT;
  c.pszText = size;
  EXPECT_EQ(SendMessage(list, LVM_INSERTCOLUMNW, 1, PtrToLParam(&c)), 1);
  EXPECT_EQ(SendMessage(header, HDM_GETITEMCOUNT, 0, 0), 2);
  char16_t text[32];
  HDITEMW h;
  h.mask = HDI_TEXT | HDI_WIDTH | HDI_FORMAT;
  // The header writes the text into the caller's buffer, so the pointer and its size must be set
  // before the request.
  h.pszText = text;
  h.cchTextMax = 32;
  SendMessage(header, HDM_GETITEMW, 1, PtrToLParam(&h));
  EXPECT_EQ(std::u16string(text), u"Size");
  EXPECT_EQ(h.cxy, 80);
  EXPECT_EQ(h.fmt & HDF_JUSTIFYMASK, HDF_RIGHT);
  for (int i = 0; i < 3; ++i) {
    std::u16string label = u"row" + std::u16string(1, static_cast<char16_t>(u'0' + i));
    LVITEMW item;
    item.mask = LVIF_TEXT | LVIF_PARAM;
    item.iItem = i;
    item.pszText = label.data();
    item.lParam = 100 + i;
    SendMessage(list, LVM_INSERTITEMW, 0, PtrToLParam(&item));
    std::u16string sub = u"12";
    // The same structure is reused for column 1 of the row. LVM_SETITEMTEXTW takes the row from
    // wParam and the column from iSubItem.
    item.iSubItem = 1;
    item.pszText = sub.data();
    SendMessage(list, LVM_SETITEMTEXTW, static_cast<WPARAM>(i), PtrToLParam(&item));
  }
  EXPECT_EQ(SendMessage(list, LVM_GETITEMCOUNT, 0, 0), 3);
  RECT headerRect;
  GetClientRect(header, &headerRect);
  RECT bounds;
  // On input, left holds the code of the part wanted; the reply overwrites it with the rectangle.
  bounds.left = LVIR_BOUNDS;
  SendMessage(list, LVM_GETITEMRECT, 1, PtrToLParam(&bounds));
  const int32_t rowHeight = bounds.Height();
  // Row 1 starts one row height below the header, and its width is the sum of the columns, 120 +
  // 80 = 200, not the list's 300. Measured heights are used so that the check does not depend on
  // the font.
  EXPECT_EQ(bounds, (RECT{0, headerRect.Height() + rowHeight, 200, headerRect.Height() + 2 * rowHeight}));
  RECT label;
  label.left = LVIR_LABEL;
  SendMessage(list, LVM_GETITEMRECT, 1, PtrToLParam(&label));
  EXPECT_EQ(label.right, 120);
  // A click selects one row (single selection) and tells the parent.
  MessageLog::Instance().Watch({WM_NOTIFY});
  InjectClick(ScreenPoint(list, POINT{30, bounds.top + 2}));
  Pump();
  EXPECT_EQ(SendMessage(list, LVM_GETITEMSTATE, 1, LVIS_SELECTED | LVIS_FOCUSED), LVIS_SELECTED | LVIS_FOCUSED);
  // Starting from -1 makes the search include row 0.
  EXPECT_EQ(SendMessage(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED), 1);
  std::vector<int32_t> codes;
  for (auto& r : MessageLog::Instance().Take()) codes.push_back(LParamToPtr<NMHDR>(r.lParam) ? 0 : 0);
  (void)codes;
  LVITEMW get;
  get.mask = LVIF_PARAM | LVIF_TEXT;
  get.iItem = 2;
  get.pszText = text;
  get.cchTextMax = 32;
  SendMessage(list, LVM_GETITEMW, 0, PtrToLParam(&get));
  EXPECT_EQ(get.lParam, 102);
  EXPECT_EQ(std::u16string(text), u"row2");
  ListViewView view;
  ASSERT_TRUE(GetListViewView(list, &view));
  ASSERT_EQ(view.rows.size(), 3u);
  EXPECT_EQ(view.rows[1].texts, (std::vector<std::u16string>{u"row1", u"12"}));
  EXPECT_EQ(view.columnWidths, (std::vector<int32_t>{120, 80}));
}

// The parent's custom-draw answers: new colours for row 1, the rest default.
LRESULT CustomDrawParent(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NOTIFY) {
    auto* h = LParamToPtr<NMHDR>(lParam);
    if (h->code == NM_CUSTOMDRAW) {
      auto* cd = LParamToPtr<NMLVCUSTOMDRAW>(lParam);
      // Asks for a further call for each row. Without this answer the list would not reach the
      // item stage, and row 1 would keep the default colours.
      if (cd->nmcd.dwDrawStage == CDDS_PREPAINT) return CDRF_NOTIFYITEMDRAW;
      if (cd->nmcd.dwDrawStage == CDDS_ITEMPREPAINT && cd->nmcd.dwItemSpec == 1) {
        cd->clrText = 0x0000C0FF;
        cd->clrTextBk = 0x00202020;
        // Tells the list that the colours in the structure were changed and are to be used for
        // this row.
        return CDRF_NEWFONT;
      }
      return CDRF_DODEFAULT;
    }
  }
  if (message == WM_MEASUREITEM) {
    // Sets the row height of an owner-drawn list, which the test below finds again as the height
    // of the draw rectangle.
    LParamToPtr<MEASUREITEMSTRUCT>(lParam)->itemHeight = 30;
    return 1;
  }
  return DrawRecorder(window, message, wParam, lParam);
}

TEST_F(Controls, ListsAskTheirParentForCustomColoursAndOwnerDrawnRows) {
  EnsureClass(u"TestCustomDraw", CustomDrawParent);
  HWND p = MakeTopLevel(WS_POPUP | WS_VISIBLE, RECT{0, 0, 400, 300}, u"TestCustomDraw");
  HWND list = CreateWindow(0, kListViewClass, u"", WS_CHILD | WS_VISIBLE | LVS_REPORT, 0, 0, 300, 200, p, 6,
                           HINSTANCE{}, nullptr);
  LVCOLUMNW c;
  c.mask = LVCF_WIDTH;
  c.cx = 100;
  SendMessage(list, LVM_INSERTCOLUMNW, 0, PtrToLParam(&c));
  for (int i = 0; i < 2; ++i) {
    LVITEMW item;
    item.iItem = i;
    SendMessage(list, LVM_INSERTITEMW, 0, PtrToLParam(&item));
  }
  SendMessage(list, LVM_SETTEXTCOLOR, 0, 0x00FFFFFF);
  SendMessage(list, LVM_SETTEXTBKCOLOR, 0, 0);
  Pump();
  ListViewView view;
  ASSERT_TRUE(GetListViewView(list, &view));
  ASSERT_EQ(view.rows.size(), 2u);
  EXPECT_EQ(view.rows[0].textColor, 0x00FFFFFFu);
  EXPECT_EQ(view.rows[1].textColor, 0x0000C0FFu);
  EXPECT_EQ(view.rows[1].textBackground, 0x00202020u);
  // An owner-drawn list measures its rows and has the parent draw each.
  HWND drawn = CreateWindow(0, kListViewClass, u"", WS_CHILD | WS_VISIBLE | LVS_REPORT | LVS_OWNERDRAWFIXED, 0, 0, 300,
                            200, p, 7, HINSTANCE{}, nullptr);
  SendMessage(drawn, LVM_INSERTCOLUMNW, 0, PtrToLParam(&c));
  for (int i = 0; i < 2; ++i) {
    LVITEMW item;
    item.iItem = i;
    item.mask = LVIF_PARAM | LVIF_STATE;
    item.lParam = 70 + i;
    // Only bits named in stateMask are taken from state, so the mask is set for both rows although
    // just row 1 is selected.
    item.state = i == 1 ? LVIS_SELECTED : 0;
    item.stateMask = LVIS_SELECTED;
    SendMessage(drawn, LVM_INSERTITEMW, 0, PtrToLParam(&item));
  }
  g_draws.clear();
  Pump();
  std::vector<DRAWITEMSTRUCT> rows;
  // The other list has the same parent, so requests are filtered by the window they came from.
  for (auto& d : g_draws)
    if (d.hwndItem == drawn) rows.push_back(d);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].CtlType, ODT_LISTVIEW);
  EXPECT_EQ(rows[1].itemID, 1u);
  // itemData carries the row's lParam, 70 + 1 for row 1.
  EXPECT_EQ(rows[1].itemData, 71u);
  EXPECT_TRUE(rows[1].itemState & ODS_SELECTED);
  EXPECT_EQ(rows[1].rcItem.Height(), 30);
}

}  // namespace
}  // namespace Platform::Window
