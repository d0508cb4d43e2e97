/*
 * Drives the installer's main window from outside and checks its class name, creation, window
 * procedure, media requests and modeless dialogs. Most tests start a UiThread, which owns the
 * window, while the test's own thread plays the worker and sends or posts messages or hands over a
 * lambda with Run. A post returns before its message is handled, so the tests wait with WaitIdle
 * or WaitPassesEnded before they look at results. Results come from the fixture's prompts_ and
 * progress_ recorders and from process-wide singletons, which must be set up before the step that
 * reads them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "Corvane/Sys/Mutex.h"
#include "Engine/TextUtil.h"
#include "Platform/Drives/Drives.h"
#include "Platform/Window/Constants.h"
#include "Platform/Window/Input.h"
#include "Platform/Window/Queue.h"
#include "Platform/Window/Resources.h"
#include "Platform/Window/Window.h"
#include "TestSupport/InstallerUi/UiTest.h"
#include "UI/Main/InstallerWindow.h"

namespace W = Platform::Window;
using TestSupport::InstallerUi::ProgressCall;
using TestSupport::InstallerUi::UiThread;

namespace {

// ---- Class name --------------------------------------------------------------

struct ClassNameCase {
  // Becomes the last part of the generated test name, so it must be unique in the list and hold
  // letters, digits or underscores.
  const char* name;
  // Loaded in list order. The precedence cases name the losing symbols first, so a rule of "first
  // one loaded wins" would fail them.
  std::vector<std::pair<const char*, const char*>> symbols;
  std::u16string expected;
};
// GoogleTest finds this by argument lookup and prints the case's name on a failure instead of the
// raw bytes of the struct.
void PrintTo(const ClassNameCase& c, std::ostream* os) { *os << c.name; }

class MakeClassNameTest : public ::testing::TestWithParam<ClassNameCase> {};

// This suite does not derive from UiTest, so it clears the installer state itself before loading
// the symbols, and clears the product data afterwards to keep a case's names out of later tests.
TEST_P(MakeClassNameTest, FirstDefinedSymbolNamesTheClass) {
  TestSupport::InstallerUi::ClearInstallerState();
  for (const auto& [name, value] : GetParam().symbols) InstallerProductData::Instance().SetLoaded(name, value);
  EXPECT_EQ(InstallerWindow::MakeClassName(), GetParam().expected);
  InstallerProductData::Instance().Clear();
}

// The two UTF-8 bytes C3 A9 must come out as the single UTF-16 unit 00E9. With none of the three
// symbols defined the whole name is empty, prefix and suffix included, and the creation tests
// below rely on such a name being refused.
INSTANTIATE_TEST_SUITE_P(
    Symbols, MakeClassNameTest,
    ::testing::Values(
        ClassNameCase{
            "ApplicationName", {{"ApplicationName", "Velmora"}}, u"(Corvane Entertainment) Velmora Installer"},
        ClassNameCase{"DisplayProductName",
                      {{"DisplayProductName", "Velmora II Gold"}},
                      u"(Corvane Entertainment) Velmora II Gold Installer"},
        ClassNameCase{"ProductName", {{"ProductName", "Velmora II"}}, u"(Corvane Entertainment) Velmora II Installer"},
        ClassNameCase{"ApplicationNameWinsOverTheOthers",
                      {{"ProductName", "P"}, {"DisplayProductName", "D"}, {"ApplicationName", "A"}},
                      u"(Corvane Entertainment) A Installer"},
        ClassNameCase{"DisplayProductNameWinsOverProductName",
                      {{"ProductName", "P"}, {"DisplayProductName", "D"}},
                      u"(Corvane Entertainment) D Installer"},
        ClassNameCase{"NonAsciiValueInUtf16",
                      {{"ProductName", "V\xC3\xA9lmora"}},
                      u"(Corvane Entertainment) V\u00e9lmora Installer"},
        ClassNameCase{"NoneOfThem", {{"OtherName", "X"}}, u""}),
    [](const ::testing::TestParamInfo<ClassNameCase>& info) { return std::string(info.param.name); });

// ---- Creation -------------------------------------------------------------------

class MainWindowCreation : public TestSupport::InstallerUi::UiTest {};

TEST_F(MainWindowCreation, HiddenCentredWindowOfTheProductClass) {
  // Loaded before the UI thread starts, because the caption is looked up while the window is being
  // created.
  InstallerLocalization::Instance().SetLoaded("Installer", "Velmora II Setup");
  UiThread ui;
  ASSERT_TRUE(ui.Created());
  InstallerApp& app = InstallerApp::Instance();
  const W::HWND window = app.GetMainWindow();
  ASSERT_TRUE(W::IsWindow(window));

  EXPECT_EQ(W::GetClassName(window), u"(Corvane Entertainment) Velmora II Installer");
  EXPECT_EQ(W::GetWindowText(window), u"Velmora II Setup");
  // WS_CLIPSIBLINGS is masked out because the window system adds it to top-level windows by
  // itself; the remaining bits must match exactly.
  EXPECT_EQ(W::GetWindowStyle(window) & ~W::WS_CLIPSIBLINGS, 0x00CA0000u);
  EXPECT_FALSE(W::IsWindowVisible(window));
  // Messages are delivered on the thread that created the window, so this ties the window
  // procedure to the UI thread.
  EXPECT_EQ(W::GetWindowThreadProcessId(window, nullptr), ui.ThreadId());

  W::WNDCLASSEXW info;
  ASSERT_TRUE(W::GetClassInfo(app.GetInstance(), app.GetClassName().c_str(), &info));
  EXPECT_EQ(info.style, W::CS_HREDRAW | W::CS_VREDRAW);
  EXPECT_EQ(info.lpfnWndProc, &InstallerWindow::ClassProc);
  EXPECT_EQ(info.cbClsExtra, 0);
  EXPECT_EQ(info.cbWndExtra, 0);
  EXPECT_EQ(info.hIcon, app.GetIcons().large);
  EXPECT_EQ(info.hIconSm, app.GetIcons().small);
  EXPECT_EQ(info.hCursor, W::LoadSystemCursor(W::IDC_ARROW));
  // A class background may be a system colour index plus one instead of a brush handle; the one
  // keeps index 0 apart from "no brush".
  EXPECT_EQ(info.hbrBackground.Value(), static_cast<uint32_t>(W::COLOR_WINDOW + 1));

  // Centred on the work area, the halves truncated.
  W::RECT rect;
  // The window's real size is read back and the expected corner worked out from it. With a work
  // area 1023 wide and a window 640 wide, the left edge is 383 / 2 = 191 units in from the area's
  // edge.
  ASSERT_TRUE(W::GetWindowRect(window, &rect));
  const W::RECT area = W::GetWorkArea();
  EXPECT_EQ(rect.left, area.left + (area.Width() - rect.Width()) / 2);
  EXPECT_EQ(rect.top, area.top + (area.Height() - rect.Height()) / 2);

  // A second creation keeps the window.
  bool again = false;
  // Runs on the thread that owns the window. The flag starts as false, so a true afterwards can
  // come from nothing but Create's own result.
  ui.Run([&] { again = InstallerWindow::Create(app); });
  EXPECT_TRUE(again);
  EXPECT_EQ(app.GetMainWindow(), window);
}

// A missing text is shown as its key in angle brackets, which keeps it visible to a tester; the
// restart prompt further down follows the same rule.
TEST_F(MainWindowCreation, CaptionWithoutLocalizationShowsTheKey) {
  UiThread ui;
  ASSERT_TRUE(ui.Created());
  EXPECT_EQ(W::GetWindowText(ui.MainWindow()), u"<Installer>");
}

TEST_F(MainWindowCreation, FailsWhenTheClassCannotBeRegistered) {
  // Taken by someone else.
  W::WNDCLASSEXW other;
  other.lpfnWndProc = &W::DefaultWindowProcedure;
  // The class record holds a bare pointer into this string, so the string has to stay alive and
  // unchanged through the registration.
  const std::u16string name = u"(Corvane Entertainment) Velmora II Installer";
  other.lpszClassName = name.c_str();
  ASSERT_NE(W::RegisterClass(other), 0);
  {
    // The inner scope ends this UI thread before the class is unregistered and before the second
    // thread starts.
    UiThread ui;
    EXPECT_FALSE(ui.Created());
    EXPECT_FALSE(InstallerApp::Instance().GetMainWindow());
  }
  // Gives the name back, so that later tests in the same process can register the real window
  // class under it.
  W::UnregisterClass(name.c_str(), W::HINSTANCE{});

  // No product name at all: an empty class name is refused.
  InstallerProductData::Instance().Clear();
  UiThread nameless;
  EXPECT_FALSE(nameless.Created());
  EXPECT_FALSE(InstallerApp::Instance().GetMainWindow());
}

// ---- Window procedure ---------------------------------------------------------

class MainWindowProcedure : public TestSupport::InstallerUi::UiTest {};

TEST_F(MainWindowProcedure, PlainMessages) {
  UiThread ui;
  ASSERT_TRUE(ui.Created());
  const W::HWND window = ui.MainWindow();

  // Zero is the answer that lets a window's creation go on.
  EXPECT_EQ(W::SendMessage(window, W::WM_CREATE, 0, 0), 0);
  // A nonzero answer says the background has been dealt with, so the default erase does not paint
  // it.
  EXPECT_EQ(W::SendMessage(window, W::WM_ERASEBKGND, 0, 0), 1);

  W::MINMAXINFO info;
  // Both sizes start at values the handler would not produce, so the checks show which field is
  // overwritten and which is left as it came.
  info.ptMaxSize = {640, 480};
  info.ptMaxTrackSize = {700, 500};
  EXPECT_EQ(W::SendMessage(window, W::WM_GETMINMAXINFO, 0, W::PtrToLParam(&info)), 0);
  EXPECT_EQ(info.ptMaxSize, (W::POINT{0, 0}));  // the application's size
  EXPECT_EQ(info.ptMaxTrackSize, (W::POINT{700, 500}));

  // Anything else is the default procedure's.
  EXPECT_EQ(W::SendMessage(window, W::WM_SETTEXT, 0, W::PtrToLParam(u"renamed")), 1);
  EXPECT_EQ(W::GetWindowText(window), u"renamed");

  // A UiCall runs and answers 0.
  int ran = 0;
  // The record is made with new and not deleted here: its ownership passes to the window procedure
  // along with the message.
  EXPECT_EQ(W::SendMessage(window, kUiCallMessage, 0,
                           W::PtrToLParam(new UiCall{[](void* p) { ++*static_cast<int*>(p); }, &ran})),
            0);
  EXPECT_EQ(ran, 1);
  // None of the messages above may end the message loop.
  EXPECT_FALSE(ui.LoopEnded());
}

// The expected removals are a running total, not a count for each code. 0x404 raises it to 1 and
// 0x405 to 2, 0x406 leaves it at 2, and a second 0x404 raises it to 3, which shows that a repeated
// code acts again.
TEST_F(MainWindowProcedure, TrayCodes) {
  UiThread ui;
  ASSERT_TRUE(ui.Created());
  const struct {
    uint32_t code;
    size_t removals;
  } cases[] = {{0x400, 0}, {0x402, 0}, {0x403, 0}, {0, 0}, {0x404, 1}, {0x405, 2}, {0x406, 2}, {0x404, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(W::SendMessage(ui.MainWindow(), kTrayNoticeMessage, 0, static_cast<W::LPARAM>(c.code)), 0);
    EXPECT_EQ(prompts_.TrayRemovals(), c.removals);
  }
  // A notice the shell posts, as it does for the tray icon.
  ASSERT_TRUE(W::PostMessage(ui.MainWindow(), kTrayNoticeMessage, 0, 0x405));
  // The post returns at once, so the count can be read only after the loop has gone idle.
  ASSERT_TRUE(ui.WaitIdle());
  // The three removals from the table plus the one posted here.
  EXPECT_EQ(prompts_.TrayRemovals(), 4u);
  EXPECT_FALSE(ui.LoopEnded());
}

// Each WM_CLOSE during an install has to set the stop request and disable Cancel again, without
// starting the teardown. The rounds show that this is not a one-time action.
TEST_F(MainWindowProcedure, CloseWhileInstallingOnlyRequestsAStopEachTime) {
  UiThread ui;
  ASSERT_TRUE(ui.Created());
  InstallerEngine& engine = InstallerEngine::Instance();
  engine.SetInstalling(true);
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    // Cleared each round, so that the flag seen below was set by this round's close and not by an
    // earlier one.
    engine.SetStopRequested(false);
    EXPECT_EQ(W::SendMessage(ui.MainWindow(), W::WM_CLOSE, 0, 0), 0);
    EXPECT_TRUE(engine.IsStopRequested());
    // The stop flag can be checked as soon as SendMessage returns, but the call that disables
    // Cancel is looked for only once the queue is empty.
    ASSERT_TRUE(ui.WaitIdle());
    EXPECT_EQ(progress_.Count(ProgressCall::kEnableCancel), static_cast<size_t>(round));
  }
  for (const ProgressCall& c : progress_.Calls()) EXPECT_FALSE(c.flag);  // each one disables Cancel
  // The loop runs on, and no teardown happened.
  EXPECT_TRUE(W::IsWindow(ui.MainWindow()));
  EXPECT_FALSE(ui.LoopEnded());
  EXPECT_EQ(prompts_.TrayRemovals(), 0u);
  bool served = false;
  // The last argument asks for a call that waits, so the flag on this stack is written before the
  // line returns and can be read next.
  EXPECT_TRUE(InstallerWindow::RunOnUiThread([](void* p) { *static_cast<bool*>(p) = true; }, &served, true));
  EXPECT_TRUE(served);

  // While finishing, a stop is not taken.
  engine.SetStopRequested(false);
  // Installing is still set here, so it is the finishing flag alone that turns the stop request
  // away.
  engine.SetFinishing(true);
  W::SendMessage(ui.MainWindow(), W::WM_CLOSE, 0, 0);
  EXPECT_FALSE(engine.IsStopRequested());
  EXPECT_FALSE(ui.LoopEnded());
  // The engine is a process-wide singleton; both flags go back so that a later test's close is not
  // taken for one during an install.
  engine.SetFinishing(false);
  engine.SetInstalling(false);
}

// What each teardown step saw of the others.
struct TeardownRecord {
  // Steps are added from the prompt hook during teardown while the test's thread may read them.
  Corvane::Mutex lock;
  std::vector<std::string> steps;
  void Add(std::string step) {
    Corvane::ScopedLock hold(lock);
    steps.push_back(std::move(step));
  }
  // Copies the steps under the lock and leaves them in place, so a second call returns the earlier
  // steps again.
  std::vector<std::string> Take() {
    Corvane::ScopedLock hold(lock);
    return steps;
  }
};

// Two teardown passes run on one window. The hook notes at each step whether the condition is
// still set and whether the file map is still held, which turns the order of the teardown into
// plain strings to compare.
TEST_F(MainWindowProcedure, TeardownRunsInOrderAndAsksForTheRestartOnce) {
  InstallerLocalization::Instance().SetLoaded("Win32_GenericRestartMessage", "Restart to finish the install?");
  Conditions::Instance().Set("PromptForRestart", true);
  // A weak pointer watches the map's release without keeping the map alive itself; a shared one
  // held here would make it look held for ever.
  std::weak_ptr<const MediaFileMap> map = GetMediaFileMap();
  ASSERT_FALSE(map.expired());

  TeardownRecord record;
  prompts_.SetHook([&](const std::string& what) {
    record.Add(what + (Conditions::Instance().IsSet("PromptForRestart") ? " condition-set" : " condition-clear") +
               (map.expired() ? " map-released" : " map-held"));
  });

  // The loop is set up for two passes, so the window is still there for the second close.
  UiThread ui({}, 2);
  ASSERT_TRUE(ui.Created());
  // The window survives the pass: the second pass closes it again.
  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE(pass);
    ASSERT_TRUE(InstallerApp::Instance().CloseMainWindow());
    ASSERT_TRUE(ui.WaitPassesEnded(pass));
    if (pass == 1) {
      EXPECT_TRUE(W::IsWindow(ui.MainWindow()));
      // Fetched again between the passes, after the first has ended and before the second close,
      // so the hook does not read the pointer while it is being replaced.
      map = GetMediaFileMap();
    }
  }
  ASSERT_TRUE(ui.WaitPassesEnded(2));
  // Pass one gives the first two entries: the condition is cleared before the prompt is shown, and
  // the map is released after the prompt but before the tray icon goes. Pass two finds the
  // condition clear and adds just the tray removal.
  EXPECT_EQ(record.Take(),
            (std::vector<std::string>{"restart condition-clear map-held", "tray remove condition-clear map-released",
                                      "tray remove condition-clear map-released"}));
  EXPECT_EQ(prompts_.RestartPrompts(), std::vector<std::string>{"Restart to finish the install?"});
  EXPECT_FALSE(Conditions::Instance().IsSet("PromptForRestart"));
}

// Sets the condition through SetRunTime rather than Set and closes twice. One prompt in all shows
// that the first pass cleared this kind as well. No text is loaded, so the prompt shows the key.
TEST_F(MainWindowProcedure, RestartConditionOfTheRunIsClearedToo) {
  Conditions::Instance().SetRunTime("PromptForRestart", true);
  UiThread ui({}, 2);
  ASSERT_TRUE(ui.Created());
  ASSERT_TRUE(InstallerApp::Instance().CloseMainWindow());
  ASSERT_TRUE(ui.WaitPassesEnded(1));
  ASSERT_TRUE(InstallerApp::Instance().CloseMainWindow());
  ASSERT_TRUE(ui.WaitPassesEnded(2));
  EXPECT_EQ(prompts_.RestartPrompts(), std::vector<std::string>{"<Win32_GenericRestartMessage>"});
}

// Sends the message without destroying the window. The teardown still runs and removes the tray
// icon once, and with PromptForRestart not set it asks nothing.
TEST_F(MainWindowProcedure, DestroyMessageTearsDownWithoutARestart) {
  UiThread ui;
  ASSERT_TRUE(ui.Created());
  EXPECT_EQ(W::SendMessage(ui.MainWindow(), W::WM_DESTROY, 0, 0), 0);
  ASSERT_TRUE(ui.WaitPassesEnded(1));
  EXPECT_TRUE(prompts_.RestartPrompts().empty());
  EXPECT_EQ(prompts_.TrayRemovals(), 1u);
}

// ---- Media requests -------------------------------------------------------------

class MediaRequests : public TestSupport::InstallerUi::UiTest {
 protected:
  // Drive E: holding a disc "VELMORA_2" with the check file.
  void InsertDisc() {
    // The check file is in place before the disc goes in, so a search started right after the
    // insertion can find it.
    TestSupport::WriteHostFile(disc_.Join("Data/disc2.tqx"), "disc two");
    Platform::Drives::InsertDisc('E', disc_.Path(), "VELMORA_2");
  }
  // A member, so that the folder behind drive E: lives until the test body has finished.
  TestSupport::TempDir disc_;
};

// The test's thread acts as the worker. RequestMedia has to carry the three texts to the UI
// thread, wait there for the prompt and bring the answer back, and the recorded call shows what
// arrived and on which thread.
TEST_F(MediaRequests, WorkerAsksThePromptWithTheRequestAndGetsItsAnswer) {
  UiThread ui;
  ASSERT_TRUE(ui.Created());
  prompts_.SetDiscAnswer("F:\\");
  EXPECT_EQ(InstallerWindow::RequestMedia("VELMORA_2", "Data\\disc2.tqx", "Disc 2"), "F:\\");
  auto calls = prompts_.DiscPrompts();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].instance, InstallerApp::Instance().GetInstance());
  EXPECT_TRUE(calls[0].instance);
  EXPECT_EQ(calls[0].owner, ui.MainWindow());  // no progress window
  EXPECT_EQ(calls[0].volumeLabel, "VELMORA_2");
  EXPECT_EQ(calls[0].checkFile, "Data\\disc2.tqx");
  EXPECT_EQ(calls[0].discTitle, "Disc 2");
  // The request was made on the test's thread, yet the prompt ran on the thread that owns the
  // window.
  EXPECT_EQ(calls[0].thread, ui.ThreadId());

  // With the progress window open, it owns the prompt.
  std::atomic<uint32_t> dialog{0};
  // The window is created on the UI thread and its handle handed back as a plain number in an
  // atomic.
  ui.Run([&] {
    dialog =
        W::CreateWindow(0, u"Static", u"progress", W::WS_POPUP, 0, 0, 10, 10, W::HWND{}, 0, W::HINSTANCE{}, nullptr)
            .Value();
  });
  progress_.SetWindow(W::HWND{dialog.load()});
  prompts_.SetDiscAnswer("");  // cancelled
  EXPECT_EQ(InstallerWindow::RequestMedia("", "x.dat", "Disc 3"), "");
  // The recorder's list is fetched afresh; the one taken above still describes the first call.
  calls = prompts_.DiscPrompts();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].owner, W::HWND{dialog.load()});
  EXPECT_EQ(calls[1].volumeLabel, "");

  // The message itself answers 1, with the result in the request.
  prompts_.SetDiscAnswer("H:\\");
  char result[kMediaResultSize] = {};
  // The request points at texts and a buffer on this stack. That works because SendMessage does
  // not return before the message has been handled.
  MediaRequest request{"L", "f", "t", result};
  EXPECT_EQ(W::SendMessage(ui.MainWindow(), kRequestMediaMessage, 0, W::PtrToLParam(&request)), 1);
  EXPECT_STREQ(result, "H:\\");

  // The same call through the engine's seam.
  prompts_.SetDiscAnswer("G:\\");
  EXPECT_EQ(GetUiServices().RequestMedia("L", "f", "t"), "G:\\");
  // The recorder should not go on naming this window once the test is over.
  progress_.SetWindow(W::HWND{});
}

// The call starts on the UI thread itself, and the recorded thread id must equal the caller's.
TEST_F(MediaRequests, OnTheUiThreadThePromptRunsDirectly) {
  UiThread ui;
  ASSERT_TRUE(ui.Created());
  prompts_.SetDiscAnswer("E:\\");
  std::string root;
  uint32_t caller = 0;
  ui.Run([&] {
    caller = W::GetCurrentThreadId();
    root = InstallerWindow::RequestMedia("VELMORA_2", "Data\\disc2.tqx", "Disc 2");
  });
  EXPECT_EQ(root, "E:\\");
  ASSERT_EQ(prompts_.DiscPrompts().size(), 1u);
  EXPECT_EQ(prompts_.DiscPrompts()[0].thread, caller);
}

TEST_F(MediaRequests, WithoutAPromptOnlyTheDrivesAreSearched) {
  // With no prompt registered, RequestMedia falls back to searching the drives, so the same
  // request fails before the disc is inserted and finds E: after it.
  RegisterPromptService(nullptr);
  UiThread ui;
  ASSERT_TRUE(ui.Created());
  EXPECT_EQ(InstallerWindow::RequestMedia("VELMORA_2", "Data\\disc2.tqx", "Disc 2"), "");
  InsertDisc();
  EXPECT_EQ(InstallerWindow::RequestMedia("VELMORA_2", "Data\\disc2.tqx", "Disc 2"), "E:\\");
  // Volume labels are compared without regard to case.
  EXPECT_EQ(InstallerWindow::RequestMedia("velmora_2", "Data\\disc2.tqx", "Disc 2"), "E:\\");
  EXPECT_EQ(InstallerWindow::RequestMedia("OTHER", "Data\\disc2.tqx", "Disc 2"), "");
  // Puts the fixture's own prompt back in place of the null one.
  RegisterPromptService(&prompts_);
}

// Sends the search message directly, past RequestMedia. The answer is 1 whether or not a drive
// fits; a miss shows as an empty result, so callers have to look at the buffer and not at the
// return value.
TEST_F(MediaRequests, DriveSearchMessage) {
  InsertDisc();
  UiThread ui;
  ASSERT_TRUE(ui.Created());
  const struct {
    const char* label;
    const char* file;
    const char* expected;
  } cases[] = {
      {"VELMORA_2", "Data\\disc2.tqx", "E:\\"},
      {"", "Data\\disc2.tqx", "E:\\"},  // any labelled volume
      {"VELMORA_2", "Data\\missing.tqx", ""},
      {"VELMORA_3", "Data\\disc2.tqx", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.file);
    char result[kMediaResultSize] = {};
    MediaRequest request{c.label, c.file, "title is not read", result};
    EXPECT_EQ(W::SendMessage(ui.MainWindow(), kFindDriveMessage, 0, W::PtrToLParam(&request)), 1);
    EXPECT_STREQ(result, c.expected);
  }
  // The search must stay silent even though a prompt is registered.
  EXPECT_TRUE(prompts_.DiscPrompts().empty());
}

TEST_F(MediaRequests, WithoutAMainWindowTheAnswerIsEmpty) {
  // Makes the application forget its main window. The prompt has an answer ready, so an empty
  // result shows that it was not asked.
  InstallerApp::Instance().Reset();
  prompts_.SetDiscAnswer("E:\\");
  EXPECT_EQ(InstallerWindow::RequestMedia("VELMORA_2", "Data\\disc2.tqx", "Disc 2"), "");
  EXPECT_TRUE(prompts_.DiscPrompts().empty());
}

// ---- Modeless dialogs ---------------------------------------------------------------

constexpr uint32_t kCountMe = W::WM_USER + 7;
// Both numbers start from WM_USER, the range left to a window class, and stay clear of the first
// few after it, which dialogs use for their default button messages.
constexpr uint32_t kLeave = W::WM_USER + 8;

// Atomic because the dialog procedure counts on the UI thread while the test's thread reads and
// resets.
struct DialogCounts {
  std::atomic<int> counted{0};
  std::atomic<int> childCounted{0};
};
// The dialog procedure is a plain function and gets no pointer to the test, so it finds the
// counters here. This must be set before the first kCountMe arrives.
DialogCounts* g_counts = nullptr;

// Returns 1 for a message it has dealt with and 0 to leave the rest to the dialog manager.
intptr_t CountingDialog(W::HWND dialog, uint32_t message, W::WPARAM, W::LPARAM) {
  if (message == kCountMe) {
    ++g_counts->counted;
    return 1;
  }
  if (message == kLeave) {
    // Leaves the set while the loop is offering it the message.
    UnregisterModelessDialog(dialog);
    // Destroyed after it has left the set, so the loop does not find a dead handle there.
    W::DestroyWindow(dialog);
    return 1;
  }
  return message == W::WM_INITDIALOG ? 1 : 0;
}

// The template is not visible by itself; the keyboard test adds WS_VISIBLE because its dialog has
// to take the input.
W::DialogTemplate CountingTemplate() {
  W::DialogTemplate t;
  t.style = W::WS_POPUP | W::WS_CAPTION;
  t.cx = 100;
  t.cy = 50;
  W::DialogItemTemplate button;
  button.className = u"Button";
  button.text = u"OK";
  button.id = 1004;
  button.style = W::WS_VISIBLE | W::WS_TABSTOP;
  button.x = 10;
  button.y = 10;
  button.cx = 40;
  button.cy = 14;
  t.items.push_back(button);
  return t;
}

class ModelessDialogs : public TestSupport::InstallerUi::UiTest {};

// The loop offers a message to the registered dialogs before dispatching it. A count of 2 would
// mean it was both handled there and dispatched, and 0 that it was lost. The unregistered dialog
// covers the ordinary path.
TEST_F(ModelessDialogs, AMessageForARegisteredDialogReachesItOnce) {
  DialogCounts counts;
  g_counts = &counts;
  UiThread ui;
  ASSERT_TRUE(ui.Created());
  std::atomic<uint32_t> first{0}, second{0}, loose{0};
  // A window's messages go to the queue of the thread that created it, so the dialogs have to be
  // made on the UI thread for its loop to see them.
  ui.Run([&] {
    first = W::CreateModelessDialog(CountingTemplate(), W::HWND{}, &CountingDialog, 0).Value();
    second = W::CreateModelessDialog(CountingTemplate(), W::HWND{}, &CountingDialog, 0).Value();
    loose = W::CreateModelessDialog(CountingTemplate(), W::HWND{}, &CountingDialog, 0).Value();
    RegisterModelessDialog(W::HWND{first.load()});
    RegisterModelessDialog(W::HWND{second.load()});
  });
  // A handle value of zero means that the dialog was not created.
  ASSERT_TRUE(first && second && loose);

  const struct {
    const char* name;
    uint32_t target;
  } targets[] = {{"first", first}, {"second", second}, {"not registered", loose}};
  for (const auto& t : targets) {
    SCOPED_TRACE(t.name);
    counts.counted = 0;
    ASSERT_TRUE(W::PostMessage(W::HWND{t.target}, kCountMe, 0, 0));
    ASSERT_TRUE(ui.WaitIdle());
    EXPECT_EQ(counts.counted.load(), 1);
  }

  // The first dialog leaves the set while handling a message; the second
  // still gets its messages once.
  ASSERT_TRUE(W::PostMessage(W::HWND{first.load()}, kLeave, 0, 0));
  // Queued right behind kLeave, so the loop takes it up just after the set has changed.
  ASSERT_TRUE(W::PostMessage(W::HWND{second.load()}, kCountMe, 0, 0));
  ASSERT_TRUE(ui.WaitIdle());
  EXPECT_FALSE(W::IsWindow(W::HWND{first.load()}));
  // Discards whatever the message above counted, so the 1 below stands for the final post alone.
  counts.counted = 0;
  ASSERT_TRUE(W::PostMessage(W::HWND{second.load()}, kCountMe, 0, 0));
  ASSERT_TRUE(ui.WaitIdle());
  EXPECT_EQ(counts.counted.load(), 1);
  ui.Run([&] {
    // Looked at on the UI thread, where the set is changed. One entry is left: the first dialog
    // took itself out and the third was not registered.
    EXPECT_EQ(InstallerApp::Instance().ModelessDialogs().size(), 1u);
    UnregisterModelessDialog(W::HWND{second.load()});
  });
  // Cleared before the counters on this stack go away.
  g_counts = nullptr;
}

// Presses Escape twice, before and after registering the dialog. The count goes from 0 to 1, so
// the registration is what brings the key handling.
TEST_F(ModelessDialogs, RegisteredDialogGetsKeyboardNavigation) {
  UiThread ui;
  ASSERT_TRUE(ui.Created());
  std::atomic<uint32_t> dialog{0};
  std::atomic<int> clicks{0};
  // The procedure has to be a lambda without captures to become a function pointer, and such a
  // lambda can still reach a static variable.
  static std::atomic<int>* s_clicks = nullptr;
  s_clicks = &clicks;
  auto procedure = [](W::HWND, uint32_t message, W::WPARAM wParam, W::LPARAM) -> intptr_t {
    if (message == W::WM_COMMAND && W::LoWord(wParam) == W::IDCANCEL) ++*s_clicks;
    return message == W::WM_INITDIALOG ? 1 : 0;
  };
  ui.Run([&] {
    W::DialogTemplate t = CountingTemplate();
    t.style |= W::WS_VISIBLE;
    dialog = W::CreateModelessDialog(t, W::HWND{}, procedure, 0).Value();
    // Injected keys go to the foreground window, so the dialog must be in front before the first
    // key press.
    W::SetForegroundWindow(W::HWND{dialog.load()});
  });
  ASSERT_TRUE(ui.WaitIdle());
  // Escape becomes IDCANCEL only through the dialog's keyboard handling.
  W::InjectKeyPress(W::VK_ESCAPE);
  ASSERT_TRUE(ui.WaitIdle());
  EXPECT_EQ(clicks.load(), 0);
  ui.Run([&] { RegisterModelessDialog(W::HWND{dialog.load()}); });
  W::InjectKeyPress(W::VK_ESCAPE);
  ASSERT_TRUE(ui.WaitIdle());
  EXPECT_EQ(clicks.load(), 1);
  ui.Run([&] { UnregisterModelessDialog(W::HWND{dialog.load()}); });
  s_clicks = nullptr;
}

}  // namespace
