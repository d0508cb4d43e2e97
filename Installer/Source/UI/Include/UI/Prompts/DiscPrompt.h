#pragma once
// The insert-disc prompt (dialog 104), on the UI thread for WM_APP+1: it
// stays until the medium is in a drive (found by OK, by Enter, or when the
// medium arrives by itself) or the user cancels; after a disc change the
// product data is read again from the new disc's installer archive.
//
//   char root[kMediaResultSize] = {};
//   DiscPrompt::Show(instance, owner, "VELMORA_DISC2", "Data\\disc2.tqx", "2", root);

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Platform/Window/Types.h"

inline constexpr int32_t kDiscPromptDialogId = 104;
inline constexpr int32_t kDiscPromptIconId = 1048;
inline constexpr int32_t kDiscPromptTextId = 1016;

class DiscPrompt {
 public:
  // result: kMediaResultSize (260) bytes. On return it holds the root of
  // the drive with the medium ("X:\"), or is empty when the user cancelled
  // or closed the prompt. The medium already in a drive: no dialog, no
  // reload.
  static void Show(Platform::Window::HINSTANCE instance, Platform::Window::HWND owner, std::string_view volumeLabel,
                   std::string_view checkFile, std::string_view discTitle, char* result);

  static intptr_t DialogProc(Platform::Window::HWND dialog, uint32_t message, Platform::Window::WPARAM wParam,
                             Platform::Window::LPARAM lParam);

 private:
  DiscPrompt() = default;
  bool Find();

  std::string volumeLabel_;
  std::string checkFile_;
  std::string foundDrive_;
  std::u16string promptText_;
  std::u16string okText_;
  std::u16string cancelText_;
  Platform::Window::HWND owner_;
};

// Reads "ProductData.xml" of "<root>Installer Tome.tqx" (opened with
// priority 1000) into the product data: its values replace those of the
// same names, the others stay. Every failure is silent; always true.
bool ReloadDiscProductData(std::string_view root);

// The dialog templates of the prompts (registered once).
void RegisterPromptResources();
