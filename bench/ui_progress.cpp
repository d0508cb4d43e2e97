// The progress window's cost per update: a posted UiNotifier::SetProgress
// absorbed by the real UI thread and progress window (bar, percentage,
// title) with the window shown, so each update is repainted before the next
// one is posted, against the same updates with the window hidden, where
// nothing is painted. 100,000 updates each; the progress stack sends about
// a thousand per install.

#include <benchmark/benchmark.h>

#include <memory>

#include "Engine/SymbolTable.h"
#include "Platform/Window/Constants.h"
#include "Platform/Window/FontMeasurer.h"
#include "Platform/Window/Queue.h"
#include "Platform/Window/Window.h"
#include "TestSupport/Bench/Bench.h"
#include "TestSupport/InstallerUi/UiThread.h"
#include "UI/Notifier/UiNotifier.h"
#include "UI/Progress/ProgressWindow.h"

namespace W = Platform::Window;

namespace {

const TestSupport::Bench::Description kAbout(
    "Progress window: one posted UiNotifier::SetProgress absorbed by the UI thread and repainted (window shown) "
    "against the same update with painting switched off (window hidden), per update, 100,000 updates each");
const TestSupport::Bench::Ratio kRatios[] = {{"BM_ProgressUpdatePainted", "BM_ProgressUpdateUnpainted", "<= 10"}};

constexpr int kBatch = 1000;
constexpr int kIterations = 100;  // x kBatch = 100,000 updates
constexpr uint32_t kIdleMs = 60000;

struct ProgressFixture {
  ProgressFixture() {
    W::UseFontTextMeasurer();
    InstallerProductData::Instance().SetLoaded("ProductName", "Velmora II");
    InstallerProductData::Instance().SetLoaded("DisplayProductName", "Velmora II");
    RegisterProgressWindow();
    ProgressWindow::Instance().SetHiddenMode({[] { return false; }, [] { return 0u; }, [] {}});
    ui = std::make_unique<TestSupport::InstallerUi::UiThread>();
    if (ui->Created()) UiNotifier::ShowProgressWindow("Magic progress notes!");
  }
  ~ProgressFixture() {
    if (ui->Created()) UiNotifier::CloseProgressWindow();
    ui.reset();
    ProgressWindow::Instance().SetHiddenMode({});
    RegisterProgressWindowService(nullptr);
  }
  void SetShown(bool shown) {
    ui->Run([shown] { W::ShowWindow(ProgressWindow::Instance().GetWindow(), shown ? W::SW_SHOW : W::SW_HIDE); });
    ui->WaitIdle();
  }
  std::unique_ptr<TestSupport::InstallerUi::UiThread> ui;
};

void RunUpdates(benchmark::State& state, bool shown) {
  ProgressFixture& f = TestSupport::Bench::Owned<ProgressFixture>();
  if (!f.ui->Created() || !ProgressWindow::Instance().GetWindow()) {
    state.SkipWithError("no progress window");
    return;
  }
  f.SetShown(shown);
  const uint32_t thread = f.ui->ThreadId();
  int64_t n = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i, ++n) {
      // Every update moves the bar; the title changes every hundredth.
      UiNotifier::SetProgress(static_cast<float>(1 + n % 10000) / 10000.0f, 0.0f, "");
      if (!W::WaitForThreadIdle(thread, kIdleMs)) {
        state.SkipWithError("the UI thread never became idle");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_ProgressUpdatePainted(benchmark::State& state) { RunUpdates(state, true); }
BENCHMARK(BM_ProgressUpdatePainted)->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ProgressUpdateUnpainted(benchmark::State& state) { RunUpdates(state, false); }
BENCHMARK(BM_ProgressUpdateUnpainted)->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
