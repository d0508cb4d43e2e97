#pragma once
// A UI thread for tests: the real main window (InstallerWindow::Create on
// the process-wide application object, reset first) and the real message
// loop on a thread of its own, while the test body plays the worker threads.
//
//   TestSupport::InstallerUi::UiThread ui;
//   ASSERT_TRUE(ui.Created());
//   UiNotifier::SetProgress(0.5f, 0, "");
//   ui.WaitIdle();
//   ui.Stop();  // posted work before it still runs; the destructor stops too

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "Platform/Window/Types.h"

namespace TestSupport::InstallerUi {

class UiThread {
 public:
  // before: runs on the UI thread after the window was made, before the loop.
  // passes: how many times the loop runs, as the program's passes do (the
  // window stays between them).
  explicit UiThread(std::function<void()> before = {}, int passes = 1);
  ~UiThread();
  UiThread(const UiThread&) = delete;
  UiThread& operator=(const UiThread&) = delete;

  bool Created() const { return created_; }
  Platform::Window::HWND MainWindow() const;
  uint32_t ThreadId() const { return threadId_; }
  // Runs the work on the UI thread and waits for it (a send).
  void Run(const std::function<void()>& work);
  // Until the UI thread's queue is empty and it waits for messages (generous
  // bound); false when that never came.
  bool WaitIdle();
  // Whether the message loop has returned for the last time.
  bool LoopEnded() const { return loopEnded_.load(); }
  // How many passes of the loop have returned.
  int PassesEnded() const { return passesEnded_.load(); }
  // Waits until that many passes have returned (generous bound).
  bool WaitPassesEnded(int passes);
  // Ends the loop behind what is queued, joins the thread and resets the
  // application object. Idempotent.
  void Stop();

 private:
  std::thread thread_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> loopEnded_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<int> passesEnded_{0};
  bool created_ = false;
  uint32_t threadId_ = 0;
};

}  // namespace TestSupport::InstallerUi
