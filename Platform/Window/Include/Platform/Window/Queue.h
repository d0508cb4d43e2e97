#pragma once
// Message queues, one per thread: sent messages, posted messages, input,
// the quit request, paint and timer messages; the layer's clock.
//
// A thread's queue is made the first time the thread needs one. Retrieval
// order: messages sent by other threads (served first, and also while the
// thread itself waits in a SendMessage), posted messages, input, WM_QUIT,
// then WM_PAINT and WM_TIMER only when nothing else waits. When a thread
// ends, its windows are gone and sends to them answer 0.

#include <cstdint>

#include "Platform/Window/Types.h"

namespace Platform::Window {

// Runs the window's procedure: at once on the owner thread, otherwise queued
// to the owner thread, waiting meanwhile and serving messages sent to the
// calling thread. 0 when the window is gone, is destroyed before it is
// served, or its thread ends. HWND_BROADCAST sends to every top-level window
// and answers 0.
LRESULT SendMessage(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam);
// Queues a message. None posts to the calling thread itself; HWND_BROADCAST
// to every top-level window. False for a window that is gone.
bool PostMessage(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam);
bool PostThreadMessage(uint32_t threadId, uint32_t message, WPARAM wParam, LPARAM lParam);
// WM_QUIT comes once the posted messages and the input are taken.
void PostQuitMessage(int32_t exitCode);

// Waits for a message of the window (none: any window of the thread and
// thread messages) within [first, last] (both 0: any). 1 for a message, 0
// for WM_QUIT, -1 for a filter window that is gone.
int32_t GetMessage(MSG* out, HWND window, uint32_t first, uint32_t last);
// Like GetMessage without waiting; PM_REMOVE takes the message.
bool PeekMessage(MSG* out, HWND window, uint32_t first, uint32_t last, uint32_t flags);
// Waits until something is there to take (serving sends meanwhile).
bool WaitMessage();
// Posts WM_CHAR / WM_SYSCHAR for a key message that makes a character.
bool TranslateMessage(const MSG& message);
// Runs the window's procedure (a timer's routine for WM_TIMER with one).
LRESULT DispatchMessage(const MSG& message);
// Time and cursor position of the message the thread took last.
uint32_t GetMessageTime();
POINT GetMessagePos();
// True while the thread runs a message another thread sent it.
bool InSendMessage();

// Waits (serving sends) until the thread's queue is empty and the thread
// itself waits for messages, or the time-out passes: what a test's "user"
// thread does between two injected actions. False on time-out or for a
// thread that has no queue.
bool WaitForThreadIdle(uint32_t threadId, uint32_t timeoutMilliseconds);

// ---- Timers ---------------------------------------------------------------------------

// A timer of a window of the calling thread (id as given; the same pair
// replaces its timer) or, with none, of the thread (a new id is answered).
// Elapses below 10 ms count as 10. WM_TIMER comes when the layer's clock has
// reached the due time and nothing else waits; the next due time is then the
// delivery time plus the elapse. 0 when the window is gone or not the
// calling thread's.
uintptr_t SetTimer(HWND window, uintptr_t id, uint32_t elapseMilliseconds, TIMERPROC routine);
// After it no WM_TIMER of that timer arrives.
bool KillTimer(HWND window, uintptr_t id);

// ---- Clock -----------------------------------------------------------------------------

// The clock of timers, message times, double-clicks and hovering.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t Milliseconds() = 0;  // monotonic
  // Time that moves only by the test's hand: waiting threads then wait
  // without a time limit and are woken when it moves.
  virtual bool IsManual() const { return false; }
};

class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t start = 1000) : now_(start) {}
  int64_t Milliseconds() override;
  bool IsManual() const override { return true; }
  // Moves the time and wakes every waiting thread to look at its timers.
  void Advance(int64_t milliseconds);
  void Set(int64_t milliseconds);

 private:
  int64_t now_;
};

// Null restores the steady clock. The clock must outlive its use.
void SetClock(Clock* clock);
Clock& GetClock();
// The clock's milliseconds in 32 bits, as message times carry them.
uint32_t GetTickCount();

}  // namespace Platform::Window
