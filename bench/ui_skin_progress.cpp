// The skinned progress window's painting: one progress step (the bar moved
// by a pixel, invalidated, repainted into the window's surface and its
// pixels taken as the presenter takes them) against a memcpy of the bar's
// pixels, and a full repaint of the window (every control invalidated,
// repainted, the window's pixels taken) against a memcpy of the window's
// pixels. The skin comes from a skin archive the benchmark builds.

#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Engine/Program.h"
#include "Engine/StartupValues.h"
#include "Platform/Graphics/Drawing.h"
#include "Platform/Graphics/Images.h"
#include "Platform/Window/Controls.h"
#include "Platform/Window/Dialog.h"
#include "Platform/Window/Queue.h"
#include "Platform/Window/Resources.h"
#include "Platform/Window/Surfaces.h"
#include "Platform/Window/Window.h"
#include "Tessel/GrFile.h"
#include "TestSupport/Bench/Bench.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/Tqx/TqxBuilder.h"
#include "UI/Progress/ProgressWindow.h"
#include "UI/Skin/SkinArchive.h"
#include "UI/Skin/SkinnedDialogs.h"

namespace G = Platform::Graphics;
namespace W = Platform::Window;

namespace {

const TestSupport::Bench::Description kAbout(
    "Skinned progress window: one progress step (bar invalidated, repainted, its pixels taken) against a memcpy of "
    "the bar's pixels, and a full repaint of the window against a memcpy of the window's pixels");
const TestSupport::Bench::Ratio kRatios[] = {{"BM_SkinnedProgressStep", "BM_BarPixelsMemcpy", "<= 200"},
                                             {"BM_SkinnedProgressRepaint", "BM_WindowPixelsMemcpy", "<= 200"}};

// A picture as PNG bytes: colour(x, y), magenta at the top-left pixel.
template <typename Colour>
std::string Picture(int32_t width, int32_t height, Colour colour) {
  // Pixels are stored row by row without padding. In a picture 503 wide, x = 2, y = 1 is element
  // 505.
  std::vector<G::Pixel> pixels(static_cast<size_t>(width) * height);
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x)
      pixels[static_cast<size_t>(y) * width + x] = G::PixelFromColor(x == 0 && y == 0 ? 0xFF00FF : colour(x, y));
  std::vector<uint8_t> out;
  // The bytes are PNG whatever extension the caller stores them under, so the .jpg and .bmp names
  // below only load if the decoder goes by content.
  G::EncodePng(pixels.data(), width, height, false, &out);
  return std::string(out.begin(), out.end());
}

// As in Win32 dialog procedures, a nonzero answer to WM_INITDIALOG accepts the default focus, and
// zero leaves other messages to the default handling.
intptr_t Procedure(W::HWND, uint32_t message, W::WPARAM, W::LPARAM) { return message == W::WM_INITDIALOG ? 1 : 0; }

// Sets up the whole chain from skin archive to visible dialog. Each step that fails returns early
// with ready still false, and the benchmarks that use the window then skip with an error.
struct SkinnedFixture {
  SkinnedFixture() {
    // Dividing by the last coordinates, 529 and 429, makes red and green reach exactly 255 at the
    // right and bottom edges.
    auto gradient = [](int x, int y) { return G::Rgb(x * 255 / 529, y * 255 / 429, 0x40); };
    auto flat = [](G::COLORREF c) { return [c](int, int) { return c; }; };
    // The background's 530 x 430 and the bar's 503 x 26 appear again as buffer sizes in the two
    // memcpy benchmarks, so a change of size has to be made in both places.
    std::vector<TestSupport::Tqx::BuildFile> files = {
        {"main_backgnd.jpg", Picture(530, 430, gradient)},
        {"progressbar.bmp", Picture(503, 26, flat(0x00A0FF))},
        {"progressbar_empty.bmp", Picture(503, 26, flat(0x303030))},
        {"btn_window_close_normal.bmp", Picture(19, 17, flat(0x0000C0))},
        {"btn_window_minimum_normal.bmp", Picture(19, 17, flat(0x00C000))},
        {"btn_cancel_normal.jpg", Picture(111, 33, flat(0x3040A0))},
    };
    const std::string data =
        TestSupport::Tqx::BuildArchive({{"InstallCD\\Unpack\\SkinUpdater.tqx", TestSupport::Tqx::BuildArchive(files)}});
    std::filesystem::create_directories(root.Host("Media"));
    TestSupport::WriteHostFile(root.Host("Media\\data.tqx"), data);
    InstallerProgram::Instance().SetProgramFile("C:\\Media\\none");
    if (!GrFileOpenArchive("C:\\Media\\data.tqx", 0, 0, &dataArchive)) return;
    SkinArchive::Instance().SetArchiveName("SkinUpdater.tqx");
    if (!SkinArchive::Instance().Open(dataArchive, "InstallCD\\Unpack\\")) return;
    // This flag belongs to a process-wide object, so the destructor sets it back to false for
    // whatever runs next.
    StartupValues::Instance().SetSkinOpen(true);
    // The dialogs and the control classes have to be registered before the dialog that uses them
    // is created.
    RegisterSkinnedDialogs();
    W::InitCommonControls();
    dialog = W::CreateModelessDialog(W::GetProgramInstance(), kSkinnedProgressDialogId, W::HWND{}, &Procedure, 0);
    if (!dialog || !skin.Attach(dialog)) return;
    W::ShowWindow(dialog, W::SW_SHOW);
    bar = W::GetDialogItem(dialog, kProgressBarId);
    G::Image image;
    // One capture is taken up front, so ready is true only when the window can really be painted
    // and its pixels read.
    ready = W::CaptureWindow(dialog, &image);
  }
  // Undoes the setup in reverse: the skin lets go of the dialog before the window is destroyed,
  // and the skin archive closes before the data archive that contains it.
  ~SkinnedFixture() {
    skin.Detach();
    if (dialog) W::DestroyWindow(dialog);
    SkinArchive::Instance().Close();
    if (dataArchive) GrFileCloseArchive(dataArchive);
    StartupValues::Instance().SetSkinOpen(false);
  }

  // Being the first member, it is destroyed last, when the archive file below it is no longer
  // open.
  TestSupport::ScopedDataRoot root;
  uint32_t dataArchive = 0;
  CProgressDlg skin;
  W::HWND dialog;
  W::HWND bar;
  bool ready = false;
};

void BM_SkinnedProgressStep(benchmark::State& state) {
  SkinnedFixture& f = TestSupport::Bench::Owned<SkinnedFixture>();
  if (!f.ready) {
    state.SkipWithError("no skinned progress window");
    return;
  }
  G::Image pixels;
  // After 476 steps the position is 9996. The next step gives 10017 % 10000 = 17, so the bar falls
  // back to its start and that one repaint covers nearly the whole fill.
  int32_t position = 0;
  for (auto _ : state) {
    // 21 of 10,000 moves the fill end of a 479-pixel bar by a pixel.
    position = (position + 21) % 10000;
    // A send returns only after the bar has handled it, so the capture that follows already sees
    // the new position.
    W::SendMessage(f.bar, W::PBM_SETPOS, static_cast<W::WPARAM>(position), 0);
    W::CaptureWindow(f.bar, &pixels);
    benchmark::DoNotOptimize(pixels.pixels.data());
  }
}
BENCHMARK(BM_SkinnedProgressStep)->Unit(benchmark::kMicrosecond);

void BM_BarPixelsMemcpy(benchmark::State& state) {
  // 503 * 26 = 13,078 pixels, the size of the progress bar picture in the fixture's skin. Both
  // buffers are allocated and filled before timing starts.
  std::vector<G::Pixel> from(503 * 26, 0x12345678), to(503 * 26);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size() * sizeof(G::Pixel));
    benchmark::DoNotOptimize(to.data());
    // Together with DoNotOptimize this makes the compiler treat the copied pixels as read.
    // Otherwise it could drop the repeated, identical copies.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BarPixelsMemcpy)->Unit(benchmark::kMicrosecond);

void BM_SkinnedProgressRepaint(benchmark::State& state) {
  SkinnedFixture& f = TestSupport::Bench::Owned<SkinnedFixture>();
  if (!f.ready) {
    state.SkipWithError("no skinned progress window");
    return;
  }
  G::Image pixels;
  for (auto _ : state) {
    // The dialog and its children are invalidated separately, so the controls are repainted along
    // with the background. Nothing is captured until all of them are marked, which leaves a single
    // capture per iteration.
    W::InvalidateRect(f.dialog, nullptr, true);
    W::EnumerateChildWindows(f.dialog, [](W::HWND child) {
      // Returning true keeps the enumeration going to the next child.
      W::InvalidateRect(child, nullptr, true);
      return true;
    });
    W::CaptureWindow(f.dialog, &pixels);
    benchmark::DoNotOptimize(pixels.pixels.data());
  }
}
BENCHMARK(BM_SkinnedProgressRepaint)->Unit(benchmark::kMicrosecond);

void BM_WindowPixelsMemcpy(benchmark::State& state) {
  // 530 * 430 = 227,900 pixels, the size of the background picture.
  std::vector<G::Pixel> from(530 * 430, 0x12345678), to(530 * 430);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size() * sizeof(G::Pixel));
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_WindowPixelsMemcpy)->Unit(benchmark::kMicrosecond);

}  // namespace
