/*
 * Runs the installer's main window and message loop on a second thread and lets the test's thread
 * steer it. The constructor returns once the window has been tried and the before function has
 * run; Run and Stop then hand work to that thread, while the atomics report how far its loop has
 * come.
 */
#include "TestSupport/InstallerUi/UiThread.h"

#include <chrono>

#include "Platform/Window/Queue.h"
#include "Platform/Window/Resources.h"
#include "Platform/Window/Window.h"
#include "UI/Main/InstallerApp.h"
#include "UI/Main/InstallerWindow.h"

namespace W = Platform::Window;

namespace TestSupport::InstallerUi {

namespace {

constexpr uint32_t kIdleWaitMs = 60000;

void RunWork(void* argument) { (*static_cast<const std::function<void()>*>(argument))(); }

}  // namespace

UiThread::UiThread(std::function<void()> before, int passes) {
  InstallerApp::Instance().Reset();
  InstallerApp::Instance().SetInstance(W::GetProgramInstance());
  thread_ = std::thread([this, passes, before = std::move(before)] {
    threadId_ = W::GetCurrentThreadId();
    created_ = InstallerWindow::Create(InstallerApp::Instance());
    if (created_ && before) before();
    // Publishes threadId_ and created_, which are plain fields: the constructor spins on this
    // flag, so both are written before anyone can read them.
    ready_.store(true);
    // If the window could not be made no pass runs, and loopEnded_ still becomes true, so
    // WaitPassesEnded does not sit out its time limit.
    for (int pass = 0; created_ && pass < passes && !stopping_.load(); ++pass) {
      InstallerWindow::RunMessageLoop();
      passesEnded_.fetch_add(1);
    }
    loopEnded_.store(true);
  });
  while (!ready_.load()) std::this_thread::yield();
}

UiThread::~UiThread() { Stop(); }

W::HWND UiThread::MainWindow() const { return InstallerApp::Instance().GetMainWindow(); }

void UiThread::Run(const std::function<void()>& work) {
  W::SendMessage(MainWindow(), kUiCallMessage, 0,
                 W::PtrToLParam(new UiCall{&RunWork, const_cast<std::function<void()>*>(&work)}));
}

bool UiThread::WaitIdle() { return W::WaitForThreadIdle(threadId_, kIdleWaitMs); }

bool UiThread::WaitPassesEnded(int passes) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIdleWaitMs);
  // Also stops when the loop has ended for good: waiting for 3 passes of a 2-pass thread returns
  // false without using up the bound.
  while (passesEnded_.load() < passes && !loopEnded_.load()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return passesEnded_.load() >= passes;
}

void UiThread::Stop() {
  if (!thread_.joinable()) return;
  stopping_.store(true);
  if (!loopEnded_.load()) {
    // PostQuitMessage acts on the thread that calls it, so it has to run on the UI thread.
    // stopping_ is set beforehand to keep a further pass from starting.
    InstallerWindow::RunOnUiThread([](void*) { W::PostQuitMessage(0); }, nullptr, false);
  }
  thread_.join();
  InstallerApp::Instance().Reset();
}

}  // namespace TestSupport::InstallerUi
