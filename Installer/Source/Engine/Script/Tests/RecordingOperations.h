/*
 * Stands in for the real operation classes so that a parse can be checked without running
 * anything. RegisterRecordingFactories puts one factory per listed class name into the shared
 * registry; the parser calls them, and each creates a RecordedOp holding its class and attributes.
 * Describe then turns the finished list into strings to compare. Registration has to come before
 * the parse, and so do the symbols, because attribute values are expanded when the operation is
 * created.
 */
#pragma once
// Recording operation classes for every class name of the script
// vocabulary: each records its class and its attributes (expanded through
// the script's symbols, as a text setter would). BeginInstall and OpenPass
// refuse attributes like the real classes.

#include <expat.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Engine/FileOperation.h"
#include "Engine/OperationList.h"
#include "Engine/SymbolTable.h"

class RecordedOp : public FileOperation {
 public:
  explicit RecordedOp(std::string className) : className_(std::move(className)) {}
  InstallerStatus Validate() override { return InstallerStatus::Success(); }
  InstallerStatus Execute() override { return InstallerStatus::Success(); }

  // "Class" or "Class(name=value,...)".
  std::string Describe() const {
    std::ostringstream out;
    out << className_;
    if (!attributes_.empty()) {
      out << "(";
      for (size_t i = 0; i < attributes_.size(); ++i)
        out << (i ? "," : "") << attributes_[i].first << "=" << attributes_[i].second;
      out << ")";
    }
    return out.str();
  }
  // Public so that the factory can fill it. A vector of pairs keeps the order in which the
  // attributes were passed, which the expected strings depend on.
  std::vector<std::pair<std::string, std::string>> attributes_;

 private:
  std::string className_;
};

// These have to match the names the parser asks for. One left out here would surface as an error
// about a class that does not exist.
inline constexpr const char* kOperationClasses[] = {
    "BeginInstall",
    "OpenPass",
    "FinishInstall",
    "OpenSourcePath",
    "CloseSourcePath",
    "OpenTargetPath",
    "CloseTargetPath",
    "OpenBasePath",
    "CloseBasePath",
    "BeginNonfatal",
    "EndNonfatal",
    "RequestCD",
    "CloseCD",
    "OpenArchive",
    "CloseArchive",
    "OpenRepackTarget",
    "CloseRepackTarget",
    "Repack",
    "DeleteFile",
    "CreateUninstallData",
    "UpdateUninstallData",
    "CreateShortcut",
    "CreateRegistryKey",
    "RemoveRegistryKey",
    "InstallDirectX",
    "CreateAddRemoveProgramsEntry",
    "UpdateAddRemoveProgramsVersion",
    "MustExist",
    "CreateFolder",
    "Flunk",
    "Warn",
    "Installer::Log",
    "ProgressMessage",
    "LaunchOnShutdown",
    "PadInstallSize",
    "RegisterInGamesExplorer",
    "GamesExplorerPlayTask",
    "GamesExplorerSupportTask",
    "WindowsFirewallAddApp",
    "RegisterFileAssociation",
};

// The factory signature carries no class name, so each index gets its own instantiation that looks
// up its name in the table.
template <size_t I>
InstallerStatus RecordingFactory(FileOperation*& out, const XML_Char** attributes) {
  const std::string name = kOperationClasses[I];
  // Returns before anything is allocated and leaves out untouched, so a refused tag creates no
  // operation.
  if ((name == "BeginInstall" || name == "OpenPass") && attributes && attributes[0])
    return RefuseAttributes(attributes, name);
  auto* op = new RecordedOp(name);
  // Expat passes names and values alternately and ends them with a null pointer, hence the step of
  // two. A null array is accepted as no attributes.
  for (size_t i = 0; attributes && attributes[i]; i += 2)
    op->attributes_.emplace_back(attributes[i], Symbols::Instance().Expand(attributes[i + 1]));
  out = op;
  return InstallerStatus::Success();
}

// The fold over the comma operator makes one Register call per index, in table order.
template <size_t... I>
void RegisterRecordingFactories(std::index_sequence<I...>) {
  (OperationFactories::Instance().Register(kOperationClasses[I], &RecordingFactory<I>), ...);
}

inline void RegisterRecordingFactories() {
  RegisterRecordingFactories(std::make_index_sequence<std::size(kOperationClasses)>());
}

inline std::vector<std::string> Describe(const OperationList& list) {
  std::vector<std::string> out;
  // The cast is unchecked, so each operation in the list must be a RecordedOp. A test that
  // registers its own factory has to create that type too.
  for (size_t i = 0; i < list.Size(); ++i) out.push_back(static_cast<const RecordedOp*>(list.At(i))->Describe());
  return out;
}
