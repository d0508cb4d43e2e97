#pragma once
// The font the dialog set-up gives every control of a dialog shown in
// Korean on Windows before NT, whose system font cannot show Hangul.

#include <cstdint>
#include <string_view>

#include "Platform/Graphics/Text.h"
#include "Platform/Window/Types.h"

// A font of the face (at most 31 characters) with a character height of the
// point size, the default character set and the given quality.
Platform::Graphics::HFONT CreateDialogFont(std::u16string_view faceName, int32_t pointSize, uint8_t quality);

// Child-window enumeration callback: sends WM_SETFONT with the Gulim font
// (made on the first call and kept for the process) and redraw on; always
// true, so the enumeration goes on. The enumeration value is ignored.
bool SetGulimFontOnChild(Platform::Window::HWND child, Platform::Window::LPARAM value);
