// The progress window on a real UI thread: driven through the notifier as
// the install thread drives it, with and without a page, its buttons under
// injected input, hidden processing mode and the skinned variant.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../Browser/Tests/FakeBrowser.h"
#include "Corvane/Sys/Event.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Engine/StartupValues.h"
#include "Engine/SymbolTable.h"
#include "Platform/Window/Constants.h"
#include "Platform/Window/Controls.h"
#include "Platform/Window/Dialog.h"
#include "Platform/Window/Input.h"
#include "Platform/Window/Queue.h"
#include "Platform/Window/Window.h"
#include "TestSupport/InstallerUi/UiTest.h"
#include "UI/Browser/BrowserHost.h"
#include "UI/Dialogs/AnchorLayout.h"
#include "UI/Notifier/UiNotifier.h"
#include "UI/Progress/ProgressWindow.h"

namespace W = Platform::Window;
using TestSupport::InstallerUi::UiThread;

namespace {

// Upper limit for every wait here that must succeed. Such a wait ends as soon as its condition
// holds, so the full minute passes only when a test is failing.
constexpr uint32_t kIdleMs = 60000;

// The controlling process's end of the hidden-mode link.
class RecordingLink : public HiddenModeLink {
 public:
  // The records live in the fixture, not in the link: the engine owns the link and destroys it in
  // TearDown, while the tests still need what it wrote. The lock is there because the link may be
  // called from another thread than the one that reads.
  struct Shared {
    Corvane::Mutex lock;
    std::vector<std::pair<uint32_t, uint32_t>> progress;
    std::vector<std::string> texts;
    int finished = 0;
  };
  explicit RecordingLink(Shared& shared) : shared_(shared) {}
  // The value counts in units of the scale, so half done arrives as 500000 of 1000000.
  void SendProgress(uint32_t value, uint32_t scale) override {
    Corvane::ScopedLock hold(shared_.lock);
    shared_.progress.emplace_back(value, scale);
  }
  void SendStatusText(std::string_view text) override {
    Corvane::ScopedLock hold(shared_.lock);
    shared_.texts.emplace_back(text);
  }
  bool SendFinished() override {
    Corvane::ScopedLock hold(shared_.lock);
    ++shared_.finished;
    return true;
  }

 private:
  Shared& shared_;
};

// The skinned look's side, recorded.
class RecordingSkin : public SkinnedProgressDialog {
 public:
  RecordingSkin() { RegisterSkinnedProgressDialog(this); }
  ~RecordingSkin() override { RegisterSkinnedProgressDialog(nullptr); }
  void SetPageShown(bool shown) override { calls.push_back(shown ? "page shown" : "no page"); }
  void Attach(W::HWND) override { calls.push_back("attach"); }
  void Detach() override { calls.push_back("detach"); }
  void ShowOkButton() override { calls.push_back("ok button"); }
  std::vector<std::string> calls;  // UI thread; read after WaitIdle
};

// Plain copies of the window's state, taken in one visit to the UI thread so that the test thread
// can compare them at leisure. For a missing window all fields but exists keep their defaults; a
// bar of -1 therefore means it was not read.
struct Snapshot {
  bool exists = false;
  bool visible = false;
  std::u16string title;
  std::u16string button;
  std::u16string status;
  bool buttonEnabled = false;
  bool buttonDefault = false;
  int32_t bar = -1;
  int32_t barHigh = -1;
  W::RECT client;
  W::RECT window;
  W::RECT page;  // 1067 in the dialog's client coordinates
  // The inner area of the page control. The browser's size is compared with this and not with
  // page, which includes any border of the control.
  W::RECT pageClient;
  bool focusOnButton = false;
};

// The test thread plays the install thread and a separate UiThread owns the windows. Anything that
// touches a window goes through ui_->Run or the notifier, and Look brings the result back.
class ProgressWindowThreads : public TestSupport::InstallerUi::UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    InstallerProductData::Instance().SetLoaded("DisplayProductName", "Velmora II");
    InstallerLocalization::Instance().SetLoaded("Cancel", "&Cancel");
    // The text differs from its key on purpose of the checks: a button reading &Finish shows that
    // the caption came from the localization table.
    InstallerLocalization::Instance().SetLoaded("OK", "&Finish");
    RegisterProgressWindow();
    // The three callbacks answer whether hidden mode is on, give the logging flags and count the
    // finished notices. They capture the fixture, so TearDown has to remove them before it is
    // destroyed.
    ProgressWindow::Instance().SetHiddenMode(
        {[this] { return hidden_.load(); }, [this] { return loggingFlags_.load(); }, [this] { ++finished_; }});
    InstallerEngine::Instance().SetHiddenModeLink(std::make_unique<RecordingLink>(link_));
    InstallerEngine::Instance().SetHiddenLinkConnected(true);
    // Started last, so the UI thread finds all the tables, callbacks and the link in place. If
    // creation fails, the test body is skipped but TearDown still runs.
    ui_ = std::make_unique<UiThread>();
    ASSERT_TRUE(ui_->Created());
  }

  void TearDown() override {
    // The order matters: the window is closed on its own thread, then the thread is stopped, and
    // only then do the callbacks, the link and the browser engine go, as an open window might
    // still use them.
    if (ui_) {
      ui_->Run([] { ProgressWindow::Instance().Close(); });
      ui_->Stop();
    }
    ProgressWindow::Instance().SetHiddenMode({});
    RegisterProgressWindowService(nullptr);
    InstallerEngine::Instance().SetHiddenLinkConnected(false);
    InstallerEngine::Instance().SetHiddenModeLink(nullptr);
    engine_.reset();
    UiTest::TearDown();
  }

  // The reference is good until TearDown or the next call. A test that does not call this runs
  // with no browser engine at all.
  FakeBrowser::Engine& UseEngine() {
    engine_ = std::make_unique<FakeBrowser::Engine>();
    return *engine_;
  }

  // An existing local page, by its installer path.
  std::string MakePage() {
    // The file is written to the host folder standing for C:\Notes, while the caller gets the
    // installer's own spelling of the path.
    std::filesystem::create_directories(root_.Host("Notes"));
    TestSupport::WriteHostFile(root_.Host("Notes\\notes.html"), "<html><body>Patch notes</body></html>");
    return "C:\\Notes\\notes.html";
  }

  W::HWND Window() { return ProgressWindow::Instance().GetWindow(); }

  Snapshot Look() {
    // Work queued by earlier notifier calls has to be served first, or the snapshot would show the
    // state before them.
    EXPECT_TRUE(ui_->WaitIdle());
    Snapshot s;
    ui_->Run([&] {
      W::HWND d = Window();
      s.exists = W::IsWindow(d);
      if (!s.exists) return;
      s.visible = W::IsWindowVisible(d);
      s.title = W::GetWindowText(d);
      W::HWND button = W::GetDialogItem(d, kProgressButtonId);
      s.button = W::GetWindowText(button);
      s.status = W::GetDialogItemText(d, kProgressStatusId);
      s.buttonEnabled = W::IsWindowEnabled(button);
      // The button type is a number in the low style bits and not a flag, so it is masked out and
      // compared as a whole.
      s.buttonDefault = (W::GetWindowStyle(button) & W::BS_TYPEMASK) == W::BS_DEFPUSHBUTTON;
      s.bar = static_cast<int32_t>(W::SendDialogItemMessage(d, kProgressBarId, W::PBM_GETPOS, 0, 0));
      // A first parameter of 0 asks for the upper end of the range; a nonzero one would give the
      // lower end.
      s.barHigh = static_cast<int32_t>(W::SendDialogItemMessage(d, kProgressBarId, W::PBM_GETRANGE, 0, 0));
      W::GetClientRect(d, &s.client);
      W::GetWindowRect(d, &s.window);
      W::HWND page = W::GetDialogItem(d, kProgressPageId);
      W::RECT r;
      W::GetWindowRect(page, &r);
      // Only the corner is converted from screen to client coordinates; the size is the same in
      // both. With a client origin at 100,120, a page at screen 110,130 comes out at 10,10.
      W::POINT topLeft{r.left, r.top};
      W::ScreenToClient(d, &topLeft);
      s.page = W::RECT{topLeft.x, topLeft.y, topLeft.x + r.Width(), topLeft.y + r.Height()};
      W::GetClientRect(page, &s.pageClient);
      // Focus belongs to the thread that asks, so this has to be read on the UI thread.
      s.focusOnButton = W::GetFocus() == button;
    });
    return s;
  }

  // Screen centre of a control of the window.
  W::POINT CentreOf(int32_t id) {
    // Injected input takes screen coordinates, hence no conversion to the client area. Edges at
    // 100 and 150 give 125. Call it afresh for each click, since the control may have moved.
    W::POINT p;
    ui_->Run([&] {
      W::RECT r;
      W::GetWindowRect(W::GetDialogItem(Window(), id), &r);
      p = W::POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    });
    return p;
  }

  void Resize(int32_t width, int32_t height) {
    // The size is that of the outer window, frame included. SWP_NOMOVE makes the two zeros for the
    // position meaningless, so the top left corner stays put.
    ui_->Run([&] { W::SetWindowPosition(Window(), W::HWND{}, 0, 0, width, height, W::SWP_NOMOVE | W::SWP_NOZORDER); });
  }

  // Used between injected steps, so that the UI thread has dealt with one before the next arrives.
  bool Idle() { return W::WaitForThreadIdle(ui_->ThreadId(), kIdleMs); }

  std::unique_ptr<UiThread> ui_;
  std::unique_ptr<FakeBrowser::Engine> engine_;
  RecordingLink::Shared link_;
  // The test thread writes these and the callbacks use them on whatever thread the window code
  // calls from, hence the atomics.
  std::atomic<bool> hidden_{false};
  std::atomic<uint32_t> loggingFlags_{0};
  std::atomic<int> finished_{0};
};

TEST_F(ProgressWindowThreads, DrivenThroughTheNotifierWithoutAPage) {
  FakeBrowser::Engine& engine = UseEngine();
  // This text is not the path of an existing file, so the window comes up in its fixed height
  // without a page. Many tests below use it for just that.
  UiNotifier::ShowProgressWindow("Magic progress notes!");
  Snapshot s = Look();
  ASSERT_TRUE(s.exists);
  EXPECT_TRUE(s.visible);
  EXPECT_EQ(s.title, u"0% - Velmora II");
  EXPECT_EQ(s.button, u"&Cancel");
  EXPECT_TRUE(s.buttonEnabled);
  EXPECT_EQ(s.bar, 0);
  EXPECT_EQ(s.barHigh, kProgressBarRange);
  EXPECT_EQ(s.client.Height(), kProgressHeightWithoutPage);
  EXPECT_EQ(s.client.Width(), 516);
  EXPECT_FALSE(ProgressWindow::Instance().IsPageShown());
  EXPECT_TRUE(engine.calls.empty());  // no browser is asked for anything

  UiNotifier::SetStatusText("Data\\Velmora.tqx", "", 0);
  // The name is given in UTF-8 bytes. The literal is broken up because a hex escape swallows every
  // hex digit after it: unbroken, the e of "es" would become part of \xA9.
  UiNotifier::SetStatusText(
      "Donn\xC3\xA9"
      "es\\R\xC3\xA9"
      "gion \xE5\x8C\x97.tqx",
      "", 0);
  UiNotifier::SetProgress(0.5f, 0, "");
  s = Look();
  EXPECT_EQ(s.title, u"50% - Velmora II");
  // One fraction shows up in three scales: 0.5 is 5000 on the bar, 50% in the title and 500000 of
  // 1000000 on the link.
  EXPECT_EQ(s.bar, 5000);
  EXPECT_EQ(s.status, u"Donn\u00E9es\\R\u00E9gion \u5317.tqx");
  {
    // The block lets go of the lock before the window is used again; held any longer, it could
    // stall a UI thread that wants to record a report.
    Corvane::ScopedLock hold(link_.lock);
    // Each status line reaches the controlling process in UTF-8.
    EXPECT_EQ(link_.texts, (std::vector<std::string>{"Data\\Velmora.tqx",
                                                     "Donn\xC3\xA9"
                                                     "es\\R\xC3\xA9"
                                                     "gion \xE5\x8C\x97.tqx"}));
    ASSERT_FALSE(link_.progress.empty());
    EXPECT_EQ(link_.progress.back(), (std::pair<uint32_t, uint32_t>{500000, 1000000}));
  }

  // Widening works, heightening does not; the button keeps to the right.
  Resize(s.window.Width() + 200, s.window.Height() + 200);
  // The resize asked for 200 more in both directions, but only the width may follow.
  Snapshot wide = Look();
  EXPECT_EQ(wide.client.Width(), s.client.Width() + 200);
  EXPECT_EQ(wide.client.Height(), kProgressHeightWithoutPage);
  ui_->Run([&] {
    W::RECT button;
    W::GetWindowRect(W::GetDialogItem(Window(), kProgressButtonId), &button);
    EXPECT_EQ(wide.window.right - button.right, s.window.right - (button.right - 200));
  });
  EXPECT_TRUE(engine.calls.empty());

  UiNotifier::CloseProgressWindow();
  EXPECT_FALSE(Look().exists);
  // The stored handle has to be cleared as well, since prompts choose their owner by it.
  EXPECT_FALSE(ProgressWindow::Instance().GetWindow());
}

TEST_F(ProgressWindowThreads, AddressesAndMissingFilesAreNoLocalPage) {
  FakeBrowser::Engine& engine = UseEngine();
  // A web address, a file that is not there, a folder and an empty string: none of them names an
  // existing local file.
  for (const char* page : {"http://patch.example.invalid/notes.html", "C:\\Notes\\missing.html", "C:\\", ""}) {
    SCOPED_TRACE(page);
    UiNotifier::ShowProgressWindow(page);
    Snapshot s = Look();
    ASSERT_TRUE(s.exists);
    EXPECT_FALSE(ProgressWindow::Instance().IsPageShown());
    EXPECT_EQ(s.client.Height(), kProgressHeightWithoutPage);
    // Needed between the rounds: a Show that finds a window keeps it, and the next case would not
    // get a new one.
    UiNotifier::CloseProgressWindow();
  }
  EXPECT_TRUE(engine.calls.empty());
}

TEST_F(ProgressWindowThreads, AnExistingPageIsEmbeddedAndNavigatedOnce) {
  FakeBrowser::Engine& engine = UseEngine();
  // The locale code is added to the page's path after a question mark, as the navigation below
  // shows.
  InstallerProductData::Instance().SetLoaded("ProductLocaleCode", "enUS");
  const std::string page = MakePage();
  UiNotifier::ShowProgressWindow(page);
  Snapshot s = Look();
  ASSERT_TRUE(s.exists);
  EXPECT_TRUE(ProgressWindow::Instance().IsPageShown());
  // Comparing the whole list checks the address and also that there was just one navigation.
  EXPECT_EQ(engine.navigations, std::vector<std::u16string>{u"C:\\Notes\\notes.html?enUS"});
  EXPECT_EQ(s.client, (W::RECT{0, 0, 516, 392}));
  EXPECT_EQ(engine.width, s.pageClient.Width());
  EXPECT_EQ(engine.height, s.pageClient.Height());

  // The anchor limits: at least 400 wide and a client 300 high.
  Resize(100, 100);
  s = Look();
  // The two limits measure different things: the width limit holds for the outer window, the
  // height limit for the client area.
  EXPECT_EQ(s.window.Width(), kProgressMinimumWidth);
  EXPECT_EQ(s.client.Height(), kProgressMinimumHeightWithPage);
  EXPECT_EQ(engine.width, s.pageClient.Width());
  EXPECT_EQ(engine.height, s.pageClient.Height());

  // A frame drag by the bottom-right corner: the page keeps filling the top
  // and the browser its frame.
  Resize(560, 460);
  s = Look();
  // The right and bottom edges lie just outside the window, so two pixels inwards lands on its
  // sizing frame.
  const W::POINT corner{s.window.right - 2, s.window.bottom - 2};
  // Press, move and release are served one at a time, as a user's drag would be. The window grows
  // by exactly the distance moved, from 560 by 460 to 710 by 550; it starts above the minimum size
  // so that no limit interferes.
  ASSERT_TRUE(W::InjectMouseButton(W::MouseButton::Left, true, corner));
  ASSERT_TRUE(Idle());
  ASSERT_TRUE(W::InjectMouseMove(W::POINT{corner.x + 150, corner.y + 90}));
  ASSERT_TRUE(Idle());
  ASSERT_TRUE(W::InjectMouseButton(W::MouseButton::Left, false, W::POINT{corner.x + 150, corner.y + 90}));
  Snapshot dragged = Look();
  EXPECT_EQ(dragged.window.Width(), s.window.Width() + 150);
  EXPECT_EQ(dragged.window.Height(), s.window.Height() + 90);
  EXPECT_EQ(dragged.page.left, s.page.left);
  EXPECT_EQ(dragged.page.top, s.page.top);
  // The page takes up the whole growth, while its upper left corner stays where it was.
  EXPECT_EQ(dragged.page.Width(), s.page.Width() + 150);
  EXPECT_EQ(dragged.page.Height(), s.page.Height() + 90);
  EXPECT_EQ(engine.width, dragged.pageClient.Width());
  EXPECT_EQ(engine.height, dragged.pageClient.Height());
  // Resizing must not load the page again.
  EXPECT_EQ(engine.navigations.size(), 1u);

  // Closing while the page loads: the browser is closed and released while
  // its window still stands.
  UiNotifier::CloseProgressWindow();
  EXPECT_TRUE(engine.Called("close 1 window alive"));
  EXPECT_TRUE(engine.Called("released"));
  EXPECT_EQ(engine.alive, 0);
  EXPECT_FALSE(ProgressWindow::Instance().IsPageShown());
}

TEST_F(ProgressWindowThreads, WithoutALocaleThePageGetsTheSymbolInBrackets) {
  FakeBrowser::Engine& engine = UseEngine();
  // No ProductLocaleCode is loaded here, so its name in angle brackets takes the place of the
  // value and the page is still opened.
  UiNotifier::ShowProgressWindow(MakePage());
  ASSERT_TRUE(Look().exists);
  EXPECT_EQ(engine.navigations, std::vector<std::u16string>{u"C:\\Notes\\notes.html?<ProductLocaleCode>"});
}

TEST_F(ProgressWindowThreads, APageWithoutABrowserEngineGivesTheFixedHeightWindow) {
  const std::string page = MakePage();  // no engine registered: the product's case
  UiNotifier::ShowProgressWindow(page);
  Snapshot s = Look();
  ASSERT_TRUE(s.exists);
  EXPECT_FALSE(ProgressWindow::Instance().IsPageShown());
  EXPECT_EQ(s.client.Height(), kProgressHeightWithoutPage);
  // The page control is there even without a page, but no browser record may be attached to it.
  ui_->Run([&] { EXPECT_EQ(BrowserHost::GetRecord(W::GetDialogItem(Window(), kProgressPageId)), nullptr); });
}

TEST_F(ProgressWindowThreads, AFailedEmbedLeavesNoPage) {
  FakeBrowser::Engine& engine = UseEngine();
  // The browser fails while being shown, which is before any navigation. The window must then end
  // up as if no page had been given, with no browser left alive.
  engine.failure = FakeBrowser::Failure::kShow;
  UiNotifier::ShowProgressWindow(MakePage());
  Snapshot s = Look();
  EXPECT_FALSE(ProgressWindow::Instance().IsPageShown());
  EXPECT_EQ(s.client.Height(), kProgressHeightWithoutPage);
  EXPECT_EQ(engine.alive, 0);
  EXPECT_FALSE(engine.Called("navigate"));
  // The control's user data must be 0, so that nothing of the failed browser can be reached
  // through it.
  ui_->Run([&] { EXPECT_EQ(W::GetWindowValue(W::GetDialogItem(Window(), kProgressPageId), W::GWLP_USERDATA), 0); });
}

TEST_F(ProgressWindowThreads, ASecondShowKeepsTheWindowAndTheCancelButton) {
  UiNotifier::ShowProgressWindow("Magic progress notes!");
  ASSERT_TRUE(Look().exists);
  const W::HWND first = Window();
  // The window is brought into its most changed state first, with the button disabled and then
  // turned into OK, so that the second Show has something to undo.
  UiNotifier::DisableCancel();
  EXPECT_FALSE(Look().buttonEnabled);
  Corvane::Event ok;
  ASSERT_TRUE(Corvane::Event::Create(ok));
  // This call only hands over the event and changes the button; it does not block the UI thread.
  // The window keeps the pointer until OK is signalled, so the event has to live that long.
  ui_->Run([&] { ProgressWindow::Instance().WaitForOk(&ok); });
  EXPECT_EQ(Look().button, u"&Finish");
  ui_->Run([] { ProgressWindow::SignalOk(ProgressWindow::Instance()); });
  // The wait returns the address of the event that fired, or null when the time runs out.
  EXPECT_EQ(Corvane::Event::WaitTimeout(kIdleMs, ok), &ok);
  Corvane::Event::Close(ok);

  UiNotifier::ShowProgressWindow("Magic progress notes!");
  Snapshot s = Look();
  EXPECT_EQ(Window(), first);
  EXPECT_TRUE(s.buttonEnabled);
  EXPECT_EQ(s.button, u"&Cancel");
  EXPECT_FALSE(s.buttonDefault);
  // The button's meaning lies in this function pointer. Were it still SignalOk, the button would
  // read Cancel but stop nothing.
  EXPECT_EQ(ProgressWindow::Instance().GetButtonAction(), &ProgressWindow::RequestStop);
  EXPECT_TRUE(ProgressWindow::Instance().IsButtonEnabled());
}

// One fraction and what it must give in each place: bar counts to 10000, while reported is the
// whole percent times 10000, so 99% is 990000.
struct ProgressCase {
  const char* name;
  float fraction;
  const char* caption;
  int32_t bar;
  const char16_t* title;
  uint32_t reported;
};
// GoogleTest finds this by argument type and prints the name in place of the raw bytes of the
// struct.
void PrintTo(const ProgressCase& c, std::ostream* os) { *os << c.name; }

class ProgressWindowBarThreads : public ProgressWindowThreads, public ::testing::WithParamInterface<ProgressCase> {};

TEST_P(ProgressWindowBarThreads, ShowsBarTitleAndReportsWholePercents) {
  const ProgressCase& c = GetParam();
  UiNotifier::ShowProgressWindow("Magic progress notes!");
  ASSERT_TRUE(Look().exists);
  // Called on the window itself and not through the notifier, so the exact fraction and caption
  // reach it.
  ui_->Run([&] { ProgressWindow::Instance().SetProgress(c.fraction, c.caption); });
  Snapshot s = Look();
  EXPECT_EQ(s.bar, c.bar);
  EXPECT_EQ(s.title, c.title);
  // Taken only after Look: the UI thread may need the same lock to record its report, and waiting
  // for it while holding the lock could hang.
  Corvane::ScopedLock hold(link_.lock);
  ASSERT_FALSE(link_.progress.empty());
  EXPECT_EQ(link_.progress.back(), (std::pair<uint32_t, uint32_t>{c.reported, 1000000}));
}

// The bar and the percent are worked out separately: 0.99501 leaves the bar at 9950 while title
// and report already say 100%. NaN and negative values count as 0 and anything above 1 as 1, even
// 3.0e38, which could not be scaled up and turned into an integer. The names become part of the
// test names, so they must be unique and free of blanks.
INSTANTIATE_TEST_SUITE_P(
    Fractions, ProgressWindowBarThreads,
    ::testing::Values(ProgressCase{"Zero", 0.0f, "", 0, u"0% - Velmora II", 0},
                      ProgressCase{"One", 1.0f, "", 10000, u"100% - Velmora II", 1000000},
                      ProgressCase{"JustBelowHalfStays", 0.995f, "", 9950, u"99% - Velmora II", 990000},
                      ProgressCase{"JustAboveHalfRounds", 0.99501f, "", 9950, u"100% - Velmora II", 1000000},
                      ProgressCase{"HalfWithCaption", 0.5f, "v2", 5000, u"50% - Velmora II - v2", 500000},
                      ProgressCase{"NaNIsZero", std::numeric_limits<float>::quiet_NaN(), "", 0, u"0% - Velmora II", 0},
                      ProgressCase{"AboveOneIsOne", 1.5f, "", 10000, u"100% - Velmora II", 1000000},
                      ProgressCase{"HugeIsOne", 3.0e38f, "", 10000, u"100% - Velmora II", 1000000},
                      ProgressCase{"NegativeIsZero", -0.25f, "", 0, u"0% - Velmora II", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProgressWindowPercent, WorkedOutInDoublePrecision) {
  // The nearest float to 0.995 is slightly above it: times 100 plus 0.4999989867 gives about
  // 99.9999995, which is cut to 99. In single precision the sum is rounded up to 100 before the
  // cut.
  EXPECT_EQ(ProgressWindow::PercentOf(0.995f), 99);
  // What the same sum gives in single precision.
  EXPECT_EQ(static_cast<int32_t>(0.995f * 100.0f + 0.4999989867210388f), 100);
  EXPECT_EQ(ProgressWindow::PercentOf(0.99501f), 100);
  // An exact half goes down: 12.5 plus the offset stays just below 13.
  EXPECT_EQ(ProgressWindow::PercentOf(0.125f), 12);
  EXPECT_EQ(ProgressWindow::BarPositionOf(0.12345f), 1234);
}

TEST_F(ProgressWindowThreads, CancelClickRequestsOneStopAndADisabledButtonNothing) {
  UiNotifier::ShowProgressWindow("Magic progress notes!");
  ASSERT_TRUE(Look().exists);
  // The click goes in as real input, so it passes through the button's enabled state, unlike a
  // direct call of its action.
  ASSERT_TRUE(W::InjectClick(CentreOf(kProgressButtonId)));
  Snapshot s = Look();
  EXPECT_TRUE(InstallerEngine::Instance().IsStopRequested());
  EXPECT_FALSE(s.buttonEnabled);  // the engine greyed it out
  EXPECT_FALSE(ProgressWindow::Instance().IsButtonEnabled());

  // Disabled: neither a click nor WM_CLOSE does anything.
  InstallerEngine::Instance().SetStopRequested(false);
  ASSERT_TRUE(W::InjectClick(CentreOf(kProgressButtonId)));
  ASSERT_TRUE(Idle());
  ui_->Run([&] { W::PostMessage(Window(), W::WM_CLOSE, 0, 0); });
  s = Look();
  EXPECT_TRUE(s.exists);
  EXPECT_FALSE(InstallerEngine::Instance().IsStopRequested());
}

TEST_F(ProgressWindowThreads, CloseBoxWhileRunningIsACancel) {
  UiNotifier::ShowProgressWindow("Magic progress notes!");
  ASSERT_TRUE(Look().exists);
  // The close box acts as the Cancel button: it asks for a stop and leaves the window standing.
  ui_->Run([&] { W::PostMessage(Window(), W::WM_CLOSE, 0, 0); });
  EXPECT_TRUE(Look().exists);
  EXPECT_TRUE(InstallerEngine::Instance().IsStopRequested());
}

TEST_F(ProgressWindowThreads, OkIsDefaultFocusedAndSignalsOnce) {
  UiNotifier::ShowProgressWindow("Magic progress notes!");
  ASSERT_TRUE(Look().exists);
  Corvane::Event ok;
  ASSERT_TRUE(Corvane::Event::Create(ok));
  ui_->Run([&] { ProgressWindow::Instance().WaitForOk(&ok); });
  Snapshot s = Look();
  EXPECT_EQ(s.button, u"&Finish");
  EXPECT_TRUE(s.buttonEnabled);
  EXPECT_TRUE(s.buttonDefault);
  EXPECT_TRUE(s.focusOnButton);

  // Return reaches the button because it is the default one and has the focus.
  ASSERT_TRUE(W::InjectKeyPress(W::VK_RETURN));
  ASSERT_TRUE(Idle());
  EXPECT_EQ(Corvane::Event::WaitTimeout(kIdleMs, ok), &ok);
  // A second press: the event was forgotten.
  ASSERT_TRUE(W::InjectKeyPress(W::VK_RETURN));
  ASSERT_TRUE(W::InjectClick(CentreOf(kProgressButtonId)));
  ASSERT_TRUE(Idle());
  // The successful wait above used up the signal, so a null here means that the second key press
  // and the click did not set the event again. Neither may they fall back to Cancel, as the next
  // check shows.
  EXPECT_EQ(Corvane::Event::WaitTimeout(0, ok), nullptr);
  EXPECT_FALSE(InstallerEngine::Instance().IsStopRequested());
  Corvane::Event::Close(ok);
}

TEST_F(ProgressWindowThreads, TheWaitingInstallThreadGoesOnAfterAClick) {
  UiNotifier::ShowProgressWindow("Magic progress notes!");
  ASSERT_TRUE(Look().exists);
  std::atomic<bool> returned{false};
  // WaitForOk blocks its caller, so it needs a thread of its own while this one works the button.
  std::thread install([&] {
    UiNotifier::WaitForOk();
    returned.store(true);
  });
  // Wait by progress: the button becomes OK once the post is served.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Look().button != u"&Finish" && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_EQ(Look().button, u"&Finish");
  // The button has changed but nobody has pressed it, so the install thread must still be waiting.
  EXPECT_FALSE(returned.load());
  ASSERT_TRUE(W::InjectClick(CentreOf(kProgressButtonId)));
  install.join();
  EXPECT_TRUE(returned.load());
}

TEST_F(ProgressWindowThreads, HiddenModeKeepsTheWindowHiddenUnlessTheLoggingFlagIsSet) {
  // Set before Show, as the window decides then whether to appear.
  hidden_ = true;
  UiNotifier::ShowProgressWindow("Magic progress notes!");
  Snapshot s = Look();
  ASSERT_TRUE(s.exists);
  EXPECT_FALSE(s.visible);
  ui_->Run([] { ProgressWindow::Instance().Activate(false); });
  EXPECT_FALSE(Look().visible);
  // The controlling process asks for the window: a toggle shows it.
  ui_->Run([] { ProgressWindow::Instance().Activate(true); });
  EXPECT_TRUE(Look().visible);
  // Closed so that the next Show builds a new window and looks at the logging flags again. Hidden
  // mode stays on, so only the flag can make that one visible.
  ui_->Run([] { ProgressWindow::Instance().Close(); });

  loggingFlags_ = kLoggingShowsProgressWindow;
  UiNotifier::ShowProgressWindow("Magic progress notes!");
  EXPECT_TRUE(Look().visible);
}

TEST_F(ProgressWindowThreads, HiddenModeCloseNeverClosesOrStops) {
  hidden_ = true;
  UiNotifier::ShowProgressWindow("Magic progress notes!");
  ASSERT_TRUE(Look().exists);
  // The same message that requests a stop in normal mode has no effect at all here.
  ui_->Run([&] { W::PostMessage(Window(), W::WM_CLOSE, 0, 0); });
  Snapshot s = Look();
  EXPECT_TRUE(s.exists);
  EXPECT_FALSE(s.visible);
  EXPECT_FALSE(InstallerEngine::Instance().IsStopRequested());
}

TEST_F(ProgressWindowThreads, HiddenModeWaitForOkSendsFinishedAndGoesOn) {
  hidden_ = true;
  UiNotifier::ShowProgressWindow("Magic progress notes!");
  ASSERT_TRUE(Look().exists);
  // It runs on the test thread itself, so a wait for a press would hang the test. The notice goes
  // to the fixture's callback.
  UiNotifier::WaitForOk();  // returns without any press
  EXPECT_EQ(finished_.load(), 1);
}

TEST_F(ProgressWindowThreads, ByDefaultTheProgramsHiddenFlagAndTheLinkAreUsed) {
  // Empty settings remove the fixture's callbacks, so the window falls back on StartupValues and
  // on the engine's own flags and link.
  ProgressWindow::Instance().SetHiddenMode({});
  StartupValues::Instance().SetHiddenMode(true);
  UiNotifier::ShowProgressWindow("Magic progress notes!");
  Snapshot s = Look();
  ASSERT_TRUE(s.exists);
  EXPECT_FALSE(s.visible);  // the engine's logging flags are 0 here
  UiNotifier::WaitForOk();
  Corvane::ScopedLock hold(link_.lock);
  EXPECT_EQ(link_.finished, 1);  // over the engine's hidden-mode link
}

TEST_F(ProgressWindowThreads, SkinnedDialogTellsItsLookAndSkipsTheAnchors) {
  RecordingSkin skin;
  // The skinned dialog needs both this flag and a registered look; the flag alone keeps the plain
  // one.
  StartupValues::Instance().SetSkinOpen(true);
  UiNotifier::ShowProgressWindow("Magic progress notes!");
  Snapshot s = Look();
  ASSERT_TRUE(s.exists);
  EXPECT_TRUE(ProgressWindow::Instance().IsSkinned());
  // With base units of 6 by 13 pixels, 344 * 6 / 4 is 516 and 274 * 13 / 8 is 445.25, cut to 445.
  // The height is not reduced for the absent page.
  EXPECT_EQ(s.client, (W::RECT{0, 0, 516, 445}));  // dialog 107: 344 x 274, kept
  ui_->Run([&] {
    AnchorEntry measured[4];
    // No measured anchors means that the anchor layout was not set up for this dialog, so it
    // cannot change the size.
    EXPECT_FALSE(AnchorLayout::GetMeasured(Window(), measured, 4));
    EXPECT_TRUE(W::GetDialogItem(Window(), kProgressHiddenBarId));
    EXPECT_FALSE(W::IsWindowVisible(W::GetDialogItem(Window(), kProgressHiddenBarId)));
  });
  EXPECT_EQ(skin.calls, (std::vector<std::string>{"no page", "attach"}));
  Corvane::Event ok;
  ASSERT_TRUE(Corvane::Event::Create(ok));
  ui_->Run([&] { ProgressWindow::Instance().WaitForOk(&ok); });
  ASSERT_TRUE(ui_->WaitIdle());
  EXPECT_EQ(skin.calls.back(), "ok button");
  UiNotifier::CloseProgressWindow();
  ASSERT_TRUE(ui_->WaitIdle());
  EXPECT_EQ(skin.calls, (std::vector<std::string>{"no page", "attach", "ok button", "detach"}));
  // Nobody can press OK once the window is gone: the waiting side goes on.
  EXPECT_EQ(Corvane::Event::WaitTimeout(kIdleMs, ok), &ok);
  Corvane::Event::Close(ok);
}

TEST_F(ProgressWindowThreads, SkinnedDialogWithAPageIsToldBeforeTheAttach) {
  RecordingSkin skin;
  FakeBrowser::Engine& engine = UseEngine();
  StartupValues::Instance().SetSkinOpen(true);
  UiNotifier::ShowProgressWindow(MakePage());
  Snapshot s = Look();
  ASSERT_TRUE(s.exists);
  // The order counts: the look has to know whether there is a page before it takes over the
  // window.
  EXPECT_EQ(skin.calls, (std::vector<std::string>{"page shown", "attach"}));
  EXPECT_EQ(engine.width, s.pageClient.Width());
  EXPECT_EQ(engine.height, s.pageClient.Height());
}

TEST_F(ProgressWindowThreads, TheSkinFlagWithoutASkinnedLookKeepsThePlainDialog) {
  StartupValues::Instance().SetSkinOpen(true);
  UiNotifier::ShowProgressWindow("Magic progress notes!");
  Snapshot s = Look();
  ASSERT_TRUE(s.exists);
  EXPECT_FALSE(ProgressWindow::Instance().IsSkinned());
  EXPECT_EQ(s.client.Height(), kProgressHeightWithoutPage);
}

TEST_F(ProgressWindowThreads, PromptsAreOwnedByTheProgressWindowWhileItExists) {
  W::HWND main = ui_->MainWindow();
  // With no progress window the main window is the owner, and it must be again after the close.
  // The engine gets the same window as a plain value through its services.
  EXPECT_EQ(GetProgressOrMainWindow(), main);
  EXPECT_EQ(GetUiServices().GetDialogParent(), main.Value());
  UiNotifier::ShowProgressWindow("Magic progress notes!");
  ASSERT_TRUE(Look().exists);
  EXPECT_EQ(GetProgressOrMainWindow(), Window());
  EXPECT_EQ(GetUiServices().GetDialogParent(), Window().Value());
  UiNotifier::CloseProgressWindow();
  EXPECT_EQ(GetProgressOrMainWindow(), main);
}

}  // namespace
