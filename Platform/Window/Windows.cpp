// Classes, creation and destruction, window data, texts and relations.

#include <algorithm>
#include <cstring>

#include "GraphicsBridge.h"
#include "Platform/Window/Observer.h"
#include "Platform/Window/Queue.h"
#include "Platform/Window/Window.h"
#include "WindowSystem.h"

namespace Platform::Window {

using namespace Internal;

namespace {

// Keeps window classes and windows as records in one shared system state and carries each window
// through creation, data and text access, parent and owner links, and destruction. Records are
// read and changed under the lock from Acquire(), which is left before messages are sent,
// observers told or visitors called, since those run foreign code that may come back into the
// layer. Code that goes on with a record after such a call looks its handle up again, because the
// window may be gone. Window texts travel as messages to the window procedure, while
// GetStoredWindowText and FindWindow read the record directly.
std::u16string TextOf(const char16_t* text) { return text ? std::u16string(text) : std::u16string(); }

// Where a new top-level window goes when the caller leaves it to the layer.
void DefaultPlacement(int32_t& x, int32_t& y, int32_t& cx, int32_t& cy, uint32_t style) {
  // A default x replaces y as well, and a default cx replaces cy, so what the caller passed in the
  // second value is dropped. Overlapped windows, with neither WS_POPUP nor WS_CHILD, follow the
  // work area: one from (0, 0) to (1920, 1040) gives position (40, 40) and size 1440 by 780. Other
  // windows get zeros. Negative sizes end as 0, so the rectangle built from them is not inverted.
  const bool overlapped = !(style & (WS_POPUP | WS_CHILD));
  if (x == CW_USEDEFAULT) {
    if (overlapped) {
      RECT work = Sys().workArea;
      x = work.left + 40;
      y = work.top + 40;
    } else {
      x = 0;
      y = 0;
    }
  }
  if (cx == CW_USEDEFAULT) {
    if (overlapped) {
      RECT work = Sys().workArea;
      cx = work.Width() * 3 / 4;
      cy = work.Height() * 3 / 4;
    } else {
      cx = 0;
      cy = 0;
    }
  }
  if (cx < 0) cx = 0;
  if (cy < 0) cy = 0;
}

// The list runs from the top of the stacking order to the bottom, with the topmost windows in
// front. A topmost window goes to the very front, another one right behind the leading topmost
// ones: inserting B into [T1, T2, A] gives [T1, T2, B, A]. The caller holds the lock.
void InsertTopLevel(System& s, HWND window, bool topmost) {
  auto& list = s.topLevel;
  auto at = list.begin();
  if (!topmost) {
    while (at != list.end()) {
      WindowRecord* o = FindAny(*at);
      if (!o || !(o->exStyle & WS_EX_TOPMOST)) break;
      ++at;
    }
  }
  list.insert(at, window);
}

// The whole pointer-sized value must fit: with 16 extra bytes and 8-byte pointers, offset 8 is the
// last that works, as 9 + 8 is more than 16. The copy goes through memcpy because an offset need
// not be aligned. On failure *value stays as it was.
bool ReadExtra(const std::vector<uint8_t>& bytes, int32_t offset, intptr_t* value) {
  if (offset < 0 || static_cast<size_t>(offset) + sizeof(intptr_t) > bytes.size()) return false;
  std::memcpy(value, bytes.data() + offset, sizeof(intptr_t));
  return true;
}

// Applies the same bounds as ReadExtra. The setters read the old value first, so a refused offset
// leaves the bytes unchanged.
bool WriteExtra(std::vector<uint8_t>& bytes, int32_t offset, intptr_t value) {
  if (offset < 0 || static_cast<size_t>(offset) + sizeof(intptr_t) > bytes.size()) return false;
  std::memcpy(bytes.data() + offset, &value, sizeof(intptr_t));
  return true;
}

// Frees a window whose WM_NCDESTROY has run. Attachments are destroyed after
// the lock is left: they may hold objects whose release calls the layer.
void FreeWindow(HWND window) {
  std::vector<std::unique_ptr<Attachment>> keep;
  HRGN region;
  {
    Lock lock = Acquire();
    WindowRecord* w = FindAny(window);
    if (!w) return;
    // The region handle is taken out of the record while the record still exists; it is deleted
    // only after the lock is left and the attachments are gone.
    region = w->region;
    w->region = HRGN{};
    DropWindowTree(window, keep);
  }
  keep.clear();
  if (region) DeleteRegionObject(region);
}

// Destroys a window and everything below it: WM_DESTROY goes from parent to child, WM_NCDESTROY
// from child to parent. For a parent P with a child C the order is P destroy, C destroy, C
// ncdestroy, P ncdestroy. The children do not pass through DestroyWindow, so they get neither its
// thread check nor its parent notice.
void DestroyTree(HWND window) {
  std::vector<HWND> children;
  {
    Lock lock = Acquire();
    WindowRecord* w = FindAny(window);
    if (!w || w->destroySent) return;
    // Set before the first message, so that a DestroyWindow call made by a handler ends at once
    // instead of starting a second round.
    w->destroySent = true;
    w->state = WindowState::Destroying;
  }
  SendMessage(window, WM_DESTROY, 0, 0);
  {
    Lock lock = Acquire();
    // Read only after WM_DESTROY, whose handler may have added or destroyed children. It is a
    // copy, as the recursion runs without the lock while windows are being removed.
    if (WindowRecord* w = FindAny(window)) children = w->children;
  }
  for (HWND c : children) DestroyTree(c);
  SendMessage(window, WM_NCDESTROY, 0, 0);
  // Observers hear of it while the record still exists; after FreeWindow the handle no longer
  // leads to one.
  NotifyObservers([&](WindowObserver& o) { o.WindowDestroyed(window); });
  FreeWindow(window);
}

}  // namespace

// ---- Classes ------------------------------------------------------------------------

uint16_t RegisterClass(const WNDCLASSEXW& record) {
  // Checked before the lock is taken. The extra sizes must lie between 0 and 40960 bytes: they are
  // cast to size_t for the buffers here and in CreateWindow, where a negative number would become
  // a huge one.
  if ((record.cbSize != sizeof(WNDCLASSEXW) && record.cbSize != 48) || !record.lpszClassName ||
      !record.lpszClassName[0] || !record.lpfnWndProc || record.cbClsExtra < 0 || record.cbWndExtra < 0 ||
      record.cbClsExtra > 40 * 1024 || record.cbWndExtra > 40 * 1024) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  Lock lock = Acquire();
  System& s = Sys();
  // A class is found by its name alone. The instance is stored but does not separate classes, so
  // two modules cannot register the same name.
  if (FindClass(record.lpszClassName)) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  auto c = std::make_unique<ClassRecord>();
  c->atom = s.nextAtom++;
  c->name = record.lpszClassName;
  c->style = record.style;
  c->procedure = record.lpfnWndProc;
  c->classExtra = record.cbClsExtra;
  c->windowExtra = record.cbWndExtra;
  c->instance = record.hInstance;
  c->icon = record.hIcon;
  c->smallIcon = record.hIconSm;
  c->cursor = record.hCursor;
  c->background = record.hbrBackground;
  c->menuName = TextOf(record.lpszMenuName);
  c->extra.assign(static_cast<size_t>(record.cbClsExtra), 0);
  uint16_t atom = c->atom;
  s.classes.push_back(std::move(c));
  return atom;
}

// The instance argument is ignored, in keeping with the lookup by name alone.
bool UnregisterClass(const char16_t* name, HINSTANCE) {
  Lock lock = Acquire();
  ClassRecord* c = FindClass(name);
  if (!c) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return false;
  }
  // Windows hold a plain pointer to their class record, and windowCount tells how many do. Erasing
  // the record before the count is back at 0 would leave those pointers dangling.
  if (c->windowCount > 0) {
    SetLastError(ERROR_CLASS_HAS_WINDOWS);
    return false;
  }
  auto& list = Sys().classes;
  // The list owns the records, so c must not be used after this line.
  list.erase(std::remove_if(list.begin(), list.end(), [&](auto& p) { return p.get() == c; }), list.end());
  return true;
}

bool GetClassInfo(HINSTANCE, const char16_t* name, WNDCLASSEXW* out) {
  Lock lock = Acquire();
  ClassRecord* c = FindClass(name);
  if (!c || !out) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return false;
  }
  out->cbSize = sizeof(WNDCLASSEXW);
  out->style = c->style;
  out->lpfnWndProc = c->procedure;
  out->cbClsExtra = c->classExtra;
  out->cbWndExtra = c->windowExtra;
  out->hInstance = c->instance;
  out->hIcon = c->icon;
  out->hCursor = c->cursor;
  out->hbrBackground = c->background;
  out->lpszMenuName = nullptr;
  // Points into the class record rather than at a copy, so the caller may use it only as long as
  // the class stays registered.
  out->lpszClassName = c->name.c_str();
  out->hIconSm = c->smallIcon;
  return true;
}

std::u16string GetClassName(HWND window) {
  Lock lock = Acquire();
  WindowRecord* w = FindOrFail(window);
  return w && w->windowClass ? w->windowClass->name : std::u16string();
}

// A result of 0 can be a stored zero or a failure; only the last error tells them apart. An index
// without a case of its own is taken as a byte offset into the extra bytes of the class.
intptr_t GetClassValue(HWND window, int32_t index) {
  Lock lock = Acquire();
  WindowRecord* w = FindOrFail(window);
  if (!w || !w->windowClass) return 0;
  ClassRecord& c = *w->windowClass;
  switch (index) {
    case GCLP_HBRBACKGROUND:
      return c.background.Value();
    case GCLP_HCURSOR:
      return c.cursor.Value();
    case GCLP_HICON:
      return c.icon.Value();
    case GCLP_HICONSM:
      return c.smallIcon.Value();
    case GCLP_HMODULE:
      return c.instance.Value();
    case GCL_CBWNDEXTRA:
      return c.windowExtra;
    case GCL_CBCLSEXTRA:
      return c.classExtra;
    case GCLP_WNDPROC:
      return reinterpret_cast<intptr_t>(c.procedure);
    case GCL_STYLE:
      return c.style;
    default: {
      intptr_t v = 0;
      if (!ReadExtra(c.extra, index, &v)) SetLastError(ERROR_INVALID_INDEX);
      return v;
    }
  }
}

// Returns the former value, or 0 on failure. Handles are cut to 32 bits before they are stored.
// The sizes of the extra bytes can be read through GetClassValue but have no case here.
intptr_t SetClassValue(HWND window, int32_t index, intptr_t value) {
  Lock lock = Acquire();
  WindowRecord* w = FindOrFail(window);
  if (!w || !w->windowClass) return 0;
  ClassRecord& c = *w->windowClass;
  intptr_t old = 0;
  auto asU32 = [&](intptr_t v) { return static_cast<uint32_t>(v); };
  switch (index) {
    case GCLP_HBRBACKGROUND:
      old = c.background.Value();
      c.background = HBRUSH{asU32(value)};
      return old;
    case GCLP_HCURSOR:
      old = c.cursor.Value();
      c.cursor = HCURSOR{asU32(value)};
      return old;
    case GCLP_HICON:
      old = c.icon.Value();
      c.icon = HICON{asU32(value)};
      return old;
    case GCLP_HICONSM:
      old = c.smallIcon.Value();
      c.smallIcon = HICON{asU32(value)};
      return old;
    // CreateWindow copies the class procedure into each new window, so a change here reaches
    // windows created later and leaves existing ones with the procedure they have.
    case GCLP_WNDPROC:
      old = reinterpret_cast<intptr_t>(c.procedure);
      c.procedure = reinterpret_cast<WNDPROC>(value);
      return old;
    case GCL_STYLE:
      old = c.style;
      c.style = asU32(value);
      return old;
    default:
      if (!ReadExtra(c.extra, index, &old) || !WriteExtra(c.extra, index, value)) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
      }
      return old;
  }
}

// ---- Creation, destruction -------------------------------------------------------------

HWND CreateWindow(uint32_t exStyle, const char16_t* className, const char16_t* text, uint32_t style, int32_t x,
                  int32_t y, int32_t width, int32_t height, HWND parent, uintptr_t id, HINSTANCE instance,
                  void* createParam) {
  // The record enters the tables before the first message, so handlers can already use the handle.
  // The messages then come in a fixed order: WM_GETMINMAXINFO for sizable top-level windows,
  // WM_NCCREATE, WM_NCCALCSIZE, WM_CREATE, WM_SIZE, WM_MOVE and, for children, WM_PARENTNOTIFY to
  // the parent. A handler may destroy the window in between, hence the repeated lookups that end
  // in an empty handle.
  HWND handle;
  bool show = false;
  uint32_t minMax = 0;
  std::u16string classNameText;
  {
    Lock lock = Acquire();
    System& s = Sys();
    ClassRecord* c = FindClass(className);
    if (!c) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return HWND{};
    }
    HWND realParent, owner;
    if (style & WS_CHILD) {
      // A child needs a living parent. The error tells a missing parent from a handle that no
      // longer leads to a window.
      if (!Find(parent)) {
        SetLastError(parent ? ERROR_INVALID_WINDOW_HANDLE : ERROR_TLW_WITH_WSCHILD);
        return HWND{};
      }
      realParent = parent;
    } else if (parent) {
      if (!Find(parent)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return HWND{};
      }
      // For a window that is not a child, the parent argument names its owner. Owners are
      // top-level windows: when a control inside a dialog is passed, the dialog's top-level window
      // becomes the owner.
      owner = TopLevelOf(parent);
    }
    // These three bits are held back while the window is built, so it starts hidden and in its
    // normal size. ShowWindow brings them about at the end, once WM_CREATE has succeeded.
    show = (style & WS_VISIBLE) != 0;
    minMax = style & (WS_MINIMIZE | WS_MAXIMIZE);
    style &= ~(WS_VISIBLE | WS_MINIMIZE | WS_MAXIMIZE);
    if (!(style & (WS_POPUP | WS_CHILD))) style |= WS_CLIPSIBLINGS | WS_CAPTION;
    DefaultPlacement(x, y, width, height, style);

    auto w = std::make_unique<WindowRecord>();
    handle = HWND{s.nextWindow};
    s.nextWindow += 2;
    // The broadcast value is left out, so that no real window can be taken for the target of a
    // broadcast.
    if (s.nextWindow == HWND_BROADCAST.Value()) s.nextWindow += 2;
    w->handle = handle;
    w->windowClass = c;
    // Ties the window to the thread that creates it; EnumerateThreadWindows reads the thread from
    // this queue.
    w->queue = CurrentQueueShared();
    w->style = style;
    w->exStyle = exStyle;
    w->parent = realParent;
    w->owner = owner;
    w->id = static_cast<intptr_t>(id);
    w->procedure = c->procedure;
    w->instance = instance;
    w->extra.assign(static_cast<size_t>(c->windowExtra), 0);
    w->window = RECT{x, y, x + width, y + height};
    w->normal = w->window;
    c->windowCount++;
    classNameText = c->name;
    // A new child goes to the end of its parent's list, the bottom of the order, so children are
    // listed as they were created. A new top-level window goes to the top of its group instead.
    if (realParent) {
      FindAny(realParent)->children.push_back(handle);
    } else {
      InsertTopLevel(s, handle, (exStyle & WS_EX_TOPMOST) != 0);
    }
    s.windows.emplace(handle.Value(), std::move(w));
  }

  CREATESTRUCTW cs;
  cs.lpCreateParams = createParam;
  cs.hInstance = instance;
  cs.hMenu = HMENU{static_cast<uint32_t>(id)};
  cs.hwndParent = parent;
  cs.x = x;
  cs.y = y;
  cs.cx = width;
  cs.cy = height;
  cs.style = style;
  cs.lpszName = text;
  cs.lpszClass = classNameText.c_str();
  cs.dwExStyle = exStyle;

  // The window procedure may narrow or widen the allowed size through mmi, which is filled under
  // the lock but sent without it.
  if (!(style & WS_CHILD) && (style & WS_THICKFRAME)) {
    MINMAXINFO mmi;
    {
      Lock lock = Acquire();
      FillMinMaxInfo(*FindAny(handle), &mmi);
    }
    SendMessage(handle, WM_GETMINMAXINFO, 0, PtrToLParam(&mmi));
    // The upper limit is raised to the lower one where needed, because std::clamp requires low <=
    // high. With a width of 50, a minimum of 120 and a maximum of 100, the limits become 120 and
    // 120 and the width 120.
    int32_t cx = std::clamp(width, mmi.ptMinTrackSize.x, std::max(mmi.ptMinTrackSize.x, mmi.ptMaxTrackSize.x));
    int32_t cy = std::clamp(height, mmi.ptMinTrackSize.y, std::max(mmi.ptMinTrackSize.y, mmi.ptMaxTrackSize.y));
    if (cx != width || cy != height) {
      width = cx;
      height = cy;
      Lock lock = Acquire();
      if (WindowRecord* w = FindAny(handle)) {
        w->window.right = w->window.left + cx;
        w->window.bottom = w->window.top + cy;
        w->normal = w->window;
      }
      cs.cx = cx;
      cs.cy = cy;
    }
  }

  if (!SendMessage(handle, WM_NCCREATE, 0, PtrToLParam(&cs))) {
    {
      // A refused WM_NCCREATE ends the window without WM_DESTROY and without telling observers.
      // The mark keeps a DestroyWindow call from the WM_NCDESTROY handler from starting a
      // destruction of its own.
      Lock lock = Acquire();
      if (WindowRecord* w = FindAny(handle)) w->destroySent = true;
    }
    SendMessage(handle, WM_NCDESTROY, 0, 0);
    FreeWindow(handle);
    return HWND{};
  }

  // WM_NCCALCSIZE receives the window rectangle and turns it into the client rectangle in the same
  // coordinates. The record keeps it relative to the window's corner: for a window at (100, 50),
  // an answer of (104, 80, 496, 346) is stored as (4, 30, 396, 296). An inverted answer becomes an
  // empty area.
  RECT rc;
  {
    Lock lock = Acquire();
    WindowRecord* w = FindAny(handle);
    if (!w) return HWND{};
    rc = w->window;
  }
  SendMessage(handle, WM_NCCALCSIZE, 0, PtrToLParam(&rc));
  RECT client, window;
  {
    Lock lock = Acquire();
    WindowRecord* w = FindAny(handle);
    if (!w) return HWND{};
    window = w->window;
    client = rc;
    Graphics::OffsetRect(&client, -window.left, -window.top);
    if (client.right < client.left) client.right = client.left;
    if (client.bottom < client.top) client.bottom = client.top;
    w->client = client;
    w->state = WindowState::Alive;
  }

  // Only -1 refuses the creation. The window is alive by now, so it leaves through the full
  // DestroyWindow, and observers can see WindowDestroyed for a window they were never told about.
  if (SendMessage(handle, WM_CREATE, 0, PtrToLParam(&cs)) == -1) {
    DestroyWindow(handle);
    return HWND{};
  }
  if (!IsWindow(handle)) return HWND{};

  SendMessage(handle, WM_SIZE, SIZE_RESTORED, MakeLParam(client.Width(), client.Height()));
  SendMessage(handle, WM_MOVE, 0, MakeLParam(window.left + client.left, window.top + client.top));

  if ((style & WS_CHILD) && !(exStyle & WS_EX_NOPARENTNOTIFY)) {
    SendMessage(parent, WM_PARENTNOTIFY, MakeWParam(WM_CREATE, static_cast<uint32_t>(id)), ToParam(handle));
  }
  if (!IsWindow(handle)) return HWND{};
  NotifyObservers([&](WindowObserver& o) { o.WindowCreated(handle); });

  // A window created maximized or minimized but not visible still passes through that state, then
  // is hidden again.
  if (minMax & WS_MAXIMIZE) {
    ShowWindow(handle, show ? SW_SHOWMAXIMIZED : SW_MAXIMIZE);
    if (!show) ShowWindow(handle, SW_HIDE);
  } else if (minMax & WS_MINIMIZE) {
    ShowWindow(handle, show ? SW_SHOWMINNOACTIVE : SW_MINIMIZE);
    if (!show) ShowWindow(handle, SW_HIDE);
  } else if (show) {
    ShowWindow(handle, SW_SHOW);
  }
  return IsWindow(handle) ? handle : HWND{};
}

bool DestroyWindow(HWND window) {
  HWND parent;
  bool notifyParent = false;
  int32_t id = 0;
  std::vector<HWND> owned;
  {
    Lock lock = Acquire();
    WindowRecord* w = FindOrFail(window);
    if (!w) return false;
    // Only the thread a window belongs to may destroy it, and owned windows of other threads are
    // left out of the list below for the same reason.
    if (!IsOwnerThread(*w)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return false;
    }
    if (w->destroySent) return false;
    parent = w->parent;
    notifyParent = parent && !(w->exStyle & WS_EX_NOPARENTNOTIFY);
    id = static_cast<int32_t>(w->id);
    // The handles are collected first and destroyed after the lock is left, since each destruction
    // removes entries from the map walked here. Windows owned by these in turn go in the nested
    // calls.
    for (auto& [v, o] : Sys().windows) {
      (void)v;
      if (o->owner == window && !o->parent && IsOwnerThread(*o)) owned.push_back(o->handle);
    }
  }
  for (HWND o : owned) DestroyWindow(o);

  if (IsWindowVisible(window) || (GetWindowStyle(window) & WS_VISIBLE)) {
    SetWindowPosition(window, HWND{}, 0, 0, 0, 0,
                      SWP_HIDEWINDOW | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | (parent ? SWP_NOACTIVATE : 0));
  }
  if (notifyParent)
    SendMessage(parent, WM_PARENTNOTIFY, MakeWParam(WM_DESTROY, static_cast<uint32_t>(id)), ToParam(window));

  // The focus and the capture leave the windows that go.
  HWND focus = GetFocus();
  // Done while the window still exists, so that it can take part in the change of focus. The focus
  // of a child goes to its parent, that of a top-level window to nobody.
  if (focus && (focus == window || IsChild(window, focus))) SetFocus(parent && IsWindow(parent) ? parent : HWND{});
  HWND capture = GetCapture();
  if (capture && (capture == window || IsChild(window, capture))) ReleaseCapture();
  {
    Lock lock = Acquire();
    ThreadQueue* q = CurrentQueue();
    if (q->active == window) q->active = HWND{};
  }

  // Handlers called above may already have destroyed the window. DestroyTree checks the handle and
  // the mark again, so it then does nothing and the result is still true.
  DestroyTree(window);
  return true;
}

bool IsWindow(HWND window) {
  Lock lock = Acquire();
  return FindAny(window) != nullptr;
}

// Runs the procedure directly on the calling thread and without the lock. A null procedure answers
// 0.
LRESULT CallWindowProcedure(WNDPROC procedure, HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
  if (!procedure) return 0;
  return procedure(window, message, wParam, lParam);
}

// ---- Window data ---------------------------------------------------------------------------

intptr_t GetWindowValue(HWND window, int32_t index) {
  Lock lock = Acquire();
  WindowRecord* w = FindOrFail(window);
  if (!w) return 0;
  switch (index) {
    case GWLP_WNDPROC:
      return reinterpret_cast<intptr_t>(w->procedure);
    case GWLP_HINSTANCE:
      return w->instance.Value();
    case GWLP_HWNDPARENT:
      // One index serves both links: a child answers its parent, a top-level window its owner.
      return (w->parent ? w->parent : w->owner).Value();
    case GWLP_ID:
      return w->id;
    case GWL_STYLE:
      return static_cast<intptr_t>(w->style);
    case GWL_EXSTYLE:
      return static_cast<intptr_t>(w->exStyle);
    case GWLP_USERDATA:
      return w->userData;
    default: {
      intptr_t v = 0;
      if (!ReadExtra(w->extra, index, &v)) SetLastError(ERROR_INVALID_INDEX);
      return v;
    }
  }
}

// Answers 0 for a handle without a window, which reads as a style with no bits set.
uint32_t GetWindowStyle(HWND window) { return static_cast<uint32_t>(GetWindowValue(window, GWL_STYLE)); }
uint32_t GetWindowExStyle(HWND window) { return static_cast<uint32_t>(GetWindowValue(window, GWL_EXSTYLE)); }

intptr_t SetWindowValue(HWND window, int32_t index, intptr_t value) {
  // Style changes are announced. WM_STYLECHANGING gets a pointer to ss, so its handler can alter
  // styleNew, and what it leaves there is stored. Both messages go out without the lock, so the
  // window is looked up anew before the write.
  if (index == GWL_STYLE || index == GWL_EXSTYLE) {
    STYLESTRUCT ss;
    {
      Lock lock = Acquire();
      WindowRecord* w = FindOrFail(window);
      if (!w) return 0;
      ss.styleOld = index == GWL_STYLE ? w->style : w->exStyle;
    }
    ss.styleNew = static_cast<uint32_t>(value);
    SendMessage(window, WM_STYLECHANGING, static_cast<WPARAM>(static_cast<intptr_t>(index)), PtrToLParam(&ss));
    {
      Lock lock = Acquire();
      WindowRecord* w = FindOrFail(window);
      if (!w) return 0;
      (index == GWL_STYLE ? w->style : w->exStyle) = ss.styleNew;
    }
    SendMessage(window, WM_STYLECHANGED, static_cast<WPARAM>(static_cast<intptr_t>(index)), PtrToLParam(&ss));
    return static_cast<intptr_t>(ss.styleOld);
  }
  Lock lock = Acquire();
  WindowRecord* w = FindOrFail(window);
  if (!w) return 0;
  intptr_t old = 0;
  switch (index) {
    case GWLP_WNDPROC:
      old = reinterpret_cast<intptr_t>(w->procedure);
      w->procedure = reinterpret_cast<WNDPROC>(value);
      return old;
    case GWLP_HINSTANCE:
      old = w->instance.Value();
      w->instance = HINSTANCE{static_cast<uint32_t>(value)};
      return old;
    case GWLP_HWNDPARENT:
      // For a child this index changes nothing; its parent is changed through SetParent, which
      // also keeps the lists of children in order.
      if (w->parent) return 0;
      old = w->owner.Value();
      w->owner = FromParam<HWND>(value);
      return old;
    case GWLP_ID:
      old = w->id;
      w->id = value;
      return old;
    case GWLP_USERDATA:
      old = w->userData;
      w->userData = value;
      return old;
    default:
      if (!ReadExtra(w->extra, index, &old) || !WriteExtra(w->extra, index, value)) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
      }
      return old;
  }
}

// ---- Texts -----------------------------------------------------------------------------------

bool SetWindowText(HWND window, const char16_t* text) {
  if (!IsWindow(window)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  static const char16_t kEmpty[] = u"";
  // A null text is sent as an empty string, so WM_SETTEXT handlers always get a readable pointer
  // from here.
  return SendMessage(window, WM_SETTEXT, 0, PtrToLParam(text ? text : kEmpty)) != 0;
}

int32_t GetWindowText(HWND window, char16_t* buffer, int32_t maxCount) {
  if (!buffer || maxCount <= 0) return 0;
  // Terminated first, so the caller finds an empty string even when the handle is bad or the
  // handler writes nothing.
  buffer[0] = 0;
  if (!IsWindow(window)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return static_cast<int32_t>(SendMessage(window, WM_GETTEXT, static_cast<WPARAM>(maxCount), PtrToLParam(buffer)));
}

std::u16string GetWindowText(HWND window) {
  int32_t n = GetWindowTextLength(window);
  if (n <= 0) return {};
  // Holds one more character than the length, for the terminator that WM_GETTEXT writes.
  std::u16string text(static_cast<size_t>(n) + 1, u'\0');
  int32_t got = GetWindowText(window, text.data(), n + 1);
  // The text may have changed between the two messages, and a window procedure may answer any
  // number, so the count is held between 0 and n.
  text.resize(static_cast<size_t>(std::clamp(got, 0, n)));
  return text;
}

int32_t GetWindowTextLength(HWND window) {
  if (!IsWindow(window)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return static_cast<int32_t>(SendMessage(window, WM_GETTEXTLENGTH, 0, 0));
}

// Sends no message, so it neither runs the window procedure nor waits for the window's thread. A
// window that answers WM_GETTEXT itself may show a different text.
std::u16string GetStoredWindowText(HWND window) {
  Lock lock = Acquire();
  WindowRecord* w = FindOrFail(window);
  return w ? w->text : std::u16string();
}

HICON GetStoredWindowIcon(HWND window, uint32_t kind) {
  Lock lock = Acquire();
  WindowRecord* w = FindOrFail(window);
  if (!w) return HICON{};
  if (kind == ICON_BIG) return w->bigIcon;
  if (kind == ICON_SMALL) return w->smallIcon;
  // Falls back step by step: the window's own small icon, the small icon of the class, then the
  // large icon of the class. The other two kinds answer only what the window itself was given.
  if (kind == ICON_SMALL2) {
    if (w->smallIcon) return w->smallIcon;
    if (w->windowClass && w->windowClass->smallIcon) return w->windowClass->smallIcon;
    return w->windowClass ? w->windowClass->icon : HICON{};
  }
  return HICON{};
}

// ---- Relations --------------------------------------------------------------------------------

HWND GetParent(HWND window) {
  Lock lock = Acquire();
  WindowRecord* w = FindOrFail(window);
  if (!w) return HWND{};
  return w->parent ? w->parent : w->owner;
}

HWND SetParent(HWND window, HWND parent) {
  HWND old;
  {
    Lock lock = Acquire();
    System& s = Sys();
    WindowRecord* w = FindOrFail(window);
    if (!w) return HWND{};
    // A window must not come to lie below itself, as the walks up and down the tree would then
    // have no end.
    if (parent && (!Find(parent) || parent == window || IsAncestor(window, parent))) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return HWND{};
    }
    // The window leaves its old list before it enters the new one, so it stands in one list at a
    // time. An empty result can mean a failure or a window that was top-level before.
    old = w->parent;
    if (old) {
      if (WindowRecord* p = FindAny(old))
        p->children.erase(std::remove(p->children.begin(), p->children.end(), window), p->children.end());
    } else {
      s.topLevel.erase(std::remove(s.topLevel.begin(), s.topLevel.end(), window), s.topLevel.end());
    }
    w->parent = parent;
    if (parent) {
      // Unlike a newly created child, a moved one goes to the top of its new siblings.
      FindAny(parent)->children.insert(FindAny(parent)->children.begin(), window);
      // The style follows the link: a child has WS_CHILD, no WS_POPUP and no owner. The stored
      // rectangle keeps its numbers.
      w->style = (w->style & ~WS_POPUP) | WS_CHILD;
      w->owner = HWND{};
    } else {
      InsertTopLevel(s, window, (w->exStyle & WS_EX_TOPMOST) != 0);
      w->style &= ~WS_CHILD;
    }
  }
  InvalidateRect(window, nullptr, true);
  return old;
}

HWND GetAncestor(HWND window, uint32_t kind) {
  Lock lock = Acquire();
  WindowRecord* w = FindOrFail(window);
  if (!w) return HWND{};
  switch (kind) {
    case GA_PARENT:
      return w->parent;
    case GA_ROOT:
      return TopLevelOf(window);
    case GA_ROOTOWNER: {
      HWND h = TopLevelOf(window);
      // Climbs from owner to owner, going up to the top-level window each time. The counter ends
      // the walk after 1000 steps should the owner links form a ring.
      for (int guard = 0; guard < 1000; ++guard) {
        WindowRecord* t = FindAny(h);
        if (!t || !t->owner || !FindAny(t->owner)) break;
        h = TopLevelOf(t->owner);
      }
      return h;
    }
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return HWND{};
  }
}

HWND GetRelatedWindow(HWND window, uint32_t relation) {
  Lock lock = Acquire();
  System& s = Sys();
  WindowRecord* w = FindOrFail(window);
  if (!w) return HWND{};
  if (relation == GW_OWNER) return w->parent ? HWND{} : w->owner;
  if (relation == GW_CHILD) return w->children.empty() ? HWND{} : w->children.front();
  if (relation == GW_ENABLEDPOPUP) {
    // The list starts at the top, so the uppermost visible and enabled window owned by this one is
    // found.
    for (HWND t : s.topLevel) {
      WindowRecord* o = FindAny(t);
      if (o && o->owner == window && (o->style & WS_VISIBLE) && !(o->style & WS_DISABLED)) return t;
    }
    return HWND{};
  }
  // Siblings are the parent's children or, without a parent, all top-level windows. First and next
  // follow the stacking order downwards, so the one before a window in the list lies above it.
  const std::vector<HWND>* list = &s.topLevel;
  if (w->parent) {
    WindowRecord* p = FindAny(w->parent);
    if (!p) return HWND{};
    list = &p->children;
  }
  if (list->empty()) return HWND{};
  switch (relation) {
    case GW_HWNDFIRST:
      return list->front();
    case GW_HWNDLAST:
      return list->back();
    case GW_HWNDNEXT:
    case GW_HWNDPREV: {
      auto it = std::find(list->begin(), list->end(), window);
      if (it == list->end()) return HWND{};
      if (relation == GW_HWNDNEXT) return (it + 1) == list->end() ? HWND{} : *(it + 1);
      return it == list->begin() ? HWND{} : *(it - 1);
    }
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return HWND{};
  }
}

bool IsChild(HWND parent, HWND window) {
  Lock lock = Acquire();
  return parent && IsAncestor(parent, window);
}

HWND GetDialogItem(HWND parent, int32_t id) {
  Lock lock = Acquire();
  WindowRecord* p = FindOrFail(parent);
  if (!p) return HWND{};
  // Looks at direct children only and compares the lower 32 bits of the id. Where an id occurs
  // twice, the child nearer the top wins.
  for (HWND c : p->children) {
    WindowRecord* w = FindAny(c);
    if (w && static_cast<int32_t>(w->id) == id) return c;
  }
  SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
  return HWND{};
}

int32_t GetControlId(HWND window) {
  Lock lock = Acquire();
  WindowRecord* w = FindOrFail(window);
  return w ? static_cast<int32_t>(w->id) : 0;
}

namespace {
// Lists each child directly before its own descendants: A with a child A1, followed by B, gives A,
// A1, B. The caller holds the lock.
void CollectDescendants(HWND window, std::vector<HWND>& out) {
  WindowRecord* w = FindAny(window);
  if (!w) return;
  for (HWND c : w->children) {
    out.push_back(c);
    CollectDescendants(c, out);
  }
}
}  // namespace

// Visits a copy of the list without the lock, so the visitor may create, move or destroy windows.
// Those destroyed meanwhile are skipped and new ones are not visited. False means a bad parent or
// a visitor that stopped.
bool EnumerateChildWindows(HWND parent, const std::function<bool(HWND)>& visit) {
  std::vector<HWND> list;
  {
    Lock lock = Acquire();
    if (!FindOrFail(parent)) return false;
    CollectDescendants(parent, list);
  }
  for (HWND h : list) {
    if (!IsWindow(h)) continue;
    if (!visit(h)) return false;
  }
  return true;
}

bool EnumerateChildWindows(HWND parent, WNDENUMPROC callback, LPARAM argument) {
  if (!callback) return false;
  return EnumerateChildWindows(parent, [&](HWND h) { return callback(h, argument); });
}

bool EnumerateTopLevelWindows(const std::function<bool(HWND)>& visit) {
  std::vector<HWND> list;
  {
    Lock lock = Acquire();
    list = Sys().topLevel;
  }
  for (HWND h : list) {
    if (!IsWindow(h)) continue;
    if (!visit(h)) return false;
  }
  return true;
}

// Chooses by the thread of the window's queue, then visits a copy as the other enumerations do. A
// thread without windows gives true with no visits.
bool EnumerateThreadWindows(uint32_t threadId, const std::function<bool(HWND)>& visit) {
  std::vector<HWND> list;
  {
    Lock lock = Acquire();
    for (HWND h : Sys().topLevel) {
      WindowRecord* w = FindAny(h);
      if (w && w->queue && w->queue->threadId == threadId) list.push_back(h);
    }
  }
  for (HWND h : list) {
    if (!IsWindow(h)) continue;
    if (!visit(h)) return false;
  }
  return true;
}

// A null argument matches everything, and the uppermost match is returned. An unknown class name
// finds nothing rather than falling back to the caption.
HWND FindWindow(const char16_t* className, const char16_t* caption) {
  Lock lock = Acquire();
  ClassRecord* c = className ? FindClass(className) : nullptr;
  if (className && !c) return HWND{};
  for (HWND h : Sys().topLevel) {
    WindowRecord* w = FindAny(h);
    if (!w) continue;
    if (c && w->windowClass != c) continue;
    // Compares the stored text exactly, case included, without asking the window procedure.
    if (caption && w->text != caption) continue;
    return h;
  }
  return HWND{};
}

}  // namespace Platform::Window
