/*
 * Maps the location keywords of a script to numbers, and those numbers to folders. Keywords serves
 * the loading of a tag, GetFolder the phases that follow. Folders are asked for on each call and
 * not cached, so a changed install or secondary location takes effect at once. A folder that is
 * not empty ends in a backslash, and an empty one stays empty.
 */
#include "Operations/ScriptLocations.h"

#include "Engine/InstallerState.h"
#include "Engine/TextUtil.h"
#include "Operations/WindowsUtilities.h"

namespace {

// The path operations append names directly, so a folder must end with its
// separator.
std::string AsFolder(const std::string& path) { return path.empty() ? path : EnsureTrailingChar(path, '\\'); }

}  // namespace

namespace ScriptLocation {

const KeywordTable& Keywords() {
  static const KeywordTable keywords{
      {"root", kRoot},
      {"user", kUser},
      {"uninstall", kUninstall},
      {"desktop", kDesktop},
      {"start_menu", kStartMenu},
      {"start_menu_user", kStartMenuUser},
      {"my_documents_user", kMyDocumentsUser},
      {"appdata_user", kAppDataUser},
      {"appdata_common", kAppDataCommon},
  };
  return keywords;
}

bool GetFolder(uint32_t location, std::string& folder) {
  // Cleared first, so a failed lookup cannot leave the caller's old folder in place; it is also
  // the whole answer for kRoot.
  folder.clear();
  switch (location) {
    case kRoot:
      return true;
    case kUser:
      folder = GetUserFolder();
      return true;
    case kUninstall:
      folder = GetUninstallFolder();
      return true;
    case kDesktop:
      folder = AsFolder(GetDesktopFolderPath());
      return true;
    case kStartMenu:
      folder = AsFolder(GetStartMenuFolderPath());
      return true;
    case kStartMenuUser:
      folder = AsFolder(GetUserStartMenuFolderPath());
      return true;
    case kMyDocumentsUser:
      folder = AsFolder(GetMyDocumentsFolderPath());
      return true;
    case kAppDataUser:
      folder = AsFolder(GetUserAppDataFolderPath());
      return true;
    case kAppDataCommon:
      folder = AsFolder(GetCommonAppDataFolderPath());
      return true;
    // kNone ends here too, as it has no case of its own.
    default:
      return false;
  }
}

}  // namespace ScriptLocation

std::string GetUserFolder() { return AsFolder(InstallerState::Instance().GetInstallLocation()); }

// A secondary location wins over the install location: "C:\Users\Ann\Velmora" gives
// "C:\Users\Ann\Velmora\". If both are empty, the result is empty and not a lone backslash.
std::string GetUninstallFolder() {
  const InstallerState& state = InstallerState::Instance();
  // A fresh install has no secondary location; its uninstall data then
  // belongs beside the installed product.
  const std::string& secondary = state.GetSecondaryLocation();
  return AsFolder(secondary.empty() ? state.GetInstallLocation() : secondary);
}
