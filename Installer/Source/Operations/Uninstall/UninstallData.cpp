/*
 * Writes the uninstall record of an install, either from nothing or by rewriting the one an
 * earlier install left. In both operations ConflictCheck registers the file with the conflict
 * manager and Execute later asks it for the staged path, so the check has to come first. The
 * rewrite streams the old XML through the parser callbacks of UninstallXMLUpdater into its own
 * line writer, strikes out those new records the old file already lists, and adds the rest just
 * before the root closes. A failed rewrite puts the old bytes back and is reported as a warning.
 */
#include "Uninstall/UninstallData.h"

#include <cstring>
#include <vector>

#include "Engine/AttributeParser.h"
#include "Engine/InstallerFile.h"
#include "Engine/InstallerState.h"
#include "Engine/LocalizedText.h"
#include "Engine/SymbolTable.h"
#include "Engine/TextUtil.h"

namespace {

constexpr const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// The staged file gets the old file's bytes back: whatever the rewrite
// managed, the earlier install's record must survive it.
void RestoreOldBytes(const std::string& source, const std::string& destination) {
  std::vector<uint8_t> bytes;
  // The old file is read completely before the staged one is touched. Errors end the attempt
  // silently, since the caller is already returning a warning.
  if (ReadDiskFile(source, bytes).IsError()) return;
  InstallerFile file;
  if (file.Open(destination).IsError()) return;
  // Emptied first, so that a partial rewrite longer than the old file leaves no tail behind. For
  // an empty old file the resize is all that is needed.
  if (!file.Resize(0).IsError() && !bytes.empty()) file.Overwrite(static_cast<uint32_t>(bytes.size()), bytes.data());
  file.Close();
}

}  // namespace

// --- Records ----------------------------------------------------------------------
//
// Records are joined, never formatted: a formatted text is cut at 4095
// bytes, which could end a long value inside an entity.

InstallerStatus WriteUninstallRecords(LineWriter& writer, const ConflictManager::ChangeMap& files,
                                      const ConflictManager::ChangeMap& folders) {
  InstallerStatus result;
  for (const auto& [key, info] : files) {
    // A null entry stands for the normal uninstall type, not for an object to leave out.
    const UninstallInfo& uninstall = info ? *info : UninstallInfo::Normal();
    if (!uninstall.IsRecorded()) continue;
    const std::string settings = uninstall.ToXmlAttributes();
    // Shortcuts may already be gone when the uninstaller runs (the user
    // deleted them): their records must not fail it.
    const bool link = key.find(".lnk") != std::string::npos && settings.find("optional=") == std::string::npos;
    // With empty settings the result has two spaces before the slash, as in
    // path="D:\Games\X\new.dat"  />. The optional attribute is added only when the settings lack
    // it, because XML forbids the same attribute twice in one tag.
    result.Merge(writer.WriteLine("<uninstall_file path=\"" + XmlEscape(ToNativePath(key)) + "\" " + settings +
                                  (link ? " optional=\"1\" />" : " />")));
  }
  for (const auto& [key, info] : folders) {
    const UninstallInfo& uninstall = info ? *info : UninstallInfo::Normal();
    if (!uninstall.IsRecorded()) continue;
    result.Merge(writer.WriteLine("<uninstall_folder path=\"" + XmlEscape(ToNativePath(key)) + "\" " +
                                  uninstall.ToXmlAttributes() + " />"));
  }
  return result;
}

// --- CreateUninstallData -------------------------------------------------------------

InstallerStatus CreateUninstallData::Create(FileOperation*& out, const XML_Char** attributes) {
  static const AttributeParser<CreateUninstallData> kParser({
      {"path", [](CreateUninstallData& op, const char* v) { return SetTextAttribute(op.path_, v); }},
  });
  auto* operation = new CreateUninstallData;
  // Handed out before parsing, so the caller holds the object, and can free it, even when an
  // attribute is refused.
  out = operation;
  return kParser.ParseAttributes(*operation, attributes);
}

InstallerStatus CreateUninstallData::Validate() {
  if (path_.empty()) return LocalizedError("Path not specified. {ContactTechSupport} (CreateUninstallData::Validate)");
  return InstallerStatus::Success();
}

InstallerStatus CreateUninstallData::CalculateDiskSpaceAndInstallDuration() {
  // Fixed estimates, since the records are not known until Execute. The rewriting operation
  // inherits them.
  SetWeight(262144.0f);
  SetDiskBytes(65536);
  return InstallerStatus::Success();
}

InstallerStatus CreateUninstallData::RegisterFile() {
  InstallerState& state = InstallerState::Instance();
  // Registering has a second effect: the file becomes one of the changes collected later, so a
  // newly created uninstall file also lists itself, with the defer type.
  return ConflictManager::Instance().AddFile(state.GetPassNumber(), state.GetTargetPath(), path_,
                                             UninstallInfo::Defer(), ConflictResolution::Replace(), false);
}

InstallerStatus CreateUninstallData::ConflictCheck() { return RegisterFile(); }

InstallerStatus CreateUninstallData::Execute() {
  InstallerState& state = InstallerState::Instance();
  ConflictManager& manager = ConflictManager::Instance();
  std::string destination;
  InstallerStatus located = manager.GetPath(state.GetPassNumber(), state.GetTargetPath(), path_, destination);
  if (located.IsError()) return located;

  LineWriter writer;
  InstallerStatus result = writer.OpenForAppend(destination);
  if (result.IsError()) return result;
  // Statuses are merged instead of returned at the first failure, so writing goes on to the end
  // and the writer is closed in each case.
  result.Merge(writer.WriteLine(kDeclaration));
  // Escaping comes after the expansion, because the product text itself may hold an ampersand, a
  // quote or a bracket that would break the attribute.
  result.Merge(writer.WriteLine("<uninstall product=\"" +
                                XmlEscape(InstallerProductData::Instance().Expand("{AddRemoveProgramsKey}")) + "\">"));
  result.Merge(writer.WriteLine("<localization>"));
  result.Merge(InstallerLocalization::Instance().WriteEntries(writer));
  result.Merge(writer.WriteLine("</localization>"));

  ConflictManager::ChangeMap files, folders;
  ConflictManager::ChangeSet deletedFiles, deletedFolders;
  // The same map is passed for new and for rewritten objects, so both kinds land in one list. The
  // deleted sets go unused, as a new file has no old records to drop.
  manager.CollectChanges(files, files, deletedFiles, folders, folders, deletedFolders);
  result.Merge(WriteUninstallRecords(writer, files, folders));
  // These go out as they stand, so whoever collects a record must already have escaped its values.
  for (const std::string& record : state.GetUninstallRecords()) result.Merge(writer.WriteLine(record));
  result.Merge(writer.WriteLine("</uninstall>"));
  writer.Close(result);
  return result;
}

// --- UpdateUninstallData --------------------------------------------------------------

InstallerStatus UpdateUninstallData::Create(FileOperation*& out, const XML_Char** attributes) {
  static const AttributeParser<UpdateUninstallData> kParser({
      {"path", [](UpdateUninstallData& op, const char* v) { return SetTextAttribute(op.path_, v); }},
  });
  auto* operation = new UpdateUninstallData;
  out = operation;
  return kParser.ParseAttributes(*operation, attributes);
}

InstallerStatus UpdateUninstallData::Validate() {
  if (path_.empty()) return LocalizedError("Path not specified. {ContactTechSupport} (UpdateUninstallData::Validate)");
  return InstallerStatus::Success();
}

InstallerStatus UpdateUninstallData::ConflictCheck() {
  InstallerState& state = InstallerState::Instance();
  // Reset on each check, so that an earlier answer does not carry over.
  skip_ = false;
  uint32_t type = ConflictManager::kTypeNone;
  // Without a target path the type stays none, which leads to the skip below.
  if (!state.GetTargetPath().empty()) {
    InstallerStatus asked =
        ConflictManager::Instance().GetOriginalType(state.GetPassNumber(), state.GetTargetPath(), path_, type);
    if (asked.IsError()) return asked;
  }
  // Returning before RegisterFile matters: a registered file gets an empty staged copy, which
  // would then be installed although there was nothing to rewrite.
  if (type != ConflictManager::kTypeFile) {
    skip_ = true;
    return InstallerStatus::Success();
  }
  return RegisterFile();
}

InstallerStatus UpdateUninstallData::Execute() {
  if (skip_) return InstallerStatus::Success();
  InstallerState& state = InstallerState::Instance();
  ConflictManager& manager = ConflictManager::Instance();
  std::string source, destination;
  InstallerStatus result = manager.GetPreviousPath(state.GetPassNumber(), state.GetTargetPath(), path_, source);
  result.Merge(manager.GetPath(state.GetPassNumber(), state.GetTargetPath(), path_, destination));
  // Without both paths nothing can be restored either, so this only warns and lets the install go
  // on.
  if (result.IsError()) return InstallerStatus::Warning(result.GetMessage());

  // The constructor takes its picture of the install's changes at once, so the object must not be
  // built before the conflict checks have registered them.
  UninstallXMLUpdater updater;
  // Parsing only fills the updater's buffer; a file that does not parse leaves the staged one
  // untouched up to the restore.
  result = updater.LoadXMLFromFile(source);
  // The conflict manager made the staged file (empty) before Execute, so it
  // is opened, not created anew.
  if (!result.IsError()) result.Merge(updater.OpenForAppend(destination));
  if (!result.IsError()) updater.Close(result);
  updater.Release();
  // Tested after Close, so a failure that shows only there is restored as well.
  if (result.IsError()) {
    RestoreOldBytes(source, destination);
    return InstallerStatus::Warning(result.GetMessage());
  }
  return result;
}

// --- UninstallXMLUpdater ----------------------------------------------------------------

UninstallXMLUpdater::UninstallXMLUpdater() {
  // New and rewritten objects are kept apart here, unlike in a first install: only the new maps
  // are written out at the end, while a rewritten object relies on the record it already has in
  // the old file.
  ConflictManager::Instance().CollectChanges(newFiles_, rewrittenFiles_, deletedFiles_, newFolders_, rewrittenFolders_,
                                             deletedFolders_);
}

// A start tag is left without its bracket until the next event shows whether the element has
// content. The caller passes the fitting end, a bracket before content or a slash and bracket for
// an empty element.
InstallerStatus UninstallXMLUpdater::CloseOpenTag(std::string_view text) {
  if (!tagOpen_) return InstallerStatus::Success();
  tagOpen_ = false;
  return Write(text);
}

InstallerStatus UninstallXMLUpdater::Begin() { return WriteLine(kDeclaration); }

InstallerStatus UninstallXMLUpdater::StartElement(const XML_Char* name, const XML_Char** attributes) {
  // Closes the parent's tag, and does so even if this element turns out to be dropped.
  InstallerStatus result = CloseOpenTag(">");
  const std::string_view element(name);
  const int kind = element == "uninstall_file" ? 1 : element == "uninstall_folder" ? 2 : element == "uninstall" ? 3 : 0;
  if (kind == 1 || kind == 2) {
    for (size_t i = 0; attributes && attributes[i]; i += 2) {
      if (std::strcmp(attributes[i], "path") != 0) continue;
      // Old records may use forward slashes, so D:/Games/X/Old/a.dat has to become a native path
      // before it is looked up.
      const std::string path = ToNativePath(attributes[i + 1]);
      const ConflictManager::ChangeSet& deleted = kind == 1 ? deletedFiles_ : deletedFolders_;
      // Only the outermost dropped element sets the level. If a nested one moved it deeper,
      // dropping would stop at the inner end tag and the rest of the outer element would be
      // copied.
      if (deleted.count(path) && !Dropping()) dropLevel_ = static_cast<int32_t>(depth_);
      // Listed already: the install's own record is not added again.
      (kind == 1 ? newFiles_ : newFolders_).erase(path);
      break;
    }
  }
  if (Dropping()) {
    // Depth is counted inside dropped elements too, or EndElement could not tell which end tag
    // finishes the drop.
    ++depth_;
    return result;
  }
  result.Merge(Write("<" + std::string(element)));
  // The root's old value is not kept: product="old" comes out with the current product name.
  const std::string product = kind == 3 ? InstallerProductData::Instance().Expand("{ProductName}") : std::string();
  // The parser passes names and values in turn in one array that ends with a null.
  for (size_t i = 0; attributes && attributes[i]; i += 2)
    result.Merge(
        Write(" " + std::string(attributes[i]) + "=\"" + XmlEscape(kind == 3 ? product : attributes[i + 1]) + "\""));
  ++depth_;
  tagOpen_ = true;
  return result;
}

InstallerStatus UninstallXMLUpdater::CharacterData(const XML_Char* text, int length) {
  if (Dropping()) return InstallerStatus::Success();
  InstallerStatus result = CloseOpenTag(">");
  // The parser hands over decoded text, so an ampersand written as an entity in the old file
  // arrives bare and has to be escaped again.
  result.Merge(Write(XmlEscape(std::string_view(text, length > 0 ? static_cast<size_t>(length) : 0))));
  return result;
}

InstallerStatus UninstallXMLUpdater::EndElement(const XML_Char* name) {
  // Lowered first, so an element sees the same depth here as in StartElement: 0 for the root, 1
  // for its records.
  --depth_;
  InstallerStatus result;
  if (!Dropping()) {
    if (depth_ == 0) {
      // Does nothing unless the root was empty; a root with content had its tag closed by the
      // first event inside it.
      result.Merge(CloseOpenTag(">\r\n"));
      result.Merge(WriteUninstallRecords(*this, newFiles_, newFolders_));
      result.Merge(Write("</" + std::string(name) + ">"));
    } else if (tagOpen_) {
      result.Merge(CloseOpenTag(" />"));
    } else {
      result.Merge(Write("</" + std::string(name) + ">"));
    }
  } else if (static_cast<int64_t>(depth_) == dropLevel_) {
    dropLevel_ = -1;
  }
  return result;
}
