// The patch script generator: finds the installed product, opens the patch
// archives, reads their command files (choosing a standalone bundle's
// component), builds the plan and writes "InstallerFileList.xml" section by
// section.

#include <memory>
#include <string>
#include <vector>

#include "Engine/CommandLine.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallerState.h"
#include "Engine/StartupValues.h"
#include "Engine/SymbolTable.h"
#include "Engine/TQXArchive.h"
#include "Generator/GeneratorText.h"
#include "Patching/ComponentVersion.h"
#include "Patching/InstalledProduct.h"
#include "Patching/PatchListFiles.h"
#include "Patching/ProductLayout.h"
#include "Patching/ScriptGenerator.h"
#include "Patching/SourceDiscovery.h"
#include "Tessel/GrFile.h"

using namespace GeneratorText;

namespace {

constexpr const char* kNoPatchFile = "There is no patch file to apply.";
constexpr const char* kNoPatchToApply = "No Patch To Apply";

// Archives the generator opened; closed on every way out.
class OpenedArchives {
 public:
  OpenedArchives() = default;
  // A copy would close the same handles a second time.
  OpenedArchives(const OpenedArchives&) = delete;
  OpenedArchives& operator=(const OpenedArchives&) = delete;
  ~OpenedArchives() {
    // Newest first, so a sub-archive is closed before the archive it was opened from.
    for (auto it = handles_.rbegin(); it != handles_.rend(); ++it) GrFileCloseArchive(*it);
  }
  void Add(uint32_t handle) { handles_.push_back(handle); }

 private:
  std::vector<uint32_t> handles_;
};

std::vector<std::string> PatchListEntries() {
  std::vector<std::string> list = GetPatchList();
  // An explicit patch list wins; the internal archive is used only when that list is empty.
  if (!list.empty()) return list;
  std::string internal = Symbols::Instance().Expand("{InternalArchive}");
  for (char& c : internal)
    if (c == '/') c = '\\';
  if (internal.size() > 259) internal.resize(259);
  const std::string bootstrap = GetBootstrapPath();
  // The caller puts the bootstrap folder in front of each entry again, so it is taken off here:
  // "C:\Setup\game.exe" with folder "C:\Setup\" leaves "game.exe". The length is capped because
  // the text may have been shortened above.
  if (!bootstrap.empty() && internal.find(bootstrap) != std::string::npos)
    internal.erase(0, std::min(bootstrap.size(), internal.size()));
  return {internal};
}

// The component folder of a standalone bundle that this installation can take
// ("" when none); "Tool" components go first.
std::string FindBundleFolder(uint32_t archive) {
  ComponentRegistry* registry = GetComponentLocator();
  if (!registry) return {};
  // This local copy must stay unchanged while found is in use, since found holds pointers into it.
  const std::vector<Version::ComponentBlueprint> blueprints = registry->Blueprints();
  std::vector<const Version::ComponentBlueprint*> found;
  for (const Version::ComponentBlueprint& blueprint : blueprints) {
    std::unique_ptr<ComponentRecord> record;
    if (!blueprint.FindComponent(&record) || !record) continue;
    if (record->product.ToText() == "Tool")
      found.insert(found.begin(), &blueprint);
    else
      found.push_back(&blueprint);
  }
  std::string folder;
  for (const Version::ComponentBlueprint* blueprint : found) {
    std::unique_ptr<ComponentRecord> record;
    if (!blueprint->FindComponent(&record) || !record) continue;
    // Product, component and version joined by dots, for example "Tool.Setup.1.2".
    const std::string candidate = record->product.ToText() + "." + record->component.ToText() + "." + record->version;
    // Versions come from installed files: a folder name they make must stay one folder.
    if (!IsContainedPatchName(candidate) || candidate.find_first_of("\\/") != std::string::npos) continue;
    uint32_t holder = 0;
    // A nonzero result means the folder has its command file in this archive. The first candidate
    // that does is taken.
    if (GrFileLocateFile(archive, (candidate + "\\patch.cmd").c_str(), 0, &holder) != 0) {
      folder = candidate;
      break;
    }
  }
  return folder;
}

}  // namespace

// Collects the whole plan first and then writes the sections, stopping at an error. The file lists
// must be read before languages and sources are looked up, because those steps work on the same
// map. The archives must stay open during the call.
InstallerStatus GenerateInstallScript(uint32_t installedCampaignCount, std::string_view installPath,
                                      PatchSettings settings, const std::vector<uint32_t>& patchArchives) {
  PatchFileMap map;
  OnDiskFileSet onDisk;
  KeepOnDiskNames keepOnDisk;
  InstalledCodes planCodes;
  ScriptWorkLists lists;
  InstallerStatus status;

  for (uint32_t archive : patchArchives) {
    status.Merge(ReadPatchListFiles(installedCampaignCount, onDisk, keepOnDisk, archive, map));
    if (status.IsError()) return status;
  }
  status.Merge(FindPatchLanguages(installPath, map, planCodes));
  if (status.IsError()) return status;
  status.Merge(FindSourceFiles(installPath, map, settings));
  if (status.IsError()) return status;
  if (!PatchValues::Instance().ignoreBackupArchives) {
    for (size_t slot = 0; slot < kPlanSlots && !planCodes.slots[slot].IsEmpty(); ++slot) {
      const std::string code(planCodes.slots[slot].View());
      if (!IsBaseCode(code)) continue;
      const std::string backup = GetBackupArchiveOfCode(code);
      if (backup.empty()) continue;
      bool found = false;
      status.Merge(FindHDFilesInBackupTQX(std::string(installPath) + backup, code, found, onDisk));
      // Stored by slot number, so WriteDiskFilePatchSections must be given the same planCodes in
      // the same order.
      lists.foundInBackup[slot] = found;
      if (status.IsError()) return status;
    }
  }

  LineWriter writer;
  // Set while the patch archives are written as opened, and handed to the footer at the end.
  uint32_t openArchives = 0;
  {
    const InstallerStatus head = WriteScriptHeader(writer, settings);
    status.Merge(head);
    // A failed header ends the run before any other section is written.
    if (head.IsError()) return status;
  }
  status.Merge(WriteDeleteSections(writer, installPath));
  status.Merge(WriteLeftoverTempFileDeletes(writer, installPath));
  status.Merge(WriteOpenPatchArchives(writer, patchArchives, openArchives));
  if (status.IsError()) return status;
  status.Merge(WritePatchNotes(writer, installPath, lists.diskFiles));
  if (status.IsError()) return status;
  status.Merge(
      WriteDiskFilePatchSections(writer, installPath, GetPatchUserPath(), planCodes, map, onDisk, lists, settings));
  if (status.IsError()) return status;
  Lines out(writer);
  out("");
  out(kRule3);
  out("   <!-- Patching to files in archives -->");
  out(kRule3);
  // Stays open across the backup rebuild, the archive patches and the post-patch actions; the
  // matching close is written just before the footer.
  out("   <target location=\"user\">");
  status.Merge(out.Status());
  status.Merge(WriteBackupRebuild(writer, planCodes, installPath, lists));
  if (status.IsError()) return status;
  status.Merge(WriteArchivePatchSections(writer, installPath, planCodes, settings, map));
  if (status.IsError()) return status;
  status.Merge(WritePostPatchActions(writer, settings));
  if (status.IsError()) return status;
  status.Merge(writer.WriteLine("   </target>"));
  status.Merge(WriteScriptFooter(writer, openArchives));
  return status;
}

// Prepares a patch run and hands over to GenerateInstallScript. It finds the product, opens the
// patch archives, reads their commands into one shared settings object and, for a standalone
// bundle, narrows the work to one component's sub-archive. Handles belong to opened, which
// outlives the final call, so the archives are still open while the script is written.
InstallerStatus PatchScriptGenerator() {
  // A patch run's log names the versions it goes between.
  InstallLog::Instance().RegisterTitleFormatter(&FormatInstallLogTitle);
  std::string installPath, userPath;
  InstallerStatus found = FindInstalledProduct(installPath, userPath);
  if (found.IsError()) return found;
  InstallerState& state = InstallerState::Instance();
  state.SetInstallLocation(installPath);
  state.SetSecondaryLocation(userPath);
  const uint32_t campaigns = GetInstalledCampaignCount(installPath);

  OpenedArchives opened;
  std::vector<uint32_t> archives;
  const std::string bootstrap = GetBootstrapPath();
  for (const std::string& entry : PatchListEntries()) {
    const uint32_t flags = EqualsIgnoringCase(Extension(entry), "exe") ? 0x20 : 0;
    uint32_t handle = 0;
    // An entry that cannot be opened is skipped; the run fails only if none opens.
    if (!GrFileOpenArchive((bootstrap + entry).c_str(), 1000, flags, &handle) || !handle) continue;
    opened.Add(handle);
    archives.push_back(handle);
  }
  // With nothing to open there is no archive to name in the script.
  if (archives.empty()) return InstallerStatus::ErrorText(kNoPatchFile);

  PatchSettings settings;
  InstallerStatus status;
  // By default every opened archive is applied. Choosing a bundle component replaces this list
  // with its sub-archive alone.
  std::vector<uint32_t> toApply = archives;
  for (uint32_t archive : archives) {
    status.Merge(PatchCommandReader(installPath, archive, settings));
    if (status.IsError()) return status;
    // State 0 means the commands just read did not ask for a component choice, so the next archive
    // is read.
    if (state.GetBundleState() == 0) continue;
    const std::string folder = FindBundleFolder(archive);
    // Its next use reads the installed components afresh (the last pass changed them).
    DestroyComponentRegistry();
    // No component fits this archive, so the state stays as it is and the next archive gets its
    // turn.
    if (folder.empty()) continue;
    // Moves the state off 1, which the check after the loop takes as a bundle with no component
    // chosen.
    state.SetBundleState(2);
    PatchValues::Instance().bundleComponentFolder = folder;
    // Each component plans its own codes: those an earlier pass found for
    // another component would leave this one's records out.
    PlanCodesState::Instance().Reset();
    uint32_t sub = 0;
    // Unlike an archive in the first loop, a chosen folder that does not open is an error, as
    // there is nothing else to apply in its place.
    if (!GrFileOpenSubArchive(archive, folder.c_str(), 1000, &sub) || !sub)
      return InstallerStatus::Error("The patch folder " + folder + " cannot be opened. (PatchScriptGenerator)");
    opened.Add(sub);
    toApply.assign(1, sub);
    // The sub-archive has its own command file, read into the same settings on top of what the
    // outer archive gave.
    status.Merge(PatchCommandReader(installPath, sub, settings));
    if (status.IsError()) return status;
    state.SetProgressCaption(PatchValues::Instance().targetVersionText);
    break;
  }
  if (state.GetBundleState() == 1) {
    // With no component chosen, an empty folder name is an error; a name already remembered makes
    // it a cancel, so the run ends without being reported as failed.
    if (PatchValues::Instance().bundleComponentFolder.empty()) return InstallerStatus::ErrorText(kNoPatchFile);
    return InstallerStatus::CancelText(kNoPatchToApply);
  }
  return GenerateInstallScript(campaigns, installPath, settings, toApply);
}
