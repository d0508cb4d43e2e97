/*
 * Answers folder queries by mapping numeric ids and 128-bit identifiers onto the configuration's
 * well-known folders. A numeric id goes through FolderOf and then through a process-wide set of
 * ids taken away before the configuration is asked for the path. An identifier takes a separate
 * route: it depends on the configured system version and is compared by value. ScopedMissingFolder
 * writes to the shared set, so it changes GetSpecialFolderPath for every thread, but not the other
 * two lookups.
 */
#include "Platform/Shell/Folders.h"

#include <cstring>
#include <set>

#include "Corvane/Sys/Mutex.h"
#include "Platform/Config.h"

namespace Platform::Shell {

const KnownFolderId kFolderIdGameTasks = {0x054FAE61, 0x4DD8, 0x4787, {0x80, 0xB6, 0x09, 0x02, 0x20, 0xC4, 0xB7, 0x00}};
const KnownFolderId kFolderIdPublicGameTasks = {
    0xDEBF2536, 0xE1A8, 0x4C59, {0xB6, 0xA2, 0x41, 0x45, 0x86, 0x47, 0x6A, 0xEA}};

namespace {

using Config::KnownFolder;

class MissingFolders {
 public:
  static MissingFolders& Instance() {
    static MissingFolders* instance = new MissingFolders();  // read during static teardown too
    return *instance;
  }
  void Set(int id, bool missing) {
    Corvane::ScopedLock lock(mutex_);
    if (missing) {
      ids_.insert(id);
    } else if (auto it = ids_.find(id); it != ids_.end()) {
      // Erasing by iterator removes one entry, where erase(id) would remove every equal one. Two
      // guards on 38 leave {38, 38}; the end of the inner one leaves {38}, so the folder stays
      // missing until the outer one ends.
      ids_.erase(it);
    }
  }
  bool IsMissing(int id) {
    Corvane::ScopedLock lock(mutex_);
    return ids_.count(id) != 0;
  }

 private:
  Corvane::Mutex mutex_;
  std::multiset<int> ids_;
};

std::optional<KnownFolder> FolderOf(int id) {
  switch (id) {
    case kFolderDesktop:
      return KnownFolder::Desktop;
    case kFolderPrograms:
      return KnownFolder::Programs;
    case kFolderPersonal:
      return KnownFolder::Documents;
    case kFolderCommonPrograms:
      return KnownFolder::CommonPrograms;
    case kFolderCommonDesktop:
      return KnownFolder::CommonDesktop;
    case kFolderLocalAppData:
      return KnownFolder::LocalAppData;
    case kFolderCommonAppData:
      return KnownFolder::CommonAppData;
    case kFolderProgramFiles:
      return KnownFolder::ProgramFiles;
    case kFolderProgramFilesCommon:
      return KnownFolder::CommonFiles;
    default:
      return std::nullopt;
  }
}

bool SameId(const KnownFolderId& a, const KnownFolderId& b) {
  return a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3 && std::memcmp(a.data4, b.data4, 8) == 0;
}

}  // namespace

std::optional<std::string> GetSpecialFolderPath(int folderId, bool create) {
  const auto folder = FolderOf(folderId);
  // Both refusals come before the configuration call, so a missing folder is not created even when
  // create is set.
  if (!folder || MissingFolders::Instance().IsMissing(folderId)) return std::nullopt;
  return Config::GetKnownFolder(*folder, create);
}

std::string GetWindowsDirectory() { return Config::GetKnownFolder(KnownFolder::Windows); }

std::optional<std::string> GetKnownFolderPath(const KnownFolderId& id, bool create) {
  // Vista is version 6.0 and XP 5.x, so the major number alone decides.
  if (Config::GetOsVersion().major < 6) return std::nullopt;
  if (SameId(id, kFolderIdGameTasks)) return Config::GetKnownFolder(KnownFolder::GameTasks, create);
  if (SameId(id, kFolderIdPublicGameTasks)) return Config::GetKnownFolder(KnownFolder::PublicGameTasks, create);
  return std::nullopt;
}

ScopedMissingFolder::ScopedMissingFolder(int folderId) : folderId_(folderId) {
  MissingFolders::Instance().Set(folderId_, true);
}

ScopedMissingFolder::~ScopedMissingFolder() {
  // One guard's end restores one take-away (a multiset keeps nesting right).
  MissingFolders::Instance().Set(folderId_, false);
}

}  // namespace Platform::Shell
