#pragma once
// What every window and dialog of the installer shares: centring, the
// dialog set-up (font and icons) and the localized UTF-16 texts.
//
//   intptr_t MyDialogProc(HWND dialog, uint32_t message, WPARAM wParam, LPARAM lParam) {
//     ApplyDialogFontAndIcons(dialog, message, wParam, lParam);
//     ...
//     SetDialogItemText(dialog, 1004, LocalizedTextW("{Cancel}").c_str());
//
// LocalizedTextW(format, args...) comes with "Engine/UiServices.h": the format
// expanded through the localization table, then filled in by the engine's
// checked formatter (a conversion that wants what the call did not pass is
// printed as written), cut to 4095 bytes at a character boundary, in UTF-16.

#include <cstdint>

#include "Engine/UiServices.h"
#include "Platform/Window/Types.h"

// Moves the window, keeping its size, to the centre of the reference's
// window rectangle, or of the desktop work area when there is no reference
// or it is minimised; the window goes to the top of the z-order.
void CenterWindow(Platform::Window::HWND window, Platform::Window::HWND reference);
void CenterWindowOnScreen(Platform::Window::HWND window);

// Called first by every dialog procedure; acts on WM_INITDIALOG only: the
// Gulim font on every child when the page localization's "{LanguageCode}"
// is "Korean" on Windows before NT, then the installer's big and small icon.
void ApplyDialogFontAndIcons(Platform::Window::HWND dialog, uint32_t message, Platform::Window::WPARAM wParam,
                             Platform::Window::LPARAM lParam);
