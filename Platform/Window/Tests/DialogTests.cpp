// Dialogs: templates to control rectangles, the dialog keys, modal loops on
// any thread, message boxes answered by keys and clicks.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Platform/Graphics/Drawing.h"
#include "Platform/Window/Controls.h"
#include "Platform/Window/Dialog.h"
#include "Platform/Window/Menu.h"
#include "Platform/Window/Resources.h"
#include "WindowTestSupport.h"

namespace Platform::Window {
namespace {

using namespace Testing;

// Creates dialogs and message boxes from templates or box types and checks their layout, focus
// moves, commands and results. Modeless dialogs run on the test thread: keys are injected,
// PumpDialog offers the queued messages to HandleDialogMessage, and the Recording procedure
// collects clicks in g_commands, which a test clears before it relies on the contents. Modal
// dialogs and boxes block the thread that runs them, so a second thread either runs the dialog or
// plays the user. Globals link the plain procedures to the running test.
class Dialogs : public WindowTest {};

std::vector<std::pair<int32_t, uint32_t>> g_commands;  // (id, notification)

// Records button clicks (the edit's focus notices are left out).
intptr_t Recording(HWND, uint32_t message, WPARAM wParam, LPARAM) {
  if (message == WM_COMMAND && HiWord(wParam) == BN_CLICKED) g_commands.emplace_back(LoWord(wParam), HiWord(wParam));
  // Answering 1 to WM_INITDIALOG lets the dialog place the initial focus itself, which the key
  // table relies on. Commands count as handled even when they are not recorded.
  return message == WM_INITDIALOG ? 1 : (message == WM_COMMAND ? 1 : 0);
}

// Both positions are taken on the screen and the dialog's client origin is subtracted, so caption
// and border widths do not enter the expected numbers.
RECT ClientRectOf(HWND dialog, HWND control) {
  RECT r;
  GetWindowRect(control, &r);
  POINT o{0, 0};
  ClientToScreen(dialog, &o);
  Graphics::OffsetRect(&r, -o.x, -o.y);
  return r;
}

// Runs the dialog's keyboard loop until nothing is left.
void PumpDialog(HWND dialog) {
  MSG m;
  while (PeekMessage(&m, HWND{}, 0, 0, PM_REMOVE)) {
    // A message taken here has already been translated and dispatched as needed, so only refused
    // ones go through the usual two calls. Doing both would deliver a key twice.
    if (!HandleDialogMessage(dialog, &m)) {
      TranslateMessage(m);
      DispatchMessage(m);
    }
  }
}

TEST_F(Dialogs, TemplatesGiveControlRectanglesInBaseUnits) {
  DialogTemplate t;
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | DS_SETFONT;
  t.cx = 344;
  t.cy = 241;
  t.fontFace = u"MS Shell Dlg";
  t.pointSize = 8;
  t.items = {
      DialogItemTemplate{kStaticClass, u"", 1067, WS_VISIBLE, 0, 7, 7, 329, 192},
      DialogItemTemplate{kStaticClass, u"", 1024, WS_VISIBLE, 0, 7, 205, 329, 8},
      DialogItemTemplate{kButtonClass, u"&Cancel", 1004, WS_VISIBLE | WS_TABSTOP, 0, 260, 220, 76, 14},
  };
  HWND d = CreateModelessDialog(t, HWND{}, Recording, 0);
  ASSERT_TRUE(d);
  RECT client;
  GetClientRect(d, &client);
  // The template size is that of the client area; the frame comes on top. The base unit is 6 by
  // 13: 344 x 6 / 4 = 516, and 241 x 13 / 8 = 391.6, which rounds to 392.
  EXPECT_EQ(client, (RECT{0, 0, 516, 392}));  // 344 x 6 / 4, 241 x 13 / 8 rounded
  // Position and size are rounded separately, with halves going up: 7 x 6 / 4 = 10.5 gives 11, and
  // 329 x 6 / 4 = 493.5 gives 494. Vertically, 7 x 13 / 8 = 11.4 gives 11 and 192 x 13 / 8 is
  // exactly 312.
  EXPECT_EQ(ClientRectOf(d, GetDialogItem(d, 1067)), (RECT{11, 11, 11 + 494, 11 + 312}));
  EXPECT_EQ(ClientRectOf(d, GetDialogItem(d, 1024)), (RECT{11, 333, 11 + 494, 333 + 13}));
  // The top, 220 x 13 / 8 = 357.5, goes up to 358, and the height, 14 x 13 / 8 = 22.75, to 23.
  EXPECT_EQ(ClientRectOf(d, GetDialogItem(d, 1004)), (RECT{390, 358, 390 + 114, 358 + 23}));
  EXPECT_EQ(GetWindowText(GetDialogItem(d, 1004)), u"&Cancel");
  EXPECT_EQ(GetClassName(d), kDialogClass);
  // Every control got the dialog's font.
  const LRESULT font = SendMessage(d, WM_GETFONT, 0, 0);
  EXPECT_NE(font, 0);
  // The same handle is expected, not just a similar font: the controls share the one that the
  // dialog owns.
  EXPECT_EQ(SendDialogItemMessage(d, 1004, WM_GETFONT, 0, 0), font);
  EXPECT_EQ(SendDialogItemMessage(d, 1067, WM_GETFONT, 0, 0), font);
  // DS_CENTER puts the dialog in the middle of the work area.
  t.style |= DS_CENTER;
  HWND centred = CreateModelessDialog(t, HWND{}, Recording, 0);
  RECT r;
  GetWindowRect(centred, &r);
  RECT work = GetWorkArea();
  // The formula adds no left or top edge, so it holds for a work area that starts at the screen's
  // origin.
  EXPECT_EQ(r.left, (work.Width() - r.Width()) / 2);
  EXPECT_EQ(r.top, (work.Height() - r.Height()) / 2);
  // Counted while both dialogs are alive. Two fonts fewer after both are destroyed means one font
  // for each dialog, however many controls use it.
  const int64_t fontsBefore = Graphics::LiveObjectCount(Graphics::ObjectKind::Font);
  DestroyWindow(centred);
  DestroyWindow(d);
  EXPECT_EQ(Graphics::LiveObjectCount(Graphics::ObjectKind::Font), fontsBefore - 2);  // dialog fonts freed
}

TEST_F(Dialogs, RegisteredTemplatesAreFoundByNumber) {
  DialogTemplate t;
  t.style = WS_POPUP | WS_VISIBLE;
  t.cx = 40;
  t.cy = 16;
  t.title = u"numbered";
  // Static, so the registration object lives on after this test. The number 9105 used below must
  // stay unregistered for the failure checks to hold.
  static DialogTemplateRegistration registration(9104, t);
  HWND d = CreateModelessDialog(GetProgramInstance(), 9104, HWND{}, Recording, 0);
  ASSERT_TRUE(d);
  EXPECT_EQ(GetWindowText(d), u"numbered");
  EXPECT_TRUE(IsWindowVisible(d));
  EXPECT_FALSE(CreateModelessDialog(GetProgramInstance(), 9105, HWND{}, Recording, 0));
  // A modal run that cannot start returns -1, where the modeless call gives a null window.
  EXPECT_EQ(RunModalDialog(GetProgramInstance(), 9105, HWND{}, Recording, 0), -1);
}

// A dialog for the key table: edit, push button, a disabled and a hidden
// tab stop, a check box, OK and Cancel.
DialogTemplate KeyDialog(bool defaultOk) {
  DialogTemplate t;
  t.style = WS_POPUP | WS_CAPTION | WS_VISIBLE;
  t.cx = 200;
  t.cy = 120;
  // The item order below is the tab order. "Hidden" leaves out WS_VISIBLE and "Off" is disabled,
  // so both have the tab stop style and yet must be skipped.
  const uint32_t tab = WS_VISIBLE | WS_TABSTOP;
  t.items = {
      DialogItemTemplate{kEditClass, u"text", 10, tab | WS_BORDER, 0, 5, 5, 100, 12},
      DialogItemTemplate{kButtonClass, u"&Apply", 100, tab, 0, 5, 20, 50, 14},
      DialogItemTemplate{kButtonClass, u"Off", 101, tab | WS_DISABLED, 0, 60, 20, 50, 14},
      DialogItemTemplate{kButtonClass, u"Hidden", 102, WS_TABSTOP, 0, 115, 20, 50, 14},
      DialogItemTemplate{kButtonClass, u"&Check", 103, tab | BS_AUTOCHECKBOX, 0, 5, 40, 80, 10},
      DialogItemTemplate{kButtonClass, u"OK", IDOK, tab | (defaultOk ? BS_DEFPUSHBUTTON : 0u), 0, 60, 100, 50, 14},
      DialogItemTemplate{kButtonClass, u"Cancel", IDCANCEL, tab, 0, 115, 100, 50, 14},
  };
  return t;
}

// One row of the key table: the starting focus, the keys, and the focus and clicks expected after
// them. The name also becomes part of the test's name, so it must be unique and made of letters
// and digits.
struct KeyCase {
  const char* name;
  bool defaultOk;
  int32_t focusId;             // 0: leave the focus where the dialog put it
  std::vector<uint32_t> keys;  // VK_SHIFT held around a key is written as 0x1000 | key
  // A 0 here would leave the final focus unchecked.
  int32_t expectFocus;
  std::vector<int32_t> expectCommands;
  // Id to announce with DM_SETDEFID before the keys; 0 sends nothing. It is last and has a default
  // so that most rows can leave it out.
  int32_t setDefault = 0;
};

// Found by the test library through the argument's type, so a failure shows the row's name.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class DialogKeys : public WindowTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(DialogKeys, MoveTheFocusAndSendTheRightCommands) {
  const KeyCase& c = GetParam();
  // The list is global and still holds clicks from earlier tests.
  g_commands.clear();
  HWND d = CreateModelessDialog(KeyDialog(c.defaultOk), HWND{}, Recording, 0);
  ASSERT_TRUE(d);
  PumpDialog(d);
  EXPECT_EQ(GetFocus(), GetDialogItem(d, 10));  // the first tab stop
  if (c.focusId) SetFocus(GetDialogItem(d, c.focusId));
  if (c.setDefault) SendMessage(d, DM_SETDEFID, static_cast<WPARAM>(c.setDefault), 0);
  for (uint32_t k : c.keys) {
    // The Shift release is queued before anything is pumped, so the dialog has to judge Shift as
    // it was when Tab was pressed, not as it is by the time the message is read. The mask 0xFFF
    // takes the marker off the key code.
    if (k & 0x1000) InjectKey(VK_SHIFT, true);
    InjectKeyPress(k & 0xFFF);
    if (k & 0x1000) InjectKey(VK_SHIFT, false);
    // Pumping after each key lets the focus settle, so the next key goes to the control that has
    // it by then.
    PumpDialog(d);
  }
  if (c.expectFocus) {
    EXPECT_EQ(GetControlId(GetFocus()), c.expectFocus);
  }
  std::vector<int32_t> ids;
  for (auto& [id, code] : g_commands) {
    EXPECT_EQ(code, BN_CLICKED);
    ids.push_back(id);
  }
  EXPECT_EQ(ids, c.expectCommands);
}

// From 100, Tab passes the disabled 101 and hidden 102 to reach 103, and Shift+Tab returns the
// same way. Enter prefers a focused push button, then the default id, then falls back to IDOK when
// no default exists. The mnemonic row starts on the check box because the edit would take the A as
// text.
INSTANTIATE_TEST_SUITE_P(Table, DialogKeys,
                         ::testing::Values(KeyCase{"TabToButton", false, 0, {VK_TAB}, 100, {}},
                                           KeyCase{"TabSkipsDisabledAndHidden", false, 100, {VK_TAB}, 103, {}},
                                           KeyCase{"TabWraps", false, IDCANCEL, {VK_TAB}, 10, {}},
                                           KeyCase{"ShiftTabGoesBack", false, 0, {0x1000 | VK_TAB}, IDCANCEL, {}},
                                           KeyCase{"ShiftTabSkipsBack", false, 103, {0x1000 | VK_TAB}, 100, {}},
                                           KeyCase{"EnterOnFocusedPushButton", true, 100, {VK_RETURN}, 100, {100}},
                                           KeyCase{"EnterWithDefaultStyle", true, 10, {VK_RETURN}, 10, {IDOK}},
                                           KeyCase{
                                               "EnterWithDefaultId", false, 10, {VK_RETURN}, 10, {IDCANCEL}, IDCANCEL},
                                           KeyCase{"EnterWithoutDefault", false, 10, {VK_RETURN}, 10, {IDOK}},
                                           KeyCase{"Escape", true, 10, {VK_ESCAPE}, 10, {IDCANCEL}},
                                           KeyCase{"SpaceClicksFocusedButton", false, 100, {VK_SPACE}, 100, {100}},
                                           KeyCase{"SpaceTogglesCheckBox", false, 103, {VK_SPACE}, 103, {103}},
                                           KeyCase{"MnemonicOutsideAnEdit", false, 103, {'A'}, 100, {100}}),
                         [](const ::testing::TestParamInfo<KeyCase>& i) { return i.param.name; });

TEST_F(Dialogs, SpaceTogglesTheAutoCheckBox) {
  HWND d = CreateModelessDialog(KeyDialog(false), HWND{}, Recording, 0);
  HWND check = GetDialogItem(d, 103);
  SetFocus(check);
  // The key table sees only the click command; here the stored check state is read before and
  // after the key.
  EXPECT_EQ(IsDialogButtonChecked(d, 103), BST_UNCHECKED);
  InjectKeyPress(VK_SPACE);
  PumpDialog(d);
  EXPECT_EQ(IsDialogButtonChecked(d, 103), BST_CHECKED);
}

int g_editKeyDowns = 0;
int g_editChars = 0;
// The edit's own procedure, to which CountingEdit passes everything on. It must be set before the
// edit receives a message through the replacement.
WNDPROC g_editProc = nullptr;

LRESULT CountingEdit(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_KEYDOWN) ++g_editKeyDowns;
  if (message == WM_CHAR) ++g_editChars;
  return CallWindowProcedure(g_editProc, window, message, wParam, lParam);
}

TEST_F(Dialogs, AMessageTakenByTheDialogIsNotDispatchedTwice) {
  HWND d = CreateModelessDialog(KeyDialog(false), HWND{}, Recording, 0);
  HWND edit = GetDialogItem(d, 10);
  // Setting the procedure returns the old one, which is kept so that the edit goes on working
  // underneath the counters.
  g_editProc = reinterpret_cast<WNDPROC>(SetWindowValue(edit, GWLP_WNDPROC, reinterpret_cast<intptr_t>(CountingEdit)));
  SetFocus(edit);
  // Selects the whole text, so the typed letter replaces "text" and the final content is just "z",
  // in lower case because Shift is not held.
  SendMessage(edit, EM_SETSEL, 0, -1);
  // Reset after the setup, so only the injected key is counted.
  g_editKeyDowns = g_editChars = 0;
  InjectKeyPress('Z');
  int taken = 0, dispatched = 0;
  MSG m;
  while (PeekMessage(&m, HWND{}, 0, 0, PM_REMOVE)) {
    if (HandleDialogMessage(d, &m)) {
      ++taken;
    } else {
      ++dispatched;
      TranslateMessage(m);
      DispatchMessage(m);
    }
  }
  // One key-down and one character show that HandleDialogMessage delivered the key itself and that
  // nothing delivered it again. The loop's own branch must not have run at all.
  EXPECT_EQ(g_editKeyDowns, 1);
  EXPECT_EQ(g_editChars, 1);
  EXPECT_EQ(dispatched, 0);
  EXPECT_GE(taken, 3);  // key down, character, key up
  EXPECT_EQ(GetWindowText(edit), u"z");
  // Messages of other windows are left to the caller.
  HWND other = MakeTopLevel(WS_POPUP);
  MSG foreign;
  // Filled in by hand and never queued: only the target window matters for the answer.
  foreign.hwnd = other;
  foreign.message = WM_USER;
  EXPECT_FALSE(HandleDialogMessage(d, &foreign));
}

TEST_F(Dialogs, CloseBecomesCancelUnlessCancelIsDisabled) {
  g_commands.clear();
  HWND d = CreateModelessDialog(KeyDialog(false), HWND{}, Recording, 0);
  // The close arrives as a click on Cancel. Recording does not end the dialog on it, so the same
  // window can be used for the second half.
  SendMessage(d, WM_CLOSE, 0, 0);
  PumpDialog(d);
  EXPECT_EQ(g_commands, (std::vector<std::pair<int32_t, uint32_t>>{{IDCANCEL, BN_CLICKED}}));
  EnableWindow(GetDialogItem(d, IDCANCEL), false);
  SendMessage(d, WM_CLOSE, 0, 0);
  PumpDialog(d);
  // Still one command: with Cancel disabled the close is dropped, and the window stays.
  EXPECT_EQ(g_commands.size(), 1u);
  EXPECT_TRUE(IsWindow(d));
}

// ---- Modal loops -----------------------------------------------------------------

struct ModalProbe {
  HWND owner;
  // -1 means not looked at, 0 disabled and 1 enabled. The fields are atomic because the dialog's
  // thread writes them and the test thread reads them.
  std::atomic<int> ownerEnabledInside{-1};
  std::atomic<uint32_t> thread{0};
};
// Points to a local of the running test, so it is valid only while that test's dialog is up.
ModalProbe* g_probe = nullptr;

// Ends the dialog from a message posted to itself instead of from WM_INITDIALOG, so the modal loop
// is really running when the owner's state is read. The 42 is what RunModalDialog must return.
intptr_t EndsItself(HWND dialog, uint32_t message, WPARAM, LPARAM) {
  if (message == WM_INITDIALOG) {
    PostMessage(dialog, WM_USER, 0, 0);
    return 1;
  }
  if (message == WM_USER) {
    g_probe->thread = GetCurrentThreadId();
    if (g_probe->owner) g_probe->ownerEnabledInside = IsWindowEnabled(g_probe->owner) ? 1 : 0;
    EndDialog(dialog, 42);
    return 1;
  }
  return 0;
}

class DialogThreads : public WindowTest {};

TEST_F(DialogThreads, ModalDialogsRunOnAWorkerWithAndWithoutOwner) {
  DialogTemplate t;
  t.style = WS_POPUP | WS_CAPTION;
  t.cx = 80;
  t.cy = 40;
  for (bool withOwner : {true, false}) {
    ModalProbe probe;
    g_probe = &probe;
    // Made in both passes: even when it is not the dialog's owner, it receives the message that
    // wakes the test thread.
    HWND owner = MakeTopLevel(WS_OVERLAPPEDWINDOW | WS_VISIBLE);
    probe.owner = withOwner ? owner : HWND{};
    std::atomic<intptr_t> result{0};
    std::atomic<bool> done{false};
    std::thread worker([&] {
      result = RunModalDialog(t, probe.owner, EndsItself, 0);
      // Set before the post, so the wake-up message finds the flag already true. Meanwhile the
      // test thread keeps dispatching, since the owner window belongs to it and the worker's
      // dialog needs it to respond.
      done = true;
      PostMessage(owner, WM_NULL, 0, 0);
    });
    MSG m;
    while (!done && GetMessage(&m, HWND{}, 0, 0) > 0) DispatchMessage(m);
    worker.join();
    EXPECT_EQ(result, 42);
    EXPECT_NE(probe.thread, GetCurrentThreadId());
    if (withOwner) {
      EXPECT_EQ(probe.ownerEnabledInside, 0);  // disabled while the dialog ran
    }
    // The owner must be usable again after the dialog has ended, and must never have been left
    // disabled in the pass without an owner.
    EXPECT_TRUE(IsWindowEnabled(owner));
    DestroyWindow(owner);
  }
  g_probe = nullptr;
}

// ---- Message boxes -------------------------------------------------------------------

struct BoxCase {
  const char* name;
  uint32_t type;
  // Runs on the user thread while the box's loop runs on the thread whose id is passed in.
  std::function<void(uint32_t ui)> answer;
  int32_t expected;
};

// Waits after the key, so a following step meets the box in its new state, as when Tab is followed
// by Enter.
void Key(uint32_t ui, uint32_t vk) {
  InjectKeyPress(vk);
  WaitForThreadIdle(ui, 60000);
}

// The box is found as the foreground window, so it has to be up and idle before this is called.
// The click goes to the middle of the button, in screen coordinates.
void ClickButton(uint32_t ui, int32_t id) {
  HWND box = GetForegroundWindow();
  RECT r;
  GetWindowRect(GetDialogItem(box, id), &r);
  InjectClick(POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2});
  WaitForThreadIdle(ui, 60000);
}

void CloseBox(uint32_t ui) {
  HWND box = GetForegroundWindow();
  // Sends the command that the caption's close button would send. Being posted, it is handled by
  // the box's own loop in turn.
  PostMessage(box, WM_SYSCOMMAND, SC_CLOSE, 0);
  WaitForThreadIdle(ui, 60000);
}

void PrintTo(const BoxCase& c, std::ostream* os) { *os << c.name; }

class MessageBoxThreads : public WindowTest, public ::testing::WithParamInterface<BoxCase> {};

TEST_P(MessageBoxThreads, AreAnsweredByKeysAndClicks) {
  const BoxCase& c = GetParam();
  HWND owner = MakeTopLevel(WS_OVERLAPPEDWINDOW | WS_VISIBLE);
  const uint32_t ui = GetCurrentThreadId();
  std::atomic<bool> userDone{false};
  // Started before the box because ShowMessageBox does not return until it is answered. The first
  // wait is met once the box's loop on the test thread has gone idle.
  std::thread user([&] {
    WaitForThreadIdle(ui, 60000);
    c.answer(ui);
    userDone = true;
    PostThreadMessage(ui, WM_NULL, 0, 0);
  });
  const int32_t answer = ShowMessageBox(owner, u"Restart now?", u"Restart required", c.type);
  MSG m;
  while (!userDone && GetMessage(&m, HWND{}, 0, 0) > 0) DispatchMessage(m);
  // The box can return while the answer is still waiting for this thread to go idle, which is why
  // messages are dispatched until the user is done and only then is the thread joined.
  user.join();
  EXPECT_EQ(answer, c.expected);
  EXPECT_TRUE(IsWindowEnabled(owner));
}

// A yes/no box has no cancel choice, so Escape and close leave it open and the later Y still finds
// it. With OK as the only button both give IDOK. MB_DEFBUTTON2 makes Enter answer No without a
// Tab.
INSTANTIATE_TEST_SUITE_P(
    Table, MessageBoxThreads,
    ::testing::Values(
        BoxCase{"YesNoEnterIsYes", MB_YESNO, [](uint32_t ui) { Key(ui, VK_RETURN); }, IDYES},
        BoxCase{"YesNoTabEnterIsNo", MB_YESNO,
                [](uint32_t ui) {
                  Key(ui, VK_TAB);
                  Key(ui, VK_RETURN);
                },
                IDNO},
        BoxCase{"YesNoMnemonic", MB_YESNO, [](uint32_t ui) { Key(ui, 'N'); }, IDNO},
        BoxCase{"YesNoEscapeAndCloseDoNothing", MB_YESNO,
                [](uint32_t ui) {
                  Key(ui, VK_ESCAPE);
                  CloseBox(ui);
                  Key(ui, 'Y');
                },
                IDYES},
        BoxCase{"YesNoSecondDefault", MB_YESNO | MB_DEFBUTTON2, [](uint32_t ui) { Key(ui, VK_RETURN); }, IDNO},
        BoxCase{"YesNoClickNo", MB_YESNO, [](uint32_t ui) { ClickButton(ui, IDNO); }, IDNO},
        BoxCase{"YesNoClickYes", MB_YESNO | MB_ICONQUESTION, [](uint32_t ui) { ClickButton(ui, IDYES); }, IDYES},
        BoxCase{"OkCancelEscape", MB_OKCANCEL, [](uint32_t ui) { Key(ui, VK_ESCAPE); }, IDCANCEL},
        BoxCase{"OkEscapeIsOk", MB_OK, [](uint32_t ui) { Key(ui, VK_ESCAPE); }, IDOK},
        BoxCase{"OkCloseIsOk", MB_OK | MB_ICONWARNING, [](uint32_t ui) { CloseBox(ui); }, IDOK}),
    [](const ::testing::TestParamInfo<BoxCase>& i) { return i.param.name; });

TEST_F(DialogThreads, AMessageBoxRunsOnAWorkerWithoutOwner) {
  std::atomic<int32_t> answer{0};
  std::atomic<uint32_t> boxThread{0};
  std::thread worker([&] {
    // Stored before the box is shown, so the test thread knows which thread's window to look for.
    boxThread = GetCurrentThreadId();
    answer = ShowMessageBox(HWND{}, u"Text", u"Caption", MB_OKCANCEL);
  });
  while (!boxThread) std::this_thread::yield();
  for (;;) {
    HWND f = GetForegroundWindow();
    // Another window may be in front until the box appears. The key is sent only once the
    // foreground window belongs to the worker and that thread is idle, or it could go to the wrong
    // window.
    if (f && GetWindowThreadProcessId(f, nullptr) == boxThread && WaitForThreadIdle(boxThread, 60000)) break;
    std::this_thread::yield();
  }
  Key(boxThread, VK_RETURN);
  // A plain join is enough here: the box has no owner, so it needs nothing from this thread's
  // message loop.
  worker.join();
  EXPECT_EQ(answer, IDOK);
}

}  // namespace
}  // namespace Platform::Window
