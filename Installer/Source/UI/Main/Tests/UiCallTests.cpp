/*
 * Checks the handover of calls from worker threads to the UI thread through
 * InstallerWindow::RunOnUiThread and the UiNotifier calls built on it. The first group floods a
 * running window from many threads, stops the UI thread so that the queue is drained, and then
 * counts what arrived. The second group takes the window or its thread away and expects refusals,
 * with nothing run and no caller left waiting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Corvane/Sys/Event.h"
#include "Platform/Window/Constants.h"
#include "Platform/Window/Queue.h"
#include "Platform/Window/Window.h"
#include "TestSupport/InstallerUi/UiTest.h"
#include "UI/Main/InstallerWindow.h"
#include "UI/Notifier/UiNotifier.h"

namespace W = Platform::Window;
using TestSupport::InstallerUi::ProgressCall;
using TestSupport::InstallerUi::UiThread;

namespace {

constexpr int kThreads = 8;
constexpr int kCallsPerThread = 10000;

// What the calls saw, written by the UI thread only and read after it ended.
struct CallLog {
  // Filled in before the workers start, so NoteCall has the right id to compare with from its
  // first run.
  uint32_t uiThread = 0;
  int wrongThread = 0;
  // One list for each worker: order is promised within a sending thread, not between threads.
  std::vector<std::vector<int>> seen = std::vector<std::vector<int>>(kThreads);
};
CallLog* g_log = nullptr;

// Splits the argument back into its two parts: the bits from 20 up choose the worker's list and
// the low 20 bits are the call's index. The largest index, 9999, fits well inside them.
void NoteCall(void* argument) {
  const auto value = reinterpret_cast<uintptr_t>(argument);
  if (W::GetCurrentThreadId() != g_log->uiThread) ++g_log->wrongThread;
  g_log->seen[value >> 20].push_back(static_cast<int>(value & 0xFFFFF));
}

class RunOnUiThreadThreads : public TestSupport::InstallerUi::UiTest {};

TEST_F(RunOnUiThreadThreads, EveryCallRunsOnceOnTheUiThreadInEachThreadsOrder) {
  CallLog log;
  g_log = &log;
  UiThread ui;
  ASSERT_TRUE(ui.Created());
  log.uiThread = ui.ThreadId();

  std::atomic<int> refused{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([t, &refused] {
      // Every thread waits where i % 3 is 1; even threads also wait at multiples of 7. Thread 0
      // therefore waits at 0, 1, 4, 7, 10, 13, 14 and so on, and posts the others.
      for (int i = 0; i < kCallsPerThread; ++i) {
        // Posts and sends interleaved; sends in runs of different lengths.
        const bool wait = (i % 3 == 1) || (t % 2 == 0 && i % 7 == 0);
        // Both numbers travel inside the pointer value, so no memory has to outlive a posted call.
        // Thread 3 with call 5 gives 3 * 1048576 + 5 = 3145733.
        void* argument = reinterpret_cast<void*>((static_cast<uintptr_t>(t) << 20) | static_cast<uintptr_t>(i));
        if (!InstallerWindow::RunOnUiThread(&NoteCall, argument, wait)) ++refused;
      }
    });
  }
  // After the joins each call has been handed over, so the stop below is queued behind all of
  // them.
  for (std::thread& w : workers) w.join();
  ui.Stop();  // the posted calls queued before the stop still run
  // Safe to clear only now, as NoteCall uses it until the UI thread has ended.
  g_log = nullptr;

  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(log.wrongThread, 0);
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    ASSERT_EQ(log.seen[t].size(), static_cast<size_t>(kCallsPerThread));
    for (int i = 0; i < kCallsPerThread; ++i) {
      // Reports the first call out of place and leaves the loop, since one shift would make the
      // rest differ too.
      if (log.seen[t][i] != i) {
        ADD_FAILURE() << "call " << i << " ran as " << log.seen[t][i];
        break;
      }
    }
  }
}

// Four threads with 500 rounds give 2000 progress and 2000 status calls. The close call runs at
// rounds 0, 100, 200, 300 and 400, so 5 * 4 = 20.
TEST_F(RunOnUiThreadThreads, NotifierCallsFromManyThreadsAllArrive) {
  UiThread ui;
  ASSERT_TRUE(ui.Created());
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([] {
      for (int i = 0; i < 500; ++i) {
        UiNotifier::SetProgress(0.5f, 0, "caption");
        UiNotifier::SetStatusText("file", i % 2 ? "{Installing%s}" : "", 0);
        if (i % 100 == 0) UiNotifier::CloseProgressWindow();
      }
    });
  }
  for (std::thread& w : workers) w.join();
  ui.Stop();
  EXPECT_EQ(progress_.Count(ProgressCall::kProgress), 2000u);
  EXPECT_EQ(progress_.Count(ProgressCall::kStatusText), 2000u);
  EXPECT_EQ(progress_.Count(ProgressCall::kClose), 20u);
}

class RunOnUiThreadRefused : public TestSupport::InstallerUi::UiTest {};

int g_ran = 0;
void CountRun(void*) { ++g_ran; }

TEST_F(RunOnUiThreadRefused, WithoutAMainWindowNothingRunsAndEveryRecordIsFreed) {
  // Leaves no main window, so each call below has to be turned down at once, the waiting one
  // included.
  InstallerApp::Instance().Reset();
  g_ran = 0;
  EXPECT_FALSE(InstallerWindow::RunOnUiThread(&CountRun, nullptr, false));
  EXPECT_FALSE(InstallerWindow::RunOnUiThread(&CountRun, nullptr, true));
  EXPECT_FALSE(InstallerWindow::RunOnUiThread(nullptr, nullptr, false));
  EXPECT_EQ(g_ran, 0);

  // The notifier's records go back with their texts (the leak check sees
  // any that stay), and WaitForOk does not wait.
  UiNotifier::SetProgress(0.5f, 0.25f, "caption");
  UiNotifier::SetStatusText("text", "{Installing%s}", 1);
  UiNotifier::ShowProgressWindow("Magic progress notes!");
  UiNotifier::CloseProgressWindow();
  UiNotifier::DisableCancel();
  UiNotifier::WaitForOk();
  GetUiServices().ShowTrayNotice("Velmora II", "Installed");
  EXPECT_TRUE(progress_.Calls().empty());
  EXPECT_FALSE(GetUiServices().RunOnUiThread(&CountRun, nullptr, false));
}

TEST_F(RunOnUiThreadRefused, AWindowWhoseThreadIsGoneRefusesPostsAndSends) {
  W::HWND gone;
  {
    UiThread ui;
    ASSERT_TRUE(ui.Created());
    gone = ui.MainWindow();
  }
  ASSERT_FALSE(W::IsWindow(gone));
  // Puts the dead handle back, so the refusal has to come from the failed post or send and not
  // from a missing window.
  InstallerApp::Instance().SetMainWindow(gone);
  g_ran = 0;
  EXPECT_FALSE(InstallerWindow::RunOnUiThread(&CountRun, nullptr, false));
  EXPECT_FALSE(InstallerWindow::RunOnUiThread(&CountRun, nullptr, true));
  UiNotifier::SetProgress(0.5f, 0.25f, "caption");
  UiNotifier::SetStatusText("text", "", 0);
  UiNotifier::ShowProgressWindow("page");
  UiNotifier::WaitForOk();
  // The engine's own wait for OK is let go too, not left waiting for ever.
  Corvane::Event pressed;
  ASSERT_TRUE(Corvane::Event::Create(pressed));
  GetUiServices().WaitForOkWithEvent(pressed);
  // A timeout of 0 only polls: the event must already be set when WaitForOkWithEvent returns.
  EXPECT_EQ(Corvane::Event::WaitTimeout(0, pressed), &pressed);
  Corvane::Event::Close(pressed);
  EXPECT_EQ(g_ran, 0);
  EXPECT_TRUE(progress_.Calls().empty());
  // Keeps the dead handle out of later tests.
  InstallerApp::Instance().Reset();
}

}  // namespace
