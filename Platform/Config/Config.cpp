/*
 * Keeps one process-wide record of the drive map, data root, Windows version and names, and
 * translates paths between Windows form and host form through that map. Accessors of the record
 * reach it through Loaded(), which fills in the defaults on first use, then take its lock shared
 * to read or exclusive to write; getters hand back copies. The path functions and GetKnownFolder
 * hold no lock themselves but call these accessors, so a translation that makes several calls can
 * see a change made in between.
 */
#include "Platform/Config.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

namespace Platform::Config {
namespace {

// The lock guards all the other fields, loaded included. Index 0 of drives is 'A', and an empty
// slot is an unmapped letter. dataRoot and the folder stored for C: are separate copies:
// SetDataRoot updates both, while SetDriveFolder('C', ...) changes the drive alone.
struct State {
  std::shared_mutex lock;
  std::array<std::optional<DriveEntry>, 26> drives;
  std::string dataRoot;
  OsVersion osVersion;
  std::string userName;
  std::string computerName;
  bool loaded = false;
};

State& GetState() {
  static State* state = new State();  // never destroyed: read during static teardown
  return *state;
}

// Gives 2 for 'c' or 'C' and -1 for '1', so callers must test for a negative result before they
// index drives. The inner cast is needed because toupper is undefined for negative char values.
int DriveIndex(char letter) {
  const unsigned char c = static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(letter)));
  if (c < 'A' || c > 'Z') return -1;
  return c - 'A';
}

// Stopping at one character keeps "/" intact: "/a//" becomes "/a" and "///" becomes "/".
// FromHostPath relies on this form when it tests for a '/' right after the folder.
std::string TrimFolder(std::string_view folder) {
  std::string s(folder);
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// A variable that is set but empty counts as unset and falls through to the next choice. With only
// HOME=/home/u the result is /home/u/.local/share/Corvane/drive_c.
std::string DefaultDataRoot() {
  if (const char* root = std::getenv("CORVANE_DATA_ROOT"); root && *root) return TrimFolder(root);
  std::string base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::string(home) + "/.local/share";
  } else {
    base = "/tmp";
  }
  return TrimFolder(base + "/Corvane/drive_c");
}

std::string DefaultUserName() {
  // getpwuid returns storage that a later call may overwrite, so the name is copied into the
  // returned string at once.
  if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_name && *pw->pw_name) return pw->pw_name;
  return "User";
}

std::string DefaultComputerName() {
  char name[256] = {};
  // Passing one byte less than the zeroed buffer keeps a terminator in place even if the host name
  // is cut short.
  if (gethostname(name, sizeof name - 1) == 0 && name[0]) {
    std::string s(name);
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
  return "CORVANE-PC";
}

// The caller must hold the lock exclusively. dataRoot is set before the C: entry that copies it.
// No folder is created here.
void LoadDefaultsLocked(State& s) {
  s.drives = {};
  s.dataRoot = DefaultDataRoot();
  s.drives[DriveIndex('C')] = DriveEntry{s.dataRoot, DriveType::Fixed, ""};
  s.drives[DriveIndex('Z')] = DriveEntry{"/", DriveType::Fixed, ""};
  s.osVersion = OsVersion{};
  s.userName = DefaultUserName();
  s.computerName = DefaultComputerName();
  s.loaded = true;
}

// Returns with no lock held, so callers take their own; the mutex is not recursive.
State& Loaded() {
  State& s = GetState();
  {
    std::shared_lock lock(s.lock);
    if (s.loaded) return s;
  }
  // A shared lock cannot be upgraded, so it is dropped first and loaded is tested again here:
  // another thread may have filled the record in between, and loading twice would wipe a setter's
  // change.
  std::unique_lock lock(s.lock);
  if (!s.loaded) LoadDefaultsLocked(s);
  return s;
}

}  // namespace

void SetDriveFolder(char letter, std::string_view hostFolder) {
  const int i = DriveIndex(letter);
  if (i < 0) return;
  State& s = Loaded();
  std::unique_lock lock(s.lock);
  if (hostFolder.empty()) {
    s.drives[i].reset();
  } else if (s.drives[i]) {
    // Replaces the folder alone, so a CD-ROM drive stays one with its label.
    s.drives[i]->hostFolder = TrimFolder(hostFolder);
  } else {
    s.drives[i] = DriveEntry{TrimFolder(hostFolder), DriveType::Fixed, ""};
  }
}

void SetDrive(char letter, std::string_view hostFolder, DriveType type, std::string_view label) {
  const int i = DriveIndex(letter);
  if (i < 0) return;
  State& s = Loaded();
  std::unique_lock lock(s.lock);
  if (hostFolder.empty()) {
    s.drives[i].reset();
  } else {
    // Unlike SetDriveFolder, this overwrites the whole entry, type and label included.
    s.drives[i] = DriveEntry{TrimFolder(hostFolder), type, std::string(label)};
  }
}

std::optional<DriveEntry> GetDrive(char letter) {
  const int i = DriveIndex(letter);
  if (i < 0) return std::nullopt;
  State& s = Loaded();
  std::shared_lock lock(s.lock);
  return s.drives[i];
}

std::optional<std::string> GetDriveFolder(char letter) {
  const int i = DriveIndex(letter);
  if (i < 0) return std::nullopt;
  State& s = Loaded();
  std::shared_lock lock(s.lock);
  if (!s.drives[i]) return std::nullopt;
  return s.drives[i]->hostFolder;
}

std::string MappedDrives() {
  State& s = Loaded();
  std::shared_lock lock(s.lock);
  std::string letters;
  for (int i = 0; i < 26; ++i) {
    if (s.drives[i]) letters.push_back(static_cast<char>('A' + i));
  }
  return letters;
}

std::string DataRoot() {
  State& s = Loaded();
  std::shared_lock lock(s.lock);
  return s.dataRoot;
}

void SetDataRoot(std::string_view hostFolder) {
  State& s = Loaded();
  std::string root = TrimFolder(hostFolder);
  std::error_code ec;
  // Done before the lock is taken, so readers do not wait on the disk. A failure lands in ec and
  // is ignored; the data root and C: are remapped regardless.
  std::filesystem::create_directories(root, ec);
  std::unique_lock lock(s.lock);
  s.dataRoot = root;
  auto& c = s.drives[DriveIndex('C')];
  if (c) {
    c->hostFolder = root;
  } else {
    c = DriveEntry{root, DriveType::Fixed, ""};
  }
}

std::string MachineStateRoot() {
  const std::string root = DataRoot();
  // A data root of "/" is dropped before joining, giving "/.machine-state" and not
  // "//.machine-state".
  return (root == "/" ? std::string() : root) + "/.machine-state";
}

void ResetToDefaults() {
  State& s = GetState();
  // One exclusive lock spans the whole reload, so a reader sees either the old settings or the
  // full defaults.
  std::unique_lock lock(s.lock);
  LoadDefaultsLocked(s);
}

OsVersion GetOsVersion() {
  State& s = Loaded();
  std::shared_lock lock(s.lock);
  return s.osVersion;
}

void SetOsVersion(const OsVersion& version) {
  State& s = Loaded();
  std::unique_lock lock(s.lock);
  s.osVersion = version;
}

// The initialisers are positional and follow the field order of OsVersion, so reordering that
// struct would silently shift these values. Windows 7 is the struct's own defaults.
OsVersion OsVersionOf(WindowsRelease release) {
  OsVersion v;
  switch (release) {
    // The one release here whose platform id is not the NT value 2. Its text field is filled
    // although the numeric service pack stays 0.
    case WindowsRelease::Windows98:  // Second Edition
      v = OsVersion{4, 10, 2222, 1, " A ", 0, 0, 0, 0};
      break;
    case WindowsRelease::Windows2000:
      v = OsVersion{5, 0, 2195, 2, "Service Pack 4", 4, 0, 0, 1};
      break;
    case WindowsRelease::WindowsXP:
      v = OsVersion{5, 1, 2600, 2, "Service Pack 3", 3, 0, 0x0100, 1};
      break;
    case WindowsRelease::WindowsVista:
      v = OsVersion{6, 0, 6002, 2, "Service Pack 2", 2, 0, 0x0100, 1};
      break;
    case WindowsRelease::Windows7:
      v = OsVersion{};
      break;
  }
  return v;
}

uint32_t AnsiCodePage() { return 1252; }

// The returned text depends on the user name alone; remapping C: changes where the folder lies on
// the host, not this path.
std::string GetKnownFolder(KnownFolder folder, bool create) {
  const std::string profile = "C:\\Users\\" + UserName();
  const std::string roamingStart = profile + "\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu";
  const std::string commonStart = "C:\\ProgramData\\Microsoft\\Windows\\Start Menu";
  std::string path;
  switch (folder) {
    case KnownFolder::Windows:
      path = "C:\\Windows";
      break;
    case KnownFolder::System:
      path = "C:\\Windows\\System32";
      break;
    case KnownFolder::ProgramFiles:
      path = "C:\\Program Files";
      break;
    case KnownFolder::CommonAppData:
      path = "C:\\ProgramData";
      break;
    case KnownFolder::AppData:
      path = profile + "\\AppData\\Roaming";
      break;
    case KnownFolder::LocalAppData:
      path = profile + "\\AppData\\Local";
      break;
    case KnownFolder::Temp:
      path = profile + "\\AppData\\Local\\Temp";
      break;
    case KnownFolder::Profile:
      path = profile;
      break;
    case KnownFolder::Desktop:
      path = profile + "\\Desktop";
      break;
    case KnownFolder::Documents:
      path = profile + "\\Documents";
      break;
    case KnownFolder::SavedGames:
      path = profile + "\\Saved Games";
      break;
    case KnownFolder::StartMenu:
      path = roamingStart;
      break;
    case KnownFolder::Programs:
      path = roamingStart + "\\Programs";
      break;
    case KnownFolder::CommonStartMenu:
      path = commonStart;
      break;
    case KnownFolder::CommonPrograms:
      path = commonStart + "\\Programs";
      break;
    case KnownFolder::CommonDesktop:
      path = "C:\\Users\\Public\\Desktop";
      break;
    case KnownFolder::Public:
      path = "C:\\Users\\Public";
      break;
    case KnownFolder::CommonFiles:
      path = "C:\\Program Files\\Common Files";
      break;
    case KnownFolder::GameTasks:
      path = profile + "\\AppData\\Local\\Microsoft\\Windows\\GameExplorer";
      break;
    case KnownFolder::PublicGameTasks:
      path = "C:\\ProgramData\\Microsoft\\Windows\\GameExplorer";
      break;
  }
  if (create) {
    // With C: unmapped there is no host path and nothing is created. Creation errors are ignored
    // too, so a returned path does not prove that the folder exists.
    if (auto host = Paths::ToHostPath(path)) {
      std::error_code ec;
      std::filesystem::create_directories(*host, ec);
    }
  }
  return path;
}

std::string UserName() {
  State& s = Loaded();
  std::shared_lock lock(s.lock);
  return s.userName;
}

std::string ComputerName() {
  State& s = Loaded();
  std::shared_lock lock(s.lock);
  return s.computerName;
}

void SetUserName(std::string_view name) {
  State& s = Loaded();
  std::unique_lock lock(s.lock);
  s.userName = std::string(name);
}

void SetComputerName(std::string_view name) {
  State& s = Loaded();
  std::unique_lock lock(s.lock);
  s.computerName = std::string(name);
}

}  // namespace Platform::Config

namespace Platform::Paths {

std::optional<std::string> ToHostPath(std::string_view path) {
  if (path.size() < 2 || path[1] != ':') return std::nullopt;
  auto folder = Config::GetDriveFolder(path[0]);
  if (!folder) return std::nullopt;
  std::string rest(path.substr(2));
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  std::string out = *folder;
  // A bare "C:" or "C:\" yields the drive folder itself, without a trailing slash.
  if (rest.empty() || rest == "/") return out.empty() ? std::string("/") : out;
  // "C:Foo" has no separator after the colon and is taken from the drive's root, as "C:\Foo" would
  // be.
  if (rest.front() != '/') rest.insert(rest.begin(), '/');
  if (out == "/") out.clear();
  return out + rest;
}

std::string FromHostPath(std::string_view hostPath) {
  const std::string letters = Config::MappedDrives();
  char best = 0;
  size_t bestLength = 0;
  for (char letter : letters) {
    auto folder = Config::GetDriveFolder(letter);
    // The letters were collected under an earlier lock, so a drive may have been unmapped since.
    if (!folder) continue;
    const std::string& f = *folder;
    const bool root = f == "/";
    // The prefix must end at a component boundary: the folder "/r/disc" matches "/r/disc" and
    // "/r/disc/x" but not "/r/discs".
    const bool matches = root || (hostPath.size() >= f.size() && hostPath.compare(0, f.size(), f) == 0 &&
                                  (hostPath.size() == f.size() || hostPath[f.size()] == '/'));
    // A root drive counts as length 0, so a narrower match beats it and the substr below keeps the
    // path's leading slash. On equal lengths the earlier letter stays, since only a longer match
    // replaces it.
    const size_t length = root ? 0 : f.size();
    if (matches && (best == 0 || length > bestLength)) {
      best = letter;
      bestLength = length;
    }
  }
  if (best == 0) best = 'Z';
  std::string rest(hostPath.substr(bestLength));
  for (char& c : rest) {
    if (c == '/') c = '\\';
  }
  // A path equal to the drive folder leaves nothing behind, and this turns it into "C:\".
  if (rest.empty() || rest.front() != '\\') rest.insert(rest.begin(), '\\');
  return std::string(1, best) + ":" + rest;
}

}  // namespace Platform::Paths
