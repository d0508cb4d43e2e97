// Menus, the system menu and the modal popup menu loop.

#include "Platform/Window/Menu.h"

#include <algorithm>

#include "Platform/Window/Input.h"
#include "Platform/Window/Painting.h"
#include "Platform/Window/Queue.h"
#include "Platform/Window/TextMeasurer.h"
#include "Platform/Window/Window.h"
#include "WindowSystem.h"

namespace Platform::Window {

using namespace Internal;

namespace {

// Keeps menus as records in a shared table keyed by handle number, and runs a popup as a real
// window with its own message loop. The editing calls take the lock, look the record up by handle
// and change its item list. TrackPopupMenu lets the owner adjust the menu first, copies the items,
// lays them out and stores the rectangles in the popup window's attached state, where the painting
// and query side reads them back. Helpers that return record pointers or end in Locked need the
// lock held by the caller, and such pointers must not be kept after it is released.
MenuRecord* FindMenu(HMENU menu) {
  auto& m = Sys().menus;
  auto it = m.find(menu.Value());
  return it == m.end() ? nullptr : it->second.get();
}

// Handles come from a rising counter, so a destroyed menu's number is not handed out again by the
// next creation. The handle is copied out before the record is moved into the table, since the
// local pointer is empty afterwards.
HMENU NewMenuLocked(bool system) {
  System& s = Sys();
  auto m = std::make_unique<MenuRecord>();
  m->handle = HMENU{s.nextMenu++};
  m->system = system;
  HMENU h = m->handle;
  s.menus.emplace(h.Value(), std::move(m));
  return h;
}

// Clears first, so it serves both to fill a new menu and to put back the standard items in an
// existing one.
void FillSystemMenu(MenuRecord& m) {
  m.items.clear();
  m.items.push_back(MenuItem{SC_RESTORE, 0, u"&Restore", HMENU{}});
  m.items.push_back(MenuItem{SC_MOVE, 0, u"&Move", HMENU{}});
  m.items.push_back(MenuItem{SC_SIZE, 0, u"&Size", HMENU{}});
  m.items.push_back(MenuItem{SC_MINIMIZE, 0, u"Mi&nimize", HMENU{}});
  m.items.push_back(MenuItem{SC_MAXIMIZE, 0, u"Ma&ximize", HMENU{}});
  m.items.push_back(MenuItem{0, MF_SEPARATOR, u"", HMENU{}});
  m.items.push_back(MenuItem{SC_CLOSE, 0, u"&Close\tAlt+F4", HMENU{}});
  // The default is stored as a position, not a command: Close is the seventh item, so index 6.
  // Adding or reordering items above means changing this number too.
  m.defaultItem = 6;
}

// Position of an item by command (searching submenus is not needed here) or
// by position; -1 when there is none (lock held).
int32_t ItemIndex(const MenuRecord& m, uint32_t item, uint32_t flags) {
  // By position, anything past the end gives -1, so callers can index the list without a further
  // check.
  if (flags & MF_BYPOSITION) return item < m.items.size() ? static_cast<int32_t>(item) : -1;
  for (size_t i = 0; i < m.items.size(); ++i) {
    // Separators and submenu entries are passed over, so a search for command 0 does not land on a
    // separator whose id is 0. With duplicate ids the first one wins.
    if (!(m.items[i].flags & (MF_SEPARATOR | MF_POPUP)) && m.items[i].id == item) return static_cast<int32_t>(i);
  }
  return -1;
}

// Destroys a menu together with the submenus it holds; an unknown handle is ignored. Lock held.
void DestroyMenuLocked(HMENU menu) {
  MenuRecord* m = FindMenu(menu);
  if (!m) return;
  // The submenu handles are gathered before the erase, which frees the record. Erasing before the
  // recursion also ends it if a menu contains itself, because the second visit no longer finds it.
  std::vector<HMENU> subs;
  for (const MenuItem& i : m->items)
    if (i.flags & MF_POPUP) subs.push_back(i.submenu);
  Sys().menus.erase(menu.Value());
  for (HMENU s : subs) DestroyMenuLocked(s);
}

// Builds an item from the caller's flags and untyped value, which is a submenu handle with
// MF_POPUP and a command id otherwise.
MenuItem MakeItem(uint32_t flags, uintptr_t idOrSubmenu, const char16_t* text) {
  MenuItem item;
  // Only the state and kind bits are kept. MF_BYPOSITION is dropped here, so InsertMenu can pass
  // on the same flags it used for the lookup.
  item.flags = flags & (MF_GRAYED | MF_DISABLED | MF_CHECKED | MF_SEPARATOR | MF_POPUP);
  if (flags & MF_POPUP) {
    item.submenu = HMENU{static_cast<uint32_t>(idOrSubmenu)};
  } else {
    item.id = static_cast<uint32_t>(idOrSubmenu);
  }
  if (text && !(flags & MF_SEPARATOR)) item.text = text;
  return item;
}

// Gives the letter after the first single ampersand, with a to z raised to upper case, or 0 when
// there is none. "Mi&nimize" gives N. The loop stops one short of the end, so a trailing ampersand
// never reads past the text.
char16_t Mnemonic(const std::u16string& text) {
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == u'&') {
      // A doubled ampersand stands for a literal one, so both are stepped over: "A&&B&c" gives C,
      // not an ampersand.
      if (text[i + 1] == u'&') {
        ++i;
        continue;
      }
      char16_t c = text[i + 1];
      return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
    }
  }
  return 0;
}

// State of an open menu window.
struct MenuWindowState : Attachment {
  HMENU menu;
  // Item rectangles in client coordinates, in item order, as laid out when the menu opened.
  std::vector<RECT> rects;
  // Index of the highlighted item, -1 for none.
  int32_t selected = -1;
};

// Gives null for a missing window and also for one whose attachment is of another kind, so callers
// can pass any window handle. Lock held.
MenuWindowState* StateOf(HWND window) {
  WindowRecord* w = FindAny(window);
  return w ? dynamic_cast<MenuWindowState*>(w->control.get()) : nullptr;
}

// The popup opened last, read and written under the lock; an empty handle means none.
HWND g_openMenuWindow;

}  // namespace

LRESULT Internal::MenuWindowProcedure(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_NCCREATE: {
      Lock lock = Acquire();
      // The state is attached during creation, so TrackPopupMenu can fill it as soon as
      // CreateWindow returns.
      if (WindowRecord* w = FindAny(window)) w->control = std::make_unique<MenuWindowState>();
      return 1;
    }
    case WM_MOUSEACTIVATE:
      // A click on the popup must not take activation away from the owner.
      return MA_NOACTIVATE;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(window, &ps);
      PaintControl(window, dc);
      EndPaint(window, &ps);
      return 0;
    }
    case WM_ERASEBKGND:
      // Reports the background as erased, which leaves the drawing to WM_PAINT.
      return 1;
    default:
      return DefaultWindowProcedure(window, message, wParam, lParam);
  }
}

namespace {

// Finds the item under a screen point, or -1. Separators have rectangles and are found as well, so
// callers must test the result before using it.
int32_t ItemAt(HWND menuWindow, POINT screen) {
  Lock lock = Acquire();
  WindowRecord* w = FindAny(menuWindow);
  MenuWindowState* st = StateOf(menuWindow);
  if (!w || !st) return -1;
  // The stored rectangles are relative to the client area, so the point is moved there first.
  POINT o = ClientOrigin(*w);
  POINT p{screen.x - o.x, screen.y - o.y};
  for (size_t i = 0; i < st->rects.size(); ++i)
    if (Graphics::PtInRect(st->rects[i], p)) return static_cast<int32_t>(i);
  return -1;
}

// Tests the whole window, border included. A point on the border is therefore inside while ItemAt
// gives -1, and a click there neither closes the menu nor chooses anything.
bool InsideWindow(HWND window, POINT screen) {
  RECT r;
  return GetWindowRect(window, &r) && Graphics::PtInRect(r, screen);
}

}  // namespace

namespace Internal {

// Lock held. Clearing the handle makes a second call do nothing.
void DestroySystemMenu(WindowRecord& w) {
  if (w.systemMenu) {
    DestroyMenuLocked(w.systemMenu);
    w.systemMenu = HMENU{};
  }
}

// Enables and greys the system menu's items by the window's state, as the
// layer does before each opening (the window's WM_INITMENUPOPUP comes after).
void PrepareSystemMenu(HWND window, HMENU menu) {
  Lock lock = Acquire();
  WindowRecord* w = FindAny(window);
  MenuRecord* m = FindMenu(menu);
  if (!w || !m) return;
  const uint32_t style = w->style;
  const bool minimized = (style & WS_MINIMIZE) != 0, maximized = (style & WS_MAXIMIZE) != 0;
  const bool noClose = w->windowClass && (w->windowClass->style & CS_NOCLOSE);
  // For example, a maximized window with a sizing frame and both boxes gets Restore and Minimize
  // enabled, and Move, Size and Maximize grey.
  for (MenuItem& item : m->items) {
    bool enabled = true;
    switch (item.id) {
      case SC_RESTORE:
        enabled = minimized || maximized;
        break;
      case SC_MOVE:
        enabled = !maximized;
        break;
      case SC_SIZE:
        enabled = (style & WS_THICKFRAME) && !maximized && !minimized;
        break;
      case SC_MINIMIZE:
        enabled = (style & WS_MINIMIZEBOX) && !minimized;
        break;
      case SC_MAXIMIZE:
        enabled = (style & WS_MAXIMIZEBOX) && !maximized;
        break;
      case SC_CLOSE:
        // Programs grey Close themselves (a Yes/No box); only the class style forces it.
        if (!noClose) continue;
        enabled = false;
        break;
      default:
        // Separators and items the program added keep the state they have.
        continue;
    }
    if (item.flags & MF_SEPARATOR) continue;
    // Enabling clears both bits, because either one alone makes an item unchoosable.
    item.flags = enabled ? (item.flags & ~(MF_GRAYED | MF_DISABLED)) : (item.flags | MF_GRAYED);
  }
}

}  // namespace Internal

// The system menu is made on first request and then reused, so a program's changes to it last.
// With revert, the items are reset in place under the same handle and an empty handle is returned.
HMENU GetSystemMenu(HWND window, bool revert) {
  Lock lock = Acquire();
  WindowRecord* w = FindOrFail(window);
  if (!w) return HMENU{};
  if (revert) {
    if (w->systemMenu) {
      if (MenuRecord* m = FindMenu(w->systemMenu)) FillSystemMenu(*m);
    }
    return HMENU{};
  }
  // A window without WS_SYSMENU gets no new menu, but one it already has is still returned.
  if (!(w->style & WS_SYSMENU) && !w->systemMenu) return HMENU{};
  // The stored handle can be stale if the program passed it to DestroyMenu, so it is looked up
  // again and a fresh menu is made when the record is gone.
  if (!w->systemMenu || !FindMenu(w->systemMenu)) {
    w->systemMenu = NewMenuLocked(true);
    FillSystemMenu(*FindMenu(w->systemMenu));
  }
  return w->systemMenu;
}

HMENU CreatePopupMenu() {
  Lock lock = Acquire();
  return NewMenuLocked(false);
}

// Takes the submenus along, so their handles become invalid too.
bool DestroyMenu(HMENU menu) {
  Lock lock = Acquire();
  if (!FindMenu(menu)) {
    SetLastError(ERROR_INVALID_MENU_HANDLE);
    return false;
  }
  DestroyMenuLocked(menu);
  return true;
}

bool IsMenu(HMENU menu) {
  Lock lock = Acquire();
  return FindMenu(menu) != nullptr;
}

bool AppendMenu(HMENU menu, uint32_t flags, uintptr_t idOrSubmenu, const char16_t* text) {
  Lock lock = Acquire();
  MenuRecord* m = FindMenu(menu);
  if (!m) {
    SetLastError(ERROR_INVALID_MENU_HANDLE);
    return false;
  }
  m->items.push_back(MakeItem(flags, idOrSubmenu, text));
  return true;
}

// With MF_BYPOSITION the position is an index; otherwise it is the command id of the item to
// insert before.
bool InsertMenu(HMENU menu, uint32_t position, uint32_t flags, uintptr_t idOrSubmenu, const char16_t* text) {
  Lock lock = Acquire();
  MenuRecord* m = FindMenu(menu);
  if (!m) {
    SetLastError(ERROR_INVALID_MENU_HANDLE);
    return false;
  }
  int32_t at = ItemIndex(*m, position, flags);
  // With no such item the new one goes at the end.
  if (at < 0) at = static_cast<int32_t>(m->items.size());
  m->items.insert(m->items.begin() + at, MakeItem(flags, idOrSubmenu, text));
  // Keeps the default on the same item: with default 2, an insert at 1 or 2 moves it to 3, and an
  // insert at 3 leaves it.
  if (m->defaultItem >= at) m->defaultItem++;
  return true;
}

namespace {
// Shared by RemoveMenu and DeleteMenu, which differ only in what happens to a submenu.
bool RemoveItem(HMENU menu, uint32_t item, uint32_t flags, bool destroySubmenu) {
  Lock lock = Acquire();
  MenuRecord* m = FindMenu(menu);
  if (!m) {
    SetLastError(ERROR_INVALID_MENU_HANDLE);
    return false;
  }
  const int32_t at = ItemIndex(*m, item, flags);
  if (at < 0) return false;
  // The submenu handle is read before the erase invalidates the item.
  HMENU sub = m->items[static_cast<size_t>(at)].submenu;
  m->items.erase(m->items.begin() + at);
  // Removing the default item leaves the menu without one; removing an earlier item shifts the
  // index down so it still names the same item.
  if (m->defaultItem == at) {
    m->defaultItem = -1;
  } else if (m->defaultItem > at) {
    m->defaultItem--;
  }
  if (destroySubmenu && sub) DestroyMenuLocked(sub);
  return true;
}
}  // namespace

// The submenu stays alive, and the caller can go on using its handle.
bool RemoveMenu(HMENU menu, uint32_t item, uint32_t flags) { return RemoveItem(menu, item, flags, false); }
bool DeleteMenu(HMENU menu, uint32_t item, uint32_t flags) { return RemoveItem(menu, item, flags, true); }

// Replaces both state bits with those in flags, so passing neither enables the item. Returns the
// earlier bits, where 0 means it was enabled; kMenuError means no such menu or item.
uint32_t EnableMenuItem(HMENU menu, uint32_t item, uint32_t flags) {
  Lock lock = Acquire();
  MenuRecord* m = FindMenu(menu);
  if (!m) return kMenuError;
  const int32_t at = ItemIndex(*m, item, flags);
  if (at < 0) return kMenuError;
  MenuItem& i = m->items[static_cast<size_t>(at)];
  const uint32_t old = i.flags & (MF_GRAYED | MF_DISABLED);
  i.flags = (i.flags & ~(MF_GRAYED | MF_DISABLED)) | (flags & (MF_GRAYED | MF_DISABLED));
  return old;
}

uint32_t CheckMenuItem(HMENU menu, uint32_t item, uint32_t flags) {
  Lock lock = Acquire();
  MenuRecord* m = FindMenu(menu);
  if (!m) return kMenuError;
  const int32_t at = ItemIndex(*m, item, flags);
  if (at < 0) return kMenuError;
  MenuItem& i = m->items[static_cast<size_t>(at)];
  const uint32_t old = i.flags & MF_CHECKED;
  i.flags = (i.flags & ~MF_CHECKED) | (flags & MF_CHECKED);
  return old;
}

// The default is held by the menu and not in the item's flags, so its bit is added here.
uint32_t GetMenuState(HMENU menu, uint32_t item, uint32_t flags) {
  Lock lock = Acquire();
  MenuRecord* m = FindMenu(menu);
  if (!m) return kMenuError;
  const int32_t at = ItemIndex(*m, item, flags);
  if (at < 0) return kMenuError;
  uint32_t state = m->items[static_cast<size_t>(at)].flags;
  if (m->defaultItem == at) state |= MF_DEFAULT;
  return state;
}

int32_t GetMenuItemCount(HMENU menu) {
  Lock lock = Acquire();
  MenuRecord* m = FindMenu(menu);
  return m ? static_cast<int32_t>(m->items.size()) : -1;
}

uint32_t GetMenuItemId(HMENU menu, int32_t position) {
  Lock lock = Acquire();
  MenuRecord* m = FindMenu(menu);
  if (!m || position < 0 || static_cast<size_t>(position) >= m->items.size()) return kMenuError;
  const MenuItem& i = m->items[static_cast<size_t>(position)];
  // A submenu entry has no command id of its own to report.
  if (i.flags & MF_POPUP) return kMenuError;
  return i.id;
}

std::u16string GetMenuText(HMENU menu, uint32_t item, uint32_t flags) {
  Lock lock = Acquire();
  MenuRecord* m = FindMenu(menu);
  if (!m) return {};
  const int32_t at = ItemIndex(*m, item, flags);
  return at < 0 ? std::u16string() : m->items[static_cast<size_t>(at)].text;
}

bool SetMenuDefaultItem(HMENU menu, uint32_t item, bool byPosition) {
  Lock lock = Acquire();
  MenuRecord* m = FindMenu(menu);
  if (!m) return false;
  // kMenuError as the item means no default, matching what GetMenuDefaultItem returns in that
  // case.
  if (item == kMenuError) {
    m->defaultItem = -1;
    return true;
  }
  const int32_t at = ItemIndex(*m, item, byPosition ? MF_BYPOSITION : MF_BYCOMMAND);
  if (at < 0) return false;
  m->defaultItem = at;
  return true;
}

uint32_t GetMenuDefaultItem(HMENU menu, bool byPosition, uint32_t flags) {
  Lock lock = Acquire();
  MenuRecord* m = FindMenu(menu);
  if (!m || m->defaultItem < 0) return kMenuError;
  // The index is in range because inserting, removing and refilling keep defaultItem in step with
  // the list.
  const MenuItem& i = m->items[static_cast<size_t>(m->defaultItem)];
  // A greyed default counts as none unless the caller asks for it with GMDI_USEDISABLED.
  if (!(flags & GMDI_USEDISABLED) && (i.flags & (MF_GRAYED | MF_DISABLED))) return kMenuError;
  return byPosition ? static_cast<uint32_t>(m->defaultItem) : i.id;
}

// Shows the menu and does not return until it closes. With TPM_RETURNCMD the result is the chosen
// command id, or 0; otherwise it is 1 for a choice and 0 for none, and the command goes to the
// owner as a message.
int32_t TrackPopupMenu(HMENU menu, uint32_t flags, int32_t x, int32_t y, HWND owner) {
  bool system;
  {
    Lock lock = Acquire();
    MenuRecord* m = FindMenu(menu);
    if (!m || !FindOrFail(owner)) return 0;
    // Copied out because the record may change or vanish once the lock is released for the owner's
    // messages.
    system = m->system;
  }
  SendMessage(owner, WM_ENTERMENULOOP, 1, 0);
  // The owner may edit the menu while handling this, so it must come before the items are read.
  // The high word of the last parameter tells it whether this is the system menu.
  SendMessage(owner, WM_INITMENUPOPUP, ToParam(menu), MakeLParam(0, system ? 1 : 0));

  // Lay the items out as they are after the owner's changes.
  std::vector<MenuItem> items;
  int32_t defaultItem;
  {
    Lock lock = Acquire();
    MenuRecord* m = FindMenu(menu);
    if (!m) return 0;
    // The loop works on this copy, so a choice still refers to the item that was laid out even if
    // the menu is edited while open.
    items = m->items;
    defaultItem = m->defaultItem;
  }
  (void)defaultItem;
  TextMeasurer& measure = GetTextMeasurer();
  const int32_t line = measure.Metrics(HFONT{}).tmHeight;
  const int32_t itemHeight = line + 6, separatorHeight = 7;
  int32_t width = 0, height = 0;
  std::vector<RECT> rects;
  for (const MenuItem& i : items) {
    std::u16string label = i.text;
    std::u16string accel;
    // Text after a tab is the shortcut, measured apart from the label: "&Close\tAlt+F4" becomes
    // "Close" and "Alt+F4", with 24 pixels between them.
    if (size_t tab = label.find(u'\t'); tab != std::u16string::npos) {
      accel = label.substr(tab + 1);
      label.resize(tab);
    }
    label.erase(std::remove(label.begin(), label.end(), u'&'), label.end());
    int32_t w = measure.Width(HFONT{}, label) + (accel.empty() ? 0 : 24 + measure.Width(HFONT{}, accel));
    width = std::max(width, w + 48);
    const int32_t h = (i.flags & MF_SEPARATOR) ? separatorHeight : itemHeight;
    // The right edge waits until the widest item is known. With a line height of 16, an item, a
    // separator and an item start at 0, 22 and 29.
    rects.push_back(RECT{0, height, 0, height + h});
    height += h;
  }
  for (RECT& r : rects) r.right = width;
  const int32_t border = GetSystemMetric(SM_CXBORDER);
  // The size passed is that of the whole window, so the border is added on both sides of the
  // laid-out area.
  HWND popup =
      CreateWindow(WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, u"#32768", nullptr, WS_POPUP | WS_BORDER, x, y,
                   width + 2 * border, height + 2 * border, owner, 0, HINSTANCE{}, nullptr);
  if (!popup) {
    SendMessage(owner, WM_EXITMENULOOP, 1, 0);
    return 0;
  }
  {
    Lock lock = Acquire();
    if (MenuWindowState* st = StateOf(popup)) {
      st->menu = menu;
      st->rects = rects;
    }
    g_openMenuWindow = popup;
  }
  ShowWindow(popup, SW_SHOWNA);
  // With the capture, clicks outside the popup reach this loop too, which is how they can close
  // it.
  SetCapture(popup);

  auto select = [&](int32_t index) {
    Lock lock = Acquire();
    MenuWindowState* st = StateOf(popup);
    // An unchanged selection returns early, so moving the mouse within one item causes no repaint.
    if (!st || st->selected == index) return;
    st->selected = index;
    if (WindowRecord* w = FindAny(popup)) {
      w->update.assign(1, RECT{0, 0, w->client.Width(), w->client.Height()});
      MarkPaint(*w);
    }
  };
  auto selectable = [&](int32_t i) {
    return i >= 0 && static_cast<size_t>(i) < items.size() && !(items[static_cast<size_t>(i)].flags & MF_SEPARATOR);
  };
  auto choosable = [&](int32_t i) {
    // Submenu entries can be highlighted but not chosen.
    return selectable(i) && !(items[static_cast<size_t>(i)].flags & (MF_GRAYED | MF_DISABLED | MF_POPUP));
  };
  int32_t chosen = -1;
  int32_t selected = -1;
  MSG m;
  for (;;) {
    int32_t r = GetMessage(&m, HWND{}, 0, 0);
    if (r == 0) {
      // The quit message is posted again so that the outer message loop also sees it and ends.
      PostQuitMessage(static_cast<int32_t>(m.wParam));
      break;
    }
    // Losing the capture or the window closes the menu without a choice.
    if (r < 0 || !IsWindow(popup) || GetCapture() != popup) break;
    if (m.message == WM_MOUSEMOVE || m.message == WM_NCMOUSEMOVE) {
      selected = ItemAt(popup, m.pt);
      select(selectable(selected) ? selected : -1);
      continue;
    }
    if (m.message == WM_LBUTTONDOWN || m.message == WM_RBUTTONDOWN || m.message == WM_LBUTTONDBLCLK ||
        m.message == WM_NCLBUTTONDOWN || m.message == WM_NCRBUTTONDOWN || m.message == WM_NCLBUTTONDBLCLK) {
      if (!InsideWindow(popup, m.pt)) break;
      // A press inside does nothing yet; the choice is made on release.
      continue;
    }
    if (m.message == WM_LBUTTONUP || m.message == WM_RBUTTONUP || m.message == WM_NCLBUTTONUP ||
        m.message == WM_NCRBUTTONUP) {
      // A release outside leaves the menu open, such as that of the click which opened it.
      if (!InsideWindow(popup, m.pt)) continue;
      const int32_t at = ItemAt(popup, m.pt);
      if (choosable(at)) {
        chosen = at;
        break;
      }
      continue;
    }
    if (m.message == WM_KEYDOWN || m.message == WM_SYSKEYDOWN) {
      const uint32_t vk = static_cast<uint32_t>(m.wParam);
      if (vk == VK_ESCAPE) break;
      if (vk == VK_RETURN) {
        if (choosable(selected)) {
          chosen = selected;
          break;
        }
        continue;
      }
      if (vk == VK_UP || vk == VK_DOWN) {
        const int32_t n = static_cast<int32_t>(items.size());
        // Steps past separators and wraps at both ends, in at most n steps. In the standard system
        // menu, Down from Maximize (4) meets the separator at 5 and stops at Close (6); Down again
        // gives 0. An empty menu skips the loop and so the division by n.
        for (int32_t step = 0; step < n; ++step) {
          selected = vk == VK_DOWN ? (selected + 1 + n) % n : (selected <= 0 ? n - 1 : selected - 1);
          if (selectable(selected)) break;
        }
        select(selected);
        continue;
      }
      // Turns the key into a character message, which this loop picks up for the mnemonics. The
      // key itself is not dispatched.
      TranslateMessage(m);
      continue;
    }
    if (m.message == WM_CHAR || m.message == WM_SYSCHAR) {
      char16_t c = static_cast<char16_t>(m.wParam);
      if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
      for (size_t i = 0; i < items.size(); ++i) {
        // Greyed items do not take the key, so a later item with the same letter can.
        if (Mnemonic(items[i].text) == c && choosable(static_cast<int32_t>(i))) {
          chosen = static_cast<int32_t>(i);
          break;
        }
      }
      if (chosen >= 0) break;
      continue;
    }
    // Leftover key and mouse messages are dropped, so no other window reacts to them while the
    // menu is open.
    if (m.message == WM_KEYUP || m.message == WM_SYSKEYUP ||
        (m.message >= WM_MOUSEFIRST && m.message <= WM_MOUSELAST) ||
        (m.message >= WM_NCMOUSEMOVE && m.message <= WM_NCMBUTTONDBLCLK))
      continue;
    // Everything else, painting included, is delivered as usual.
    TranslateMessage(m);
    DispatchMessage(m);
  }
  // If another window took the capture in the meantime, it keeps it.
  if (GetCapture() == popup) ReleaseCapture();
  {
    Lock lock = Acquire();
    if (g_openMenuWindow == popup) g_openMenuWindow = HWND{};
  }
  DestroyWindow(popup);
  SendMessage(owner, WM_EXITMENULOOP, 1, 0);
  const uint32_t id = chosen >= 0 ? items[static_cast<size_t>(chosen)].id : 0;
  if (flags & TPM_RETURNCMD) return static_cast<int32_t>(id);
  // Posted, not sent, so the owner handles the command after this call has returned.
  if (id && !(flags & TPM_NONOTIFY)) PostMessage(owner, system ? WM_SYSCOMMAND : WM_COMMAND, id, 0);
  return chosen >= 0 ? 1 : 0;
}

HMENU GetMenuOfWindow(HWND menuWindow) {
  Lock lock = Acquire();
  MenuWindowState* st = StateOf(menuWindow);
  return st ? st->menu : HMENU{};
}

// Pairs the menu's current items with the rectangles from opening time. Stops at the shorter list,
// since items added while the menu is open have no rectangle.
std::vector<MenuItemView> GetMenuItemViews(HWND menuWindow) {
  Lock lock = Acquire();
  MenuWindowState* st = StateOf(menuWindow);
  std::vector<MenuItemView> out;
  if (!st) return out;
  MenuRecord* m = FindMenu(st->menu);
  if (!m) return out;
  for (size_t i = 0; i < m->items.size() && i < st->rects.size(); ++i) {
    MenuItemView v;
    v.id = m->items[i].id;
    v.flags = m->items[i].flags | (m->defaultItem == static_cast<int32_t>(i) ? MF_DEFAULT : 0);
    v.text = m->items[i].text;
    v.rect = st->rects[i];
    v.selected = st->selected == static_cast<int32_t>(i);
    out.push_back(std::move(v));
  }
  return out;
}

HWND GetOpenMenuWindow() {
  Lock lock = Acquire();
  // A popup destroyed in some other way may still be recorded here, so the handle is checked
  // first.
  return FindAny(g_openMenuWindow) ? g_openMenuWindow : HWND{};
}

}  // namespace Platform::Window
