/*
 * Lets window tests create windows, deliver their messages and check what arrived. The recording
 * procedure puts each message into one shared, locked log before default handling; a test pumps
 * the thread's queue and then takes the log. The same cleanup runs before and after each test, so
 * windows, queued messages and log filters do not carry over.
 */
#include "WindowTestSupport.h"

#include <algorithm>

namespace Platform::Window::Testing {

MessageLog& MessageLog::Instance() {
  // Never deleted, so the log stays usable even while static objects are being destroyed.
  static MessageLog* log = new MessageLog;
  return *log;
}

void MessageLog::Add(const Recorded& r) {
  std::lock_guard<std::mutex> hold(lock_);
  // An empty watch list means that everything is recorded.
  if (!watched_.empty() && std::find(watched_.begin(), watched_.end(), r.message) == watched_.end()) return;
  entries_.push_back(r);
}

std::vector<Recorded> MessageLog::Take() {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<Recorded> out;
  out.swap(entries_);
  return out;
}

std::vector<Recorded> MessageLog::Snapshot() {
  std::lock_guard<std::mutex> hold(lock_);
  return entries_;
}

void MessageLog::Watch(std::vector<uint32_t> messages) {
  std::lock_guard<std::mutex> hold(lock_);
  entries_.clear();
  watched_ = std::move(messages);
}

void MessageLog::Clear() {
  std::lock_guard<std::mutex> hold(lock_);
  entries_.clear();
  watched_.clear();
}

LRESULT RecordingProcedure(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
  MessageLog::Instance().Add(Recorded{window, message, wParam, lParam});
  return DefaultWindowProcedure(window, message, wParam, lParam);
}

void EnsureClass(const char16_t* name, WNDPROC procedure, uint32_t style, int32_t windowExtra) {
  WNDCLASSEXW existing;
  // The first registration wins: a later call with the same name changes neither procedure nor
  // style.
  if (GetClassInfo(HINSTANCE{}, name, &existing)) return;
  WNDCLASSEXW c;
  c.style = style;
  c.lpfnWndProc = procedure;
  c.cbWndExtra = windowExtra;
  c.lpszClassName = name;
  // Win32 takes a system colour index plus one as a brush, keeping 0 for no brush.
  c.hbrBackground = HBRUSH{static_cast<uint32_t>(COLOR_WINDOW + 1)};
  RegisterClass(c);
}

HWND MakeTopLevel(uint32_t style, RECT at, const char16_t* className) {
  EnsureClass(kRecordingClass, RecordingProcedure, CS_DBLCLKS, 16);
  return CreateWindow(0, className, u"Test", style, at.left, at.top, at.Width(), at.Height(), HWND{}, 0, HINSTANCE{},
                      nullptr);
}

HWND MakeChild(HWND parent, int32_t id, RECT at, uint32_t style, const char16_t* className) {
  EnsureClass(kRecordingClass, RecordingProcedure, CS_DBLCLKS, 16);
  return CreateWindow(0, className, u"Child", style, at.left, at.top, at.Width(), at.Height(), parent,
                      static_cast<uintptr_t>(id), HINSTANCE{}, nullptr);
}

int Pump() {
  int n = 0;
  MSG m;
  while (PeekMessage(&m, HWND{}, 0, 0, PM_REMOVE)) {
    if (m.message == WM_QUIT) {
      // The peek has already removed WM_QUIT, so it is posted again for an outer loop to see.
      PostQuitMessage(static_cast<int32_t>(m.wParam));
      break;
    }
    TranslateMessage(m);
    DispatchMessage(m);
    ++n;
  }
  return n;
}

POINT ScreenPoint(HWND window, POINT client) {
  ClientToScreen(window, &client);
  return client;
}

std::vector<uint32_t> MessagesOf(const std::vector<Recorded>& log, HWND window) {
  std::vector<uint32_t> out;
  for (const Recorded& r : log)
    if (r.window == window) out.push_back(r.message);
  return out;
}

void CleanUpThread() {
  // A test's clock is gone by now.
  SetClock(nullptr);
  std::vector<HWND> mine;
  // Handles are collected first, since destroying windows would change the list being walked.
  EnumerateThreadWindows(GetCurrentThreadId(), [&](HWND h) {
    mine.push_back(h);
    return true;
  });
  for (HWND h : mine) DestroyWindow(h);
  MSG m;
  // Leftover messages are dropped without being dispatched.
  while (PeekMessage(&m, HWND{}, 0, 0, PM_REMOVE)) {
  }
  ReleaseCapture();
  SetFocus(HWND{});
  ResetInputState();
  ResetSystemSettings();
  SetClock(nullptr);
  // Comes after the windows are destroyed, because their last messages are recorded too.
  MessageLog::Instance().Clear();
}

void WindowTest::SetUp() { CleanUpThread(); }
void WindowTest::TearDown() { CleanUpThread(); }

}  // namespace Platform::Window::Testing
