/*
 * Mirrors windows of the layer on an X server from a single thread and feeds X input back.
 * Observer calls and surface paints arrive on window threads, where Push queues a notice and
 * writes a byte to a pipe. That byte wakes Run, which applies the notices to the X windows, then
 * turns the waiting X events into injected input. The tables shown_ and byX_ belong to that
 * thread, while mutex_ guards what others touch too: the notices, the sync counters and xOf_. The
 * free functions at the end keep at most one Presenter behind a lock of their own.
 */
#include "Platform/Presenter/Presenter.h"

// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
// clang-format on

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Platform/Graphics/Drawing.h"
#include "Platform/Graphics/Icons.h"
#include "Platform/Window/Constants.h"
#include "Platform/Window/Input.h"
#include "Platform/Window/Observer.h"
#include "Platform/Window/Queue.h"
#include "Platform/Window/Surfaces.h"
#include "Platform/Window/Window.h"
#include "XDisplay.h"

namespace Platform::Presenter {

using Window::HWND;

namespace {

// Virtual keys of the X key symbols a dialog needs; letters and digits map
// to themselves, so the layer's own translation makes their characters.
uint32_t VirtualKeyOf(KeySym sym) {
  // Small and capital letters give the same virtual key, the capital's code: both q and Q become
  // 'Q'. Function keys are counted from F1, so F5 is VK_F1 + 4. A result of 0 sends Key on to
  // CharacterOf.
  if (sym >= XK_a && sym <= XK_z) return static_cast<uint32_t>('A' + (sym - XK_a));
  if (sym >= XK_A && sym <= XK_Z) return static_cast<uint32_t>(sym);
  if (sym >= XK_0 && sym <= XK_9) return static_cast<uint32_t>(sym);
  if (sym >= XK_F1 && sym <= XK_F12) return Window::VK_F1 + static_cast<uint32_t>(sym - XK_F1);
  switch (sym) {
    case XK_Return:
    case XK_KP_Enter:
      return Window::VK_RETURN;
    case XK_Tab:
    case XK_ISO_Left_Tab:
      return Window::VK_TAB;
    case XK_Escape:
      return Window::VK_ESCAPE;
    case XK_BackSpace:
      return Window::VK_BACK;
    case XK_Delete:
      return Window::VK_DELETE;
    case XK_Insert:
      return Window::VK_INSERT;
    case XK_space:
      return Window::VK_SPACE;
    case XK_Left:
      return Window::VK_LEFT;
    case XK_Right:
      return Window::VK_RIGHT;
    case XK_Up:
      return Window::VK_UP;
    case XK_Down:
      return Window::VK_DOWN;
    case XK_Home:
      return Window::VK_HOME;
    case XK_End:
      return Window::VK_END;
    case XK_Prior:
      return Window::VK_PRIOR;
    case XK_Next:
      return Window::VK_NEXT;
    case XK_Shift_L:
    case XK_Shift_R:
      return Window::VK_SHIFT;
    case XK_Control_L:
    case XK_Control_R:
      return Window::VK_CONTROL;
    case XK_Alt_L:
    case XK_Alt_R:
    case XK_Meta_L:
      return Window::VK_MENU;
    case XK_Caps_Lock:
      return Window::VK_CAPITAL;
    default:
      return 0;
  }
}

// The character of a key symbol that has no virtual key of ours: Latin-1
// symbols are their code points, and 0x01000000 + c stands for Unicode c.
char16_t CharacterOf(KeySym sym) {
  // The euro sign as 0x010020AC gives U+20AC. The range ends at 0x0100FFFF because the result must
  // fit one UTF-16 unit. 0 means no character.
  if (sym >= 0x20 && sym <= 0xFF) return static_cast<char16_t>(sym);
  if (sym >= 0x01000100 && sym <= 0x0100FFFF) return static_cast<char16_t>(sym - 0x01000000);
  return 0;
}

enum class Change { Created, Destroyed, Shown, Hidden, Moved, ZOrder, Region, Text, Icon, Activated, Painted, Sync };

// One message to the presenter thread. The area is used by paints and the ticket in sync by Sync.
// Window state is read when the notice is handled, so it may be newer than the notice.
struct Notice {
  Change change;
  HWND window;
  Graphics::RECT area{};
  bool flag = false;
  uint64_t sync = 0;
};

// What the X server was last told about a window. x is 0 until the X window exists, and rect is in
// screen coordinates.
struct Shown {
  XId x = 0;
  bool mapped = false;
  Graphics::RECT rect{};
};

std::string Utf8(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // Joins a surrogate pair and skips its second half: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
    // U+1F600, written as F0 9F 98 80. A half without its partner becomes U+FFFD, since UTF-8 has
    // no form for it.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The display gave one of our windows the focus: the layer makes it the
// foreground window on its own thread, without this thread waiting.
void RequestForeground(HWND h) {
  Window::InputEvent e;
  e.kind = Window::InputKind::Activate;
  e.window = h;
  Window::InjectInput(e);
}

bool IsTopLevel(HWND h) {
  return Window::IsWindow(h) && !Window::GetParent(h) && (Window::GetWindowStyle(h) & Window::WS_CHILD) == 0;
}

class Presenter final : public Window::WindowObserver {
 public:
  bool Start(const std::string& display) {
    if (!x_.Open(display)) return false;
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
      x_.Close();
      return false;
    }
    stop_ = false;
    // Subscribed before the visible windows are listed, so one shown in between is not missed. A
    // window reported twice does no harm, because Show creates its X window only once. The notices
    // wait in the queue until the thread starts.
    Window::AddWindowObserver(this);
    listener_ = Window::AddSurfaceListener([this](HWND top, const Graphics::RECT& area) {
      Push({Change::Painted, top, area});
    });
    // Windows visible before the start are shown at once.
    Window::EnumerateTopLevelWindows([this](HWND h) {
      if (Window::IsWindowVisible(h)) Push({Change::Shown, h});
      return true;
    });
    thread_ = std::thread([this] { Run(); });
    return true;
  }

  void Stop() {
    // The order matters: first the sources of notices are unhooked, then the thread is woken and
    // joined, and only then does this thread touch shown_ and x_, which have no lock. The pipe is
    // closed last, as Wake still writes to it.
    Window::RemoveWindowObserver(this);
    Window::RemoveSurfaceListener(listener_);
    stop_ = true;
    Wake();
    if (thread_.joinable()) thread_.join();
    for (auto& [h, s] : shown_) {
      if (s.x) x_.DestroyWindow(s.x);
    }
    shown_.clear();
    {
      std::lock_guard lock(mutex_);
      xOf_.clear();
    }
    x_.Close();
    ::close(wake_[0]);
    ::close(wake_[1]);
    syncDone_.notify_all();
  }

  bool Sync(unsigned timeoutMilliseconds) {
    std::unique_lock lock(mutex_);
    // Tickets count up from 1, and an answered ticket answers all lower ones: if callers hold 4
    // and 5 and both are taken in one batch, syncReached_ becomes 5 and both return. The condition
    // is checked before waiting, so an answer that came early is not missed.
    const uint64_t ticket = ++syncAsked_;
    notices_.push_back({Change::Sync, HWND{}, {}, false, ticket});
    lock.unlock();
    Wake();
    lock.lock();
    return syncDone_.wait_for(lock, std::chrono::milliseconds(timeoutMilliseconds), [&] {
      return syncReached_ >= ticket || stop_;
    }) && !stop_;
  }

  unsigned long XWindowOf(HWND h) {
    std::lock_guard lock(mutex_);
    auto it = xOf_.find(h.Value());
    return it == xOf_.end() ? 0 : it->second;
  }

  // ---- Notices from window threads --------------------------------------------

  void WindowCreated(HWND) override {}
  void WindowDestroyed(HWND h) override { Push({Change::Destroyed, h}); }
  void WindowShown(HWND h) override { Push({Change::Shown, h}); }
  void WindowHidden(HWND h) override { Push({Change::Hidden, h}); }
  // The rectangle travels along, but Handle asks for the current one. After a row of quick moves
  // the first notice may bring the final position, and the rest find nothing to do.
  void WindowMoved(HWND h, const Graphics::RECT& window, const Graphics::RECT&) override {
    Push({Change::Moved, h, window});
  }
  void WindowZOrderChanged(HWND h) override { Push({Change::ZOrder, h}); }
  void WindowRegionChanged(HWND h) override { Push({Change::Region, h}); }
  void WindowTextChanged(HWND h) override { Push({Change::Text, h}); }
  void WindowIconChanged(HWND h) override { Push({Change::Icon, h}); }
  void WindowActivated(HWND h, bool active) override { Push({Change::Activated, h, {}, active}); }

 private:
  // The notice is stored before the wake-up byte is written, so a thread woken by that byte finds
  // it.
  void Push(Notice n) {
    {
      std::lock_guard lock(mutex_);
      notices_.push_back(n);
    }
    Wake();
  }

  void Wake() {
    const char c = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &c, 1);  // a full pipe already wakes the thread
  }

  void Run() {
    while (!stop_) {
      // A lost server is not polled any more; notices are still taken.
      pollfd fds[2] = {{x_.Lost() ? -1 : x_.ConnectionFd(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      ::poll(fds, 2, 200);
      // A server that hung up is let go here, before Xlib meets the end of
      // its connection in the middle of a call.
      if (fds[0].fd >= 0 && (fds[0].revents & (POLLHUP | POLLERR))) x_.MarkLost();
      // The pipe is emptied before the notices are taken. A notice pushed after that leaves a new
      // byte behind and ends the next poll at once; the other way round, its byte could be
      // swallowed while it stayed in the queue.
      char drain[64];
      while (::read(wake_[0], drain, sizeof drain) > 0) {
      }
      // The whole queue is taken in one swap and worked on without the lock. Window threads can go
      // on pushing, and Show and the Destroyed case can lock mutex_ themselves.
      std::deque<Notice> notices;
      {
        std::lock_guard lock(mutex_);
        notices.swap(notices_);
      }
      uint64_t reached = 0;
      for (const Notice& n : notices) {
        if (n.change == Change::Sync) {
          reached = std::max(reached, n.sync);
          continue;
        }
        Handle(n);
      }
      XEvent event;
      while (x_.NextEvent(&event)) HandleEvent(event);
      // Runs only after all waiting events were seen, as a leave or a loss of focus may be taken
      // back by a later event of the same batch.
      FinishEventBatch();
      if (reached) {
        // A sync answers once its changes reached the server and the
        // server's answers to them came back and were handled.
        x_.Sync();
        while (x_.NextEvent(&event)) HandleEvent(event);
        FinishEventBatch();
        std::lock_guard lock(mutex_);
        syncReached_ = std::max(syncReached_, reached);
        syncDone_.notify_all();
      } else {
        x_.Flush();
      }
    }
  }

  // ---- Window changes ----------------------------------------------------------

  void Handle(const Notice& n) {
    switch (n.change) {
      case Change::Shown:
        if (IsTopLevel(n.window)) Show(n.window);
        break;
      case Change::Hidden: {
        auto it = shown_.find(n.window.Value());
        if (it != shown_.end() && it->second.mapped) {
          x_.Unmap(it->second.x);
          it->second.mapped = false;
        }
        break;
      }
      // By now the window may no longer exist in the layer, so only the number of its handle is
      // used, to clear all three tables.
      case Change::Destroyed: {
        auto it = shown_.find(n.window.Value());
        if (it == shown_.end()) break;
        if (it->second.x) {
          byX_.erase(it->second.x);
          x_.DestroyWindow(it->second.x);
        }
        shown_.erase(it);
        std::lock_guard lock(mutex_);
        xOf_.erase(n.window.Value());
        break;
      }
      case Change::Moved: {
        auto it = shown_.find(n.window.Value());
        if (it == shown_.end() || !it->second.x) break;
        Graphics::RECT rect;
        // Fails when the window was destroyed after the notice was queued; its own Destroyed
        // notice then does the clearing.
        if (!Window::GetWindowRect(n.window, &rect)) break;
        if (rect != it->second.rect) {
          const bool resized = rect.Width() != it->second.rect.Width() || rect.Height() != it->second.rect.Height();
          it->second.rect = rect;
          x_.MoveResize(it->second.x, rect);
          // A mere move keeps shape and picture. A new size needs both again, the picture in full.
          if (resized) {
            Shape(n.window, it->second);
            Present(n.window, it->second, {0, 0, rect.Width(), rect.Height()});
          }
        }
        // Minimising and restoring have no notice kind of their own, so the state is checked again
        // with each move.
        Iconic(n.window, it->second);
        break;
      }
      case Change::Region: {
        auto it = shown_.find(n.window.Value());
        if (it != shown_.end() && it->second.x) Shape(n.window, it->second);
        break;
      }
      case Change::Text: {
        auto it = shown_.find(n.window.Value());
        if (it != shown_.end() && it->second.x) x_.SetTitle(it->second.x, Utf8(Window::GetStoredWindowText(n.window)));
        break;
      }
      case Change::Icon: {
        auto it = shown_.find(n.window.Value());
        if (it != shown_.end() && it->second.x) SetIcon(n.window, it->second);
        break;
      }
      case Change::ZOrder:
      case Change::Activated:
        Restack();
        break;
      case Change::Painted: {
        auto it = shown_.find(n.window.Value());
        // Paints of unmapped windows are dropped. Nothing is lost, because Iconic presents the
        // whole surface when it maps the window.
        if (it != shown_.end() && it->second.mapped) Present(n.window, it->second, n.area);
        break;
      }
      case Change::Created:
      case Change::Sync:
        break;
    }
  }

  void Show(HWND h) {
    // The window may have been hidden again since the notice was queued.
    if (!Window::IsWindowVisible(h)) return;
    Shown& s = shown_[h.Value()];
    if (!s.x) {
      Window::GetWindowRect(h, &s.rect);
      s.x = x_.CreateWindow(s.rect);
      byX_[s.x] = h;
      {
        // The copy for other threads, read by XWindowOf; shown_ itself is used without a lock and
        // must stay with this thread.
        std::lock_guard lock(mutex_);
        xOf_[h.Value()] = s.x;
      }
      x_.SetTitle(s.x, Utf8(Window::GetStoredWindowText(h)));
      SetIcon(h, s);
    }
    // The shape is set before Iconic maps the window, so it does not first appear as a full
    // rectangle.
    Shape(h, s);
    Iconic(h, s);
    Restack();
  }

  // Minimised windows are not shown; restored ones come back.
  void Iconic(HWND h, Shown& s) {
    const bool wanted = Window::IsWindowVisible(h) && !Window::IsIconic(h);
    if (wanted && !s.mapped) {
      x_.Map(s.x);
      s.mapped = true;
      Present(h, s, {0, 0, s.rect.Width(), s.rect.Height()});
    } else if (!wanted && s.mapped) {
      x_.Unmap(s.x);
      s.mapped = false;
    }
  }

  void Shape(HWND h, Shown& s) {
    const Graphics::HRGN region = Window::GetWindowRegion(h);
    // The last argument tells a window without a region, shown whole, from one whose region holds
    // no rectangles, where nothing would show.
    x_.SetShape(s.x, region ? Graphics::GetRegionRects(region) : std::vector<Graphics::RECT>{}, bool(region));
  }

  void SetIcon(HWND h, Shown& s) {
    // Prefers the window's own big icon, then takes the small one with its fallbacks to the class.
    // With neither, the image stays empty and is passed on as such.
    Graphics::HICON icon = Window::GetStoredWindowIcon(h, Window::ICON_BIG);
    if (!icon) icon = Window::GetStoredWindowIcon(h, Window::ICON_SMALL2);
    Graphics::Image image;
    Graphics::SIZE size;
    if (icon && Graphics::ReadIconPixels(icon, &image.pixels, &size)) {
      image.width = size.cx;
      image.height = size.cy;
    }
    x_.SetIcon(s.x, image);
  }

  void Present(HWND h, Shown& s, const Graphics::RECT& area) {
    const Graphics::HBITMAP surface = Window::GetWindowSurface(h);
    Graphics::VisitBitmapPixels(
        surface, [&](const Graphics::Detail::PixelView& v) { x_.PutPixels(s.x, v.pixels, v.width, v.height, area); });
  }

  // The layer's order of top-level windows, top first, for the mapped ones.
  void Restack() {
    // Unmapped windows are left out; they take their place when Show stacks them again or the next
    // order notice comes.
    std::vector<XId> order;
    Window::EnumerateTopLevelWindows([&](HWND h) {
      auto it = shown_.find(h.Value());
      if (it != shown_.end() && it->second.mapped) order.push_back(it->second.x);
      return true;
    });
    x_.Restack(order);
  }

  // ---- X events ------------------------------------------------------------------

  HWND WindowOf(XId x) const {
    auto it = byX_.find(x);
    return it == byX_.end() ? HWND{} : it->second;
  }

  void HandleEvent(const XEvent& e) {
    switch (e.type) {
      case Expose:
        // The server splits one exposure into several events, and count tells how many follow. The
        // whole window is drawn once, at the last of them.
        if (e.xexpose.count == 0) {
          const HWND h = WindowOf(e.xexpose.window);
          auto it = shown_.find(h.Value());
          if (it != shown_.end() && it->second.mapped) {
            Present(h, it->second, {0, 0, it->second.rect.Width(), it->second.rect.Height()});
          }
        }
        break;
      case MotionNotify:
        // Root coordinates are passed on because the X windows are placed at the layer's own
        // screen rectangles, so both sides share one coordinate system.
        Window::InjectMouseMove({e.xmotion.x_root, e.xmotion.y_root});
        break;
      case EnterNotify:
        if (WindowOf(e.xcrossing.window)) {
          leavePending_ = false;
          Window::InjectMouseMove({e.xcrossing.x_root, e.xcrossing.y_root});
        }
        break;
      case LeaveNotify:
        // Leaves caused by a grab starting or ending do not mean that the pointer moved, and
        // during a grab the pointer still counts as ours. The leave is only noted here; an enter
        // in the same batch cancels it.
        if (e.xcrossing.mode == NotifyNormal && !grabbed_) leavePending_ = true;
        break;
      case ButtonPress:
      case ButtonRelease:
        Button(e.xbutton, e.type == ButtonPress);
        break;
      case KeyPress:
      case KeyRelease:
        Key(e.xkey, e.type == KeyPress);
        break;
      case FocusIn:
        // Focus changes that only mark the start or end of a keyboard grab are passed over. The
        // request is made only when the window is not in front already, so a change that began in
        // the layer is not asked for again.
        if (e.xfocus.mode == NotifyNormal || e.xfocus.mode == NotifyWhileGrabbed) {
          const HWND h = WindowOf(e.xfocus.window);
          focusLost_ = false;
          if (h && Window::GetForegroundWindow() != h) RequestForeground(h);
        }
        break;
      case FocusOut:
        // Noted until the end of the batch: when the focus goes from one of our windows to
        // another, the FocusIn that follows clears it.
        if (e.xfocus.mode == NotifyNormal && e.xfocus.detail != NotifyInferior) focusLost_ = true;
        break;
      case MappingNotify:
        // Key symbols change (xdotool maps spare key codes for its text):
        // looked up afresh from here on.
        XRefreshKeyboardMapping(const_cast<XMappingEvent*>(&e.xmapping));
        break;
      case ClientMessage:
        if (x_.IsCloseRequest(e)) {
          const HWND h = WindowOf(e.xclient.window);
          // Posted as the system command rather than closing anything here, so the window's own
          // thread decides and may refuse.
          if (h) Window::PostMessage(h, Window::WM_SYSCOMMAND, Window::SC_CLOSE, 0);
        }
        break;
      default:
        break;
    }
  }

  // Leaving one of our windows for another gives an enter right after; only
  // a leave without one means the pointer left the program.
  void FinishEventBatch() {
    if (leavePending_) {
      leavePending_ = false;
      Window::InjectPointerLeave();
    }
    if (focusLost_) {
      focusLost_ = false;
      Window::InputEvent e;
      e.kind = Window::InputKind::OtherProgramActivated;
      Window::InjectInput(e);
    }
  }

  void Button(const XButtonEvent& b, bool down) {
    const Graphics::POINT at{b.x_root, b.y_root};
    // X reports a wheel step as a press and a release of button 4 or 5. The press alone counts,
    // otherwise each step would scroll twice.
    if (b.button == Button4 || b.button == Button5) {
      if (!down) return;
      Window::InputEvent wheel;
      wheel.kind = Window::InputKind::Wheel;
      wheel.point = at;
      wheel.wheelDelta = b.button == Button4 ? 120 : -120;
      Window::InjectInput(wheel);
      return;
    }
    const Window::MouseButton which = b.button == Button3   ? Window::MouseButton::Right
                                      : b.button == Button2 ? Window::MouseButton::Middle
                                                            : Window::MouseButton::Left;
    // The pointer is moved first, so that the layer's position matches the click even when no
    // motion event came before it.
    Window::InjectMouseMove(at);
    Window::InjectMouseButton(which, down, at);
    // A held button keeps the pointer with us, as the layer's capture does:
    // moves and the release outside our windows still arrive.
    const unsigned held = b.state & (Button1Mask | Button2Mask | Button3Mask);
    // The state in an X button event is the one before the event, so a released button is still
    // set in it and must be masked out. With left and right held, releasing right leaves left and
    // keeps the grab; releasing left then leaves nothing and ends it.
    const unsigned self = b.button == Button1 ? Button1Mask : b.button == Button2 ? Button2Mask : Button3Mask;
    if (down && !grabbed_) {
      x_.GrabPointer(b.window);
      grabbed_ = true;
    } else if (!down && (held & ~self) == 0 && grabbed_) {
      x_.UngrabPointer();
      grabbed_ = false;
    }
  }

  void Key(XKeyEvent k, bool down) {
    char text[32];
    KeySym sym = NoSymbol;
    // Looks the symbol up with the modifiers applied, which is why k is a copy: Xlib takes a
    // pointer to a changeable event. Shift and 1 on a US layout give the exclamation mark, which
    // has no virtual key and goes in as a character.
    XLookupString(&k, text, sizeof text, &sym, nullptr);
    if (const uint32_t vk = VirtualKeyOf(sym)) {
      Window::InjectKey(vk, down);
      return;
    }
    // A character is injected once, on the press; its release has nothing to report.
    if (down) {
      if (const char16_t c = CharacterOf(sym)) Window::InjectCharacter(c);
    }
  }

  XDisplay x_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  int wake_[2] = {-1, -1};
  int listener_ = 0;

  std::mutex mutex_;  // notices, syncs, and the X window table read by other threads
  std::deque<Notice> notices_;
  std::condition_variable syncDone_;
  uint64_t syncAsked_ = 0;
  uint64_t syncReached_ = 0;
  std::unordered_map<uint32_t, unsigned long> xOf_;

  // The presenter thread's own state.
  std::unordered_map<uint32_t, Shown> shown_;
  std::unordered_map<XId, HWND> byX_;
  bool grabbed_ = false;
  bool leavePending_ = false;
  bool focusLost_ = false;
};

// Holds the one running presenter. The pointer is set only between a successful Start and the end
// of Stop.
struct Instance {
  std::mutex mutex;
  Presenter* presenter = nullptr;
};

Instance& TheInstance() {
  // Created on first use and never freed, so calls made while the program shuts down still find a
  // valid lock.
  static Instance* instance = new Instance;
  return *instance;
}

}  // namespace

bool StartPresenter(const std::string& display) {
  auto& i = TheInstance();
  std::lock_guard lock(i.mutex);
  if (i.presenter) return false;
  auto* p = new Presenter;
  if (!p->Start(display)) {
    delete p;
    return false;
  }
  i.presenter = p;
  return true;
}

bool StartPresenterIfDisplaySet() {
  const char* display = std::getenv("DISPLAY");
  // An empty variable counts as unset, since an empty name would make StartPresenter look at
  // $DISPLAY again.
  if (display == nullptr || *display == 0) return false;
  return StartPresenter(display);
}

void StopPresenter() {
  auto& i = TheInstance();
  std::lock_guard lock(i.mutex);
  if (!i.presenter) return;
  i.presenter->Stop();
  delete i.presenter;
  i.presenter = nullptr;
}

bool PresenterRunning() {
  auto& i = TheInstance();
  std::lock_guard lock(i.mutex);
  return i.presenter != nullptr;
}

bool SyncPresenter(unsigned timeoutMilliseconds) {
  auto& i = TheInstance();
  std::lock_guard lock(i.mutex);
  // The instance lock is held during the whole wait, which keeps StopPresenter from deleting the
  // presenter under the caller. The other functions here wait for it too.
  return i.presenter && i.presenter->Sync(timeoutMilliseconds);
}

unsigned long XWindowOf(HWND window) {
  auto& i = TheInstance();
  std::lock_guard lock(i.mutex);
  return i.presenter ? i.presenter->XWindowOf(window) : 0;
}

}  // namespace Platform::Presenter
