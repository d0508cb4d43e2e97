#pragma once
// Platform configuration: the drive map that ties the system's Windows-form
// paths to host folders (with each drive's type and volume label), the
// emulated Windows version, the ANSI code page, the well-known folders and
// the machine-state root. Every subsystem reads these through this header
// only; tests point the data root at a temporary folder.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Platform::Config {

// Drive map. A letter maps to an absolute host folder (no trailing '/'
// except for "/" itself). Letters are case-blind. Defaults: 'C' -> the data
// root, 'Z' -> "/".
void SetDriveFolder(char letter, std::string_view hostFolder);  // empty removes the letter
std::optional<std::string> GetDriveFolder(char letter);
// Letters currently mapped, in alphabetical order ("CZ").
std::string MappedDrives();

// The drive table: what GetDriveType and the volume information report for
// a mapped letter. A letter mapped by SetDriveFolder is a fixed drive
// without a label; remapping its folder keeps type and label. Test media are
// folders mapped as CD-ROM drives with their disc's label.
enum class DriveType : uint32_t {
  Unknown = 0,
  NoRootDir = 1,
  Removable = 2,
  Fixed = 3,
  Remote = 4,
  CdRom = 5,
  RamDisk = 6,
};
struct DriveEntry {
  std::string hostFolder;
  DriveType type = DriveType::Fixed;
  std::string label;
};
void SetDrive(char letter, std::string_view hostFolder, DriveType type, std::string_view label);
std::optional<DriveEntry> GetDrive(char letter);

// The per-user data root that backs drive C:. Default: $CORVANE_DATA_ROOT,
// else ${XDG_DATA_HOME:-$HOME/.local/share}/Corvane/drive_c. Setting it
// remaps C: and creates the folder.
std::string DataRoot();
void SetDataRoot(std::string_view hostFolder);

// Host folder of the machine's own state (registry hives, permission
// requests, stand-in services): "<data root>/.machine-state", so it follows
// the data root. The stores create it when they first write.
std::string MachineStateRoot();

// Back to the defaults (drive map and drive table, data root, names,
// Windows version).
void ResetToDefaults();

// The Windows version the system sees. Default: 6.1 build 7601, Service
// Pack 1, NT platform, workstation product. Tests switch it with
// SetOsVersion, usually to one of the releases below.
struct OsVersion {
  uint32_t major = 6;
  uint32_t minor = 1;
  uint32_t build = 7601;
  uint32_t platformId = 2;  // VER_PLATFORM_WIN32_NT
  std::string servicePack = "Service Pack 1";
  uint16_t servicePackMajor = 1;
  uint16_t servicePackMinor = 0;
  uint16_t suiteMask = 0x0100;  // VER_SUITE_SINGLEUSERTS
  uint8_t productType = 1;      // VER_NT_WORKSTATION
};
OsVersion GetOsVersion();
void SetOsVersion(const OsVersion& version);

enum class WindowsRelease { Windows98, Windows2000, WindowsXP, WindowsVista, Windows7 };
// The version record each release reports (latest service pack).
OsVersion OsVersionOf(WindowsRelease release);

// The ANSI code page of the emulated system (Windows-1252).
uint32_t AnsiCodePage();

// Well-known folders, in Windows form under drive C:, laid out as on
// Windows 7. GetKnownFolder creates the host folder when create is true.
enum class KnownFolder {
  Windows,          // C:\Windows
  System,           // C:\Windows\System32
  ProgramFiles,     // C:\Program Files
  CommonAppData,    // C:\ProgramData
  AppData,          // C:\Users\<user>\AppData\Roaming
  LocalAppData,     // C:\Users\<user>\AppData\Local
  Temp,             // C:\Users\<user>\AppData\Local\Temp
  Profile,          // C:\Users\<user>
  Desktop,          // C:\Users\<user>\Desktop
  Documents,        // C:\Users\<user>\Documents
  SavedGames,       // C:\Users\<user>\Saved Games
  StartMenu,        // C:\Users\<user>\AppData\Roaming\Microsoft\Windows\Start Menu
  Programs,         // ...\Start Menu\Programs
  CommonStartMenu,  // C:\ProgramData\Microsoft\Windows\Start Menu
  CommonPrograms,   // ...\Start Menu\Programs
  CommonDesktop,    // C:\Users\Public\Desktop
  Public,           // C:\Users\Public
  CommonFiles,      // C:\Program Files\Common Files
  GameTasks,        // C:\Users\<user>\AppData\Local\Microsoft\Windows\GameExplorer
  PublicGameTasks,  // C:\ProgramData\Microsoft\Windows\GameExplorer
};
std::string GetKnownFolder(KnownFolder folder, bool create = false);

// The user and computer names the system reports. Defaults: the login name
// (else "User") and the host name, upper-cased (else "CORVANE-PC").
std::string UserName();
std::string ComputerName();
void SetUserName(std::string_view name);
void SetComputerName(std::string_view name);

}  // namespace Platform::Config

namespace Platform::Paths {

// "C:\Foo\bar" -> "<host folder of C:>/Foo/bar" for a path that starts with a
// mapped drive letter; both separators accepted, ".." not interpreted.
// No case resolution here: the native file layer resolves case-blind.
std::optional<std::string> ToHostPath(std::string_view windowsPath);

// A host path back in Windows form, through the drive whose folder is the
// longest prefix of it ("Z:\..." when nothing narrower maps it).
std::string FromHostPath(std::string_view hostPath);

}  // namespace Platform::Paths
