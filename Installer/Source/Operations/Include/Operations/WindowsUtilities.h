#pragma once
// The Windows services the installer needs beyond files: version tests, the
// administrator test, the special folders, the install disc search,
// removable-media tests, deletion with a status record, folder permissions
// for the Users group and the Windows Defender switch. Paths are UTF-8 in
// Windows form; folder paths end with a backslash unless stated otherwise.
// A folder that cannot be obtained gives the empty text.

#include <cstdint>
#include <string>
#include <string_view>

#include "Engine/InstallerStatus.h"

// Operating system, from the emulated Windows version.
bool IsWindowsNT();
bool IsWindows2000OrLater();
bool IsWindowsVistaOrLater();
// Always true before NT.
bool IsUserAdmin();

// The shell's folder of an id (0, 2, 5, 23, 25, 28, 35, 38, 43), made first
// when create is set; without a trailing backslash; "" when the shell has
// none or its path does not fit 260 UTF-16 units.
std::string GetSpecialFolderPath(int folderId, bool create);

std::string GetDesktopFolderPath();        // NT: all users' desktop; else (or failing that) the user's
std::string GetStartMenuFolderPath();      // programs folder (NT: all users'), then the start-menu name
std::string GetUserStartMenuFolderPath();  // the user's programs folder, then the start-menu name
std::string GetMyDocumentsFolderPath();
std::string GetUserAppDataFolderPath();  // local application data
std::string GetCommonAppDataFolderPath();
std::string GetWindowsFolderPath();
std::string GetProgramFilesFolder();
std::string GetCommonFilesFolder();
// "StartMenuFolderName" of the product data when it defines one, else
// "{ProductName}" expanded there.
std::string GetStartMenuFolderName();

// The per-user VirtualStore copy of a path under "Program Files", on Windows
// Vista and later; "" for anything else, and for a path of more than 259
// characters.
std::string GetVirtualStorePath(std::string_view path);

// The root ("X:\") of the first drive from C: to Z: with a volume label
// (equal to the given one ignoring case, when one is given) that holds the
// check file; false and "" when none does.
bool FindDiscDrive(std::string_view volumeLabel, std::string_view checkFile, std::string* drive);
// True when the path ("X:\...") lies on a CD-ROM or removable drive.
bool IsOnRemovableMedia(std::string_view path);

// Deletes a file or an empty folder; a missing path is an error.
void DeletePathWithStatus(InstallerStatus& status, std::string_view path);

// Asks for the Users group's full access to the folder, inherited by files
// and subfolders. The request is recorded; the folder's mode is never
// changed. True when the request was stored.
bool GrantUsersFullAccess(std::string_view folder);
// Grants the install location (only when it lies below Program Files) and
// the maker's shared folders that exist; the status holds the worst failure.
void GrantUsersAccessToInstallFolders(InstallerStatus& status, std::string_view installLocation);

// The Defender client library's path; "" without a Program Files folder.
std::string GetWindowsDefenderClientPath();
// Asks Windows Defender to switch on when restoring and it is off, or when
// not restoring and it is on (the start-up call, whose answer says whether
// shutdown must restore). Never asks it to switch off. True when Windows
// Defender took the request.
bool ToggleWindowsDefender(bool restore);
