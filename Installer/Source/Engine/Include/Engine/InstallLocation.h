#pragma once
// Where the product goes by default, where an earlier installation lies
// according to the settings registry, whether a volume has room, whether a
// folder already holds the product's data archives, and the sweep of
// leftover temporary files from the install folder.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Corvane/Sys/Mutex.h"
#include "Engine/InstallerStatus.h"

// 1, always: the platform number patch command files compare against.
uint32_t GetCurrentPlatform();

// "{Win32_BaseInstallLocation}" of the product data when defined, else the
// Program Files folder with a trailing "\".
std::string GetBaseInstallLocation();
// The base followed by "{AppendToInstallLocation}" (native, ending "\")
// when that is not empty.
std::string GetDefaultInstallLocation();

// A settings value naming an existing file or folder, in native form, a
// folder with a trailing "\"; "" otherwise. A value too long for a path
// counts as absent.
std::string ReadRegistryPath(uint32_t flags, std::string_view key, std::string_view valueName);
// "key\value" split at the last separator ("key" alone, or "key\", reads
// the key's default value).
std::string ReadRegistryLocation(std::string_view location, uint32_t flags);

// The longest prefix of the path, ending at a separator or the whole path,
// that names an existing folder; never shorter than the path's root, which
// is the answer when no folder exists.
std::string GetExistingFolderPrefix(std::string_view path);
// SUCCESS when the volume of the nearest existing folder of the path has at
// least `needed` free bytes; else ERROR with the caller's format filled with
// the argument, the free space and the need.
InstallerStatus CheckDiskSpace(std::string_view path, std::string_view format, std::string_view argument,
                               uint64_t needed);

// 1 plus one for each of "Data\common.TQX", "Data\common-2.TQX" and
// "Data\common-3.TQX" (each also tried in the parent folder), counted only
// while they follow each other. Computed on the first call; later calls
// give the same count whatever the folder.
class ExistingGameData {
 public:
  static ExistingGameData& Instance();
  uint32_t Find(std::string_view folder);
  void Reset();

 private:
  Corvane::Mutex lock_;
  uint32_t count_ = 0;
};
uint32_t FindExistingGameData(std::string_view folder);

// When the path's extension equals oldExtension ignoring case, it becomes
// newExtension.
void ReplaceExtension(std::string& path, std::string_view oldExtension, std::string_view newExtension);

struct FolderContents {
  std::vector<std::string> files;
  std::vector<std::string> folders;  // in the order they were found, parents first
};
// The folder's tree. A symbolic link is listed as a file and never entered,
// so the scan stays inside the folder.
void ScanFolder(std::string_view folder, FolderContents& record);

// Deletes every file of the tree whose extension is exactly the given one
// (case matters), then removes the folders those deletions left empty,
// deepest first. Folders that were empty before, and the folder itself,
// stay. Failures are ignored; always SUCCESS.
InstallerStatus DeleteFilesWithExtension(std::string_view folder, std::string_view extension);
