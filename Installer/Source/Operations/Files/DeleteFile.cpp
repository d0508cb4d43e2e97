/*
 * Implements a script operation that deletes a file, an empty folder or a whole folder tree.
 * Parsing fills in the fields, Validate checks the path, and ConflictCheck makes the deletion
 * known to the shared ConflictManager at the current pass. The base folder and the pass number
 * come from InstallerState, so they have to be set before ConflictCheck runs. The script's warning
 * travels in the same status as the manager's own findings.
 */
#include "Files/DeleteFile.h"

#include "Engine/AttributeParser.h"
#include "Engine/InstallerState.h"
#include "Engine/LocalizedText.h"
#include "Engine/StringPrintf.h"
#include "Engine/SymbolTable.h"
#include "Engine/TextUtil.h"
#include "Operations/ConflictManager.h"

// The operation is handed out before parsing, so the caller receives it even when an attribute is
// refused.
InstallerStatus DeleteFile::Create(FileOperation*& out, const XML_Char** attributes) {
  static const AttributeParser<DeleteFile> kParser({
      {"type", &DeleteFile::SetType},
      {"path", [](DeleteFile& op, const char* value) { return SetTextAttribute(op.path_, value); }},
      {"warning", &DeleteFile::SetWarning},
      {"optional", [](DeleteFile& op, const char* value) { return SetFlagAttribute(op.optional_, value); }},
      {"__use_source_path__",
       [](DeleteFile& op, const char* value) { return SetFlagAttribute(op.useSourcePath_, value); }},
  });
  auto* operation = new DeleteFile;
  out = operation;
  return kParser.ParseAttributes(*operation, attributes);
}

// An unknown keyword leaves type_ unchanged and returns an error that quotes it.
InstallerStatus DeleteFile::SetType(const char* value) {
  static const KeywordTable kTypes{{"file", kFile}, {"folder", kFolder}, {"recursive_folder", kRecursiveFolder}};
  uint32_t type = 0;
  if (!kTypes.Lookup(value, type))
    return InstallerStatus::Error(StringPrintf("Unrecognized delete type \"%s\". (DeleteFile::SetType)", value));
  type_ = type;
  return InstallerStatus::Success();
}

// Kept as a ready-made warning status, with symbols expanded at parse time; ConflictCheck starts
// its result from it.
InstallerStatus DeleteFile::SetWarning(const char* value) {
  warning_ = InstallerStatus::Warning(Symbols::Instance().Expand(value));
  return InstallerStatus::Success();
}

InstallerStatus DeleteFile::Validate() {
  // A folder without a path names the base folder itself.
  if (path_.empty() && type_ == kFile)
    return LocalizedError("Path not specified. {ContactTechSupport} (DeleteFile::Validate)");
  return InstallerStatus::Success();
}

InstallerStatus DeleteFile::CalculateDiskSpaceAndInstallDuration() {
  // A fixed weight, whatever the size of the tree, and no disk space needed.
  SetWeight(1024.0f);
  SetDiskBytes(0);
  return InstallerStatus::Success();
}

InstallerStatus DeleteFile::ConflictCheck() {
  InstallerState& state = InstallerState::Instance();
  ConflictManager& manager = ConflictManager::Instance();
  const std::string& base = useSourcePath_ ? state.GetSourcePath() : state.GetTargetPath();
  // The manager is asked about the state at this pass, not about what is on disk now.
  const int32_t level = state.GetPassNumber();

  // A name outside its folder is refused whatever `optional` says.
  std::string full;
  InstallerStatus confined = ConflictManager::Confine(base, path_, full);
  if (confined.IsError()) return confined;

  // Starts as the script's warning; each Merge below adds what the manager reports.
  InstallerStatus result = warning_;
  // `optional` skips an object that is not there (or is of the other kind)
  // at this pass; the warning goes with it.
  auto isThere = [&](uint32_t wanted, bool& there) {
    uint32_t type = ConflictManager::kTypeNone;
    InstallerStatus found = manager.GetType(level, base, path_, type);
    there = type == wanted;
    return found;
  };
  // Shared by both folder kinds. It captures result by reference, so what the emptiness test
  // merged in is returned too.
  auto deleteFolder = [&]() {
    if (optional_) {
      bool there = false;
      InstallerStatus found = isThere(ConflictManager::kTypeFolder, there);
      if (found.IsError()) return found;
      if (!there) return InstallerStatus::Success();
    }
    result.Merge(manager.DeleteFolder(level, base, path_));
    return result;
  };

  switch (type_) {
    case kFile: {
      if (optional_) {
        bool there = false;
        InstallerStatus found = isThere(ConflictManager::kTypeFile, there);
        if (found.IsError()) return found;
        if (!there) return InstallerStatus::Success();
      }
      result.Merge(manager.DeleteFile(level, base, path_));
      return result;
    }
    // Deletes only a folder that is empty at this pass. If it still holds something, optional
    // makes that a plain success, with the warning dropped; otherwise the error names the full
    // path that Confine built.
    case kFolder: {
      bool empty = false;
      result.Merge(manager.IsFolderEmpty(level, base, path_, empty));
      if (result.GetSeverity() < InstallerStatus::kError && empty) return deleteFolder();
      if (optional_) return InstallerStatus::Success();
      if (!empty)
        return LocalizedError("{ErrorDeletingFolder%s} {ContactTechSupport} (DeleteFile::ConflictCheck/not empty)",
                              ToNativePath(full));
      return result;
    }
    // A recursive delete skips the emptiness test and passes the folder on with whatever it holds.
    default:
      return deleteFolder();
  }
}
