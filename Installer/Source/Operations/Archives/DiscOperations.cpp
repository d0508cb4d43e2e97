/*
 * Chooses the folder that install files are read from and records it in the shared InstallerState.
 * In Preload it takes the installer's own folder without looking for a disc. In Execute it tries a
 * matching volume, then the installer's folder, then a prompt to the user, and stops at the first
 * that gives a path. CloseCD clears both the source path and the recorded disc, in either phase.
 */
#include "Archives/DiscOperations.h"

#include "Corvane/Sys/File.h"
#include "Engine/AttributeParser.h"
#include "Engine/DataArchiveSearch.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Engine/LocalizedText.h"
#include "Engine/StartupValues.h"
#include "Engine/TextUtil.h"
#include "Engine/UiServices.h"

namespace {

// The source path is a prefix: names are appended to it directly.
std::string AsFolder(const std::string& path) { return path.empty() ? path : EnsureTrailingChar(path, '\\'); }

}  // namespace

InstallerStatus RequestCD::Create(FileOperation*& out, const XML_Char** attributes) {
  static const AttributeParser<RequestCD> kParser({
      {"with_file", [](RequestCD& op, const char* value) { return SetTextAttribute(op.checkFile_, value); }},
      {"with_title", [](RequestCD& op, const char* value) { return SetTextAttribute(op.title_, value); }},
      {"name", [](RequestCD& op, const char* value) { return SetTextAttribute(op.name_, value); }},
  });
  auto* operation = new RequestCD;
  // Handed out before parsing, so the caller holds the object also when an attribute is rejected.
  out = operation;
  return kParser.ParseAttributes(*operation, attributes);
}

InstallerStatus RequestCD::Validate() {
  if (name_.empty()) return LocalizedError("CD name left unspecified. {ContactTechSupport} (RequestCD::Validate)");
  // One of the two is enough, since a volume is searched for by both together.
  if (checkFile_.empty() && title_.empty())
    return LocalizedError("CD title and check file left unspecified. {ContactTechSupport} (RequestCD::Validate)");
  return InstallerStatus::Success();
}

InstallerStatus RequestCD::Preload() {
  InstallerState::Instance().SetSourcePath(GetBootstrapPath());
  return InstallerStatus::Success();
}

InstallerStatus RequestCD::Execute() {
  InstallerState& state = InstallerState::Instance();
  const std::string found = FindMediaVolume(title_, checkFile_);
  if (!found.empty()) {
    state.SetSourcePath(AsFolder(found));
    state.SetDisc(name_, title_, checkFile_);
    return InstallerStatus::Success();
  }
  // Media copied to a folder: the installer runs from beside the files.
  const std::string bootstrap = GetBootstrapPath();
  // Needs a check file: with a title alone this folder is never accepted and the prompt follows.
  // No disc is recorded on this path.
  if (!checkFile_.empty() && Corvane::File::IsFile((bootstrap + checkFile_).c_str())) {
    state.SetSourcePath(bootstrap);
    return InstallerStatus::Success();
  }
  const std::string path = GetUiServices().RequestMedia(title_, checkFile_, name_);
  // An empty answer counts as a cancel: the engine is told to stop and the source path stays as it
  // was.
  if (path.empty()) {
    InstallerEngine::Instance().RequestStop();
    return LocalizedCancel("{InstallCanceled}");
  }
  state.SetSourcePath(AsFolder(path));
  state.SetDisc(name_, title_, checkFile_);
  return InstallerStatus::Success();
}

InstallerStatus CloseCD::Create(FileOperation*& out, const XML_Char**) {
  out = new CloseCD;
  return InstallerStatus::Success();
}

InstallerStatus CloseCD::Forget() {
  InstallerState& state = InstallerState::Instance();
  state.SetSourcePath("");
  state.ClearDisc();
  return InstallerStatus::Success();
}
