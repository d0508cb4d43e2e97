// The notifier's cost per progress update: UiNotifier::SetProgress from a
// worker (its record and caption copy, the UiCall posted to the main window,
// the real message loop, the UI half handing the fraction to the progress
// window and freeing the record) against a bare posted message to a window
// with an empty procedure on a thread pumping GetMessage/DispatchMessage.
// Each iteration posts a batch and waits until the UI thread has taken all
// of it, so the time per iteration covers both threads' share.

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>

#include "Engine/SymbolTable.h"
#include "Platform/Window/Constants.h"
#include "Platform/Window/Queue.h"
#include "Platform/Window/Resources.h"
#include "Platform/Window/Window.h"
#include "TestSupport/Bench/Bench.h"
#include "TestSupport/InstallerUi/UiThread.h"
#include "UI/Main/ProgressWindowService.h"
#include "UI/Notifier/UiNotifier.h"

namespace W = Platform::Window;

namespace {

const TestSupport::Bench::Description kAbout(
    "UI notifier: one posted UiNotifier::SetProgress (worker half, main window queue, UI half) against a bare "
    "posted message to a window with an empty procedure, per update, batches of 1000 drained each iteration");
const TestSupport::Bench::Ratio kRatios[] = {{"BM_NotifierSetProgress", "BM_BarePostedMessage", "<= 4"}};

constexpr int kBatch = 1000;

// The progress window's end of it: counts what arrives.
class CountingProgressWindow : public ProgressWindowService {
 public:
  void SetProgress(float, std::string_view) override { arrived.fetch_add(1, std::memory_order_release); }
  std::atomic<int64_t> arrived{0};
};

struct NotifierFixture {
  NotifierFixture() {
    // The main window's class is named after the product.
    InstallerProductData::Instance().SetLoaded("ProductName", "Velmora II");
    RegisterProgressWindowService(&window);
    ui = std::make_unique<TestSupport::InstallerUi::UiThread>();
  }
  ~NotifierFixture() {
    ui.reset();
    RegisterProgressWindowService(nullptr);
  }
  CountingProgressWindow window;
  std::unique_ptr<TestSupport::InstallerUi::UiThread> ui;
};

std::atomic<int64_t> g_bareArrived{0};

W::LRESULT EmptyProcedure(W::HWND window, uint32_t message, W::WPARAM wParam, W::LPARAM lParam) {
  if (message == W::WM_USER) {
    g_bareArrived.fetch_add(1, std::memory_order_release);
    return 0;
  }
  return W::DefaultWindowProcedure(window, message, wParam, lParam);
}

// A thread with one window of an empty procedure and a plain loop.
struct BareFixture {
  BareFixture() {
    thread = std::thread([this] {
      W::WNDCLASSEXW c;
      c.lpfnWndProc = EmptyProcedure;
      c.lpszClassName = u"BenchEmptyProcedure";
      W::RegisterClass(c);
      const W::HWND h = W::CreateWindow(0, u"BenchEmptyProcedure", u"", W::WS_POPUP, 0, 0, 1, 1, W::HWND{}, 0,
                                        W::HINSTANCE{}, nullptr);
      threadId = W::GetCurrentThreadId();
      window = h.Value();
      W::MSG m;
      while (W::GetMessage(&m, W::HWND{}, 0, 0) > 0) W::DispatchMessage(m);
      W::DestroyWindow(h);
    });
    while (!window.load()) std::this_thread::yield();
  }
  ~BareFixture() {
    W::PostThreadMessage(threadId.load(), W::WM_QUIT, 0, 0);
    thread.join();
  }
  std::thread thread;
  std::atomic<uint32_t> window{0};
  std::atomic<uint32_t> threadId{0};
};

template <class Count>
void WaitFor(const Count& count, int64_t target) {
  while (count.load(std::memory_order_acquire) < target) std::this_thread::yield();
}

void BM_NotifierSetProgress(benchmark::State& state) {
  NotifierFixture& f = TestSupport::Bench::Owned<NotifierFixture>();
  if (!f.ui->Created()) {
    state.SkipWithError("no main window");
    return;
  }
  int64_t target = f.window.arrived.load();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) UiNotifier::SetProgress(0.5f, 0.0f, "");
    target += kBatch;
    WaitFor(f.window.arrived, target);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_NotifierSetProgress)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BarePostedMessage(benchmark::State& state) {
  BareFixture& f = TestSupport::Bench::Owned<BareFixture>();
  const W::HWND window{f.window.load()};
  int64_t target = g_bareArrived.load();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) W::PostMessage(window, W::WM_USER, 0, 0);
    target += kBatch;
    WaitFor(g_bareArrived, target);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_BarePostedMessage)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
