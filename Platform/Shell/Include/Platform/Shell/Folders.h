#pragma once
// The shell's folders. Paths are in Windows form without a trailing
// backslash, laid out by the platform configuration's well-known folders.

#include <cstdint>
#include <optional>
#include <string>

namespace Platform::Shell {

// The folder ids (CSIDL numbers) the system asks for.
constexpr int kFolderDesktop = 0;
constexpr int kFolderPrograms = 2;
constexpr int kFolderPersonal = 5;
constexpr int kFolderCommonPrograms = 23;
constexpr int kFolderCommonDesktop = 25;
constexpr int kFolderLocalAppData = 28;
constexpr int kFolderCommonAppData = 35;
constexpr int kFolderProgramFiles = 38;
constexpr int kFolderProgramFilesCommon = 43;

// The folder of an id, made first when create is set; none for an id the
// shell does not know (or one a test took away).
std::optional<std::string> GetSpecialFolderPath(int folderId, bool create);

// "C:\Windows".
std::string GetWindowsDirectory();

// Known folders by their identifier; the call exists from Windows Vista on,
// so earlier versions get none, as does an unknown identifier.
struct KnownFolderId {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};
extern const KnownFolderId kFolderIdGameTasks;        // 054FAE61-4DD8-4787-80B6-090220C4B700, current user
extern const KnownFolderId kFolderIdPublicGameTasks;  // DEBF2536-E1A8-4C59-B6A2-414586476AEA, all users
std::optional<std::string> GetKnownFolderPath(const KnownFolderId& id, bool create);

// Tests: makes the shell answer none for a folder id until restored (a
// machine whose Program Files folder cannot be found, say).
class ScopedMissingFolder {
 public:
  explicit ScopedMissingFolder(int folderId);
  ~ScopedMissingFolder();
  ScopedMissingFolder(const ScopedMissingFolder&) = delete;
  ScopedMissingFolder& operator=(const ScopedMissingFolder&) = delete;

 private:
  int folderId_;
};

}  // namespace Platform::Shell
