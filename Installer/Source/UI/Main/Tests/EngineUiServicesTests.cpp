#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Corvane/Sys/Event.h"
#include "Platform/Window/Constants.h"
#include "Platform/Window/Queue.h"
#include "Platform/Window/Window.h"
#include "TestSupport/InstallerUi/UiTest.h"
#include "UI/Main/InstallerWindow.h"

namespace W = Platform::Window;
using TestSupport::InstallerUi::ProgressCall;
using TestSupport::InstallerUi::UiThread;

namespace {

class EngineSeam : public TestSupport::InstallerUi::UiTest {};

TEST_F(EngineSeam, MainWindowCallsReachTheApplication) {
  UiServices& ui = GetUiServices();
  EXPECT_EQ(ui.GetMainWindow(), 0u);
  UiThread thread;
  ASSERT_TRUE(thread.Created());
  EXPECT_EQ(ui.GetMainWindow(), thread.MainWindow().Value());
  EXPECT_EQ(ui.GetProgramInstance(), InstallerApp::Instance().GetInstance().Value());
  EXPECT_NE(ui.GetProgramInstance(), 0u);
  // No progress window is set here, so the parent falls back to the main window.
  EXPECT_EQ(ui.GetDialogParent(), thread.MainWindow().Value());

  // A plain int is enough: the call waits, so the UI thread is done with it before the check.
  int ran = 0;
  EXPECT_TRUE(ui.RunOnUiThread([](void* p) { ++*static_cast<int*>(p); }, &ran, true));
  EXPECT_EQ(ran, 1);

  // The close is only posted, hence the wait for the message loop's pass to end.
  ui.CloseMainWindow();
  ASSERT_TRUE(thread.WaitPassesEnded(1));
}

TEST_F(EngineSeam, ProgressWindowCallsFromAWorkerRunOnTheUiThread) {
  UiThread thread;
  ASSERT_TRUE(thread.Created());
  UiServices& ui = GetUiServices();
  ui.ShowProgressPage("notes.html");
  ui.ActivateProgressWindow(true);
  // Called without an argument to cover the default, which the check of calls[2] expects to be
  // false.
  ui.ActivateProgressWindow();
  ui.EnableCancel(true);
  Corvane::Event pressed;
  ASSERT_TRUE(Corvane::Event::Create(pressed));
  // Makes the recorder press OK by itself; without it the endless wait below would never return.
  progress_.SetAutoOk(true);
  ui.WaitForOkWithEvent(pressed);
  EXPECT_EQ(Corvane::Event::WaitTimeout(Corvane::kInfinite, pressed), &pressed);
  ui.CloseProgressPage();
  // These two take the route through UiNotifier, and must still arrive on the UI thread.
  ui.ShowProgressWindow("Magic progress notes!");
  ui.CloseProgressWindow();

  const auto calls = progress_.Calls();
  // Six direct calls and two through the notifier.
  ASSERT_EQ(calls.size(), 8u);
  const ProgressCall::Kind kinds[] = {ProgressCall::kShow,         ProgressCall::kActivate,  ProgressCall::kActivate,
                                      ProgressCall::kEnableCancel, ProgressCall::kWaitForOk, ProgressCall::kClose,
                                      ProgressCall::kShow,         ProgressCall::kClose};
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].kind, kinds[i]);
    EXPECT_EQ(calls[i].thread, thread.ThreadId());
  }
  EXPECT_EQ(calls[0].text, "notes.html");
  EXPECT_TRUE(calls[1].flag);
  EXPECT_FALSE(calls[2].flag);
  EXPECT_TRUE(calls[3].flag);
  EXPECT_EQ(calls[6].text, "Magic progress notes!");

  // The progress window, while it exists, is the parent of prompts.
  std::atomic<uint32_t> window{0};
  // Created on the UI thread, which then owns the window; the handle comes back through the
  // atomic.
  thread.Run([&] {
    window = W::CreateWindow(0, u"Static", u"", W::WS_POPUP, 0, 0, 5, 5, W::HWND{}, 0, W::HINSTANCE{}, nullptr).Value();
  });
  progress_.SetWindow(W::HWND{window.load()});
  EXPECT_EQ(ui.GetDialogParent(), window.load());
  progress_.SetWindow(W::HWND{});
}

TEST_F(EngineSeam, PromptsAndNoticesReachThePromptService) {
  UiThread thread;
  ASSERT_TRUE(thread.Created());
  UiServices& ui = GetUiServices();
  std::atomic<uint32_t> restartThread{0};
  // The hook runs on the UI thread, so the thread id is kept in an atomic for the test to read.
  prompts_.SetHook([&](const std::string& what) {
    if (what == "restart") restartThread = W::GetCurrentThreadId();
  });
  ui.PromptForRestart("Restart now?");
  EXPECT_EQ(prompts_.RestartPrompts(), std::vector<std::string>{"Restart now?"});
  EXPECT_EQ(restartThread.load(), thread.ThreadId());

  ui.ShowTrayNotice("Velmora II", "The installation is complete.");
  // The notice was posted, so the queue has to drain before the recorder is read. The restart
  // prompt above needed no such wait.
  ASSERT_TRUE(thread.WaitIdle());
  const auto notices = prompts_.TrayNotices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].first, "Velmora II");
  EXPECT_EQ(notices[0].second, "The installation is complete.");

  EXPECT_EQ(ui.ShowStatus(InstallerStatus::Error("broken"), "title", "{OK}", "", 1, 12), 1);
  ui.CloseMessageDialog();
  EXPECT_EQ(prompts_.MessageDialogCloses(), 1u);
}

TEST_F(EngineSeam, StopRequestGreysOutCancelThroughTheNotifier) {
  UiThread thread;
  ASSERT_TRUE(thread.Created());
  InstallerEngine::Instance().RequestStop();
  // The stop request reaches the Cancel button by way of the UI thread's queue, so the test waits
  // for it to empty.
  ASSERT_TRUE(thread.WaitIdle());
  ASSERT_EQ(progress_.Count(ProgressCall::kEnableCancel), 1u);
  EXPECT_FALSE(progress_.Calls()[0].flag);
}

TEST_F(EngineSeam, WithoutAUiThreadTheCallsRunOnTheCaller) {
  // Before the main window exists (start-up) the work is done right here.
  UiServices& ui = GetUiServices();
  // With no main window IsUiThread is true, so even the tray notice, otherwise posted, is complete
  // when its call returns.
  ui.ShowProgressPage("page");
  ui.PromptForRestart("text");
  ui.ShowTrayNotice("t", "x");
  ASSERT_EQ(progress_.Calls().size(), 1u);
  EXPECT_EQ(progress_.Calls()[0].thread, W::GetCurrentThreadId());
  EXPECT_EQ(prompts_.RestartPrompts().size(), 1u);
  EXPECT_EQ(prompts_.TrayNotices().size(), 1u);
}

}  // namespace
