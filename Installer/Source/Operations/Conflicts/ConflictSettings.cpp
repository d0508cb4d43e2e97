/*
 * Turns the text forms of uninstall types and conflict strategies into settings, checks them, and
 * renders them as XML attributes, messages or statuses. Keywords go through lookup tables, and an
 * unknown one resets the setting to its default and returns an error. ConflictManager keeps
 * pointers to the uninstall settings it is given and asks the conflict settings for a verdict when
 * a file or folder already exists. The shared instances serve callers that need a fixed setting.
 */
#include "Operations/ConflictSettings.h"

#include "Engine/LineTools.h"
#include "Engine/LocalizedText.h"
#include "Engine/StringPrintf.h"
#include "Engine/SymbolTable.h"
#include "Engine/TextUtil.h"

namespace {

const KeywordTable& UninstallTypes() {
  static const KeywordTable table{{"normal", UninstallInfo::kNormal},
                                  {"skip", UninstallInfo::kSkip},
                                  {"defer", UninstallInfo::kDefer},
                                  {"recursive", UninstallInfo::kRecursive}};
  return table;
}

const KeywordTable& Strategies() {
  static const KeywordTable table{{"warn", ConflictResolution::kWarn},
                                  {"already_installed", ConflictResolution::kAlreadyInstalled},
                                  {"replace", ConflictResolution::kReplace},
                                  {"overlay_folders", ConflictResolution::kOverlayFolders}};
  return table;
}

InstallerStatus MessageOnlyForRecursive(const std::string& message, const char* where) {
  // The where text becomes part of the format string, so it must not contain a percent sign; the
  // message is passed as an argument.
  return LocalizedError(
      std::string("You can only assign a message (such as \"%s\") to a recursively uninstalled folder. "
                  "{ContactTechSupport} (") +
          where + ")",
      message);
}

}  // namespace

InstallerStatus UninstallInfo::SetUninstallType(std::string_view text) {
  uint32_t value = kNormal;
  if (!UninstallTypes().Lookup(text, value)) {
    // A failed parse does not keep the earlier type.
    type_ = kNormal;
    return LocalizedError("Unrecognized uninstall type \"%s\". {ContactTechSupport} (UninstallInfo::SetUninstallType)",
                          text);
  }
  type_ = static_cast<Type>(value);
  return InstallerStatus::Success();
}

InstallerStatus UninstallInfo::ValidateForFile() const {
  if (type_ == kRecursive) {
    return LocalizedError(
        "You can only use recursive uninstallation on folders. {ContactTechSupport} (UninstallInfo::ValidateForFile)");
  }
  // The recursive type has been ruled out above, so a message is wrong here whatever the remaining
  // type is.
  if (!optionMessage_.empty()) return MessageOnlyForRecursive(optionMessage_, "UninstallInfo::ValidateForFile");
  return InstallerStatus::Success();
}

InstallerStatus UninstallInfo::ValidateForFolder() const {
  if (!optionMessage_.empty() && type_ != kRecursive) {
    return MessageOnlyForRecursive(optionMessage_, "UninstallInfo::ValidateForFolder");
  }
  return InstallerStatus::Success();
}

std::string UninstallInfo::ToXmlAttributes() const {
  switch (type_) {
    case kNormal:
      // Normal is expressed by leaving the attribute out.
      return {};
    case kSkip:
      return "type=\"skip\"";
    case kDefer:
      return "type=\"defer\"";
    case kRecursive:
      if (optionMessage_.empty()) return "type=\"recursive\"";
      // Joined, not formatted: a long message must not be cut inside an entity.
      return "type=\"recursive\" option_message=\"" + XmlEscape(optionMessage_) + "\"";
  }
  return {};
}

const UninstallInfo& UninstallInfo::Normal() {
  // Allocated once and not deleted, so pointers to it kept in level entries stay valid even while
  // static objects are being destroyed.
  static const UninstallInfo* shared = new UninstallInfo(kNormal);
  return *shared;
}

const UninstallInfo& UninstallInfo::Defer() {
  static const UninstallInfo* shared = new UninstallInfo(kDefer);
  return *shared;
}

InstallerStatus ConflictResolution::Parse(std::string_view text) {
  // Only the first slash splits: "replace/Use A/B" gives the keyword replace and the message "Use
  // A/B". Without a slash the whole text is the keyword. The message is stored before the lookup,
  // so it remains even if the keyword is unknown.
  const size_t slash = text.find('/');
  const std::string_view keyword = text.substr(0, slash);
  message_ = slash == std::string_view::npos ? std::string() : std::string(text.substr(slash + 1));
  uint32_t value = kWarn;
  if (!Strategies().Lookup(keyword, value)) {
    strategy_ = kWarn;
    return LocalizedError("Unrecognized conflict resolution \"%s\". {ContactTechSupport} (ConflictResolution::Parse)",
                          text);
  }
  strategy_ = static_cast<Strategy>(value);
  return InstallerStatus::Success();
}

std::string ConflictResolution::FolderExistsText(std::string_view nativeFolder) const {
  return message_.empty() ? LocalizedText("{Folder%sAlreadyExists}", nativeFolder) : message_;
}

std::string ConflictResolution::AlreadyInstalledText() const {
  if (!message_.empty()) return message_;
  return LocalizedText("{%sAlreadyInstalled}", InstallerProductData::Instance().Expand("{DisplayProductName}"));
}

InstallerStatus ConflictResolution::ReplaceFile(std::string_view nativePath, bool readOnly) const {
  // The strategy's own refusals come first, so an already-installed error takes precedence over a
  // read-only one.
  switch (strategy_) {
    case kAlreadyInstalled:
      return InstallerStatus::Error(AlreadyInstalledText());
    case kOverlayFolders:
      return LocalizedError(
          "Folder-overlay isn't a valid file conflict resolution strategy. {ContactTechSupport} "
          "(ConflictResolution::ReplaceFile)");
    case kWarn:
    case kReplace:
      break;
  }
  // Neither warning nor replacing overrides a read-only file, so this precedes the success return
  // for kReplace.
  if (readOnly) return LocalizedError("{File%sIsReadOnly}", nativePath);
  if (strategy_ == kReplace) return InstallerStatus::Success();
  return InstallerStatus::Warning(message_.empty() ? LocalizedText("{File%sWillBeOverwritten}", nativePath) : message_);
}

const ConflictResolution& ConflictResolution::Replace() {
  static const ConflictResolution* shared = new ConflictResolution(kReplace);
  return *shared;
}
