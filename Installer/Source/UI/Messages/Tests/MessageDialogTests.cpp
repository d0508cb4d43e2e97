/*
 * Checks the message dialog's outcomes: a block in the message log, a window answered by the user,
 * a message over the hidden-mode link, or nothing shown. Tests that may open a window run the
 * dialog through a Caller on another thread, wait for the window, inspect it, inject input and
 * then collect the answer. Options, registrations, the skin flag and the severity bitmap cache are
 * shared by the whole process, so the MessageTest fixture sets them before a test and clears them
 * after it. The last part tests the picture insertion, its data object and the cache directly,
 * mostly by counting live objects.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "Corvane/Sys/Mutex.h"
#include "Engine/InstallerEngine.h"
#include "Engine/StartupValues.h"
#include "Engine/SymbolTable.h"
#include "MessageTestSupport.h"
#include "Messages/SeverityPictures.h"
#include "Platform/Graphics/Drawing.h"
#include "Platform/Window/FontMeasurer.h"
#include "Platform/Window/Objects.h"
#include "Platform/Window/TextMeasurer.h"
#include "TestSupport/InstallerUi/UiTest.h"
#include "TestSupport/TempDir.h"
#include "UI/Messages/MessageDialog.h"
#include "UI/Messages/RichEditPicture.h"
#include "UI/Prompts/InstallerPrompts.h"

namespace W = Platform::Window;
namespace G = Platform::Graphics;
using namespace MessageTests;

namespace {

// A fresh installer with the real prompts behind the engine's seam, no
// message log, no hidden mode, no skin.
class MessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestSupport::InstallerUi::ClearInstallerState();
    InstallerProductData::Instance().SetLoaded("DisplayProductName", "Velmora II");
    SetOption(CommandLine::kErrors, "");
    SetOption(CommandLine::kHiddenProcessing, "0");
    InstallerEngine::Instance().SetStopRequested(false);
    // A cache slot keeps the picture set of its first use, so a bitmap loaded by an earlier test
    // with the skin open would show up in a plain dialog here.
    ResetSeverityBitmaps();
    RegisterEngineUiServices();
    RegisterInstallerPrompts();
  }
  void TearDown() override {
    SetOption(CommandLine::kErrors, "");
    SetOption(CommandLine::kHiddenProcessing, "0");
    RegisterPromptService(nullptr);
    RegisterUiServices(nullptr);
    // The registered skin is a local of a test body and no longer exists at this point, so the
    // pointer has to go before another dialog runs.
    RegisterSkinnedMessageDialog(nullptr);
    SetMessageLogClock(nullptr);
    // The recording link writes into a vector local to its test, so the engine must not keep the
    // link beyond that test.
    InstallerEngine::Instance().SetHiddenModeLink(nullptr);
    InstallerEngine::Instance().SetHiddenLinkConnected(false);
    InstallerEngine::Instance().SetStopRequested(false);
    W::ClearObjectFaults();
    ResetSeverityBitmaps();
    TestSupport::InstallerUi::ClearInstallerState();
  }
  // Stands in for the installer's drive: what the code writes to C:\Logs\messages.txt is read back
  // here as Host("Logs/messages.txt").
  TestSupport::ScopedDataRoot root_;
};

// One record of three kinds, the warning without text. The log writes an empty record as a bare
// label, while the dialog leaves it out, so the same records serve to test both.
std::vector<InstallerStatus> ThreeRecords() {
  return {InstallerStatus::Error("Disc read failed"), InstallerStatus::Warning(""),
          InstallerStatus::Message("Install finished")};
}

// ---- Message log ---------------------------------------------------------------

class ScopedUtc {
 public:
  // The log's header shows local time, so the expected text holds only in a fixed zone. TZ belongs
  // to the whole process: create this before the thread that writes the log, and let it outlive
  // that thread.
  ScopedUtc() {
    const char* tz = std::getenv("TZ");
    // Copied into a string, because the pointer from getenv may not survive the setenv below. had_
    // tells an unset TZ from an empty one, so that the destructor can restore either.
    if (tz) saved_ = tz, had_ = true;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  ~ScopedUtc() {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

// 2026-12-18 02:40:37 UTC.
constexpr std::time_t kLogTime = 1797561637;

using MessageLog = MessageTest;

// Labels are right-aligned to seven characters, as in "  ERROR" and " CANCEL". The CLICKED line
// names the default button, since nobody is asked: default 1 gives OK, default 2 gives Repair. The
// second run appends its block and leaves the first in place.
TEST_F(MessageLog, ThreeRecordsWriteTheGoldenBlockAndNoWindow) {
  ScopedUtc utc;
  SetMessageLogClock([] { return kLogTime; });
  SetOption(CommandLine::kErrors, "C:\\Logs\\messages.txt");
  // Writing a file there makes sure that the Logs folder exists; a log path in a missing folder
  // writes nothing.
  TestSupport::WriteHostFile(root_.Host("Logs/keep.txt"), "");

  // On a thread of its own: a dialog would keep it from returning.
  Caller first(ThreeRecords(), "Sorry", "OK", "Repair", 1);
  EXPECT_EQ(first.Answer(), 1);
  EXPECT_TRUE(DialogsOf(first.ThreadId()).empty());
  Caller second({InstallerStatus::Cancel("Stopped by you")}, "Sorry", "OK", "Repair", 2);
  EXPECT_EQ(second.Answer(), 2);

  const std::string block1 =
      "\r\n"
      "====  Message Log Fri Dec 18 02:40:37 2026  ====\r\n"
      "  ERROR: Disc read failed\r\n"
      "WARNING: \r\n"
      "MESSAGE: Install finished\r\n"
      "CLICKED: OK\r\n";
  const std::string block2 =
      "\r\n"
      "====  Message Log Fri Dec 18 02:40:37 2026  ====\r\n"
      " CANCEL: Stopped by you\r\n"
      "CLICKED: Repair\r\n";
  EXPECT_EQ(TestSupport::ReadHostFile(root_.Host("Logs/messages.txt")), block1 + block2);
}

// The message and the button text both hold printf directives, and the message also a brace name
// with no loaded value. Each must reach the file character for character.
TEST_F(MessageLog, MessagesAreWrittenAsTheyAreNeverAsFormats) {
  SetOption(CommandLine::kErrors, "C:\\messages.txt");
  EXPECT_EQ(MessageDialog::Run({InstallerStatus::Error("%s%n%d {Missing}")}, "h", "%s", "", 1), 1);
  const std::string log = TestSupport::ReadHostFile(root_.Host("messages.txt"));
  EXPECT_NE(log.find("  ERROR: %s%n%d {Missing}\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("CLICKED: %s\r\n"), std::string::npos) << log;
}

// A log path that is set decides the outcome even if the file cannot be opened: the default 2
// still comes back and no dialog appears instead. The direct call at the end shows the writer
// itself reporting the failure.
TEST_F(MessageLog, AnUnwritablePathLogsNothingAndAnswersTheDefault) {
  SetOption(CommandLine::kErrors, "C:\\No such folder\\messages.txt");
  Caller caller(ThreeRecords(), "Sorry", "OK", "Repair", 2);
  EXPECT_EQ(caller.Answer(), 2);
  EXPECT_TRUE(DialogsOf(caller.ThreadId()).empty());
  EXPECT_FALSE(WriteMessageLog("C:\\No such folder\\messages.txt", ThreeRecords(), "OK", "", 1));
}

// Hidden mode and the lone cancel would each answer 1 whatever the default, so the answer 2 proves
// that the log was considered first. The CLICKED line ends empty because default 2 names the
// second button, whose text is empty.
TEST_F(MessageLog, TheLogWinsOverHiddenModeAndTheLoneCancel) {
  SetOption(CommandLine::kErrors, "C:\\messages.txt");
  SetOption(CommandLine::kHiddenProcessing, "1");
  EXPECT_EQ(MessageDialog::Run({InstallerStatus::Cancel("")}, "h", "OK", "", 2), 2);
  EXPECT_NE(TestSupport::ReadHostFile(root_.Host("messages.txt")).find(" CANCEL: \r\nCLICKED: \r\n"),
            std::string::npos);
}

struct TimeCase {
  const char* name;
  std::tm time;
  const char* expected;
};
// GoogleTest finds this overload by its name and prints the case's name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.name; }

class MessageLogTime : public ::testing::TestWithParam<TimeCase> {};

// The day fills two columns with a space, not a zero: the 4th gives "Jan  4" with two spaces, the
// 17th gives "Dec 17". Hours, minutes and seconds are padded with zeros, so 9:5:7 becomes
// 09:05:07.
TEST_P(MessageLogTime, EnglishNamesAndARightAlignedDay) {
  EXPECT_EQ(FormatMessageLogTime(GetParam().time), GetParam().expected);
}

// Takes the full year but counts the month from 0 and the weekday from Sunday as 0, as std::tm
// does. Tm(2026, 0, 4, 0, ...) is therefore Sunday, 4 January 2026. The weekday is not derived
// from the date, so a new case must supply the matching one.
std::tm Tm(int year, int month, int day, int wday, int h, int m, int s) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month;
  t.tm_mday = day;
  t.tm_wday = wday;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = s;
  return t;
}

INSTANTIATE_TEST_SUITE_P(
    Times, MessageLogTime,
    ::testing::Values(TimeCase{"SingleDigitDay", Tm(2026, 0, 4, 0, 9, 5, 7), "Sun Jan  4 09:05:07 2026"},
                      TimeCase{"TwoDigitDay", Tm(2026, 11, 17, 4, 2, 40, 37), "Thu Dec 17 02:40:37 2026"},
                      TimeCase{"Midnight", Tm(1999, 5, 30, 3, 0, 0, 0), "Wed Jun 30 00:00:00 1999"}),
    [](const ::testing::TestParamInfo<TimeCase>& info) { return std::string(info.param.name); });

// ---- The dialog answered by the user ----------------------------------------------------------

enum class Action { Enter, Escape, CloseBox, ClickFirst, ClickSecond };

struct AnswerCase {
  const char* name;
  bool secondButton;
  Action action;
  int expected;
};
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class MessageDialogAnswer : public MessageTest, public ::testing::WithParamInterface<AnswerCase> {};

// The default is 1 in all cases, so Enter answers 1. Escape and the close box answer the last
// button there is: 2 with two buttons, 1 with one. An empty second text is what hides the second
// button, which is checked before any input is sent.
TEST_P(MessageDialogAnswer, InjectedInputGivesTheButtonsNumber) {
  const AnswerCase& c = GetParam();
  Caller caller(ThreeRecords(), "Sorry, a problem occurred during installation:", "OK", c.secondButton ? "Repair" : "",
                1);
  // Input may be injected only once the window exists, because the dialog comes up on the caller's
  // thread.
  const W::HWND dialog = caller.WaitForDialog();
  ASSERT_TRUE(dialog);
  EXPECT_EQ(W::IsWindowVisible(W::GetDialogItem(dialog, kSecondButtonId)), c.secondButton);
  switch (c.action) {
    case Action::Enter:
      W::InjectKeyPress(W::VK_RETURN);
      break;
    case Action::Escape:
      W::InjectKeyPress(W::VK_ESCAPE);
      break;
    case Action::CloseBox:
      ClickCloseBox(dialog);
      break;
    case Action::ClickFirst:
      ClickControl(dialog, kFirstButtonId);
      break;
    case Action::ClickSecond:
      ClickControl(dialog, kSecondButtonId);
      break;
  }
  EXPECT_EQ(caller.Answer(), c.expected);
  // The window must be gone by the time the answer is there, not merely hidden.
  EXPECT_FALSE(W::IsWindow(dialog));
}

INSTANTIATE_TEST_SUITE_P(Input, MessageDialogAnswer,
                         ::testing::Values(AnswerCase{"EnterTwoButtons", true, Action::Enter, 1},
                                           AnswerCase{"EnterOneButton", false, Action::Enter, 1},
                                           AnswerCase{"EscapeTwoButtons", true, Action::Escape, 2},
                                           AnswerCase{"EscapeOneButton", false, Action::Escape, 1},
                                           AnswerCase{"CloseBoxTwoButtons", true, Action::CloseBox, 2},
                                           AnswerCase{"CloseBoxOneButton", false, Action::CloseBox, 1},
                                           AnswerCase{"ClickFirst", true, Action::ClickFirst, 1},
                                           AnswerCase{"ClickSecond", true, Action::ClickSecond, 2}),
                         [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

// The pixels of a bitmap, for comparing a picture with its resource.
std::vector<G::Pixel> PixelsOf(W::HBITMAP bitmap) {
  std::vector<G::Pixel> pixels;
  G::ReadBitmapPixels(bitmap, &pixels);
  return pixels;
}

class MessageDialogShows : public MessageTest {};

// Records without text get neither a line nor a picture, so object numbers differ from record
// positions: "Low on disk space" is the third record but object #1. Of the six records four
// remain, as the empty warning and the success are dropped.
TEST_F(MessageDialogShows, RecordsInOrderWithTheirPicturesAndNoEmptyOnes) {
  std::vector<InstallerStatus> records = {InstallerStatus::Error("Disc read failed"),
                                          InstallerStatus::Warning(""),
                                          InstallerStatus::Warning("Low on disk space"),
                                          InstallerStatus::Message("Install finished"),
                                          InstallerStatus::Cancel("Stopped"),
                                          InstallerStatus::Success()};
  Caller caller(records, "Heading here", "OK", "Repair", 1);
  const W::HWND dialog = caller.WaitForDialog();
  ASSERT_TRUE(dialog);

  EXPECT_EQ(W::GetWindowText(dialog), u"Velmora II");
  EXPECT_EQ(W::GetDialogItemText(dialog, kMessageHeadingId), u"Heading here");
  EXPECT_EQ(W::GetDialogItemText(dialog, kFirstButtonId), u"OK");
  EXPECT_EQ(W::GetDialogItemText(dialog, kSecondButtonId), u"Repair");
  EXPECT_EQ(ShownText(dialog), u"[#0] Disc read failed\n[#1] Low on disk space\n[#2] Install finished\n[#3] Stopped\n");
  // ERROR 122, WARNING 121, MESSAGE and CANCEL 120; each object its own copy.
  const W::HWND text = W::GetDialogItem(dialog, kMessageTextId);
  // Indexed by object number, not by record. The last two entries are equal because a cancel
  // shares the picture of a plain message.
  const int32_t expected[] = {kErrorBitmapId, kWarningBitmapId, kMessageBitmapId, kMessageBitmapId};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const W::HBITMAP picture = W::GetRichTextObjectPicture(text, i);
    ASSERT_TRUE(picture);
    // A different handle with equal pixels, checked next, proves that the control holds its own
    // copy and not the cache's bitmap.
    EXPECT_NE(picture, GetSeverityBitmap(expected[i] == kErrorBitmapId     ? InstallerStatus::kError
                                         : expected[i] == kWarningBitmapId ? InstallerStatus::kWarning
                                                                           : InstallerStatus::kMessage));
    EXPECT_EQ(PixelsOf(picture), DrawSeverityPicture(expected[i]).pixels);
  }
  W::InjectKeyPress(W::VK_RETURN);
  EXPECT_EQ(caller.Answer(), 1);
}

// RTF and HTML markup and a format directive must all come out as plain characters; if the text
// were parsed, the braces or tags would vanish from what is shown.
TEST_F(MessageDialogShows, MarkupInAMessageIsShownAsWritten) {
  Caller caller({InstallerStatus::Error("{\\rtf1 x}"), InstallerStatus::Error("<b>y</b> %s")}, "h", "OK", "", 1);
  const W::HWND dialog = caller.WaitForDialog();
  ASSERT_TRUE(dialog);
  EXPECT_EQ(ShownText(dialog), u"[#0] {\\rtf1 x}\n[#1] <b>y</b> %s\n");
  W::InjectKeyPress(W::VK_ESCAPE);
  EXPECT_EQ(caller.Answer(), 1);
}

// The default is 2 here, so the answer 1 shows that this case does not fall back to the default
// button.
TEST_F(MessageDialogShows, ALoneCancelWithoutMessageOrSecondButtonShowsNothing) {
  Caller caller({InstallerStatus::Cancel("")}, "h", "OK", "", 2);
  EXPECT_EQ(caller.Answer(), 1);
  EXPECT_TRUE(DialogsOf(caller.ThreadId()).empty());
}

// A second button gives the user a real choice, so the window appears even though the cancel has
// no text and the message area stays empty.
TEST_F(MessageDialogShows, ACancelWithASecondButtonIsShown) {
  Caller caller({InstallerStatus::Cancel("")}, "h", "OK", "Retry", 1);
  const W::HWND dialog = caller.WaitForDialog();
  ASSERT_TRUE(dialog);
  EXPECT_EQ(ShownText(dialog), u"");
  ClickControl(dialog, kSecondButtonId);
  EXPECT_EQ(caller.Answer(), 2);
}

// Growing the window by 100 and 40 must move the first button's right and bottom edges by the same
// amounts, which the two comparisons of distances express without fixed coordinates.
TEST_F(MessageDialogShows, ThePlainDialogFollowsItsSizeAndKeepsItsMinimum) {
  Caller caller(ThreeRecords(), "h", "OK", "Repair", 1);
  const W::HWND dialog = caller.WaitForDialog();
  ASSERT_TRUE(dialog);
  W::RECT before, button;
  W::GetWindowRect(dialog, &before);
  W::RECT firstBefore;
  W::GetWindowRect(W::GetDialogItem(dialog, kFirstButtonId), &firstBefore);
  W::SetWindowPosition(dialog, W::HWND{}, 0, 0, before.Width() + 100, before.Height() + 40,
                       W::SWP_NOMOVE | W::SWP_NOZORDER);
  // The resize is asked for from the test's thread but handled on the dialog's, so the button may
  // be measured only after that thread has gone idle.
  ASSERT_TRUE(W::WaitForThreadIdle(caller.ThreadId(), 60000));
  W::RECT after;
  W::GetWindowRect(dialog, &after);
  W::GetWindowRect(W::GetDialogItem(dialog, kFirstButtonId), &button);
  // The button keeps its distance to the bottom right corner.
  EXPECT_EQ(after.right - button.right, before.right - firstBefore.right);
  EXPECT_EQ(after.bottom - button.bottom, before.bottom - firstBefore.bottom);
  W::InjectKeyPress(W::VK_RETURN);
  EXPECT_EQ(caller.Answer(), 1);
}

// ---- Skinned ------------------------------------------------------------------------------

class RecordingSkin : public SkinnedMessageDialog {
 public:
  // Runs while a dialog is open on the caller's thread and the test reads the calls from its own,
  // hence the lock here and in the other methods.
  void Attach(W::HWND dialog, std::u16string_view first, std::u16string_view second) override {
    Corvane::ScopedLock hold(lock_);
    calls_.push_back("attach " + WideToUtf8(first) + "|" + WideToUtf8(second));
    attached_ = dialog;
    headingVisibleAtAttach_ = W::IsWindowVisible(W::GetDialogItem(dialog, kMessageHeadingId));
  }
  void Detach(W::HWND dialog) override {
    Corvane::ScopedLock hold(lock_);
    // Detaching another window than the attached one is recorded under a different text, so the
    // comparison of the calls fails for it.
    calls_.push_back(dialog == attached_ ? "detach" : "detach other");
  }
  // Returns a copy, so the caller can compare it after the lock is released while the dialog goes
  // on recording.
  std::vector<std::string> Calls() {
    Corvane::ScopedLock hold(lock_);
    return calls_;
  }

 private:
  Corvane::Mutex lock_;
  std::vector<std::string> calls_;
  W::HWND attached_;
  bool headingVisibleAtAttach_ = false;
};

TEST_F(MessageDialogShows, SkinnedDialogDrawsItsHeadingLineAndHandsTheWindowToTheSkin) {
  // Declared before the caller and so destroyed after it, since the dialog calls into the skin
  // until it closes.
  RecordingSkin skin;
  RegisterSkinnedMessageDialog(&skin);
  StartupValues::Instance().SetSkinOpen(true);
  Caller caller({InstallerStatus::Error("Bad"), InstallerStatus::Warning("Careful"), InstallerStatus::Message("Done")},
                "Sorry, a problem occurred during installation:", "OK", "Repair", 1);
  const W::HWND dialog = caller.WaitForDialog();
  ASSERT_TRUE(dialog);

  // Dialog 108: the place of the skinned scroll bar, no caption.
  EXPECT_TRUE(W::GetDialogItem(dialog, kSkinScrollBarPlaceId));
  EXPECT_EQ(W::GetWindowStyle(dialog) & W::WS_CAPTION, 0u);
  // In the skinned dialog the heading is the first line of the rich text, so the heading control
  // has to be hidden or the line would appear twice.
  EXPECT_FALSE(W::IsWindowVisible(W::GetDialogItem(dialog, kMessageHeadingId)));
  EXPECT_EQ(ShownText(dialog), u"Sorry, a problem occurred during installation:\n[#0] Bad\n[#1] Careful\n[#2] Done\n");
  const W::HWND text = W::GetDialogItem(dialog, kMessageTextId);
  const int32_t expected[] = {kSkinnedErrorBitmapId, kSkinnedWarningBitmapId, kSkinnedMessageBitmapId};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(PixelsOf(W::GetRichTextObjectPicture(text, i)), DrawSeverityPicture(expected[i]).pixels) << i;
  }
  W::RichTextView view;
  ASSERT_TRUE(W::GetRichTextView(text, &view));
  EXPECT_EQ(view.background, 0u);
  ASSERT_FALSE(view.runs.empty());
  // Colours are stored as 0x00BBGGRR: 0x0000C0FF is red 255, green 192, blue 0, for the heading
  // line. The message text at the end is grey, 204 in each channel.
  EXPECT_EQ(view.runs.front().format.crTextColor, 0x0000C0FFu);
  EXPECT_EQ(view.runs.back().format.crTextColor, 0x00CCCCCCu);
  // With the automatic colour effect set, the control would use the system's text colour and
  // ignore crTextColor.
  EXPECT_EQ(view.runs.back().format.dwEffects & W::CFE_AUTOCOLOR, 0u);
  // Exactly one attach and no detach while the window is open; the detach must have been recorded
  // by the time the answer is returned.
  EXPECT_EQ(skin.Calls(), std::vector<std::string>{"attach OK|Repair"});

  ClickControl(dialog, kSecondButtonId);
  EXPECT_EQ(caller.Answer(), 2);
  EXPECT_EQ(skin.Calls(), (std::vector<std::string>{"attach OK|Repair", "detach"}));
}

TEST_F(MessageDialogShows, SkinnedHeadingLineIsCutTo255Characters) {
  // No skin object is registered here: the flag alone selects the skinned layout, and the dialog
  // has to work without one.
  StartupValues::Instance().SetSkinOpen(true);
  // A pair of UTF-16 units straddles the cut: it goes as a whole.
  std::string heading(254, 'h');
  // These four UTF-8 bytes are one character of two UTF-16 units, numbers 255 and 256 of the
  // heading. Cutting at 255 would leave half a pair, so 254 units remain and the tail is lost as
  // well.
  heading += "\xF0\x9F\x98\x80tail";
  Caller caller({InstallerStatus::Message("m")}, heading, "OK", "", 1);
  const W::HWND dialog = caller.WaitForDialog();
  ASSERT_TRUE(dialog);
  EXPECT_EQ(ShownText(dialog), std::u16string(254, u'h') + u"\n[#0] m\n");
  W::InjectKeyPress(W::VK_RETURN);
  EXPECT_EQ(caller.Answer(), 1);
}

// ---- Hidden mode -------------------------------------------------------------------------------

struct LinkMessage {
  std::string text;
  uint32_t kind = 0;
  bool repair = false;
};

// The engine owns the link, so what it records goes into a vector of the test and can still be
// read there. Nothing locks that vector; the test reads it only after the caller has answered.
class RecordingLink : public HiddenModeLink {
 public:
  explicit RecordingLink(std::vector<LinkMessage>* out) : out_(out) {}
  void SendProgress(uint32_t, uint32_t) override {}
  // Recorded with kind 0, so that a stray status text raises the count of messages and fails the
  // test instead of passing unseen.
  void SendStatusText(std::string_view text) override { out_->push_back({std::string(text), 0, false}); }
  void SendStatusMessage(std::string_view text, uint32_t kind, bool repair) override {
    out_->push_back({std::string(text), kind, repair});
  }

 private:
  std::vector<LinkMessage>* out_;
};

struct HiddenCase {
  const char* name;
  std::vector<InstallerStatus> records;
  bool stop;
  const char* second;
  uint32_t kind;
  bool repair;
};
void PrintTo(const HiddenCase& c, std::ostream* os) { *os << c.name; }

class HiddenModeMessage : public MessageTest, public ::testing::WithParamInterface<HiddenCase> {};

// The one message carries the heading, two bars and then each non-empty text on a line of its own.
// The default is 2, yet hidden mode answers 1, and no window opens.
TEST_P(HiddenModeMessage, TextKindAndRepairGoOverTheLinkAndTheAnswerIs1) {
  const HiddenCase& c = GetParam();
  // The repair flag depends on the second button's text being equal to this loaded text. "Repair
  // now" sets it; the unresolved name "{RepairButton}" does not.
  InstallerLocalization::Instance().SetLoaded("RepairButton", "Repair now");
  std::vector<LinkMessage> sent;
  InstallerEngine::Instance().SetHiddenModeLink(std::make_unique<RecordingLink>(&sent));
  InstallerEngine::Instance().SetHiddenLinkConnected(true);
  InstallerEngine::Instance().SetStopRequested(c.stop);
  SetOption(CommandLine::kHiddenProcessing, "1");

  Caller caller(c.records, "heading", "OK", c.second, 2);
  EXPECT_EQ(caller.Answer(), 1);
  EXPECT_TRUE(DialogsOf(caller.ThreadId()).empty());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text, "heading||m1\nm2\n");
  EXPECT_EQ(sent[0].kind, c.kind);
  EXPECT_EQ(sent[0].repair, c.repair);
}

// The kinds follow an order: a requested stop gives 3 even with errors present; otherwise an error
// or cancel with text gives 1; the rest gives 2. An error without text does not count, so a
// warning, an empty error and a message together make 2.
INSTANTIATE_TEST_SUITE_P(
    Kinds, HiddenModeMessage,
    ::testing::Values(
        HiddenCase{"ErrorIsKind1",
                   {InstallerStatus::Warning("m1"), InstallerStatus::Message(""), InstallerStatus::Error("m2")},
                   false,
                   "",
                   1,
                   false},
        HiddenCase{
            "CancelIsKind1", {InstallerStatus::Cancel("m1"), InstallerStatus::Message("m2")}, false, "", 1, false},
        HiddenCase{"AnEmptyErrorDoesNotCount",
                   {InstallerStatus::Warning("m1"), InstallerStatus::Error(""), InstallerStatus::Message("m2")},
                   false,
                   "",
                   2,
                   false},
        HiddenCase{"StopIsKind3", {InstallerStatus::Error("m1"), InstallerStatus::Error("m2")}, true, "", 3, false},
        HiddenCase{"LocalizedRepairButton",
                   {InstallerStatus::Message("m1"), InstallerStatus::Message("m2")},
                   false,
                   "Repair now",
                   2,
                   true},
        HiddenCase{"OtherSecondButton",
                   {InstallerStatus::Message("m1"), InstallerStatus::Message("m2")},
                   false,
                   "{RepairButton}",
                   2,
                   false}),
    [](const ::testing::TestParamInfo<HiddenCase>& info) { return std::string(info.param.name); });

// Without a link there is nobody to tell, but hidden mode still must not open a window, and it
// answers 1 although the default is 2.
TEST_F(MessageTest, HiddenModeWithoutALinkShowsNothingAndAnswers1) {
  SetOption(CommandLine::kHiddenProcessing, "1");
  Caller caller(ThreeRecords(), "h", "OK", "Repair", 2);
  EXPECT_EQ(caller.Answer(), 1);
  EXPECT_TRUE(DialogsOf(caller.ThreadId()).empty());
}

// ---- Pictures -------------------------------------------------------------------------------------

struct FaultCase {
  const char* name;
  bool inject;
  W::ObjectFault fault;
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class PictureInsertion : public MessageTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(PictureInsertion, AFailedStepSkipsThePictureAndKeepsTheText) {
  const FaultCase& c = GetParam();
  W::LoadRichEditLibrary();
  // Loads the bitmap into the cache before the counts are taken. Loaded later, it would look like
  // a leak of the insertion.
  ASSERT_TRUE(GetSeverityBitmap(InstallerStatus::kError));
  const size_t bitmapsBefore = G::LiveObjectCount(G::ObjectKind::Bitmap);
  const int64_t objectsBefore = W::LiveObjectCount();
  {
    const W::HWND edit = W::CreateWindow(0, W::kRichEditClass, u"", W::WS_POPUP | W::ES_MULTILINE, 0, 0, 200, 100,
                                         W::HWND{}, 0, W::HINSTANCE{}, nullptr);
    ASSERT_TRUE(edit);
    W::IRichEditOle* ole = nullptr;
    W::SendMessage(edit, W::EM_GETOLEINTERFACE, 0, W::PtrToLParam(&ole));
    ASSERT_TRUE(ole);
    // Injected after the control and its OLE interface exist, so that the fault meets the
    // insertion and not the setup.
    if (c.inject) W::InjectObjectFault(c.fault, W::E_FAIL);
    EXPECT_EQ(InsertRichEditBitmap(ole, GetSeverityBitmap(InstallerStatus::kError)), !c.inject);
    // ST_SELECTION puts the text at the selection instead of replacing the whole content, which
    // would remove the picture just inserted. Code page 1200 marks the text as UTF-16.
    W::SETTEXTEX how{W::ST_SELECTION, 1200};
    W::SendMessage(edit, W::EM_SETTEXTEX, W::PtrToLParam(&how), W::PtrToLParam(u" text\n"));
    // The message handed out a counted reference; if it were kept, the object count at the end
    // would not return to its start.
    ole->Release();
    W::RichTextView view;
    ASSERT_TRUE(W::GetRichTextView(edit, &view));
    std::u16string shown;
    int pictures = 0;
    // An inserted object is a run of its own with an index from 0 up, while text runs have a
    // negative one. This separates the two without relying on a placeholder character.
    for (const auto& run : view.runs) {
      if (run.objectIndex >= 0) {
        ++pictures;
      } else {
        shown += run.text;
      }
    }
    EXPECT_EQ(shown, u" text\r");  // paragraph ends are kept as CR
    EXPECT_EQ(pictures, c.inject ? 0 : 1);
    // The object holds a copy; the cache's bitmap is another.
    if (!c.inject) {
      // Exactly one more bitmap: the duplicate held by the inserted object. The data object and
      // the storage used on the way have left none behind.
      EXPECT_EQ(G::LiveObjectCount(G::ObjectKind::Bitmap), bitmapsBefore + 1);
      EXPECT_NE(W::GetRichTextObjectPicture(edit, 0), GetSeverityBitmap(InstallerStatus::kError));
    }
    W::DestroyWindow(edit);
  }
  W::ClearObjectFaults();
  // The cache keeps its bitmap; nothing of the insertion stays.
  EXPECT_EQ(G::LiveObjectCount(G::ObjectKind::Bitmap), bitmapsBefore);
  // Holds for the failed insertions as well, which shows that leaving at any of the injected steps
  // releases the interfaces acquired before it.
  EXPECT_EQ(W::LiveObjectCount(), objectsBefore);
  EXPECT_TRUE(GetSeverityBitmap(InstallerStatus::kError));
}

// One fault for each step that InsertRichEditBitmap can fail at. DuplicateData strikes inside the
// creation of the static object, when the bitmap is fetched. ClassId and InsertObject come after
// that object exists, so they also cover its release.
INSTANTIATE_TEST_SUITE_P(Steps, PictureInsertion,
                         ::testing::Values(FaultCase{"NoFault", false, W::ObjectFault::RichEditClientSite},
                                           FaultCase{"ClientSite", true, W::ObjectFault::RichEditClientSite},
                                           FaultCase{"LockBytes", true, W::ObjectFault::CreateLockBytes},
                                           FaultCase{"Storage", true, W::ObjectFault::CreateStorage},
                                           FaultCase{"StaticObject", true, W::ObjectFault::CreateStaticObject},
                                           FaultCase{"DuplicateData", true, W::ObjectFault::DuplicateData},
                                           FaultCase{"ClassId", true, W::ObjectFault::StaticObjectClassId},
                                           FaultCase{"InsertObject", true, W::ObjectFault::RichEditInsertObject}),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// Create gives a count of zero and the first query raises it to 1, so AddRef answers 2 and two
// releases lead to 0. The last one deletes the object, which must not be used after it.
TEST_F(MessageTest, TheDataObjectAnswersItsSlots) {
  CImageDataObject* object = CImageDataObject::Create();
  void* asked = nullptr;
  ASSERT_EQ(object->QueryInterface(W::IID_IDataObject, &asked), W::S_OK);
  EXPECT_EQ(asked, static_cast<W::IDataObject*>(object));
  // A refused interface also clears the pointer, which still held the object from the query
  // before.
  EXPECT_EQ(object->QueryInterface(W::IID_IOleObject, &asked), W::E_NOINTERFACE);
  EXPECT_EQ(asked, nullptr);
  W::STGMEDIUM medium;
  // No bitmap yet: nothing to duplicate.
  EXPECT_EQ(object->GetData(nullptr, &medium), W::E_HANDLE);
  const W::HBITMAP bitmap = GetSeverityBitmap(InstallerStatus::kWarning);
  object->SetBitmap(bitmap);
  ASSERT_EQ(object->GetData(nullptr, &medium), W::S_OK);
  EXPECT_EQ(medium.tymed, W::TYMED_GDI);
  EXPECT_TRUE(medium.hBitmap);
  EXPECT_NE(medium.hBitmap, bitmap);
  EXPECT_EQ(medium.pUnkForRelease, nullptr);
  EXPECT_EQ(PixelsOf(medium.hBitmap), PixelsOf(bitmap));
  // The duplicate belongs to the receiver, here the test, and has to be freed apart from the
  // cache's bitmap.
  W::ReleaseStorageMedium(&medium);
  EXPECT_EQ(object->GetDataHere(nullptr, nullptr), W::E_NOTIMPL);
  EXPECT_EQ(object->QueryGetData(nullptr), W::E_NOTIMPL);
  EXPECT_EQ(object->EnumFormatEtc(0, nullptr), W::E_NOTIMPL);
  EXPECT_EQ(object->AddRef(), 2u);
  EXPECT_EQ(object->Release(), 1u);
  EXPECT_EQ(object->Release(), 0u);
  // The cache's bitmap outlives the data object.
  EXPECT_FALSE(G::GetBitmapDimensions(bitmap).cx == 0);
}

// The set is chosen per slot when the slot is first filled: the error comes from the plain set,
// the warning from the skinned one after the flag changes. Success and cancel share the message
// slot, so four severities load three bitmaps, and the reset frees them all.
TEST_F(MessageTest, TheCacheLoadsEachSlotOnceAndFromTheSetOfItsFirstUse) {
  const size_t before = G::LiveObjectCount(G::ObjectKind::Bitmap);
  const W::HBITMAP error = GetSeverityBitmap(InstallerStatus::kError);
  StartupValues::Instance().SetSkinOpen(true);
  // Already loaded: the skin flag no longer matters for it.
  EXPECT_EQ(GetSeverityBitmap(InstallerStatus::kError), error);
  EXPECT_EQ(PixelsOf(error), DrawSeverityPicture(kErrorBitmapId).pixels);
  EXPECT_EQ(PixelsOf(GetSeverityBitmap(InstallerStatus::kWarning)),
            DrawSeverityPicture(kSkinnedWarningBitmapId).pixels);
  EXPECT_EQ(GetSeverityBitmap(InstallerStatus::kSuccess), GetSeverityBitmap(InstallerStatus::kCancel));
  EXPECT_EQ(G::LiveObjectCount(G::ObjectKind::Bitmap), before + 3);
  ResetSeverityBitmaps();
  EXPECT_EQ(G::LiveObjectCount(G::ObjectKind::Bitmap), before);
}

}  // namespace

namespace {

TEST_F(MessageDialogShows, ThePlainDialogWithThreeRecordsLooksAsItShould) {
  // Text widths influence the picture compared below, so the font measurer must be in place before
  // the dialog is created. It is a process-wide setting and is taken back at the end of the test.
  W::UseFontTextMeasurer();
  Caller caller({InstallerStatus::Error("The file Data\\disc2.tqx could not be read."),
                 InstallerStatus::Warning("Less than 200 MB are left on drive C:."),
                 InstallerStatus::Message("Velmora II has been installed.")},
                "Sorry, a problem occurred during installation:", "OK", "Repair", 1);
  const W::HWND dialog = caller.WaitForDialog();
  ASSERT_TRUE(dialog);
  ExpectLooksLikeGolden(dialog, "Messages/Tests/golden/dialog106");
  W::InjectKeyPress(W::VK_RETURN);
  EXPECT_EQ(caller.Answer(), 1);
  W::SetTextMeasurer(nullptr);
}

}  // namespace
