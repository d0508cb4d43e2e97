// The conflict manager's objects, registrations and queries.

#include "Operations/ConflictManager.h"

#include <string>
#include <vector>

#include "Corvane/Sys/File.h"
#include "Corvane/Sys/Path.h"
#include "Corvane/Sys/String.h"
#include "Engine/LocalizedText.h"
#include "Engine/StringPrintf.h"
#include "Engine/TextUtil.h"
#include "Operations/StagingFiles.h"

namespace File = Corvane::File;
namespace String = Corvane::String;

namespace {

using State = ConflictManager::State;

constexpr const char* kPassBlock = "File operations must be wrapped inside a <pass> block. (ConflictManager::%s)";

// Registrations start at level 1 because level 0 holds what was found on disk. The public methods
// that add or delete return this error for lower levels.
InstallerStatus OutsidePass(const char* method) { return InstallerStatus::Error(StringPrintf(kPassBlock, method)); }

// The state a level's entry hands to the next level.
State CarriedState(State state) {
  // Only the outcome is carried on: a kFileReplaced at level 1 becomes kExistingFile at level 2.
  // That is why a later pass may delete or replace what an earlier one created without hitting the
  // same-pass errors.
  switch (state) {
    case ConflictManager::kAbsent:
    case ConflictManager::kFileDeleted:
    case ConflictManager::kFolderDeleted:
      return ConflictManager::kAbsent;
    case ConflictManager::kNewFile:
    case ConflictManager::kFileReplaced:
    case ConflictManager::kExistingFile:
    case ConflictManager::kFileOverFolder:
      return ConflictManager::kExistingFile;
    case ConflictManager::kFolderOverFile:
    case ConflictManager::kNewFolder:
    case ConflictManager::kExistingFolder:
      return ConflictManager::kExistingFolder;
  }
  return ConflictManager::kAbsent;
}

// The type that stands once the level's operations are done; deleted states count as kTypeNone.
uint32_t TypeNow(State state) {
  switch (state) {
    case ConflictManager::kNewFile:
    case ConflictManager::kFileReplaced:
    case ConflictManager::kExistingFile:
    case ConflictManager::kFileOverFolder:
      return ConflictManager::kTypeFile;
    case ConflictManager::kFolderOverFile:
    case ConflictManager::kNewFolder:
    case ConflictManager::kExistingFolder:
      return ConflictManager::kTypeFolder;
    default:
      return ConflictManager::kTypeNone;
  }
}

// The type that stood before the level's own change. For kFolderOverFile this gives kTypeFile
// while TypeNow gives kTypeFolder; kNewFile and kNewFolder fall to the default because nothing was
// there.
uint32_t TypeBefore(State state) {
  switch (state) {
    case ConflictManager::kFileDeleted:
    case ConflictManager::kFileReplaced:
    case ConflictManager::kFolderOverFile:
    case ConflictManager::kExistingFile:
      return ConflictManager::kTypeFile;
    case ConflictManager::kFolderDeleted:
    case ConflictManager::kFileOverFolder:
    case ConflictManager::kExistingFolder:
      return ConflictManager::kTypeFolder;
    default:
      return ConflictManager::kTypeNone;
  }
}

bool IsPresentState(State state) { return TypeNow(state) != ConflictManager::kTypeNone; }

std::string FileNameOf(const std::string& path) { return Corvane::Path::FindFileName(path.c_str()); }

// The parent folder of a key as a key; "" when there is none above it.
std::string ParentKey(const std::string& key) {
  std::string parent = StripTrailingSeparators(GetParentFolder(key));
  // A parent that is not shorter than its key would make the key its own ancestor. Returning ""
  // instead ends the recursion in GetObject and the loop in CreateFoldersForPath.
  return parent.size() < key.size() ? parent : std::string();
}

// A required object needs its folders too, so the flag is cleared up the whole parent chain.
// Registrations only clear it, so one required registration outweighs optional ones made before or
// after it.
void ClearOptional(ConflictManager::ConflictObject* object) {
  for (; object; object = object->parent) object->optional = false;
}

// Receives one folder's entries as bare names; FindObjectsRecursive joins them to the folder's
// key.
struct Listing {
  std::vector<std::string> files;
  std::vector<std::string> folders;
};

bool CollectEntry(const Corvane::DirectoryEntry* entry) {
  auto* listing = static_cast<Listing*>(entry->context);
  (entry->isDirectory ? listing->folders : listing->files).emplace_back(entry->name);
  return true;
}

}  // namespace

// --- Lifetime --------------------------------------------------------------------

ConflictManager& ConflictManager::Instance() {
  static ConflictManager manager;
  return manager;
}

ConflictManager::ConflictManager() = default;

ConflictManager::~ConflictManager() { Clear(); }

// Destroys the objects together with their levels, so the next lookup reads the disk again. The
// parent links and the pointers GetObject returned refer to these objects and must not be used
// afterwards.
void ConflictManager::Clear() {
  Corvane::ScopedLock hold(lock_);
  objects_.clear();
}

// --- Objects ----------------------------------------------------------------------

InstallerStatus ConflictManager::Locate(std::string_view base, std::string_view name, std::string& key) {
  // Used by the queries. The registrations call Confine themselves and leave the absolute-path
  // check to their ...At methods. A path that is not absolute leaves key empty.
  InstallerStatus status = Confine(base, name, key);
  if (status.IsError()) return status;
  status = IsAbsolutePath(key);
  if (status.IsError()) key.clear();
  return status;
}

// Finds the object or builds it from the disk, parents first, then makes sure it has an entry for
// level. It takes no lock, so callers must hold lock_. The returned pointer survives later
// insertions because the map owns each object through a unique_ptr.
ConflictManager::ConflictObject* ConflictManager::GetObject(int32_t level, const std::string& key) {
  auto found = objects_.find(key);
  ConflictObject* object = nullptr;
  if (found != objects_.end()) {
    object = found->second.get();
  } else {
    auto made = std::make_unique<ConflictObject>();
    made->key = key;
    // A key no longer than its root has no parent, which ends the recursion. Parents are fetched
    // at level 0 only and gain further levels when something asks for them.
    if (key.size() > File::GetRootLength(key.c_str())) {
      const std::string parent = ParentKey(key);
      if (!parent.empty()) made->parent = GetObject(0, parent);
    }
    LevelEntry disk;
    disk.uninstall = &UninstallInfo::Normal();
    // With a parent, only the last component is stored, because GetObjectPath joins the names
    // along the chain. Without one, the whole key is the first piece of the path.
    disk.name = made->parent ? FileNameOf(key) : (key.empty() ? std::string("\\") : key);
    // A link is a file here, whatever it points at, so nothing walks
    // through it and removing it never touches its target.
    const bool link = File::IsSymbolicLink(key.c_str());
    // This reads the disk once per object. Level 0 and readOnly keep that answer until Clear, even
    // if the disk changes meanwhile.
    switch (File::GetPathType(key.c_str())) {
      case Corvane::kPathDirectory:
        disk.state = link ? kExistingFile : kExistingFolder;
        made->readOnly = !link && File::IsReadOnly(key.c_str());
        break;
      case Corvane::kPathFile:
        disk.state = kExistingFile;
        made->readOnly = !link && File::IsReadOnly(key.c_str());
        break;
      default:
        disk.state = kAbsent;
        break;
    }
    made->levels.push_back(std::move(disk));
    // Taken before the move; ownership passes to the map but the object stays at the same address.
    object = made.get();
    objects_.emplace(key, std::move(made));
  }
  ExtendLevels(*object, level);
  return object;
}

void ConflictManager::ExtendLevels(ConflictObject& object, int32_t level) {
  // An object holding only level 0 that is asked for level 3 gains levels 1, 2 and 3. Levels
  // already present are not refreshed, so a change to level 1 does not reach a level 2 that
  // exists. Levels therefore have to be worked through in ascending order. A negative level adds
  // nothing.
  while (static_cast<int64_t>(object.levels.size()) <= level) {
    const LevelEntry& last = object.levels.back();
    LevelEntry carried;
    carried.state = CarriedState(last.state);
    // Once an object is gone, its uninstall rule no longer applies and the next level starts from
    // Normal. Otherwise the pointer is passed on, not a copy.
    carried.uninstall = carried.state == kAbsent ? &UninstallInfo::Normal() : last.uninstall;
    // The name carries over as well, so a temporary name given at level 1 is still where the
    // object is found at level 2.
    carried.name = last.name;
    object.levels.push_back(std::move(carried));
  }
}

// Joins the names that the object and its ancestors have at the level. If App and a.txt are both
// new at level 1, C:\App\a.txt becomes C:\App.temp\a.txt.temp.
std::string ConflictManager::GetObjectPath(int32_t level, const ConflictObject& object) {
  std::vector<const std::string*> names;
  for (const ConflictObject* o = &object; o; o = o->parent) {
    // An ancestor may have fewer levels than the object. Its last entry serves, since ExtendLevels
    // would only have copied that name forward.
    const size_t index = std::min<size_t>(level < 0 ? 0 : static_cast<size_t>(level), o->levels.size() - 1);
    names.push_back(&o->levels[index].name);
  }
  std::string path;
  // Names were gathered from the object upwards, so they are joined in reverse, with a separator
  // before each one but the first.
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (it != names.rbegin()) path += '\\';
    path += **it;
  }
  return path;
}

std::string ConflictManager::GetPreviousObjectPath(int32_t level, const ConflictObject& object) {
  return level <= 0 ? object.key : GetObjectPath(level - 1, object);
}

// Renames the object's last level, so the level being registered must be the last one. The base is
// the level 0 name, which keeps suffixes from piling up: setup.ini becomes setup.ini.temp, or
// setup.ini plus eight hex digits and .temp if that is in use.
void ConflictManager::MakeTempName(ConflictObject& object) {
  const std::string folder = GetParentFolder(object.key);
  const std::string& base = object.levels.front().name;
  std::string candidate = base + ".temp";
  for (;;) {
    // A random replacement can clash as well, so both this disk test and the test against earlier
    // levels run again for each new candidate.
    while (File::GetPathType((folder + candidate).c_str()) != Corvane::kPathMissing) {
      candidate = StringPrintf("%s.%08x.temp", base, Random32());
    }
    bool taken = false;
    // The last entry is skipped because its name is about to be overwritten. Absent entries hold
    // no name on disk, but deleted ones still count as taken.
    for (size_t i = 0; i + 1 < object.levels.size() && !taken; ++i) {
      const LevelEntry& entry = object.levels[i];
      taken = entry.state != kAbsent && String::EqualNoCase(entry.name.c_str(), candidate.c_str());
    }
    if (!taken) break;
    candidate = StringPrintf("%s.%08x.temp", base, Random32());
  }
  object.levels.back().name = candidate;
}

InstallerStatus ConflictManager::CreateFoldersForPath(int32_t level, const std::string& path,
                                                      const UninstallInfo& uninstall, ConflictObject** folder) {
  // The chain is collected from the innermost folder up to the volume: C:\A\B first, then C:\A,
  // then the volume.
  std::vector<std::string> chain{StripTrailingSeparators(path)};
  if (chain.front().empty()) return InstallerStatus::Success();  // nothing above a bare volume
  const size_t volume = File::GetRootLength(path.c_str());
  while (chain.back().size() > volume) {
    std::string next = ParentKey(chain.back());
    if (next.empty()) break;
    chain.push_back(std::move(next));
  }
  // Walks the chain backwards, so outer folders are registered before the ones inside them. The
  // decrement within the test lets the unsigned index end after 0 without wrapping into the body.
  for (size_t i = chain.size(); i-- > 0;) {
    const std::string& f = chain[i];
    ConflictObject* object = GetObject(level, f);
    if (i == 0 && folder) *folder = object;
    LevelEntry& entry = object->levels[level];
    // Must come before the switch, which changes the state being tested. Only a folder that is not
    // there now takes the new rule; one that stands keeps its own.
    if (entry.state == kAbsent || entry.state == kFileDeleted || entry.state == kFolderDeleted) {
      // A recursive rule stays on the folder that was asked for. If C:\App\Data is registered as
      // recursive and neither folder exists, Data gets the recursive rule and App gets Normal.
      const bool innermost = i == 0;
      entry.uninstall =
          uninstall.GetType() == UninstallInfo::kRecursive && !innermost ? &UninstallInfo::Normal() : &uninstall;
    }
    switch (entry.state) {
      case kAbsent:
        entry.state = kNewFolder;
        MakeTempName(*object);
        break;
      case kFileDeleted:
        entry.state = kFolderOverFile;
        MakeTempName(*object);
        break;
      // Re-creating a folder that this level deleted just withdraws the deletion, so it keeps its
      // name. Entries beneath it that were marked deleted stay so.
      case kFolderDeleted:
        entry.state = kExistingFolder;
        break;
      case kNewFile:
      case kFileReplaced:
      case kFileOverFolder:
        return LocalizedError(
            "{CouldntCreateFolder%s} {ContactTechSupport} (ConflictManager::CreateFoldersForPath/overlapping)",
            ToNativePath(f));
      // An existing file is not replaced by a folder on its own. It has to be deleted earlier in
      // the same level, which leads to the kFileDeleted case above, or in an earlier level.
      case kExistingFile:
        return InstallerStatus::Error(
            LocalizedText("{CouldntCreateFolder%s} ", ToNativePath(f)) +
            LocalizedText("{File%sAlreadyExists} (ConflictManager::CreateFoldersForPath)", FileNameOf(f)));
      case kFolderOverFile:
      case kNewFolder:
      case kExistingFolder:
        break;
    }
  }
  return InstallerStatus::Success();
}

// --- Registration -----------------------------------------------------------------

InstallerStatus ConflictManager::AddFile(int32_t level, std::string_view base, std::string_view name,
                                         const UninstallInfo& uninstall, const ConflictResolution& conflict,
                                         bool optional) {
  // The lock is held until AddFileAt has finished, so the check of the entry's state and its
  // change form one step for other threads.
  Corvane::ScopedLock hold(lock_);
  if (level <= 0) return OutsidePass("AddFile");
  std::string key;
  InstallerStatus status = Confine(base, name, key);
  if (status.IsError()) return status;
  return AddFileAt(level, key, uninstall, conflict, optional);
}

InstallerStatus ConflictManager::AddFileAt(int32_t level, const std::string& p, const UninstallInfo& uninstall,
                                           const ConflictResolution& conflict, bool optional) {
  InstallerStatus status = IsAbsolutePath(p);
  if (status.IsError()) return status;
  // The parent folders come first, and a failure there returns before the file's object is
  // touched. Folders registered here stay registered if a later step fails.
  status.Merge(CreateFoldersForPath(level, GetParentFolder(p), uninstall, nullptr));
  if (status.IsError()) return status;
  ConflictObject* object = GetObject(level, p);
  if (!optional) ClearOptional(object);
  LevelEntry& entry = object->levels[level];
  // A folder stays under the name it has: renaming its entry would move
  // every staged path inside it.
  if (TypeNow(entry.state) == kTypeFolder) {
    return InstallerStatus::Error(LocalizedText("{CouldntCreateFile%s} ", p) +
                                  LocalizedText("{Folder%sAlreadyExists} (ConflictManager::AddFile)", FileNameOf(p)));
  }
  // Must precede the length check, which has to measure the temporary name.
  MakeTempName(*object);
  // A renamed component is at least five characters longer than in the key, and new parent folders
  // are renamed too. A key that fits can therefore still be refused.
  if (GetObjectPath(level, *object).size() >= kMaxPathLength) return LocalizedError("{PathTooLong}");
  switch (entry.state) {
    case kAbsent:
      entry.state = kNewFile;
      // Only the address is stored, and later levels copy the pointer. The caller's UninstallInfo
      // must outlive the objects held here.
      entry.uninstall = &uninstall;
      break;
    // The file was deleted in this level, so there is no conflict left to resolve and the strategy
    // is not consulted.
    case kFileDeleted:
      entry.state = kFileReplaced;
      entry.uninstall = &uninstall;
      break;
    case kFolderDeleted:
      entry.state = kFileOverFolder;
      entry.uninstall = &uninstall;
      break;
    // Covers files found on disk and files an earlier level created. The state changes even when
    // the strategy answers with an error, which then reaches the caller through status.
    case kExistingFile:
      entry.state = kFileReplaced;
      entry.uninstall = &uninstall;
      status.Merge(conflict.ReplaceFile(p, object->readOnly));
      break;
    default:  // a second registration of the file in this level
      // The first registration's uninstall rule stays, and the conflict strategy is not asked
      // again.
      break;
  }
  return status;
}

InstallerStatus ConflictManager::AddFolder(int32_t level, std::string_view base, std::string_view name,
                                           const UninstallInfo& uninstall, const ConflictResolution& conflict,
                                           bool optional, bool grant) {
  Corvane::ScopedLock hold(lock_);
  if (level <= 0) return OutsidePass("AddFolder");
  std::string key;
  InstallerStatus status = Confine(base, name, key);
  if (status.IsError()) return status;
  return AddFolderAt(level, key, uninstall, conflict, optional, grant);
}

InstallerStatus ConflictManager::AddFolderAt(int32_t level, const std::string& f, const UninstallInfo& uninstall,
                                             const ConflictResolution& conflict, bool optional, bool grant) {
  InstallerStatus status = IsAbsolutePath(f);
  if (status.IsError()) return status;
  // Must be read before CreateFoldersForPath, after which the folder is present in either case and
  // nothing shows whether it already stood.
  const uint32_t before = TypeAt(level, f);
  ConflictObject* folder = nullptr;
  status.Merge(CreateFoldersForPath(level, f, uninstall, &folder));
  if (status.IsError()) return status;
  if (!optional) ClearOptional(folder);
  // The value is written to the folder and its ancestors, false as well as true, so the last
  // registration passing through a folder decides its grant.
  for (ConflictObject* o = folder; o; o = o->parent) o->grant = grant;
  if (GetObjectPath(level, *folder).size() >= kMaxPathLength) return LocalizedError("{PathTooLong}");
  // Only a folder that already stood can have contents to reconcile.
  if (before == kTypeFolder) status.Merge(ResolveConflictsAgainstFolderContents(level, f, conflict, true));
  return status;
}

InstallerStatus ConflictManager::RegisterFile(int32_t level, std::string_view base, std::string_view name,
                                              const UninstallInfo& uninstall, const ConflictResolution& conflict,
                                              bool optional) {
  InstallerStatus status = AddFile(level, base, name, uninstall, conflict, optional);
  // An optional file that cannot be registered must not stop the rest, so the error becomes a
  // warning with the same text. The lock is taken inside AddFile.
  if (optional && status.IsError()) return InstallerStatus::Warning(status.GetMessage());
  return status;
}

InstallerStatus ConflictManager::RegisterFolder(int32_t level, std::string_view base, std::string_view name,
                                                const UninstallInfo& uninstall, const ConflictResolution& conflict,
                                                bool optional, bool grant) {
  InstallerStatus status = AddFolder(level, base, name, uninstall, conflict, optional, grant);
  // As in RegisterFile, an optional folder's error is lowered to a warning.
  if (optional && status.IsError()) return InstallerStatus::Warning(status.GetMessage());
  return status;
}

InstallerStatus ConflictManager::DeleteFile(int32_t level, std::string_view base, std::string_view name) {
  Corvane::ScopedLock hold(lock_);
  if (level <= 0) return OutsidePass("DeleteFile");
  std::string key;
  InstallerStatus status = Confine(base, name, key);
  if (status.IsError()) return status;
  return DeleteFileAt(level, key);
}

InstallerStatus ConflictManager::DeleteFileAt(int32_t level, const std::string& p) {
  InstallerStatus status = IsAbsolutePath(p);
  if (status.IsError()) return status;
  ConflictObject* object = GetObject(level, p);
  // The flag was read from the disk and belongs to the object, not to a level, so it is tested
  // before the state and blocks the deletion at every level.
  if (object->readOnly) return LocalizedError("{File%sIsReadOnly} (ConflictManager::DeleteFile)", p);
  LevelEntry& entry = object->levels[level];
  switch (entry.state) {
    // Includes a file created by an earlier level, since CarriedState turned it into
    // kExistingFile.
    case kExistingFile:
      entry.state = kFileDeleted;
      return status;
    // Deleting the same file twice in a level succeeds without a warning.
    case kFileDeleted:
      return status;
    // A file that is already gone is only worth a warning, whereas a folder under that name is an
    // error below.
    case kAbsent:
    case kFolderDeleted:
      return LocalizedWarning("{RequiredFile%sMissing} (ConflictManager::DeleteFile/missing)", p);
    case kNewFile:
    case kFileReplaced:
    case kFileOverFolder:
      return LocalizedError(
          "File \"%s\" is being created and deleted in the same pass. {ContactTechSupport} "
          "(ConflictManager::DeleteFile)",
          p);
    case kFolderOverFile:
    case kNewFolder:
    case kExistingFolder:
      return LocalizedError("{RequiredFile%sMissing} (ConflictManager::DeleteFile/folder)", p);
  }
  return status;
}

InstallerStatus ConflictManager::DeleteFolder(int32_t level, std::string_view base, std::string_view name) {
  Corvane::ScopedLock hold(lock_);
  if (level <= 0) return OutsidePass("DeleteFolder");
  std::string key;
  InstallerStatus status = Confine(base, name, key);
  if (status.IsError()) return status;
  return DeleteFolderAt(level, key);
}

InstallerStatus ConflictManager::DeleteFolderAt(int32_t level, const std::string& f) {
  InstallerStatus status = IsAbsolutePath(f);
  if (status.IsError()) return status;
  ConflictObject* object = GetObject(level, f);
  if (object->readOnly) return LocalizedError("{File%sIsReadOnly} (ConflictManager::DeleteFolder)", f);
  LevelEntry& entry = object->levels[level];
  switch (entry.state) {
    case kAbsent:
    case kFileDeleted:
      return LocalizedWarning("{RequiredFolder%sMissing} {ContactTechSupport} (ConflictManager::DeleteFolder/missing)",
                              f);
    case kNewFile:
    case kFileReplaced:
    case kExistingFile:
    case kFileOverFolder:
      return InstallerStatus::Error(
          LocalizedText("{ErrorDeletingFolder%s}", f) +
          LocalizedText(" {File%sAlreadyExists} (ConflictManager::DeleteFolder/file)", FileNameOf(f)));
    case kFolderOverFile:
    case kNewFolder:
      return LocalizedError(
          "Folder \"%s\" is being created and deleted in the same pass. {ContactTechSupport} "
          "(ConflictManager::DeleteFolder)",
          f);
    // The folder is marked first, then its contents are handled by the shared case below.
    case kExistingFolder:
      entry.state = kFolderDeleted;
      [[fallthrough]];
    case kFolderDeleted:
      // Replace() is passed because it is the one strategy that sweeps the contents; false
      // suppresses the warning meant for folder creation. A repeated deletion sweeps again and
      // passes over entries already marked.
      return ResolveConflictsAgainstFolderContents(level, f, ConflictResolution::Replace(), false);
  }
  return status;
}

// Applies the strategy to what lies beneath a folder, never to the folder's own entry. Only
// kReplace marks contents for deletion; the others merely decide what is reported. The creating
// flag tells AddFolderAt's call from DeleteFolderAt's.
InstallerStatus ConflictManager::ResolveConflictsAgainstFolderContents(int32_t level, const std::string& folder,
                                                                       const ConflictResolution& conflict,
                                                                       bool creating) {
  const std::string native = ToNativePath(folder);
  switch (conflict.GetStrategy()) {
    case ConflictResolution::kOverlayFolders:
      return InstallerStatus::Success();
    case ConflictResolution::kWarn:
      // Asks what stood before this level, so registering a folder a second time in the level that
      // creates it gives no warning.
      if (OriginalTypeAt(level, folder) == kTypeFolder)
        return InstallerStatus::Warning(conflict.FolderExistsText(native));
      return InstallerStatus::Success();
    case ConflictResolution::kAlreadyInstalled:
      if (OriginalTypeAt(level, folder) == kTypeFolder) return InstallerStatus::Error(conflict.AlreadyInstalledText());
      return InstallerStatus::Success();
    case ConflictResolution::kReplace:
      break;
  }
  // Files nobody registered are not in objects_ yet. Without this scan, the loop below would miss
  // them and leave them undeleted.
  InstallerStatus status = FindObjectsRecursive(level, folder, kFolderDepth);
  if (status.IsError()) return status;
  // The trailing separator keeps siblings out: for C:\App the prefix matches C:\App\x but not
  // C:\App2.
  const std::string prefix = folder + "\\";
  int32_t count = 0;
  // Relies on the map's order keeping keys with the same prefix together, so the first key that
  // does not match ends the sweep.
  for (auto it = objects_.lower_bound(prefix); it != objects_.end(); ++it) {
    if (!String::EqualNoCaseN(it->first.c_str(), prefix.c_str(), prefix.size())) break;
    ConflictObject& object = *it->second;
    // An object last touched at a lower level has no entry for this one yet.
    ExtendLevels(object, level);
    LevelEntry& entry = object.levels[level];
    switch (entry.state) {
      case kExistingFile:
        entry.state = kFileDeleted;
        ++count;
        break;
      case kExistingFolder:
        entry.state = kFolderDeleted;
        ++count;
        break;
      // Something this level creates cannot also be swept away by it. A folder must therefore be
      // deleted or replaced before new contents are registered under it in the same level.
      case kNewFile:
      case kFileReplaced:
      case kFileOverFolder:
        return LocalizedError(
            "File \"%s\" is being created and deleted in the same pass. {ContactTechSupport} "
            "(ConflictManager::ResolveConflictsAgainstFolderContents)",
            ToNativePath(it->first));
      case kFolderOverFile:
      case kNewFolder:
        return LocalizedError(
            "Folder \"%s\" is being created and deleted in the same pass. {ContactTechSupport} "
            "(ConflictManager::ResolveConflictsAgainstFolderContents)",
            ToNativePath(it->first));
      default:
        break;
    }
  }
  if (creating) {
    std::string text = conflict.FolderExistsText(native);
    // The folder's existence is reported even when it is empty; the note about erasing is added
    // only if this sweep marked something.
    if (count > 0) text += LocalizedText(" {FolderContentsWillBeErased}");
    status.Merge(InstallerStatus::Warning(std::move(text)));
  }
  return status;
}

// Loads the disk contents beneath a folder into objects_, giving each entry an object that reaches
// the given level. It marks nothing itself; callers then judge the states.
InstallerStatus ConflictManager::FindObjectsRecursive(int32_t level, const std::string& folder, int32_t depth) {
  const std::string native = ToNativePath(folder);
  // Each nesting step uses up one unit, so a subfolder kFolderDepth steps below the starting
  // folder fails here before it is read.
  if (depth <= 0) {
    return LocalizedError(
        "{ErrorDeletingFolder%s} {ContactTechSupport} (ConflictManager::FindObjectsRecursive/too deep)", native);
  }
  InstallerStatus status = IsAbsolutePath(folder);
  if (status.IsError()) return status;
  // Level 0 decides, because this walks the real disk. A missing folder, or one that only a pass
  // creates, has nothing to list, and a link counts as a file, so it is not entered.
  if (GetObject(0, folder)->levels[0].state != kExistingFolder) return status;
  Listing listing;
  if (!File::EnumerateDirectory(folder.c_str(), &listing, &CollectEntry, false)) {
    return LocalizedError(
        "{ErrorDeletingFolder%s} {ContactTechSupport} (ConflictManager::FindObjectsRecursive/no folder)", native);
  }
  for (const std::string& name : listing.files) {
    const std::string child = StringPrintf("%s\\%s", folder, name);
    // The object may date from an earlier lookup. If its stored level 0 state disagrees with the
    // fresh listing, for example because the file appeared since, the scan stops with an error.
    if (GetObject(level, child)->levels[0].state != kExistingFile) {
      return LocalizedError(
          "{ErrorDeletingFile%s} {ContactTechSupport} (ConflictManager::FindObjectsRecursive/phantom file)",
          ToNativePath(child));
    }
  }
  for (const std::string& name : listing.folders) {
    const std::string child = StringPrintf("%s\\%s", folder, name);
    if (GetObject(level, child)->levels[0].state != kExistingFolder) {
      return LocalizedError(
          "{ErrorDeletingFolder%s} {ContactTechSupport} (ConflictManager::FindObjectsRecursive/phantom folder)",
          ToNativePath(child));
    }
    // The error is checked after each subfolder, so a failure deep down ends the whole scan.
    status.Merge(FindObjectsRecursive(level, child, depth - 1));
    if (status.IsError()) return status;
  }
  return status;
}

// --- Queries --------------------------------------------------------------------

uint32_t ConflictManager::TypeAt(int32_t level, const std::string& key) {
  level = std::max(level, 0);
  // Asking is not free of effects: GetObject may add the object and append levels up to this one,
  // which then stop following changes to lower levels.
  return TypeNow(GetObject(level, key)->levels[level].state);
}

// Original means before this level, not before the installation. A file created at level 1 already
// counts as kTypeFile when asked for at level 2.
uint32_t ConflictManager::OriginalTypeAt(int32_t level, const std::string& key) {
  level = std::max(level, 0);
  return TypeBefore(GetObject(level, key)->levels[level].state);
}

InstallerStatus ConflictManager::IsFolderEmpty(int32_t level, std::string_view base, std::string_view name,
                                               bool& empty) {
  Corvane::ScopedLock hold(lock_);
  empty = true;
  std::string folder;
  InstallerStatus status = Locate(base, name, folder);
  if (status.IsError()) return status;
  level = std::max(level, 0);
  // An error here does not return at once: the objects known so far are still examined, and the
  // error is handed back along with the answer.
  status = FindObjectsRecursive(level, folder, kFolderDepth);
  const std::string prefix = folder + "\\";
  for (auto it = objects_.lower_bound(prefix); it != objects_.end() && empty; ++it) {
    if (!String::EqualNoCaseN(it->first.c_str(), prefix.c_str(), prefix.size())) break;
    const auto& levels = it->second->levels;
    // Objects with fewer levels are judged by their last entry. Carrying a state forward never
    // alters whether something is present, so extending them would give the same answer.
    empty = !IsPresentState(levels[std::min<size_t>(level, levels.size() - 1)].state);
  }
  return status;
}

InstallerStatus ConflictManager::GetType(int32_t level, std::string_view base, std::string_view name, uint32_t& type) {
  Corvane::ScopedLock hold(lock_);
  // Set first, so a path that fails to resolve reads as kTypeNone.
  type = kTypeNone;
  std::string key;
  InstallerStatus status = Locate(base, name, key);
  if (!status.IsError()) type = TypeAt(level, key);
  return status;
}

InstallerStatus ConflictManager::GetOriginalType(int32_t level, std::string_view base, std::string_view name,
                                                 uint32_t& type) {
  Corvane::ScopedLock hold(lock_);
  type = kTypeNone;
  std::string key;
  InstallerStatus status = Locate(base, name, key);
  if (!status.IsError()) type = OriginalTypeAt(level, key);
  return status;
}

InstallerStatus ConflictManager::IsChangedAfter(int32_t level, std::string_view base, std::string_view name,
                                                bool& changed) {
  Corvane::ScopedLock hold(lock_);
  changed = false;
  std::string key;
  InstallerStatus status = Locate(base, name, key);
  if (status.IsError()) return status;
  // Level 0 is requested so that the question adds no levels to an object already known.
  const ConflictObject* object = GetObject(0, key);
  for (size_t i = static_cast<size_t>(std::max(level, 0)) + 1; i < object->levels.size() && !changed; ++i) {
    const State state = object->levels[i].state;
    // Carried entries hold one of these three states, so they do not count as changes. With
    // kFileReplaced at level 1 and kExistingFile at level 2, the answer is true for level 0 and
    // false for level 1.
    changed = state != kAbsent && state != kExistingFile && state != kExistingFolder;
  }
  return status;
}

InstallerStatus ConflictManager::IsCreatedFile(int32_t level, std::string_view base, std::string_view name,
                                               bool& created) {
  Corvane::ScopedLock hold(lock_);
  created = false;
  std::string key;
  InstallerStatus status = Locate(base, name, key);
  if (status.IsError()) return status;
  level = std::max(level, 0);
  const LevelEntry& entry = GetObject(level, key)->levels[level];
  // ExtendLevels does not copy the created flag, so it speaks for this level alone; the type test
  // rules out folders.
  created = entry.created && TypeNow(entry.state) == kTypeFile;
  return status;
}

InstallerStatus ConflictManager::GetPath(int32_t level, std::string_view base, std::string_view name,
                                         std::string& path) {
  Corvane::ScopedLock hold(lock_);
  path.clear();
  std::string key;
  InstallerStatus status = Locate(base, name, key);
  if (status.IsError()) return status;
  level = std::max(level, 0);
  // Gives the path with the names in force at the level, which can differ from the key once
  // temporary names are assigned.
  path = GetObjectPath(level, *GetObject(level, key));
  return status;
}

InstallerStatus ConflictManager::GetPreviousPath(int32_t level, std::string_view base, std::string_view name,
                                                 std::string& path) {
  Corvane::ScopedLock hold(lock_);
  path.clear();
  std::string key;
  InstallerStatus status = Locate(base, name, key);
  if (status.IsError()) return status;
  if (level <= 0) {
    path = key;
  } else {
    // Follows the rule of GetPreviousObjectPath but extends the object only to the level before,
    // so the asked level is not appended. For level 1 this yields the names found on disk.
    path = GetObjectPath(level - 1, *GetObject(level - 1, key));
  }
  return status;
}

// A pure lookup: it neither adds objects nor reads the disk, and the key must already be in stored
// form. For an unknown key it returns false and leaves the outputs untouched.
bool ConflictManager::Inspect(std::string_view key, int32_t level, LevelEntry& entry, bool* readOnly, bool* optional,
                              bool* grant) const {
  Corvane::ScopedLock hold(lock_);
  auto found = objects_.find(std::string(key));
  if (found == objects_.end()) return false;
  const ConflictObject& object = *found->second;
  // A level beyond the last gives the last entry as it stands, so a kNewFile is reported as such
  // and not as the kExistingFile it would carry forward.
  entry = object.levels[std::min<size_t>(std::max(level, 0), object.levels.size() - 1)];
  if (readOnly) *readOnly = object.readOnly;
  if (optional) *optional = object.optional;
  if (grant) *grant = object.grant;
  return true;
}

// Counts parents and objects that were only queried, not just registered ones.
size_t ConflictManager::GetObjectCount() const {
  Corvane::ScopedLock hold(lock_);
  return objects_.size();
}

int32_t ConflictManager::GetMaxLevel() const {
  Corvane::ScopedLock hold(lock_);
  size_t most = 0;
  // An object in the map has at least its level 0 entry, so the subtraction cannot wrap. With no
  // objects the result is 0.
  for (const auto& [key, object] : objects_) most = std::max(most, object->levels.size() - 1);
  return static_cast<int32_t>(most);
}
