/*
 * Centres windows and gives dialogs their font and icons. ApplyDialogFontAndIcons acts only on
 * WM_INITDIALOG, when the child controls already exist, so it can be handed every dialog message.
 */
#include "UI/Dialogs/DialogUtilities.h"

#include "Engine/SymbolTable.h"
#include "Operations/DialogFont.h"
#include "Operations/WindowsUtilities.h"
#include "Platform/Window/Constants.h"
#include "Platform/Window/Queue.h"
#include "Platform/Window/Window.h"
#include "UI/Main/InstallerWindow.h"

namespace W = Platform::Window;

void CenterWindow(W::HWND window, W::HWND reference) {
  W::RECT area;
  // Windows parks a minimized window off the visible screen, so centring on it would hide the
  // dialog; the work area is used instead.
  if (!reference || W::IsIconic(reference) || !W::GetWindowRect(reference, &area)) area = W::GetWorkArea();
  W::RECT own;
  if (!W::GetWindowRect(window, &own)) return;
  // Integer division truncates toward zero, as the placement has always been.
  const int32_t x = area.left + (area.Width() - own.Width()) / 2;
  // A window taller than the area gets a negative offset and sticks out on both sides.
  const int32_t y = area.top + (area.Height() - own.Height()) / 2;
  // SWP_NOSIZE makes the two zero sizes ignored.
  W::SetWindowPosition(window, W::HWND_TOP, x, y, 0, 0, W::SWP_NOSIZE);
}

void CenterWindowOnScreen(W::HWND window) { CenterWindow(window, W::HWND{}); }

void ApplyDialogFontAndIcons(W::HWND dialog, uint32_t message, W::WPARAM, W::LPARAM) {
  if (message != W::WM_INITDIALOG) return;
  // The system font before NT cannot show Hangul.
  if (PageLocalization::Instance().Expand("{LanguageCode}") == "Korean" && !IsWindowsNT()) {
    W::EnumerateChildWindows(dialog, &SetGulimFontOnChild, 0);
  }
  const InstallerIcons& icons = InstallerWindow::GetIcons();
  W::SendMessage(dialog, W::WM_SETICON, W::ICON_BIG, W::ToParam(icons.large));
  W::SendMessage(dialog, W::WM_SETICON, W::ICON_SMALL, W::ToParam(icons.small));
}
