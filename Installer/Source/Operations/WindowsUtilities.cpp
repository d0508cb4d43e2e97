/*
 * Looks up the Windows folders, drives and version the installer depends on, and also deletes
 * paths, grants folder rights and talks to Windows Defender. Shell folder lookups run through
 * GetSpecialFolderPath, which turns a failed or overlong answer into an empty string; FolderOf
 * then adds a backslash for the getters whose result is a prefix to append to. Callers therefore
 * have to test for an empty string and know which of the two forms they hold.
 */
#include "Operations/WindowsUtilities.h"

#include "Corvane/Sys/File.h"
#include "Engine/InstallerFile.h"
#include "Engine/LocalizedText.h"
#include "Engine/StringPrintf.h"
#include "Engine/SymbolTable.h"
#include "Platform/Config.h"
#include "Platform/Defender/Defender.h"
#include "Platform/Drives/Drives.h"
#include "Platform/FolderAccess/FolderAccess.h"
#include "Platform/Registry/Registry.h"
#include "Platform/Shell/Folders.h"
#include "Platform/UserRights/UserRights.h"

namespace {

// The checks against this limit leave one place for the terminating zero, so a count of 259 passes
// and one of 260 is refused. GetSpecialFolderPath counts UTF-16 units, GetVirtualStorePath counts
// bytes.
constexpr size_t kMaxPathUnits = 260;
constexpr uint32_t kUsersFullAccess = 0xD01F01FF;  // generic read, write, all and every file right
constexpr uint32_t kInheritedByFilesAndFolders = 3;

// An empty folder stays empty, so a failed lookup does not become a lone backslash that callers
// would take for a path. The last character is not looked at, so pass the folder without a
// trailing backslash.
std::string WithBackslash(std::string folder) {
  if (!folder.empty()) folder.push_back('\\');
  return folder;
}

std::string FolderOf(int folderId, bool create = false) {
  return WithBackslash(GetSpecialFolderPath(folderId, create));
}

// Folds only the ASCII letters, so the result does not depend on the locale; other bytes have to
// match exactly.
bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// The programs folder already ends in a backslash, so the format puts none between the parts:
// "C:\Programs\" and "Game" give "C:\Programs\Game\".
std::string StartMenuPath(int folderId) {
  const std::string programs = FolderOf(folderId);
  if (programs.empty()) return "";
  return StringPrintf("%s%s\\", programs, GetStartMenuFolderName());
}

}  // namespace

// Platform id 2 is the Windows NT family; Windows 95, 98 and Me report 1.
bool IsWindowsNT() { return Platform::Config::GetOsVersion().platformId >= 2; }
bool IsWindows2000OrLater() { return Platform::Config::GetOsVersion().major >= 5; }
bool IsWindowsVistaOrLater() { return Platform::Config::GetOsVersion().major >= 6; }

// Windows 95, 98 and Me have no administrator accounts, so every user passes there.
bool IsUserAdmin() {
  if (!IsWindowsNT()) return true;
  return Platform::UserRights::IsAdministrator();
}

std::string GetSpecialFolderPath(int folderId, bool create) {
  const auto path = Platform::Shell::GetSpecialFolderPath(folderId, create);
  if (!path) return "";
  // The shell writes into a buffer of 260 UTF-16 units.
  if (Platform::Registry::Utf16Bytes(*path).size() / 2 >= kMaxPathUnits) return "";
  return *path;
}

std::string GetDesktopFolderPath() {
  std::string path = FolderOf(IsWindowsNT() ? Platform::Shell::kFolderCommonDesktop : Platform::Shell::kFolderDesktop);
  // On NT this falls back from the shared desktop to the user's own.
  if (path.empty()) path = FolderOf(Platform::Shell::kFolderDesktop);
  return path;
}

std::string GetStartMenuFolderPath() {
  return StartMenuPath(IsWindowsNT() ? Platform::Shell::kFolderCommonPrograms : Platform::Shell::kFolderPrograms);
}

std::string GetUserStartMenuFolderPath() { return StartMenuPath(Platform::Shell::kFolderPrograms); }

std::string GetMyDocumentsFolderPath() { return FolderOf(Platform::Shell::kFolderPersonal); }
std::string GetUserAppDataFolderPath() { return FolderOf(Platform::Shell::kFolderLocalAppData); }
std::string GetCommonAppDataFolderPath() { return FolderOf(Platform::Shell::kFolderCommonAppData); }
std::string GetWindowsFolderPath() { return WithBackslash(Platform::Shell::GetWindowsDirectory()); }

std::string GetProgramFilesFolder() {
  if (IsWindowsNT()) return FolderOf(Platform::Shell::kFolderProgramFiles);
  // Before NT the folder is searched for by its fixed name, and the first drive that has it wins.
  // If none does, the C: path is returned although it may not exist, so only the NT branch can
  // yield an empty string.
  for (char letter = 'C'; letter <= 'Z'; ++letter) {
    const std::string candidate = std::string(1, letter) + ":\\Program Files\\";
    if (Corvane::File::IsDirectory(candidate.c_str())) return candidate;
  }
  return "C:\\Program Files\\";
}

std::string GetCommonFilesFolder() {
  // Passes true for create, unlike the lookup in GrantUsersAccessToInstallFolders, which must not
  // make the folder.
  std::string path = FolderOf(Platform::Shell::kFolderProgramFilesCommon, true);
  if (!path.empty()) return path;
  const std::string programFiles = GetProgramFilesFolder();
  if (programFiles.empty()) return "";
  return programFiles + "Common Files\\";
}

std::string GetStartMenuFolderName() {
  InstallerProductData& data = InstallerProductData::Instance();
  if (data.IsDefined("StartMenuFolderName")) return data.Expand("{StartMenuFolderName}");
  return data.Expand("{ProductName}");
}

std::string GetVirtualStorePath(std::string_view path) {
  if (!IsWindowsVistaOrLater()) return "";
  const std::string appData = GetSpecialFolderPath(Platform::Shell::kFolderLocalAppData, true);
  if (appData.empty()) return "";
  // The path was copied into 260 bytes: a longer one is not looked at, as
  // its cut copy would name another file.
  if (path.size() > kMaxPathUnits - 1) return "";
  // Everything before the match is dropped: "D:\Program Files\Game\a.ini" becomes
  // "VirtualStore\Program Files\Game\a.ini" under the local application data. "Program Files
  // (x86)" matches too and keeps its suffix. The search is case-sensitive.
  const size_t at = path.find("Program Files");
  if (at == std::string_view::npos) return "";
  return StringPrintf("%s\\VirtualStore\\%s", appData, path.substr(at));
}

bool FindDiscDrive(std::string_view volumeLabel, std::string_view checkFile, std::string* drive) {
  for (char letter = 'C'; letter <= 'Z'; ++letter) {
    const std::string root = std::string(1, letter) + ":\\";
    const auto label = Platform::Drives::GetVolumeLabel(root);
    // A drive without a readable label is passed over even when the caller gives no label to
    // match.
    if (!label || label->empty()) continue;
    if (!volumeLabel.empty() && !EqualNoCase(*label, volumeLabel)) continue;
    InstallerFile file;
    const InstallerStatus opened = file.Open(root + std::string(checkFile));
    if (file.IsOpen()) file.Close();
    // The drive counts only if the check file opens with a severity below warning; the file is
    // closed before this test, so no handle stays open on the disc.
    if (opened.GetSeverity() < InstallerStatus::kWarning) {
      *drive = root;
      return true;
    }
  }
  drive->clear();
  return false;
}

bool IsOnRemovableMedia(std::string_view path) {
  // Only a path that starts like "D:\" can be judged; relative and network paths count as not
  // removable.
  if (path.size() < 3 || path.substr(1, 2) != ":\\") return false;
  const uint32_t type = Platform::Drives::GetDriveType(path.substr(0, 3));
  return type == Platform::Drives::kTypeRemovable || type == Platform::Drives::kTypeCdRom;
}

void DeletePathWithStatus(InstallerStatus& status, std::string_view path) {
  const std::string native(path);
  bool deleted = false;
  switch (Corvane::File::GetPathType(native.c_str())) {
    case Corvane::kPathFile:
      deleted = Corvane::File::Delete(native.c_str());
      break;
    case Corvane::kPathDirectory:
      deleted = Corvane::File::RemoveDirectory(native.c_str());
      break;
    // A path that is neither file nor directory leaves deleted false and so ends in the error
    // below.
    default:
      break;
  }
  if (deleted) {
    status = InstallerStatus::Success();
    return;
  }
  // The slashes are changed only in the copy shown to the user; the deletion used the path as
  // given.
  std::string shown = native;
  for (char& c : shown) {
    if (c == '/') c = '\\';
  }
  status = LocalizedError("{ErrorDeletingFile%s}", shown);
}

bool GrantUsersFullAccess(std::string_view folder) {
  const Platform::FolderAccess::Grant grant{std::string(folder), "BUILTIN\\Users", kUsersFullAccess,
                                            kInheritedByFilesAndFolders};
  return Platform::FolderAccess::RequestGrant(grant) == 0;
}

void GrantUsersAccessToInstallFolders(InstallerStatus& status, std::string_view installLocation) {
  status = InstallerStatus::Success();
  const std::string programFiles = GetSpecialFolderPath(Platform::Shell::kFolderProgramFiles, false);
  if (programFiles.empty()) {
    status.Merge(InstallerStatus::Error("Could not find Program Files folder!"));
    return;
  }
  // A refused grant is merged into the status and the work goes on, so one failing folder does not
  // keep the later ones from being tried.
  auto grant = [&status](const std::string& folder) {
    if (!GrantUsersFullAccess(folder)) {
      status.Merge(InstallerStatus::Error(StringPrintf("Could not set permissions for folder %s", folder)));
    }
  };
  // The added backslash keeps "C:\Program Files (x86)\Game" from matching "C:\Program Files". An
  // install location elsewhere gets no grant.
  if (installLocation.find(programFiles + "\\") != std::string_view::npos) grant(std::string(installLocation));
  // Looked up without making it: this runs between the conflict check and
  // the staging, and a folder made here would appear under a name the
  // install had already counted as free.
  std::string common = GetSpecialFolderPath(Platform::Shell::kFolderProgramFilesCommon, false);
  common = common.empty() ? programFiles + "\\Common Files" : common;
  const std::string shared = common + "\\Corvane Entertainment";
  if (Corvane::File::IsDirectory(shared.c_str())) grant(shared);
  const std::string commonAppData = GetSpecialFolderPath(Platform::Shell::kFolderCommonAppData, false);
  if (!commonAppData.empty()) {
    for (const char* name : {"Corvane Entertainment", "Corvane"}) {
      const std::string folder = commonAppData + "\\" + name;
      // Folders that do not exist are skipped without an error.
      if (Corvane::File::IsDirectory(folder.c_str())) grant(folder);
    }
  }
}

std::string GetWindowsDefenderClientPath() {
  const std::string programFiles = GetSpecialFolderPath(Platform::Shell::kFolderProgramFiles, false);
  if (programFiles.empty()) return "";
  return programFiles + "\\Windows Defender\\mpclient.dll";
}

bool ToggleWindowsDefender(bool restore) {
  const std::string library = GetWindowsDefenderClientPath();
  if (library.empty()) return false;
  auto client = Platform::Defender::Client::Load(library);
  // Both functions must be present before either is called. A false result also covers a library
  // that did not load and a status query that failed.
  if (!client || !client->HasFunction("WDStatus") || !client->HasFunction("WDEnable")) return false;
  uint32_t state = 0;
  if (client->Status(&state) != 0) return false;
  const bool on = state != 0;
  // Only ever a request to switch on.
  if (restore != on) return client->Enable(true) == 0;
  return false;
}
