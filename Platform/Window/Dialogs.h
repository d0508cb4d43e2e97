#pragma once
// State of a dialog window, kept with the window (private to the layer).

#include <cstdint>
#include <string>

#include "Platform/Window/Types.h"
#include "WindowSystem.h"

namespace Platform::Window::Internal {

struct DialogState : Attachment {
  bool modal = false;
  bool ended = false;
  intptr_t result = 0;
  HWND savedFocus;
  HFONT font;
  bool ownsFont = false;
  int32_t defId = 0;
};

// The dialog's state, or none for a window that is no dialog. Used on the
// dialog's own thread.
DialogState* DialogStateOf(HWND dialog);
// The key after the first single "&" (upper-cased), 0 for none.
char16_t MnemonicOf(const std::u16string& text);

}  // namespace Platform::Window::Internal
