/*
 * Turns a `create_shortcut` script element into an operation and carries it through the install
 * phases. Create fills the fields from the attributes and Validate checks them; ConflictCheck then
 * claims the link's name with the conflict manager, and Postflight asks the manager whether this
 * operation should still write it. Both of these phases identify the link by the installer state's
 * pass number and target path, so the state must hold the same values for an operation in each.
 */
#include "Shell/CreateShortcut.h"

#include "Corvane/Sys/File.h"
#include "Engine/AttributeParser.h"
#include "Engine/InstallerState.h"
#include "Engine/LocalizedText.h"
#include "Engine/SymbolTable.h"
#include "Engine/TextUtil.h"
#include "Operations/ConflictManager.h"
#include "Operations/ScriptLocations.h"
#include "Platform/ShellLink/ShellLink.h"

namespace {

// The file-name part after trailing separators are removed.
std::string FileNamePart(std::string_view path) {
  while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.remove_suffix(1);
  // With the trailing separators gone, "C:\Games\bin\" gives "bin". A path without separators is
  // returned whole, and one made only of separators gives an empty text.
  const size_t cut = path.find_last_of("\\/");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// Keeps the message but lowers an error to a warning. Postflight uses it because the files are
// installed by then and a link that can't be made should not fail the run.
InstallerStatus AtMostWarning(InstallerStatus status) {
  return status.IsError() ? InstallerStatus::Warning(status.GetMessage()) : status;
}

}  // namespace

std::string MakeLinkFileName(std::string_view name) { return StringPrintf("%s.lnk", name); }

bool CreateShellLink(std::string_view target, std::string_view link, std::string_view description) {
  Platform::ShellLink::Link content;
  content.target = ToNativePath(target);
  content.description = description;
  // The target's drive and folder: a game started from its link finds its
  // files beside it, wherever the link lives.
  content.workingDirectory = GetParentFolder(target);
  return Platform::ShellLink::Save(ToNativePath(link), content);
}

void CreateShortcutWithStatus(InstallerStatus& status, std::string_view target, std::string_view link,
                              std::string_view description) {
  status = CreateShellLink(target, link, description)
               ? LocalizedMessage("{CreatedShortcut%s}", ToNativePath(link))
               : LocalizedWarning("{CouldntCreateShortcut%s}", FileNamePart(target));
}

// Hands the new operation to the caller through `out` before parsing, so the caller holds the
// object even when an attribute is rejected.
InstallerStatus CreateShortcut::Create(FileOperation*& out, const XML_Char** attributes) {
  // Built once, at the first call, and shared by all later ones. The entries therefore capture
  // nothing and work on the operation passed to them.
  static const AttributeParser<CreateShortcut> kParser({
      {"origin", &CreateShortcut::SetOrigin},
      {"path", [](CreateShortcut& op, const char* v) { return SetTextAttribute(op.path_, v); }},
      {"shortcut_name", [](CreateShortcut& op, const char* v) { return SetTextAttribute(op.shortcutName_, v); }},
      {"tooltip", [](CreateShortcut& op, const char* v) { return SetTextAttribute(op.tooltip_, v); }},
      {"is_desktop_shortcut", [](CreateShortcut& op, const char* v) { return SetFlagAttribute(op.desktop_, v); }},
      {"conflict", [](CreateShortcut& op, const char* v) { return op.conflict_.Parse(Symbols::Instance().Expand(v)); }},
      {"uninstall",
       [](CreateShortcut& op, const char* v) { return op.uninstall_.SetUninstallType(Symbols::Instance().Expand(v)); }},
      {"optional", [](CreateShortcut& op, const char* v) { return SetFlagAttribute(op.optional_, v); }},
  });
  auto* operation = new CreateShortcut;
  out = operation;
  return kParser.ParseAttributes(*operation, attributes);
}

// Symbols are expanded first, so a script may supply the origin through one. The comparison is
// exact, including case, and an unknown word leaves the earlier origin in place.
InstallerStatus CreateShortcut::SetOrigin(const char* value) {
  const std::string origin = Symbols::Instance().Expand(value);
  if (origin == "source") {
    origin_ = kSource;
  } else if (origin == "user") {
    origin_ = kUser;
  } else if (origin == "uninstall") {
    origin_ = kUninstall;
  } else {
    return LocalizedError("Unrecognized shortcut origin \"%s\". {ContactTechSupport} (CreateShortcut::SetOrigin)",
                          origin);
  }
  return InstallerStatus::Success();
}

std::string CreateShortcut::GetTargetBase() const {
  switch (origin_) {
    case kUser:
      return GetUserFolder();
    case kUninstall:
      return GetUninstallFolder();
    // Covers kSource, which is also the value when the script gives no origin.
    default:
      return InstallerState::Instance().GetSourcePath();
  }
}

std::string CreateShortcut::GetLinkPath() const {
  // No separator is added, so the target path has to end in one.
  return InstallerState::Instance().GetTargetPath() + MakeLinkFileName(shortcutName_);
}

// Asked by both ConflictCheck and Postflight, so that a shortcut that is not wanted is neither
// registered nor written.
bool CreateShortcut::Skipped() const { return desktop_ && !InstallerState::Instance().GetDesktopShortcutFlag(); }

InstallerStatus CreateShortcut::Validate() {
  // Each message names the other field, because the missing one has nothing to show.
  if (path_.empty())
    return LocalizedError(
        "Shortcut source path for \"%s\" not specified. {ContactTechSupport} (CreateShortcut::Validate)",
        ToNativePath(shortcutName_));
  if (shortcutName_.empty())
    return LocalizedError("Shortcut path for \"%s\" not specified. {ContactTechSupport} (CreateShortcut::Validate)",
                          ToNativePath(path_));
  return uninstall_.ValidateForFile();
}

InstallerStatus CreateShortcut::CalculateDiskSpaceAndInstallDuration() {
  // Fixed estimates for one small file, the same for every shortcut, including one that is later
  // skipped.
  SetWeight(32768.0f);
  SetDiskBytes(2048);
  return InstallerStatus::Success();
}

InstallerStatus CreateShortcut::ConflictCheck() {
  if (Skipped()) return InstallerStatus::Success();
  InstallerState& state = InstallerState::Instance();
  ConflictManager& manager = ConflictManager::Instance();
  const int32_t level = state.GetPassNumber();
  // The target may come from an earlier operation of this script: what the
  // manager expects there counts, not the disk.
  uint32_t type = ConflictManager::kTypeNone;
  InstallerStatus result = manager.GetType(level, GetTargetBase(), path_, type);
  if (!result.IsError()) {
    // The manager knows of nothing at the target, so a link would point nowhere. The name is then
    // not registered at all.
    if (type == ConflictManager::kTypeNone) {
      result = InstallerStatus::Error(LocalizedText("{CouldntCreateShortcut%s}", ToNativePath(GetLinkPath())) +
                                      LocalizedText(" {File%sNotFound}", FileNamePart(path_)));
    } else {
      result = manager.RegisterFile(level, state.GetTargetPath(), MakeLinkFileName(shortcutName_), uninstall_,
                                    conflict_, optional_);
    }
  }
  // An optional shortcut turns errors and warnings into success, but a cancel must still reach the
  // caller. Postflight finds out for itself whether the registration took place.
  if (optional_ && (result.GetSeverity() == InstallerStatus::kWarning || result.IsError()) &&
      result.GetSeverity() != InstallerStatus::kCancel)
    return InstallerStatus::Success();
  return result;
}

// Writes the link after a series of checks. Each reason to leave it out returns success or a
// warning, never an error.
InstallerStatus CreateShortcut::Postflight() {
  if (Skipped()) return InstallerStatus::Success();
  InstallerState& state = InstallerState::Instance();
  ConflictManager& manager = ConflictManager::Instance();
  const int32_t level = state.GetPassNumber();
  const std::string linkName = MakeLinkFileName(shortcutName_);
  std::string link, target;
  InstallerStatus located = manager.Confine(state.GetTargetPath(), linkName, link);
  if (located.IsError()) return AtMostWarning(located);
  // ConflictCheck may have reported success for an optional shortcut without registering it. Only
  // the manager's record tells the two cases apart, and an unregistered link is left out silently.
  if (optional_) {
    bool created = false;
    manager.IsCreatedFile(level, state.GetTargetPath(), linkName, created);
    if (!created) return InstallerStatus::Success();
  }
  // A later operation decides the link.
  bool changedLater = false;
  // When two passes both make "Play.lnk", the first returns here and the second writes the file,
  // so the result does not depend on the order of the Postflight calls.
  manager.IsChangedAfter(level, state.GetTargetPath(), linkName, changedLater);
  if (changedLater) return InstallerStatus::Success();
  located = manager.Confine(GetTargetBase(), path_, target);
  if (located.IsError()) return AtMostWarning(located);
  // Here the disk counts, unlike in ConflictCheck: the files should be in place by now, and a path
  // type of 0 is taken as nothing there.
  if (Corvane::File::GetPathType(target.c_str()) == 0)
    return InstallerStatus::Warning(
        LocalizedText("{CouldntCreateShortcut%s} ", shortcutName_) +
        LocalizedText("{File%sNotFound} {ContactTechSupport} (CreateShortcut::Postflight)", ToNativePath(target)));
  InstallerStatus status;
  CreateShortcutWithStatus(status, target, link, tooltip_);
  return AtMostWarning(status);
}
