#pragma once
// Menus: popup menus and the system menu of a window. There is no menu bar.
//
// The system menu holds Restore, Move, Size, Minimize, Maximize, a
// separator and Close (the default item). Before it opens, its items are
// enabled or greyed by the window's state and styles, then WM_INITMENUPOPUP
// (wParam the menu, lParam high word 1) lets the window change them; a chosen
// item comes back as WM_SYSCOMMAND.

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Window/Types.h"

namespace Platform::Window {

inline constexpr uint32_t MF_BYCOMMAND = 0x0000;
inline constexpr uint32_t MF_BYPOSITION = 0x0400;
inline constexpr uint32_t MF_STRING = 0x0000;
inline constexpr uint32_t MF_ENABLED = 0x0000;
inline constexpr uint32_t MF_GRAYED = 0x0001;
inline constexpr uint32_t MF_DISABLED = 0x0002;
inline constexpr uint32_t MF_UNCHECKED = 0x0000;
inline constexpr uint32_t MF_CHECKED = 0x0008;
inline constexpr uint32_t MF_POPUP = 0x0010;
inline constexpr uint32_t MF_HILITE = 0x0080;
inline constexpr uint32_t MF_SEPARATOR = 0x0800;
inline constexpr uint32_t MF_DEFAULT = 0x1000;
inline constexpr uint32_t MF_SYSMENU = 0x2000;

inline constexpr uint32_t TPM_LEFTALIGN = 0x0000;
inline constexpr uint32_t TPM_RIGHTBUTTON = 0x0002;
inline constexpr uint32_t TPM_NONOTIFY = 0x0080;
inline constexpr uint32_t TPM_RETURNCMD = 0x0100;

inline constexpr uint32_t GMDI_USEDISABLED = 0x0001;

inline constexpr uint32_t kMenuError = 0xFFFFFFFF;

// The window's system menu, made on first use; revert puts the default items
// back (and answers none).
HMENU GetSystemMenu(HWND window, bool revert);
HMENU CreatePopupMenu();
bool DestroyMenu(HMENU menu);
bool IsMenu(HMENU menu);
bool AppendMenu(HMENU menu, uint32_t flags, uintptr_t idOrSubmenu, const char16_t* text);
bool InsertMenu(HMENU menu, uint32_t position, uint32_t flags, uintptr_t idOrSubmenu, const char16_t* text);
// RemoveMenu keeps a submenu alive; DeleteMenu destroys it.
bool RemoveMenu(HMENU menu, uint32_t item, uint32_t flags);
bool DeleteMenu(HMENU menu, uint32_t item, uint32_t flags);
// Answers the previous state (MF_ENABLED, MF_GRAYED, MF_DISABLED bits) or
// kMenuError when there is no such item.
uint32_t EnableMenuItem(HMENU menu, uint32_t item, uint32_t flags);
uint32_t CheckMenuItem(HMENU menu, uint32_t item, uint32_t flags);
// The item's flags (MF_GRAYED, MF_DISABLED, MF_CHECKED, MF_SEPARATOR, MF_POPUP,
// MF_DEFAULT), or kMenuError.
uint32_t GetMenuState(HMENU menu, uint32_t item, uint32_t flags);
int32_t GetMenuItemCount(HMENU menu);                  // -1 for no menu
uint32_t GetMenuItemId(HMENU menu, int32_t position);  // kMenuError for a submenu or none
std::u16string GetMenuText(HMENU menu, uint32_t item, uint32_t flags);
bool SetMenuDefaultItem(HMENU menu, uint32_t item, bool byPosition);  // kMenuError: no default
uint32_t GetMenuDefaultItem(HMENU menu, bool byPosition, uint32_t flags);

// Opens the menu at a screen point in a modal loop on the calling thread:
// the mouse and the keys (arrows, Enter, Escape, item mnemonics) choose.
// With TPM_RETURNCMD it answers the chosen id (0 for none); otherwise it
// posts WM_COMMAND with the id to the owner and answers whether one was
// chosen.
int32_t TrackPopupMenu(HMENU menu, uint32_t flags, int32_t x, int32_t y, HWND owner);

// What a menu window shows, for painting and tests: the open menu of a popup
// window of the menu class "#32768".
struct MenuItemView {
  uint32_t id = 0;
  uint32_t flags = 0;
  std::u16string text;
  RECT rect;  // client coordinates of the menu window
  bool selected = false;
};
HMENU GetMenuOfWindow(HWND menuWindow);
std::vector<MenuItemView> GetMenuItemViews(HWND menuWindow);
// The menu window opened by TrackPopupMenu on any thread, none while none is open.
HWND GetOpenMenuWindow();

}  // namespace Platform::Window
