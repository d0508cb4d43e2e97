// Creating the staged objects, putting them into place, removing what they
// replace, undoing them, and the report of the net changes.

#include <string>
#include <type_traits>
#include <vector>

#include "Conflicts/InstallContext.h"
#include "Corvane/Sys/Debug.h"
#include "Corvane/Sys/File.h"
#include "Corvane/Sys/Path.h"
#include "Corvane/Sys/String.h"
#include "Engine/InstallerFile.h"
#include "Engine/LocalizedText.h"
#include "Engine/StagedChanges.h"
#include "Engine/StringPrintf.h"
#include "Engine/TextUtil.h"
#include "Operations/ConflictManager.h"
#include "Operations/StagingFiles.h"
#include "Operations/WindowsUtilities.h"

namespace File = Corvane::File;
namespace String = Corvane::String;

namespace {

using Object = ConflictManager::ConflictObject;
using Entry = ConflictManager::LevelEntry;

// States in which a level puts a file at its path. A deleted file is not among them, since that
// level has nothing to create.
bool IsFileState(ConflictManager::State state) {
  return state == ConflictManager::kNewFile || state == ConflictManager::kFileReplaced ||
         state == ConflictManager::kFileOverFolder;
}

// The folder counterpart: a folder that is new or that takes the place of a file.
bool IsFolderState(ConflictManager::State state) {
  return state == ConflictManager::kFolderOverFile || state == ConflictManager::kNewFolder;
}

// What an optional object reports instead of an ERROR or CANCEL.
InstallerStatus Downgraded(const InstallerStatus& status, bool optional) {
  // The message is kept and just the severity drops, so callers that test IsError() carry on past
  // an optional object's failure.
  if (optional && status.GetSeverity() > InstallerStatus::kWarning)
    return InstallerStatus::Warning(status.GetMessage());
  return status;
}

// Ignores case, as Windows file names do.
bool SameName(const std::string& a, const std::string& b) { return String::EqualNoCase(a.c_str(), b.c_str()); }

std::string FileNameOf(const std::string& path) { return Corvane::Path::FindFileName(path.c_str()); }

// One move already done on disk. ResolveConflicts keeps these in order so that a failure can undo
// them from the last to the first.
struct Move {
  std::string from;
  std::string to;
};

// A name change to write into an object's levels once every move has succeeded. The three names
// are bare file names without a folder; trash stays empty when nothing occupied the final name.
struct Rename {
  Object* object;
  std::string staged;
  std::string final;
  std::string trash;
};

// The engine's seam over the process's manager.
class ManagerStagedChanges : public StagedChanges {
 public:
  bool CreateAllObjects(std::vector<InstallerStatus>& list) override {
    return ConflictManager::Instance().CreateAllObjects(list);
  }
  bool ResolveConflicts(std::vector<InstallerStatus>& list) override {
    return ConflictManager::Instance().ResolveConflicts(list);
  }
  void WriteInstallLog() override { ConflictManager::Instance().WriteInstallLog(); }
  void UncreateAllObjects(std::vector<InstallerStatus>& list) override {
    ConflictManager::Instance().UncreateAllObjects(list);
  }
  void Reset() override { ConflictManager::Instance().Clear(); }
};

}  // namespace

void RegisterEngineStagedChanges() {
  // Static, because its address is registered and has to stay valid after this function returns.
  static ManagerStagedChanges changes;
  RegisterStagedChanges(&changes);
}

// Works upwards from the lowest level and stops at the first one that fails. What was made by then
// keeps its created flag, which is how UncreateAllObjects finds it. The lock is taken again in
// CreateObjects, so it must allow re-entry by the same thread.
bool ConflictManager::CreateAllObjects(StatusList& list) {
  Corvane::ScopedLock hold(lock_);
  const int32_t most = GetMaxLevel();
  for (int32_t level = 0; level <= most; ++level) {
    if (!CreateObjects(level, list)) return false;
  }
  return true;
}

// Makes the staged object of each entry at this level. Level 0 stands for what was there before
// the install, so there is nothing to create for it.
bool ConflictManager::CreateObjects(int32_t level, StatusList& list) {
  Corvane::ScopedLock hold(lock_);
  if (level <= 0) return true;
  bool ok = true;
  // Key order: a folder is made before anything inside it.
  for (auto it = objects_.begin(); it != objects_.end() && ok; ++it) {
    Object& object = *it->second;
    if (object.levels.size() <= static_cast<size_t>(level)) continue;
    Entry& entry = object.levels[level];
    // An entry that was already made is skipped, so a repeated call does not create it twice.
    if (entry.created) continue;
    if (IsFileState(entry.state)) {
      const std::string path = GetObjectPath(level, object);
      InstallerFile file;
      InstallerStatus status = file.Create(path);
      if (file.IsOpen()) file.Close(status);
      // A warning still counts as created and is also listed below; an error leaves the flag
      // unset, so ResolveConflicts will not try to place this level.
      if (status.GetSeverity() < InstallerStatus::kError) entry.created = true;
      if (status.GetSeverity() >= InstallerStatus::kWarning) {
        status = Downgraded(status, object.optional);
        // Tested after the downgrade: a failed optional file leaves ok true and the loop goes on,
        // while a required one ends it.
        ok = !status.IsError();
        list.push_back(std::move(status));
      }
    } else if (IsFolderState(entry.state)) {
      const std::string path = GetObjectPath(level, object);
      // Made with the ordinary mode: access for the Users group is recorded
      // as a request once the folder is in place, never granted here.
      if (File::CreateDirectory(path.c_str(), false, false)) {
        entry.created = true;
      } else {
        InstallerStatus status =
            Downgraded(LocalizedError("{CouldntCreateFolder%s} (ConflictManager::CreateObjects)", ToNativePath(path)),
                       object.optional);
        ok = !status.IsError();
        list.push_back(std::move(status));
      }
    }
  }
  return ok;
}

// Moves staged objects to their final names, and what stood there to trash names. Any error undoes
// the moves and returns false. Only after all moves have succeeded are the level names updated,
// folder access recorded and the replaced objects deleted, because a deletion could not be rolled
// back.
bool ConflictManager::ResolveConflicts(StatusList& list) {
  Corvane::ScopedLock hold(lock_);
  InstallerStatus status = PopReusedArchives();
  if (status.IsError()) {
    list.push_back(std::move(status));
    return false;
  }
  std::vector<Move> moves;
  std::vector<Rename> renames;
  // Reverse key order: contents reach their final names inside their
  // folder's staged path before the folder itself moves.
  for (auto it = objects_.rbegin(); it != objects_.rend() && !status.IsError(); ++it) {
    Object& object = *it->second;
    // The newest created level, unless a later level removed it.
    constexpr size_t kNone = static_cast<size_t>(-1);
    // Finds the level to place. With level 1 created and level 2 removed, nothing is left to
    // place; if level 2 was also created, index becomes 2, because the removal is looked at before
    // the creation.
    size_t index = kNone;
    for (size_t i = 0; i < object.levels.size(); ++i) {
      if (object.levels[i].removed && index != kNone && i > index) index = kNone;
      if (object.levels[i].created) index = i;
    }
    // Nothing staged, for instance a plain deletion; RemoveObjects deals with that below.
    if (index == kNone) continue;
    const std::string current = GetObjectPath(static_cast<int32_t>(index), object);
    // The folder comes from the current path and not from the key, because the parent may itself
    // still have its staged name at this point.
    const std::string final = GetParentFolder(current) + FileNameOf(object.key);
    if (SameName(current, final)) continue;
    // Picked beside the final name: just the file name is recorded later, so the trash has to stay
    // in the same folder.
    const std::string trash = MakeUniqueName(final, "Trash");
    const bool missing = File::GetPathType(final.c_str()) == Corvane::kPathMissing;
    const State state = object.levels[index].state;
    if (!missing && (state == kNewFile || state == kNewFolder)) {
      // Something else made this name after the check found it free: there
      // is no record to restore it from, so it is never moved aside.
      if (!object.optional) {
        status = LocalizedError("{CouldntRename%sTo%s} {ContactTechSupport} (ConflictManager::ResolveConflicts/4)",
                                ToNativePath(current), ToNativePath(final));
      } else {
        object.heldBack = true;
      }
      continue;
    }
    // The final name is free, so one move is enough and the trash name stays empty.
    if (missing) {
      if (MoveWithRetries(current.c_str(), final.c_str())) {
        moves.push_back({current, final});
        renames.push_back({&object, FileNameOf(current), FileNameOf(final), {}});
      } else if (!object.optional) {
        status = LocalizedError("{CouldntRename%sTo%s} {ContactTechSupport} (ConflictManager::ResolveConflicts/1)",
                                ToNativePath(current), ToNativePath(final));
      } else {
        object.heldBack = true;
      }
      continue;
    }
    // The original is renamed rather than deleted, so that it can be put back if a later step
    // fails.
    if (!MoveWithRetries(final.c_str(), trash.c_str())) {
      if (!object.optional) {
        status = LocalizedError("{CouldntRename%sTo%s} {ContactTechSupport} (ConflictManager::ResolveConflicts/3)",
                                ToNativePath(final), ToNativePath(trash));
      } else {
        object.heldBack = true;
      }
      continue;
    }
    // Noted before the second move is tried, so that if that one fails for a required object, the
    // rollback also returns the original from its trash name.
    moves.push_back({final, trash});
    if (MoveWithRetries(current.c_str(), final.c_str())) {
      moves.push_back({current, final});
      renames.push_back({&object, FileNameOf(current), FileNameOf(final), FileNameOf(trash)});
      continue;
    }
    if (!object.optional) {
      status = LocalizedError("{CouldntRename%sTo%s} {ContactTechSupport} (ConflictManager::ResolveConflicts/2)",
                              ToNativePath(current), ToNativePath(final));
      continue;
    }
    // Held back, the object is skipped by RemoveObjects, which would otherwise delete the original
    // that is being restored here.
    object.heldBack = true;
    // If this move fails, its entry stays in moves, and a later error's rollback tries it once
    // more.
    if (MoveWithRetries(trash.c_str(), final.c_str())) {
      // An optional object that stays staged leaves the original where it
      // was; at its trash name the sweep at the end would take it.
      moves.pop_back();
    } else {
      list.push_back(LocalizedWarning("{CouldntRename%sTo%s} (ConflictManager::ResolveConflicts/rollback)",
                                      ToNativePath(trash), ToNativePath(final)));
    }
  }

  if (status.IsError()) {
    list.push_back(std::move(status));
    // Last move first: the new file must leave the final name before the original can return to
    // it, and a folder must get its staged name back before the paths recorded inside it are valid
    // again. The level names have not been touched yet, so they still match the disk afterwards.
    for (auto move = moves.rbegin(); move != moves.rend(); ++move) {
      if (!MoveWithRetries(move->to.c_str(), move->from.c_str())) {
        list.push_back(LocalizedWarning("{CouldntRename%sTo%s} (ConflictManager::ResolveConflicts/rollback)",
                                        ToNativePath(move->to), ToNativePath(move->from)));
      }
    }
    return false;
  }

  // Brings the recorded names in line with the disk. Levels named "a.dat" and "a.new", with trash
  // "a.old", become "a.old" and "a.dat", the latter marked placed. The else keeps an entry from
  // being changed twice.
  for (const Rename& rename : renames) {
    for (Entry& entry : rename.object->levels) {
      if (SameName(entry.name, rename.final) && !rename.trash.empty()) {
        entry.name = rename.trash;
      } else if (SameName(entry.name, rename.staged)) {
        entry.name = rename.final;
        entry.placed = true;
      }
    }
  }
  // The folders are where they stay: record the Users group's access.
  for (auto& [key, object] : objects_) {
    if (!object->grant) continue;
    // Runs from the last level down to 1, leaving out level 0; three levels give 2, then 1. The
    // newest created level decides, and the break ends the search there even if it is not a placed
    // folder.
    for (size_t i = object->levels.size(); i-- > 1;) {
      const Entry& entry = object->levels[i];
      if (!entry.created) continue;
      if (entry.placed && IsFolderState(entry.state)) {
        GrantUsersFullAccess(GetObjectPath(static_cast<int32_t>(i), *object));
      }
      break;
    }
  }
  // Has to follow the renaming above, since the paths to delete are now the trash names. A failed
  // deletion is listed, but the result stays true because the new objects are in place.
  const int32_t most = GetMaxLevel();
  for (int32_t level = 0; level <= most; ++level) RemoveObjects(level, list);
  return true;
}

// Deletes what this level replaced or deleted, which is the object of the level below. A file
// replaced at level 1 means deleting level 0, by now under its trash name. Reverse key order takes
// a folder's contents before the folder.
void ConflictManager::RemoveObjects(int32_t level, StatusList& list) {
  Corvane::ScopedLock hold(lock_);
  if (level <= 0) return;
  for (auto it = objects_.rbegin(); it != objects_.rend(); ++it) {
    Object& object = *it->second;
    if (object.heldBack || object.levels.size() <= static_cast<size_t>(level)) continue;
    Entry& entry = object.levels[level];
    if (entry.removed) continue;
    const char* text = nullptr;
    // The text names what is deleted, not what takes its place: a folder over a file deletes a
    // file.
    switch (entry.state) {
      case kFileDeleted:
      case kFileReplaced:
      case kFolderOverFile:
        text = "{ErrorDeletingFile%s} (ConflictManager::RemoveObjects)";
        break;
      case kFolderDeleted:
      case kFileOverFolder:
        text = "{ErrorDeletingFolder%s} (ConflictManager::RemoveObjects)";
        break;
      default:
        // Continues the loop, not the switch: a new file or folder has nothing beneath it to
        // delete.
        continue;
    }
    const std::string path = GetObjectPath(level - 1, object);
    if (DeleteWithRetries(path.c_str())) {
      // Set on success alone, so a failed deletion can be tried again by a later call.
      // ResolveConflicts and UncreateObjects both read this flag.
      entry.removed = true;
    } else {
      list.push_back(LocalizedError(text, ToNativePath(path)));
    }
  }
}

// Removes the repack target if one exists, then goes down from the highest level, the opposite of
// the order of creation.
void ConflictManager::UncreateAllObjects(StatusList& list) {
  Corvane::ScopedLock hold(lock_);
  const std::string backup = GetRepackTargetFilePath();
  if (!backup.empty() && File::GetPathType(backup.c_str()) != Corvane::kPathMissing) File::Delete(backup.c_str());
  for (int32_t level = GetMaxLevel(); level >= 0; --level) UncreateObjects(level, list);
}

// Deletes staged objects that were created but not placed; placed ones stay. Failures are listed
// as warnings, and the remaining objects are still handled.
void ConflictManager::UncreateObjects(int32_t level, StatusList& list) {
  Corvane::ScopedLock hold(lock_);
  if (level <= 0) return;
  for (auto it = objects_.rbegin(); it != objects_.rend(); ++it) {
    Object& object = *it->second;
    if (object.levels.size() <= static_cast<size_t>(level)) continue;
    Entry& entry = object.levels[level];
    if (!entry.created || entry.placed) continue;
    // Cleared before the deletion is tried, so a second call passes over this entry even if the
    // deletion fails.
    entry.created = false;
    const std::string path = GetObjectPath(level, object);
    // Put into place, a later level's removal already took this staged
    // object away.
    bool removedLater = false;
    // A removal at level j deletes the path of level j - 1. If that was this path, the object is
    // already gone, and deleting it again would list a false warning.
    for (size_t j = static_cast<size_t>(level) + 1; j < object.levels.size() && !removedLater; ++j) {
      removedLater = object.levels[j].removed && GetObjectPath(static_cast<int32_t>(j) - 1, object) == path;
    }
    if (removedLater) continue;
    if (IsFileState(entry.state)) {
      if (!File::Delete(path.c_str())) {
        list.push_back(
            LocalizedWarning("{ErrorDeletingFile%s} (ConflictManager::UncreateObjects)", ToNativePath(path)));
      }
    } else if (IsFolderState(entry.state)) {
      if (!File::RemoveDirectory(path.c_str())) {
        list.push_back(
            LocalizedWarning("{ErrorDeletingFolder%s} (ConflictManager::UncreateObjects)", ToNativePath(path)));
      }
    }
  }
}

// Adds up the net effect of all levels for each key. A file created and later deleted comes to 0
// with no target and is left out; one deleted and then created also comes to 0, but counts as
// rewritten. A file over a folder gives +1 and -1, so the key lands in both newFiles and
// deletedFolders.
void ConflictManager::CollectChanges(ChangeMap& newFiles, ChangeMap& rewrittenFiles, ChangeSet& deletedFiles,
                                     ChangeMap& newFolders, ChangeMap& rewrittenFolders,
                                     ChangeSet& deletedFolders) const {
  Corvane::ScopedLock hold(lock_);
  for (const auto& [key, object] : objects_) {
    int32_t files = 0;
    int32_t folders = 0;
    ChangeMap* target = nullptr;
    for (const Entry& entry : object->levels) {
      switch (entry.state) {
        case kFileDeleted:
          --files;
          target = nullptr;
          break;
        case kNewFile:
          ++files;
          target = &rewrittenFiles;
          break;
        case kFileReplaced:
          target = &rewrittenFiles;
          break;
        case kFolderOverFile:
          ++folders;
          --files;
          target = &rewrittenFolders;
          break;
        case kFolderDeleted:
          --folders;
          target = nullptr;
          break;
        case kNewFolder:
          ++folders;
          target = &rewrittenFolders;
          break;
        case kFileOverFolder:
          ++files;
          --folders;
          target = &rewrittenFiles;
          break;
        default:
          break;
      }
    }
    // One path can gain or lose at most one object overall. A larger count is printed to stderr
    // and the collection goes on.
    if (files < -1 || files > 1) {
      Corvane::Debug::PrintToStderr(StringPrintf("Unbalanced file count %d. path=%s\n", files, key).c_str());
    }
    if (folders < -1 || folders > 1) {
      Corvane::Debug::PrintToStderr(StringPrintf("Unbalanced folder count %d. path=%s\n", folders, key).c_str());
    }
    if (files + folders < -1 || files + folders > 1) {
      Corvane::Debug::PrintToStderr(
          StringPrintf("Unbalanced object count %d+%d. path=%s\n", files, folders, key).c_str());
    }
    // Takes the uninstall data of the newest level, so every object must have at least one level
    // here.
    const UninstallInfo* last = object->levels.back().uninstall;
    if (files < 0) deletedFiles.insert(key);
    if (files > 0) newFiles[key] = last;
    if (folders < 0) deletedFolders.insert(key);
    if (folders > 0) newFolders[key] = last;
    // Target was set by the last level that changed something, so it tells whether the path ends
    // as a file or a folder.
    if (files == 0 && folders == 0 && target) (*target)[key] = last;
  }
}

void ConflictManager::WriteInstallLog() const {
  ChangeMap newFiles, rewrittenFiles, newFolders, rewrittenFolders;
  ChangeSet deletedFiles, deletedFolders;
  CollectChanges(newFiles, rewrittenFiles, deletedFiles, newFolders, rewrittenFolders, deletedFolders);
  // One writer serves both kinds of container: the sets yield the path itself, the maps a pair
  // whose first part is the path.
  auto write = [](const auto& keys, const char* format) {
    for (const auto& item : keys) {
      if constexpr (std::is_same_v<std::decay_t<decltype(item)>, std::string>) {
        WriteInstallLogLine(LocalizedText(format, ToNativePath(item)));
      } else {
        WriteInstallLogLine(LocalizedText(format, ToNativePath(item.first)));
      }
    }
  };
  // Rewritten objects are logged with the same text as new ones. Folders come before files when
  // installed and after them when deleted.
  write(newFolders, "{InstalledFolder%s}");
  write(rewrittenFolders, "{InstalledFolder%s}");
  write(newFiles, "{InstalledFile%s}");
  write(rewrittenFiles, "{InstalledFile%s}");
  write(deletedFiles, "{DeletedFile%s}");
  write(deletedFolders, "{DeletedFolder%s}");
}
