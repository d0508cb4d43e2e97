/*
 * Finds the drive that holds a wanted disc and, if there is none, asks the user to insert it. Show
 * searches first and opens the modal dialog only on failure; DialogProc searches again on OK and
 * whenever a volume arrives, and ends with 1 once the disc is there. Show then writes the drive to
 * the caller's buffer and has the disc's ProductData.xml laid over the product data, while every
 * other ending gives an empty string. The DiscPrompt object on Show's stack carries the search
 * terms, texts and found drive between these steps.
 */
#include "UI/Prompts/DiscPrompt.h"

#include <cstring>
#include <mutex>

#include "Corvane/Sys/Path.h"
#include "Engine/SymbolTable.h"
#include "Engine/SymbolTableParser.h"
#include "Engine/TQXArchive.h"
#include "Engine/UiServices.h"
#include "Operations/WindowsUtilities.h"
#include "Platform/Graphics/Icons.h"
#include "Platform/Media/Media.h"
#include "Platform/Window/Constants.h"
#include "Platform/Window/Controls.h"
#include "Platform/Window/Dialog.h"
#include "Platform/Window/Input.h"
#include "Platform/Window/Resources.h"
#include "Platform/Window/Window.h"
#include "UI/Dialogs/DialogUtilities.h"
#include "UI/Main/InstallerWindow.h"

namespace W = Platform::Window;
namespace M = Platform::Media;

namespace {

W::DialogItemTemplate Item(const char16_t* cls, const char16_t* text, int32_t id, uint32_t style, int16_t x, int16_t y,
                           int16_t cx, int16_t cy) {
  W::DialogItemTemplate item;
  item.className = cls;
  item.text = text;
  item.id = id;
  item.style = style;
  item.x = x;
  item.y = y;
  item.cx = cx;
  item.cy = cy;
  return item;
}

// The texts here are placeholders that WM_INITDIALOG replaces with localized ones. DialogProc
// tests for the ids 1004 (OK) and 1005 (Cancel), so they must match. Positions and sizes are in
// dialog units, not pixels.
W::DialogTemplate DiscPromptTemplate() {
  W::DialogTemplate t;
  t.style = W::WS_POPUP | W::WS_CAPTION | W::WS_SYSMENU | W::DS_MODALFRAME | W::DS_SETFONT | W::DS_CENTER;
  t.cx = 214;
  t.cy = 79;
  t.fontFace = u"MS Shell Dlg";
  t.pointSize = 8;
  t.items = {
      Item(W::kStaticClass, u"", kDiscPromptIconId, W::WS_VISIBLE | W::SS_ICON, 7, 7, 20, 20),
      Item(W::kStaticClass, u"CD Prompt", kDiscPromptTextId, W::WS_VISIBLE | W::SS_LEFT, 39, 7, 168, 38),
      Item(W::kButtonClass, u"OK", 1004, W::WS_VISIBLE | W::WS_TABSTOP | W::BS_DEFPUSHBUTTON, 48, 58, 50, 14),
      Item(W::kButtonClass, u"Cancel", 1005, W::WS_VISIBLE | W::WS_TABSTOP | W::BS_PUSHBUTTON, 115, 58, 50, 14),
  };
  return t;
}

// At most size - 1 bytes of the text and a terminator, cut before a UTF-8
// character that would not fit whole.
void CopyTerminated(char* out, size_t size, std::string_view text) {
  // The size must be at least 1; with 0 the subtraction would wrap around to a huge number.
  size_t length = text.size() < size - 1 ? text.size() : size - 1;
  // Looks at the first byte left out: if it continues a character, the cut moves back to where
  // that character starts. With size 4 and the bytes a, b, C3, A9 the length goes from 3 to 2,
  // leaving "ab".
  if (length < text.size()) {
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  }
  std::memcpy(out, text.data(), length);
  out[length] = '\0';
}

// Held now: a key pressed and let go earlier must not turn a later command
// into OK or Cancel.
bool KeyHeld(uint32_t key) { return (W::GetAsyncKeyState(key) & 0x8000) != 0; }

}  // namespace

void RegisterPromptResources() {
  // Show comes through here each time it has to prompt, but the template is registered only once.
  static std::once_flag once;
  std::call_once(once, [] { W::RegisterDialogTemplate(kDiscPromptDialogId, DiscPromptTemplate()); });
}

bool DiscPrompt::Find() {
  std::string drive;
  if (!FindDiscDrive(volumeLabel_, checkFile_, &drive)) return false;
  // Set only on success, so a failed search leaves the former value.
  foundDrive_ = drive;
  return true;
}

void DiscPrompt::Show(W::HINSTANCE instance, W::HWND owner, std::string_view volumeLabel, std::string_view checkFile,
                      std::string_view discTitle, char* result) {
  // The buffer must hold kMediaResultSize bytes. The call blocks until the prompt is answered.
  if (!result) return;
  DiscPrompt prompt;
  prompt.volumeLabel_ = std::string(volumeLabel);
  prompt.checkFile_ = std::string(checkFile);
  prompt.owner_ = owner;
  if (prompt.Find()) {
    CopyTerminated(result, kMediaResultSize, prompt.foundDrive_);
    return;
  }
  const std::string title(discTitle);
  // The USB wording is used only if the localization has it; otherwise the CD wording is. The
  // disc's title fills the %s.
  prompt.promptText_ = InstallerLocalization::Instance().IsDefined("PleaseInsertUSB%s")
                           ? LocalizedTextW("{PleaseInsertUSB%s}", title)
                           : LocalizedTextW("{PleaseInsertCD%s}", title);
  RegisterPromptResources();
  intptr_t answer;
  {
    // The provider looks at the drives while the prompt waits for a medium.
    M::MediaWatch watch;
    // The dialog gets a pointer to the local prompt, which is sound because the modal call returns
    // only after the dialog has ended.
    answer = W::RunModalDialog(instance ? instance : W::GetProgramInstance(), kDiscPromptDialogId, owner,
                               &DiscPrompt::DialogProc, W::PtrToLParam(&prompt));
  }
  if (answer == 1) {
    CopyTerminated(result, kMediaResultSize, prompt.foundDrive_);
    ReloadDiscProductData(result);
  } else {
    // Cancel (2) and the close box (0) both come out as an empty string.
    result[0] = '\0';
  }
}

intptr_t DiscPrompt::DialogProc(W::HWND dialog, uint32_t message, W::WPARAM wParam, W::LPARAM lParam) {
  ApplyDialogFontAndIcons(dialog, message, wParam, lParam);
  DiscPrompt* self = nullptr;
  if (message == W::WM_INITDIALOG) {
    self = W::LParamToPtr<DiscPrompt>(lParam);
    W::SetWindowValue(dialog, W::DWLP_USER, static_cast<intptr_t>(lParam));
  } else {
    // Messages sent before WM_INITDIALOG find no pointer stored yet and are left to the default
    // handling.
    self = reinterpret_cast<DiscPrompt*>(W::GetWindowValue(dialog, W::DWLP_USER));
  }
  if (!self) return 0;
  switch (message) {
    case W::WM_INITDIALOG: {
      CenterWindow(dialog, self->owner_);
      self->okText_ = LocalizedTextW("{OK}");
      self->cancelText_ = LocalizedTextW("{Cancel}");
      // No system library to take the picture from here, so the fallback.
      W::HICON icon;
      const uint32_t got = Platform::Graphics::ExtractIconExW(u"shell32.dll", 11, &icon, nullptr, 1);
      // A count of 0, or a handle value of 0 or 1, means that no usable icon came back.
      if (got == 0 || icon.Value() <= 1) icon = W::LoadSystemIcon(W::IDI_APPLICATION);
      W::SendDialogItemMessage(dialog, kDiscPromptIconId, W::STM_SETICON, W::ToParam(icon), 0);
      W::SetDialogItemText(dialog, 1004, self->okText_.c_str());
      W::SetDialogItemText(dialog, 1005, self->cancelText_.c_str());
      W::SetDialogItemText(dialog, kDiscPromptTextId, self->promptText_.c_str());
      return 1;
    }
    case W::WM_COMMAND: {
      // The low word is the control and the high word its notification: 0x000003EC is id 1004 with
      // code 0, a click.
      const uint32_t id = static_cast<uint32_t>(wParam & 0xFFFF);
      const uint32_t code = static_cast<uint32_t>((wParam >> 16) & 0xFFFF);
      // A held Return counts as OK whichever control sent the command, and it is tested before
      // Escape, so OK wins if both are down.
      if ((id == 1004 && code == W::BN_CLICKED) || KeyHeld(W::VK_RETURN)) {
        // Hidden during the search and shown again if the disc is still missing, so the user can
        // retry.
        W::ShowWindow(dialog, W::SW_HIDE);
        if (self->Find()) {
          W::EndDialog(dialog, 1);
        } else {
          W::ShowWindow(dialog, W::SW_SHOW);
        }
        return 1;
      }
      if ((id == 1005 && code == W::BN_CLICKED) || KeyHeld(W::VK_ESCAPE)) {
        W::EndDialog(dialog, 2);
        return 1;
      }
      return 0;
    }
    case W::WM_DEVICECHANGE: {
      // Every such message starts with this header. Its type and size are checked before the cast,
      // since other devices send different, perhaps shorter, structures.
      const auto* header = W::LParamToPtr<M::DEV_BROADCAST_HDR>(lParam);
      if (wParam == M::DBT_DEVICEARRIVAL && header && header->dbch_devicetype == M::DBT_DEVTYP_VOLUME &&
          header->dbch_size >= sizeof(M::DEV_BROADCAST_VOLUME)) {
        const auto* volume = W::LParamToPtr<M::DEV_BROADCAST_VOLUME>(lParam);
        // Only a medium put into a drive counts. If it is the wrong disc, the prompt simply stays
        // open.
        if ((volume->dbcv_flags & M::DBTF_MEDIA) && self->Find()) W::EndDialog(dialog, 1);
      }
      return 1;
    }
    case W::WM_CLOSE:
      W::EndDialog(dialog, 0);
      return 1;
    default:
      return 0;
  }
}

bool ReloadDiscProductData(std::string_view root) {
  char path[261] = {};
  const std::string folder(root);
  // Here and below, a disc without a readable archive leaves the product data as it was and still
  // returns true.
  if (!Corvane::Path::Combine(path, sizeof(path), folder.c_str(), "Installer Tome.tqx")) return true;
  TQXArchive archive;
  if (archive.Open(path, 1000, 0).IsError()) return true;
  // Read apart, then laid over the product data: the disc's values win and
  // the ones its file does not name stay (the table is never emptied).
  SymbolTable disc;
  SymbolTableParser parser(disc, "product_data", true);
  const InstallerStatus loaded = parser.LoadInstallerXML(archive.GetHandle(), "ProductData.xml", 0);
  // Closed before the result is looked at, so both outcomes release the archive.
  archive.Close();
  // A file that did not parse to its end changes nothing.
  if (loaded.IsError()) return true;
  SymbolTable& product = InstallerProductData::Instance();
  // If the disc names A and the product data holds A and B, A takes the disc's value and B is
  // kept.
  for (const auto& entry : disc.Loaded().Entries()) product.SetLoaded(entry.name, entry.value);
  return true;
}
