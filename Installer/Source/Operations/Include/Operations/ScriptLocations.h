#pragma once
// The folders an install script names by keyword: the `location` of
// `source` and `target` and the origins that other elements share with it.
// Each folder is a prefix that operations append their relative names to,
// so a folder that is not empty ends with a backslash.

#include <cstdint>
#include <string>

#include "Engine/LineTools.h"

namespace ScriptLocation {

// The numbers the keywords stand for; 0 is "not given".
enum : uint32_t {
  kNone = 0,
  kRoot = 1,             // "root": names are used as they stand
  kUser = 2,             // "user": the install location
  kUninstall = 3,        // "uninstall": GetUninstallFolder()
  kDesktop = 4,          // "desktop"
  kStartMenu = 5,        // "start_menu"
  kStartMenuUser = 6,    // "start_menu_user"
  kMyDocumentsUser = 7,  // "my_documents_user"
  kAppDataUser = 8,      // "appdata_user"
  kAppDataCommon = 9,    // "appdata_common"
  kLast = kAppDataCommon,
};

// "root" ... "appdata_common" (exact case).
const KeywordTable& Keywords();

// The folder of a location in the current installer state; false for a
// number outside kRoot..kLast (the folder is then "").
bool GetFolder(uint32_t location, std::string& folder);

}  // namespace ScriptLocation

// The install location of the installer state, ending with "\" unless empty.
std::string GetUserFolder();
// Where the uninstall data and the uninstaller live: the secondary location
// (the user folder an installed product was found in), or the install
// location when there is none, as on a fresh install; ends with "\" unless
// both are empty.
std::string GetUninstallFolder();
