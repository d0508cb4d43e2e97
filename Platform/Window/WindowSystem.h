#pragma once
// The window layer's state: one lock over every window, class, menu and
// queue, and one condition variable per thread queue that waits on it.
// Procedures, hooks and observers are never called while the lock is held.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Platform/Window/Constants.h"
#include "Platform/Window/Menu.h"
#include "Platform/Window/Observer.h"
#include "Platform/Window/Queue.h"
#include "Platform/Window/Types.h"

namespace Platform::Window::Internal {

using Lock = std::unique_lock<std::mutex>;

struct ClassRecord {
  uint16_t atom = 0;
  std::u16string name;
  uint32_t style = 0;
  WNDPROC procedure = nullptr;
  int32_t classExtra = 0;
  int32_t windowExtra = 0;
  HINSTANCE instance;
  HICON icon;
  HICON smallIcon;
  HCURSOR cursor;
  HBRUSH background;
  std::u16string menuName;
  std::vector<uint8_t> extra;
  int32_t windowCount = 0;
};

struct ScrollBarState {
  int32_t min = 0;
  int32_t max = 100;
  uint32_t page = 0;
  int32_t pos = 0;
  int32_t trackPos = 0;
};

// State of a standard control or a dialog kept with its window and freed
// with it (after WM_NCDESTROY).
struct Attachment {
  virtual ~Attachment() = default;
};

struct ThreadQueue;

enum class WindowState : uint8_t { Creating, Alive, Destroying };

struct WindowRecord {
  HWND handle;
  ClassRecord* windowClass = nullptr;
  std::shared_ptr<ThreadQueue> queue;
  uint32_t style = 0;
  uint32_t exStyle = 0;
  std::u16string text;
  HWND parent;
  HWND owner;
  std::vector<HWND> children;  // z-order, top first
  intptr_t id = 0;
  WNDPROC procedure = nullptr;
  intptr_t userData = 0;
  HINSTANCE instance;
  std::vector<uint8_t> extra;
  RECT window;               // parent client coordinates (screen for a top-level window)
  RECT client;               // window coordinates
  RECT normal;               // restored placement while minimised or maximised (parent coordinates)
  std::vector<RECT> update;  // client coordinates
  bool erasePending = false;
  bool frameUpdate = false;  // WM_NCPAINT due before the next WM_PAINT
  bool inPaintList = false;
  HICON bigIcon;
  HICON smallIcon;
  HFONT font;
  HRGN region;
  ScrollBarState scroll[2];  // SB_HORZ, SB_VERT
  HMENU systemMenu;
  std::unique_ptr<Attachment> dialog;
  std::unique_ptr<Attachment> control;
  intptr_t pressedCaptionButton = 0;
  int32_t pressedScrollPart[2] = {0, 0};
  bool activeFrame = false;
  WindowState state = WindowState::Creating;
  bool destroySent = false;
};

struct SendRecord {
  HWND window;
  uint32_t message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  const std::function<LRESULT()>* call = nullptr;  // a layer call to run on the owner thread instead
  LRESULT result = 0;
  bool done = false;
  ThreadQueue* sender = nullptr;
  uint64_t order = 0;  // place in the sender's sequence of posts and sends
};

// A posted message and where it stands in its sender's sequence: a thread's
// send is not served before the messages it posted earlier are taken.
struct PostedMessage {
  MSG message;
  uint32_t senderThread = 0;
  uint64_t order = 0;
};

enum class InputClass : uint8_t { Key, Character, Mouse, Activate, Deactivate };

struct InputRecord {
  InputClass kind = InputClass::Key;
  uint32_t message = 0;  // WM_KEYDOWN.. / WM_CHAR / WM_MOUSEMOVE, WM_xBUTTONxxx, WM_MOUSEWHEEL
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  HWND target;  // mouse: the window under the point or the capture window
  bool captured = false;
  POINT point;
  uint32_t time = 0;
};

struct TimerRecord {
  HWND window;
  uintptr_t id = 0;
  uint32_t elapse = 0;
  int64_t due = 0;
  TIMERPROC routine = nullptr;
  bool system = false;  // the layer's own (scroll repeat, caption buttons): WM_SYSTIMER-less, run by a hook
  std::function<void()> systemAction;
};

struct ClickRecord {
  HWND window;
  uint32_t message = 0;
  uint32_t time = 0;
  POINT point;
  LRESULT hit = 0;
};

struct ThreadQueue {
  uint32_t threadId = 0;
  bool alive = true;
  std::condition_variable wake;
  std::deque<SendRecord*> sends;
  std::deque<PostedMessage> posted;
  std::deque<InputRecord> input;
  std::deque<MSG> cooked;  // input turned into messages, not yet taken
  bool quit = false;
  int32_t quitCode = 0;
  std::vector<TimerRecord> timers;
  uintptr_t nextTimerId = 0x7FF0;
  std::vector<HWND> paint;  // windows that may need WM_PAINT / WM_NCPAINT
  HWND focus;
  HWND active;
  uint8_t keys[256] = {};  // 0x80 down, 0x01 toggled
  uint32_t lastTime = 0;
  POINT lastPoint;
  int32_t sendDepth = 0;
  bool waiting = false;
  ClickRecord lastClick;
  uint32_t modalDepth = 0;
};

struct MenuItem {
  uint32_t id = 0;
  uint32_t flags = 0;  // MF_GRAYED, MF_DISABLED, MF_CHECKED, MF_SEPARATOR, MF_POPUP
  std::u16string text;
  HMENU submenu;
};

struct MenuRecord {
  HMENU handle;
  std::vector<MenuItem> items;
  int32_t defaultItem = -1;  // position
  bool system = false;
};

struct TrackState {
  HWND window;
  uint32_t flags = 0;  // TME_HOVER | TME_LEAVE | TME_NONCLIENT
  uint32_t hoverTime = 0;
  bool hoverArmed = false;
  POINT hoverOrigin;
  int64_t hoverDue = 0;
};

struct System {
  std::mutex lock;
  std::condition_variable idle;  // a queue began to wait
  uint32_t nextWindow = 0x00010002;
  uint32_t nextMenu = 0x00010000;
  uint16_t nextAtom = 0xC000;
  uint64_t nextOrder = 1;
  std::unordered_map<uint32_t, std::unique_ptr<WindowRecord>> windows;
  std::vector<HWND> topLevel;  // z-order, top first
  std::vector<std::unique_ptr<ClassRecord>> classes;
  std::unordered_map<uint32_t, std::shared_ptr<ThreadQueue>> queues;
  std::unordered_map<uint32_t, std::unique_ptr<MenuRecord>> menus;

  POINT cursor;
  uint8_t asyncKeys[256] = {};  // 0x80 down, 0x01 pressed since the last query
  HWND capture;
  HWND foreground;
  TrackState tracking;
  HWND lastMouseWindow;  // where the previous mouse event went (leave detection)
  HCURSOR cursorShape;

  Clock* clock = nullptr;
  int32_t metrics[kSystemMetricCount] = {};
  COLORREF colours[kSystemColorCount] = {};
  RECT screen;
  RECT workArea;

  std::vector<WindowObserver*> observers;
};

System& Sys();
Lock Acquire();

// ---- Lookups (lock held) ----------------------------------------------------------

WindowRecord* Find(HWND window);        // none for gone or not-yet-existing handles
WindowRecord* FindAny(HWND window);     // also while it is being created or destroyed
WindowRecord* FindOrFail(HWND window);  // sets ERROR_INVALID_WINDOW_HANDLE when absent
ThreadQueue* CurrentQueue();            // made on first use
std::shared_ptr<ThreadQueue> CurrentQueueShared();
ThreadQueue* QueueOf(uint32_t threadId);  // none when the thread has no queue
bool IsOwnerThread(const WindowRecord& w);
ClassRecord* FindClass(const char16_t* name);
ClassRecord* FindClassIn(System& s, const char16_t* name);
bool IsTopLevel(const WindowRecord& w);
HWND TopLevelOf(HWND window);
bool IsVisibleChain(const WindowRecord& w);
bool IsAncestor(HWND ancestor, HWND window);
// Origin of the window's client area in screen coordinates.
POINT ClientOrigin(const WindowRecord& w);
// Window rectangle in screen coordinates.
RECT ScreenRect(const WindowRecord& w);
void MarkPaint(WindowRecord& w);  // queue the window for paint processing and wake its thread
// Appends a posted message from the calling thread and wakes the queue.
void PostLocked(ThreadQueue& q, const MSG& message);
void WakeQueue(ThreadQueue& q);
void WakeAllQueues();
int64_t NowMs();
uint32_t NowTime();
void SetLastError(uint32_t code);

// ---- Calls without the lock ------------------------------------------------------

LRESULT CallProcedure(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam);
// Runs `call` on the window's owner thread (at once when that is this thread).
LRESULT RunOnOwner(HWND window, const std::function<LRESULT()>& call);

// Removes a window (and its descendants) whose thread ended, without messages.
// Their control and dialog state is handed to `keep` for destruction after
// the lock is left.
void DropWindowTree(HWND window, std::vector<std::unique_ptr<Attachment>>& keep);

// ---- Pieces shared between sources ------------------------------------------------

// Non-client layout.
RECT ClientRectFor(uint32_t style, uint32_t exStyle, const RECT& window);  // both in the same coordinates
int32_t FrameThicknessX(const WindowRecord& w);
int32_t FrameThicknessY(const WindowRecord& w);
RECT CaptionRect(const WindowRecord& w);  // window coordinates; empty without a caption
// Caption buttons in window coordinates (empty when absent).
RECT CloseButtonRect(const WindowRecord& w);
RECT MaximizeButtonRect(const WindowRecord& w);
RECT MinimizeButtonRect(const WindowRecord& w);
RECT SystemMenuButtonRect(const WindowRecord& w);
RECT ScrollBarRect(const WindowRecord& w, int32_t bar);  // window coordinates
struct ScrollParts {
  RECT bar, arrowBefore, arrowAfter, pageBefore, pageAfter, thumb;
  int32_t track = 0;  // length between the arrows
  int32_t thumbLength = 0;
};
ScrollParts ScrollBarParts(const WindowRecord& w, int32_t bar);
LRESULT DefaultHitTest(const WindowRecord& w, POINT screenPoint);

// Window search by point (lock held): deepest visible window, skipping
// `skip` and its descendants; disabled children give their parent.
HWND WindowFromPointLocked(POINT screenPoint, HWND skip);

void FillMinMaxInfo(const WindowRecord& w, MINMAXINFO* info);
void NotifyObservers(const std::function<void(WindowObserver&)>& event);

// Dialog and control hooks used by the default procedure and the queue.
bool IsDialogWindow(const WindowRecord& w);

// Focus and activation helpers (no lock held).
void ActivateForInput(HWND topLevel, bool byMouse);
void DeactivateForeground();

// Layer timers of the calling thread that run an action instead of posting.
uintptr_t StartSystemTimer(HWND window, uintptr_t id, uint32_t elapse, std::function<void()> action);
void StopSystemTimer(HWND window, uintptr_t id);

// Hover due times of the tracked window, run on its thread by the queue.
void CheckHover(ThreadQueue& q, Lock& lock);
int64_t HoverDue(const ThreadQueue& q);

// Procedures of the layer's own classes and their registration (at the
// state's making, lock not needed).
LRESULT MenuWindowProcedure(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam);
void RegisterSystemClasses(System& s);
ClassRecord* AddClassLocked(System& s, const char16_t* name, uint32_t style, WNDPROC procedure, int32_t windowExtra,
                            HBRUSH background, HCURSOR cursor);

// Drops the menus and the system menu of a window.
void DestroySystemMenu(WindowRecord& w);

}  // namespace Platform::Window::Internal
