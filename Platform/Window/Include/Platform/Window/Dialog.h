#pragma once
// Dialogs from templates in the program's own tables, modeless and modal,
// the dialog keys, and message boxes.
//
// Dialog units use fixed base units of 6 x 13 pixels: x pixels = x * 6 / 4,
// y pixels = y * 13 / 8 (rounded). A dialog window has the class "#32770"
// (DLGWINDOWEXTRA bytes for DWLP_MSGRESULT, DWLP_DLGPROC and DWLP_USER) and
// the default dialog procedure, which calls the dialog's procedure first.

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Window/Types.h"

namespace Platform::Window {

inline constexpr char16_t kDialogClass[] = u"#32770";

struct DialogItemTemplate {
  std::u16string className;  // "Button", "Static", "Edit", "RichEdit20A", ...
  std::u16string text;
  int32_t id = 0;
  uint32_t style = 0;  // WS_CHILD is added
  uint32_t exStyle = 0;
  int16_t x = 0;  // dialog units
  int16_t y = 0;
  int16_t cx = 0;
  int16_t cy = 0;
};

struct DialogTemplate {
  uint32_t style = 0;  // WS_*, DS_* (DS_CENTER centres on the work area)
  uint32_t exStyle = 0;
  int16_t x = 0;  // dialog units, relative to the owner's client area (the screen without one)
  int16_t y = 0;
  int16_t cx = 0;  // client size
  int16_t cy = 0;
  std::u16string title;
  std::u16string fontFace;  // with DS_SETFONT: the font sent to every control
  uint16_t pointSize = 8;
  std::vector<DialogItemTemplate> items;
};

// Base units: the low word horizontal (6), the high word vertical (13).
uint32_t GetDialogBaseUnits();
int32_t DialogUnitsToPixelsX(int32_t units);
int32_t DialogUnitsToPixelsY(int32_t units);
bool MapDialogRect(HWND dialog, RECT* rect);

// Creates the dialog and its controls, sends WM_SETFONT to each control (with
// DS_SETFONT) and WM_INITDIALOG (wParam the first tab stop, lParam the
// argument); a TRUE answer gives that control the focus. Shown at once when
// the template has WS_VISIBLE.
HWND CreateModelessDialog(const DialogTemplate& dialog, HWND owner, DLGPROC procedure, LPARAM argument);
HWND CreateModelessDialog(HINSTANCE instance, int32_t templateId, HWND owner, DLGPROC procedure, LPARAM argument);
// Runs the dialog on the calling thread (any thread) with its own message
// loop, the owner disabled until it ends. Answers the EndDialog result, -1
// when the dialog cannot be made. A WM_QUIT ends the loop (the dialog answers
// 0) and is posted again for the loop outside.
intptr_t RunModalDialog(const DialogTemplate& dialog, HWND owner, DLGPROC procedure, LPARAM argument);
intptr_t RunModalDialog(HINSTANCE instance, int32_t templateId, HWND owner, DLGPROC procedure, LPARAM argument);
// Ends a modal dialog with the result (its loop returns after the current
// message); hides a modeless one.
bool EndDialog(HWND dialog, intptr_t result);

// Keyboard navigation for a dialog: takes every message for the dialog or
// its controls (answering true, after dispatching it itself) and no other.
// Tab and Shift+Tab move over enabled, visible WS_TABSTOP controls; Enter
// clicks the focused push button, else the default button (DM_GETDEFID:
// the default id, else a BS_DEFPUSHBUTTON control), else sends IDOK; Escape
// sends IDCANCEL; arrows move within a WS_GROUP group; a mnemonic key (Alt
// or, when the focus takes no characters, the plain key) clicks its button.
bool HandleDialogMessage(HWND dialog, MSG* message);
LRESULT DefaultDialogProcedure(HWND dialog, uint32_t message, WPARAM wParam, LPARAM lParam);

HWND GetNextDialogTabItem(HWND dialog, HWND control, bool previous);
HWND GetNextDialogGroupItem(HWND dialog, HWND control, bool previous);
bool SetDialogItemText(HWND dialog, int32_t id, const char16_t* text);
std::u16string GetDialogItemText(HWND dialog, int32_t id);
LRESULT SendDialogItemMessage(HWND dialog, int32_t id, uint32_t message, WPARAM wParam, LPARAM lParam);
bool CheckDialogButton(HWND dialog, int32_t id, uint32_t state);
uint32_t IsDialogButtonChecked(HWND dialog, int32_t id);

// A modal message box on the calling thread (any thread), owner disabled
// meanwhile: MB_OK, MB_OKCANCEL, MB_YESNO, MB_YESNOCANCEL, MB_RETRYCANCEL,
// MB_ABORTRETRYIGNORE, an MB_ICON* picture, MB_DEFBUTTON*. Answers the IDOK,
// IDCANCEL, IDYES, ... of the button chosen. Escape and the close box answer
// IDCANCEL where there is a Cancel button, IDOK for MB_OK, and do nothing
// otherwise (Yes/No must be chosen). The box's controls: the text (id
// 0xFFFF), the icon (id 20), the buttons by their result ids.
int32_t ShowMessageBox(HWND owner, const char16_t* text, const char16_t* caption, uint32_t type);
inline constexpr int32_t kMessageBoxTextId = 0xFFFF;
inline constexpr int32_t kMessageBoxIconId = 20;

}  // namespace Platform::Window
