#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Engine/InstallerEngine.h"
#include "Engine/UiServices.h"
#include "MessageTestSupport.h"
#include "TestSupport/InstallerUi/UiTest.h"
#include "UI/Main/InstallerWindow.h"
#include "UI/Messages/MessageDialog.h"
#include "UI/Notifier/UiNotifier.h"
#include "UI/Prompts/InstallerPrompts.h"

namespace W = Platform::Window;
using namespace MessageTests;
using TestSupport::InstallerUi::UiThread;

namespace {

// A window that counts the WM_CLOSE it gets: a late close must never reach
// a window that is not a message dialog.
std::atomic<int> g_bystanderCloses{0};
W::LRESULT BystanderProc(W::HWND window, uint32_t message, W::WPARAM wParam, W::LPARAM lParam) {
  if (message == W::WM_CLOSE) {
    ++g_bystanderCloses;
    return 0;
  }
  return W::DefaultWindowProcedure(window, message, wParam, lParam);
}

class MessageDialogThreads : public TestSupport::InstallerUi::UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    SetOption(CommandLine::kErrors, "");
    SetOption(CommandLine::kHiddenProcessing, "0");
    RegisterInstallerPrompts();
  }
  void TearDown() override {
    RegisterPromptService(nullptr);
    UiTest::TearDown();
  }
};

struct Shown {
  std::atomic<int> answer{0};
  std::atomic<bool> done{false};
};

TEST_F(MessageDialogThreads, UiThreadAndWorkerShowAtOnceEachWithItsOwnRecord) {
  UiThread ui;
  ASSERT_TRUE(ui.Created());
  W::WNDCLASSEXW record;
  record.lpszClassName = u"Bystander";
  record.lpfnWndProc = &BystanderProc;
  ASSERT_TRUE(W::RegisterClass(record));
  W::HWND bystander;
  ui.Run([&] {
    bystander = W::CreateWindow(0, u"Bystander", u"", W::WS_POPUP, 0, 0, 10, 10, W::HWND{}, 0, W::HINSTANCE{}, nullptr);
  });
  ASSERT_TRUE(bystander);

  constexpr int kRounds = 1000;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    Shown fromUi, fromWorker;
    auto* uiCall = new Shown*(&fromUi);
    // The UI thread's call, posted so the loop runs the dialog's own loop
    // inside it.
    ASSERT_TRUE(InstallerWindow::RunOnUiThread(
        [](void* p) {
          Shown* shown = *static_cast<Shown**>(p);
          delete static_cast<Shown**>(p);
          shown->answer.store(
              UiNotifier::ShowMessage({InstallerStatus::Error("from the UI thread")}, "UI", "OK", "Retry", 1));
          shown->done.store(true);
        },
        uiCall, false));
    std::thread worker([&] {
      fromWorker.answer.store(
          UiNotifier::ShowMessage({InstallerStatus::Warning("from the worker")}, "Worker", "OK", "Retry", 1));
      fromWorker.done.store(true);
    });

    // Whoever came first is closed by the other (its close box's answer);
    // the one that stays shows its own texts.
    ASSERT_TRUE(WaitUntil([&] { return fromUi.done.load() || fromWorker.done.load(); }));
    const bool uiFirst = fromUi.done.load();
    Shown& ended = uiFirst ? fromUi : fromWorker;
    Shown& open = uiFirst ? fromWorker : fromUi;
    EXPECT_EQ(ended.answer.load(), 2);
    const std::u16string heading = uiFirst ? u"Worker" : u"UI";
    const std::u16string text = uiFirst ? u"[#0] from the worker\n" : u"[#0] from the UI thread\n";
    W::HWND dialog;
    ASSERT_TRUE(WaitUntil([&] {
      W::HWND shown;
      W::EnumerateTopLevelWindows([&](W::HWND w) {
        if (W::GetClassName(w) == W::kDialogClass && W::IsWindowVisible(w) &&
            W::GetDialogItemText(w, kMessageHeadingId) == heading) {
          shown = w;
        }
        return !shown;
      });
      if (!shown) return false;
      dialog = shown;
      return W::WaitForThreadIdle(W::GetWindowThreadProcessId(shown, nullptr), 100);
    }));
    EXPECT_EQ(ShownText(dialog), text);
    EXPECT_FALSE(open.done.load());

    // The engine's close ends the one still open, as its close box would.
    GetUiServices().CloseMessageDialog();
    ASSERT_TRUE(WaitUntil([&] { return open.done.load(); }));
    EXPECT_EQ(open.answer.load(), 2);
    worker.join();
    ASSERT_TRUE(ui.WaitIdle());
    EXPECT_FALSE(IsMessageDialogOpen());
    // After the end a close reaches nothing.
    GetUiServices().CloseMessageDialog();
    ASSERT_TRUE(ui.WaitIdle());
    EXPECT_EQ(g_bystanderCloses.load(), 0);
  }
  ui.Run([&] { W::DestroyWindow(bystander); });
  ui.Stop();
  W::UnregisterClass(u"Bystander", W::HINSTANCE{});
}

}  // namespace
