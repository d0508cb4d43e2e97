/*
 * Builds a GDI font from a face name and a size, and sets one shared Gulim font on the child
 * windows it is given.
 */
#include "Operations/DialogFont.h"

#include <algorithm>

#include "Platform/Window/Constants.h"
#include "Platform/Window/Queue.h"

Platform::Graphics::HFONT CreateDialogFont(std::u16string_view faceName, int32_t pointSize, uint8_t quality) {
  Platform::Graphics::LOGFONTW font;
  // A negative height asks GDI for the character height, without internal leading.
  font.lfHeight = -pointSize;
  font.lfCharSet = Platform::Graphics::DEFAULT_CHARSET;
  font.lfQuality = quality;
  // lfFaceName holds 32 units, so a longer name is cut to 31 to leave room for the terminator.
  const size_t length = std::min<size_t>(faceName.size(), 31);
  std::copy_n(faceName.data(), length, font.lfFaceName);
  font.lfFaceName[length] = u'\0';
  return Platform::Graphics::CreateFontIndirectW(font);
}

bool SetGulimFontOnChild(Platform::Window::HWND child, Platform::Window::LPARAM) {
  // Created on the first call and reused for each later child.
  static const Platform::Graphics::HFONT gulim =
      CreateDialogFont(u"Gulim", 12, Platform::Graphics::ANTIALIASED_QUALITY);
  Platform::Window::SendMessage(child, Platform::Window::WM_SETFONT, Platform::Graphics::ToParam(gulim), 1);
  return true;
}
