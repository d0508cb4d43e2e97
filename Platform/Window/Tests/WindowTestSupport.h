#pragma once
// Helpers for the window layer's tests: a recording procedure, pumping, a
// clean state per test.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "Platform/Window/Constants.h"
#include "Platform/Window/Input.h"
#include "Platform/Window/Queue.h"
#include "Platform/Window/Window.h"

namespace Platform::Window::Testing {

struct Recorded {
  HWND window;
  uint32_t message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
};

// Messages seen by RecordingProcedure (all threads).
class MessageLog {
 public:
  static MessageLog& Instance();
  void Add(const Recorded& r);
  std::vector<Recorded> Take();
  std::vector<Recorded> Snapshot();
  // From now on only these messages are kept (empty: every message).
  void Watch(std::vector<uint32_t> messages);
  void Clear();

 private:
  std::mutex lock_;
  std::vector<Recorded> entries_;
  std::vector<uint32_t> watched_;
};

// Records, then answers as the default procedure.
LRESULT RecordingProcedure(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam);
// Registers a class once per process (later calls return the same atom).
void EnsureClass(const char16_t* name, WNDPROC procedure, uint32_t style = 0, int32_t windowExtra = 0);
inline constexpr char16_t kRecordingClass[] = u"TestRecording";

HWND MakeTopLevel(uint32_t style = WS_OVERLAPPEDWINDOW | WS_VISIBLE, RECT at = RECT{100, 100, 400, 300},
                  const char16_t* className = kRecordingClass);
HWND MakeChild(HWND parent, int32_t id, RECT at, uint32_t style = WS_CHILD | WS_VISIBLE,
               const char16_t* className = kRecordingClass);

// Dispatches every waiting message; answers how many.
int Pump();
// The screen point of a client point of the window.
POINT ScreenPoint(HWND window, POINT client);
std::vector<uint32_t> MessagesOf(const std::vector<Recorded>& log, HWND window);

// Destroys the thread's windows and puts the layer's settings back.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

void CleanUpThread();

}  // namespace Platform::Window::Testing
