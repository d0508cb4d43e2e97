// The progress window as it looks: pictures of the plain window against the
// golden PNGs beside this file, and a real X server where xdotool clicks
// Cancel. CORVANE_UPDATE_GOLDEN=1 (scripts/update-ui-goldens) writes the
// pictures as they are now for review instead of comparing.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Corvane/Sys/Event.h"
#include "Engine/InstallerEngine.h"
#include "Engine/SymbolTable.h"
#include "Platform/Graphics/Images.h"
#include "Platform/Presenter/Presenter.h"
#include "Platform/Window/Dialog.h"
#include "Platform/Window/FontMeasurer.h"
#include "Platform/Window/Surfaces.h"
#include "Platform/Window/TextMeasurer.h"
#include "Platform/Window/Window.h"
#include "TestSupport/InstallerUi/UiTest.h"
#include "TestSupport/Paths.h"
#include "TestSupport/Tools.h"
#include "TestSupport/X11/Xvfb.h"
#include "UI/Notifier/UiNotifier.h"
#include "UI/Progress/ProgressWindow.h"

namespace W = Platform::Window;
namespace G = Platform::Graphics;
using TestSupport::InstallerUi::UiThread;

namespace {

// A channel may differ this much (antialiasing rounding); no more than
// kMostDifferingPixels pixels may differ by more.
constexpr int kChannelTolerance = 24;
constexpr int kMostDifferingPixels = 40;

std::string GoldenPath(const std::string& name) {
  return TestSupport::SourcePath("Installer/Source/UI/Progress/Tests/golden/" + name + ".png");
}

// False means only that the file could not be opened; an empty file gives true and no bytes.
bool ReadFile(const std::string& path, std::vector<uint8_t>* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Takes one byte of the pixel: 0x00112233 with shift 8 gives 0x22, which is 34. The result is
// signed so that differences can go below zero.
int Channel(G::Pixel p, int shift) { return static_cast<int>((p >> shift) & 0xFF); }

// Pixels that differ beyond the tolerance; -1 when the sizes differ.
int DifferingPixels(const G::Image& a, const G::Image& b) {
  if (a.width != b.width || a.height != b.height) return -1;
  int differ = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    // Compares the three low bytes and ignores the top one. A difference of 24 passes and 25
    // counts; the break counts a pixel once however many channels differ.
    for (int shift : {0, 8, 16}) {
      if (std::abs(Channel(a.pixels[i], shift) - Channel(b.pixels[i], shift)) > kChannelTolerance) {
        ++differ;
        break;
      }
    }
  }
  return differ;
}

// Runs the window on a UI thread of its own while the test body plays the installing thread, so
// requests take the same route through UiNotifier as in the program.
class ProgressScreenThreads : public TestSupport::InstallerUi::UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    W::UseFontTextMeasurer();
    // Fixed names and labels keep the pictures independent of any product data.
    InstallerProductData::Instance().SetLoaded("DisplayProductName", "Velmora II");
    InstallerLocalization::Instance().SetLoaded("Cancel", "&Cancel");
    InstallerLocalization::Instance().SetLoaded("OK", "OK");
    RegisterProgressWindow();
    // Hidden mode is forced off and the finished message does nothing, so the window shows and no
    // controlling process is needed.
    ProgressWindow::Instance().SetHiddenMode({[] { return false; }, [] { return 0u; }, [] {}});
    ui_ = std::make_unique<UiThread>();
    ASSERT_TRUE(ui_->Created());
  }
  void TearDown() override {
    // SetUp may have failed before the thread was made. Close runs on the UI thread and before
    // Stop, while that thread can still handle the window's messages.
    if (ui_) {
      ui_->Run([] { ProgressWindow::Instance().Close(); });
      ui_->Stop();
    }
    // The window object outlives the test, so its hooks are reset for whichever test comes next.
    ProgressWindow::Instance().SetHiddenMode({});
    RegisterProgressWindowService(nullptr);
    W::SetTextMeasurer(nullptr);
    UiTest::TearDown();
  }

  W::HWND Window() { return ProgressWindow::Instance().GetWindow(); }

  // The window's picture against the golden one (or written as the new one).
  void ExpectLooksLike(const std::string& name) {
    // Lets the UI thread work off earlier requests, or the picture could show an older state.
    ASSERT_TRUE(ui_->WaitIdle());
    G::Image shot;
    // The window is read on its own thread. A failed ASSERT leaves only the lambda, so the width
    // check that follows is what ends this function when nothing was captured.
    ui_->Run([&] { ASSERT_TRUE(W::CaptureWindow(Window(), &shot)); });
    ASSERT_GT(shot.width, 0);
    const std::string golden = GoldenPath(name);
    const char* update = std::getenv("CORVANE_UPDATE_GOLDEN");
    // Unset, empty and "0" all mean compare; any other value overwrites the golden picture and
    // skips the comparison.
    if (update && *update && std::string(update) != "0") {
      ASSERT_TRUE(G::SavePixelsAsPng(shot.pixels.data(), shot.width, shot.height, golden)) << golden;
      return;
    }
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(ReadFile(golden, &bytes)) << "no golden picture " << golden << " (scripts/update-ui-goldens writes it)";
    G::Image expected;
    ASSERT_TRUE(G::DecodePng(bytes.data(), bytes.size(), &expected));
    const int differ = DifferingPixels(shot, expected);
    // Up to 40 differing pixels pass and 41 fail; -1 stands for a different size and fails as
    // well. The picture is then saved for a look by eye.
    if (differ < 0 || differ > kMostDifferingPixels) {
      const std::string actual = TestSupport::BinDir() + "/golden-actual-" + name + ".png";
      G::SavePixelsAsPng(shot.pixels.data(), shot.width, shot.height, actual);
      ADD_FAILURE() << name << ": " << (differ < 0 ? std::string("size differs") : std::to_string(differ) + " pixels")
                    << " against " << golden << "; this run's picture: " << actual;
    }
  }

  std::unique_ptr<UiThread> ui_;
};

TEST_F(ProgressScreenThreads, PlainWindowAtStartHalfWayAndDone) {
  // Unless a file of this name exists, Show finds no page and the window takes its low form
  // without a browser.
  UiNotifier::ShowProgressWindow("Magic progress notes!");
  ExpectLooksLike("progress-start");
  // The empty format sends the text to the status line as it stands.
  UiNotifier::SetStatusText("Data\\Velmora.tqx", "", 0);
  UiNotifier::SetProgress(0.5f, 0, "");
  ExpectLooksLike("progress-half");
  UiNotifier::SetProgress(1.0f, 0, "");
  UiNotifier::SetStatusText("Installation complete.", "", 0);
  Corvane::Event ok;
  ASSERT_TRUE(Corvane::Event::Create(ok));
  // Calls the window directly, because UiNotifier::WaitForOk would block this thread with nobody
  // there to press OK.
  ui_->Run([&] { ProgressWindow::Instance().WaitForOk(&ok); });
  ExpectLooksLike("progress-ok");
  // Close signals the pending event and drops the pointer to it, so it must come before the event
  // itself is closed.
  ui_->Run([] { ProgressWindow::Instance().Close(); });
  Corvane::Event::Close(ok);
}

// Follows a real click from the X server through the presenter and the dialog to the engine's stop
// request.
TEST_F(ProgressScreenThreads, XdotoolClickOnCancelRequestsTheStop) {
  if (!TestSupport::HasTool("Xvfb") || !TestSupport::HasTool("xdotool")) GTEST_SKIP() << "Xvfb or xdotool missing";
  TestSupport::X11::Xvfb server(1024, 768);
  if (!server.Running()) GTEST_SKIP() << "Xvfb did not start";
  ASSERT_TRUE(Platform::Presenter::StartPresenter(server.Display()));
  UiNotifier::ShowProgressWindow("Magic progress notes!");
  ASSERT_TRUE(ui_->WaitIdle());
  W::POINT centre;
  ui_->Run([&] {
    // Window rectangles are in screen coordinates, which xdotool expects too. With left 100 and
    // right 180 the click lands at x 140.
    W::RECT r;
    W::GetWindowRect(W::GetDialogItem(Window(), kProgressButtonId), &r);
    centre = W::POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
  });
  // Synced before the click, since xdotool acts on what the X server has and not on the window's
  // own state.
  ASSERT_TRUE(Platform::Presenter::SyncPresenter());
  ASSERT_EQ(server.Run({"xdotool", "mousemove", "--sync", std::to_string(centre.x), std::to_string(centre.y)}), 0);
  ASSERT_EQ(server.Run({"xdotool", "click", "1"}), 0);
  // By progress: the presenter hands the click on, the UI thread acts on it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Ends as soon as the stop is requested; the 60 seconds only bound a run in which the click got
  // lost.
  while (!InstallerEngine::Instance().IsStopRequested() && std::chrono::steady_clock::now() < until) {
    Platform::Presenter::SyncPresenter();
    ui_->WaitIdle();
  }
  EXPECT_TRUE(InstallerEngine::Instance().IsStopRequested());
  // The window's RequestStop only calls the engine and leaves the button alone, so the disabling
  // may still be on its way when the flag is seen.
  ASSERT_TRUE(ui_->WaitIdle());
  bool enabled = true;
  ui_->Run([&] { enabled = W::IsWindowEnabled(W::GetDialogItem(Window(), kProgressButtonId)); });
  EXPECT_FALSE(enabled);
  // The window goes first, while the presenter is still running.
  ui_->Run([] { ProgressWindow::Instance().Close(); });
  Platform::Presenter::StopPresenter();
}

}  // namespace
