#pragma once
// The installer's model of every file and folder the install script
// touches, and the one way a name from a script, a patch list or an archive
// reaches the disk.
//
// In the conflict-check phase the operations register what they will write,
// create and delete, pass by pass ("level": 0 is the disk before the install,
// 1, 2, ... the passes). Each registration is checked against the disk as it
// was when the path was first seen and against what earlier operations and
// passes registered, and answers with the conflict it finds. Nothing is
// written under its final name: every new file and folder gets a staging name
// beside its final place ("name.temp", or "name.%08x.temp" when that is
// taken), the operations write there, and at the end the whole change is put
// into place at once (ResolveConflicts) or undone (UncreateAllObjects).
//
// Confinement: registrations and path queries take the caller's base folder
// (the target or source path, the uninstall folder) beside the name. The
// manager joins them, collapses ".", ".." and repeated separators, and refuses
// a name that is absolute or carries a drive under a non-empty base, or whose
// normal form leaves the base. Under an empty base (location "root") the name
// must be absolute and ".." stops at its volume root. Confine() is the same
// rule for the few paths that are never registered. Symbolic links are never
// followed: a link is a file to the manager, whatever it points at.
//
//   ConflictManager& manager = ConflictManager::Instance();
//   InstallerStatus status = manager.RegisterFile(pass, state.GetTargetPath(), name, uninstall, conflict, optional);
//   ...
//   std::string staged;
//   status = manager.GetPath(pass, state.GetTargetPath(), name, staged);  // where this pass writes it
//
// One lock is held through each public call: GetPath also comes from the
// write thread while the install thread asks about the next operation.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Corvane/Sys/Module.h"
#include "Corvane/Sys/Mutex.h"
#include "Corvane/Sys/String.h"
#include "Engine/InstallerStatus.h"
#include "Operations/ConflictSettings.h"

class ConflictManager {
 public:
  // What a level makes of a path.
  enum State : uint8_t {
    kAbsent = 0,          // nothing there
    kFileDeleted = 1,     // an existing file is deleted
    kNewFile = 2,         // a file where nothing was
    kFileReplaced = 3,    // a file over an existing one (or one deleted in this level)
    kFolderOverFile = 4,  // a folder where a file was deleted in this level
    kExistingFile = 5,    // a file left alone
    kFolderDeleted = 6,   // an existing folder is deleted
    kNewFolder = 7,       // a folder where nothing was
    kFileOverFolder = 8,  // a file where a folder was deleted in this level
    kExistingFolder = 9,  // a folder left alone
  };
  static constexpr int kStateCount = 10;
  // GetType / GetOriginalType answers.
  enum ObjectType : uint32_t { kTypeNone = 0, kTypeFile = 1, kTypeFolder = 2 };

  // Depth of the folder walk of a recursive delete or a replaced folder.
  static constexpr int32_t kFolderDepth = 15;
  // A staged path this long or longer is refused.
  static constexpr size_t kMaxPathLength = 260;

  struct LevelEntry {
    State state = kAbsent;
    // The registering operation's settings (operations live until the end of
    // the run) or UninstallInfo::Normal(); never owned.
    const UninstallInfo* uninstall = nullptr;
    bool created = false;  // the staged file or folder of this level was made
    bool removed = false;  // what this level replaces or deletes was removed
    // At its final name after a successful put into place: never undone.
    bool placed = false;
    // The one path component the object has at this level: its final name or
    // its staging name.
    std::string name;
  };

  struct ConflictObject {
    std::string key;  // native path, no trailing separator
    ConflictObject* parent = nullptr;
    bool readOnly = false;  // on disk when first seen
    bool optional = true;   // cleared by any registration that is not optional
    bool grant = true;      // the Users group gets access when the folder is made
    // Optional, and its move into place failed: it stays staged and nothing
    // it replaces is removed.
    bool heldBack = false;
    std::vector<LevelEntry> levels;  // index = level; entry 0 always exists
  };

  using StatusList = std::vector<InstallerStatus>;
  // Change collections of CollectChanges, keyed and ordered by path ignoring case.
  using ChangeMap = std::map<std::string, const UninstallInfo*, Corvane::StringLessNoCase>;
  using ChangeSet = std::set<std::string, Corvane::StringLessNoCase>;

  static ConflictManager& Instance();

  ConflictManager();
  ~ConflictManager();
  ConflictManager(const ConflictManager&) = delete;
  ConflictManager& operator=(const ConflictManager&) = delete;

  // --- Confinement ------------------------------------------------------------
  // The normal native form of name inside base (see the top of this file),
  // or the ERROR "Path ... is outside its folder ...". The path is "" after a
  // refusal.
  static InstallerStatus Confine(std::string_view base, std::string_view name, std::string& path);

  // --- Registration (conflict-check phase) ------------------------------------
  // Each answers with the conflict it finds; level 0 is refused.
  InstallerStatus AddFile(int32_t level, std::string_view base, std::string_view name, const UninstallInfo& uninstall,
                          const ConflictResolution& conflict, bool optional);
  InstallerStatus AddFolder(int32_t level, std::string_view base, std::string_view name, const UninstallInfo& uninstall,
                            const ConflictResolution& conflict, bool optional, bool grant);
  // What the operations call: AddFile and AddFolder with an ERROR or CANCEL of
  // an optional registration turned into a WARNING with the same message.
  InstallerStatus RegisterFile(int32_t level, std::string_view base, std::string_view name,
                               const UninstallInfo& uninstall, const ConflictResolution& conflict, bool optional);
  InstallerStatus RegisterFolder(int32_t level, std::string_view base, std::string_view name,
                                 const UninstallInfo& uninstall, const ConflictResolution& conflict, bool optional,
                                 bool grant);
  InstallerStatus DeleteFile(int32_t level, std::string_view base, std::string_view name);
  // Marks the folder and everything in it (known or found on disk) deleted.
  InstallerStatus DeleteFolder(int32_t level, std::string_view base, std::string_view name);

  // --- Queries -----------------------------------------------------------------
  // Each confines the path first; a refusal is the status and the answer is
  // the "nothing" value. A query may add a path not seen before.
  InstallerStatus IsFolderEmpty(int32_t level, std::string_view base, std::string_view name, bool& empty);
  // What is there at the level (kTypeNone, kTypeFile, kTypeFolder).
  InstallerStatus GetType(int32_t level, std::string_view base, std::string_view name, uint32_t& type);
  // What was there before the level changed it.
  InstallerStatus GetOriginalType(int32_t level, std::string_view base, std::string_view name, uint32_t& type);
  // True when a later level deletes, creates or replaces the path.
  InstallerStatus IsChangedAfter(int32_t level, std::string_view base, std::string_view name, bool& changed);
  // True when the level made a staged file for the path.
  InstallerStatus IsCreatedFile(int32_t level, std::string_view base, std::string_view name, bool& created);
  // Where the object is at the level (its staged path while the level stages it).
  InstallerStatus GetPath(int32_t level, std::string_view base, std::string_view name, std::string& path);
  // Where the object is when the level starts (the path itself at level 0).
  InstallerStatus GetPreviousPath(int32_t level, std::string_view base, std::string_view name, std::string& path);

  // A copy of a known object's entry at min(level, its last level) and its
  // flags; false for a path never seen. Looks nothing up on disk.
  bool Inspect(std::string_view key, int32_t level, LevelEntry& entry, bool* readOnly = nullptr,
               bool* optional = nullptr, bool* grant = nullptr) const;
  size_t GetObjectCount() const;
  // The highest level any object has (0 when there is none).
  int32_t GetMaxLevel() const;

  // --- Applying the staged changes ------------------------------------------------
  // Creates every staged file (empty) and folder, level by level; false at the
  // first failure of an object that is not optional.
  bool CreateAllObjects(StatusList& list);
  bool CreateObjects(int32_t level, StatusList& list);
  // Moves every staged object to its final name (what it replaces first to a
  // ".Trash" name), then removes what was replaced or deleted. False when a
  // move of an object that is not optional failed: every move is undone.
  bool ResolveConflicts(StatusList& list);
  void RemoveObjects(int32_t level, StatusList& list);
  // Deletes the write-cache backup and every staged object still under its
  // staging name, newest level first. Objects already put into place stay.
  void UncreateAllObjects(StatusList& list);
  void UncreateObjects(int32_t level, StatusList& list);
  // The install's net changes over all levels; one collection may be passed
  // for two outputs. Unbalanced objects are reported on standard error.
  void CollectChanges(ChangeMap& newFiles, ChangeMap& rewrittenFiles, ChangeSet& deletedFiles, ChangeMap& newFolders,
                      ChangeMap& rewrittenFolders, ChangeSet& deletedFolders) const;
  // The installed and deleted folders and files as install-log lines.
  void WriteInstallLog() const;

  // Forgets every object (the reset between runs of the main loop).
  void Clear();

 private:
  using ObjectMap = std::map<std::string, std::unique_ptr<ConflictObject>, Corvane::StringLessNoCase>;

  // Confine + the absolute test, for the queries.
  static InstallerStatus Locate(std::string_view base, std::string_view name, std::string& key);

  ConflictObject* GetObject(int32_t level, const std::string& key);
  static void ExtendLevels(ConflictObject& object, int32_t level);
  void MakeTempName(ConflictObject& object);
  static std::string GetObjectPath(int32_t level, const ConflictObject& object);
  static std::string GetPreviousObjectPath(int32_t level, const ConflictObject& object);
  InstallerStatus CreateFoldersForPath(int32_t level, const std::string& path, const UninstallInfo& uninstall,
                                       ConflictObject** folder);
  InstallerStatus ResolveConflictsAgainstFolderContents(int32_t level, const std::string& folder,
                                                        const ConflictResolution& conflict, bool creating);
  InstallerStatus FindObjectsRecursive(int32_t level, const std::string& folder, int32_t depth);

  InstallerStatus AddFileAt(int32_t level, const std::string& key, const UninstallInfo& uninstall,
                            const ConflictResolution& conflict, bool optional);
  InstallerStatus AddFolderAt(int32_t level, const std::string& key, const UninstallInfo& uninstall,
                              const ConflictResolution& conflict, bool optional, bool grant);
  InstallerStatus DeleteFileAt(int32_t level, const std::string& key);
  InstallerStatus DeleteFolderAt(int32_t level, const std::string& key);
  uint32_t TypeAt(int32_t level, const std::string& key);
  uint32_t OriginalTypeAt(int32_t level, const std::string& key);

  Corvane::Using::ScopedUse use_{"Corvane::Using::GlobalUse"};
  mutable Corvane::Mutex lock_;
  ObjectMap objects_;
};

// The engine's StagedChanges seam, answered by the process's conflict
// manager. Program start calls this once.
void RegisterEngineStagedChanges();
