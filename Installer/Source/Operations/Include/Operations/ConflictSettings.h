#pragma once
// What an install-script element says about the files and folders it makes:
// how the uninstall data records them (`uninstall`, and `option_message`
// for folders) and what to do when one is already there (`conflict`). The
// operations expand the attribute through the script's symbols and hand the
// text to these parsers; the conflict manager applies them and keeps a
// reference to the UninstallInfo, never a copy.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "Engine/InstallerStatus.h"

class UninstallInfo {
 public:
  enum Type : uint32_t { kNormal = 0, kSkip = 1, kDefer = 2, kRecursive = 3 };

  UninstallInfo() = default;
  explicit UninstallInfo(Type type, std::string optionMessage = {})
      : type_(type), optionMessage_(std::move(optionMessage)) {}

  // "normal", "skip", "defer" or "recursive" (exact case); anything else sets
  // normal and is an ERROR.
  InstallerStatus SetUninstallType(std::string_view text);
  void SetOptionMessage(std::string_view message) { optionMessage_ = message; }

  Type GetType() const { return type_; }
  const std::string& GetOptionMessage() const { return optionMessage_; }

  // For the Validate phase: recursive removal and messages are for folders,
  // messages only for recursively removed ones.
  InstallerStatus ValidateForFile() const;
  InstallerStatus ValidateForFolder() const;
  // Skipped objects are left out of the uninstall data.
  bool IsRecorded() const { return type_ != kSkip; }
  // The attributes of the object's element in the uninstall data ("" for
  // normal), the message XML-escaped.
  std::string ToXmlAttributes() const;

  // The process's shared settings: objects no operation claimed and the
  // install log use Normal(), the uninstall data's own file Defer().
  static const UninstallInfo& Normal();
  static const UninstallInfo& Defer();

 private:
  Type type_ = kNormal;
  std::string optionMessage_;
};

class ConflictResolution {
 public:
  enum Strategy : uint32_t { kWarn = 0, kAlreadyInstalled = 1, kReplace = 2, kOverlayFolders = 3 };

  ConflictResolution() = default;
  explicit ConflictResolution(Strategy strategy, std::string message = {})
      : strategy_(strategy), message_(std::move(message)) {}

  // "keyword" or "keyword/message"; the keyword is "warn",
  // "already_installed", "replace" or "overlay_folders" (exact case). An
  // unknown keyword sets warn and is an ERROR. The message is everything
  // after the first "/", so a message may hold "/" itself.
  InstallerStatus Parse(std::string_view text);

  Strategy GetStrategy() const { return strategy_; }
  const std::string& GetMessage() const { return message_; }

  // The answer for a file that exists where this element writes one (the
  // path in native form).
  InstallerStatus ReplaceFile(std::string_view nativePath, bool readOnly) const;
  // The text "warn" and "replace" report for a folder that exists: the
  // element's message, else "{Folder%sAlreadyExists}".
  std::string FolderExistsText(std::string_view nativeFolder) const;
  // The text "already_installed" reports: the element's message, else
  // "{%sAlreadyInstalled}" with the product's display name.
  std::string AlreadyInstalledText() const;

  // Strategy replace without a message: the install log and uninstall data.
  static const ConflictResolution& Replace();

 private:
  Strategy strategy_ = kWarn;
  std::string message_;
};
