/*
 * Drives UiNotifier from the test's thread and checks what a recording progress window receives on
 * a separate UI thread. The fixture starts that UI thread, and each call that reaches the window
 * is kept in progress_ as a ProgressCall with its kind, text, fraction, flag and thread. Posted
 * calls act later, so tests wait for the UI thread to go idle before reading the record, while
 * sent calls can be read as soon as they return. The transfer text is checked directly on the
 * formatting function, without a UI thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Window/Queue.h"
#include "TestSupport/InstallerUi/UiTest.h"
#include "UI/Notifier/UiNotifier.h"

using TestSupport::InstallerUi::ProgressCall;
using TestSupport::InstallerUi::UiThread;

namespace {

class Notifier : public TestSupport::InstallerUi::UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    ui_ = std::make_unique<UiThread>();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use ui_ without
    // checking it.
    ASSERT_TRUE(ui_->Created());
  }
  // Ends the UI thread before the base fixture is torn down, the reverse of SetUp. Holding ui_ by
  // pointer is what lets it end here and not in the destructor.
  void TearDown() override {
    ui_.reset();
    UiTest::TearDown();
  }
  // Returns the record once the UI thread has worked off its queue. Without the wait, an empty or
  // short list could just mean that a posted call had not run yet.
  std::vector<ProgressCall> Settled() {
    EXPECT_TRUE(ui_->WaitIdle());
    return progress_.Calls();
  }
  std::unique_ptr<UiThread> ui_;
};

struct ProgressCase {
  const char* name;
  float fraction;
  const char* installerCaption;
  // False when the call must leave no record at all, not even one with a fraction of zero.
  bool moves;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in
// failures instead of the struct's raw bytes.
void PrintTo(const ProgressCase& c, std::ostream* os) { *os << c.name; }

// Notifier is already a test fixture, so only the parameter interface is added; TestWithParam
// would bring in a second ::testing::Test base.
class NotifierProgress : public Notifier, public ::testing::WithParamInterface<ProgressCase> {};

TEST_P(NotifierProgress, OnlyAFractionAboveZeroMovesTheBar) {
  const ProgressCase& c = GetParam();
  InstallerState::Instance().SetProgressCaption(c.installerCaption);
  // The record's own caption and second value never reach the window.
  UiNotifier::SetProgress(c.fraction, 0.75f, "caption of the record");
  const auto calls = Settled();
  if (!c.moves) {
    EXPECT_TRUE(calls.empty());
    return;
  }
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, ProgressCall::kProgress);
  // Compared exactly: the fraction must cross to the UI thread unchanged, even the smallest
  // denormal.
  EXPECT_EQ(calls[0].fraction, c.fraction);
  EXPECT_EQ(calls[0].text, c.installerCaption);
  EXPECT_EQ(calls[0].thread, ui_->ThreadId());
}

// NaN compares false with everything, so a check for "above zero" drops it while a check for "not
// below or equal to zero" would let it through. The smallest denormal is the nearest float above
// zero and must still move the bar.
INSTANTIATE_TEST_SUITE_P(Fractions, NotifierProgress,
                         ::testing::Values(ProgressCase{"Zero", 0.0f, "", false},
                                           ProgressCase{"NegativeZero", -0.0f, "", false},
                                           ProgressCase{"MinusOne", -1.0f, "", false},
                                           ProgressCase{"NaN", std::numeric_limits<float>::quiet_NaN(), "", false},
                                           ProgressCase{"HalfWithoutCaption", 0.5f, "", true},
                                           ProgressCase{"HalfWithCaption", 0.5f, "1.2.0.3 to 1.3.0.0", true},
                                           ProgressCase{"Smallest", std::numeric_limits<float>::denorm_min(), "", true},
                                           ProgressCase{"Whole", 1.0f, "v2", true}),
                         [](const ::testing::TestParamInfo<ProgressCase>& info) {
                           // Used as part of the test's name, so each case name must be unique and
                           // hold only letters, digits or underscores.
                           return std::string(info.param.name);
                         });

struct StatusCase {
  const char* name;
  const char* text;
  const char* format;
  const char* localizedValue;  // of "Installing%s"; null: not defined
  const char* shown;
};
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class NotifierStatus : public Notifier, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(NotifierStatus, FormatIsLocalizedAndFilledWithTheTextAlone) {
  const StatusCase& c = GetParam();
  // With a null value the key stays undefined, and the expected text is then the key in angle
  // brackets with its %s still filled: "<Installing%s>" becomes "<Installingintro.ogg>".
  if (c.localizedValue) InstallerLocalization::Instance().SetLoaded("Installing%s", c.localizedValue);
  UiNotifier::SetStatusText(c.text, c.format, 7);
  const auto calls = Settled();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, ProgressCall::kStatusText);
  EXPECT_EQ(calls[0].text, c.shown);
}

// An empty format shows the text as it is, so "100%s %d" keeps its percent signs. Otherwise the
// braces are resolved first and the text is filled in afterwards, which is why braces inside the
// text survive. "%1$s" may repeat the one argument, while "%2$s" has none and stays as written.
INSTANTIATE_TEST_SUITE_P(
    Formats, NotifierStatus,
    ::testing::Values(
        StatusCase{"EmptyFormatShowsTheText", "Data\\Sound\\intro.ogg", "", "Installing %s", "Data\\Sound\\intro.ogg"},
        StatusCase{"EmptyFormatKeepsConversions", "100%s %d", "", nullptr, "100%s %d"},
        StatusCase{"EmptyTextClearsTheLine", "", "", nullptr, ""},
        StatusCase{"LocalizedFormat", "intro.ogg", "{Installing%s}", "Installing %s...", "Installing intro.ogg..."},
        StatusCase{"UnknownKeyShowsIt", "intro.ogg", "{Installing%s}", nullptr, "<Installingintro.ogg>"},
        // Only the one text argument exists: other conversions print as written.
        // "%n" takes the text's place, as in printf, and prints as written.
        StatusCase{"HostileLocalizedValue", "intro.ogg", "{Installing%s}", "%n%s%d", "%n%s%d"},
        StatusCase{"ExtraConversions", "intro.ogg", "{Installing%s}", "%s%d%x%p%ls", "intro.ogg%d%x%p%ls"},
        StatusCase{"PositionalValue", "intro.ogg", "{Installing%s}", "%1$s, %1$s, %2$s", "intro.ogg, intro.ogg, %2$s"},
        StatusCase{"TextIsNeverExpanded", "{Installing%s}", "{Installing%s}", "<%s>", "<{Installing%s}>"},
        StatusCase{"Utf8Text", "\xC3\xA9t\xC3\xA9", "{Installing%s}", "Installation de %s",
                   "Installation de \xC3\xA9t\xC3\xA9"}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

TEST_F(Notifier, SentCallsHaveActedWhenTheyReturn) {
  UiNotifier::ShowProgressWindow("C:\\Temp\\Notes.html");
  auto calls = progress_.Calls();  // no wait: the send returned after the UI thread acted
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, ProgressCall::kShow);
  EXPECT_EQ(calls[0].text, "C:\\Temp\\Notes.html");
  EXPECT_EQ(calls[0].thread, ui_->ThreadId());
  UiNotifier::CloseProgressWindow();
  calls = progress_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].kind, ProgressCall::kClose);
}

// Win32 by itself handles a message sent from another thread ahead of those already posted, so
// this order is not given by the platform. The show must come fourth, behind the three posts made
// before it.
TEST_F(Notifier, PostedAndSentCallsOfOneThreadKeepTheirOrder) {
  UiNotifier::SetStatusText("one", "", 0);
  UiNotifier::SetProgress(0.25f, 0, "");
  UiNotifier::DisableCancel();
  UiNotifier::ShowProgressWindow("page");  // sent after three posts
  UiNotifier::SetStatusText("two", "", 0);
  const auto calls = Settled();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].text, "one");
  EXPECT_EQ(calls[1].kind, ProgressCall::kProgress);
  EXPECT_EQ(calls[2].kind, ProgressCall::kEnableCancel);
  // Disabling arrives as the enable-cancel call with its flag false.
  EXPECT_FALSE(calls[2].flag);
  EXPECT_EQ(calls[3].kind, ProgressCall::kShow);
  EXPECT_EQ(calls[4].text, "two");
}

TEST_F(Notifier, WaitForOkBlocksUntilOkIsPressed) {
  std::atomic<bool> returned{false};
  std::thread worker([&] {
    UiNotifier::WaitForOk();
    returned = true;
  });
  // The UI half has run once the window got the event.
  while (progress_.Count(ProgressCall::kWaitForOk) == 0) std::this_thread::yield();
  // The count can rise while the window's handler is still running; going idle lets that handler
  // finish before the worker's state is checked and OK is pressed.
  ASSERT_TRUE(ui_->WaitIdle());
  EXPECT_FALSE(returned.load());  // the event is not signalled yet, so the worker cannot have returned
  EXPECT_TRUE(progress_.PressOk());
  worker.join();
  EXPECT_TRUE(returned.load());
  EXPECT_FALSE(progress_.PressOk());  // a second press finds nothing to signal

  // Hidden processing mode signals at once.
  progress_.SetAutoOk(true);
  // Runs on the test's own thread with nobody to press OK, so it would hang here if the window did
  // not signal by itself.
  UiNotifier::WaitForOk();
  EXPECT_EQ(progress_.Count(ProgressCall::kWaitForOk), 2u);
}

TEST_F(Notifier, WithoutAProgressWindowServiceWaitForOkReturns) {
  RegisterProgressWindowService(nullptr);
  UiNotifier::WaitForOk();  // the built-in window signals at once
  UiNotifier::SetProgress(0.5f, 0, "");
  UiNotifier::SetStatusText("x", "{Installing%s}", 0);
  // The posted calls must be worked off before the recorder is registered again, or a late one
  // would reach it and break the check for an empty record.
  EXPECT_TRUE(ui_->WaitIdle());
  RegisterProgressWindowService(&progress_);
  EXPECT_TRUE(progress_.Calls().empty());
}

TEST_F(Notifier, UiThreadRoutinesForEngineCodeThere) {
  // Run has finished the lambda on the UI thread when it returns, so the record is read without
  // waiting for idle.
  ui_->Run([] {
    UpdateProgressStatus("Copying \xE2\x80\x9Cintro\xE2\x80\x9D");
    UpdateProgressBar(0.3f, "v1.1");
  });
  const auto calls = progress_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].text, "Copying \xE2\x80\x9Cintro\xE2\x80\x9D");
  EXPECT_EQ(calls[1].fraction, 0.3f);
  EXPECT_EQ(calls[1].text, "v1.1");
}

// ---- Transfer progress -----------------------------------------------------------

struct TransferCase {
  const char* name;
  uint64_t first, second, third;
  uint32_t rate;
  const char* text;
};
void PrintTo(const TransferCase& c, std::ostream* os) { *os << c.name; }

class TransferText : public ::testing::TestWithParam<TransferCase> {};

constexpr uint64_t kKi = 1024;
constexpr uint64_t kMi = kKi * kKi;
constexpr uint64_t kGi = kMi * kKi;

TEST_P(TransferText, EachThresholdHasItsForm) {
  const TransferCase& c = GetParam();
  // Limits are exclusive: 1024 stays "1024 B" and 1025 becomes "1.0 KB"; a size above 100 units
  // loses its decimal, but a rate keeps it, as in "1024.0 KB/s". For 3000, 1000 and 500, done is
  // 500 + 1000 = 1500, or 1.5 KB, and the total is 3000 + 1000 = 4000, or 3.9 KB.
  EXPECT_EQ(FormatTransferText(c.first, c.second, c.third, c.rate), c.text);
}

// done = third + second, total = first + second.
INSTANTIATE_TEST_SUITE_P(
    Sizes, TransferText,
    ::testing::Values(TransferCase{"Nothing", 0, 0, 0, 0, "0 B / 0 B - 0 B/s"},
                      TransferCase{"BytesUpToOneKilo", kKi, 0, kKi, kKi, "1024 B / 1024 B - 1024 B/s"},
                      TransferCase{"AboveOneKilo", kKi + 1, 0, kKi + 1, kKi + 1, "1.0 KB / 1.0 KB - 1.0 KB/s"},
                      TransferCase{"HundredKiloStillTenths", 100 * kKi, 0, 100 * kKi, 0, "100.0 KB / 100.0 KB - 0 B/s"},
                      TransferCase{"AboveHundredKilo", 100 * kKi + 1, 0, 100 * kKi + 1, 0, "100 KB / 100 KB - 0 B/s"},
                      TransferCase{"OneMegaIsKilos", kMi, 0, kMi, kMi, "1024 KB / 1024 KB - 1024.0 KB/s"},
                      TransferCase{"AboveOneMega", kMi + 1, 0, kMi + 1, kMi + 1, "1.0 MB / 1.0 MB - 1.0 MB/s"},
                      TransferCase{"HundredMegaStillTenths", 100 * kMi, 0, 100 * kMi, 0, "100.0 MB / 100.0 MB - 0 B/s"},
                      TransferCase{"AboveHundredMega", 100 * kMi + 1, 0, 100 * kMi + 1, 0, "100 MB / 100 MB - 0 B/s"},
                      TransferCase{"OneGigaIsMegas", kGi, 0, kGi, 0, "1024 MB / 1024 MB - 0 B/s"},
                      TransferCase{"AboveOneGiga", kGi + 1, 0, kGi + 1, 0, "1.0 GB / 1.0 GB - 0 B/s"},
                      TransferCase{"SecondCountsForBoth", 3000, 1000, 500, 512, "1.5 KB / 3.9 KB - 512 B/s"},
                      TransferCase{"PaddedToThree", 5 * kKi + 200, 0, 2 * kKi, 3 * kMi, "2.0 KB / 5.2 KB - 3.0 MB/s"},
                      TransferCase{"Large", 11 * kGi / 2, kGi, 300 * kMi, 250 * kKi, "1.3 GB / 6.5 GB - 250.0 KB/s"}),
    [](const ::testing::TestParamInfo<TransferCase>& info) { return std::string(info.param.name); });

TEST_F(Notifier, TransferProgressLeavesTheWindowAlone) {
  FormatTransferProgress(3000, 1000, 500, 512);
  FormatTransferProgress(0, 0, 0, 0);  // no total: no division by zero
  // The engine's route to the same progress must not touch the window either; the check below
  // waits for idle, so a posted call would show up too.
  GetUiServices().OnStreamingProgress(kGi, kMi, kMi, 1000);
  EXPECT_TRUE(Settled().empty());
}

}  // namespace
