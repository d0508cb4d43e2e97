// The skinned progress window and message dialog as the program shows them:
// a skin archive the test builds (flat blocks, gradients, magenta keys)
// inside a data archive, the skin flag set, the real dialogs on their
// threads. Expected pixels come from the fixture pictures.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Corvane/Sys/Event.h"
#include "Engine/LocalizedText.h"
#include "Engine/Program.h"
#include "Engine/StartupValues.h"
#include "Engine/SymbolTable.h"
#include "Messages/Tests/MessageTestSupport.h"
#include "Platform/Presenter/Presenter.h"
#include "Platform/Window/Dialog.h"
#include "Platform/Window/Input.h"
#include "Platform/Window/Resources.h"
#include "Platform/Window/Surfaces.h"
#include "Tessel/GrFile.h"
#include "TestSupport/InstallerUi/UiTest.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/Tools.h"
#include "TestSupport/Tqx/TqxBuilder.h"
#include "TestSupport/X11/Xvfb.h"
#include "UI/Messages/MessageDialog.h"
#include "UI/Notifier/UiNotifier.h"
#include "UI/Progress/ProgressWindow.h"
#include "UI/Skin/SkinArchive.h"
#include "UI/Skin/SkinnedDialogs.h"
#include "WidgetTestSupport.h"

namespace {

namespace G = Platform::Graphics;
namespace W = Platform::Window;
using SkinTests::MakeBmp;
using TestSupport::Tqx::BuildArchive;
using TestSupport::Tqx::BuildFile;

// Where a button or bar picture has this colour, the background shows through.
constexpr G::COLORREF kMagenta = 0xFF00FF;
constexpr G::COLORREF kKey = 0x102030;  // the backgrounds' top-left pixel

// The fixture pictures.
G::COLORREF MainBackground(int x, int y) { return G::Rgb(x * 255 / 529, y * 255 / 429, 0x40); }
// The main background's gradient with blue 0x80 in place of 0x40, so one pixel tells which of the
// two pictures a dialog shows.
G::COLORREF NotesBackground(int x, int y) { return G::Rgb(x * 255 / 529, y * 255 / 429, 0x80); }
// Red runs with x and blue with y over 450 x 290, the size this picture is made in.
G::COLORREF ErrorBackground(int x, int y) { return G::Rgb(x * 255 / 449, 0x20, y * 255 / 289); }
// Flat colours, so one pixel in the middle of the bar tells filled from empty.
constexpr G::COLORREF kFill = 0x00A0FF;
constexpr G::COLORREF kEmpty = 0x303030;
constexpr int32_t kButtonWidth = 100;
constexpr int32_t kButtonHeight = 30;
// SkinFiles completes the prefix with the button states and derives the over and down colours from
// the normal one.
struct ButtonColours {
  const char* prefix;
  G::COLORREF normal;
};
constexpr ButtonColours kCancel{"btn_cancel", 0x0000C0};
constexpr ButtonColours kOk{"btn_ok", 0x00C000};
constexpr ButtonColours kRepair{"btn_repair", 0xC0C000};

// Replaces only pixel (0, 0) with the key. The size must match the divisors in the colour
// function: x * 255 / 529 reaches 255 at the last column of a picture 530 wide.
std::string Background(int32_t width, int32_t height, G::COLORREF (*colour)(int, int)) {
  return MakeBmp(width, height, [=](int x, int y) { return x == 0 && y == 0 ? kKey : colour(x, y); });
}
// A button picture: flat, with a magenta block at the middle of its top.
std::string ButtonPicture(G::COLORREF colour) {
  // The block covers x 48 to 51 and y 2 to 5. The tests look at (49, 3) for the background and at
  // (20, 15) for the button's own colour.
  return MakeBmp(kButtonWidth, kButtonHeight,
                 [=](int x, int y) { return x >= 48 && x < 52 && y >= 2 && y < 6 ? kMagenta : colour; });
}
std::string Flat(int32_t width, int32_t height, G::COLORREF colour) {
  return MakeBmp(width, height, [=](int, int) { return colour; });
}
// The bar's pictures are keyed by their top-left pixel.
std::string Keyed(int32_t width, int32_t height, G::COLORREF colour) {
  return MakeBmp(width, height, [=](int x, int y) { return x == 0 && y == 0 ? kMagenta : colour; });
}

// The .jpg names hold BMP data too. BMP keeps each pixel exactly, so the tests can compare for
// equality where JPEG would shift the colours.
std::vector<BuildFile> SkinFiles() {
  std::vector<BuildFile> files = {
      {"main_backgnd.jpg", Background(530, 430, &MainBackground)},
      {"main_backgnd_patchnote.jpg", Background(530, 430, &NotesBackground)},
      {"pref_backgnd.jpg", Background(450, 290, &ErrorBackground)},
      {"progressbar.bmp", Keyed(503, 26, kFill)},
      {"progressbar_empty.bmp", Keyed(503, 26, kEmpty)},
      {"btn_window_close_normal.bmp", Flat(12, 10, 0x0000FF)},
      {"btn_window_close_over.bmp", Flat(12, 10, 0x0000FF)},
      {"btn_window_close_down.bmp", Flat(12, 10, 0x0000FF)},
      {"btn_window_minimum_normal.bmp", Flat(14, 10, 0x00FF00)},
      {"btn_window_minimum_over.bmp", Flat(14, 10, 0x00FF00)},
      {"btn_window_minimum_down.bmp", Flat(14, 10, 0x00FF00)},
  };
  // For cancel, 0x0000C0 becomes 0x2020E0 with the mouse over it and 0x000040 when pressed, so the
  // states can be told apart by one pixel.
  for (const ButtonColours& set : {kCancel, kOk, kRepair}) {
    const std::string prefix = set.prefix;
    files.push_back({prefix + "_normal.jpg", ButtonPicture(set.normal)});
    files.push_back({prefix + "_over.jpg", ButtonPicture(set.normal | 0x202020)});
    files.push_back({prefix + "_down.jpg", ButtonPicture(set.normal & 0x7F7F7F)});
    files.push_back({prefix + "_disabled.jpg", ButtonPicture(0x404040)});
  }
  return files;
}

// GetWindowRect gives screen coordinates. Only the corner is converted and the size is added
// again, which gives the control's box in the dialog's client coordinates, the ones the layout
// tables use.
G::RECT PlaceIn(W::HWND dialog, W::HWND control) {
  G::RECT box{};
  W::GetWindowRect(control, &box);
  G::POINT corner{box.left, box.top};
  W::ScreenToClient(dialog, &corner);
  return G::RECT{corner.x, corner.y, corner.x + box.Width(), corner.y + box.Height()};
}

G::COLORREF PixelAt(const G::Image& image, int32_t x, int32_t y) { return SkinTests::At(image, x, y); }

class SkinnedDialogTest : public TestSupport::InstallerUi::UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    InstallerLocalization& texts = InstallerLocalization::Instance();
    // The skin picks a button's picture by its text, so the texts behind {OK}, {Cancel} and
    // {RepairButton} have to be known before a dialog is shown.
    texts.SetLoaded("OK", "OK");
    texts.SetLoaded("Cancel", "Cancel");
    texts.SetLoaded("Install", "Install");
    texts.SetLoaded("RepairButton", "Repair");
    SkinArchive::Instance().Close();
    std::filesystem::create_directories(root_.Host("Media"));
    TestSupport::WriteHostFile(root_.Host("Media\\data.tqx"),
                               BuildArchive({{"InstallCD\\Unpack\\SkinUpdater.tqx", BuildArchive(SkinFiles())}}));
    uint32_t data = 0;
    ASSERT_TRUE(GrFileOpenArchive("C:\\Media\\data.tqx", 0, 0, &data));
    // Stored only after the open has succeeded, so TearDown never closes a handle that was not
    // obtained.
    data_ = data;
    // What start-up does.
    UiServices& ui = GetUiServices();
    ui.SetSkinArchiveName("SkinUpdater.tqx");
    StartupValues::Instance().SetSkinOpen(ui.OpenSkinArchive(data, "InstallCD\\Unpack\\"));
    // The flag takes the result of the open, so a skin that failed to open would otherwise show up
    // much later, as plain dialogs.
    ASSERT_TRUE(StartupValues::Instance().IsSkinOpen());
    ResetSeverityBitmaps();
  }
  void TearDown() override {
    // The skin archive is a file inside the data archive, so it is closed before the archive that
    // holds it.
    SkinArchive::Instance().Close();
    if (data_) GrFileCloseArchive(data_);
    ResetSeverityBitmaps();
    UiTest::TearDown();
  }
  uint32_t data_ = 0;
};

// ---- Progress window -------------------------------------------------------------------------

class SkinnedProgress : public SkinnedDialogTest {
 protected:
  void SetUp() override {
    SkinnedDialogTest::SetUp();
    RegisterProgressWindow();
    ui_ = std::make_unique<TestSupport::InstallerUi::UiThread>();
    ASSERT_TRUE(ui_->Created());
  }
  // The window is closed while its thread still runs, then the thread stops, and the archives
  // close last. ui_ is checked because TearDown also runs after a SetUp that failed.
  void TearDown() override {
    UiNotifier::CloseProgressWindow();
    if (ui_) ui_->Stop();
    ui_.reset();
    SkinnedDialogTest::TearDown();
  }
  // Waits until the UI thread is idle, so that pending painting is done, and captures on that
  // thread, which owns the window.
  G::Image Shot() {
    EXPECT_TRUE(ui_->WaitIdle());
    G::Image image;
    ui_->Run([&] { EXPECT_TRUE(W::CaptureWindow(ProgressWindow::Instance().GetWindow(), &image)); });
    return image;
  }
  std::unique_ptr<TestSupport::InstallerUi::UiThread> ui_;
};

TEST_F(SkinnedProgress, WithoutPageLaysOutTheControlsAndShowsTheFixturePictures) {
  UiNotifier::ShowProgressWindow("Magic progress notes!");
  ASSERT_TRUE(ui_->WaitIdle());
  W::HWND dialog;
  G::RECT client{}, bar{}, status{}, button{};
  // Starts as true, so the check below fails if the lambda leaves early: an ASSERT inside it ends
  // only the lambda and not the test.
  bool pageVisible = true;
  ui_->Run([&] {
    dialog = ProgressWindow::Instance().GetWindow();
    ASSERT_TRUE(ProgressWindow::Instance().IsSkinned());
    W::GetClientRect(dialog, &client);
    bar = PlaceIn(dialog, W::GetDialogItem(dialog, kProgressBarId));
    status = PlaceIn(dialog, W::GetDialogItem(dialog, kProgressStatusId));
    button = PlaceIn(dialog, W::GetDialogItem(dialog, kProgressButtonId));
    pageVisible = W::IsWindowVisible(W::GetDialogItem(dialog, kProgressPageId));
  });
  // Sized by its background; the anchors resolved against 530 x 430.
  EXPECT_EQ(client, (G::RECT{0, 0, 530, 430}));
  EXPECT_EQ(bar, (G::RECT{13, 350, 13 + 503, 350 + 26}));
  EXPECT_EQ(status, (G::RECT{30, 389, 30 + 356, 389 + 19}));
  EXPECT_EQ(button, (G::RECT{399, 382, 399 + kButtonWidth, 382 + kButtonHeight}));  // sized to its pictures
  EXPECT_FALSE(pageVisible);
  // Resolving the anchors changes the shared table itself. A negative y counts from the bottom
  // edge, so -80 in a dialog 430 high would become 350, and the table keeps the result.
  EXPECT_EQ(ProgressLayoutPlain[1].y, 350);
  EXPECT_EQ(ProgressLayoutPlain[2].textColour, 0xC8C8C8u);
  EXPECT_EQ(ProgressLayoutPlain[2].backgroundColour, 0xFFFFFFu);  // the table's default

  G::Image image = Shot();
  SkinTests::Keep(image, "skinned-progress-0");
  // The background where no control is, exactly.
  for (const G::POINT p : {G::POINT{100, 100}, G::POINT{300, 200}, G::POINT{520, 420}, G::POINT{5, 300}}) {
    EXPECT_EQ(PixelAt(image, p.x, p.y), MainBackground(p.x, p.y)) << p.x << "," << p.y;
  }
  // At 0 % the bar is empty; the button shows the cancel picture with the
  // background through its magenta block.
  EXPECT_EQ(PixelAt(image, 13 + 40, 350 + 13), kEmpty);
  EXPECT_EQ(PixelAt(image, 13 + 400, 350 + 13), kEmpty);
  EXPECT_EQ(PixelAt(image, 13, 350), MainBackground(13, 350));  // the key pixel
  EXPECT_EQ(PixelAt(image, 399 + 20, 382 + 15), kCancel.normal);
  EXPECT_EQ(PixelAt(image, 399 + 49, 382 + 3), MainBackground(399 + 49, 382 + 3));

  UiNotifier::SetProgress(0.25f, 0, "");
  image = Shot();
  SkinTests::Keep(image, "skinned-progress-25");
  // The fill runs from 12 to 491 and not over the whole 503 pixels: a quarter of 479 is 119 in
  // whole pixels, so it ends at 131. The checks at 130 and 132 enclose that edge, each moved by
  // the bar's own 13.
  const int32_t end = CQVProgressBar::ComputeFillEnd(G::RECT{12, 0, 491, 26}, 0, 10000, 2500);
  EXPECT_EQ(end, 12 + 479 / 4);
  EXPECT_EQ(PixelAt(image, 13 + 12, 350 + 13), kFill);
  EXPECT_EQ(PixelAt(image, 13 + end - 1, 350 + 13), kFill);
  EXPECT_EQ(PixelAt(image, 13 + end + 1, 350 + 13), kEmpty);

  // The status line: the same text drawn by the test over the same part of
  // the background, in the static's font, format and colour.
  const std::u16string line = u"Installing Data\\Velmora.tqx";
  UiNotifier::SetStatusText("Installing Data\\Velmora.tqx", "", 0);
  G::HFONT font;
  uint32_t style = 0;
  ASSERT_TRUE(ui_->WaitIdle());
  ui_->Run([&] {
    const W::HWND control = W::GetDialogItem(dialog, kProgressStatusId);
    font = G::FromParam<G::HFONT>(W::SendMessage(control, W::WM_GETFONT, 0, 0));
    style = W::GetWindowStyle(control);
  });
  // WM_GETFONT answers null when no font was set on the control.
  if (!font) font = G::HFONT(G::GetStockObject(G::DEFAULT_GUI_FONT));
  image = Shot();
  SkinTests::Keep(image, "skinned-progress-status");
  {
    // Starts as the piece of background below the status line at (30, 389), so the pixels between
    // the letters have to match as well.
    const G::HBITMAP reference =
        SkinTests::MakeBitmap(356, 19, [](int x, int y) { return MainBackground(30 + x, 389 + y); });
    const G::HDC dc = G::CreateCompatibleDC(G::HDC{});
    const G::HGDIOBJ old = G::SelectObject(dc, reference);
    const uint32_t format = CQVStatic::FormatFor(G::DT_VCENTER, style);
    G::RECT measure{0, 0, 356, 19};
    const G::HGDIOBJ oldFont = G::SelectObject(dc, font);
    // With DT_CALCRECT the call draws nothing and only fits the rectangle to the text. The shift
    // then centres the line: a text 13 high in 19 moves down by (19 - 13) / 2 = 3.
    G::DrawTextW(dc, line, &measure, format | G::DT_CALCRECT);
    G::SelectObject(dc, oldFont);
    const int32_t shift = (19 - (measure.bottom - measure.top)) / 2;
    DrawTextColored(dc, line, G::RECT{0, shift, 356, 19 + shift}, format, font, 0xC8C8C8, 0, G::TRANSPARENT);
    // lit counts the reference pixels that text has changed. Without it, a reference and a window
    // that both lack the text would agree and the comparison would pass.
    int32_t differing = 0, lit = 0;
    for (int32_t y = 0; y < 19; ++y) {
      for (int32_t x = 0; x < 356; ++x) {
        const G::COLORREF expected = G::GetPixel(dc, x, y) & 0xFFFFFF;
        lit += expected != MainBackground(30 + x, 389 + y);
        differing += PixelAt(image, 30 + x, 389 + y) != expected;
      }
    }
    EXPECT_GT(lit, 50);
    EXPECT_EQ(differing, 0);
    // The bitmap is taken out of the device context first, because GDI does not delete a bitmap
    // that is still selected.
    G::SelectObject(dc, old);
    G::DeleteDC(dc);
    G::DeleteObject(reference);
  }

  Corvane::Event ok;
  ASSERT_TRUE(Corvane::Event::Create(ok));
  // The window is given the event's address, so the event has to stay open until OK has signalled
  // it.
  ui_->Run([&] { ProgressWindow::Instance().WaitForOk(&ok); });
  image = Shot();
  SkinTests::Keep(image, "skinned-progress-ok");
  EXPECT_EQ(PixelAt(image, 399 + 20, 382 + 15), kOk.normal);
  std::u16string text;
  int32_t id = 0;
  // Text and picture change but the control id stays, so the same WM_COMMAND works for the button
  // as cancel and as OK.
  ui_->Run([&] {
    const W::HWND b = W::GetDialogItem(dialog, kProgressButtonId);
    text = W::GetWindowText(b);
    id = W::GetControlId(b);
  });
  EXPECT_EQ(text, LocalizedTextW("{OK}"));
  EXPECT_EQ(id, kProgressButtonId);
  // The button still does what the progress window says: OK signals.
  ui_->Run([&] { W::SendMessage(dialog, W::WM_COMMAND, kProgressButtonId, 0); });
  // The result is the event that was signalled; the minute is only a bound for a signal that never
  // comes.
  EXPECT_EQ(Corvane::Event::WaitTimeout(60000, ok), &ok);
  Corvane::Event::Close(ok);
}

TEST_F(SkinnedProgress, TheCloseButtonRequestsTheStop) {
  UiNotifier::ShowProgressWindow("Magic progress notes!");
  ASSERT_TRUE(ui_->WaitIdle());
  // Checked before the click, so the request seen below can only have come from the close button.
  ASSERT_FALSE(InstallerEngine::Instance().IsStopRequested());
  ui_->Run([&] {
    const W::HWND dialog = ProgressWindow::Instance().GetWindow();
    W::SendMessage(dialog, W::WM_COMMAND, CQVBmpDlg::kCloseButtonId, 0);
  });
  ASSERT_TRUE(ui_->WaitIdle());
  EXPECT_TRUE(InstallerEngine::Instance().IsStopRequested());
}

// ---- The table ---------------------------------------------------------------------------------

class SkinTable : public SkinnedDialogTest {
 protected:
  // Returns 1 for WM_INITDIALOG, which leaves setting the focus to the system, and 0 otherwise for
  // the default handling. No skin is attached here; each test attaches its own.
  static intptr_t Procedure(W::HWND, uint32_t message, W::WPARAM, W::LPARAM) {
    return message == W::WM_INITDIALOG ? 1 : 0;
  }
  void SetUp() override {
    SkinnedDialogTest::SetUp();
    // A template can only create common controls whose classes are already registered.
    W::InitCommonControls();
    dialog_ = W::CreateModelessDialog(W::GetProgramInstance(), kSkinnedProgressDialogId, W::HWND{}, &Procedure, 0);
    ASSERT_TRUE(dialog_);
    W::ShowWindow(dialog_, W::SW_SHOW);
  }
  void TearDown() override {
    // Tested first, because the handle is not a window when SetUp failed to create the dialog.
    if (W::IsWindow(dialog_)) W::DestroyWindow(dialog_);
    SkinTests::Pump();
    SkinnedDialogTest::TearDown();
  }
  W::HWND dialog_;
};

TEST_F(SkinTable, PageFrameShownOnlyWithThePageAndAnchorsResolvedOnce) {
  CProgressDlg skin;
  // Set before Attach, which chooses layout and background by it: with the page shown, the notes
  // layout and its picture.
  skin.SetPageShown(true);
  ASSERT_TRUE(skin.Attach(dialog_));
  const W::HWND page = W::GetDialogItem(dialog_, kProgressPageId);
  EXPECT_TRUE(W::IsWindowVisible(page));
  EXPECT_EQ(PlaceIn(dialog_, page), (G::RECT{20, 52, 510, 360}));
  EXPECT_EQ(GetBitmapSize(skin.GetBackground()).cx, 530);
  SkinTests::Pump();
  G::Image image;
  ASSERT_TRUE(W::CaptureWindow(dialog_, &image));
  SkinTests::Keep(image, "skinned-progress-page");
  // (5, 300) lies left of the page frame, which starts at x = 20, and its blue of 0x80 tells the
  // notes background from the main one.
  EXPECT_EQ(PixelAt(image, 5, 300), NotesBackground(5, 300));
  skin.Detach();
  // Resolved in place once: a smaller dialog later finds nothing to move.
  SkinControlTable table;
  table.SetTable(ProgressLayoutWithNotes, G::HBITMAP{});
  EXPECT_EQ(ProgressLayoutWithNotes[1].y, 350);
  // Were the offsets resolved again, a height of 200 would give other positions than the 350 and
  // 382 expected below.
  W::SetWindowPosition(dialog_, W::HWND{}, 0, 0, 300, 200, W::SWP_NOMOVE | W::SWP_NOZORDER);
  table.ResolveAnchors(dialog_);
  EXPECT_EQ(ProgressLayoutWithNotes[1].y, 350);
  EXPECT_EQ(ProgressLayoutWithNotes[3].y, 382);
}

TEST_F(SkinTable, AddingImagesTwiceStopsAtTheDuplicateAndKeepsTheFirst) {
  const G::HBITMAP a = SkinTests::MakeBitmap(2, 2, [](int, int) { return G::COLORREF{1}; });
  const G::HBITMAP b = SkinTests::MakeBitmap(2, 2, [](int, int) { return G::COLORREF{2}; });
  SkinControlTable table;
  SkinControlImages first[2];
  first[0].controlId = 1004;
  first[0].images[0] = a;
  first[1].controlId = 1022;
  EXPECT_TRUE(table.AddImages(first, 2));
  SkinControlImages again[3];
  again[0].controlId = 1005;
  again[1].controlId = 1004;
  again[1].images[0] = b;
  again[2].controlId = 1006;
  // 1005 goes in, 1004 is a duplicate and ends the call, and 1006 is never reached. What was added
  // before the duplicate stays, so the count is 2 + 1 = 3.
  EXPECT_FALSE(table.AddImages(again, 3));
  EXPECT_EQ(table.ImageCount(), 3u);
  EXPECT_EQ(table.FindImages(1004)->images[0], a);
  EXPECT_EQ(table.FindImages(1006), nullptr);
  table.Clear();
  EXPECT_EQ(table.ImageCount(), 0u);
  // The test made these bitmaps and deletes them once the table has dropped its entries.
  G::DeleteObject(a);
  G::DeleteObject(b);
}

TEST_F(SkinTable, MissingControlsAreSkippedAndClearDetachesWhileTheWindowsExist) {
  // Fields that are not set below stay zero, and the fourth record stays empty.
  static SkinControlRecord layout[4] = {};
  layout[0].controlId = 4242;  // not in dialog 107
  layout[0].flags = kSkinManaged | kSkinButton;
  layout[1].controlId = kProgressButtonId;
  layout[1].x = 10;
  // A negative y counts from the lower edge of the client area; the record is expected to hold
  // client.bottom - 50 after Apply.
  layout[1].y = -50;
  layout[1].width = 80;
  layout[1].height = 20;
  layout[1].flags = kSkinManaged | kSkinButton;
  layout[2].controlId = kProgressStatusId;
  layout[2].x = 10;
  layout[2].y = 10;
  layout[2].width = 200;
  layout[2].height = 20;
  layout[2].text = "Copying";
  layout[2].flags = kSkinManaged | kSkinStatic;
  CSkinResMng images;
  SkinControlTable table;
  table.SetTable(layout, images.LoadImage("main_backgnd.jpg"));
  table.Apply(dialog_);
  // The control that is not in the dialog gets no widget, and the records behind it are still
  // handled.
  EXPECT_EQ(layout[0].widget, nullptr);
  ASSERT_NE(table.GetWidget(kProgressButtonId), nullptr);
  // The flags choose the kind of widget, so the record with kSkinStatic must have produced a
  // CQVStatic.
  ASSERT_NE(dynamic_cast<CQVStatic*>(table.GetWidget(kProgressStatusId)), nullptr);
  EXPECT_EQ(W::GetWindowText(W::GetDialogItem(dialog_, kProgressStatusId)), u"Copying");
  G::RECT client{};
  W::GetClientRect(dialog_, &client);
  EXPECT_EQ(layout[1].y, client.bottom - 50);
  EXPECT_EQ(table.OwnedWidgetCount(), 2u);
  table.Clear();
  EXPECT_EQ(layout[1].widget, nullptr);
  EXPECT_EQ(table.OwnedWidgetCount(), 0u);
  // The controls have their own procedures back: messages reach no freed widget.
  for (int32_t id : {kProgressButtonId, kProgressStatusId}) {
    const W::HWND control = W::GetDialogItem(dialog_, id);
    EXPECT_NE(W::GetWindowValue(control, W::GWLP_WNDPROC), reinterpret_cast<intptr_t>(&CQVCustomWnd::SubclassProc));
    W::InvalidateRect(control, nullptr, true);
    W::SendMessage(control, WM_SKIN_SETBACKGROUND, 0, 0);
  }
  SkinTests::Pump();
  // The background bitmap belongs to this manager, so it is released only after the table is
  // cleared and the last painting is done.
  images.ReleaseAll();
}

// ---- Message dialog ------------------------------------------------------------------------------

class SkinnedMessage : public SkinnedDialogTest {
 protected:
  static G::Image Shot(W::HWND dialog) {
    G::Image image;
    EXPECT_TRUE(W::CaptureWindow(dialog, &image));
    return image;
  }
};

TEST_F(SkinnedMessage, OneButtonHidesTheSecondAndTheTextScrollBarAndButtonsSitInPlace) {
  // The dialog runs on the caller's own thread while the test works on it from outside. Answer
  // gives the number of the button that ended it. The empty last text means there is no second
  // button.
  MessageTests::Caller caller({InstallerStatus::Error("The disk is full.")}, "Sorry:", LocalizedText("{OK}"), "");
  const W::HWND dialog = caller.WaitForDialog();
  ASSERT_TRUE(dialog);
  EXPECT_EQ(AttachedErrorDialogCount(), 1u);
  // The width of a scroll bar depends on the system. With 17, the text would end at 413 and the
  // bar would take 412 to 429, overlapping it by one pixel.
  const int32_t s = W::GetSystemMetric(W::SM_CXVSCROLL);
  G::RECT client{};
  W::GetClientRect(dialog, &client);
  EXPECT_EQ(client, (G::RECT{0, 0, 450, 290}));
  EXPECT_EQ(PlaceIn(dialog, W::GetDialogItem(dialog, kMessageTextId)), (G::RECT{20, 52, 20 + 410 - s, 52 + 168}));
  EXPECT_EQ(PlaceIn(dialog, W::GetDialogItem(dialog, kSkinScrollBarPlaceId)), (G::RECT{429 - s, 52, 429, 52 + 168}));
  const G::RECT first = PlaceIn(dialog, W::GetDialogItem(dialog, kFirstButtonId));
  // The button stands 43 pixels above the lower edge, at 290 - 43 = 247, and has the size of its
  // picture.
  EXPECT_EQ(first, (G::RECT{321, 290 - 43, 321 + kButtonWidth, 290 - 43 + kButtonHeight}));
  EXPECT_FALSE(W::IsWindowVisible(W::GetDialogItem(dialog, kSecondButtonId)));
  // The heading is not lost: the skinned dialog writes it at the start of the text control.
  EXPECT_FALSE(W::IsWindowVisible(W::GetDialogItem(dialog, kMessageHeadingId)));
  // The text's colours.
  const G::HDC dc = G::CreateCompatibleDC(G::HDC{});
  // The dialog returns the brush for the background and sets the colours in the device context it
  // is given, so a scratch context is enough to read them.
  const W::LRESULT brush = W::SendMessage(dialog, W::WM_CTLCOLOREDIT, G::ToParam(dc),
                                          static_cast<W::LPARAM>(G::ToParam(W::GetDialogItem(dialog, kMessageTextId))));
  EXPECT_EQ(brush, static_cast<W::LRESULT>(G::ToParam(G::GetStockObject(G::BLACK_BRUSH))));
  EXPECT_EQ(G::GetBkColor(dc), 0u);
  EXPECT_EQ(G::GetTextColor(dc), 0xCCCCCCu);
  EXPECT_EQ(G::GetBkMode(dc), G::OPAQUE);
  // Changes the colour first, so that the next message has to set it again. A read-only edit
  // control asks with WM_CTLCOLORSTATIC in place of WM_CTLCOLOREDIT, and both must give the same
  // colours.
  G::SetTextColor(dc, 0x123456);
  W::SendMessage(dialog, W::WM_CTLCOLORSTATIC, G::ToParam(dc),
                 static_cast<W::LPARAM>(G::ToParam(W::GetDialogItem(dialog, kMessageTextId))));
  EXPECT_EQ(G::GetTextColor(dc), 0xCCCCCCu);
  G::DeleteDC(dc);
  const G::Image image = Shot(dialog);
  SkinTests::Keep(image, "skinned-message-ok");
  EXPECT_EQ(PixelAt(image, 321 + 20, 290 - 43 + 15), kOk.normal);
  EXPECT_EQ(PixelAt(image, 200, 30), ErrorBackground(200, 30));
  MessageTests::ClickControl(dialog, kFirstButtonId);
  EXPECT_EQ(caller.Answer(), 1);
  EXPECT_EQ(AttachedErrorDialogCount(), 0u);
}

TEST_F(SkinnedMessage, CancelAndRepairTextsChooseTheirPicturesAndOtherTextsNone) {
  {
    MessageTests::Caller caller({InstallerStatus::Warning("Some files were skipped.")}, "Done",
                                LocalizedText("{Cancel}"), LocalizedText("{RepairButton}"));
    const W::HWND dialog = caller.WaitForDialog();
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(W::IsWindowVisible(W::GetDialogItem(dialog, kSecondButtonId)));
    // The second button stands to the left of the first: 100 wide from 200, it ends at 300, before
    // the first one starts at 321.
    EXPECT_EQ(PlaceIn(dialog, W::GetDialogItem(dialog, kSecondButtonId)).left, 200);
    const G::Image image = Shot(dialog);
    SkinTests::Keep(image, "skinned-message-repair");
    EXPECT_EQ(PixelAt(image, 321 + 20, 290 - 43 + 15), kCancel.normal);
    EXPECT_EQ(PixelAt(image, 200 + 20, 290 - 43 + 15), kRepair.normal);
    MessageTests::ClickControl(dialog, kSecondButtonId);
    EXPECT_EQ(caller.Answer(), 2);
  }
  {
    MessageTests::Caller caller({InstallerStatus::Warning("Later?")}, "Done", "Later", "");
    const W::HWND dialog = caller.WaitForDialog();
    ASSERT_TRUE(dialog);
    CErrorDlg* skin = FindAttachedErrorDialog(dialog);
    ASSERT_NE(skin, nullptr);
    // "Later" is none of the texts that have pictures, so the button keeps no image and draws
    // neither the OK nor the cancel colour at the usual spot.
    EXPECT_FALSE(skin->FirstButton().GetNormalImage());
    const G::Image image = Shot(dialog);
    SkinTests::Keep(image, "skinned-message-unmatched");
    EXPECT_NE(PixelAt(image, 321 + 20, 290 - 43 + 15), kOk.normal);
    EXPECT_NE(PixelAt(image, 321 + 20, 290 - 43 + 15), kCancel.normal);
    // Closing the window counts as the first button, so the answer is 1.
    W::PostMessage(dialog, W::WM_CLOSE, 0, 0);
    EXPECT_EQ(caller.Answer(), 1);
  }
}

TEST_F(SkinnedMessage, HeadingCutTo255InOrangeAndTextInGreyOnBlack) {
  const std::string heading(300, 'h');
  MessageTests::Caller caller({InstallerStatus::Error("Broken.")}, heading, LocalizedText("{OK}"), "");
  const W::HWND dialog = caller.WaitForDialog();
  ASSERT_TRUE(dialog);
  const std::u16string shown = MessageTests::ShownText(dialog);
  // 256 characters are compared, the 255 letters that remain of 300 and the line break after them,
  // which shows where the cut is.
  EXPECT_EQ(shown.substr(0, 256), std::u16string(255, u'h') + u"\n");
  W::RichTextView view;
  ASSERT_TRUE(W::GetRichTextView(W::GetDialogItem(dialog, kMessageTextId), &view));
  EXPECT_EQ(view.background, 0u);
  ASSERT_FALSE(view.runs.empty());
  // Red is the lowest byte, so 0x00C0FF has red 0xFF, green 0xC0 and no blue, which is orange.
  EXPECT_EQ(view.runs.front().format.crTextColor, 0x00C0FFu);
  // One grey run holding the message is enough; how the text is divided into runs is left open.
  bool grey = false;
  for (const W::RichTextRun& run : view.runs)
    grey |= run.text.find(u"Broken.") != std::u16string::npos && run.format.crTextColor == 0xCCCCCCu;
  EXPECT_TRUE(grey);
  W::PostMessage(dialog, W::WM_CLOSE, 0, 0);
  EXPECT_EQ(caller.Answer(), 1);
}

TEST_F(SkinnedMessage, ScrollingTheTextMovesTheThumbAndDraggingItScrollsTheText) {
  std::vector<InstallerStatus> many;
  for (int i = 0; i < 60; ++i) many.push_back(InstallerStatus::Warning("Line " + std::to_string(i)));
  MessageTests::Caller caller(many, "Many", LocalizedText("{OK}"), "");
  const W::HWND dialog = caller.WaitForDialog();
  ASSERT_TRUE(dialog);
  const W::HWND text = W::GetDialogItem(dialog, kMessageTextId);
  CErrorDlg* skin = FindAttachedErrorDialog(dialog);
  ASSERT_NE(skin, nullptr);
  // Reads the text control's own scroll data, which the skin's bar has to mirror. SIF_ALL asks for
  // range, page and position together.
  auto textPos = [&] {
    W::SCROLLINFO info;
    info.fMask = W::SIF_ALL;
    W::GetScrollInfo(text, W::SB_VERT, &info);
    return info;
  };
  const W::SCROLLINFO start = textPos();
  // The text has to be higher than its box of 168 pixels, or there would be nothing to scroll.
  ASSERT_GT(start.nMax, 168);
  EXPECT_EQ(skin->ScrollBar().GetMaximum(), start.nMax);
  EXPECT_EQ(skin->ScrollBar().GetPos(), 0);
  // The text scrolled by its owner: the thumb follows.
  W::SendMessage(text, W::EM_SCROLL, W::SB_PAGEDOWN, 0);
  // The bar is updated on the dialog's thread, so its position is read only after that thread has
  // gone idle.
  ASSERT_TRUE(W::WaitForThreadIdle(caller.ThreadId(), 60000));
  const int32_t paged = textPos().nPos;
  EXPECT_GT(paged, 0);
  EXPECT_EQ(skin->ScrollBar().GetPos(), paged);
  // Dragging the thumb scrolls the text while the mouse moves.
  const W::HWND bar = skin->ScrollBar().GetHwnd();
  // Taken after the page down, so the press lands on the thumb where it is now. The thumb's box is
  // in the bar's client coordinates and the injected mouse needs screen coordinates.
  const G::RECT thumb = skin->ScrollBar().GetThumb();
  G::POINT press{(thumb.left + thumb.right) / 2, (thumb.top + thumb.bottom) / 2};
  W::ClientToScreen(bar, &press);
  W::InjectMouseButton(W::MouseButton::Left, true, press);
  ASSERT_TRUE(W::WaitForThreadIdle(caller.ThreadId(), 60000));
  W::InjectMouseMove(G::POINT{press.x, press.y + 40});
  ASSERT_TRUE(W::WaitForThreadIdle(caller.ThreadId(), 60000));
  // Read while the button is still held, so the scrolling must come from the move and not from the
  // release.
  const int32_t dragged = textPos().nPos;
  EXPECT_GT(dragged, paged);
  EXPECT_TRUE(skin->ScrollBar().IsDragging());
  // Released at the point of the last move, so the position must stay as the drag left it.
  W::InjectMouseButton(W::MouseButton::Left, false, G::POINT{press.x, press.y + 40});
  ASSERT_TRUE(W::WaitForThreadIdle(caller.ThreadId(), 60000));
  EXPECT_EQ(textPos().nPos, dragged);
  EXPECT_EQ(skin->ScrollBar().GetPos(), dragged);
  const G::Image image = Shot(dialog);
  SkinTests::Keep(image, "skinned-message-scrolled");
  W::PostMessage(dialog, W::WM_CLOSE, 0, 0);
  EXPECT_EQ(caller.Answer(), 1);
}

// Two threads show skinned messages at once: each has its own CErrorDlg,
// attached and detached on its own thread.
class SkinnedMessageThreads : public SkinnedDialogTest {};

TEST_F(SkinnedMessageThreads, TheUiThreadAndAWorkerShowMessagesAtOnce) {
  TestSupport::InstallerUi::UiThread ui;
  ASSERT_TRUE(ui.Created());
  const std::vector<InstallerStatus> records = {InstallerStatus::Error("Round")};
  for (int round = 0; round < 1000; ++round) {
    std::atomic<bool> uiDone{false}, workerDone{false};
    // Stays 0 until the worker has stored its id, and the loop below skips it until then.
    std::atomic<uint32_t> workerThread{0};
    // Run returns only when its dialog has been closed, so each flag is set after its dialog has
    // gone.
    std::thread onUi([&] {
      ui.Run([&] { MessageDialog::Run(records, "UI", "OK", "", 1); });
      uiDone.store(true);
    });
    std::thread worker([&] {
      workerThread.store(W::GetCurrentThreadId());
      MessageDialog::Run(records, "Worker", "OK", "Cancel", 1);
      workerDone.store(true);
    });
    // Each pass posts a close to the dialogs that are open at that moment. It repeats because a
    // dialog may appear just after a pass has looked, and it ends when both calls have returned.
    ASSERT_TRUE(MessageTests::WaitUntil([&] {
      if (uiDone.load() && workerDone.load()) return true;
      for (uint32_t thread : {ui.ThreadId(), workerThread.load()}) {
        if (thread == 0) continue;
        for (W::HWND dialog : MessageTests::DialogsOf(thread)) W::PostMessage(dialog, W::WM_CLOSE, 0, 0);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return false;
    }));
    onUi.join();
    worker.join();
  }
  // Each dialog has to have detached on its own thread; an entry left behind in one of the 1000
  // rounds would still be counted here.
  EXPECT_EQ(AttachedErrorDialogCount(), 0u);
}

// ---- On a real X server ------------------------------------------------------------------------

// The root window's pixels as xwd writes them (32 bits per pixel), each as
// 0xRRGGBB.
struct RootShot {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint32_t> pixels;
  uint32_t At(int32_t x, int32_t y) const {
    // No stored pixel can have this value, because ReadXwd clears the top byte, so a point outside
    // the picture never matches a colour.
    if (x < 0 || y < 0 || x >= width || y >= height) return 0xFFFFFFFFu;
    return pixels[static_cast<size_t>(y) * width + x];
  }
};

bool ReadXwd(const std::string& bytes, RootShot* out) {
  // The header fields are big-endian. A read past the end gives 0 and stays inside the buffer.
  auto big = [&](size_t at) -> uint32_t {
    if (at + 4 > bytes.size()) return 0;
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + at);
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  };
  if (bytes.size() < 100) return false;
  const uint32_t headerSize = big(0);
  const uint32_t width = big(16);
  const uint32_t height = big(20);
  const uint32_t byteOrder = big(28);
  const uint32_t bitsPerPixel = big(44);
  const uint32_t bytesPerLine = big(48);
  const uint32_t colours = big(76);
  // Bounding the sizes first keeps width * 4 below well within 32 bits; a depth other than 32 bits
  // per pixel is refused.
  if (bitsPerPixel != 32 || width == 0 || height == 0 || width > 8192 || height > 8192 || colours > 65536) return false;
  // The pixels follow the header and a colour table with 12 bytes an entry. The sum is made in 64
  // bits, so large header values can't wrap round.
  const uint64_t data = uint64_t{headerSize} + uint64_t{colours} * 12;
  // A line may be longer than its pixels, so rows are stepped by bytesPerLine. The whole picture
  // must lie inside the data before anything is written to out.
  if (bytesPerLine < width * 4 || data + uint64_t{bytesPerLine} * height > bytes.size()) return false;
  out->width = static_cast<int32_t>(width);
  out->height = static_cast<int32_t>(height);
  out->pixels.resize(static_cast<size_t>(width) * height);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + data + uint64_t{y} * bytesPerLine + x * 4);
      // Order 0 means that the lowest byte comes first: 40 20 10 00 gives 0x102040. The unused top
      // byte is masked off in either order.
      const uint32_t value = byteOrder == 0
                                 ? (uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0])
                                 : (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]);
      out->pixels[static_cast<size_t>(y) * width + x] = value & 0xFFFFFF;
    }
  }
  return true;
}

// Swaps the ends, since a COLORREF has red lowest and the root picture has it highest: 0x0000C0
// becomes 0xC00000.
uint32_t RgbOf(G::COLORREF colour) {
  return uint32_t{G::RedOf(colour)} << 16 | uint32_t{G::GreenOf(colour)} << 8 | G::BlueOf(colour);
}

class SkinnedProgressScreenThreads : public SkinnedProgress {
 protected:
  bool Root(const TestSupport::X11::Xvfb& server, RootShot* shot) {
    std::string bytes;
    if (server.Run({"xwd", "-root", "-silent"}, &bytes) != 0) return false;
    return ReadXwd(bytes, shot);
  }
  G::RECT WindowRect() {
    G::RECT r{};
    ui_->Run([&] { W::GetWindowRect(ProgressWindow::Instance().GetWindow(), &r); });
    return r;
  }
  // Until the condition holds, letting the presenter and the UI thread act
  // (bound only for what never comes).
  bool WaitFor(const std::function<bool()>& condition) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > until) return false;
      Platform::Presenter::SyncPresenter();
      ui_->WaitIdle();
    }
    return true;
  }
};

TEST_F(SkinnedProgressScreenThreads, AShapedWindowThatMovesByItsCaptionAndStopsByItsCloseButton) {
  if (!TestSupport::HasTool("Xvfb") || !TestSupport::HasTool("xdotool") || !TestSupport::HasTool("xwd")) {
    GTEST_SKIP() << "Xvfb, xdotool or xwd missing";
  }
  TestSupport::X11::Xvfb server(1024, 768);
  if (!server.Running()) GTEST_SKIP() << "Xvfb did not start";
  RootShot bare;
  // Taken before the presenter and the window exist, so it holds the root's own pixels, which the
  // cut corners are compared with.
  ASSERT_TRUE(Root(server, &bare));
  ASSERT_TRUE(Platform::Presenter::StartPresenter(server.Display()));
  UiNotifier::ShowProgressWindow("Magic progress notes!");
  ASSERT_TRUE(ui_->WaitIdle());
  ASSERT_TRUE(Platform::Presenter::SyncPresenter());
  const G::RECT r = WindowRect();
  ASSERT_EQ(r.Width(), 530);

  // The window as the server shows it: the background inside, the root's
  // own pixels in the cut top corners.
  RootShot shown;
  // The server draws in its own time, so this captures again until a point well inside the window
  // has the background's colour.
  ASSERT_TRUE(WaitFor(
      [&] { return Root(server, &shown) && shown.At(r.left + 300, r.top + 200) == RgbOf(MainBackground(300, 200)); }));
  for (const G::POINT p : {G::POINT{0, 0}, G::POINT{1, 1}, G::POINT{529, 0}, G::POINT{527, 1}}) {
    EXPECT_EQ(shown.At(r.left + p.x, r.top + p.y), bare.At(r.left + p.x, r.top + p.y)) << p.x << "," << p.y;
  }
  // If the root had the same colour as the background near the corner, the corner checks above
  // would prove nothing.
  EXPECT_NE(bare.At(r.left, r.top), RgbOf(MainBackground(1, 1)));
  // Ten pixels along the top edge the cut is over and the window shows again.
  EXPECT_EQ(shown.At(r.left + 10, r.top + 0), RgbOf(MainBackground(10, 0)));
  {
    G::Image look;
    look.width = shown.width;
    look.height = shown.height;
    // The captured pixels have no alpha, so each is made opaque.
    for (uint32_t rgb : shown.pixels) look.pixels.push_back(0xFF000000u | rgb);
    SkinTests::Keep(look, "skinned-progress-on-x");
  }
  EXPECT_EQ(shown.At(r.left + 0, r.top + 100), RgbOf(MainBackground(0, 100)));

  // A drag on the caption strip moves it.
  const int32_t x = r.left + 250;
  const int32_t y = r.top + 12;
  ASSERT_EQ(server.Run({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y)}), 0);
  ASSERT_EQ(server.Run({"xdotool", "mousedown", "1"}), 0);
  // The press has to reach the window before the pointer moves on, or no drag would begin.
  ASSERT_TRUE(Platform::Presenter::SyncPresenter());
  ASSERT_TRUE(ui_->WaitIdle());
  ASSERT_EQ(server.Run({"xdotool", "mousemove", "--sync", std::to_string(x + 60), std::to_string(y + 40)}), 0);
  // The button is released only after the window has followed the pointer sideways; the full move
  // of 60 and 40 is checked after the release.
  ASSERT_TRUE(WaitFor([&] { return WindowRect().left == r.left + 60; }));
  ASSERT_EQ(server.Run({"xdotool", "mouseup", "1"}), 0);
  EXPECT_TRUE(WaitFor([&] {
    const G::RECT now = WindowRect();
    return now.left == r.left + 60 && now.top == r.top + 40;
  }));

  // Its close button asks the engine to stop.
  ASSERT_FALSE(InstallerEngine::Instance().IsStopRequested());
  G::RECT close{};
  // Read after the drag, since the close button has moved with the window and the pointer needs
  // its present place on the screen.
  ui_->Run([&] {
    CProgressDlg& skin = GetSkinnedDialogs().Progress();
    W::GetWindowRect(skin.GetCloseButton(), &close);
  });
  const int32_t cx = (close.left + close.right) / 2;
  const int32_t cy = (close.top + close.bottom) / 2;
  ASSERT_EQ(server.Run({"xdotool", "mousemove", "--sync", std::to_string(cx), std::to_string(cy)}), 0);
  ASSERT_EQ(server.Run({"xdotool", "click", "1"}), 0);
  EXPECT_TRUE(WaitFor([] { return InstallerEngine::Instance().IsStopRequested(); }));
  UiNotifier::CloseProgressWindow();
  ASSERT_TRUE(ui_->WaitIdle());
  // Stopped while the server is still running; the server is a local object and ends with the
  // test.
  Platform::Presenter::StopPresenter();
}

}  // namespace
