/*
 * Decides two things during the conflict check: whether a required item is present, and which
 * folder is registered for creation. Each Create allocates its operation, stores it in the out
 * parameter and feeds the script's attributes through a static table of handlers that fill its
 * fields. Validate has to run before ConflictCheck, since for the presence test it also builds the
 * default status that ConflictCheck returns. Installer state supplies the target path and the
 * archive list, and the conflict manager confines paths and takes the folder registration.
 */
#include "Files/ExistenceOperations.h"

#include "Corvane/Sys/File.h"
#include "Engine/AttributeParser.h"
#include "Engine/InstallerState.h"
#include "Engine/LocalizedText.h"
#include "Engine/SymbolTable.h"
#include "Engine/TQXArchive.h"
#include "Engine/TextUtil.h"
#include "Operations/ConflictManager.h"

// --- MustExist -----------------------------------------------------------------------

InstallerStatus MustExist::Create(FileOperation*& out, const XML_Char** attributes) {
  static const AttributeParser<MustExist> kParser({
      {"path", [](MustExist& op, const char* value) { return SetTextAttribute(op.path_, value); }},
      {"type", &MustExist::SetItemType},
      {"warning",
       [](MustExist& op, const char* value) {
         // Both this handler and the one for "error" overwrite missing_, so the attribute written
         // last in the script wins: error="e" warning="w" ends as the warning "w".
         op.missing_ = InstallerStatus::Warning(Symbols::Instance().Expand(value));
         return InstallerStatus::Success();
       }},
      {"error",
       [](MustExist& op, const char* value) {
         op.missing_ = InstallerStatus::Error(Symbols::Instance().Expand(value));
         return InstallerStatus::Success();
       }},
  });
  auto* operation = new MustExist;
  // Stored before parsing, so the caller holds the object even when an attribute is refused and an
  // error comes back.
  out = operation;
  return kParser.ParseAttributes(*operation, attributes);
}

InstallerStatus MustExist::SetItemType(const char* value) {
  const std::string type = Symbols::Instance().Expand(value);
  if (type == "file") {
    type_ = kFile;
  } else if (type == "folder") {
    type_ = kFolder;
  } else {
    // The comparison is exact after symbol expansion, so "File" ends here while "{Kind}" with Kind
    // set to "file" is accepted.
    return LocalizedError("Unrecognized item type \"%s\". {ContactTechSupport} (MustExist::SetItemType)", type);
  }
  return InstallerStatus::Success();
}

InstallerStatus MustExist::Validate() {
  if (path_.empty()) return LocalizedError("Path not specified. {ContactTechSupport} (MustExist::Validate)");
  if (type_ == kUnset) return LocalizedError("Type not specified. {ContactTechSupport} (MustExist::Validate)");
  // A severity other than warning or error means the script gave neither attribute, and the
  // default error is built. It quotes the path as the script gave it, not the full one:
  // "Maps/nope.dat" is reported as "Maps\nope.dat".
  const int32_t severity = missing_.GetSeverity();
  if (severity != InstallerStatus::kWarning && severity != InstallerStatus::kError)
    missing_ = type_ == kFile ? LocalizedError("{RequiredFile%sMissing}", ToNativePath(path_))
                              : LocalizedError("{RequiredFolder%sMissing}", ToNativePath(path_));
  return InstallerStatus::Success();
}

InstallerStatus MustExist::ConflictCheck() {
  InstallerState& state = InstallerState::Instance();
  // One open archive on channel 0 is enough to switch the question to the archives; a file that
  // exists only on the disk then counts as missing.
  if (!state.GetArchiveSearchList(0).empty()) {
    if (type_ == kFolder)
      return LocalizedError(
          "Only 'file' type is supported with an archive. {ContactTechSupport} (MustExist::ConflictCheck)");
    // Archives only: the item is asked of the media, never of a disk path
    // the name would form below the working folder.
    GrFileHandle file = nullptr;
    const std::string name = ToNativePath(path_);
    // 1: found in an archive (2 would be a disk file).
    const bool found = GrFileOpenFileEx(0, name.c_str(), &DefaultFileView(), 0, &file) == 1 && file != nullptr;
    // Closes whatever was opened, including a handle that came with a result other than 1.
    if (file) GrFileCloseFile(file);
    return found ? InstallerStatus::Success() : missing_;
  }
  std::string full;
  // A path leading out of the target folder returns its own error here, so a warning attribute
  // cannot soften it.
  InstallerStatus confined = ConflictManager::Confine(state.GetTargetPath(), path_, full);
  if (confined.IsError()) return confined;
  const uint32_t type = Corvane::File::GetPathType(full.c_str());
  // The kind must match too: a folder at a path declared as a file is reported as missing.
  const bool present = type_ == kFile ? type == Corvane::kPathFile : type == Corvane::kPathDirectory;
  return present ? InstallerStatus::Success() : missing_;
}

// --- CreateFolder ------------------------------------------------------------------

InstallerStatus CreateFolder::Create(FileOperation*& out, const XML_Char** attributes) {
  static const AttributeParser<CreateFolder> kParser({
      {"path", [](CreateFolder& op, const char* value) { return SetTextAttribute(op.path_, value); }},
      {"conflict",
       [](CreateFolder& op, const char* value) { return op.conflict_.Parse(Symbols::Instance().Expand(value)); }},
      {"uninstall",
       [](CreateFolder& op, const char* value) {
         return op.uninstall_.SetUninstallType(Symbols::Instance().Expand(value));
       }},
      {"option_message",
       [](CreateFolder& op, const char* value) {
         op.uninstall_.SetOptionMessage(Symbols::Instance().Expand(value));
         return InstallerStatus::Success();
       }},
      {"grant_everyone", [](CreateFolder& op, const char* value) { return SetFlagAttribute(op.grant_, value); }},
  });
  auto* operation = new CreateFolder;
  out = operation;
  return kParser.ParseAttributes(*operation, attributes);
}

// Looks at the uninstall settings alone; an option message without recursive removal is stopped
// here.
InstallerStatus CreateFolder::Validate() { return uninstall_.ValidateForFolder(); }

InstallerStatus CreateFolder::ConflictCheck() {
  InstallerState& state = InstallerState::Instance();
  return ConflictManager::Instance().RegisterFolder(state.GetPassNumber(), state.GetTargetPath(), path_, uninstall_,
                                                    conflict_, false, grant_);
}
