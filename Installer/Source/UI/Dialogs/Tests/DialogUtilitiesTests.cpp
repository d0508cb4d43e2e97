/*
 * Exercises the shared dialog helpers on real windows: centring, the font and icons of a new
 * dialog, localized UTF-16 texts and the anchor layout. Tests make popups or modeless dialogs,
 * whose small procedures forward their messages to the helper, and then read rectangles, fonts and
 * icons back from the windows. Tables of named cases pair inputs with expected results. The
 * application object, the localization tables and the system settings outlive a single test, so
 * fixtures and tests reset them; the anchor limits are kept per thread, which lets one test run
 * two dialogs in parallel.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "Engine/StartupValues.h"
#include "Engine/SymbolTable.h"
#include "Operations/DialogFont.h"
#include "Platform/Config.h"
#include "Platform/Window/Constants.h"
#include "Platform/Window/Dialog.h"
#include "Platform/Window/Queue.h"
#include "Platform/Window/Window.h"
#include "TestSupport/TempDir.h"
#include "UI/Dialogs/AnchorLayout.h"
#include "UI/Dialogs/DialogUtilities.h"
#include "UI/Main/InstallerApp.h"

namespace W = Platform::Window;

namespace {

// Windows of the test's own thread, destroyed at the end.
class OwnWindows : public ::testing::Test {
 protected:
  // Some tests destroy one of their windows themselves, so the list may hold handles that are
  // already gone. The settings are reset because a centring case may have changed the work area,
  // which would shift the expected positions of later tests.
  void TearDown() override {
    for (W::HWND w : windows_) W::DestroyWindow(w);
    W::ResetSystemSettings();
  }
  // Takes screen edges and passes on a position and a size, so {3, 5, 104, 56} makes a window of
  // 101 x 51. The handle is recorded for TearDown, so a caller need not destroy the window.
  W::HWND Popup(W::RECT at, uint32_t style = W::WS_POPUP) {
    const W::HWND w = W::CreateWindow(0, u"Static", u"", style, at.left, at.top, at.Width(), at.Height(), W::HWND{}, 0,
                                      W::HINSTANCE{}, nullptr);
    windows_.push_back(w);
    return w;
  }
  std::vector<W::HWND> windows_;
};

// ---- Centring -----------------------------------------------------------------

struct CentreCase {
  const char* name;
  W::RECT reference;  // empty: none
  bool minimised;
  W::RECT workArea;  // empty: the default
  int32_t width, height;
  // The window's top left corner in screen coordinates.
  W::POINT expected;
};
// GoogleTest finds this overload by argument lookup and prints the case name in messages instead
// of the raw bytes of the structure.
void PrintTo(const CentreCase& c, std::ostream* os) { *os << c.name; }

// OwnWindows already brings the ::testing::Test base, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class CenterWindowTest : public OwnWindows, public ::testing::WithParamInterface<CentreCase> {};

TEST_P(CenterWindowTest, PlacesTheWindowAndKeepsItsSize) {
  const CentreCase& c = GetParam();
  if (!Platform::Graphics::IsRectEmpty(c.workArea)) W::SetWorkArea(c.workArea);
  // Stays an empty handle when the case has no reference, which is how CenterWindow is asked for
  // the work area.
  W::HWND reference;
  if (!Platform::Graphics::IsRectEmpty(c.reference)) {
    reference = Popup(c.reference, W::WS_POPUP | W::WS_VISIBLE | W::WS_MINIMIZEBOX);
    if (c.minimised) {
      W::ShowWindow(reference, W::SW_MINIMIZE);
      // Without this check, a reference that failed to minimise would be tested as an ordinary one
      // and the failure would look like wrong centring.
      ASSERT_TRUE(W::IsIconic(reference));
    }
  }
  // Starts at 3, 5, which no case expects, so a window that is not moved cannot pass.
  const W::HWND window = Popup(W::RECT{3, 5, 3 + c.width, 5 + c.height});
  // A later top-level window starts above the one under test. Without it the z-order check below
  // would hold even if centring left the order alone.
  const W::HWND other = Popup(W::RECT{0, 0, 10, 10});
  (void)other;
  CenterWindow(window, reference);
  W::RECT placed;
  ASSERT_TRUE(W::GetWindowRect(window, &placed));
  EXPECT_EQ((W::POINT{placed.left, placed.top}), c.expected);
  EXPECT_EQ(placed.Width(), c.width);
  EXPECT_EQ(placed.Height(), c.height);
  // On top of the z-order.
  W::HWND top;
  // The enumeration starts at the top of the z-order, and returning false ends it after the first
  // window.
  W::EnumerateTopLevelWindows([&](W::HWND h) {
    top = h;
    return false;
  });
  EXPECT_EQ(top, window);
}

// The position is the area's origin plus half the spare size. On the odd-sized reference of 201 x
// 101 that is 10 + (201 - 101) / 2 = 60 and 20 + (101 - 51) / 2 = 45. A window larger than its
// reference gives (100 - 103) / 2 = -1 and (100 - 105) / 2 = -2, where rounding down would give -2
// and -3. The shifted work area is 728 high, so 40 + (728 - 200) / 2 = 304.
INSTANTIATE_TEST_SUITE_P(
    Cases, CenterWindowTest,
    ::testing::Values(
        CentreCase{"OddSizesOnAReference", {10, 20, 211, 121}, false, {}, 101, 51, {60, 45}},
        CentreCase{"LargerThanTheReferenceTruncatesTowardZero", {0, 0, 100, 100}, false, {}, 103, 105, {-1, -2}},
        CentreCase{"NoReferenceUsesTheWorkArea", {}, false, {}, 301, 201, {361, 263}},
        CentreCase{"ShiftedWorkArea", {}, false, {0, 40, 1024, 768}, 300, 200, {362, 304}},
        CentreCase{"MinimisedReferenceUsesTheWorkArea", {500, 500, 600, 600}, true, {}, 301, 201, {361, 263}}),
    [](const ::testing::TestParamInfo<CentreCase>& info) { return std::string(info.param.name); });

// A handle whose window is destroyed counts as no reference. Both ways must give the work area's
// centre: for 200 x 100 in 1024 x 728 that is 824 / 2 = 412 and 628 / 2 = 314.
TEST_F(OwnWindows, CenterOnScreenAndAGoneReference) {
  const W::HWND window = Popup(W::RECT{0, 0, 200, 100});
  const W::HWND gone = Popup(W::RECT{0, 0, 50, 50});
  W::DestroyWindow(gone);
  CenterWindow(window, gone);
  W::RECT placed;
  W::GetWindowRect(window, &placed);
  EXPECT_EQ((W::POINT{placed.left, placed.top}), (W::POINT{412, 314}));
  // Moves the window away again, so the second centring has to do the work itself and cannot pass
  // on the first one's result.
  W::SetWindowPosition(window, W::HWND_TOP, 0, 0, 0, 0, W::SWP_NOSIZE);
  CenterWindowOnScreen(window);
  W::GetWindowRect(window, &placed);
  EXPECT_EQ((W::POINT{placed.left, placed.top}), (W::POINT{412, 314}));
}

// ---- Dialog set-up: font and icons -------------------------------------------------

constexpr int32_t kTextId = 1016;
constexpr int32_t kGrandchildId = 77;

// The inner window is created before the helper runs, because the helper sets the font on the
// children that exist at that moment. Its parent is a control, not the dialog, so it is reached
// only if the enumeration goes below the first level.
intptr_t SetUpDialog(W::HWND dialog, uint32_t message, W::WPARAM wParam, W::LPARAM lParam) {
  if (message == W::WM_INITDIALOG) {
    // A child of a control: the font reaches every descendant.
    W::CreateWindow(0, u"Static", u"inner", W::WS_CHILD | W::WS_VISIBLE, 0, 0, 10, 10,
                    W::GetDialogItem(dialog, kTextId), kGrandchildId, W::HINSTANCE{}, nullptr);
  }
  ApplyDialogFontAndIcons(dialog, message, wParam, lParam);
  return message == W::WM_INITDIALOG ? 1 : 0;
}

// Two buttons and one static text; with the inner window added during initialisation, the dialog
// has four descendants.
W::DialogTemplate SetUpTemplate() {
  W::DialogTemplate t;
  t.style = W::WS_POPUP | W::WS_CAPTION | W::WS_SYSMENU;
  t.cx = 200;
  t.cy = 80;
  for (int32_t id : {1004, 1005, kTextId}) {
    W::DialogItemTemplate item;
    item.className = id == kTextId ? u"Static" : u"Button";
    item.text = u"x";
    item.id = id;
    item.style = W::WS_VISIBLE;
    item.x = static_cast<int16_t>(10 + (id - 1004) * 2);
    item.y = 10;
    item.cx = 40;
    item.cy = 14;
    t.items.push_back(item);
  }
  return t;
}

struct FontCase {
  const char* name;
  Platform::Config::WindowsRelease release;
  const char* languageCode;  // null: not defined
  bool gulim;
};
void PrintTo(const FontCase& c, std::ostream* os) { *os << c.name; }

class DialogSetUp : public ::testing::TestWithParam<FontCase> {
 protected:
  // Icons and page texts are kept for the process, so what an earlier test left would decide the
  // icons and the language of this case. Both are cleared before and after.
  void SetUp() override {
    InstallerApp::Instance().Reset();
    PageLocalization::Instance().Clear();
  }
  void TearDown() override {
    PageLocalization::Instance().Clear();
    InstallerApp::Instance().Reset();
  }
  TestSupport::ScopedDataRoot root_;
};

// WM_GETFONT answers with the handle as a number, which is wrapped again so that fonts can be
// compared by handle.
W::HFONT FontOf(W::HWND window) { return W::HFONT{static_cast<uint32_t>(W::SendMessage(window, W::WM_GETFONT, 0, 0))}; }

// The one Gulim font of the process, as a child enumeration hands it out.
W::HFONT GulimFont() {
  // The enumeration callback is called directly on a throwaway window and the font is read back
  // from it. The handle stays valid for comparison after the window is destroyed because the font
  // does not belong to the window.
  const W::HWND probe =
      W::CreateWindow(0, u"Static", u"", W::WS_POPUP, 0, 0, 5, 5, W::HWND{}, 0, W::HINSTANCE{}, nullptr);
  SetGulimFontOnChild(probe, 0);
  const W::HFONT font = FontOf(probe);
  W::DestroyWindow(probe);
  return font;
}

TEST_P(DialogSetUp, IconsAlwaysAndTheKoreanFontOnlyBeforeNt) {
  const FontCase& c = GetParam();
  // System and language must be set before the dialog is created, since the helper reads them
  // while WM_INITDIALOG is handled.
  Platform::Config::SetOsVersion(Platform::Config::OsVersionOf(c.release));
  if (c.languageCode) PageLocalization::Instance().SetLoaded("LanguageCode", c.languageCode);
  const W::HFONT gulim = GulimFont();
  // With an empty handle here, controls that never got a font would compare equal to it and the
  // Gulim case would pass for nothing.
  ASSERT_TRUE(gulim);

  const W::HWND dialog = W::CreateModelessDialog(SetUpTemplate(), W::HWND{}, &SetUpDialog, 0);
  ASSERT_TRUE(dialog);
  const InstallerIcons& icons = InstallerApp::Instance().GetIcons();
  EXPECT_TRUE(icons.large);
  EXPECT_EQ(W::GetStoredWindowIcon(dialog, W::ICON_BIG), icons.large);
  EXPECT_EQ(W::GetStoredWindowIcon(dialog, W::ICON_SMALL), icons.small);

  std::vector<W::HWND> descendants;
  W::EnumerateChildWindows(dialog, [&](W::HWND h) {
    descendants.push_back(h);
    return true;
  });
  // The three template items and the inner window. The count is checked first, because the loop
  // below would pass on an empty list.
  ASSERT_EQ(descendants.size(), 4u);
  for (W::HWND h : descendants) {
    SCOPED_TRACE(W::GetControlId(h));
    if (c.gulim) {
      EXPECT_EQ(FontOf(h), gulim);
    } else {
      EXPECT_NE(FontOf(h), gulim);
    }
  }
  W::DestroyWindow(dialog);
}

// Only Windows 98 together with exactly "Korean" selects the font: the newer system, another
// language, other letter case and an undefined code each leave it off. The icons are expected in
// all five cases.
INSTANTIATE_TEST_SUITE_P(
    Systems, DialogSetUp,
    ::testing::Values(FontCase{"KoreanOnWindows98", Platform::Config::WindowsRelease::Windows98, "Korean", true},
                      FontCase{"KoreanOnWindowsXP", Platform::Config::WindowsRelease::WindowsXP, "Korean", false},
                      FontCase{"EnglishOnWindows98", Platform::Config::WindowsRelease::Windows98, "English", false},
                      FontCase{"KoreanInOtherCaseOnWindows98", Platform::Config::WindowsRelease::Windows98, "korean",
                               false},
                      FontCase{"UndefinedOnWindows98", Platform::Config::WindowsRelease::Windows98, nullptr, false}),
    [](const ::testing::TestParamInfo<FontCase>& info) { return std::string(info.param.name); });

// The last message is 0x0400 + 0x0110 = 0x0510, which contains all bits of WM_INITDIALOG, so a
// test of bits instead of equality would be caught.
TEST_F(OwnWindows, SetUpActsOnlyOnInitDialog) {
  InstallerApp::Instance().Reset();
  const W::HWND window = Popup(W::RECT{0, 0, 50, 50});
  for (uint32_t message : {W::WM_SIZE, W::WM_CREATE, W::WM_COMMAND, W::WM_USER + W::WM_INITDIALOG}) {
    ApplyDialogFontAndIcons(window, message, 0, 0);
  }
  EXPECT_FALSE(W::GetStoredWindowIcon(window, W::ICON_BIG));
  ApplyDialogFontAndIcons(window, W::WM_INITDIALOG, 0, 0);
  EXPECT_EQ(W::GetStoredWindowIcon(window, W::ICON_BIG), InstallerApp::Instance().GetIcons().large);
  // The OwnWindows fixture does not touch the application object, so the icons made here are
  // dropped by hand.
  InstallerApp::Instance().Reset();
}

// ---- Localized UTF-16 texts ----------------------------------------------------------

struct TextCase {
  const char* name;
  std::string value;  // of "Greeting%s"
  std::u16string expected;
};
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class LocalizedTextWTest : public ::testing::TestWithParam<TextCase> {
 protected:
  void TearDown() override { InstallerLocalization::Instance().Clear(); }
};

// The conversion is part of the key itself: the braces name the entry "Greeting%s", its value
// replaces them, and only then is the argument filled in. The argument is UTF-8, so the bytes C3
// B6 become the single unit U+00F6.
TEST_P(LocalizedTextWTest, ExpandsFormatsAndConverts) {
  InstallerLocalization::Instance().Clear();
  InstallerLocalization::Instance().SetLoaded("Greeting%s", GetParam().value);
  EXPECT_EQ(LocalizedTextW("{Greeting%s}", "W\xC3\xB6rld"), GetParam().expected);
}

// The limit of 4095 counts UTF-8 bytes, not UTF-16 units. In the last case 4093 letters and a
// two-byte character make exactly 4095 bytes and are kept whole, giving 4094 units.
INSTANTIATE_TEST_SUITE_P(
    Texts, LocalizedTextWTest,
    ::testing::Values(TextCase{"Plain", "Hello, %s!", u"Hello, W\u00f6rld!"},
                      TextCase{"MissingArgumentPrintsAsWritten", "%s has %d files", u"W\u00f6rld has %d files"},
                      TextCase{"LongerThanTheBufferIsCut", std::string(5000, 'a'), std::u16string(4095, u'a')},
                      // 4094 bytes, then a two-byte character that would end at 4096: cut before it.
                      TextCase{"CutBetweenCharacters", std::string(4094, 'a') + "\xC3\xA9", std::u16string(4094, u'a')},
                      TextCase{"EndsExactlyAtTheLimit", std::string(4093, 'a') + "\xC3\xA9",
                               std::u16string(4093, u'a') + u"\u00e9"}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

// An unknown key does not stop the formatting: the text around it is still filled in, so %d
// becomes 5.
TEST(LocalizedTextWKeys, UnknownKeyShowsInAngleBrackets) {
  InstallerLocalization::Instance().Clear();
  EXPECT_EQ(LocalizedTextW("{Nope} %d", 5), u"<Nope> 5");
}

// ---- Anchor layout ------------------------------------------------------------------

constexpr int32_t kFrameId = 1067;
constexpr int32_t kButtonId = 1004;
constexpr int32_t kStatusId = 1024;
constexpr int32_t kSharedId = 1030;

// The table a dialog kind gives (never written).
const AnchorEntry kAnchors[] = {
    {kFrameId, 0, kAnchorWidth | kAnchorHeight},
    {kButtonId, 0, kAnchorLeftGap | kAnchorTopGap},
    {kStatusId, 0, kAnchorWidth | kAnchorTopGap},
    {kSharedId, 0, kAnchorLeftGap | kAnchorWidth},
};

// The fields stand in the order HandleMessage takes them. The defaults limit nothing, so plain
// resizing tests see the pure anchor arithmetic.
struct Limits {
  int32_t minimumWidth = 0;
  int32_t minimumHeight = 0;
  int32_t maximumWidth = kAnchorUnlimited;
  int32_t maximumHeight = kAnchorUnlimited;
};
// A dialog procedure has a fixed signature, so the limits reach it through this variable. It is
// per thread because a window's messages are handled on the thread that created it; two threads
// can then use different limits without a lock.
thread_local Limits t_limits;

// Forwards every message without a filter, since the layout needs the whole life of the dialog:
// initialisation to measure, size messages to arrange, and the final destruction to drop its copy.
intptr_t AnchoredDialog(W::HWND dialog, uint32_t message, W::WPARAM wParam, W::LPARAM lParam) {
  AnchorLayout::HandleMessage(dialog, message, wParam, lParam, t_limits.minimumWidth, t_limits.minimumHeight,
                              t_limits.maximumWidth, t_limits.maximumHeight, kAnchors, 4);
  return message == W::WM_INITDIALOG ? 1 : 0;
}

// Sizes and positions are in dialog units, not pixels.
W::DialogItemTemplate Item(int32_t id, int16_t x, int16_t y, int16_t cx, int16_t cy) {
  W::DialogItemTemplate item;
  item.className = id == kButtonId ? u"Button" : u"Static";
  item.id = id;
  item.style = W::WS_VISIBLE;
  item.x = x;
  item.y = y;
  item.cx = cx;
  item.cy = cy;
  return item;
}

// Client 300 x 160 pixels: 200 x 98.46 units; controls placed on whole pixels.
W::DialogTemplate AnchoredTemplate(int16_t widthUnits = 200) {
  W::DialogTemplate t;
  t.style = W::WS_POPUP | W::WS_CAPTION | W::WS_THICKFRAME | W::WS_SYSMENU;
  t.cx = widthUnits;
  t.cy = 96;
  t.items = {Item(kFrameId, 8, 8, 120, 40), Item(kButtonId, 140, 80, 40, 8), Item(kStatusId, 8, 64, 100, 8),
             Item(kSharedId, 20, 48, 60, 8)};
  return t;
}

// GetWindowRect answers in screen coordinates; an empty source window in MapWindowPoints means the
// screen. In client coordinates the result does not depend on where the dialog stands, so
// rectangles from before and after a resize can be compared.
W::RECT ClientRectOf(W::HWND dialog, int32_t id) {
  W::RECT r;
  W::GetWindowRect(W::GetDialogItem(dialog, id), &r);
  W::POINT corners[2] = {{r.left, r.top}, {r.right, r.bottom}};
  W::MapWindowPoints(W::HWND{}, dialog, corners, 2);
  return W::RECT{corners[0].x, corners[0].y, corners[1].x, corners[1].y};
}

// Changes the outer window size. The frame keeps its thickness, so the client area gains the same
// amount unless the size limits step in. The size message is handled before the call returns, so
// callers can read the controls at once.
void Grow(W::HWND dialog, int32_t dx, int32_t dy) {
  W::RECT r;
  W::GetWindowRect(dialog, &r);
  W::SetWindowPosition(dialog, W::HWND{}, 0, 0, r.Width() + dx, r.Height() + dy,
                       W::SWP_NOMOVE | W::SWP_NOZORDER | W::SWP_NOACTIVATE);
}

class AnchorLayoutTest : public OwnWindows {
 protected:
  // The limits stay set on this thread after a test that changed them, so each test starts from
  // unlimited again.
  void SetUp() override { t_limits = Limits{}; }
  W::HWND Make(int16_t widthUnits = 200) {
    const W::HWND dialog = W::CreateModelessDialog(AnchoredTemplate(widthUnits), W::HWND{}, &AnchoredDialog, 0);
    windows_.push_back(dialog);
    return dialog;
  }
};

TEST_F(AnchorLayoutTest, MeasuredAtInitialisation) {
  const W::HWND dialog = Make();
  ASSERT_TRUE(dialog);
  AnchorEntry measured[4];
  ASSERT_TRUE(AnchorLayout::GetMeasured(dialog, measured, 4));
  W::RECT client;
  W::GetClientRect(dialog, &client);
  EXPECT_EQ(client.Width(), 300);
  // The frame: 12 px in, 180 x 65 px.
  EXPECT_EQ(measured[0].leftGap, 12);
  EXPECT_EQ(measured[0].width, 180);
  // The frame ends at 12 + 180 = 192, which leaves 108 pixels of the 300 to its right. Downwards
  // it ends at 13 + 65 = 78.
  EXPECT_EQ(measured[0].rightGap, 300 - 192);
  EXPECT_EQ(measured[0].topGap, 13);
  EXPECT_EQ(measured[0].height, 65);
  EXPECT_EQ(measured[0].bottomGap, client.Height() - 78);
  // The shared entry: 30 px in, 90 px wide.
  EXPECT_EQ(measured[3].leftGap, 30);
  EXPECT_EQ(measured[3].width, 90);
  // The table of the kind is left as it was.
  EXPECT_EQ(kAnchors[0].width, 0);
  // A window that holds no copy gives false.
  EXPECT_FALSE(AnchorLayout::GetMeasured(W::HWND{}, measured, 4));
}

TEST_F(AnchorLayoutTest, WideningByHundredPixels) {
  const W::HWND dialog = Make();
  // Taken before the first resize; all later expectations, including those after the second and
  // third resize, are relative to these.
  const W::RECT frame = ClientRectOf(dialog, kFrameId), button = ClientRectOf(dialog, kButtonId),
                status = ClientRectOf(dialog, kStatusId), shared = ClientRectOf(dialog, kSharedId);
  Grow(dialog, 100, 0);

  // 0x0C: moves 100 to the right, same size.
  const W::RECT movedButton = ClientRectOf(dialog, kButtonId);
  EXPECT_EQ(movedButton.left, button.left + 100);
  EXPECT_EQ(movedButton.top, button.top);
  EXPECT_EQ(movedButton.Width(), button.Width());
  EXPECT_EQ(movedButton.Height(), button.Height());
  // 0x01: grows by 100 in place.
  const W::RECT grownStatus = ClientRectOf(dialog, kStatusId);
  EXPECT_EQ(grownStatus.left, status.left);
  EXPECT_EQ(grownStatus.Width(), status.Width() + 100);
  // 0x03 without vertical gain: only wider.
  const W::RECT grownFrame = ClientRectOf(dialog, kFrameId);
  EXPECT_EQ(grownFrame.Width(), frame.Width() + 100);
  EXPECT_EQ(grownFrame.Height(), frame.Height());
  // 0x09: the gain shared 30 : 90.
  const W::RECT sharedNow = ClientRectOf(dialog, kSharedId);
  // Left gap and width are both flexible and share the 100 pixels in proportion to their measured
  // sizes: 100 * 30 / 120 = 25 for the gap and 100 * 90 / 120 = 75 for the width.
  EXPECT_EQ(sharedNow.left, shared.left + 25);
  EXPECT_EQ(sharedNow.Width(), shared.Width() + 75);

  // Taller: the frame takes it all, the button and status line move down.
  Grow(dialog, 0, 40);
  EXPECT_EQ(ClientRectOf(dialog, kFrameId).Height(), frame.Height() + 40);
  EXPECT_EQ(ClientRectOf(dialog, kButtonId).top, button.top + 40);
  EXPECT_EQ(ClientRectOf(dialog, kStatusId).top, status.top + 40);
  EXPECT_EQ(ClientRectOf(dialog, kStatusId).Height(), status.Height());

  // Back to the start.
  Grow(dialog, -100, -40);
  // Whole rectangles are compared, so even one pixel of drift over the three resizes would show.
  EXPECT_EQ(ClientRectOf(dialog, kButtonId), button);
  EXPECT_EQ(ClientRectOf(dialog, kFrameId), frame);
}

TEST_F(AnchorLayoutTest, FixedHeightCanBeWidenedButNotHeightened) {
  // Equal minimum and maximum heights fix the client height at 76, while the width has only a
  // lower bound.
  t_limits = Limits{400, 76, kAnchorUnlimited, 76};
  const W::HWND dialog = Make();
  W::RECT client;
  Grow(dialog, 0, 0);  // the limits apply from the first size change
  W::GetClientRect(dialog, &client);
  EXPECT_EQ(client.Height(), 76);
  EXPECT_EQ(client.Width(), 400 - 8);  // the minimum is a window width
  Grow(dialog, 150, 200);
  W::GetClientRect(dialog, &client);
  EXPECT_EQ(client.Height(), 76);
  // The window was 400 wide and gains 150; less the 8 pixels of frame that is 542. The 200 pixels
  // of extra height are refused.
  EXPECT_EQ(client.Width(), 542);
  Grow(dialog, 0, -30);
  W::GetClientRect(dialog, &client);
  EXPECT_EQ(client.Height(), 76);
}

TEST_F(AnchorLayoutTest, EachDialogKeepsItsOwnMeasurement) {
  // Two dialogs of one kind with different widths, open at once.
  const W::HWND narrow = Make(200);
  const W::HWND wide = Make(300);
  const W::RECT status = ClientRectOf(narrow, kStatusId);
  const W::RECT wideStatus = ClientRectOf(wide, kStatusId);
  Grow(narrow, 100, 0);
  EXPECT_EQ(ClientRectOf(narrow, kStatusId).Width(), status.Width() + 100);
  Grow(wide, 60, 0);
  EXPECT_EQ(ClientRectOf(wide, kStatusId).Width(), wideStatus.Width() + 60);
  // A destroyed dialog drops its copy.
  W::DestroyWindow(narrow);
  AnchorEntry measured[4];
  EXPECT_FALSE(AnchorLayout::GetMeasured(narrow, measured, 4));
  EXPECT_TRUE(AnchorLayout::GetMeasured(wide, measured, 4));
}

// Holds the limits, the two values already in the message's record and the two tracking sizes
// expected afterwards.
struct TrackCase {
  const char* name;
  Limits limits;
  W::POINT currentMinimum;
  W::POINT maximised;
  W::POINT minimum, maximum;
};
void PrintTo(const TrackCase& c, std::ostream* os) { *os << c.name; }

class AnchorTracking : public ::testing::TestWithParam<TrackCase> {};

// The caption and frame add SM_CYFRAME + SM_CYSIZE = 28 to the heights.
TEST_P(AnchorTracking, MinMaxInfo) {
  const TrackCase& c = GetParam();
  W::MINMAXINFO info;
  info.ptMinTrackSize = c.currentMinimum;
  // A value no case expects, so the handler must write the maximum itself.
  info.ptMaxTrackSize = {12345, 12345};  // replaced
  info.ptMaxSize = c.maximised;
  // Called directly with an empty window handle: the answer depends only on the record and the
  // limits passed in.
  AnchorLayout::HandleMessage(W::HWND{}, W::WM_GETMINMAXINFO, 0, W::PtrToLParam(&info), c.limits.minimumWidth,
                              c.limits.minimumHeight, c.limits.maximumWidth, c.limits.maximumHeight, kAnchors, 4);
  EXPECT_EQ(info.ptMinTrackSize, c.minimum);
  EXPECT_EQ(info.ptMaxTrackSize, c.maximum);
  EXPECT_EQ(info.ptMaxSize, c.maximised);
}

// The minimum is the larger of the current one and the limit, the maximum the smaller of the
// maximised size and the limit. With limits 100, 50, 800, 600 the minimum is 112 (above 100) by 50
// + 28 = 78, and the maximum 800 by 600 + 28 = 628. In the last case adding 28 to 0x7FFFFFFF would
// overflow, so the height stays at that value.
INSTANTIATE_TEST_SUITE_P(
    Limits, AnchorTracking,
    ::testing::Values(
        TrackCase{"PageShown",
                  {400, 300, kAnchorUnlimited, kAnchorUnlimited},
                  {112, 27},
                  {1032, 776},
                  {400, 328},
                  {1032, 776}},
        TrackCase{"FixedHeight", {400, 76, kAnchorUnlimited, 76}, {112, 27}, {1032, 776}, {400, 104}, {1032, 104}},
        TrackCase{"LargerCurrentMinimumStays",
                  {400, 300, kAnchorUnlimited, kAnchorUnlimited},
                  {500, 400},
                  {1032, 776},
                  {500, 400},
                  {1032, 776}},
        TrackCase{"SmallerMaximumWidth", {100, 50, 800, 600}, {112, 27}, {1032, 776}, {112, 78}, {800, 628}},
        TrackCase{"HugeHeightsAreCapped",
                  {0, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF},
                  {0, 0},
                  {0x7FFFFFFF, 0x7FFFFFFF},
                  {0, 0x7FFFFFFF},
                  {0x7FFFFFFF, 0x7FFFFFFF}}),
    [](const ::testing::TestParamInfo<TrackCase>& info) { return std::string(info.param.name); });

TEST(AnchorLayoutThreads, DialogsOfOneKindOnTwoThreads) {
  // The message dialog runs on any thread: two dialogs of one kind made,
  // measured and resized at the same time keep their own measurements.
  auto run = [](int16_t widthUnits, int32_t grow, int* failures) {
    t_limits = Limits{};
    for (int round = 0; round < 150; ++round) {
      // Each dialog is created, resized and destroyed on the same thread, because a window belongs
      // to the thread that made it.
      const W::HWND dialog = W::CreateModelessDialog(AnchoredTemplate(widthUnits), W::HWND{}, &AnchoredDialog, 0);
      const W::RECT before = ClientRectOf(dialog, kStatusId);
      Grow(dialog, grow, 0);
      if (ClientRectOf(dialog, kStatusId).Width() != before.Width() + grow) ++*failures;
      W::DestroyWindow(dialog);
    }
  };
  // Each thread writes only its own counter, and both are read after the joins, so no lock is
  // needed. The widths and growths differ so that a mixed-up measurement changes the result.
  int failuresA = 0, failuresB = 0;
  std::thread a(run, int16_t{200}, 100, &failuresA);
  std::thread b(run, int16_t{320}, 37, &failuresB);
  a.join();
  b.join();
  EXPECT_EQ(failuresA, 0);
  EXPECT_EQ(failuresB, 0);
}

}  // namespace
