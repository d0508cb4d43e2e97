/*
 * Sets and clears the folder strings in InstallerState that the operations between a start tag and
 * its end tag read. For source and target, loading turns a keyword into a number, and the phase
 * methods turn that number into a folder again on each call, so they follow the current install
 * location. The base path is kept as text and applied in Preload and Execute only. End tags store
 * an empty string and keep no earlier value to return to.
 */
#include "Scope/PathOperations.h"

#include "Engine/AttributeParser.h"
#include "Engine/InstallerState.h"
#include "Engine/LocalizedText.h"
#include "Engine/StringPrintf.h"
#include "Operations/ScriptLocations.h"

// --- OpenSourceOrTargetPath ------------------------------------------------------

InstallerStatus OpenSourceOrTargetPath::SetLocation(const char* value) {
  // Looked up into a local, so an unknown keyword leaves location_ as it was.
  uint32_t location = 0;
  if (!ScriptLocation::Keywords().Lookup(value, location))
    return InstallerStatus::Error(
        StringPrintf("Unrecognized location \"%s\". (OpenSourceOrTargetPath::SetLocation)", value));
  location_ = location;
  return InstallerStatus::Success();
}

InstallerStatus OpenSourceOrTargetPath::CreateInto(OpenSourceOrTargetPath* operation, FileOperation*& out,
                                                   const XML_Char** attributes) {
  // Both attribute names share one setter, so if a tag carries both, the one applied last stands.
  static const AttributeParser<OpenSourceOrTargetPath> kParser({
      {"location", &OpenSourceOrTargetPath::SetLocation},
      {"destination", &OpenSourceOrTargetPath::SetLocation},
  });
  // Assigned before parsing, so the caller holds the operation even when an attribute is refused.
  out = operation;
  return kParser.ParseAttributes(*operation, attributes);
}

InstallerStatus OpenSourceOrTargetPath::Validate() {
  // A tag without attributes loads without an error and is caught here. On success Validate sets
  // the path as well, so later operations can check their full names in this phase.
  if (location_ == ScriptLocation::kNone)
    return LocalizedError("Location not specified. {ContactTechSupport} (OpenSourceOrTargetPath::Validate)");
  return InternalExecute();
}

InstallerStatus OpenSourceOrTargetPath::InternalExecute() {
  std::string folder;
  // The return value decides, not the text: "root" succeeds with an empty folder.
  if (!ScriptLocation::GetFolder(location_, folder))
    return InstallerStatus::Error("Unknown target location. (OpenSourceOrTargetPath::InternalExecute)");
  SetPath(folder);
  return InstallerStatus::Success();
}

InstallerStatus OpenSourcePath::Create(FileOperation*& out, const XML_Char** attributes) {
  return CreateInto(new OpenSourcePath, out, attributes);
}

void OpenSourcePath::SetPath(const std::string& folder) { InstallerState::Instance().SetSourcePath(folder); }

InstallerStatus OpenTargetPath::Create(FileOperation*& out, const XML_Char** attributes) {
  return CreateInto(new OpenTargetPath, out, attributes);
}

void OpenTargetPath::SetPath(const std::string& folder) { InstallerState::Instance().SetTargetPath(folder); }

// --- Closing paths ------------------------------------------------------------------

InstallerStatus CloseSourcePath::Create(FileOperation*& out, const XML_Char**) {
  out = new CloseSourcePath;
  return InstallerStatus::Success();
}

void CloseSourcePath::ClearPath() { InstallerState::Instance().SetSourcePath(""); }

InstallerStatus CloseTargetPath::Create(FileOperation*& out, const XML_Char**) {
  out = new CloseTargetPath;
  return InstallerStatus::Success();
}

void CloseTargetPath::ClearPath() { InstallerState::Instance().SetTargetPath(""); }

// --- Base path --------------------------------------------------------------------

InstallerStatus OpenBasePath::Create(FileOperation*& out, const XML_Char** attributes) {
  static const AttributeParser<OpenBasePath> kParser({
      {"path", [](OpenBasePath& op, const char* value) { return SetTextAttribute(op.path_, value); }},
  });
  auto* operation = new OpenBasePath;
  // As in CreateInto, the caller gets the operation before parsing can fail.
  out = operation;
  return kParser.ParseAttributes(*operation, attributes);
}

// The text goes in as stored, with no separator added, unlike the source and target folders:
// "Data\Maps" stays without a final backslash.
InstallerStatus OpenBasePath::Preload() {
  InstallerState::Instance().SetBasePath(path_);
  return InstallerStatus::Success();
}

InstallerStatus OpenBasePath::Execute() {
  InstallerState::Instance().SetBasePath(path_);
  return InstallerStatus::Success();
}

InstallerStatus CloseBasePath::Create(FileOperation*& out, const XML_Char**) {
  out = new CloseBasePath;
  return InstallerStatus::Success();
}

// The closing operation has to act in the same phases as OpenBasePath, or the base path would
// still hold for operations after the end tag.
InstallerStatus CloseBasePath::Preload() {
  InstallerState::Instance().SetBasePath("");
  return InstallerStatus::Success();
}

InstallerStatus CloseBasePath::Execute() {
  InstallerState::Instance().SetBasePath("");
  return InstallerStatus::Success();
}
