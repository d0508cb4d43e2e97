/*
 * Drives the installer's prompts through the platform layer's windows, drives, tray and restart,
 * and checks what the user would see and what the caller gets back. A UiThread owns the windows
 * while blocking requests come from worker threads, so those tests start a request as a future,
 * wait for the dialog, act on it by clicks, messages or discs, and then read the future. The
 * fixtures build on PromptTest, which registers the prompt service and clears tray and input state
 * around a test; the UI thread has to end before that teardown runs.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Corvane/Sys/Process.h"
#include "Engine/SymbolTable.h"
#include "Engine/UiServices.h"
#include "Messages/Tests/MessageTestSupport.h"
#include "Platform/Config.h"
#include "Platform/Drives/Drives.h"
#include "Platform/Media/Media.h"
#include "Platform/Restart/Restart.h"
#include "Platform/Shell/Tray.h"
#include "Platform/Window/FontMeasurer.h"
#include "Platform/Window/Resources.h"
#include "Platform/Window/TextMeasurer.h"
#include "TestSupport/InstallerUi/UiTest.h"
#include "TestSupport/Tqx/TqxBuilder.h"
#include "UI/Main/InstallerWindow.h"
#include "UI/Prompts/DiscPrompt.h"
#include "UI/Prompts/InstallerPrompts.h"
#include "UI/Prompts/SystemPrompts.h"

namespace W = Platform::Window;
namespace S = Platform::Shell;
using namespace MessageTests;
using TestSupport::InstallerUi::UiThread;

namespace {

class PromptTest : public TestSupport::InstallerUi::UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    RegisterInstallerPrompts();
    InstallerLocalization::Instance().SetLoaded("OK", "OK");
    InstallerLocalization::Instance().SetLoaded("Cancel", "Cancel");
    InstallerLocalization::Instance().SetLoaded("PleaseInsertCD%s", "Please insert disc %s.");
    InstallerLocalization::Instance().SetLoaded("Win32_RestartRequired", "Restart required");
    // The provider learns the drives as they are before each test.
    Platform::Media::GetMediaProvider().Poll();
    // State left by an earlier test would show up as extra tray calls or held keys, so both are
    // cleared before the test as well as after it.
    S::ResetTray();
    W::ResetInputState();
  }
  void TearDown() override {
    W::ResetInputState();
    S::ResetTray();
    // Undoes RegisterInstallerPrompts, so that a later test without this fixture does not find the
    // prompts still registered.
    RegisterPromptService(nullptr);
    UiTest::TearDown();
  }
};

// ---- Disc prompt ----------------------------------------------------------------------

constexpr const char* kLabel = "VELMORA_DISC2";
constexpr const char* kCheckFile = "Data\\disc2.tqx";

// The body goes in as it is, so it has to bring its own line end before the closing tag.
std::string ProductDataXml(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<product_data>\n" + body + "</product_data>\n";
}

// The loaded product data says version 1.0 while the archive on the disc says 2.0, so expanding
// ProductVersion tells whether the disc's data was read in.
class DiscPromptTest : public PromptTest {
 protected:
  void SetUp() override {
    PromptTest::SetUp();
    InstallerProductData::Instance().SetLoaded("DisplayProductName", "Velmora II");
    InstallerProductData::Instance().SetLoaded("ProductVersion", "1.0");
    // The watching thread looks only when a test asks it to: tests that put
    // a disc in place without a notice must not race it.
    Platform::Media::GetMediaProvider().SetInterval(3600000);
    disc_.WriteFile("Data/disc2.tqx", "disc two");
    ui_ = std::make_unique<UiThread>();
    // A fatal failure here keeps the test body from running, so ui() is not used without a working
    // thread.
    ASSERT_TRUE(ui_->Created());
    disc_.WriteFile("Installer Tome.tqx",
                    TestSupport::Tqx::BuildArchive({{"ProductData.xml", ProductDataXml("ProductVersion 2.0\n")}}));
  }
  void TearDown() override {
    // The UI thread ends first, while the prompt service is still registered.
    ui_.reset();
    Platform::Media::GetMediaProvider().SetInterval(500);
    PromptTest::TearDown();
  }
  // Puts the right disc into E: without an arrival notice.
  void PlaceRightDiscSilently() {
    // Changes the drive through the configuration; InsertDisc is what the tests use when the
    // arrival itself should count.
    Platform::Config::SetDrive('E', disc_.Path(), Platform::Config::DriveType::CdRom, kLabel);
    Platform::Media::GetMediaProvider().Forget();
    Platform::Media::GetMediaProvider().Poll();
  }
  // A worker's request, as an install operation makes it.
  std::future<std::string> Request() {
    // std::launch::async forces a real thread. A deferred call would not start until get(), and
    // the tests need the request to be waiting while they work on the prompt.
    return std::async(std::launch::async, [] { return InstallerWindow::RequestMedia(kLabel, kCheckFile, "2"); });
  }
  // Besides the dialog's existence this waits for an idle UI thread, so that a click does not
  // reach a prompt that is still being set up. Callers have to check the returned handle, since
  // the wait may end without a dialog.
  W::HWND WaitForPrompt() {
    W::HWND prompt;
    WaitUntil([&] {
      std::vector<W::HWND> found = DialogsOf(ui().ThreadId());
      if (found.empty()) return false;
      prompt = found.front();
      return W::WaitForThreadIdle(ui().ThreadId(), 100);
    });
    return prompt;
  }
  static std::string Get(std::future<std::string>& answer) {
    // A bounded wait turns a request that hangs into a plain mismatch: the marker text equals
    // neither a drive root nor the empty string of a cancel.
    if (answer.wait_for(kBound) != std::future_status::ready) return "<never answered>";
    return answer.get();
  }
  void InsertRightDisc() { Platform::Drives::InsertDisc('E', disc_.Path(), kLabel); }

  UiThread& ui() { return *ui_; }

  // Held by pointer so that SetUp can start the thread after the base setup and TearDown can end
  // it before the base teardown.
  std::unique_ptr<UiThread> ui_;
  TestSupport::TempDir disc_;
};

// The disc is in place before the request, so RequestMedia answers with the root and opens
// nothing. The version stays 1.0 although the disc carries 2.0, which shows that no reload took
// place.
TEST_F(DiscPromptTest, AMediumAlreadyInADriveNeedsNoDialogAndNoReload) {
  InsertRightDisc();
  auto answer = Request();
  EXPECT_EQ(Get(answer), "E:\\");
  EXPECT_TRUE(DialogsOf(ui().ThreadId()).empty());
  EXPECT_EQ(InstallerProductData::Instance().Expand("{ProductVersion}"), "1.0");
}

// usb decides whether the USB text is loaded before the request; expected is the text with %s
// replaced by the title "2" that Request passes.
struct TextCase {
  const char* name;
  bool usb;
  std::u16string expected;
};
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class DiscPromptText : public DiscPromptTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(DiscPromptText, TheUsbTextWhenTheLocalizationHasIt) {
  // In the Cd case this key stays unloaded, and the prompt has to fall back to PleaseInsertCD%s.
  if (GetParam().usb) InstallerLocalization::Instance().SetLoaded("PleaseInsertUSB%s", "Please plug in stick %s.");
  auto answer = Request();
  const W::HWND prompt = WaitForPrompt();
  ASSERT_TRUE(prompt);
  EXPECT_EQ(W::GetDialogItemText(prompt, kDiscPromptTextId), GetParam().expected);
  EXPECT_EQ(W::GetDialogItemText(prompt, 1004), u"OK");
  EXPECT_EQ(W::GetDialogItemText(prompt, 1005), u"Cancel");
  EXPECT_TRUE(W::SendDialogItemMessage(prompt, kDiscPromptIconId, W::STM_GETICON, 0, 0) != 0);
  // The close box: an empty result.
  ClickCloseBox(prompt);
  EXPECT_EQ(Get(answer), "");
}

INSTANTIATE_TEST_SUITE_P(Texts, DiscPromptText,
                         ::testing::Values(TextCase{"Cd", false, u"Please insert disc 2."},
                                           TextCase{"Usb", true, u"Please plug in stick 2."}),
                         [](const ::testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

TEST_F(DiscPromptTest, OkWhileTheDiscIsMissingKeepsThePromptThenFindsIt) {
  auto answer = Request();
  const W::HWND prompt = WaitForPrompt();
  ASSERT_TRUE(prompt);
  ClickControl(prompt, 1004);
  ASSERT_TRUE(W::WaitForThreadIdle(ui().ThreadId(), 60000));
  EXPECT_TRUE(W::IsWindow(prompt));
  EXPECT_TRUE(W::IsWindowVisible(prompt));
  // A zero wait just asks for the state: the worker must still be blocked after an OK that found
  // nothing.
  EXPECT_NE(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  // The disc goes in without an arrival notice; OK finds it.
  PlaceRightDiscSilently();
  ClickControl(prompt, 1004);
  EXPECT_EQ(Get(answer), "E:\\");
  EXPECT_EQ(InstallerProductData::Instance().Expand("{ProductVersion}"), "2.0");
}

TEST_F(DiscPromptTest, TheRightDiscArrivingEndsThePromptAndReloadsTheProductData) {
  auto answer = Request();
  ASSERT_TRUE(WaitForPrompt());
  InsertRightDisc();
  // The fixture's interval is too long for the provider to look by itself in time, so the test
  // asks it to look now.
  Platform::Media::GetMediaProvider().Poll();
  EXPECT_EQ(Get(answer), "E:\\");
  // One value replaced, the others kept.
  EXPECT_EQ(InstallerProductData::Instance().Expand("{ProductVersion}"), "2.0");
  EXPECT_EQ(InstallerProductData::Instance().Expand("{DisplayProductName}"), "Velmora II");
}

TEST_F(DiscPromptTest, TheWatchingProviderSeesTheDiscWithoutHelp) {
  // The short interval replaces the fixture's long one, so no Poll call is needed after the disc
  // goes in.
  Platform::Media::GetMediaProvider().SetInterval(10);
  auto answer = Request();
  ASSERT_TRUE(WaitForPrompt());
  InsertRightDisc();
  EXPECT_EQ(Get(answer), "E:\\");
  // Once the prompt has ended, the provider must have stopped watching as well.
  EXPECT_FALSE(Platform::Media::GetMediaProvider().Watching());
}

TEST_F(DiscPromptTest, AWrongDiscLeavesThePromptOpen) {
  auto answer = Request();
  const W::HWND prompt = WaitForPrompt();
  ASSERT_TRUE(prompt);
  TestSupport::TempDir other;
  // F has neither the label nor the check file; G has the file but the label VELMORA_DISC1. A
  // matching file alone must not end the prompt.
  Platform::Drives::InsertDisc('F', other.Path(), "SOMETHING_ELSE");
  Platform::Drives::InsertDisc('G', disc_.Path(), "VELMORA_DISC1");  // the check file, another label
  // The returned letters confirm that both discs were noticed, so the prompt is not open merely
  // because an arrival was missed.
  EXPECT_EQ(Platform::Media::GetMediaProvider().Poll(), "FG");
  ASSERT_TRUE(W::WaitForThreadIdle(ui().ThreadId(), 60000));
  EXPECT_TRUE(W::IsWindowVisible(prompt));
  ClickControl(prompt, 1005);
  EXPECT_EQ(Get(answer), "");
}

enum class Held { Enter, Escape };
// A posted command meets a held key: the expected result follows from the key and the disc, not
// from the control that the command names.
struct HeldCase {
  const char* name;
  Held key;
  bool discPresent;
  // Goes out as the whole wParam, with the control id in the low word and the notification code in
  // the high word.
  uint32_t commandId;
  const char* expected;  // null: still open
};
void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

class DiscPromptHeldKey : public DiscPromptTest, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(DiscPromptHeldKey, AnyCommandWhileAKeyIsHeldActsForIt) {
  const HeldCase& c = GetParam();
  auto answer = Request();
  const W::HWND prompt = WaitForPrompt();
  ASSERT_TRUE(prompt);
  if (c.discPresent) PlaceRightDiscSilently();
  // The key is held while another program is in front, so only its state
  // tells: the command itself is another control's.
  W::ActivateOtherProgram();
  W::InjectKey(c.key == Held::Enter ? W::VK_RETURN : W::VK_ESCAPE, true);
  W::PostMessage(prompt, W::WM_COMMAND, c.commandId, 0);
  ASSERT_TRUE(W::WaitForThreadIdle(ui().ThreadId(), 60000));
  // The key has to stay down until the UI thread has dealt with the command; releasing it earlier
  // would let the prompt read a key that is up.
  W::InjectKey(c.key == Held::Enter ? W::VK_RETURN : W::VK_ESCAPE, false);
  if (c.expected) {
    EXPECT_EQ(Get(answer), c.expected);
  } else {
    EXPECT_TRUE(W::IsWindowVisible(prompt));
    // With the key up again, 1005 is an ordinary Cancel and ends the request that this case left
    // open.
    W::PostMessage(prompt, W::WM_COMMAND, 1005, 0);  // Cancel clicked
    EXPECT_EQ(Get(answer), "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, DiscPromptHeldKey,
    ::testing::Values(HeldCase{"EnterOnCancelFindsTheDisc", Held::Enter, true, 1005, "E:\\"},
                      HeldCase{"EnterOnTheTextFindsTheDisc", Held::Enter, true, kDiscPromptTextId, "E:\\"},
                      HeldCase{"EnterWithoutTheDiscStaysOpen", Held::Enter, false, kDiscPromptTextId, nullptr},
                      HeldCase{"EscapeOnOkCancels", Held::Escape, true, 1004 | (1u << 16), ""},
                      HeldCase{"EscapeOnTheTextCancels", Held::Escape, false, kDiscPromptTextId, ""}),
    [](const ::testing::TestParamInfo<HeldCase>& info) { return std::string(info.param.name); });

// The first label keeps the request from being answered at once. The right disc then goes in
// silently, so if the earlier Enter still counted, Cancel would act as OK and return E:\.
TEST_F(DiscPromptTest, AKeyPressedAndLetGoEarlierDoesNotTurnCancelIntoOk) {
  Platform::Config::SetDrive('E', disc_.Path(), Platform::Config::DriveType::CdRom, "OTHER");
  auto answer = Request();
  const W::HWND prompt = WaitForPrompt();
  ASSERT_TRUE(prompt);
  PlaceRightDiscSilently();
  W::ActivateOtherProgram();
  W::InjectKeyPress(W::VK_RETURN);
  W::PostMessage(prompt, W::WM_COMMAND, 1005, 0);
  EXPECT_EQ(Get(answer), "");
}

// The buffer starts full of 'x' without a terminator, so the comparison succeeds only if Show
// writes one after the root. The disc is already in, so the call can run on the test's own thread
// without waiting for a click.
TEST_F(DiscPromptTest, ShowFillsADirtyBufferWithATerminatedRoot) {
  char result[kMediaResultSize];
  std::memset(result, 'x', sizeof(result));
  InsertRightDisc();
  DiscPrompt::Show(W::GetProgramInstance(), W::HWND{}, kLabel, kCheckFile, "2", result);
  EXPECT_STREQ(result, "E:\\");
}

TEST_F(DiscPromptTest, ThePromptLooksAsItShould) {
  // Text is measured with the font here so that the layout can be compared with the stored
  // picture; the measurer is reset once the prompt has closed.
  W::UseFontTextMeasurer();
  auto answer = Request();
  const W::HWND prompt = WaitForPrompt();
  ASSERT_TRUE(prompt);
  ExpectLooksLikeGolden(prompt, "Prompts/Tests/golden/dialog104");
  ClickControl(prompt, 1005);
  EXPECT_EQ(Get(answer), "");
  W::SetTextMeasurer(nullptr);
}

// Runs the reload directly against a disc with no archive, then with a file that is no archive,
// then with an archive whose XML breaks off after version 3.0. True is expected in all three
// cases, and the version must still be 1.0.
TEST_F(DiscPromptTest, AReloadWithoutAnArchiveKeepsEverything) {
  TestSupport::TempDir empty;
  Platform::Drives::InsertDisc('H', empty.Path(), "EMPTY");
  EXPECT_TRUE(ReloadDiscProductData("H:\\"));
  EXPECT_EQ(InstallerProductData::Instance().Expand("{ProductVersion}"), "1.0");
  empty.WriteFile("Installer Tome.tqx", "not an archive");
  EXPECT_TRUE(ReloadDiscProductData("H:\\"));
  EXPECT_EQ(InstallerProductData::Instance().Expand("{ProductVersion}"), "1.0");
  // A file broken after its first value gives none of them.
  empty.WriteFile("Installer Tome.tqx",
                  TestSupport::Tqx::BuildArchive({{"ProductData.xml", "<product_data>\nProductVersion 3.0\n<oops"}}));
  EXPECT_TRUE(ReloadDiscProductData("H:\\"));
  EXPECT_EQ(InstallerProductData::Instance().Expand("{ProductVersion}"), "1.0");
}

// ---- Restart ------------------------------------------------------------------------

class RestartPromptTest : public PromptTest {
 protected:
  // The engine's call from a worker; the box is the UI thread's.
  std::future<void> Ask() {
    // The call blocks until the box is answered, so it runs on its own thread while the test
    // clicks.
    return std::async(std::launch::async, [] { GetUiServices().PromptForRestart("Restart now?"); });
  }
  // Picks the box out of the UI thread's dialogs by its message text, then waits for the thread to
  // go idle before a button is clicked.
  W::HWND WaitForBox() {
    W::HWND box;
    WaitUntil([&] {
      for (W::HWND found : DialogsOf(ui().ThreadId())) {
        if (W::GetDialogItemText(found, W::kMessageBoxTextId) == u"Restart now?") box = found;
      }
      return box && W::WaitForThreadIdle(ui().ThreadId(), 100);
    });
    return box;
  }
  // Tells whether the worker returned within the bound, without taking the future's result.
  static bool Ended(std::future<void>& asked) { return asked.wait_for(kBound) == std::future_status::ready; }
  void SetUp() override {
    PromptTest::SetUp();
    ui_ = std::make_unique<UiThread>();
    ASSERT_TRUE(ui_->Created());
  }
  void TearDown() override {
    ui_.reset();
    PromptTest::TearDown();
  }
  UiThread& ui() { return *ui_; }

  std::unique_ptr<UiThread> ui_;
  // Folder for the restart script and the marker file that it writes.
  TestSupport::TempDir stub_;
};

TEST_F(RestartPromptTest, NoDoesNothing) {
  auto asked = Ask();
  const W::HWND box = WaitForBox();
  ASSERT_TRUE(box);
  EXPECT_EQ(W::GetWindowText(box), u"Restart required");
  ClickControl(box, W::IDNO);
  EXPECT_TRUE(Ended(asked));
  EXPECT_TRUE(Platform::Restart::GetRestartRequests().empty());
}

TEST_F(RestartPromptTest, YesRecordsOneRequestAndNothingRestarts) {
  auto asked = Ask();
  const W::HWND box = WaitForBox();
  ASSERT_TRUE(box);
  ClickControl(box, W::IDYES);
  EXPECT_TRUE(Ended(asked));
  EXPECT_EQ(Platform::Restart::GetRestartRequests(), std::vector<std::string>{"restart requested - not restarted"});
}

// The script appends with >>, so a second run would add a second line and the final comparison
// with one line would fail.
TEST_F(RestartPromptTest, WithTheSettingTheRestartCommandRunsOnce) {
  const std::string marker = stub_.Join("restarted.txt");
  const std::string script = stub_.WriteFile("restart-stub", "#!/bin/sh\necho restarted >> \"$1\"\n");
  // The script is started as a program, so it needs the execute permission.
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  ASSERT_TRUE(Platform::Restart::SetRestartCommand(script, {marker}));
  auto asked = Ask();
  const W::HWND box = WaitForBox();
  ASSERT_TRUE(box);
  ClickControl(box, W::IDYES);
  EXPECT_TRUE(Ended(asked));
  // The worker's return does not mean that the script has finished, so the wait covers both the
  // marker's text and the end of the watched process. A read that throws, as when the file does
  // not exist yet, counts as not ready.
  ASSERT_TRUE(WaitUntil([&] {
    try {
      return !TestSupport::ReadHostFile(marker).empty() && Corvane::Process::WatchedCount() == 0;
    } catch (...) {
      return false;
    }
  }));
  EXPECT_EQ(TestSupport::ReadHostFile(marker), "restarted\n");
  EXPECT_EQ(Platform::Restart::GetRestartRequests().size(), 1u);
}

TEST_F(RestartPromptTest, ARefusedPrivilegeGivesFalseAndNoRequest) {
  // The refusal lasts until this object goes out of scope, so it still holds for the second call
  // below.
  Platform::Restart::ScopedShutdownPrivilegeRefused refused;
  EXPECT_FALSE(RestartWindows());
  EXPECT_TRUE(Platform::Restart::GetRestartRequests().empty());
  // Before NT there is no privilege to ask for.
  Platform::Config::SetOsVersion(Platform::Config::OsVersionOf(Platform::Config::WindowsRelease::Windows98));
  // On Windows 98 the privilege step is skipped despite the refusal, and the request is recorded.
  // The false is then what RequestRestart itself answers.
  EXPECT_FALSE(RestartWindows());
  EXPECT_EQ(Platform::Restart::GetRestartRequests().size(), 1u);
}

// ---- Tray -------------------------------------------------------------------------------

class TrayNoticeTest : public PromptTest {
 protected:
  // Waiting for the UI thread to go idle lets the tray work settle before a test reads the
  // recorded calls.
  void Notice(std::string_view title, std::string_view text) {
    GetUiServices().ShowTrayNotice(title, text);
    ASSERT_TRUE(ui().WaitIdle());
  }
  std::vector<S::TrayCall> Calls() { return S::GetTrayCalls(); }
  void SetUp() override {
    PromptTest::SetUp();
    ui_ = std::make_unique<UiThread>();
    ASSERT_TRUE(ui_->Created());
  }
  void TearDown() override {
    ui_.reset();
    PromptTest::TearDown();
  }
  UiThread& ui() { return *ui_; }

  std::unique_ptr<UiThread> ui_;
};

// A balloon takes two calls: the add carries the timeout 30000, and the second call carries
// version 3 in the same field.
TEST_F(TrayNoticeTest, TheBalloonsFieldsAndVersion) {
  W::ActivateOtherProgram();
  Notice("Velmora II", "The installation is complete.");
  const std::vector<S::TrayCall> calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  const S::NOTIFYICONDATAW& added = calls[0].data;
  EXPECT_EQ(calls[0].message, S::NIM_ADD);
  EXPECT_TRUE(calls[0].accepted);
  EXPECT_EQ(added.cbSize, 936u);
  EXPECT_EQ(added.hWnd, ui().MainWindow());
  EXPECT_EQ(added.uID, 0u);
  EXPECT_EQ(added.uFlags, S::NIF_MESSAGE | S::NIF_ICON | S::NIF_INFO);
  EXPECT_EQ(added.uCallbackMessage, 0x8004u);
  EXPECT_EQ(added.hIcon, InstallerWindow::GetIcons().small);
  EXPECT_EQ(std::u16string(added.szTip), u"Velmora II");
  EXPECT_EQ(std::u16string(added.szInfoTitle), u"Velmora II");
  EXPECT_EQ(std::u16string(added.szInfo), u"The installation is complete.");
  EXPECT_EQ(added.uTimeoutOrVersion, 30000u);
  EXPECT_EQ(added.dwInfoFlags, S::NIIF_INFO);
  EXPECT_EQ(calls[1].message, S::NIM_SETVERSION);
  EXPECT_EQ(calls[1].data.uTimeoutOrVersion, 3u);
  EXPECT_TRUE(calls[1].accepted);
  ASSERT_EQ(S::GetTrayIcons().size(), 1u);
}

TEST_F(TrayNoticeTest, TextsAreCutToTheirRoomBetweenCharacters) {
  W::ActivateOtherProgram();
  // A surrogate pair straddles each cut.
  const std::string emoji = "\xF0\x9F\x98\x80";
  // In UTF-16 the title has 62 + 2 + 100 = 164 units and the text 254 + 2 + 4 = 260. szInfoTitle
  // and szInfo would cut at 63 and 255, in the middle of the pair, and so stop at 62 and 254.
  // szTip takes 127 units, 62 + 2 + 63, with the pair whole.
  const std::string title = std::string(62, 't') + emoji + std::string(100, 't');
  const std::string text = std::string(254, 'x') + emoji + "tail";
  Notice(title, text);
  const std::vector<S::TrayCall> calls = Calls();
  ASSERT_FALSE(calls.empty());
  const S::NOTIFYICONDATAW& added = calls[0].data;
  EXPECT_EQ(std::u16string(added.szInfoTitle), std::u16string(62, u't'));
  EXPECT_EQ(std::u16string(added.szInfo), std::u16string(254, u'x'));
  EXPECT_EQ(std::u16string(added.szTip), std::u16string(62, u't') + u"\U0001F600" + std::u16string(63, u't'));
}

TEST_F(TrayNoticeTest, NothingWhileOurWindowIsInFront) {
  W::HWND front;
  // The window is created on the UI thread and destroyed there below, because a window can be
  // destroyed only by the thread that made it.
  ui().Run([&] {
    front = W::CreateWindow(0, W::kStaticClass, u"front", W::WS_POPUP | W::WS_VISIBLE, 0, 0, 50, 50, W::HWND{}, 0,
                            W::HINSTANCE{}, nullptr);
    W::SetForegroundWindow(front);
  });
  ASSERT_TRUE(front);
  ASSERT_TRUE(W::GetForegroundWindow());
  Notice("Velmora II", "done");
  EXPECT_TRUE(Calls().empty());
  ui().Run([&] { W::DestroyWindow(front); });
}

TEST_F(TrayNoticeTest, NothingBeforeWindows2000) {
  W::ActivateOtherProgram();
  // Another program is in front and a main window exists, so the old system version is the
  // remaining reason for silence, both for showing and for removing.
  Platform::Config::SetOsVersion(Platform::Config::OsVersionOf(Platform::Config::WindowsRelease::Windows98));
  Notice("Velmora II", "done");
  RemoveTrayBalloon();
  EXPECT_TRUE(Calls().empty());
}

// Uses the base fixture, which starts no UI thread, so there is no main window to attach an icon
// to.
TEST_F(PromptTest, NothingWithoutAMainWindow) {
  W::ActivateOtherProgram();
  ShowTrayBalloon("Velmora II", "done");
  RemoveTrayBalloon();
  EXPECT_TRUE(S::GetTrayCalls().empty());
}

struct EndCase {
  const char* name;
  uint32_t code;  // 0: the teardown
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class TrayNoticeEnd : public TrayNoticeTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(TrayNoticeEnd, TheIconGoesAway) {
  W::ActivateOtherProgram();
  Notice("Velmora II", "done");
  ASSERT_EQ(S::GetTrayIcons().size(), 1u);
  if (GetParam().code) {
    // The 0 is the icon id that ShowTrayBalloon uses.
    ASSERT_TRUE(S::DeliverTrayEvent(ui().MainWindow(), 0, GetParam().code));
    ASSERT_TRUE(ui().WaitIdle());
  } else {
    W::PostMessage(ui().MainWindow(), W::WM_CLOSE, 0, 0);
    ASSERT_TRUE(ui().WaitPassesEnded(1));
  }
  EXPECT_TRUE(S::GetTrayIcons().empty());
  const std::vector<S::TrayCall> calls = Calls();
  // The add and the version call come from the notice, so the third is the removal; a higher count
  // would mean that the icon was deleted more than once.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].message, S::NIM_DELETE);
  EXPECT_EQ(calls[2].data.hWnd, ui().MainWindow());
  EXPECT_EQ(calls[2].data.uID, 0u);
  EXPECT_TRUE(calls[2].accepted);
}

INSTANTIATE_TEST_SUITE_P(Ends, TrayNoticeEnd,
                         ::testing::Values(EndCase{"BalloonTimedOut", 0x404}, EndCase{"BalloonClicked", 0x405},
                                           EndCase{"Teardown", 0}),
                         [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

TEST_F(TrayNoticeTest, OtherCodesLeaveTheIcon) {
  W::ActivateOtherProgram();
  Notice("Velmora II", "done");
  // The show event arrives as the balloon opens; removing the icon on it would take the balloon
  // away at once.
  ASSERT_TRUE(S::DeliverTrayEvent(ui().MainWindow(), 0, S::NIN_BALLOONSHOW));
  ASSERT_TRUE(ui().WaitIdle());
  EXPECT_EQ(S::GetTrayIcons().size(), 1u);
}

}  // namespace
